// Helpers shared by the database, transaction and checkpoint suites: opening
// a database on disk, reading back what a later open would find (checkpoint
// files plus the replayed log, read by the format readers themselves, so it
// also works while a database still holds the lock file), small record
// builders, and a walk over the records of a log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/common_helpers.hpp"
#include "tulvo/encoding.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"
#include "tulvo/wal.hpp"

namespace tulvo::test {

namespace fs = std::filesystem;

// Vault name -> its records as stored, in id order.
using State = std::map<std::string, std::map<RecordID, Record>>;

inline Config test_config(std::uint16_t dimension = 4, Metric metric = Metric::euclidean) {
  Config c;
  c.dimension = dimension;
  c.metric = metric;
  c.index = IndexType::exact;
  c.auto_text_embedder = false;
  return c;
}

// The id of number n: zero bytes, then n big-endian in the last four, so
// that ids sort as their numbers do.
inline RecordID numbered_id(std::uint32_t n) {
  RecordID id;
  id.bytes.fill(0);
  id.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  id.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

// A vector that tells records apart: (n, n+1, ...), exact in float.
inline Vector vec(std::uint16_t dimension, float n) {
  Vector v(dimension);
  for (std::uint16_t i = 0; i < dimension; ++i) v[i] = n + static_cast<float>(i);
  return v;
}

inline Payload tag(std::int64_t n) { return Payload{{"n", PayloadValue(n)}}; }

// A float record as an unnormalised vault stores it: vec(dimension, v), tag n.
inline Record rec(std::uint32_t id, float v, std::int64_t n, std::uint16_t dimension = 4) {
  Record r;
  r.id = numbered_id(id);
  r.vector = vec(dimension, v).values();
  r.data = tag(n);
  return r;
}

// A state written out by hand: vault -> records.
inline State model(std::initializer_list<std::pair<std::string, std::vector<Record>>> vaults) {
  State state;
  for (const auto& [name, records] : vaults) {
    auto& into = state[name];
    for (const Record& r : records) into[r.id] = r;
  }
  return state;
}

// The records as stored in the instance's vaults.
inline State stored_state(TulvoInstance& db) {
  State state;
  for (const std::string& name : db.list_vaults()) {
    const Vault::RecordMap records = db.vault(name).records();
    state[name] = std::map<RecordID, Record>(records.begin(), records.end());
  }
  return state;
}

// What the next open would load: the manifest's segments (or else the
// snapshot), then the log's committed entries applied in order.
inline State reload(const fs::path& dir) {
  State state;
  std::vector<VaultContents> vaults;
  if (fs::exists(dir / detail::kManifestFileName)) {
    for (const ManifestEntry& entry : read_manifest(dir / detail::kManifestFileName)) {
      vaults.push_back(read_segment(dir, entry));
    }
  } else if (fs::exists(dir / detail::kSnapshotFileName)) {
    vaults = read_snapshot(dir / detail::kSnapshotFileName);
  }
  for (VaultContents& vault : vaults) {
    auto& records = state[vault.name];
    for (Record& r : vault.records) records[r.id] = std::move(r);
  }
  for (const WAL::Entry& e : WAL::replay(dir / "wal.log")) {
    auto& records = state[e.vault];
    if (e.op == WAL::Op::insert || e.op == WAL::Op::insert_ex ||
        e.op == WAL::Op::insert_quantized) {
      records[e.id] = Record{e.id, e.vector, e.data, e.document, e.chunk, e.lineage, e.code,
                             e.codec};
    } else {
      records.erase(e.id);
    }
  }
  return state;
}

// A database on disk through open.
inline std::unique_ptr<TulvoInstance> open_database(const fs::path& dir, const Config& config) {
  return open(dir.string(), config);
}

// What open recovers from `dir`, read-only so that nothing in it changes.
inline State reopened(const fs::path& dir) {
  Config config = test_config();
  config.dimension = 0;  // the stored one
  config.access_mode = AccessMode::read_only;
  auto db = open(dir.string(), config);
  return stored_state(*db);
}

// Whether another open file description could take the lock file now.
inline bool lock_is_free(const fs::path& dir) {
  try {
    LockManager probe((dir / "LOCK").string(), LockMode::exclusive);
    return true;
  } catch (const LockConflict&) {
    return false;
  }
}

inline std::vector<std::string> segment_files(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir / "segments")) return names;
  for (const auto& e : fs::directory_iterator(dir / "segments")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The op and vault of every record of a log, read by walking the byte layout
// directly (enough for the records these suites write: markers, erases and
// float inserts without attachments). Stops at the first record it cannot
// walk; `complete` tells whether it reached the end of the bytes.
struct LoggedRecord {
  int op;
  std::string vault;
};
struct LogWalk {
  std::vector<LoggedRecord> records;
  bool complete = false;
};
inline LogWalk walk_log(const std::vector<std::uint8_t>& b) {
  LogWalk walk;
  std::size_t at = 0;
  const auto need = [&](std::size_t n) { return at + n <= b.size(); };
  const auto u32 = [&]() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(b[at + i]) << (8 * i);
    at += 4;
    return v;
  };
  while (at < b.size()) {
    if (!need(9)) return walk;
    at += 4;  // magic
    const int op = b[at++];
    const std::uint32_t name_len = u32();
    if (!need(std::size_t(name_len) + 16)) return walk;
    std::string vault(b.begin() + long(at), b.begin() + long(at + name_len));
    at += name_len + 16;
    if (op == 1) {
      if (!need(2)) return walk;
      const std::size_t n = std::size_t(b[at]) | std::size_t(b[at + 1]) << 8;
      at += 2 + 4 * n;
      if (!need(4)) return walk;
      for (std::uint32_t entries = u32(); entries > 0; --entries) {
        if (!need(4)) return walk;
        at += u32();  // key
        if (!need(1)) return walk;
        const int type = b[at++];
        if (type == 0 || type == 1) {
          at += 8;
        } else if (type == 2) {
          at += 1;
        } else {
          if (!need(4)) return walk;
          at += u32();
        }
      }
    } else if (op != 3 && op != 5 && op != 6) {
      return walk;
    }
    if (!need(4)) return walk;
    at += 4;  // CRC
    walk.records.push_back(LoggedRecord{op, std::move(vault)});
  }
  walk.complete = true;
  return walk;
}

}  // namespace tulvo::test

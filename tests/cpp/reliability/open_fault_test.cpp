// Faults inside open itself: a database whose log ends in a torn record (so
// open cuts the log back and flushes the cut) and a new database (identity
// written and flushed) are opened with each of open's syncs failed in turn.
// A failed open leaves no database and no lock behind; the next open without
// a fault finds exactly the acknowledged state and takes new writes. The
// creation of a database with the default text embedder (artifact, embedder
// manifest, IDENTITY) is also cut at each of its syncs and each of its
// allocations: the next open with a dimension makes a whole database of the
// directory, embedder included. A creation over a cut one's embedder manifest
// has the manifest's removal flushed before IDENTITY is made.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "storage/instance_helpers.hpp"
#include "support/allocation_helpers.hpp"

namespace tulvo::test {
namespace {

Config open_config(std::uint16_t dimension) {
  Config config = test_config(dimension);
  config.durability = Durability::standard;
  return config;
}

// Acknowledged: a checkpointed record and a logged one; then half a record of
// garbage at the end of the log, as a crash in the middle of an append leaves.
State torn_database(const fs::path& dir) {
  auto db = open_database(dir, open_config(4));
  db->vault("a").place(vec(4, 1), tag(1), numbered_id(1));
  db->checkpoint();
  db->vault("a").place(vec(4, 2), tag(2), numbered_id(2));
  const State acknowledged = stored_state(*db);
  db->abandon();
  db.reset();
  std::ofstream(dir / "wal.log", std::ios::binary | std::ios::app) << "\x01\x7a\x0b\x5c\x01tor";
  return acknowledged;
}

std::uint64_t syncs_of_open(const fs::path& dir, std::uint16_t dimension) {
  const std::uint64_t start = detail::sync_probe().sync_calls.load();
  auto db = open_database(dir, open_config(dimension));
  const std::uint64_t used = detail::sync_probe().sync_calls.load() - start;
  db->abandon();
  return used;
}

TEST(OpenFaults, EverySyncOfOpenFailsCleanlyAndTheNextOpenRecovers) {
  std::uint64_t injected = 0;
  for (const bool existing : {true, false}) {
    std::uint64_t syncs = 0;
    {
      TempDir probe;
      if (existing) torn_database(probe.path());
      syncs = syncs_of_open(probe.path(), 4);
    }
    EXPECT_GT(syncs, 0u) << (existing ? "torn log" : "new database");
    for (std::uint64_t n = 1; n <= syncs; ++n) {
      TempDir dir;
      const State acknowledged = existing ? torn_database(dir.path()) : State{};
      detail::sync_probe().fail_countdown.store(n);
      bool threw = false;
      try {
        auto db = open_database(dir.path(), open_config(4));
        db->abandon();
      } catch (const StorageError&) {
        threw = true;
      }
      detail::sync_probe().fail_countdown.store(0);
      ++injected;
      EXPECT_TRUE(threw) << "sync " << n << " of open failed unreported";
      // The lock was released and the database opens, with every acknowledged
      // record, and a new write lands where the next open finds it.
      auto db = open_database(dir.path(), open_config(4));
      EXPECT_EQ(stored_state(*db), acknowledged) << "sync " << n;
      db->vault("a").place(vec(4, 7), tag(7), numbered_id(7));
      State want = stored_state(*db);
      db->abandon();
      db.reset();
      auto again = open_database(dir.path(), open_config(0));
      EXPECT_EQ(stored_state(*again), want) << "sync " << n;
      again->abandon();
    }
  }
  std::printf("open sync faults injected and survived: %llu\n",
              static_cast<unsigned long long>(injected));
}

Config embedding_config(std::uint16_t dimension) {
  Config config = open_config(dimension);
  config.auto_text_embedder = true;
  return config;
}

// What is wrong with the database the next opens make of `dir`, or "".
std::string whole_with_embedder(const fs::path& dir) {
  try {
    RecordID placed;
    {
      auto db = open_database(dir, embedding_config(4));
      if (!db->config().text_embedder) return "no text embedder";
      placed = db->vault("docs").place_document("red apple pie", tag(1));
      db->close();
    }
    auto again = open_database(dir, embedding_config(0));
    const auto found = again->vault("docs").seek_text("apple", 1);
    if (found.size() != 1 || found[0].id != placed) return "the document is not found again";
    if (again->config().dimension != 4) return "another dimension";
    again->abandon();
  } catch (const std::exception& e) {
    return e.what();
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) {
      return "left behind: " + entry.path().string();
    }
  }
  return "";
}

void create_and_abandon(const fs::path& dir) {
  auto db = open_database(dir, embedding_config(4));
  db->abandon();
}

TEST(OpenFaults, ACreationFailedAtAnySyncIsMadeWholeByTheNextOpen) {
  std::uint64_t syncs = 0;
  {
    TempDir probe;
    const std::uint64_t start = detail::sync_probe().sync_calls.load();
    create_and_abandon(probe.path());
    syncs = detail::sync_probe().sync_calls.load() - start;
  }
  // The artifact, its flush before the manifest names it, the manifest and
  // IDENTITY at least.
  EXPECT_GE(syncs, 4u);
  for (std::uint64_t n = 1; n <= syncs; ++n) {
    TempDir dir;
    detail::sync_probe().fail_countdown.store(n);
    bool threw = false;
    try {
      create_and_abandon(dir.path());
    } catch (const StorageError&) {
      threw = true;
    }
    detail::sync_probe().fail_countdown.store(0);
    EXPECT_TRUE(threw) << "sync " << n << " of the creation failed unreported";
    EXPECT_EQ(whole_with_embedder(dir.path()), "") << "sync " << n << " of " << syncs;
  }
}

TEST(OpenFaults, ACreationCutByAnyRefusedAllocationIsMadeWholeByTheNextOpen) {
  std::uint64_t attempt = 0;
  // Each attempt in a directory of its own, made outside the fault.
  std::optional<TempDir> dir;
  dir.emplace();
  const std::uint64_t attempts = refuse_each_allocation_in_turn(
      [&] { create_and_abandon(dir->path()); },
      [&](bool) {
        ++attempt;
        EXPECT_EQ(whole_with_embedder(dir->path()), "") << "allocation " << attempt;
        dir.emplace();
      },
      20000);
  EXPECT_GT(attempts, 1u);
  std::printf("creation allocations refused in turn: %llu\n",
              static_cast<unsigned long long>(attempts));
}

// A creation over what a cut one left removes its TEXT_EMBEDDER.manifest
// durably before IDENTITY exists: else a power loss could bring the manifest
// back beside the new IDENTITY, and the database would take another
// creation's embedder for its own. Without an embedder to write, the first
// directory flush of such a creation is the one after the removal: failed,
// it refuses the creation with the manifest gone and no IDENTITY yet.
TEST(OpenFaults, ACutCreationsManifestIsDurablyGoneBeforeTheNewIdentity) {
  TempDir donor;
  {
    Config config = open_config(4);
    config.local_text_embedder = LocalTextEmbedderOptions{};
    config.local_text_embedder->model = "compact";
    open_database(donor.path(), config)->close();
  }
  TempDir dir;
  const fs::path manifest = dir.path() / "TEXT_EMBEDDER.manifest";
  fs::copy_file(donor.path() / "TEXT_EMBEDDER.manifest", manifest);
  Config plain = open_config(4);
  plain.auto_text_embedder = false;

  detail::sync_probe().fail_directory_countdown.store(1);
  std::string refusal;
  try {
    open_database(dir.path(), plain)->abandon();
  } catch (const StorageError& e) {
    refusal = e.what();
  }
  detail::sync_probe().fail_directory_countdown.store(0);
  EXPECT_EQ(refusal, "directory fsync failed: " + dir.path().string());
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_FALSE(fs::exists(dir.path() / "IDENTITY"));

  // The next open makes a whole database of the directory, with no embedder.
  open_database(dir.path(), plain)->close();
  auto again = open_database(dir.path(), open_config(0));
  EXPECT_EQ(again->config().dimension, 4);
  EXPECT_FALSE(again->config().text_embedder_info.has_value());
  again->abandon();
}

}  // namespace
}  // namespace tulvo::test

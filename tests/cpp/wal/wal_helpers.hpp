// Helpers shared by the log tests: entry builders and a bit-exact comparison
// of entries (with the common helpers: a scratch directory, whole-file access).
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/common_helpers.hpp"
#include "tulvo/encoding.hpp"
#include "tulvo/wal.hpp"

namespace tulvo::test {

namespace fs = std::filesystem;

// The id whose sixteen bytes are all `fill`.
inline RecordID filled_id(std::uint8_t fill) {
  RecordID id;
  id.bytes.fill(fill);
  return id;
}

inline WAL::Entry insert_entry(const std::string& vault, std::uint8_t id, std::vector<float> v,
                               Payload data = {}) {
  WAL::Entry e;
  e.op = WAL::Op::insert;
  e.vault = vault;
  e.id = filled_id(id);
  e.vector = std::move(v);
  e.data = std::move(data);
  return e;
}

inline WAL::Entry erase_entry(const std::string& vault, std::uint8_t id) {
  WAL::Entry e;
  e.op = WAL::Op::erase;
  e.vault = vault;
  e.id = filled_id(id);
  return e;
}

inline WAL::Entry marker(WAL::Op op) {
  WAL::Entry e;
  e.op = op;
  return e;
}

// Equality that also tells NaN payloads and signed zeros apart.
inline std::string bit_image(const WAL::Entry& e) {
  std::ostringstream s;
  s << int(e.op) << '|' << e.vault << '|' << e.id.to_string() << '|';
  for (float f : e.vector) s << std::bit_cast<std::uint32_t>(f) << ',';
  s << '|';
  detail::put_payload(s, e.data);
  detail::put_attachments(s, e.document, e.chunk, e.lineage);
  s << '|';
  for (auto b : e.code) s << int(b) << ',';
  s << '|' << int(e.codec);
  return s.str();
}

inline void expect_same_entries(const std::vector<WAL::Entry>& got,
                                const std::vector<WAL::Entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bit_image(got[i]), bit_image(want[i]));
    // Presence matters too: an engaged default attachment is not an absent one.
    EXPECT_EQ(got[i].document.has_value(), want[i].document.has_value());
    EXPECT_EQ(got[i].chunk.has_value(), want[i].chunk.has_value());
    EXPECT_EQ(got[i].lineage.has_value(), want[i].lineage.has_value());
  }
}

}  // namespace tulvo::test

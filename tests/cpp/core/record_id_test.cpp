/*
 * Checks the 16-byte record id through its text form, its generated layout, its ordering and its
 * hash. Parsing and printing are tested against each other, and generated ids are held against
 * clock readings taken on both sides of the call. The millisecond timestamp fills the leading
 * bytes, so comparing ids byte by byte also sorts them by time, and the text form keeps that
 * order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>
#include <set>
#include <string>
#include <thread>

#include "tulvo/core.hpp"

namespace tulvo {
namespace {

TEST(RecordIdText, AllZero) {
  EXPECT_EQ(RecordID{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(RecordIdText, ParsesMixedCaseAndAnyHyphens) {
  RecordID want;
  const std::uint8_t half[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  for (int i = 0; i < 16; ++i) want.bytes[i] = half[i % 8];
  // The second spelling has hyphens at the start, doubled at the end and between groups of four,
  // so they are skipped wherever they stand. Printing always goes back to lower case in 8-4-4-4-12
  // groups.
  for (const char* text : {"0123456789ABCDEF0123456789abcdef",
                           "-0123-4567-89AB-CDEF-0123-4567-89ab-cdef--"}) {
    const RecordID id = RecordID::from_string(text);
    EXPECT_EQ(id, want) << text;
    EXPECT_EQ(id.to_string(), "01234567-89ab-cdef-0123-456789abcdef");
  }
}

TEST(RecordIdText, Errors) {
  struct Case {
    std::string text;
    const char* message;
  };
  const std::string d32(32, 'a');
  std::string with_g = d32, with_space = d32;
  with_g[0] = 'g';
  with_space[31] = ' ';
  // Hyphens do not count towards the 32 digits, so a string of hyphens alone fails on length. The
  // last two cases have the right length and fail on a bad character, once in the first place and
  // once in the last.
  const Case cases[] = {
      {d32.substr(1), "RecordID string must contain 32 hex digits"},
      {std::string(33, 'a'), "RecordID string must contain 32 hex digits"},
      {"", "RecordID string must contain 32 hex digits"},
      {"-----", "RecordID string must contain 32 hex digits"},
      {with_g, "invalid hex digit in RecordID"},
      {with_space, "invalid hex digit in RecordID"},
  };
  for (const auto& c : cases) {
    try {
      RecordID::from_string(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(RecordIdGenerate, Version7Layout) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const RecordID id = RecordID::generate();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string text = id.to_string();
  // Hyphens sit at 8, 13, 18 and 23, so index 14 is the high digit of byte 6, the version, and
  // index 19 the high digit of byte 8. Its top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ(text[14], '7');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  // The first 12 digits, taken around the hyphen at index 8, are the 48-bit millisecond count; the
  // masks below cut the clock readings to the same width.
  const std::string hex12 = text.substr(0, 8) + text.substr(9, 4);
  const long long ms = std::stoll(hex12, nullptr, 16);
  EXPECT_GE(ms, before & 0xFFFFFFFFFFFFLL);
  EXPECT_LE(ms, after & 0xFFFFFFFFFFFFLL);
  EXPECT_EQ(RecordID::from_string(text), id);
}

TEST(RecordIdGenerate, LaterMillisecondSortsAfter) {
  const RecordID a = RecordID::generate();
  // The pause puts the two ids in different milliseconds; nothing is claimed here about the order
  // within one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const RecordID b = RecordID::generate();
  EXPECT_LT(a, b);
  EXPECT_LT(a.to_string(), b.to_string());
}

TEST(RecordIdGenerate, DistinctAcrossThreads) {
  std::set<RecordID> ids;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const RecordID id = RecordID::generate();
        // Only the insertion is locked, so the generate() calls of the four threads can overlap. A
        // repeated id would leave the set below 4 * 500 = 2000.
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(id);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(RecordIdOrder, BytewiseUnsigned) {
  RecordID lo, hi;
  // Compared as signed chars, 0x80 would be -128 and sort before 0x7F, which is 127.
  lo.bytes[0] = 0x7F;
  hi.bytes[0] = 0x80;
  EXPECT_LT(lo, hi);
  RecordID tail;
  tail.bytes[15] = 1;
  EXPECT_LT(RecordID{}, tail);
}

// FNV-1a with this project's basis, computed by hand for the all-zero id:
// each zero byte only multiplies by the prime.
TEST(RecordIdHash, FnvWithProjectBasis) {
  std::uint64_t h = 0x14650fb0739d0383ULL;
  for (int i = 0; i < 16; ++i) h *= 0x100000001b3ULL;
  EXPECT_EQ(RecordIDHash{}(RecordID{}), static_cast<std::size_t>(h));
  EXPECT_EQ(std::hash<RecordID>{}(RecordID{}), static_cast<std::size_t>(h));
  RecordID one;
  one.bytes[0] = 1;
  // FNV-1a mixes a byte in by XOR before it multiplies. The all-zero id cannot show that order,
  // but a first byte of 1 does; the 15 zero bytes after it only multiply.
  std::uint64_t g = (0x14650fb0739d0383ULL ^ 1) * 0x100000001b3ULL;
  for (int i = 1; i < 16; ++i) g *= 0x100000001b3ULL;
  EXPECT_EQ(RecordIDHash{}(one), static_cast<std::size_t>(g));
}

}  // namespace
}  // namespace tulvo

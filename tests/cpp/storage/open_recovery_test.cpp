// Recovery at open: a log with a torn tail or an unclosed transaction window
// is cut back to its clean end before new writes are appended, so a write
// made after one recovery survives the next; replayed entries of every kind
// go through the vaults' own writes.
#include <gtest/gtest.h>

#include "storage/open_helpers.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using test::insert_record;
using test::log_record;
using test::numbered_id;
using test::model;
using test::rec;
using test::stored_state;
using test::test_config;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr std::uint8_t kErase = 3;
constexpr std::uint8_t kBegin = 5;
constexpr std::uint8_t kCommit = 6;

// A database with nothing in it, then `log` written by hand as its wal.log;
// open, check what came back and where the log now ends, place X, abandon
// (no checkpoint), reopen: X must be there.
void recover_twice(const std::string& log, const test::State& first, std::size_t clean_end) {
  TempDir dir;
  const std::string path = dir.path().string();
  open(path, test_config())->close();
  write_file(dir.path() / "wal.log", log);
  {
    auto db = open(path, test_config(0));
    EXPECT_EQ(stored_state(*db), first);
    EXPECT_EQ(fs::file_size(dir.path() / "wal.log"), clean_end);
    db->vault("v").place(test::vec(4, 9), test::tag(9), numbered_id(9));
    db->abandon();
  }
  test::State second = first;
  second["v"][numbered_id(9)] = rec(9, 9, 9);
  auto db = open(path, test_config(0));
  EXPECT_EQ(stored_state(*db), second);
}

TEST(OpenRecovery, AWriteAfterATornTailSurvivesTheNextRecovery) {
  const std::string a = insert_record("v", 1, 1, 1);
  const std::string b = insert_record("v", 2, 2, 2);
  for (const std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{11}, b.size() - 1}) {
    SCOPED_TRACE(cut);
    recover_twice(a + b.substr(0, cut), model({{"v", {rec(1, 1, 1)}}}), a.size());
  }
  // A damaged checksum: the record and everything after it are dropped.
  std::string flipped = b;
  flipped[flipped.size() - 1] = static_cast<char>(flipped.back() ^ 0x01);
  recover_twice(a + flipped + insert_record("v", 3, 3, 3), model({{"v", {rec(1, 1, 1)}}}),
                a.size());
}

TEST(OpenRecovery, AWriteAfterAnUnclosedWindowSurvivesTheNextRecovery) {
  const std::string a = insert_record("v", 1, 1, 1);
  const std::string begin = log_record(kBegin, "", RecordID{});
  const std::string commit = log_record(kCommit, "", RecordID{});
  const std::string b = insert_record("v", 2, 2, 2);
  recover_twice(a + begin + b, model({{"v", {rec(1, 1, 1)}}}), a.size());
  // A closed window before the open one is kept.
  const std::string closed = a + begin + b + commit;
  recover_twice(closed + begin + insert_record("v", 3, 3, 3),
                model({{"v", {rec(1, 1, 1), rec(2, 2, 2)}}}), closed.size());
  // A clean log is left as it is.
  recover_twice(closed, model({{"v", {rec(1, 1, 1), rec(2, 2, 2)}}}), closed.size());
}

TEST(OpenRecovery, ErasesAndUnknownOpsRemoveReplayedRecords) {
  TempDir dir;
  open(dir.path().string(), test_config())->close();
  const std::string log = insert_record("v", 1, 1, 1) + insert_record("v", 2, 2, 2) +
                          insert_record("w", 3, 3, 3) + log_record(kErase, "v", numbered_id(1)) +
                          log_record(2, "w", numbered_id(3)) +
                          log_record(kErase, "x", numbered_id(4)) + insert_record("v", 2, 5, 5);
  write_file(dir.path() / "wal.log", log);
  auto db = open(dir.path().string(), test_config(0));
  // The erase of an absent id still makes its vault; the later insert of 2
  // replaces the earlier one.
  EXPECT_EQ(stored_state(*db), model({{"v", {rec(2, 5, 5)}}, {"w", {}}, {"x", {}}}));
  // Nothing was logged twice: the log holds exactly what was replayed.
  EXPECT_EQ(read_file(dir.path() / "wal.log"), log);
}

TEST(OpenRecovery, QuantizedVaultsComeBackFromSegmentsAndLog) {
  TempDir dir;
  Config c = test_config(8);
  c.quantization.codec = quant::CodecId::sq8;
  test::State before;
  {
    auto db = open(dir.path().string(), c);
    Vault& v = db->vault("q");
    for (std::uint32_t i = 1; i <= 40; ++i) {
      v.place(test::vec(8, static_cast<float>(i)), test::tag(i), numbered_id(i));
    }
    db->quantize("q");  // checkpoints
    v.place(test::vec(8, 50), test::tag(50), numbered_id(50));  // logged as a code
    v.place_record(v.records().at(numbered_id(3)));  // a quantized insert in the log
    before = stored_state(*db);
    db->abandon();
  }
  auto db = open(dir.path().string(), test_config(0));
  EXPECT_TRUE(db->vault("q").quantized());
  EXPECT_EQ(stored_state(*db), before);
}

}  // namespace
}  // namespace tulvo

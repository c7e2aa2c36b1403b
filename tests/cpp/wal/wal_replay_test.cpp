// Replay: round trips of every entry kind, the transaction windows, the silent
// stops, the clean end that lets open cut a log back, and sweeps that cut or
// damage a small mixed log at every position.
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "wal/wal_helpers.hpp"

namespace tulvo {
namespace {

using namespace test;
using Bytes = std::vector<std::uint8_t>;

// Builds logs on disk or in memory, replays them, and compares both the returned entries and the
// reported offsets with values worked out independently. Well-formed logs go through write_log,
// whose returned end offsets are the yardstick for every clean end expected from them; shapes the
// writer does not produce are put together with record_head and append_raw. Damage is applied to a
// copy of the bytes or to the file, and expect_same_entries then judges the result bit by bit. The
// sweeps derive from the same fixture and take their expectations from expected_from, a small
// second model of the window rules, so a change to those rules has to be made there too.
class WalReplayTest : public ::testing::Test {
 protected:
  fs::path log_path() const { return dir_.path() / "wal.log"; }

  // Appends each entry through a WAL and returns the file size after each.
  std::vector<std::uint64_t> write_log(const std::vector<WAL::Entry>& entries) {
    // The writer adds to whatever the file already holds, so the old log must go first.
    // Table-driven tests call this once per case, and leftovers would shift every offset and add
    // entries.
    fs::remove(log_path());
    std::vector<std::uint64_t> ends;
    WAL w(log_path(), false);
    for (const auto& e : entries) {
      w.append(e);
      // Measured while the writer is still open, so this relies on append having handed its bytes
      // to the file before it returns. ends[i] is both the end of record i and the start of record
      // i + 1.
      ends.push_back(fs::file_size(log_path()));
    }
    return ends;
  }

  TempDir dir_;
};

// Appends a record built by hand (for shapes the writer never produces) with
// its checksum.
void append_raw(Bytes& log, const Bytes& record_without_crc) {
  // The checksum covers the whole record, magic included, and follows it with the low byte first.
  const std::uint32_t crc = detail::crc32c(record_without_crc.data(), record_without_crc.size());
  log.insert(log.end(), record_without_crc.begin(), record_without_crc.end());
  for (int i = 0; i < 4; ++i) log.push_back(std::uint8_t(crc >> (8 * i)));
}

// Lays out the part shared by all records: four magic bytes, the op, the vault length as four
// bytes with the low one first, the vault name, then the id. For the vault "ok" that is 4 + 1 + 4
// + 2 + 16 = 27 bytes, or 31 once append_raw has added the checksum.
Bytes record_head(std::uint8_t op, const std::string& vault, std::uint8_t id) {
  Bytes b = {0x01, 0x7A, 0x0B, 0x5C, op};
  const std::uint32_t n = std::uint32_t(vault.size());
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(n >> (8 * i)));
  b.insert(b.end(), vault.begin(), vault.end());
  b.insert(b.end(), 16, id);
  return b;
}

TEST_F(WalReplayTest, MissingAndEmptyFilesGiveNothing) {
  EXPECT_TRUE(WAL::replay(dir_.path() / "absent.log").empty());
  EXPECT_TRUE(WAL::replay(dir_.path()).empty());  // a directory holds no log bytes
  write_file_bytes(log_path(), {});
  const auto r = WAL::replay_with_end(log_path());
  EXPECT_TRUE(r.entries.empty());
  // For an empty file the clean end equals the file size, so a caller that cuts back to it has
  // nothing to remove.
  EXPECT_EQ(r.clean_end, 0u);
  EXPECT_EQ(r.file_size, 0u);
}

TEST_F(WalReplayTest, EveryKindRoundTripsBitForBit) {
  // Holds values that an ordinary comparison or a careless encoding would lose: a NaN with its own
  // payload bits, a negative zero, a string with a zero byte inside, and an empty key with an
  // empty string.
  const Payload all_types{{"int", std::int64_t{-42}},
                          {"big", std::numeric_limits<std::int64_t>::max()},
                          {"dbl", std::bit_cast<double>(0x7FF800000000BEEFULL)},
                          {"neg0", -0.0},
                          {"yes", true},
                          {"no", false},
                          {"str", std::string("x\0y", 3)},
                          {"", std::string()}};
  const DocumentAttachment doc{"body text", "file:///doc", "text/markdown"};
  const ChunkInfo chunk{"doc-1", 3, 100, 0xFFFFFFFFu};
  const EmbeddingLineage lineage{"prov", "model", "rev", all_types};
  // A NaN is unequal to itself and -0.0f equals 0.0f, so comparing these floats with == would both
  // fail wrongly and pass wrongly. expect_same_entries compares their bits instead.
  const std::vector<float> vec = {std::bit_cast<float>(0x7FC00001u), -0.0f, 1e-45f,
                                  std::numeric_limits<float>::infinity(), 3.25f};

  std::vector<WAL::Entry> written;
  std::vector<WAL::Entry> expected;
  // The three bits of mask switch document, chunk and lineage on and off, which covers all eight
  // combinations. Mask 5, for example, carries a document and a lineage but no chunk.
  for (int mask = 0; mask < 8; ++mask) {
    WAL::Entry e = insert_entry("vault", std::uint8_t(mask), vec, all_types);
    if (mask & 1) e.document = doc;
    if (mask & 2) e.chunk = chunk;
    if (mask & 4) e.lineage = lineage;
    written.push_back(e);
    // Changed only after the entry was copied into `written`: a plain insert with attachments goes
    // in, and replay reports it as insert_ex. With mask 0 there is nothing attached and the op
    // stays insert.
    if (mask != 0) e.op = WAL::Op::insert_ex;  // what replay reports
    expected.push_back(e);

    WAL::Entry q;
    q.op = WAL::Op::insert_quantized;
    q.vault = "quantized";
    q.id = filled_id(std::uint8_t(0x80 + mask));
    q.code = {0, 255, 7, 7, 1};
    q.codec = mask % 2 ? quant::CodecId::opq : quant::CodecId::sq8;
    // Mask 0 pairs an empty payload with no attachments, the smallest quantized record of the
    // series.
    q.data = mask ? all_types : Payload{};
    q.document = e.document;
    q.chunk = e.chunk;
    q.lineage = e.lineage;
    written.push_back(q);
    expected.push_back(q);
  }
  WAL::Entry ex_without = insert_entry("v", 0x40, {1.0f});
  // The op is kept even though nothing is attached, so replay must not turn it back into a plain
  // insert.
  ex_without.op = WAL::Op::insert_ex;  // insert_ex asked for without attachments
  written.push_back(ex_without);
  expected.push_back(ex_without);
  // An empty vault name is legal in a record: its length prefix is zero and the id follows
  // directly.
  written.push_back(erase_entry("", 0x41));
  expected.push_back(erase_entry("", 0x41));
  WAL::Entry empty_vec = insert_entry("v", 0x42, {});
  written.push_back(empty_vec);
  expected.push_back(empty_vec);

  write_log(written);
  expect_same_entries(WAL::replay(log_path()), expected);
}

// An erase record stops after the id, so the remaining fields of the entry must keep their
// defaults and not pick up anything from the bytes that follow.
TEST_F(WalReplayTest, EraseComesBackBare) {
  write_log({erase_entry("a", 9)});
  const auto got = WAL::replay(log_path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op, WAL::Op::erase);
  EXPECT_EQ(got[0].vault, "a");
  EXPECT_EQ(got[0].id, filled_id(9));
  EXPECT_TRUE(got[0].vector.empty());
  EXPECT_TRUE(got[0].data.empty());
  EXPECT_FALSE(got[0].document || got[0].chunk || got[0].lineage);
}

TEST_F(WalReplayTest, UnknownOpWithValidChecksumHasNoBody) {
  Bytes log;
  // The checksum comes straight after the id here. If replay expected a body for such an op, it
  // would misread the checksum as data and the second record would not be reached.
  append_raw(log, record_head(2, "v", 5));
  append_raw(log, record_head(200, "", 6));
  write_file_bytes(log_path(), log);
  const auto got = WAL::replay(log_path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(static_cast<int>(got[0].op), 2);
  EXPECT_EQ(got[0].vault, "v");
  EXPECT_EQ(got[0].id, filled_id(5));
  EXPECT_EQ(static_cast<int>(got[1].op), 200);
}

TEST_F(WalReplayTest, ChunkPresenceByteTwoMeansPresent) {
  Bytes rec = record_head(4, "v", 1);
  // The float count takes two bytes and the payload count four, low byte first; 00 00 80 3F is the
  // bit pattern 0x3F800000, which is 1.0. The key is preceded by a four-byte length, and the three
  // numbers after it are four bytes each.
  const Bytes body = {1, 0,  0, 0, 0x80, 0x3F,  // one float, 1.0
                      0, 0,  0, 0,              // empty payload
                      0,                        // no document
                      2, 1,  0, 0, 0, 'k',      // chunk present (2), key "k"
                      1, 0,  0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
                      0};                       // no lineage
  rec.insert(rec.end(), body.begin(), body.end());
  Bytes log;
  append_raw(log, rec);
  write_file_bytes(log_path(), log);
  const auto got = WAL::replay(log_path());
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].chunk.has_value());
  // The numbers after the chunk are read in the order 1, 2, 3. Had the presence byte 2 been taken
  // as absent, the bytes behind it would have been decoded as something else.
  EXPECT_EQ(*got[0].chunk, (ChunkInfo{"k", 1, 2, 3}));
  EXPECT_EQ(got[0].vector, std::vector<float>{1.0f});
}

TEST_F(WalReplayTest, SilentStops) {
  const auto ends = write_log({insert_entry("v", 1, {1, 2}), insert_entry("v", 2, {3, 4}),
                               insert_entry("v", 3, {5, 6})});
  const Bytes good = read_file_bytes(log_path());
  struct Case {
    const char* name;
    Bytes log;
    std::size_t entries;
    std::uint64_t clean_end;
  };
  Bytes stray = good;
  stray.push_back(0x01);
  stray.push_back(0x7A);
  // Only half of the last checksum is left. The contents of the third record are complete, yet it
  // must not count, because they can no longer be verified.
  Bytes cut_in_crc(good.begin(), good.end() - 2);
  Bytes flipped = good;
  // In the layout of record_head with a one-letter vault, the id fills bytes 10 to 25, so byte 20
  // lies inside it. The record still parses, and only the checksum can show the damage.
  flipped[ends[0] + 20] ^= 0x10;
  Bytes bad_magic = good;
  bad_magic[ends[1]] = 0x02;
  Bytes huge_prefix = good;
  // With the low byte 0xFF and the high byte 0x7F the length reads 0x7F0000FF, over two billion.
  // Replay has to compare it with the bytes that remain before using it.
  huge_prefix[5] = 0xFF;  // vault length of the first record: far beyond the file
  huge_prefix[8] = 0x7F;
  const Case cases[] = {
      {"intact", good, 3, ends[2]},
      {"two stray bytes", stray, 3, ends[2]},
      {"cut inside the last checksum", cut_in_crc, 2, ends[1]},
      {"bit flipped in the second record", flipped, 1, ends[0]},
      {"third record without magic", bad_magic, 2, ends[1]},
      {"first length prefix beyond the file", huge_prefix, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_bytes(log_path(), c.log);
    WAL::ReplayResult r;
    // Damage is reported through the clean end and the entries, not by an exception, so a throw
    // fails the case at once.
    ASSERT_NO_THROW(r = WAL::replay_with_end(log_path()));
    EXPECT_EQ(r.entries.size(), c.entries);
    EXPECT_EQ(r.clean_end, c.clean_end);
    // file_size counts everything, including what lies past the clean end. With two stray bytes it
    // is clean_end + 2, and that difference is what a caller would cut off.
    EXPECT_EQ(r.file_size, c.log.size());
    EXPECT_EQ(read_file_bytes(log_path()), c.log);  // replay never changes the file
  }
}

TEST_F(WalReplayTest, PayloadCountAndTagDamageStopQuietly) {
  Bytes log;
  append_raw(log, record_head(3, "ok", 1));
  Bytes bad_tag = record_head(1, "v", 2);
  // Reads as zero floats, one payload pair, a key of length 1, "k", then the tag 9. The checksum
  // is valid, so the decoding of the body itself has to refuse the record.
  const Bytes body = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'k', 9, 0};  // no floats; tag 9
  bad_tag.insert(bad_tag.end(), body.begin(), body.end());
  append_raw(log, bad_tag);
  // A whole, valid record behind the refused one. It must not be returned, since replay ends at
  // the first record it cannot decode and does not skip ahead.
  append_raw(log, record_head(3, "after", 3));
  write_file_bytes(log_path(), log);
  const auto got = WAL::replay(log_path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].vault, "ok");
}

// Each sequence uses A, B, C for inserts and [ ] for begin and commit.
TEST_F(WalReplayTest, TransactionWindows) {
  const WAL::Entry A = insert_entry("v", 0xA, {1});
  const WAL::Entry B = insert_entry("v", 0xB, {2});
  const WAL::Entry C = insert_entry("v", 0xC, {3});
  const WAL::Entry open = marker(WAL::Op::txn_begin);
  const WAL::Entry close = marker(WAL::Op::txn_commit);
  struct Case {
    const char* name;
    std::vector<WAL::Entry> log;
    std::vector<WAL::Entry> result;
    int clean_end_after;  // clean end: after this many records
  };
  // A second begin discards what the open window held, so B is lost in "A [ B [ C ]" while C is
  // committed. In the unclosed variant the clean end goes back to the first begin, after one
  // record, not to the second. A commit without a window yields nothing but still counts as clean.
  const Case cases[] = {
      {"[ A ]", {open, A, close}, {A}, 3},
      {"[ A", {open, A}, {}, 0},
      {"A [ B [ C ]", {A, open, B, open, C, close}, {A, C}, 6},
      {"]", {close}, {}, 1},
      {"A ] B", {A, close, B}, {A, B}, 3},
      {"[ A ] B [ C", {open, A, close, B, open, C}, {A, B}, 4},
      {"A [ B [ C (two begins, never closed)", {A, open, B, open, C}, {A}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ends = write_log(c.log);
    const auto r = WAL::replay_with_end(log_path());
    expect_same_entries(r.entries, c.result);
    // `ends` has no element for the start of the file, so zero records is handled apart; after k
    // records the clean end is ends[k - 1].
    EXPECT_EQ(r.clean_end, c.clean_end_after == 0 ? 0 : ends[c.clean_end_after - 1]);
  }
}

// Open cuts the log back to the clean end before attaching a writer: a write
// appended afterwards is then replayed; appended behind the unclosed window
// without the cut, it would be swallowed.
TEST_F(WalReplayTest, CuttingBackToTheCleanEndKeepsLaterWrites) {
  const WAL::Entry A = insert_entry("v", 0xA, {1});
  const WAL::Entry B = insert_entry("v", 0xB, {2});
  const WAL::Entry later = insert_entry("v", 0xD, {4});
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut);
    write_log({A, marker(WAL::Op::txn_begin), B});
    // The clean end lies right after A, so the cut removes both the begin marker and B.
    if (cut) fs::resize_file(log_path(), WAL::replay_with_end(log_path()).clean_end);
    // The temporary writer is destroyed at the end of this statement, before replay reads the
    // file.
    WAL(log_path(), true).append(later);
    const auto got = WAL::replay(log_path());
    if (cut) {
      expect_same_entries(got, {A, later});
    } else {
      expect_same_entries(got, {A});
    }
  }
}

TEST_F(WalReplayTest, CuttingBackPastDamageKeepsLaterWrites) {
  const WAL::Entry A = insert_entry("v", 0xA, {1});
  const auto ends = write_log({A, insert_entry("v", 0xB, {2})});
  fs::resize_file(log_path(), ends[1] - 3);  // torn tail
  // Removes the rest of the torn record, back to ends[0]. Without this step the next append would
  // land behind bytes at which replay stops, and it would not be returned.
  fs::resize_file(log_path(), WAL::replay_with_end(log_path()).clean_end);
  const WAL::Entry later = erase_entry("v", 0xA);
  WAL(log_path(), false).append(later);
  expect_same_entries(WAL::replay(log_path()), {A, later});
}

// A record written whole whose text is not UTF-8 ends the replay like a
// damaged one, and the caller learns where it lies: the records behind it
// are whole too, so it must not be taken for a torn tail.
TEST_F(WalReplayTest, TextThatIsNotUtf8EndsTheReplayAndIsReported) {
  const std::string bad = "\xF4\x90\x80\x80";  // above U+10FFFF
  const WAL::Entry A = insert_entry("v", 0xA, {1});
  const WAL::Entry C = erase_entry("v", 0xA);
  WAL::Entry in_document = insert_entry("v", 0xB, {2});
  in_document.document = DocumentAttachment{"text", bad, "text/plain"};
  WAL::Entry in_lineage = insert_entry("v", 0xB, {2});
  in_lineage.lineage = EmbeddingLineage{"p", "m", "r", {{bad, std::int64_t{1}}}};
  WAL::Entry quantized;
  quantized.op = WAL::Op::insert_quantized;
  quantized.vault = "v";
  quantized.code = {1, 2};
  quantized.codec = quant::CodecId::sq8;
  quantized.data = {{"k", bad}};
  const WAL::Entry open = marker(WAL::Op::txn_begin);
  const WAL::Entry close = marker(WAL::Op::txn_commit);
  struct Case {
    const char* name;
    std::vector<WAL::Entry> log;
    std::size_t bad_at;  // index of the bad record
    std::vector<WAL::Entry> result;
    std::size_t clean_after;  // clean end: after this many records
  };
  // In the window case the two offsets part: the bad record is the fourth, but the window opened
  // at the second is still unclosed, so the clean end stays after A and the held C is dropped.
  // Elsewhere in the table both offsets are the same.
  const Case cases[] = {
      {"vault of an erase", {A, erase_entry(bad, 0xB), C}, 1, {A}, 1},
      {"payload value", {A, insert_entry("v", 0xB, {2}, {{"k", bad}}), C}, 1, {A}, 1},
      {"payload key", {insert_entry("v", 0xB, {2}, {{bad, 1.0}}), A}, 0, {}, 0},
      {"document uri", {A, in_document, C}, 1, {A}, 1},
      {"lineage attribute key", {A, in_lineage}, 1, {A}, 1},
      {"quantized payload", {A, quantized, C}, 1, {A}, 1},
      {"inside a window", {A, open, C, in_document, close}, 3, {A}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ends = write_log(c.log);
    const auto r = WAL::replay_with_end(log_path());
    expect_same_entries(r.entries, c.result);
    ASSERT_TRUE(r.not_utf8_at.has_value());
    // The reported position is the first byte of the bad record, which equals the end of the
    // record before it, or 0 when it comes first.
    EXPECT_EQ(*r.not_utf8_at, c.bad_at == 0 ? 0 : ends[c.bad_at - 1]);
    EXPECT_EQ(r.clean_end, c.clean_after == 0 ? 0 : ends[c.clean_after - 1]);
    EXPECT_EQ(r.file, detail::FileStatus::ok);
  }
  // Damage that breaks the checksum is no such record: a silent stop.
  const auto ends = write_log({A, erase_entry(bad, 0xB)});
  Bytes bytes = read_file_bytes(log_path());
  // Flips one bit of the stored checksum. The text is still invalid, but a record that fails its
  // checksum is judged damaged before its text counts, so no position is reported.
  bytes.back() ^= 1;
  write_file_bytes(log_path(), bytes);
  const auto torn = WAL::replay_with_end(log_path());
  expect_same_entries(torn.entries, {A});
  EXPECT_FALSE(torn.not_utf8_at.has_value());
  EXPECT_EQ(torn.clean_end, ends[0]);
}

// Only a regular file is read as a log: nothing is followed through a link,
// a FIFO is neither waited for nor read, a device never read without end.
TEST_F(WalReplayTest, OnlyARegularFileIsRead) {
  write_log({insert_entry("v", 0xA, {1})});
  const fs::path real = dir_.path() / "real.log";
  // Moved aside so that the cases can copy it or link to it under another name; its size is also
  // the clean end expected of the copy.
  fs::rename(log_path(), real);
  const fs::path at = dir_.path() / "at.log";
  struct Case {
    const char* name;
    std::function<void()> plant;
    detail::FileStatus status;
  };
  const Case cases[] = {
      {"nothing", [] {}, detail::FileStatus::missing},
      {"regular file", [&] { fs::copy_file(real, at); }, detail::FileStatus::ok},
      {"link to a log", [&] { fs::create_symlink(real, at); }, detail::FileStatus::not_regular},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", at); },
       detail::FileStatus::not_regular},
      {"dangling link", [&] { fs::create_symlink(dir_.path() / "none", at); },
       detail::FileStatus::not_regular},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, detail::FileStatus::not_regular},
      {"directory", [&] { fs::create_directory(at); }, detail::FileStatus::not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT inside a plant function returns only from that function. If mkfifo failed, the
    // checks below would still run, against a missing file.
    c.plant();
    const auto r = WAL::replay_with_end(at);
    EXPECT_EQ(r.file, c.status);
    EXPECT_EQ(r.entries.size(), c.status == detail::FileStatus::ok ? 1u : 0u);
    EXPECT_EQ(r.clean_end, c.status == detail::FileStatus::ok ? fs::file_size(real) : 0u);
    EXPECT_EQ(WAL::replay(at).size(), r.entries.size());
    // Removes a link itself and not its target, so `real` is still there for later cases. The
    // planted directory is empty, which lets the same call remove it.
    fs::remove(at);
  }
  // Replaying the dangling link must not have created the file it points to.
  EXPECT_FALSE(fs::exists(dir_.path() / "none"));
}

// ---- sweeps over one small mixed log

struct MixedLog {
  std::vector<WAL::Entry> entries;  // as replay reports them
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> ends;
  Bytes bytes;
};

// What replay must return from the first `n` whole records, by the window
// rules, and where the clean part ends.
std::pair<std::vector<WAL::Entry>, std::uint64_t> expected_from(const MixedLog& log,
                                                                std::size_t n) {
  // Entries outside a window go straight to `result`; those inside wait in `held` until a commit
  // moves them over, and whatever is still held at the end is lost. In the log from build, four
  // records give only the first insert, while the fifth, a commit, adds the two held entries.
  std::vector<WAL::Entry> result;
  std::vector<WAL::Entry> held;
  bool in_window = false;
  std::uint64_t window_from = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = log.entries[i];
    if (e.op == WAL::Op::txn_begin) {
      held.clear();
      // Only the first begin sets the start. A later begin inside the same window must not move
      // the clean end forward past entries that were not committed.
      if (!in_window) window_from = log.starts[i];
      in_window = true;
    } else if (e.op == WAL::Op::txn_commit) {
      result.insert(result.end(), held.begin(), held.end());
      held.clear();
      in_window = false;
    } else if (in_window) {
      held.push_back(e);
    } else {
      result.push_back(e);
    }
  }
  // An open window pulls the clean end back to its begin marker. For four records of the log from
  // build that is starts[1], the same offset as ends[0]; for five it is ends[4].
  const std::uint64_t clean = in_window ? window_from : (n == 0 ? 0 : log.ends[n - 1]);
  return {result, clean};
}

class WalSweepTest : public WalReplayTest {
 protected:
  MixedLog build() {
    MixedLog log;
    WAL::Entry a = insert_entry("alpha", 1, {1.5f, -2.0f, 0.0f}, {{"n", std::int64_t{7}}});
    WAL::Entry b = insert_entry("beta", 2, {0.25f, 8.0f, 1.0f}, {{"s", std::string("hi")}});
    b.document = DocumentAttachment{"text", "uri", "text/plain"};
    // The list serves both as what is written and as what replay should return, so the op must
    // already be the one replay reports for an entry with attachments.
    b.op = WAL::Op::insert_ex;
    WAL::Entry q;
    q.op = WAL::Op::insert_quantized;
    q.vault = "gamma";
    q.id = filled_id(3);
    q.code = {4, 5, 6};
    q.codec = quant::CodecId::pq;
    q.data = {{"f", 0.5}, {"t", true}};
    q.lineage = EmbeddingLineage{"p", "m", "r", {{"k", std::int64_t{1}}}};
    // Two committed windows with single records before, between and after them, so that a cut or a
    // flip can fall outside a window, inside one, or on a marker.
    log.entries = {a,
                   marker(WAL::Op::txn_begin),
                   b,
                   erase_entry("alpha", 1),
                   marker(WAL::Op::txn_commit),
                   q,
                   marker(WAL::Op::txn_begin),
                   insert_entry("alpha", 4, {9.0f, 9.0f, 9.0f}),
                   marker(WAL::Op::txn_commit),
                   erase_entry("beta", 2)};
    log.ends = write_log(log.entries);
    log.starts.push_back(0);
    // Each record starts where the one before it ends; the last end is left out because no record
    // follows it.
    for (std::size_t i = 0; i + 1 < log.ends.size(); ++i) log.starts.push_back(log.ends[i]);
    log.bytes = read_file_bytes(log_path());
    return log;
  }
};

TEST_F(WalSweepTest, TruncationAtEveryOffset) {
  const MixedLog log = build();
  // Runs up to and including the full size, so the uncut log is checked as well. Replaying from
  // memory spares a file write for each offset.
  for (std::size_t cut = 0; cut <= log.bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Counts the records that lie entirely before the cut. A cut exactly at an end keeps that
    // record; one byte less drops it.
    std::size_t whole = 0;
    while (whole < log.ends.size() && log.ends[whole] <= cut) ++whole;
    const auto [want, clean] = expected_from(log, whole);
    WAL::ReplayResult r;
    ASSERT_NO_THROW(r = WAL::replay_bytes(std::span(log.bytes.data(), cut)));
    expect_same_entries(r.entries, want);
    EXPECT_EQ(r.clean_end, clean);
  }
}

TEST_F(WalSweepTest, TruncatedFilesThroughThePath) {
  const MixedLog log = build();
  for (std::size_t i = 0; i < log.ends.size(); ++i) {
    // Tries the two cuts around each record end where the outcome changes, this time through a
    // real file, which the sweep in memory does not touch.
    for (std::uint64_t cut : {log.ends[i] - 1, log.ends[i]}) {
      SCOPED_TRACE(cut);
      write_file_bytes(log_path(), Bytes(log.bytes.begin(), log.bytes.begin() + cut));
      const auto [want, clean] = expected_from(log, cut == log.ends[i] ? i + 1 : i);
      const auto r = WAL::replay_with_end(log_path());
      expect_same_entries(r.entries, want);
      EXPECT_EQ(r.clean_end, clean);
    }
  }
}

TEST_F(WalSweepTest, BitFlipAtEveryPosition) {
  const MixedLog log = build();
  // Index of the record that contains `pos`. It only moves forward, and it stays in range because
  // `pos` is below the last end.
  std::size_t record = 0;
  for (std::size_t pos = 0; pos < log.bytes.size(); ++pos) {
    while (log.ends[record] <= pos) ++record;
    // The records before the damaged one are all that may survive, so its index is also the number
    // of whole records to expect.
    const auto [want, clean] = expected_from(log, record);
    for (int bit = 0; bit < 8; ++bit) {
      // Numbers the bits across the whole log: a failure traced as 13 is byte 1, bit 5.
      SCOPED_TRACE(pos * 8 + bit);
      // A fresh copy for each flip, so that exactly one bit differs from the intact log.
      Bytes damaged = log.bytes;
      damaged[pos] ^= std::uint8_t(1u << bit);
      WAL::ReplayResult r;
      ASSERT_NO_THROW(r = WAL::replay_bytes(damaged));
      expect_same_entries(r.entries, want);
      EXPECT_EQ(r.clean_end, clean);
    }
  }
}

}  // namespace
}  // namespace tulvo

// Appending: golden record bytes written out by hand from the layout (the
// checksums computed by a separate bitwise CRC-32C script), the op actually
// written, flush accounting through the sync probe, reset, refused lengths,
// concurrent appends, and what a failed write leaves behind.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/wait_helpers.hpp"
#include "wal/wal_helpers.hpp"

namespace tulvo {
namespace {

using namespace test;
using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u32le(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
Bytes str(const std::string& s) { return cat({u32le(std::uint32_t(s.size())), Bytes(s.begin(), s.end())}); }
Bytes rep(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
const Bytes kMagic = {0x01, 0x7A, 0x0B, 0x5C};
// 1.0f, -2.0f, 0.5f, 0.0f as little-endian IEEE bits.
const Bytes kVec4 = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0,
                     0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00};

class WalAppendTest : public test::SyncProbeTest {
 protected:
  fs::path log_path() const { return dir_.path() / "wal.log"; }
  TempDir dir_;
};

struct Golden {
  const char* name;
  std::function<void(WAL&)> append;
  Bytes body;  // every byte before the checksum
  std::uint32_t crc;
};

TEST_F(WalAppendTest, GoldenRecords) {
  const std::vector<float> v4 = {1.0f, -2.0f, 0.5f, 0.0f};
  RecordID seq;
  for (int i = 0; i < 16; ++i) seq.bytes[i] = std::uint8_t(i);
  const std::uint8_t code[3] = {1, 2, 3};
  const Golden cases[] = {
      {"txn_begin", [](WAL& w) { w.append_txn_begin(); },
       cat({kMagic, {5}, u32le(0), rep(0, 16)}), 0x1CBAA8D4u},
      {"txn_commit", [](WAL& w) { w.append_txn_commit(); },
       cat({kMagic, {6}, u32le(0), rep(0, 16)}), 0x0BA42EE3u},
      {"erase", [&](WAL& w) { w.append_erase("a", seq); },
       cat({kMagic, {3}, str("a"), Bytes(seq.bytes.begin(), seq.bytes.end())}), 0x215622CBu},
      {"insert",
       [&](WAL& w) {
         w.append_insert("v", filled_id(0xAA), v4, {}, std::nullopt, std::nullopt, std::nullopt);
       },
       cat({kMagic, {1}, str("v"), rep(0xAA, 16), {4, 0}, kVec4, u32le(0)}), 0xE834C64Fu},
      {"insert with a chunk only",
       [&](WAL& w) {
         w.append_insert("v", filled_id(0xAA), v4, {}, std::nullopt, ChunkInfo{"doc", 2, 10, 20},
                         std::nullopt);
       },
       cat({kMagic, {4}, str("v"), rep(0xAA, 16), {4, 0}, kVec4, u32le(0), {0, 1}, str("doc"),
            u32le(2), u32le(10), u32le(20), {0}}),
       0x53206C4Bu},
      {"insert_quantized sq8",
       [&](WAL& w) {
         w.append_insert_quantized("q", filled_id(0x11), code, quant::CodecId::sq8, {},
                                   std::nullopt, std::nullopt, std::nullopt);
       },
       cat({kMagic, {7}, str("q"), rep(0x11, 16), {3}, {3, 0}, {1, 2, 3}, u32le(0), {0, 0, 0}}),
       0xE4283E63u},
  };
  const std::size_t sizes[] = {29, 29, 30, 52, 74, 43};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path());
    {
      WAL w(log_path(), false);
      c.append(w);
    }
    const Bytes expected = cat({c.body, u32le(c.crc)});
    EXPECT_EQ(read_file_bytes(log_path()), expected);
    EXPECT_EQ(expected.size(), sizes[i++]);
  }
}

TEST_F(WalAppendTest, OpWrittenFollowsTheAttachments) {
  struct Case {
    WAL::Op op;
    bool attach;
    std::uint8_t written;
  };
  const Case cases[] = {
      {WAL::Op::insert, false, 1},         {WAL::Op::insert, true, 4},
      {WAL::Op::insert_ex, false, 4},      {WAL::Op::insert_quantized, true, 7},
      {WAL::Op::insert_quantized, false, 7}, {WAL::Op::erase, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.op) * 10 + c.attach);
    fs::remove(log_path());
    WAL::Entry e = insert_entry("v", 1, {1.0f});
    e.op = c.op;
    if (c.attach) e.lineage = EmbeddingLineage{"p", "m", "r", {}};
    {
      WAL w(log_path(), false);
      w.append(e);
    }
    const Bytes b = read_file_bytes(log_path());
    ASSERT_GT(b.size(), 4u);
    EXPECT_EQ(b[4], c.written);
  }
}

TEST_F(WalAppendTest, FlushAccounting) {
  {
    WAL w(log_path(), false);
    const std::uint64_t before = sync_calls();
    w.append_txn_begin();
    w.append_erase("v", filled_id(1));
    EXPECT_EQ(sync_calls(), before);
  }
  {
    WAL w(log_path(), true);
    const std::uint64_t before = sync_calls();
    w.append_txn_begin();
    w.append_erase("v", filled_id(1));
    EXPECT_EQ(sync_calls() - before, 2u);
    w.reset();
    EXPECT_EQ(sync_calls() - before, 3u);
    w.sync();
    EXPECT_EQ(sync_calls() - before, 4u);
  }
}

// A failed flush is treated like a failed write: the record is taken back
// (and the cut flushed), so it never comes back at replay, and the log goes
// on accepting appends.
TEST_F(WalAppendTest, InjectedFlushFailureTakesTheRecordBack) {
  WAL w(log_path(), true);
  w.append_erase("v", filled_id(6));
  const std::uint64_t before = sync_calls();
  detail::sync_probe().fail_next.store(true);
  EXPECT_EQ(test::message_of<StorageError>([&] { w.append_erase("v", filled_id(7)); }),
            "fsync failed (injected)");
  EXPECT_EQ(sync_calls() - before, 2u);  // the failed flush, then the flush of the cut
  EXPECT_EQ(fs::file_size(log_path()), 30u);
  expect_same_entries(WAL::replay(log_path()), {erase_entry("v", 6)});
  detail::sync_probe().fail_countdown.store(2);
  w.append_erase("v", filled_id(8));
  EXPECT_EQ(test::message_of<StorageError>([&] { w.append_erase("v", filled_id(9)); }),
            "fsync failed (injected)");
  w.append_erase("v", filled_id(10));
  expect_same_entries(WAL::replay(log_path()),
                      {erase_entry("v", 6), erase_entry("v", 8), erase_entry("v", 10)});
}

// When the cut cannot be made durable either, nothing more is accepted until
// a reset: a record behind bytes that may or may not reach the disk would be
// acknowledged and still be lost.
TEST_F(WalAppendTest, FailedFlushOfTheCutRefusesAppendsUntilReset) {
  WAL w(log_path(), true);
  w.append_erase("v", filled_id(1));
  detail::sync_probe().fail_next.store(true);       // the record's flush
  detail::sync_probe().fail_countdown.store(1);     // the cut's flush
  EXPECT_EQ(test::message_of<StorageError>([&] { w.append_erase("v", filled_id(2)); }),
            "fsync failed (injected)");
  const std::uint64_t before = sync_calls();
  EXPECT_EQ(test::message_of<StorageError>([&] { w.append_erase("v", filled_id(3)); }),
            "WAL append failed");
  EXPECT_EQ(test::message_of<StorageError>([&] { w.sync(); }), "fsync failed");
  EXPECT_EQ(sync_calls(), before);  // refused before any flush
  expect_same_entries(WAL::replay(log_path()), {erase_entry("v", 1)});
  w.reset();
  w.append_erase("v", filled_id(4));
  expect_same_entries(WAL::replay(log_path()), {erase_entry("v", 4)});
}

// Without a flush per append, a failed explicit sync may have lost any record
// since the last one; the log then refuses appends until a reset. With a
// flush per append every record was already on disk, and a failed explicit
// sync changes nothing.
TEST_F(WalAppendTest, FailedExplicitSyncBreaksOnlyARelaxedLog) {
  {
    WAL w(log_path(), false);
    w.append_erase("v", filled_id(1));
    detail::sync_probe().fail_next.store(true);
    EXPECT_EQ(test::message_of<StorageError>([&] { w.sync(); }), "fsync failed (injected)");
    EXPECT_EQ(test::message_of<StorageError>([&] { w.append_erase("v", filled_id(2)); }),
              "WAL append failed");
    EXPECT_EQ(test::message_of<StorageError>([&] { w.sync(); }), "fsync failed");
    expect_same_entries(WAL::replay(log_path()), {erase_entry("v", 1)});
    w.reset();
    w.append_erase("v", filled_id(3));
    w.sync();
    expect_same_entries(WAL::replay(log_path()), {erase_entry("v", 3)});
  }
  fs::remove(log_path());
  {
    WAL w(log_path(), true);
    w.append_erase("v", filled_id(1));
    detail::sync_probe().fail_next.store(true);
    EXPECT_EQ(test::message_of<StorageError>([&] { w.sync(); }), "fsync failed (injected)");
    w.append_erase("v", filled_id(2));
    expect_same_entries(WAL::replay(log_path()), {erase_entry("v", 1), erase_entry("v", 2)});
  }
}

TEST_F(WalAppendTest, InjectedFailureOfReset) {
  WAL w(log_path(), false);
  w.append_erase("v", filled_id(1));
  detail::sync_probe().fail_next.store(true);
  EXPECT_EQ(test::message_of<StorageError>([&] { w.reset(); }), "fsync failed (injected)");
  // A reset that fails after reopening leaves an empty file open.
  EXPECT_EQ(fs::file_size(log_path()), 0u);
  w.append_erase("v", filled_id(2));
  expect_same_entries(WAL::replay(log_path()), {erase_entry("v", 2)});
}

TEST_F(WalAppendTest, ResetEmptiesAndLaterRecordsStartAtZero) {
  WAL w(log_path(), false);
  w.append_erase("v", filled_id(1));
  w.append_erase("v", filled_id(2));
  w.reset();
  EXPECT_TRUE(fs::exists(log_path()));
  EXPECT_EQ(fs::file_size(log_path()), 0u);
  w.append_txn_begin();
  const Bytes b = read_file_bytes(log_path());
  ASSERT_EQ(b.size(), 29u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), kMagic);
}

TEST_F(WalAppendTest, ResetKeepsAppendingAtTheEnd) {
  WAL w(log_path(), false);
  w.reset();
  w.append_erase("v", filled_id(1));
  // Something else that extends the file (here: a second descriptor) must not
  // be overwritten by the next record.
  {
    const int fd = ::open(log_path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const Bytes rec = read_file_bytes(log_path());
    ASSERT_EQ(::write(fd, rec.data(), rec.size()), ssize_t(rec.size()));
    ::close(fd);
  }
  w.append_erase("v", filled_id(2));
  expect_same_entries(WAL::replay(log_path()),
                      {erase_entry("v", 1), erase_entry("v", 1), erase_entry("v", 2)});
}

TEST_F(WalAppendTest, ExistingLogIsKeptAndExtended) {
  { WAL(log_path(), false).append_erase("v", filled_id(1)); }
  { WAL(log_path(), true).append_erase("v", filled_id(2)); }
  expect_same_entries(WAL::replay(log_path()), {erase_entry("v", 1), erase_entry("v", 2)});
}

TEST_F(WalAppendTest, ConstructorFailure) {
  EXPECT_EQ(test::message_of<StorageError>([&] { WAL w(dir_.path() / "missing" / "wal.log", true); }),
            "cannot open WAL for appending");
}

// A symbolic link at the log's name is never written or truncated through:
// the file it points to lies outside the database.
TEST_F(WalAppendTest, NeverOpensOrTruncatesThroughALink) {
  const fs::path outside = dir_.path() / "outside";
  write_file(outside, "not the log");
  fs::create_symlink(outside, log_path());
  EXPECT_EQ(test::message_of<StorageError>([&] { WAL w(log_path(), true); }),
            "cannot open WAL for appending");
  fs::remove(log_path());
  fs::create_symlink(dir_.path() / "created", log_path());  // dangling
  EXPECT_EQ(test::message_of<StorageError>([&] { WAL w(log_path(), true); }),
            "cannot open WAL for appending");
  EXPECT_FALSE(fs::exists(dir_.path() / "created"));
  fs::remove(log_path());

  WAL w(log_path(), true);
  w.append_erase("v", filled_id(1));
  fs::remove(log_path());
  fs::create_symlink(outside, log_path());
  EXPECT_EQ(test::message_of<StorageError>([&] { w.reset(); }), "cannot truncate WAL");
  EXPECT_EQ(read_file(outside), "not the log");
  EXPECT_TRUE(fs::is_symlink(log_path()));
}

TEST_F(WalAppendTest, FailedReopenRefusesAppendsAndSyncsNothing) {
  const fs::path sub = dir_.path() / "sub";
  fs::create_directory(sub);
  WAL w(sub / "wal.log", true);
  fs::remove_all(sub);
  EXPECT_EQ(test::message_of<StorageError>([&] { w.reset(); }), "cannot truncate WAL");
  const std::uint64_t before = sync_calls();
  EXPECT_NO_THROW(w.sync());
  EXPECT_EQ(sync_calls(), before);
  EXPECT_EQ(test::message_of<StorageError>([&] { w.append_txn_begin(); }), "WAL append failed");
}

TEST_F(WalAppendTest, LengthsBeyondTheirPrefixAreRefusedBeforeWriting) {
  WAL w(log_path(), true);
  const std::vector<float> too_long(65536, 1.0f);
  const std::vector<std::uint8_t> code_too_long(65536, 1);
  const std::uint64_t before = sync_calls();
  EXPECT_EQ(test::message_of<StorageError>([&] {
              w.append_insert("v", filled_id(1), too_long, {}, std::nullopt, std::nullopt,
                              std::nullopt);
            }),
            "field length exceeds its length prefix");
  EXPECT_EQ(test::message_of<StorageError>([&] {
              w.append_insert_quantized("v", filled_id(1), code_too_long, quant::CodecId::pq, {},
                                        std::nullopt, std::nullopt, std::nullopt);
            }),
            "field length exceeds its length prefix");
  EXPECT_EQ(fs::file_size(log_path()), 0u);
  EXPECT_EQ(sync_calls(), before);
  // The largest lengths that fit are written and read back.
  const std::vector<float> longest(65535, 0.25f);
  w.append_insert("v", filled_id(2), longest, {}, std::nullopt, std::nullopt, std::nullopt);
  const auto back = WAL::replay(log_path());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].vector, longest);
}

TEST_F(WalAppendTest, DescriptorIsCloseOnExec) {
  WAL w(log_path(), false);
  bool found = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target != log_path()) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(WalAppendTest, ConcurrentAppendsStayWholeAndInPerThreadOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  WAL w(log_path(), false);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string vault = "vault" + std::to_string(t);
      std::vector<float> v(97, float(t));
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 10 == 0) w.append_erase(vault, filled_id(std::uint8_t(100 + t)));
        v[0] = float(i);
        w.append_insert(vault, filled_id(std::uint8_t(t)), v, {{"i", std::int64_t{i}}},
                        std::nullopt, std::nullopt, std::nullopt);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto result = WAL::replay_with_end(log_path());
  EXPECT_EQ(result.clean_end, result.file_size);
  ASSERT_EQ(result.entries.size(), std::size_t{kThreads * (kPerThread + kPerThread / 10)});
  std::vector<int> next(kThreads, 0);
  for (const auto& e : result.entries) {
    if (e.op == WAL::Op::erase) {
      EXPECT_EQ(e.vault, "vault" + std::to_string(e.id.bytes[0] - 100));
      continue;
    }
    const int t = e.id.bytes[0];
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(e.vault, "vault" + std::to_string(t));
    EXPECT_EQ(std::get<std::int64_t>(e.data.at("i")), next[t]);
    EXPECT_EQ(e.vector[0], float(next[t]));
    ++next[t];
  }
}

TEST_F(WalAppendTest, ResetRacingAppendsNeverTearsARecord) {
  WAL w(log_path(), false);
  std::atomic<bool> stop{false};
  std::atomic<long> appends{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      std::vector<float> v(64, float(t));
      while (!stop.load()) {
        w.append_insert("v", filled_id(std::uint8_t(t)), v, {}, std::nullopt, std::nullopt,
                        std::nullopt);
        appends.fetch_add(1);
      }
    });
  }
  // Each reset waits for appends after the one before, so resets meet
  // appends however the threads are scheduled.
  bool starved = false;
  for (int i = 0; i < 30 && !starved; ++i) {
    const long seen = appends.load();
    starved = !test::wait_until([&] { return appends.load() >= seen + 3; });
    w.reset();
  }
  stop.store(true);
  for (auto& t : writers) t.join();
  ASSERT_FALSE(starved) << "the writers appended nothing for " << test::kWaitLimit.count()
                        << " s";
  const auto result = WAL::replay_with_end(log_path());
  EXPECT_EQ(result.clean_end, result.file_size);
}

// A file-size limit makes the second record's write come back short and the
// continuation fail. The partial record must be cut away so that the next
// acknowledged record is reachable by replay.
TEST_F(WalAppendTest, ShortWriteIsCutBackAndTheNextRecordReplays) {
  const fs::path path = log_path();
  const int code = test::in_child([&]() -> int {
    std::signal(SIGXFSZ, SIG_IGN);
    WAL w(path, true);
    w.append_erase("v", filled_id(1));  // 30 bytes
    rlimit old{};
    if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return 10;
    rlimit small = old;
    small.rlim_cur = 30 + 100;  // the next record (~1 KiB) crosses it
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 11;
    const std::vector<float> v(256, 3.0f);
    const std::uint64_t syncs = detail::sync_probe().sync_calls.load();
    try {
      w.append_insert("v", filled_id(2), v, {}, std::nullopt, std::nullopt, std::nullopt);
      return 12;  // the limit did not bite
    } catch (const StorageError& e) {
      if (std::string(e.what()) != "WAL append failed") return 13;
    }
    if (detail::sync_probe().sync_calls.load() != syncs) return 16;  // a failed write flushes nothing
    if (fs::file_size(path) != 30) return 14;
    w.append_erase("v", filled_id(3));  // fits below the limit
    if (::setrlimit(RLIMIT_FSIZE, &old) != 0) return 15;
    return 0;
  });
  ASSERT_EQ(code, 0);
  expect_same_entries(WAL::replay(path), {erase_entry("v", 1), erase_entry("v", 3)});
}

std::atomic<int> signals_caught{0};
extern "C" void count_signal(int) { signals_caught.fetch_add(1); }

// Whether thread `tid` of this process is inside write(2), as the kernel
// reports the call a thread is blocked in.
bool blocked_in_write(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_write;
}

// A write blocked on a full pipe and interrupted by a signal (no SA_RESTART)
// fails with EINTR; the log retries it and the record arrives whole. The
// signal is sent only once the write is seen blocked, and the pipe is drained
// only once the handler has run and the write is seen blocked again: the
// retry, whatever the scheduling.
TEST_F(WalAppendTest, InterruptedWriteIsRetried) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int code = test::in_child([&]() -> int {
    struct sigaction sa {};
    sa.sa_handler = count_signal;  // no SA_RESTART
    if (::sigaction(SIGUSR1, &sa, nullptr) != 0) return 30;
    const int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (rfd < 0) return 31;
    WAL w(fifo, false);
    // Fill the pipe so that the log's write blocks before writing anything.
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (filler < 0) return 32;
    std::size_t filled = 0;
    const char block[512] = {};
    for (;;) {
      const ssize_t n = ::write(filler, block, sizeof block);
      if (n <= 0) break;
      filled += std::size_t(n);
    }
    ::close(filler);
    const pthread_t main_thread = ::pthread_self();
    const auto main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::vector<std::uint8_t> got;
    int unseen = 0;
    std::thread helper([&] {
      if (!test::wait_until([&] { return blocked_in_write(main_tid); })) unseen = 35;
      ::pthread_kill(main_thread, SIGUSR1);
      if (unseen == 0 && !test::wait_until([&] {
            return signals_caught.load() == 1 && blocked_in_write(main_tid);
          })) {
        unseen = 36;
      }
      std::uint8_t buf[4096];
      const test::Deadline deadline;
      while (got.size() < filled + 30 && !deadline.passed()) {
        const ssize_t n = ::read(rfd, buf, sizeof buf);
        if (n > 0) {
          got.insert(got.end(), buf, buf + n);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    w.append_erase("v", filled_id(5));  // 30 bytes
    helper.join();
    if (unseen != 0) return unseen;
    if (got.size() != filled + 30) return 33;
    const std::vector<std::uint8_t> record(got.end() - 30, got.end());
    const auto entries = WAL::replay_bytes(record).entries;
    if (entries.size() != 1 || entries[0].id != filled_id(5)) return 34;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// When the cut itself fails (a FIFO cannot be truncated), the log refuses
// every later append rather than write behind a partial record.
TEST_F(WalAppendTest, FailedCutBackRefusesLaterAppends) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int code = test::in_child([&]() -> int {
    std::signal(SIGPIPE, SIG_IGN);
    std::thread reader([&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      char buf[1000];
      if (fd >= 0) {
        (void)!::read(fd, buf, sizeof buf);
        ::close(fd);  // the writer's record is left part-way
      }
    });
    int result = 0;
    {
      WAL w(fifo, false);  // blocks until the reader has opened
      const std::vector<float> big(65535, 1.0f);  // far beyond the pipe's buffer
      try {
        w.append_insert("v", filled_id(1), big, {}, std::nullopt, std::nullopt, std::nullopt);
        result = 20;
      } catch (const StorageError& e) {
        if (std::string(e.what()) != "WAL append failed") result = 21;
      }
      reader.join();
      // A new reader would accept bytes, yet nothing may be written now.
      const int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      if (rfd < 0) return 22;
      char drain[4096];
      while (::read(rfd, drain, sizeof drain) > 0) {
      }  // what is left of the partial record
      try {
        w.append_erase("v", filled_id(2));
        if (result == 0) result = 23;
      } catch (const StorageError& e) {
        if (result == 0 && std::string(e.what()) != "WAL append failed") result = 24;
      }
      char c;
      if (result == 0 && ::read(rfd, &c, 1) > 0) result = 25;
      ::close(rfd);
    }
    return result;
  });
  EXPECT_EQ(code, 0);
}

// A real flush failure: fdatasync on a FIFO fails (EINVAL), and a FIFO
// cannot be cut back either, so the log must refuse the next append instead
// of writing behind a record the reader may never have.
TEST_F(WalAppendTest, RealFlushFailureThatCannotBeTakenBackBreaksTheLog) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int code = test::in_child([&]() -> int {
    std::signal(SIGPIPE, SIG_IGN);
    const int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (rfd < 0) return 40;
    WAL w(fifo, true);
    try {
      w.append_erase("v", filled_id(1));
      return 41;
    } catch (const StorageError& e) {
      if (std::string(e.what()) != "fsync failed") return 42;
    }
    char drain[64];
    if (::read(rfd, drain, sizeof drain) != 30) return 43;  // the record that failed to flush
    try {
      w.append_erase("v", filled_id(2));
      return 44;
    } catch (const StorageError& e) {
      if (std::string(e.what()) != "WAL append failed") return 45;
    }
    if (::read(rfd, drain, sizeof drain) > 0) return 46;  // nothing written behind it
    ::close(rfd);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// The open that creates the log flushes its directory; opening an existing
// log does not need to. A directory that can be written and searched but not
// opened for reading makes the flush fail, which must be reported. Run as an
// unprivileged user in a child, since permission bits do not bind root.
TEST_F(WalAppendTest, CreatingTheLogFlushesItsDirectory) {
  const int code = test::in_child([]() -> int {
    if (::geteuid() == 0 && ::setuid(65534) != 0) return 77;
    if (::geteuid() == 0) return 77;
    char tmpl[] = "/tmp/tulvo_waldir_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 77;
    const fs::path dir = tmpl;
    int result = 0;
    { WAL existing(dir / "old.log", false); }  // made while the directory is readable
    ::chmod(dir.c_str(), 0300);
    try {
      WAL w(dir / "wal.log", true);
      result = 1;  // the flush was not attempted, or its failure not reported
    } catch (const StorageError& e) {
      if (std::string(e.what()) != "cannot open WAL for appending") result = 2;
      if (!fs::exists(dir / "wal.log")) result = 3;  // failed before creating it
    }
    if (result == 0) {
      try {
        WAL w(dir / "old.log", true);
        w.append_erase("v", filled_id(1));
      } catch (const StorageError&) {
        result = 4;
      }
    }
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir);
    return result;
  });
  if (code == 77) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tulvo

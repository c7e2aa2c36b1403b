// Commits racing plain writes: no plain record of any vault lands inside a
// commit's window in the log, and an undo never overwrites a write that was
// acknowledged while the failed batch was being applied.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/instance_helpers.hpp"
#include "support/wait_helpers.hpp"

namespace tulvo::test {
namespace {

TEST(TransactionConcurrency, PlainWritesStayOutOfEveryCommitWindow) {
  TempDir dir;
  Config config = test_config();
  config.durability = Durability::relaxed;
  auto db = open_database(dir.path(), config);
  constexpr std::uint32_t kCommits = 40, kBatch = 250;
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> plain_writes{0};
  std::thread plain([&] {
    for (std::uint32_t i = 0; !done.load(); ++i) {
      db->vault(i % 2 ? "p" : "q").place(vec(4, float(i)), tag(i), numbered_id(1000000 + i));
      plain_writes.store(i + 1);
    }
  });
  const bool plain_started = wait_until([&] { return plain_writes.load() > 0; });
  for (std::uint32_t c = 0; plain_started && c < kCommits; ++c) {
    Transaction txn = db->begin_transaction();
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      TransactionVault{&txn, "t"}.place(vec(4, float(i)), tag(c), numbered_id(c * kBatch + i));
    }
    txn.commit();
  }
  done.store(true);
  plain.join();
  ASSERT_TRUE(plain_started) << "the plain writer placed nothing within " << kWaitLimit.count()
                             << " s";

  const LogWalk walk = walk_log(read_file_bytes(dir.path() / "wal.log"));
  ASSERT_TRUE(walk.complete);
  std::size_t windows = 0, plain_records = 0;
  bool open = false;
  for (const LoggedRecord& r : walk.records) {
    if (r.op == 5) {
      ASSERT_FALSE(open) << "a window began inside another";
      open = true;
      ++windows;
    } else if (r.op == 6) {
      ASSERT_TRUE(open);
      open = false;
    } else if (open) {
      ASSERT_EQ(r.vault, "t") << "a plain write landed inside a commit window";
    } else {
      ASSERT_NE(r.vault, "t");
      ++plain_records;
    }
  }
  EXPECT_FALSE(open);
  EXPECT_EQ(windows, kCommits);
  EXPECT_EQ(plain_records, plain_writes.load());
  EXPECT_EQ(reload(dir.path()), stored_state(*db));
}

// A writer keeps replacing record X and reads it back; the main thread keeps
// committing batches that replace X too and mostly fail at their flush (the
// injected failure may also hit the writer's own flush, which then simply is
// not acknowledged). After the writer's write i was acknowledged, X may hold
// i, a later write, or a committed batch's value, but never an older write:
// that would be an undo restoring a prior state taken before i.
TEST(TransactionConcurrency, UndoNeverOverwritesAnAcknowledgedWrite) {
  TempDir dir;
  auto db = open_database(dir.path(), test_config());
  Vault& v = db->vault("v");
  v.place(vec(4, 0), tag(0), numbered_id(1));
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::atomic<std::int64_t> acknowledged{0};
  std::thread writer([&] {
    for (std::int64_t i = 1; !stop.load(); ++i) {
      try {
        v.place(vec(4, float(i)), tag(i), numbered_id(1));
      } catch (const StorageError&) {
        continue;  // its flush took the injected failure: not acknowledged
      }
      acknowledged.store(i);
      const auto got = v.fetch(numbered_id(1));
      const std::int64_t n = got ? std::get<std::int64_t>(got->data.at("n")) : -2;
      if (n != -1 && n < i) violations.fetch_add(1);
    }
  });
  const auto stop_writer = [&] {
    stop.store(true);
    writer.join();
    detail::sync_probe().fail_next.store(false);
  };
  if (!wait_until([&] { return acknowledged.load() > 0; })) {
    stop_writer();
    FAIL() << "the writer acknowledged no write within " << kWaitLimit.count() << " s";
  }
  // Commits go on until there are enough of them, at least one failed, and
  // enough of the writer's writes were acknowledged among them, however the
  // two threads are scheduled.
  const std::int64_t start = acknowledged.load();
  int commits = 0, failed_commits = 0;
  const Deadline deadline;
  while ((commits < 400 || failed_commits == 0 || acknowledged.load() < start + 300) &&
         !deadline.passed()) {
    Transaction txn = db->begin_transaction();
    TransactionVault{&txn, "v"}.place(vec(4, -1), tag(-1), numbered_id(1));
    detail::sync_probe().fail_next.store(true);
    try {
      txn.commit();
    } catch (const StorageError&) {
      ++failed_commits;
    }
    ++commits;
  }
  stop_writer();
  const std::int64_t raced = acknowledged.load() - start;
  ASSERT_TRUE(failed_commits > 0 && raced >= 300)
      << "within " << kWaitLimit.count() << " s, " << failed_commits << " of " << commits
      << " commits failed and the writer acknowledged " << raced << " writes among them";
  EXPECT_EQ(violations.load(), 0);
}

}  // namespace
}  // namespace tulvo::test

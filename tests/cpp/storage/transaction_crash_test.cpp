// Crashes around a commit, in forked children that end with _exit (no
// checkpoint, no destructor): what the child had acknowledged is what the
// files hold and what the next open recovers, and a failed commit does not take the plain writes made
// after it down with it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include "storage/instance_helpers.hpp"

namespace tulvo::test {
namespace {

class TransactionCrashTest : public test::SyncProbeTest {
 protected:
  // Plain writes acknowledged before the batch: a = {3, 5}, b = {0, 2, 4}.
  static void seed(TulvoInstance& db) {
    for (std::uint32_t i = 0; i < 6; ++i) {
      db.vault(i % 2 ? "a" : "b").place(vec(4, float(i)), tag(i), numbered_id(i));
    }
    db.vault("a").erase(numbered_id(1));
  }
  static State seeded() {
    return model({{"a", {rec(3, 3, 3), rec(5, 5, 5)}},
                  {"b", {rec(0, 0, 0), rec(2, 2, 2), rec(4, 4, 4)}}});
  }
  // Replaces a/3, creates c/51 in a new vault, erases a/5.
  static void enqueue_batch(Transaction& txn) {
    TransactionVault a{&txn, "a"}, c{&txn, "c"};
    a.place(vec(4, 50), tag(50), numbered_id(3));
    c.place(vec(4, 51), tag(51), numbered_id(51));
    a.erase(numbered_id(5));
  }
  // A database in `dir` holding the seed, and the batch queued.
  struct Started {
    std::unique_ptr<TulvoInstance> db;
    Transaction txn;
  };
  static Started start(const fs::path& dir) {
    auto db = open_database(dir, test_config());
    seed(*db);
    Transaction txn = db->begin_transaction();
    enqueue_batch(txn);
    return Started{std::move(db), std::move(txn)};
  }
  static State committed() {
    return model({{"a", {rec(3, 50, 50)}},
                  {"b", {rec(0, 0, 0), rec(2, 2, 2), rec(4, 4, 4)}},
                  {"c", {rec(51, 51, 51)}}});
  }
};

TEST_F(TransactionCrashTest, ACommitFlushesOnce) {
  TempDir dir;
  auto [db, txn] = start(dir.path());
  const std::uint64_t before = sync_calls();
  txn.commit();
  EXPECT_EQ(sync_calls() - before, 1u);
  EXPECT_EQ(stored_state(*db), committed());
}

// The commit's one sync either fails in the child, which then goes on with
// plain writes before it dies, or the child dies right after it.
TEST_F(TransactionCrashTest, CrashAtTheCommitsSync) {
  for (const bool fail_it : {true, false}) {
    SCOPED_TRACE(fail_it ? "sync fails, plain writes follow" : "crash right after the sync");
    TempDir dir;
    const int code = test::in_child([&]() -> int {
      auto [db, txn] = start(dir.path());
      if (fail_it) detail::sync_probe().fail_countdown.store(1);
      try {
        txn.commit();
      } catch (const StorageError&) {
        db->vault("a").place(vec(4, 60), tag(60), numbered_id(60));
        db->vault("b").erase(numbered_id(0));
        ::_exit(10);
      }
      ::_exit(0);
    });
    if (fail_it) {
      ASSERT_EQ(code, 10);
      const State want = model({{"a", {rec(3, 3, 3), rec(5, 5, 5), rec(60, 60, 60)}},
                                {"b", {rec(2, 2, 2), rec(4, 4, 4)}}});
      EXPECT_EQ(reload(dir.path()), want);
      EXPECT_EQ(reopened(dir.path()), want);
    } else {
      ASSERT_EQ(code, 0);
      EXPECT_EQ(reload(dir.path()), committed());
      EXPECT_EQ(reopened(dir.path()), committed());
    }
  }
}

// A commit that fails at a write (here its commit marker, past a file-size
// limit) leaves no open window either: the plain writes acknowledged after
// it survive the crash.
TEST_F(TransactionCrashTest, FailedCommitWriteThenPlainWritesThenCrash) {
  TempDir dir;
  const int code = test::in_child([&]() -> int {
    auto [db, txn] = start(dir.path());
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Room for the begin marker and the batch's records, not for the commit
    // marker: 29 + 66 + 66 + 30 bytes, plus 10.
    small.rlim_cur = fs::file_size(dir.path() / "wal.log") + 29 + 66 + 66 + 30 + 10;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 20;
    try {
      txn.commit();
      return 21;
    } catch (const StorageError&) {
    }
    if (::setrlimit(RLIMIT_FSIZE, &old) != 0) return 22;
    db->vault("b").place(vec(4, 70), tag(70), numbered_id(70));
    ::_exit(0);
  });
  ASSERT_EQ(code, 0);
  State want = seeded();
  want["b"][numbered_id(70)] = rec(70, 70, 70);
  EXPECT_EQ(reload(dir.path()), want);
  EXPECT_EQ(reopened(dir.path()), want);
}

}  // namespace
}  // namespace tulvo::test

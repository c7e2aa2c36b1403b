// The database instance: vault creation and order, read-only and closed
// states, abandon, close (and a failed one), the destructor's checkpoint,
// and a closed database that never writes its directory again once the lock
// file may belong to someone else.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "storage/instance_helpers.hpp"

namespace tulvo::test {
namespace {

// The tests compare the whole message, so rewording it in the library breaks them. It is expected
// both from vaults that were open at close and from vaults first asked for afterwards.
const char* const kSealed = "database is closed: this write would never be persisted";

std::unique_ptr<TulvoInstance> memory_database(const Config& config) {
  return std::make_unique<TulvoInstance>(":memory:", config, false, std::nullopt);
}

// Bytewise order puts the empty name first, "B" (0x42) before "a" (0x61), "ab" between "a" and
// "b", and the UTF-8 name last, because its first byte 0xC3 compares as unsigned.
TEST(Instance, VaultsAreCreatedOnFirstUseAndListedBytewise) {
  auto db = memory_database(test_config());
  Vault& x = db->vault("x");
  // Comparing addresses shows that a second lookup returns the same vault object and not an equal
  // copy.
  EXPECT_EQ(&db->vault("x"), &x);
  for (const char* name : {"b", "a", "B", "", "ab", "\xC3\xA9"}) db->vault(name);
  EXPECT_EQ(db->list_vaults(),
            (std::vector<std::string>{"", "B", "a", "ab", "b", "x", "\xC3\xA9"}));
  EXPECT_EQ(db->path(), ":memory:");
  EXPECT_FALSE(db->persistent());
  EXPECT_FALSE(db->closed());
}

TEST(Instance, NewVaultsGetTheLogAndCarryTheConfiguration) {
  TempDir dir;
  Config config = test_config(3);
  auto db = open_database(dir.path(), config);
  Vault& v = db->vault("v");
  EXPECT_EQ(v.config().dimension, 3);
  v.place(Vector{1, 2, 3}, tag(1), numbered_id(1));
  // No checkpoint has been asked for yet, so bytes in the log show that place had written its
  // record by the time it returned.
  EXPECT_GT(fs::file_size(dir.path() / "wal.log"), 0u);
  EXPECT_EQ(reload(dir.path()), stored_state(*db));
}

// The replaced vault's reference is not kept across the adoption; the test goes through the name
// again to reach the new object.
TEST(Instance, AdoptedVaultReplacesTheOneOfItsName) {
  TempDir dir;
  auto db = open_database(dir.path(), test_config());
  db->vault("v").place(vec(4, 1), tag(1), numbered_id(1));
  Vault& adopted = db->adopt_vault(std::make_unique<Vault>("v", db->config()));
  EXPECT_EQ(&db->vault("v"), &adopted);
  EXPECT_EQ(adopted.info().count, 0u);
  adopted.place(vec(4, 2), tag(2), numbered_id(2));  // logged through the instance's log
  // One entry came from the replaced vault and one from the adopted one: adoption swaps the vault
  // in memory and leaves the earlier log entry where it was.
  EXPECT_EQ(WAL::replay(dir.path() / "wal.log").size(), 2u);
}

TEST(Instance, ReadOnlyDatabaseHasReadOnlyVaultsAndWritesNothing) {
  TempDir dir;
  {
    auto db = open_database(dir.path(), test_config());
    db->vault("v").place(vec(4, 1), tag(1), numbered_id(1));
    db->close();
  }
  // The image is taken after the writing instance has closed, so its own checkpoint is not counted
  // as a change made by the read-only one.
  const auto before = tree_image(dir.path());
  Config config = test_config();
  config.access_mode = AccessMode::read_only;
  auto db = open_database(dir.path(), config);
  Vault& fresh = db->vault("new");
  EXPECT_TRUE(fresh.read_only());
  EXPECT_EQ(test::message_of<StorageError>([&] { fresh.place(vec(4, 1), {}); }),
            "vault is opened in read-only mode");
  EXPECT_TRUE(db->vault("v").read_only());
  db->checkpoint();
  db->compact();
  db->vacuum();
  db.reset();  // no checkpoint in the destructor either
  EXPECT_EQ(tree_image(dir.path()), before);
}

TEST(Instance, CloseCheckpointsSealsReleasesAndIsFinal) {
  TempDir dir;
  auto db = open_database(dir.path(), test_config());
  Vault& v = db->vault("v");
  v.place(vec(4, 1), tag(1), numbered_id(1));
  EXPECT_FALSE(lock_is_free(dir.path()));
  db->close();
  EXPECT_TRUE(db->closed());
  EXPECT_TRUE(lock_is_free(dir.path()));
  EXPECT_TRUE(fs::exists(dir.path() / "wal.log"));
  // The log is emptied, not removed. With nothing left to replay, the record that reload finds
  // next must come from the checkpoint files.
  EXPECT_EQ(fs::file_size(dir.path() / "wal.log"), 0u);
  EXPECT_EQ(reload(dir.path()), model({{"v", {rec(1, 1, 1)}}}));

  EXPECT_TRUE(v.sealed());
  EXPECT_EQ(test::message_of<StorageError>([&] { v.place(vec(4, 2), {}); }), kSealed);
  // Asking a closed database for an unknown name still yields a vault, but one that is sealed from
  // the start.
  Vault& later = db->vault("later");
  EXPECT_TRUE(later.sealed());
  EXPECT_EQ(test::message_of<StorageError>([&] { later.place(vec(4, 2), {}); }), kSealed);
  // These calls are refused with a shorter message than kSealed, which is the text for writes made
  // through a vault.
  EXPECT_EQ(test::message_of<StorageError>([&] { db->quantize("later"); }),
            "database is closed");
  EXPECT_EQ(test::message_of<StorageError>([&] { db->quantize_all(); }), "database is closed");
  EXPECT_EQ(v.fetch(numbered_id(1))->data, tag(1));  // reads still work
  // The image follows the first close, so the comparison at the end covers the second close, the
  // explicit checkpoint and compact, and the destructor.
  const auto image = tree_image(dir.path());
  db->close();
  db->checkpoint();
  db->compact();
  db.reset();
  EXPECT_EQ(tree_image(dir.path()), image);
}

// GoogleTest wants one fixture class per suite, so this TEST_F needs a suite name other than the
// Instance used by the plain TESTs.
class InstanceSyncTest : public test::SyncProbeTest {};

TEST_F(InstanceSyncTest, FailedCloseLeavesTheDatabaseOpen) {
  TempDir dir;
  auto db = open_database(dir.path(), test_config());
  Vault& v = db->vault("v");
  v.place(vec(4, 1), tag(1), numbered_id(1));
  // Armed after the place and right before close, so that the failure lands in the close. It is
  // not reset here, yet the second close has to succeed, so the test relies on it firing once.
  detail::sync_probe().fail_next.store(true);  // the segment's flush
  EXPECT_EQ(test::message_of<StorageError>([&] { db->close(); }), "fsync failed (injected)");
  EXPECT_FALSE(db->closed());
  EXPECT_FALSE(v.sealed());
  EXPECT_FALSE(lock_is_free(dir.path()));
  v.place(vec(4, 2), tag(2), numbered_id(2));  // still logged
  db->close();
  EXPECT_EQ(reload(dir.path()), model({{"v", {rec(1, 1, 1), rec(2, 2, 2)}}}));
}

TEST(Instance, DestructorCheckpoints) {
  TempDir dir;
  {
    auto db = open_database(dir.path(), test_config());
    db->vault("v").place(vec(4, 1), tag(1), numbered_id(1));
  }
  // Nothing called close or checkpoint, so the manifest can only come from the destructor at the
  // end of the scope.
  EXPECT_TRUE(fs::exists(dir.path() / detail::kManifestFileName));
  EXPECT_EQ(fs::file_size(dir.path() / "wal.log"), 0u);
  EXPECT_EQ(reload(dir.path()), model({{"v", {rec(1, 1, 1)}}}));
}

// Abandon differs from close: closed() turns true, yet a vault that already exists stays writable
// and logged, and the lock is kept until destruction. A vault created afterwards is sealed.
TEST(Instance, AbandonKeepsLoggingAndSkipsTheFinalCheckpoint) {
  TempDir dir;
  {
    auto db = open_database(dir.path(), test_config());
    Vault& v = db->vault("v");
    v.place(vec(4, 1), tag(1), numbered_id(1));
    db->abandon();
    EXPECT_TRUE(db->closed());
    v.place(vec(4, 2), tag(2), numbered_id(2));  // acknowledged after abandon: logged
    EXPECT_TRUE(db->vault("late").sealed());
    EXPECT_EQ(test::message_of<StorageError>([&] { db->quantize("v"); }), "database is closed");
    db->close();  // does nothing
    EXPECT_FALSE(v.sealed());
    EXPECT_FALSE(lock_is_free(dir.path()));
  }
  // Without a manifest, reload has just the log to work from, so both records, including the one
  // placed after abandon, must have been logged.
  EXPECT_FALSE(fs::exists(dir.path() / detail::kManifestFileName));
  EXPECT_TRUE(lock_is_free(dir.path()));
  EXPECT_EQ(reload(dir.path()), model({{"v", {rec(1, 1, 1), rec(2, 2, 2)}}}));
}

// An abandoned database still holds its lock file, so it still checkpoints.
TEST(Instance, AbandonedDatabaseStillCheckpoints) {
  TempDir dir;
  auto db = open_database(dir.path(), test_config());
  db->vault("v").place(vec(4, 1), tag(1), numbered_id(1));
  db->abandon();
  db->checkpoint();
  EXPECT_TRUE(fs::exists(dir.path() / detail::kManifestFileName));
  EXPECT_EQ(fs::file_size(dir.path() / "wal.log"), 0u);
  EXPECT_EQ(reload(dir.path()), model({{"v", {rec(1, 1, 1)}}}));
}

TEST(Instance, InMemoryDatabaseWritesNothingAndCloseSeals) {
  TempDir cwd;
  // The working directory is moved to an empty one so that a file created under a relative name,
  // such as one called ":memory:", would show up in the is_empty check.
  const fs::path previous = fs::current_path();
  fs::current_path(cwd.path());
  {
    auto db = memory_database(test_config());
    Vault& v = db->vault("v");
    v.place(vec(4, 1), tag(1), numbered_id(1));
    db->checkpoint();
    db->compact();
    db->close();
    EXPECT_TRUE(v.sealed());
    EXPECT_EQ(test::message_of<StorageError>([&] { v.place(vec(4, 2), {}); }), kSealed);
  }
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  // Restored before cwd goes out of scope, so the process is not left standing in the temporary
  // directory when it is removed.
  fs::current_path(previous);
}

TEST(Instance, QuantizeOfAMissingVaultCreatesItThenFails) {
  auto db = memory_database(test_config());
  EXPECT_THROW(db->quantize("missing"), TulvoError);
  // The lookup by name happens before the failure and is not undone, so the vault stays listed
  // although the call threw.
  EXPECT_EQ(db->list_vaults(), std::vector<std::string>{"missing"});
}

// After close the lock file is released and another process may own the
// directory: checkpoint and compact of the closed instance leave it alone.
TEST(Instance, ClosedDatabaseDoesNotTouchADirectoryAnotherProcessLocked) {
  TempDir dir;
  auto db = open_database(dir.path(), test_config());
  db->vault("v").place(vec(4, 1), tag(1), numbered_id(1));
  db->close();

  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes tell the failures apart: 1 the lock was not obtained, 2 the parent could not be
    // told, 3 the byte that ends the wait did not arrive.
    int code = 0;
    try {
      LockManager held((dir.path() / "LOCK").string(), LockMode::exclusive);
      char c = 'L';
      if (::write(to_parent[1], &c, 1) != 1) code = 2;
      // Blocks with the lock still held until the parent has finished its checks.
      if (::read(to_child[0], &c, 1) != 1) code = 3;
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  char c = 0;
  // Waiting for this byte ensures the child owns the lock before the image is taken and the closed
  // instance is exercised.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  const auto before = tree_image(dir.path());
  EXPECT_NO_THROW(db->checkpoint());
  EXPECT_NO_THROW(db->compact());
  db.reset();
  EXPECT_EQ(tree_image(dir.path()), before);
  ASSERT_EQ(::write(to_child[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

// Runs `check` in a forked child and returns what it returned; the child
// leaves with _exit, so nothing of the parent's is destroyed there.
std::string in_child(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid < 0) return "<fork failed>";
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer;
    try {
      answer = check();
    } catch (const std::exception& e) {
      // An exception becomes part of the answer, since a test failure recorded in the child would
      // not reach the parent's results.
      answer = std::string("<child threw: ") + e.what() + ">";
    }
    const bool written =
        ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[256];
  // Reads to end of file before waiting for the child: in the other order, an answer larger than
  // the pipe's buffer would block the child in write and the parent in waitpid. End of file
  // arrives because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Callers take an empty answer as success, so a child that crashed without writing must not
    // yield one.
    answer += "<child did not exit cleanly>";
  }
  return answer;
}

// A forked child's copy of a database on disk: reads work on its memory,
// every write is refused, and neither its close nor its destruction writes
// the directory or drops the parent's lock.
TEST(Instance, ForkedCopyRefusesWritesAndLeavesTheDirectoryAlone) {
  const std::string forked =
      "database was opened by another process: a forked copy cannot write to it";
  // Two ways for the copy to go away: close followed by destruction, and destruction alone.
  for (const bool close_first : {true, false}) {
    TempDir dir;
    Config config = test_config();
    config.quantization.codec = quant::CodecId::sq8;
    auto db = open_database(dir.path(), config);
    db->vault("v").place(vec(4, 1), tag(1), numbered_id(1));
    // Record 1 is now in the checkpoint files while record 2 will be just in the log, so a
    // checkpoint run by the child would visibly change the directory.
    db->checkpoint();
    db->vault("v").place(vec(4, 2), tag(2), numbered_id(2));  // only in the log

    // The lambda captures by reference, but after the fork it works on the child's copy of memory.
    // Resetting db in there leaves the parent's instance alive for the writes further down.
    const std::string failures = in_child([&] {
      const auto before = tree_image(dir.path());
      Vault& v = db->vault("v");
      const std::vector<std::pair<const char*, std::function<void()>>> writes = {
          {"place", [&] { v.place(vec(4, 3), tag(3), numbered_id(3)); }},
          {"place_many", [&] { v.place_many({rec(3, 3, 3)}); }},
          {"erase", [&] { v.erase(numbered_id(1)); }},
          {"new vault", [&] { db->vault("fresh").place(vec(4, 3), {}); }},
          {"transaction",
           [&] {
             // The refusal may come from any of these three steps; the test asks for the message,
             // not for the place it is raised.
             Transaction txn = db->begin_transaction();
             TransactionVault{&txn, "v"}.place(vec(4, 3), tag(3), numbered_id(3));
             txn.commit();
           }},
          {"rebuild_index", [&] { v.rebuild_index(); }},
          {"vacuum", [&] { db->vacuum(); }},
          {"quantize", [&] { db->quantize("v"); }},
          {"checkpoint", [&] { db->checkpoint(); }},
          {"compact", [&] { db->compact(); }},
      };
      std::string out;
      for (const auto& [name, write] : writes) {
        const std::string got = test::message_of<StorageError>(write);
        // Mismatches are collected by name, so one run reports every operation that behaved
        // differently.
        if (got != forked) out += std::string(name) + ": " + got + "\n";
      }
      Transaction empty = db->begin_transaction();
      empty.commit();  // nothing queued: nothing refused, nothing logged
      // "fresh" is expected but empty: creating a vault in the copy's memory is allowed, and the
      // place into it is refused. Record 1 survives the refused erase, and record 3 was not added.
      if (stored_state(*db) != model({{"fresh", {}}, {"v", {rec(1, 1, 1), rec(2, 2, 2)}}})) {
        out += "reads differ\n";
      }
      if (close_first) db->close();
      db.reset();
      // Compared after the reset, so that whatever destruction does is covered too.
      if (tree_image(dir.path()) != before) out += "directory changed\n";
      if (lock_is_free(dir.path())) out += "parent's lock dropped\n";
      return out;
    });
    EXPECT_EQ(failures, "") << (close_first ? "close, then destruction" : "destruction");

    // The parent can still write the id that was refused in the child, and its final checkpoint
    // holds all three records.
    db->vault("v").place(vec(4, 3), tag(3), numbered_id(3));
    EXPECT_FALSE(lock_is_free(dir.path()));
    db->close();
    EXPECT_EQ(reload(dir.path()), model({{"v", {rec(1, 1, 1), rec(2, 2, 2), rec(3, 3, 3)}}}));
  }
}

TEST(Instance, CompactRebuildsAndCheckpointsVacuumKeepsRecords) {
  TempDir dir;
  auto db = open_database(dir.path(), test_config());
  for (std::uint32_t i = 0; i < 8; ++i) {
    db->vault("v").place(vec(4, float(i)), tag(i), numbered_id(i));
  }
  db->vault("v").erase(numbered_id(3));
  db->vacuum();
  // Eight records with ids 0 to 7, less the erased 3, leave 7.
  EXPECT_EQ(db->vault("v").info().count, 7u);
  db->compact();
  EXPECT_EQ(fs::file_size(dir.path() / "wal.log"), 0u);
  EXPECT_EQ(reload(dir.path()), stored_state(*db));
  // The query (5, 6, 7, 8) equals record 5, at distance 0. Its neighbours 4 and 6 differ by 1 in
  // four components, a Euclidean distance of 2, so the expected hit is unambiguous after the
  // rebuild.
  EXPECT_EQ(db->vault("v").seek(vec(4, 5), 1)[0].id, numbered_id(5));
}

}  // namespace
}  // namespace tulvo::test

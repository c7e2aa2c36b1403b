// The lock file: shared/exclusive combinations inside one process and across
// processes, moves, close-on-exec and forked children that inherit a lock.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/common_helpers.hpp"
#include "tulvo/core.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

// Both texts end in a colon and a space because the tests append lock_path_ to them and compare
// the whole exception message, so a change of wording in LockManager has to be repeated here.
constexpr const char* kWriterHeld = "database is already open by a writer: ";
constexpr const char* kAnyHeld = "database is already open by another reader or writer: ";

class LockTest : public ::testing::Test {
 protected:
  // "" when the lock was taken (and released again), else the LockConflict
  // message.
  std::string try_lock(LockMode mode) const {
    // The manager is local to the try block, so a lock that was taken is released before the
    // return and the probe leaves nothing held for the next check. Exceptions other than
    // LockConflict pass through to the caller.
    try {
      LockManager m(lock_path_, mode);
    } catch (const LockConflict& e) {
      return e.what();
    }
    return "";
  }

  // Exit code of a child that tries `mode`: 0 taken, 1 refused with the
  // expected message for that mode, 2 refused with another message.
  int child_try_lock(LockMode mode) const {
    return test::in_child([&] {
      const std::string msg = try_lock(mode);
      if (msg.empty()) return 0;
      // The comparison is made in the child because only an integer comes back to the parent; a
      // wrong text therefore shows up as 2 rather than as a string.
      const std::string expected =
          (mode == LockMode::shared ? kWriterHeld : kAnyHeld) + lock_path_;
      return msg == expected ? 1 : 2;
    });
  }

  test::TempDir dir_{"tulvo_lock"};
  // Has to stay declared after dir_: members are initialised in declaration order, and this
  // initialiser calls dir_.file().
  std::string lock_path_ = dir_.file("LOCK");
};

struct Combination {
  LockMode held;
  LockMode wanted;
  const char* refusal;  // nullptr: both coexist
};

// Only two shared locks coexist. The refusal text follows the wanted mode, not the held one: a
// shared request can only be stopped by a writer, while an exclusive request beside a writer still
// gets the wording for any holder.
const Combination kCombinations[] = {
    {LockMode::shared, LockMode::shared, nullptr},
    {LockMode::shared, LockMode::exclusive, kAnyHeld},
    {LockMode::exclusive, LockMode::shared, kWriterHeld},
    {LockMode::exclusive, LockMode::exclusive, kAnyHeld},
};

TEST_F(LockTest, TwoHandlesInOneProcess) {
  for (const auto& c : kCombinations) {
    // A failure trace shows the held mode in the tens digit and the wanted mode in the units
    // digit, both as enum numbers.
    SCOPED_TRACE(static_cast<int>(c.held) * 10 + static_cast<int>(c.wanted));
    LockManager held(lock_path_, c.held);
    // Two handles in one process must conflict as well. A classic POSIX record lock belongs to the
    // process and would let the second handle through.
    EXPECT_EQ(try_lock(c.wanted), c.refusal ? c.refusal + lock_path_ : "");
  }
}

TEST_F(LockTest, TwoHandlesAcrossProcesses) {
  for (const auto& c : kCombinations) {
    SCOPED_TRACE(static_cast<int>(c.held) * 10 + static_cast<int>(c.wanted));
    LockManager held(lock_path_, c.held);
    EXPECT_EQ(child_try_lock(c.wanted), c.refusal ? 1 : 0);
  }
}

TEST_F(LockTest, LockHeldByAnotherProcessKeepsThisOneOut) {
  // One byte on to_parent reports that the child has its lock, and one byte on to_child lets it
  // go. Without this handshake the parent could probe before the child has locked anything.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 0;
    try {
      LockManager m(lock_path_, LockMode::exclusive);
      c = 'L';
      (void)!::write(to_parent[1], &c, 1);
      (void)!::read(to_child[0], &c, 1);  // hold until told to go
    } catch (...) {
      // A failed child must answer too. The parent keeps its own write end of to_parent open, so
      // the child's exit alone would not end the parent's read.
      c = 'E';
      (void)!::write(to_parent[1], &c, 1);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  EXPECT_EQ(try_lock(LockMode::exclusive), kAnyHeld + lock_path_);
  EXPECT_EQ(try_lock(LockMode::shared), kWriterHeld + lock_path_);
  (void)!::write(to_child[1], &c, 1);
  int status = 0;
  // The byte just sent only permits the release; waiting for the child to exit makes sure it has
  // happened before the last probe.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The lock went with the child's descriptor.
  EXPECT_EQ(try_lock(LockMode::exclusive), "");
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(LockTest, ReleasedExclusiveCanBeTakenAgain) {
  { LockManager m(lock_path_, LockMode::exclusive); }
  EXPECT_EQ(try_lock(LockMode::exclusive), "");
}

TEST_F(LockTest, LockFileIsCreatedEmptyAndKept) {
  { LockManager m(lock_path_, LockMode::exclusive); }
  // If releasing removed the file, one process could hold a lock on the deleted file while another
  // locked a new one at the same path.
  ASSERT_TRUE(fs::exists(lock_path_));
  EXPECT_EQ(fs::file_size(lock_path_), 0u);
}

TEST_F(LockTest, DescriptorIsCloseOnExec) {
  LockManager m(lock_path_, LockMode::shared);
  ASSERT_GE(m.fd(), 0);
  // Without this flag a program started by exec would inherit the descriptor and could keep the
  // lock alive after the manager is gone.
  EXPECT_NE(::fcntl(m.fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(m.mode(), LockMode::shared);
}

TEST_F(LockTest, UnopenableLockFile) {
  // The directory "missing" is never made, so the file cannot be created either. This must surface
  // as StorageError, not as a LockConflict.
  const std::string bad = (dir_.path() / "missing" / "LOCK").string();
  try {
    LockManager m(bad, LockMode::exclusive);
    FAIL() << "no exception";
  } catch (const StorageError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open lock file: " + bad);
  }
}

TEST_F(LockTest, MovedFromManagerReleasesNothing) {
  std::optional<LockManager> a(std::in_place, lock_path_, LockMode::shared);
  LockManager b(std::move(*a));
  // Reading the moved-from object is intended: its descriptor becomes -1 and its mode goes to
  // exclusive, although it was built as shared.
  EXPECT_EQ(a->fd(), -1);
  EXPECT_EQ(a->mode(), LockMode::exclusive);
  EXPECT_EQ(b.mode(), LockMode::shared);
  a.reset();
  // With a destroyed, only b can be causing this refusal.
  EXPECT_EQ(try_lock(LockMode::exclusive), kAnyHeld + lock_path_);
}

TEST_F(LockTest, MoveAssignmentReleasesTheOldLock) {
  const std::string other = (dir_.path() / "LOCK2").string();
  LockManager a(lock_path_, LockMode::exclusive);
  LockManager b(other, LockMode::exclusive);
  a = std::move(b);
  EXPECT_EQ(try_lock(LockMode::exclusive), "");  // a's first lock is gone
  try {
    // Here the exception is the passing outcome: the lock on the second path now belongs to a and
    // must still be held.
    LockManager again(other, LockMode::exclusive);
    FAIL() << "the moved lock was lost";
  } catch (const LockConflict&) {
  }
}

TEST_F(LockTest, ForkedChildDroppingItsCopyKeepsTheParentsLock) {
  // The optional lets child and parent each destroy the manager at a chosen point. After a fork
  // both descriptors refer to one open file description, so an explicit flock unlock in the child
  // would free the parent's lock too, whereas closing the child's copy does not.
  std::optional<LockManager> held(std::in_place, lock_path_, LockMode::exclusive);
  // The child destroys the manager it inherited, as a child that unwinds or
  // exits normally would.
  EXPECT_EQ(test::in_child([&] {
              held.reset();
              return 0;
            }),
            0);
  EXPECT_EQ(try_lock(LockMode::exclusive), kAnyHeld + lock_path_);
  EXPECT_EQ(child_try_lock(LockMode::shared), 1);
  held.reset();
  EXPECT_EQ(try_lock(LockMode::exclusive), "");
}

}  // namespace
}  // namespace tulvo

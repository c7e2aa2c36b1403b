// Sync probe, file sync by path and durable replacement.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/common_helpers.hpp"
#include "tulvo/encoding.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

// Leaves the process-wide switches as the test found them (off).
class ProbeTest : public test::SyncProbeTest {
 protected:
  // Tests read this before and after their syncs and compare the difference, so they do not depend
  // on the count starting at zero.
  static std::uint64_t calls() { return sync_calls(); }
  test::TempDir dir_{"tulvo_durable"};
};

TEST_F(ProbeTest, FailNextFailsExactlyTheNextSync) {
  const fs::path f = dir_.path() / "f";
  write_file(f, "x");
  const std::uint64_t before = calls();
  detail::sync_probe().fail_next.store(true);
  EXPECT_EQ(test::message_of<StorageError>([&] { detail::sync_file_path(f); }), "fsync failed (injected)");
  // The switch clears itself when it fires; otherwise the next sync would fail as well.
  EXPECT_FALSE(detail::sync_probe().fail_next.load());
  EXPECT_NO_THROW(detail::sync_file_path(f));
  // An injected failure is counted like a successful sync: one of each makes 2.
  EXPECT_EQ(calls() - before, 2u);
}

TEST_F(ProbeTest, FailNextAlsoAppliesToADescriptorSync) {
  const fs::path f = dir_.path() / "f";
  write_file(f, "x");
  // A read-only descriptor is enough here, since flushing needs no write access through it.
  const int fd = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  detail::sync_probe().fail_next.store(true);
  EXPECT_EQ(test::message_of<StorageError>([&] { detail::sync_descriptor(fd); }), "fsync failed (injected)");
  EXPECT_NO_THROW(detail::sync_descriptor(fd));
  ::close(fd);
}

TEST_F(ProbeTest, CountdownFailsTheThirdSyncOnly) {
  const fs::path f = dir_.path() / "f";
  write_file(f, "x");
  // Each sync takes one step: 3 to 2 and 2 to 1 pass, 1 to 0 fails. At 0 the countdown is off, so
  // the fourth and fifth syncs pass.
  detail::sync_probe().fail_countdown.store(3);
  std::vector<bool> failed;
  for (int i = 0; i < 5; ++i) {
    failed.push_back(test::message_of<StorageError>([&] { detail::sync_file_path(f); }) ==
                     "fsync failed (injected)");
  }
  EXPECT_EQ(failed, (std::vector<bool>{false, false, true, false, false}));
  EXPECT_EQ(detail::sync_probe().fail_countdown.load(), 0u);
}

// A sync failed by fail_next does not also take a step off the countdown:
// each switch fails its own sync.
TEST_F(ProbeTest, FailNextLeavesTheCountdownForALaterSync) {
  const fs::path f = dir_.path() / "f";
  write_file(f, "x");
  struct Case {
    std::uint64_t countdown;
    std::vector<bool> failed;  // of four syncs in a row
  };
  // Trace for countdown 2: the first sync is failed by fail_next and leaves the 2 alone, the
  // second passes and takes it to 1, the third takes it to 0 and fails, the fourth passes.
  const Case cases[] = {
      {1, {true, true, false, false}},
      {2, {true, false, true, false}},
      {3, {true, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.countdown);
    detail::sync_probe().fail_next.store(true);
    detail::sync_probe().fail_countdown.store(c.countdown);
    std::vector<bool> failed;
    for (int i = 0; i < 4; ++i) {
      failed.push_back(test::message_of<StorageError>([&] { detail::sync_file_path(f); }) ==
                       "fsync failed (injected)");
    }
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(detail::sync_probe().fail_countdown.load(), 0u);
  }
}

TEST_F(ProbeTest, RealFdatasyncFailureIsReported) {
  // fdatasync on a descriptor that is not open fails with EBADF.
  EXPECT_EQ(test::message_of<StorageError>([] { detail::sync_descriptor(-1); }), "fsync failed");
}

TEST_F(ProbeTest, ConcurrentSyncsFailTheCountdownExactlyOnce) {
  const fs::path f = dir_.path() / "f";
  write_file(f, "x");
  const int fd = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  // Each round makes 4 * 40 = 160 syncs, so the three values hit the very first sync, one in the
  // middle and the very last. With 160, a single lost or doubled step would show in the checks
  // below.
  for (std::uint64_t countdown : {1u, 37u, 160u}) {
    SCOPED_TRACE(countdown);
    const std::uint64_t before = calls();
    detail::sync_probe().fail_countdown.store(countdown);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          try {
            // Must be caught inside the thread: an exception leaving a thread function ends the
            // process through std::terminate.
            detail::sync_descriptor(fd);
          } catch (const StorageError&) {
            failures.fetch_add(1);
          }
        }
      });
    }
    // The lambdas hold references to locals of this round, and the totals are final once all
    // threads are joined.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 1);
    // Syncs that arrive after the failure must leave the unsigned counter at 0; a step below it
    // would wrap to a huge value.
    EXPECT_EQ(detail::sync_probe().fail_countdown.load(), 0u);
    EXPECT_EQ(calls() - before, std::uint64_t{kThreads * kPerThread});
  }
  ::close(fd);
}

TEST_F(ProbeTest, MissingFileCannotBeSynced) {
  const fs::path missing = dir_.path() / "missing";
  EXPECT_EQ(test::message_of<StorageError>([&] { detail::sync_file_path(missing); }),
            "cannot open for fsync: " + missing.string());
}

TEST_F(ProbeTest, DurableRenameReplacesTheTarget) {
  const fs::path tmp = dir_.path() / "name.tmp";
  const fs::path dst = dir_.path() / "name";
  write_file(dst, "old");
  write_file(tmp, "new");
  const std::uint64_t before = calls();
  detail::durable_rename(tmp, dst);
  EXPECT_EQ(read_file(dst), "new");
  EXPECT_FALSE(fs::exists(tmp));
  // The file sync counts; the directory flush does not go through the probe.
  EXPECT_EQ(calls() - before, 1u);
}

// The source is opened for its sync before anything is renamed, so a missing one shows up as the
// sync's open error and the target keeps its content.
TEST_F(ProbeTest, DurableRenameOfMissingSourceRenamesNothing) {
  const fs::path tmp = dir_.path() / "name.tmp";
  const fs::path dst = dir_.path() / "name";
  write_file(dst, "old");
  EXPECT_EQ(test::message_of<StorageError>([&] { detail::durable_rename(tmp, dst); }),
            "cannot open for fsync: " + tmp.string());
  EXPECT_EQ(read_file(dst), "old");
}

// The content must be on disk before the name points to it; renaming first could leave the target
// naming data that was lost in a crash. After a failed sync both files are therefore still as they
// were.
TEST_F(ProbeTest, DurableRenameWithFailedSyncRenamesNothing) {
  const fs::path tmp = dir_.path() / "name.tmp";
  const fs::path dst = dir_.path() / "name";
  write_file(dst, "old");
  write_file(tmp, "new");
  detail::sync_probe().fail_next.store(true);
  EXPECT_EQ(test::message_of<StorageError>([&] { detail::durable_rename(tmp, dst); }), "fsync failed (injected)");
  EXPECT_EQ(read_file(dst), "old");
  EXPECT_EQ(read_file(tmp), "new");
}

// Here the file sync succeeds and the rename itself fails, so callers have to expect
// fs::filesystem_error besides StorageError. The source stays under its temporary name.
TEST_F(ProbeTest, DurableRenameIntoMissingDirectoryIsAFileSystemError) {
  const fs::path tmp = dir_.path() / "name.tmp";
  write_file(tmp, "new");
  EXPECT_THROW(detail::durable_rename(tmp, dir_.path() / "nope" / "name"), fs::filesystem_error);
  EXPECT_EQ(read_file(tmp), "new");
}

// A bare name has an empty parent path, which cannot be opened as a directory, so the flush has to
// go to the working directory instead.
TEST_F(ProbeTest, DurableRenameOfBareNameFlushesTheWorkingDirectory) {
  const fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  write_file("bare.tmp", "content");
  EXPECT_NO_THROW(detail::durable_rename("bare.tmp", "bare"));
  EXPECT_EQ(read_file("bare"), "content");
  // The working directory belongs to the whole process, so it is put back before later tests run
  // and before the fixture's directory is destroyed.
  fs::current_path(saved);
}

TEST_F(ProbeTest, SyncDirectoryFailuresCarryTheDirectory) {
  const fs::path missing = dir_.path() / "missing";
  EXPECT_EQ(test::message_of<StorageError>([&] { detail::sync_directory(missing); }),
            "cannot open directory for fsync: " + missing.string());
  // A regular file is already refused when it is opened as a directory, so it gives the same
  // message as a missing path and not a failed flush.
  const fs::path file = dir_.path() / "plain";
  write_file(file, "x");
  EXPECT_EQ(test::message_of<StorageError>([&] { detail::sync_directory(file); }),
            "cannot open directory for fsync: " + file.string());
  EXPECT_NO_THROW(detail::sync_directory(dir_.path()));
}

// A directory that may be written into but not opened for reading: the rename
// succeeds and the flush of the directory cannot be done, which must be
// reported. Run as an unprivileged user in a child, since permission checks
// do not bind root.
TEST_F(ProbeTest, DurableRenameReportsAFailedDirectoryFlush) {
  // The child reports through its exit code, because gtest failures recorded in its copy of the
  // process would not reach the parent. It leaves by _exit, which skips the destructors and exit
  // handlers it inherited.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Code 77 tells the parent to skip: privileges could not be dropped, or the directory below
    // could not be made.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(77);
    if (::geteuid() == 0) ::_exit(77);
    // The child makes its own directory after the change of user, since the fixture's directory
    // belongs to the user who started the tests.
    char tmpl[] = "/tmp/tulvo_dirflush_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ::_exit(77);
    const fs::path base = tmpl;
    const fs::path src_dir = base / "src";
    const fs::path dst_dir = base / "dst";
    int code = 0;
    try {
      fs::create_directory(src_dir);
      fs::create_directory(dst_dir);
      write_file(src_dir / "f.tmp", "data");
      ::chmod(dst_dir.c_str(), 0300);  // write and search, no read
      try {
        detail::durable_rename(src_dir / "f.tmp", dst_dir / "f");
        code = 1;  // reported nothing
      } catch (const StorageError& e) {
        code = std::string(e.what()) == "cannot open directory for fsync: " + dst_dir.string()
                   ? 0
                   : 2;
      }
      // A failed directory flush does not undo the rename. Mode 0300 still allows search, so
      // exists() can look up the name without read permission.
      if (code == 0 && !fs::exists(dst_dir / "f")) code = 3;  // the rename itself happened
      ::chmod(dst_dir.c_str(), 0700);
      // Removal has to list dst, which is why its read permission is restored first.
      fs::remove_all(base);
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning just for a child that exited by itself, so one killed by a signal
  // must fail here first.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tulvo

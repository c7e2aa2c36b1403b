// Helpers shared by the C++ suites: a private scratch directory, exact error
// messages, a forked child, and a fixture that leaves the process-wide sync
// probe switched off around every test.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "tulvo/core.hpp"
#include "tulvo/encoding.hpp"

namespace tulvo::test {

// A fresh directory under the system temporary directory, removed with its
// contents on destruction (after giving its owner access back, for tests that
// take it away).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tulvo_test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The message of the E that fn throws, or a marker when it throws nothing or
// something else.
template <typename E>
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other exception: ") + e.what() + ">";
  }
  return "<no exception>";
}

// Runs fn in a forked child and returns its exit code (98 if it threw, -1 if
// the child could not be run or did not exit normally).
inline int in_child(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = fn();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class SyncProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_probe(); }
  void TearDown() override { clear_probe(); }
  static void clear_probe() {
    detail::sync_probe().fail_next.store(false);
    detail::sync_probe().fail_countdown.store(0);
  }
  static std::uint64_t sync_calls() { return detail::sync_probe().sync_calls.load(); }
};

}  // namespace tulvo::test

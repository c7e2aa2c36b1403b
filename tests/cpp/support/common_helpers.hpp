// Helpers shared by the C++ suites: a private scratch directory, whole-file
// reads and writes, a picture of a directory tree, the bits of floats, exact
// error messages, a forked child, and a fixture that leaves the process-wide
// sync probe switched off around every test.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same as bytes.
inline std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
  const std::string content = read_file(path);
  return std::vector<std::uint8_t>(content.begin(), content.end());
}

// Replaces a file's content, creating the file if need be.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  ASSERT_TRUE(out) << path;
}

inline void write_file_bytes(const std::filesystem::path& path,
                             const std::vector<std::uint8_t>& bytes) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Every entry under `dir` (relative path -> bytes), to show that an operation
// left a directory exactly as it was. A regular file is listed under its path
// with its content; the others are marked the way `ls -F` marks them: a link
// as "<path>@" with its target (not followed), a directory as "<path>/", and
// anything else (a FIFO, a socket) as "<path>|", never opened.
inline std::map<std::string, std::vector<std::uint8_t>> tree_image(
    const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::vector<std::uint8_t>> image;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      const std::string target = fs::read_symlink(it->path()).string();
      image[rel + "@"] = std::vector<std::uint8_t>(target.begin(), target.end());
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      image[rel + "/"] = {};
    } else if (it->is_regular_file()) {
      image[rel] = read_file_bytes(it->path());
    } else {
      image[rel + "|"] = {};
    }
  }
  return image;
}

// The bit patterns of floats, so that comparisons tell NaN payloads and the
// signs of zeros apart.
inline std::vector<std::uint32_t> bits_of(std::span<const float> values) {
  std::vector<std::uint32_t> out;
  for (float x : values) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}
inline std::vector<std::uint32_t> bits_of(const Vector& v) { return bits_of(v.view()); }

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

// The rule for names inside a database directory: open_file never follows a
// link at the name when told to refuse one, inside_directories refuses one
// on the way down, and path_inside tells which paths lie inside by name.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/common_helpers.hpp"
#include "tulvo/encoding.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

using detail::Links;
using test::read_file;
using test::write_file;

class FileAccess : public ::testing::Test {
 protected:
  test::TempDir dir_{"tulvo_access"};
  fs::path at(const std::string& name) const { return dir_.path() / name; }
};

// A link at the name, to a file or to nothing: refused (ELOOP) for a read, a
// write and a create, so neither the file it points to nor a new one there
// is touched; followed when the caller says so.
TEST_F(FileAccess, OpenFileRefusesALinkAtTheNameWhenAsked) {
  write_file(at("outside"), "outside");
  fs::create_symlink(at("outside"), at("to_file"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  for (const char* name : {"to_file", "dangling"}) {
    for (const int flags : {O_RDONLY, O_WRONLY | O_TRUNC, O_WRONLY | O_CREAT}) {
      errno = 0;
      EXPECT_EQ(detail::open_file(at(name), flags, Links::refuse, 0644), -1) << name << flags;
      EXPECT_EQ(errno, ELOOP) << name << flags;
    }
  }
  EXPECT_EQ(read_file(at("outside")), "outside");
  EXPECT_FALSE(fs::exists(at("nowhere")));
  const int fd = detail::open_file(at("to_file"), O_RDONLY, Links::follow);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // close-on-exec, always
  ::close(fd);
}

TEST_F(FileAccess, InsideDirectoriesRefusesALinkOrAFileOnTheWayDown) {
  fs::create_directories(at("db/a/b"));
  EXPECT_TRUE(detail::inside_directories(at("db"), "a/b"));
  EXPECT_TRUE(detail::inside_directories(at("db"), ""));
  EXPECT_FALSE(detail::inside_directories(at("db"), "a/missing/c"));
  fs::create_directory(at("elsewhere"));
  write_file(at("db/a/file"), "x");
  const struct {
    std::string inside;   // below db
    std::string planted;  // the link or file there, below db
  } refused[] = {
      {"to_dir", "to_dir"},            // a link to a directory
      {"a/dangling/x", "a/dangling"},  // a link to nothing, above a missing one
      {"a/file", "a/file"},            // not a directory
  };
  fs::create_directory_symlink(at("elsewhere"), at("db/to_dir"));
  fs::create_symlink(at("nowhere"), at("db/a/dangling"));
  for (const auto& r : refused) {
    const fs::path planted = at("db") / r.planted;
    EXPECT_EQ(test::message_of<StorageError>(
                  [&] { detail::inside_directories(at("db"), r.inside); }),
              planted.filename().string() + " is a symbolic link or not a directory: " +
                  planted.string())
        << r.inside;
  }
}

TEST(PathInside, APathIsInsideByNameAndWalkedAsItIsSpelled) {
  const fs::path cwd = fs::current_path();
  const struct {
    std::string root;
    std::string path;
    std::optional<std::string> inside;
  } rows[] = {
      {"/d", "/d/a", "a"},
      {"/d/", "/d/a/b", "a/b"},
      {"/d", "/d", std::nullopt},
      {"/d", "/d/", std::nullopt},
      {"/d", "/e/a", std::nullopt},
      {"/d", "/dx/a", std::nullopt},
      {"/d", "/d/../e", std::nullopt},
      {"/d", "/d/a/../../e", std::nullopt},
      {"/d", "/d/a/../b", "a/../b"},  // as spelled: the walk meets `a`
      {"/d", "/x/../d/a", "a"},       // spelled from elsewhere: its normal form
      {"d", (cwd / "d" / "a").string(), "a"},
      {(cwd / "d").string(), "d/a", "a"},
  };
  for (const auto& r : rows) {
    const std::optional<fs::path> got = detail::path_inside(r.root, r.path);
    ASSERT_EQ(got.has_value(), r.inside.has_value()) << r.root << " " << r.path;
    if (got) {
      EXPECT_EQ(got->string(), *r.inside) << r.root << " " << r.path;
    }
  }
}

}  // namespace
}  // namespace tulvo

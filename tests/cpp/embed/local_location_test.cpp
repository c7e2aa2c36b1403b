// The default artifact location under the system temporary directory: its
// name, the protection of the shared directory, and the rewrite of damaged
// artifacts found there. Each test points TMPDIR at a private directory.
#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "embed/embed_helpers.hpp"

namespace tulvo {
namespace {

using namespace test;

class DefaultLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (had_tmpdir_) old_tmpdir_ = old;
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  fs::path shared_dir() const { return scratch_.path() / "tulvo_text_embedders"; }
  fs::path own_dir() const {
    return scratch_.path() / ("tulvo_text_embedders-" + std::to_string(::geteuid()));
  }
  std::string default_file(const std::string& model, int dim) const {
    return (shared_dir() / ("tulvo-local_" + model + "_v1_" + std::to_string(dim) + ".localembed"))
        .string();
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static std::shared_ptr<LocalTextEmbedder> make_default(const std::string& model, int dim) {
    return make_local_text_embedder(options_for(model, static_cast<std::uint16_t>(dim), ""));
  }

  TempDir scratch_;  // made before TMPDIR is pointed at it
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

TEST_F(DefaultLocationTest, EmptyPathUsesTheSharedDirectory) {
  const auto e = make_default("default", 384);
  EXPECT_EQ(e->storage_path(), default_file("default", 384));
  EXPECT_EQ(fs::file_size(e->storage_path()), 90u);
  EXPECT_EQ(e->embed("x").size(), 384u);
  EXPECT_EQ(make_default("compact", 8)->storage_path(), default_file("compact", 8));
  // A description from the same options does not work the location out.
  EXPECT_EQ(describe_local_text_embedder(options_for("default", 384, ""), 0, true).storage_path,
            "");
}

TEST_F(DefaultLocationTest, SharedDirectoryIsNeverWritableByOthers) {
  const mode_t old_mask = ::umask(0);
  make_default("default", 8);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(shared_dir()), 0755u);
}

TEST_F(DefaultLocationTest, OwnSharedDirectoryWritableByOthersIsTightened) {
  fs::create_directory(shared_dir());
  ASSERT_EQ(::chmod(shared_dir().c_str(), 0777), 0);
  make_default("default", 8);
  EXPECT_EQ(mode_of(shared_dir()), 0755u);
}

TEST_F(DefaultLocationTest, LinkOrFileAtTheSharedDirectoryNameIsRefused) {
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, shared_dir());
  EXPECT_THROW(make_default("default", 8), fs::filesystem_error);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::remove(shared_dir());
  write_file(shared_dir().string(), "not a directory");
  EXPECT_THROW(make_default("default", 8), fs::filesystem_error);
}

// Whatever another user keeps at the shared name is not used, whatever its
// mode: its owner could plant FIFOs or links at artifact names. The embedder
// goes to a directory named for the effective user and leaves it alone.
TEST_F(DefaultLocationTest, AnotherUsersSharedDirectoryIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  struct Case {
    const char* what;
    mode_t mode;  // 0: a link to a directory instead of a directory
  };
  const Case cases[] = {{"open", 0777}, {"sticky", 01777}, {"closed", 0755}, {"link", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shared_dir());
    fs::remove_all(own_dir());
    const fs::path target = scratch_.path() / "target";
    fs::create_directories(target);
    if (c.mode == 0) {
      fs::create_directory_symlink(target, shared_dir());
    } else {
      fs::create_directory(shared_dir());
      ASSERT_EQ(::chmod(shared_dir().c_str(), c.mode), 0);
    }
    ASSERT_EQ(::lchown(shared_dir().c_str(), 54321, 54321), 0);
    const auto e = make_default("default", 8);
    EXPECT_EQ(e->storage_path(), (own_dir() / "tulvo-local_default_v1_8.localembed").string());
    EXPECT_EQ(e->embed("x").size(), 8u);
    EXPECT_EQ(mode_of(own_dir()), 0755u);
    EXPECT_TRUE(fs::is_empty(target));
    if (c.mode != 0) {
      EXPECT_TRUE(fs::is_empty(shared_dir()));
      EXPECT_EQ(mode_of(shared_dir()), c.mode);  // not ours to change
    }
  }
}

TEST_F(DefaultLocationTest, PerUserDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  fs::create_directory(shared_dir());
  fs::create_directory(own_dir());
  ASSERT_EQ(::chown(shared_dir().c_str(), 54321, 54321), 0);
  ASSERT_EQ(::chown(own_dir().c_str(), 54321, 54321), 0);
  EXPECT_THROW(make_default("default", 8), fs::filesystem_error);
  EXPECT_TRUE(fs::is_empty(own_dir()));
}

// The reported attack: another user's shared directory with a FIFO at the
// artifact's name. Opening that FIFO would block the first embed for good
// with the embedder's mutex held. Run in a child with an alarm, so that a
// block fails the test instead of hanging it.
TEST_F(DefaultLocationTest, FifoInAnotherUsersDirectoryCannotBlockEmbedding) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  fs::create_directory(shared_dir());
  ASSERT_EQ(::chmod(shared_dir().c_str(), 01777), 0);
  ASSERT_EQ(::mkfifo(default_file("default", 8).c_str(), 0666), 0);
  ASSERT_EQ(::chown(shared_dir().c_str(), 54321, 54321), 0);
  const int code = test::in_child([&]() -> int {
    ::alarm(10);
    const auto e = make_default("default", 8);
    return e->embed("x").size() == 8 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// A FIFO at the artifact's name in a directory of our own, at the default
// location and at an explicit path: the load refuses it at once, as an
// artifact that is not there, rather than wait for a writer.
TEST_F(DefaultLocationTest, FifoAtTheArtifactNameIsRefusedWithoutBlocking) {
  fs::create_directory(shared_dir());
  const std::string paths[] = {default_file("default", 8), scratch_.file("explicit.localembed")};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const bool default_location = path == paths[0];
    const int code = test::in_child([&]() -> int {
      ::alarm(10);
      const auto e = make_local_text_embedder(options_for("default", 8, default_location ? "" : path));
      const std::string message = message_of<StorageError>([&] { e->embed("x"); });
      return message == "local text embedder artifact is missing: " + path ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
  }
}

TEST_F(DefaultLocationTest, MissingTemporaryDirectoryPropagatesTheFileSystemError) {
  ::setenv("TMPDIR", (scratch_.path() / "absent").c_str(), 1);
  EXPECT_THROW(make_default("default", 8), fs::filesystem_error);
}

TEST_F(DefaultLocationTest, DamagedArtifactThereIsRewritten) {
  const std::string good = detail::encode_local_embedder_artifact(
      find_local_model("default", "v1"), 384);
  std::string bad_seed = good;
  bad_seed[60] ^= 1;
  std::string bad_digit = good;
  bad_digit[80] = 'x';
  const std::string damaged[] = {"", "junk", good.substr(0, 45), bad_seed, bad_digit};
  fs::create_directory(shared_dir());
  const std::string path = default_file("default", 384);
  for (const auto& bytes : damaged) {
    write_file(path, bytes);
    const auto e = make_default("default", 384);
    EXPECT_EQ(read_file(path), good);
    EXPECT_EQ(e->embed("x").size(), 384u);
    EXPECT_EQ(count_entries_containing(shared_dir(), ".tmp"), 0);
  }
}

TEST_F(DefaultLocationTest, ValidArtifactOfAnotherDimensionIsLeftAlone) {
  // Only files that are not readable as an artifact at all are replaced; a
  // well-formed one that does not fit is the reader's to refuse.
  fs::create_directory(shared_dir());
  const std::string path = default_file("default", 384);
  const std::string other =
      detail::encode_local_embedder_artifact(find_local_model("default", "v1"), 8);
  write_file(path, other);
  const auto e = make_default("default", 384);
  EXPECT_EQ(read_file(path), other);
  EXPECT_EQ(message_of<StorageError>([&] { e->embed("x"); }),
            "local text embedder artifact metadata mismatch: " + path);
}

TEST_F(DefaultLocationTest, LinksPlantedAtTheArtifactNameAreNotFollowed) {
  fs::create_directory(shared_dir());
  const std::string path = default_file("default", 8);
  const fs::path victim = scratch_.path() / "victim";
  write_file(victim.string(), "precious");
  fs::create_symlink(victim, path);
  const auto e = make_default("default", 8);  // exists: nothing is written
  EXPECT_EQ(read_file(victim.string()), "precious");
  // Nor is the link followed when loading: no artifact is there.
  EXPECT_EQ(message_of<StorageError>([&] { e->embed("x"); }),
            "local text embedder artifact is missing: " + path);

  const std::string dangling = default_file("compact", 8);
  fs::create_symlink(scratch_.path() / "created-through-link", dangling);
  EXPECT_EQ(message_of<StorageError>([&] { make_default("compact", 8); }),
            "cannot write local text embedder artifact: " + dangling);
  EXPECT_FALSE(fs::exists(scratch_.path() / "created-through-link"));
}

TEST(DetailValidity, RecognisesOnlyCompleteSelfConsistentArtifacts) {
  TempDir dir;
  const std::string p = dir.file("a");
  EXPECT_FALSE(detail::is_valid_local_embedder_artifact(p));  // missing
  const auto& compact = find_local_model("compact", "v1");
  write_file(p, detail::encode_local_embedder_artifact(compact, 7));
  EXPECT_TRUE(detail::is_valid_local_embedder_artifact(p));
  write_file(p, detail::encode_local_embedder_artifact(compact, 0));
  EXPECT_FALSE(detail::is_valid_local_embedder_artifact(p));
  LocalModelSpec unknown = compact;
  unknown.model = "other";
  write_file(p, detail::encode_local_embedder_artifact(unknown, 7));
  EXPECT_FALSE(detail::is_valid_local_embedder_artifact(p));
}

}  // namespace
}  // namespace tulvo

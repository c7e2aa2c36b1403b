// The artifact file: exact layout, every check of the reader in its order,
// and the writer's refusals. Expected bytes are written out from the layout
// table; the truncation table comes from golden_local_embedder.py.
#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

#include "embed/embed_helpers.hpp"

namespace tulvo {
namespace {

using namespace test;

std::string hex_bytes(const char* hex) {
  std::string out;
  for (const char* p = hex; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    p += 2;
  }
  return out;
}

// default/v1 at 384, field by field.
const std::string kDefault384 = hex_bytes(
    "217a0b5c 01000000"                        // magic, version
    "0b000000 74756c766f2d6c6f63616c"          // "tulvo-local"
    "07000000 64656661756c74"                  // "default"
    "02000000 7631"                            // "v1"
    "0c000000 6275696c74696e2d68617368"        // "builtin-hash"
    "8001"                                     // 384
    "09c9bcf367e6096a"                         // seed 0x6a09e667f3bcc909
    "03 05 04 01"                              // min_n max_n probes bigrams
    "10000000 62633665303030353664616139356463");  // "bc6e00056daa95dc"

class ArtifactTest : public ::testing::Test {
 protected:
  TempDir dir_;  // before path, which is built from it
  std::string path = dir_.file("default_v1_384.localembed");
  std::shared_ptr<LocalTextEmbedder> make(std::uint16_t dim = 384) {
    return make_local_text_embedder(options_for("default", dim, path));
  }
  // The message of loading the current file into a fresh load of `e`.
  static std::string load_message(LocalTextEmbedder& e) {
    e.unload();
    return message_of<StorageError>([&] { e.ensure_loaded(); });
  }
  static std::string embed_message(const LocalTextEmbedder& e) {
    return message_of<StorageError>([&] { e.embed("text"); });
  }
};

TEST_F(ArtifactTest, DefaultLayoutIsNinetyBytes) {
  ASSERT_EQ(kDefault384.size(), 90u);
  const auto e = make();
  EXPECT_EQ(read_file(path), kDefault384);
  EXPECT_EQ(detail::encode_local_embedder_artifact(find_local_model("default", "v1"), 384),
            kDefault384);
  EXPECT_FALSE(e->loaded());  // construction never reads it
  e->ensure_loaded();
  EXPECT_TRUE(e->loaded());
}

TEST_F(ArtifactTest, CompactLayoutHasTheSameShape) {
  const auto e = make_local_text_embedder(options_for("compact", 8, path));
  const std::string expected = hex_bytes(
      "217a0b5c 01000000 0b000000 74756c766f2d6c6f63616c"
      "07000000 636f6d70616374 02000000 7631 0c000000 6275696c74696e2d68617368"
      "0800 3ba7ca8485ae67bb 03 04 02 01"
      "10000000 63386436316235666631663935313462");  // "c8d61b5ff1f9514b"
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(expected.size(), 90u);
}

TEST_F(ArtifactTest, TruncationAtEveryLengthFailsWithItsMessage) {
  const auto e = make();
  const std::string magic = "local text embedder artifact magic mismatch: " + path;
  const std::string version = "unsupported local text embedder artifact version: " + path;
  const std::string truncated = "truncated string field";
  const std::string exceeds = "length prefix exceeds remaining input";
  // [first, last] kept lengths and the first failure for them.
  struct Run {
    std::size_t first, last;
    const std::string& message;
  };
  const Run runs[] = {
      {0, 3, magic},       {4, 4, version},     {5, 8, truncated},   {9, 22, exceeds},
      {23, 23, truncated}, {24, 33, exceeds},   {34, 34, truncated}, {35, 39, exceeds},
      {40, 40, truncated}, {41, 55, exceeds},   {56, 70, truncated}, {71, 89, exceeds},
  };
  std::size_t covered = 0;
  for (const auto& run : runs) {
    for (std::size_t n = run.first; n <= run.last; ++n, ++covered) {
      write_file(path, kDefault384.substr(0, n));
      EXPECT_EQ(load_message(*e), run.message) << "length " << n;
      EXPECT_FALSE(e->loaded());
    }
  }
  EXPECT_EQ(covered, 90u);
  write_file(path, kDefault384);
  EXPECT_EQ(load_message(*e), "<no exception>");
}

TEST_F(ArtifactTest, ChangedFieldsFailWithTheCheckThatCoversThem) {
  const auto e = make();
  const std::string metadata = "local text embedder artifact metadata mismatch: " + path;
  const std::string corrupt = "local text embedder artifact parameters are corrupt: " + path;
  const std::string fingerprint = "local text embedder artifact fingerprint mismatch: " + path;
  struct Case {
    std::size_t offset;
    unsigned char value;
    const std::string& message;
  };
  const Case cases[] = {
      {12, 'T', metadata},     // provider
      {27, 'D', metadata},     // model
      {39, '2', metadata},     // revision
      {44, 'B', metadata},     // backend
      {56, 0x81, metadata},    // dimension 385
      {57, 0x00, metadata},    // dimension 128
      {58, 0x08, corrupt},     // seed, lowest byte
      {65, 0x6b, corrupt},     // seed, highest byte
      {66, 0x02, corrupt},     // min_n
      {67, 0x04, corrupt},     // max_n
      {68, 0x05, corrupt},     // probes
      {69, 0x00, corrupt},     // bigrams false
      {74, 'c', fingerprint},  // first digit
      {89, 'd', fingerprint},  // last digit
      {89, 'C', fingerprint},  // upper-case is another fingerprint
  };
  for (const auto& c : cases) {
    std::string bytes = kDefault384;
    bytes[c.offset] = static_cast<char>(c.value);
    write_file(path, bytes);
    EXPECT_EQ(load_message(*e), c.message) << "offset " << c.offset;
  }
}

TEST_F(ArtifactTest, ToleratedVariations) {
  const auto e = make();
  std::string bigrams_two = kDefault384;
  bigrams_two[69] = 2;  // any non-zero byte is true
  write_file(path, bigrams_two);
  EXPECT_EQ(load_message(*e), "<no exception>");
  write_file(path, kDefault384 + std::string("trailing garbage\0\xff", 18));
  EXPECT_EQ(load_message(*e), "<no exception>");
  EXPECT_EQ(bits_of(e->embed("text")),
            bits_of(make_local_text_embedder(options_for("default", 384, dir_.file("x")))
                        ->embed("text")));
}

TEST_F(ArtifactTest, ExistingFilesAreNeverOverwrittenAtAnExplicitPath) {
  const auto first = make();
  const auto mtime = fs::last_write_time(path);
  const auto second = make();
  EXPECT_EQ(read_file(path), kDefault384);
  EXPECT_EQ(fs::last_write_time(path), mtime);

  // Another dimension at the same path finds the 384 artifact and refuses it.
  const auto other = make(8);
  EXPECT_EQ(read_file(path), kDefault384);
  EXPECT_EQ(embed_message(*other), "local text embedder artifact metadata mismatch: " + path);
  EXPECT_FALSE(other->loaded());

  // A damaged file at an explicit path is left for the reader to report.
  write_file(path, "junk");
  const auto third = make();
  EXPECT_EQ(read_file(path), "junk");
  EXPECT_EQ(embed_message(*third), "local text embedder artifact magic mismatch: " + path);
}

TEST_F(ArtifactTest, LoadedParametersOutliveTheFileUntilUnload) {
  const auto e = make(16);
  const Vector before = e->embed("kept in memory");
  fs::remove(path);
  EXPECT_EQ(bits_of(e->embed("kept in memory")), bits_of(before));
  e->unload();
  EXPECT_FALSE(e->loaded());
  EXPECT_EQ(embed_message(*e), "local text embedder artifact is missing: " + path);
  EXPECT_EQ(message_of<StorageError>([&] { e->ensure_loaded(); }),
            "local text embedder artifact is missing: " + path);
  // A failed load leaves nothing behind: the next call reads the file again.
  write_local_embedder_artifact("default", "v1", path, 16);
  EXPECT_EQ(bits_of(e->embed("kept in memory")), bits_of(before));
}

TEST_F(ArtifactTest, ParentThatCannotBeCreated) {
  write_file(dir_.file("plain"), "x");
  const std::string parent = dir_.file("plain") + "/sub";
  EXPECT_EQ(message_of<StorageError>([&] {
              make_local_text_embedder(options_for("default", 8, parent + "/e.localembed"));
            }),
            "cannot create local text embedder directory: " + parent);
}

TEST_F(ArtifactTest, MissingParentsAreCreated) {
  const std::string nested = dir_.file("a/b/c/e.localembed");
  const auto e = make_local_text_embedder(options_for("compact", 8, nested));
  EXPECT_EQ(fs::file_size(nested), 90u);
  EXPECT_EQ(e->embed("x").size(), 8u);
}

TEST_F(ArtifactTest, WriterLeavesNoTemporaryFiles) {
  make();
  write_local_embedder_artifact("compact", "v1", dir_.file("c.localembed"), 8);
  EXPECT_EQ(count_entries_containing(dir_.path(), ".tmp"), 0);
  EXPECT_EQ(message_of<ConfigError>(
                [&] { write_local_embedder_artifact("zz", "v1", dir_.file("z"), 8); }),
            "unknown local text embedder model 'zz@v1'");
  EXPECT_FALSE(fs::exists(dir_.file("z")));
}

TEST_F(ArtifactTest, DanglingLinkIsRefusedNotFollowed) {
  const std::string target = dir_.file("elsewhere/target");
  fs::create_directories(dir_.file("elsewhere"));
  fs::create_symlink(target, path);
  EXPECT_EQ(message_of<StorageError>([&] { make(); }),
            "cannot write local text embedder artifact: " + path);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(count_entries_containing(dir_.path(), ".tmp"), 0);
}

TEST_F(ArtifactTest, LinkToAnExistingArtifactIsReadNotRewritten) {
  const std::string real = dir_.file("real.localembed");
  write_local_embedder_artifact("default", "v1", real, 384);
  fs::create_symlink(real, path);
  const auto e = make();
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(load_message(*e), "<no exception>");
}

// In a database directory nothing linked at the artifact's name is taken for
// it: not at construction, not when loading. Whatever a cut write left at
// `<name>.tmp` (a file, or a link, whose target stays as it was) is replaced.
TEST_F(ArtifactTest, InADatabaseDirectoryNoLinkIsTakenForTheArtifact) {
  const auto in_database = [&] {
    return make_local_text_embedder(options_for("default", 384, path),
                                    ArtifactPlace::database_directory);
  };
  const std::string real = dir_.file("real.localembed");
  write_local_embedder_artifact("default", "v1", real, 384);
  fs::create_symlink(real, path);
  EXPECT_EQ(message_of<StorageError>(in_database),
            "cannot write local text embedder artifact: " + path);
  fs::remove(path);

  const std::string outside = dir_.file("outside");
  for (const bool link : {false, true}) {
    write_file(outside, "outside");
    if (link) {
      fs::create_symlink(outside, path + ".tmp");
    } else {
      write_file(path + ".tmp", std::string(200, 'x'));
    }
    const auto e = in_database();
    EXPECT_EQ(read_file(path), kDefault384) << link;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp"))) << link;
    EXPECT_EQ(read_file(outside), "outside") << link;
    EXPECT_EQ(load_message(*e), "<no exception>") << link;
    // A link put in its place later is refused by the next load.
    fs::remove(path);
    fs::create_symlink(real, path);
    EXPECT_EQ(load_message(*e), "local text embedder artifact is missing: " + path) << link;
    fs::remove(path);
  }
}

// A write that the file system cuts short (here by the file size limit) is
// reported, and nothing is left at the path: not a short artifact, not an
// empty one, not a temporary.
TEST_F(ArtifactTest, FailedWriteIsReportedAndLeavesNothing) {
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string message = message_of<StorageError>([&] { make(); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(message, "error while writing local text embedder artifact: " + path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(count_entries_containing(dir_.path(), ".tmp"), 0);
  // Once the file system accepts the write, construction succeeds.
  EXPECT_EQ(make()->embed("ok").size(), 384u);
}

TEST_F(ArtifactTest, UnwritableDirectoryIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  fs::create_directories(dir_.file("ro"));
  fs::permissions(dir_.file("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  const std::string p = dir_.file("ro/e.localembed");
  EXPECT_EQ(message_of<StorageError>(
                [&] { make_local_text_embedder(options_for("default", 8, p)); }),
            "cannot write local text embedder artifact: " + p);
  fs::permissions(dir_.file("ro"), fs::perms::owner_all);
}

}  // namespace
}  // namespace tulvo

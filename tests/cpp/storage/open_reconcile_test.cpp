// The text embedder through open: the default embedder of a new database and
// its description stored once, rehydration at reopen (also after the
// directory moved), what is attached or only described otherwise, and every
// conflict failing the open with the directory left as it was and the lock
// released.
#include <gtest/gtest.h>

#include "storage/open_helpers.hpp"
#include "tulvo/embed.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using test::lock_is_free;
using test::message_of;
using test::read_file;
using test::tree_image;
using test::TempDir;

// Builds a database, closes it and opens it again under another Config, checking which text
// embedder ends up attached, which message a refusal carries and what is left on disk.
// create_with_document gives a database that stored the automatic embedder; base with that
// switched off, or with_acme, gives the other starting points. A writable handle locks its
// directory while it lives, so it has to be gone before the next open there. kDim ties the vectors
// of AcmeEmbedder to the dimension of base.
constexpr std::uint16_t kDim = 6;

// A caller-supplied embedder of provider "acme".
class AcmeEmbedder final : public TextEmbedderPort {
 public:
  explicit AcmeEmbedder(std::string model) : model_(std::move(model)) {}
  Vector embed(std::string_view text) const override {
    return Vector(kDim, static_cast<float>(text.size()));
  }
  std::string_view provider_name() const override { return "acme"; }
  std::string_view model_name() const override { return model_; }
  std::string_view revision_name() const override { return "r1"; }
  std::string_view backend_name() const override { return "callable"; }
  TextEmbedderKind kind() const override { return TextEmbedderKind::external; }
  std::uint16_t output_dimension() const override { return kDim; }
  // Because of this, a reopen with a plain Config leaves the database without an embedder, and its
  // message names the provider and model above as 'acme/m1'.
  bool rehydratable() const override { return false; }
  bool loaded() const override { return true; }
  void unload() override {}
  std::string fingerprint() const override { return ""; }
  std::string storage_path() const override { return ""; }

 private:
  std::string model_;
};

Config base(std::uint16_t dimension = kDim) {
  Config c;
  c.dimension = dimension;
  c.metric = Metric::euclidean;
  c.index = IndexType::exact;
  return c;
}

// The Config is taken by value, so the caller's own stays as it was. Each call makes a new
// AcmeEmbedder, so a reopen can match the stored one just by what it reports, not by object
// identity.
Config with_acme(Config c, const std::string& model = "m1") {
  c.text_embedder = std::make_shared<AcmeEmbedder>(model);
  return c;
}

const std::string kRehydrateText =
    "text embedder is not configured. Configure a local text embedder or reopen with automatic "
    "text embedding enabled, or use vector-first APIs such as place() and seek().";

class OpenReconcile : public ::testing::Test {
 protected:
  // Declaration order matters: dir is initialised from home, then artifact and description from
  // dir. The database sits one level below the temporary directory, so open has to create it and a
  // test can rename it to a sibling.
  TempDir home;
  fs::path dir = home.path() / "db";
  fs::path artifact = dir / "text_embedder" / "default_v1_6.localembed";
  fs::path description = dir / "TEXT_EMBEDDER.manifest";

  // A new database with the automatic default embedder and one document.
  RecordID create_with_document() {
    // The id is computed before db is destroyed, and that destruction releases the lock, so
    // callers can open dir again at once.
    auto db = open(dir.string(), base());
    return db->vault("t").place_document("red apple pie", {});
  }
};

TEST_F(OpenReconcile, NewDatabaseStoresItsDefaultEmbedderOnceAndReopensWithIt) {
  const RecordID id = create_with_document();
  ASSERT_TRUE(fs::is_regular_file(artifact));
  const std::optional<PersistedTextEmbedder> stored = read_text_embedder_manifest(description);
  ASSERT_TRUE(stored);
  // The path is stored relative to the database directory, which lets the renamed directory below
  // find its artifact; an absolute path would still point to the old place.
  EXPECT_EQ(stored->info.storage_path, "text_embedder/default_v1_6.localembed");
  EXPECT_TRUE(stored->storage_path_relative);
  EXPECT_TRUE(stored->info.auto_attached);
  EXPECT_EQ(stored->info.model, "default");
  EXPECT_EQ(stored->info.dimension, kDim);
  const std::string stored_bytes = read_file(description);

  // Reopened with a default Config: the same embedder, the same vectors.
  for (const bool read_only : {false, true}) {
    Config c;
    if (read_only) c.access_mode = AccessMode::read_only;
    auto db = open(dir.string(), c);
    ASSERT_TRUE(db->config().text_embedder);
    EXPECT_EQ(db->config().text_embedder->storage_path(), artifact.string());
    const std::vector<SearchResult> hits = db->vault("t").seek_text("red apple pie", 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, id);
    // The same text embeds to the same vector, so under the euclidean metric of base the distance
    // is exactly 0.
    EXPECT_EQ(hits[0].distance, 0.0f);
  }
  EXPECT_EQ(read_file(description), stored_bytes);

  // Moved with its directory, the artifact is still found.
  const fs::path moved = home.path() / "moved";
  fs::rename(dir, moved);
  auto db = open(moved.string(), Config{});
  ASSERT_TRUE(db->config().text_embedder);
  EXPECT_EQ(db->config().text_embedder->storage_path(),
            (moved / "text_embedder" / "default_v1_6.localembed").string());
  EXPECT_EQ(db->vault("t").seek_text("red apple pie", 1).at(0).id, id);
}

TEST_F(OpenReconcile, WithoutRehydrationTextOperationsSayWhatTheDatabaseExpects) {
  create_with_document();
  Config off;
  off.auto_text_embedder = false;
  {
    auto db = open(dir.string(), off);
    EXPECT_FALSE(db->config().text_embedder);
    EXPECT_EQ(message_of<ConfigError>([&] { db->vault("t").seek_text("x", 1); }),
              kRehydrateText);
  }
  // A database made with a caller's embedder expects that one.
  TempDir other;
  open(other.path().string(), with_acme(base()))->close();
  auto db = open(other.path().string(), Config{});
  EXPECT_FALSE(db->config().text_embedder);
  EXPECT_EQ(message_of<ConfigError>([&] { db->vault("t").place_document("x", {}); }),
            "text embedder is not configured. This database expects 'acme/m1' but it cannot be "
            "rehydrated automatically. Reopen with a matching embedder, configure a local "
            "embedder, or use vector-first APIs such as place() and seek().");
  // Frees the lock on this directory; without it the open below would end in a LockConflict.
  db.reset();
  // Reopened with that embedder, it is attached.
  EXPECT_TRUE(open(other.path().string(), with_acme(Config{}))->config().text_embedder);
}

TEST_F(OpenReconcile, EveryConflictFailsTheOpenAndLeavesTheDirectory) {
  create_with_document();
  // The three local configurations each depart from the stored embedder (default, v1, dimension 6)
  // in one respect: compact in the model, elsewhere in the path, wide with dimension 7.
  Config compact;
  compact.local_text_embedder = LocalTextEmbedderOptions{"compact", "v1", "", 0};
  Config elsewhere;
  elsewhere.local_text_embedder =
      LocalTextEmbedderOptions{"default", "v1", (home.path() / "x.localembed").string(), 0};
  Config wide;
  wide.local_text_embedder = LocalTextEmbedderOptions{"default", "v1", "", 7};
  const struct {
    Config config;
    std::string expected;
  } cases[] = {
      {with_acme(Config{}), "configured text embedder conflicts with database"},
      {compact, "configured local text embedder conflicts with database"},
      {elsewhere, "configured local text embedder storage path conflicts with database"},
      {wide, "configured local text embedder dimension conflicts with database"},
  };
  // One image serves all the cases, because a refused open may change nothing; a case that did
  // write would also spoil those after it.
  const auto before = tree_image(dir);
  for (const auto& c : cases) {
    EXPECT_EQ(message_of<ConfigError>([&] { open(dir.string(), c.config); }), c.expected);
    EXPECT_EQ(tree_image(dir), before) << c.expected;
    EXPECT_TRUE(lock_is_free(dir)) << c.expected;
  }
  fs::remove(artifact);
  // The removal changed the tree, so a new image is needed. Comparing with it also shows that the
  // failed open does not make the artifact anew.
  const auto without = tree_image(dir);
  EXPECT_EQ(message_of<StorageError>([&] { open(dir.string(), Config{}); }),
            "local text embedder artifact is missing: " + artifact.string());
  EXPECT_EQ(tree_image(dir), without);
  EXPECT_TRUE(lock_is_free(dir));
}

TEST_F(OpenReconcile, ExistingDatabaseWithoutADescription) {
  Config off = base();
  // With automatic embedding on, this first open would store the default embedder, and the
  // database would have a description.
  off.auto_text_embedder = false;
  open(dir.string(), off)->close();
  // Automatic embedding attaches nothing to an existing database.
  {
    auto db = open(dir.string(), Config{});
    EXPECT_FALSE(db->config().text_embedder);
    EXPECT_FALSE(db->config().text_embedder_info);
  }
  // Read-only: a caller's embedder is attached, nothing is written.
  Config ro = with_acme(Config{});
  // The read-only open has to come before the writable one, which stores the description that must
  // still be absent here.
  ro.access_mode = AccessMode::read_only;
  {
    auto db = open(dir.string(), ro);
    EXPECT_TRUE(db->config().text_embedder);
  }
  EXPECT_FALSE(fs::exists(description));
  // Writable: the first embedder is stored.
  open(dir.string(), with_acme(Config{}))->close();
  const std::optional<PersistedTextEmbedder> stored = read_text_embedder_manifest(description);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->info.provider, "acme");
  EXPECT_FALSE(stored->info.auto_attached);
}

TEST_F(OpenReconcile, InMemoryAttachesTheDefaultAtItsOwnLocation) {
  auto db = open(":memory:", base());
  ASSERT_TRUE(db->config().text_embedder);
  // With no database directory to hold the artifact, its path is derived from model, revision and
  // dimension.
  EXPECT_EQ(db->config().text_embedder->storage_path(),
            detail::local_embedder_temp_path("default", "v1", kDim));
  EXPECT_EQ(db->vault("t").seek_text("pie", 3).size(), 0u);
  Config off = base();
  off.auto_text_embedder = false;
  EXPECT_FALSE(open(":memory:", off)->config().text_embedder);
}

}  // namespace
}  // namespace tulvo

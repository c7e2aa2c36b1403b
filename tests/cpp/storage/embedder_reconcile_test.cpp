// Text embedder reconciliation at open: cases A (runtime embedder), B
// (pending built-in options), C (stored description only) and D (nothing),
// every conflict message, and the storage-path helpers.
#include <gtest/gtest.h>

#include "storage/format_bytes_helpers.hpp"
#include "tulvo/embed.hpp"
#include "tulvo/encoding.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using test::message_of;

// A caller-supplied embedder whose description is set by the test. A zero
// dimension is taken from set_output_dimension, as a callable-backed one does.
class FakeEmbedder final : public TextEmbedderPort {
 public:
  explicit FakeEmbedder(TextEmbedderInfo info) : info_(std::move(info)) {}
  // The text is ignored and the result is as long as the current dimension, so the tests rely on
  // descriptions here and not on embedding values.
  Vector embed(std::string_view) const override { return Vector(info_.dimension, 0.5f); }
  std::string_view provider_name() const override { return info_.provider; }
  std::string_view model_name() const override { return info_.model; }
  std::string_view revision_name() const override { return info_.revision; }
  std::string_view backend_name() const override { return info_.backend; }
  TextEmbedderKind kind() const override { return info_.kind; }
  std::uint16_t output_dimension() const override { return info_.dimension; }
  // This and loaded() ignore info_. Since loaded() is fixed at true, a test that expects a stored
  // description with loaded false checks that the flag is cleared on the way to storage.
  bool rehydratable() const override { return false; }
  bool loaded() const override { return true; }
  void unload() override {}
  void set_output_dimension(std::uint16_t d) override {
    // The first nonzero dimension sticks. Built with 0 and then set to 4, the fake reports 4;
    // built with 8 and then set to 4, it still reports 8, which keeps the runtime dimension
    // conflict below from being papered over.
    if (info_.dimension == 0) info_.dimension = d;
  }
  std::string fingerprint() const override { return info_.fingerprint; }
  std::string storage_path() const override { return info_.storage_path; }

 private:
  TextEmbedderInfo info_;
};

// Sets the fields that identify an embedder, plus its backend. The storage path and the flags keep
// their defaults, so a test that cares about them sets them itself.
TextEmbedderInfo external_info(std::uint16_t dimension, std::string model = "m1") {
  TextEmbedderInfo info;
  info.kind = TextEmbedderKind::external;
  info.provider = "acme";
  info.model = std::move(model);
  info.revision = "r1";
  info.backend = "python";
  info.dimension = dimension;
  info.fingerprint = "fp";
  return info;
}

// The description a built-in embedder of (model, dimension) gives, as the
// manifest of an earlier open would hold it.
PersistedTextEmbedder stored_builtin(const std::string& model, std::uint16_t dimension,
                                     const std::string& relative_path) {
  PersistedTextEmbedder p;
  p.info.kind = TextEmbedderKind::local_builtin;
  p.info.provider = "tulvo-local";
  p.info.model = model;
  p.info.revision = "v1";
  p.info.backend = "builtin-hash";
  p.info.dimension = dimension;
  // The fingerprint is computed from the model and the dimension, so a description built for
  // dimension 8 differs from one for 4 in more than the number. The model must be one that
  // find_local_model knows at revision v1.
  p.info.fingerprint = local_embedder_fingerprint(find_local_model(model, "v1"), dimension);
  p.info.storage_path = relative_path;
  p.info.rehydratable = true;
  // Matches an embedder the open attached by itself. A test whose embedder was asked for through
  // options has to clear this before comparing.
  p.info.auto_attached = true;
  // Goes with the relative path above: the reader joins the two parts, database directory and
  // stored path, only when this flag is set.
  p.storage_path_relative = true;
  return p;
}

// The database is a subdirectory of the temporary directory, which leaves room beside it for a
// renamed database, a link to it and files that must not appear outside it. The sync probe base
// supplies the flush counts and injected failures.
class Reconcile : public test::SyncProbeTest {
 protected:
  static constexpr std::uint16_t kDim = 4;
  Config config() const {
    Config c;
    c.dimension = kDim;
    return c;
  }
  fs::path db() const { return dir_.path() / "db"; }
  void SetUp() override {
    // This override hides the base fixture's SetUp, so it has to be called explicitly before the
    // database directory is added.
    test::SyncProbeTest::SetUp();
    fs::create_directory(db());
  }
  // Does the caller's half of an open: resolve_text_embedder only returns the description to be
  // stored, and the tests write it with this when they need a later open to find it.
  void store(const PersistedTextEmbedder& p) {
    write_text_embedder_manifest(db() / "TEXT_EMBEDDER.manifest", p);
  }
  // Writes the artifact a stored built-in description names.
  void make_artifact(const PersistedTextEmbedder& p) {
    // The target comes from the same resolution the open uses, so the file lands where a stored
    // description points, including places other than text_embedder/, such as models/a.localembed.
    write_local_embedder_artifact(p.info.model, p.info.revision,
                                  resolve_embedder_storage_path(db(), p), p.info.dimension);
  }
  // Spells the file name out instead of calling default_local_embedder_path, so the expected value
  // does not depend on the helper. For dimension 4 the name is default_v1_4.localembed.
  std::string default_path(std::uint16_t dim = kDim) const {
    return (db() / "text_embedder" / ("default_v1_" + std::to_string(dim) + ".localembed")).string();
  }

  test::TempDir dir_{"tulvo_reconcile"};
};

// ---- case D: nothing configured, nothing stored

TEST_F(Reconcile, NewDatabaseGetsTheDefaultEmbedderAndADescriptionToStore) {
  Config c = config();
  // In these calls the second argument is false only for the in-memory cases, which also pass an
  // empty path, and the third is false where the database already exists.
  const auto result = resolve_text_embedder(db(), true, true, c);
  ASSERT_TRUE(c.text_embedder);
  EXPECT_FALSE(c.local_text_embedder);
  EXPECT_EQ(c.text_embedder->storage_path(), default_path());
  EXPECT_TRUE(fs::is_regular_file(default_path()));
  ASSERT_TRUE(c.text_embedder_info);
  EXPECT_TRUE(c.text_embedder_info->auto_attached);
  ASSERT_TRUE(result);
  PersistedTextEmbedder expected = stored_builtin("default", kDim, "text_embedder/default_v1_4.localembed");
  // Compares the whole description, so it also pins the relative path and the automatic flag. The
  // embedder in the config reports the absolute path, while what is returned for storage holds the
  // relative one.
  EXPECT_EQ(*result, expected);
}

TEST_F(Reconcile, NothingIsAttachedToAnExistingDatabaseOrWithAutomaticEmbeddingOff) {
  Config existing = config();
  EXPECT_EQ(resolve_text_embedder(db(), true, false, existing), std::nullopt);
  EXPECT_FALSE(existing.text_embedder);
  EXPECT_FALSE(existing.text_embedder_info);
  Config off = config();
  // The reverse of the first half: here the database is new and only the setting stands in the
  // way. The final check covers both calls, as neither may leave an artifact directory behind.
  off.auto_text_embedder = false;
  EXPECT_EQ(resolve_text_embedder(db(), true, true, off), std::nullopt);
  EXPECT_FALSE(off.text_embedder);
  EXPECT_FALSE(fs::exists(db() / "text_embedder"));
}

TEST_F(Reconcile, InMemoryDatabaseAttachesTheDefaultAndStoresNothing) {
  Config c = config();
  EXPECT_EQ(resolve_text_embedder({}, false, true, c), std::nullopt);
  ASSERT_TRUE(c.text_embedder);
  // With no database directory to hold the artifact, its path is the temporary one for the same
  // model, revision and dimension.
  EXPECT_EQ(c.text_embedder->storage_path(), detail::local_embedder_temp_path("default", "v1", kDim));
}

// ---- case C: a stored description only

TEST_F(Reconcile, StoredBuiltinIsRehydratedWithoutAnythingToStore) {
  const auto p = stored_builtin("compact", kDim, "text_embedder/compact_v1_4.localembed");
  store(p);
  // Rehydration needs both halves, the description and the artifact it names. The conflict table
  // below shows the error when the artifact is absent.
  make_artifact(p);
  Config c = config();
  EXPECT_EQ(resolve_text_embedder(db(), true, false, c), std::nullopt);
  ASSERT_TRUE(c.text_embedder);
  EXPECT_EQ(c.text_embedder->model_name(), "compact");
  EXPECT_EQ(c.text_embedder->storage_path(), (db() / p.info.storage_path).string());
  EXPECT_TRUE(c.text_embedder_info->auto_attached);
}

TEST_F(Reconcile, MovedDatabaseStillFindsItsArtifact) {
  Config first = config();
  // The first open of a new database returns a description, so dereferencing is valid here. It
  // must be stored before the rename, because store writes under db().
  store(*resolve_text_embedder(db(), true, true, first));
  const fs::path moved = dir_.path() / "moved";
  fs::rename(db(), moved);
  // After the rename nothing exists at the old location, so an absolute path in the manifest would
  // lead nowhere. Only a path joined to the directory passed to this open can work.
  Config c = config();
  EXPECT_EQ(resolve_text_embedder(moved, true, false, c), std::nullopt);
  ASSERT_TRUE(c.text_embedder);
  EXPECT_EQ(c.text_embedder->storage_path(), (moved / "text_embedder/default_v1_4.localembed").string());
  // Embedding something shows that the artifact at the new location can be used, not merely that
  // its path was worked out.
  EXPECT_EQ(c.text_embedder->embed("hello").size(), kDim);
}

TEST_F(Reconcile, StoredDescriptionWithoutRehydrationOnlyDescribes) {
  struct Row {
    const char* name;
    PersistedTextEmbedder stored;
    bool auto_on;
  };
  // Each row breaks one condition of rehydration: automatic embedding on, a built-in kind, and the
  // rehydratable flag. No artifact is written at x.localembed, so an attempt to rehydrate would
  // have no file to work from.
  auto external = stored_builtin("default", kDim, "x.localembed");
  external.info.kind = TextEmbedderKind::external;
  auto not_rehydratable = stored_builtin("default", kDim, "x.localembed");
  not_rehydratable.info.rehydratable = false;
  const Row rows[] = {
      {"automatic embedding off", stored_builtin("default", kDim, "x.localembed"), false},
      {"external", external, true},
      {"not rehydratable", not_rehydratable, true},
  };
  for (const Row& row : rows) {
    // Replaces the manifest of the row before, so the rows can share one database directory.
    store(row.stored);
    Config c = config();
    c.auto_text_embedder = row.auto_on;
    EXPECT_EQ(resolve_text_embedder(db(), true, false, c), std::nullopt) << row.name;
    EXPECT_FALSE(c.text_embedder) << row.name;
    TextEmbedderInfo expected = row.stored.info;
    // The description placed in the config differs from the stored one only in its path, which is
    // resolved against the database directory even though no embedder is attached.
    expected.storage_path = (db() / "x.localembed").string();
    EXPECT_EQ(c.text_embedder_info, expected) << row.name;
  }
}

// ---- every conflict, per case

struct ConflictRow {
  const char* name;
  std::optional<PersistedTextEmbedder> stored;
  bool artifact;  // write the stored description's artifact
  // Sets up the configured side of the conflict. Rows for case C leave the config alone, so their
  // error comes from the stored description.
  std::function<void(Config&)> configure;
  std::string message;
  bool config_error;  // else StorageError
};

TEST_F(Reconcile, EveryConflictHasItsMessage) {
  const auto stored_default = stored_builtin("default", kDim, "text_embedder/default_v1_4.localembed");
  auto stored_elsewhere = stored_builtin("default", kDim, "models/a.localembed");
  // The description and its artifact agree on dimension 8, so the only thing wrong in its row is
  // the database's dimension of 4.
  auto stored_wide = stored_builtin("default", 8, "text_embedder/default_v1_8.localembed");
  const auto runtime = [](TextEmbedderInfo info) {
    // The description is captured by value because the row runs after the parameter is gone.
    return [info](Config& c) { c.text_embedder = std::make_shared<FakeEmbedder>(info); };
  };
  const auto options = [](std::string model, std::uint16_t dim, std::string path) {
    // Copies its arguments for the same reason. A dimension of 0 leaves the choice to the
    // database, so those rows get past the dimension check and reach the conflict they are named
    // for; the row with 8 stops at that check.
    return [=](Config& c) { c.local_text_embedder = LocalTextEmbedderOptions{model, "v1", path, dim}; };
  };
  const std::string missing = "local text embedder artifact is missing: ";
  // Rows without a stored description can only fail on the configuration itself. The others pair a
  // stored description with a config that disagrees in one respect, or with an artifact that is
  // not there.
  const ConflictRow rows[] = {
      {"A: runtime dimension", std::nullopt, false, runtime(external_info(8)),
       "configured text embedder dimension conflicts with database", true},
      {"A: runtime differs from stored", stored_default, true, runtime(external_info(kDim)),
       "configured text embedder conflicts with database", true},
      {"B: options dimension", std::nullopt, false, options("default", 8, ""),
       "configured local text embedder dimension conflicts with database", true},
      {"B: other model", stored_default, true, options("compact", 0, ""),
       "configured local text embedder conflicts with database", true},
      {"B: stored is external", [&] {
         // Changes only the kind, so model, revision, dimension and path still agree with the
         // options and the kind alone has to cause the conflict.
         auto p = stored_default;
         p.info.kind = TextEmbedderKind::external;
         return p;
       }(), true, options("default", 0, ""),
       "configured local text embedder conflicts with database", true},
      {"B: explicit path", stored_default, true,
       options("default", 0, (db() / "mine.localembed").string()),
       "configured local text embedder storage path conflicts with database", true},
      {"B: default path against a stored other location", stored_elsewhere, true,
       options("default", 0, ""),
       "configured local text embedder storage path conflicts with database", true},
      {"B: artifact deleted", stored_default, false, options("default", 0, ""),
       missing + default_path(), false},
      {"B: unknown model", std::nullopt, false, options("nope", 0, ""),
       "unknown local text embedder model 'nope@v1'", true},
      {"C: stored dimension", stored_wide, true, [](Config&) {},
       "database text embedder dimension conflicts with database", true},
      {"C: artifact deleted", stored_default, false, [](Config&) {},
       missing + default_path(), false},
  };
  for (const ConflictRow& row : rows) {
    // Starts each row from an empty directory. Several rows write default_v1_4.localembed, and the
    // deleted-artifact rows after them would find that file if it were left in place.
    fs::remove_all(db());
    fs::create_directory(db());
    if (row.stored) {
      store(*row.stored);
      // A description stored without its artifact is how the deleted-artifact rows are made.
      if (row.artifact) make_artifact(*row.stored);
    }
    Config c = config();
    row.configure(c);
    const auto call = [&] { resolve_text_embedder(db(), true, false, c); };
    // The exception type is part of the contract: disagreements and unknown models are
    // ConfigError, while a missing artifact is StorageError.
    if (row.config_error) {
      EXPECT_EQ(message_of<ConfigError>(call), row.message) << row.name;
    } else {
      EXPECT_EQ(message_of<StorageError>(call), row.message) << row.name;
    }
  }
}

// ---- case A: a runtime embedder

TEST_F(Reconcile, RuntimeEmbedderOfUnknownDimensionIsGivenTheDatabaseOne) {
  Config c = config();
  auto info = external_info(0);
  // An absolute path inside the database directory, expected to be stored below as the relative
  // ext.bin.
  info.storage_path = (db() / "ext.bin").string();
  c.text_embedder = std::make_shared<FakeEmbedder>(info);
  const auto result = resolve_text_embedder(db(), true, true, c);
  EXPECT_EQ(c.text_embedder->output_dimension(), kDim);
  ASSERT_TRUE(result);
  PersistedTextEmbedder expected{external_info(kDim), true};
  expected.info.storage_path = "ext.bin";
  // The fake reports itself loaded, but that is a state of the running process, so the stored
  // description must have it cleared.
  expected.info.loaded = false;
  EXPECT_EQ(*result, expected);
  EXPECT_FALSE(c.text_embedder_info->auto_attached);
}

TEST_F(Reconcile, RuntimeEmbedderMatchingTheStoredOneTakesItsPathAndFlag) {
  PersistedTextEmbedder stored{external_info(kDim), true};
  stored.info.storage_path = "ext.bin";
  stored.info.auto_attached = true;
  stored.info.fingerprint = "";  // an empty fingerprint matches any
  store(stored);
  Config c = config();
  // This embedder has no storage path of its own and its fingerprint is "fp" against the stored
  // empty one. The path and the automatic flag checked below can therefore only come from the
  // stored description.
  c.text_embedder = std::make_shared<FakeEmbedder>(external_info(kDim));
  EXPECT_EQ(resolve_text_embedder(db(), true, false, c), std::nullopt);
  ASSERT_TRUE(c.text_embedder_info);
  EXPECT_EQ(c.text_embedder_info->storage_path, (db() / "ext.bin").string());
  EXPECT_TRUE(c.text_embedder_info->auto_attached);
}

TEST_F(Reconcile, ReadOnlyOrInMemoryStoresNothing) {
  Config ro = config();
  ro.access_mode = AccessMode::read_only;
  // No description was stored beforehand, so the empty result cannot come from a match with an
  // earlier one. The embedder itself must still be attached.
  ro.text_embedder = std::make_shared<FakeEmbedder>(external_info(kDim));
  EXPECT_EQ(resolve_text_embedder(db(), true, false, ro), std::nullopt);
  EXPECT_TRUE(ro.text_embedder);
  Config mem = config();
  mem.text_embedder = std::make_shared<FakeEmbedder>(external_info(kDim));
  EXPECT_EQ(resolve_text_embedder({}, false, true, mem), std::nullopt);
  EXPECT_FALSE(fs::exists(db() / "TEXT_EMBEDDER.manifest"));
}

// ---- case B: pending options

TEST_F(Reconcile, PendingOptionsBuildAtTheDefaultLocationAndMatchTheStoredOne) {
  Config c = config();
  // An empty path selects the default location and a dimension of 0 takes the database's 4, which
  // together give compact_v1_4.localembed.
  c.local_text_embedder = LocalTextEmbedderOptions{"compact", "v1", "", 0};
  const auto result = resolve_text_embedder(db(), true, true, c);
  // The pending options are used up once the embedder is built, so the config does not hold both
  // forms.
  EXPECT_FALSE(c.local_text_embedder);
  ASSERT_TRUE(c.text_embedder);
  const std::string path = (db() / "text_embedder/compact_v1_4.localembed").string();
  EXPECT_EQ(c.text_embedder->storage_path(), path);
  EXPECT_TRUE(fs::is_regular_file(path));
  ASSERT_TRUE(result);
  auto expected = stored_builtin("compact", kDim, "text_embedder/compact_v1_4.localembed");
  // The user asked for this embedder, unlike the default one that an open attaches by itself.
  expected.info.auto_attached = false;
  EXPECT_EQ(*result, expected);

  // The next open with the same options finds its description stored.
  store(*result);
  Config again = config();
  // Names the dimension outright where the first open passed 0. Both must resolve to the same
  // embedder, or this reopen would report a conflict.
  again.local_text_embedder = LocalTextEmbedderOptions{"compact", "v1", "", kDim};
  EXPECT_EQ(resolve_text_embedder(db(), true, false, again), std::nullopt);
  EXPECT_EQ(again.text_embedder->storage_path(), path);
}

// ---- the description is stored once, after its artifact is durable

TEST_F(Reconcile, DescriptionIsStoredOnceAndOnlyAfterItsArtifactIsFlushed) {
  Config c = config();
  // Resolving comes before the failure is armed, so the injected error hits the first flush made
  // by store and not one made while the artifact is being built.
  const auto result = resolve_text_embedder(db(), true, true, c);
  ASSERT_TRUE(result);
  // The artifact's flush comes first: failing it leaves no manifest behind.
  detail::sync_probe().fail_next.store(true);
  EXPECT_EQ(message_of<StorageError>([&] { store(*result); }), "fsync failed (injected)");
  EXPECT_FALSE(fs::exists(db() / "TEXT_EMBEDDER.manifest"));
  EXPECT_FALSE(fs::exists(db() / "TEXT_EMBEDDER.manifest.tmp"));
  // Counted afresh after the failed attempt. Storing the same description again must succeed, so
  // the failure may leave nothing that blocks a retry.
  const auto before = sync_calls();
  store(*result);
  EXPECT_EQ(sync_calls() - before, 2u);  // the artifact, then the manifest
  const std::string stored = test::read_file(db() / "TEXT_EMBEDDER.manifest");

  // Later opens, with nothing or with an equal runtime embedder, store nothing.
  Config later = config();
  EXPECT_EQ(resolve_text_embedder(db(), true, false, later), std::nullopt);
  Config runtime = config();
  // Reusing the embedder rehydrated just above guarantees that it equals the stored description,
  // while this open goes through the runtime case.
  runtime.text_embedder = later.text_embedder;
  EXPECT_EQ(resolve_text_embedder(db(), true, false, runtime), std::nullopt);
  EXPECT_EQ(test::read_file(db() / "TEXT_EMBEDDER.manifest"), stored);
}

// ---- storage-path helpers

TEST_F(Reconcile, StoredRelativePathMustStayInsideTheDatabase) {
  struct Row {
    std::string stored;
    bool relative;
    std::string resolved;  // empty with `refused`
    bool refused;
  };
  const std::string d = db().string();
  // What counts is whether the path climbs above its start. In a/../b the depth goes 1, 0 and
  // stays inside, and the text is kept as written; in a/../../b it goes 1, 0, -1 and is refused.
  // An absolute path is refused only when marked relative. Paths not marked relative come back
  // unchanged, without being joined to the directory.
  const Row rows[] = {
      {"", true, "", false},
      {"text_embedder/a.localembed", true, d + "/text_embedder/a.localembed", false},
      {"a/../b.localembed", true, d + "/a/../b.localembed", false},
      {"text_embedder/a.localembed", false, "text_embedder/a.localembed", false},
      {"/opt/a.localembed", false, "/opt/a.localembed", false},
      {"/etc/passwd", true, "", true},
      {"../a.localembed", true, "", true},
      {"a/../../b.localembed", true, "", true},
      {"..", true, "", true},
  };
  for (const Row& row : rows) {
    PersistedTextEmbedder p;
    p.info.storage_path = row.stored;
    p.storage_path_relative = row.relative;
    if (row.refused) {
      EXPECT_EQ(message_of<ConfigError>([&] { resolve_embedder_storage_path(db(), p); }),
                "text embedder storage path escapes the database directory: " + row.stored);
    } else {
      EXPECT_EQ(resolve_embedder_storage_path(db(), p), row.resolved) << row.stored;
    }
  }
  // Refused at open too, before anything is built from it.
  auto planted = stored_builtin("default", kDim, "../outside.localembed");
  store(planted);
  Config c = config();
  EXPECT_EQ(message_of<ConfigError>([&] { resolve_text_embedder(db(), true, false, c); }),
            "text embedder storage path escapes the database directory: ../outside.localembed");
  // The path would land beside the database, still within the temporary directory, so the test can
  // look for a file there.
  EXPECT_FALSE(fs::exists(dir_.path() / "outside.localembed"));
}

TEST_F(Reconcile, RelativizeKeepsPathsOutsideTheDirectoryAsGiven) {
  TextEmbedderInfo info = external_info(kDim);
  // Set so that the check in the loop shows the flag being cleared for each kind of path,
  // including those that are kept as given.
  info.loaded = true;
  // Inside by name only, as the artifact is written: a path that reaches the
  // directory through a link is not inside.
  fs::create_directories(db());
  fs::create_directory_symlink(db(), dir_.path() / "alias");
  const std::string through_link = (dir_.path() / "alias" / "x.localembed").string();
  struct Row {
    std::string path;
    std::string stored;
    bool relative;
  };
  // Only the second row is shortened. An empty path stays empty and is not marked relative, and
  // the database directory itself does not count as being inside itself.
  const Row rows[] = {
      {"", "", false},
      {(db() / "text_embedder/x.localembed").string(), "text_embedder/x.localembed", true},
      {(dir_.path() / "x.localembed").string(), (dir_.path() / "x.localembed").string(), false},
      {through_link, through_link, false},
      {db().string(), db().string(), false},
  };
  for (const Row& row : rows) {
    info.storage_path = row.path;
    const auto p = relativize_embedder_info(db(), info);
    EXPECT_FALSE(p.info.loaded);
    EXPECT_EQ(p.info.storage_path, row.stored) << row.path;
    EXPECT_EQ(p.storage_path_relative, row.relative) << row.path;
  }
}

TEST(ReconcileHelpers, DefaultPathAndSameEmbedder) {
  EXPECT_EQ(default_local_embedder_path("/data/db", "default", "v1", 384),
            "/data/db/text_embedder/default_v1_384.localembed");
  // A relative database path stays relative, and 65535 is the largest value a 16-bit dimension can
  // hold.
  EXPECT_EQ(default_local_embedder_path("db", "compact", "v2", 65535),
            "db/text_embedder/compact_v2_65535.localembed");

  const TextEmbedderInfo base = external_info(4);
  // Each row starts from a fresh copy of base, so it differs only in the fields its lambda changes
  // and a wrong answer points at those fields.
  const auto with = [&](auto change) {
    TextEmbedderInfo i = base;
    change(i);
    return i;
  };
  struct Row {
    const char* name;
    TextEmbedderInfo other;
    bool same;
  };
  // Kind, dimension, provider, model and revision must agree. Fingerprints count only when both
  // are present: "fp" against an empty one is still the same embedder, "fp" against "other" is
  // not.
  const Row rows[] = {
      {"equal", base, true},
      {"backend, path and flags differ", with([](auto& i) {
         i.backend = "x";
         i.storage_path = "y";
         i.rehydratable = i.loaded = i.auto_attached = true;
       }), true},
      {"one fingerprint empty", with([](auto& i) { i.fingerprint = ""; }), true},
      {"fingerprints differ", with([](auto& i) { i.fingerprint = "other"; }), false},
      {"kind", with([](auto& i) { i.kind = TextEmbedderKind::local_builtin; }), false},
      {"dimension", with([](auto& i) { i.dimension = 5; }), false},
      {"provider", with([](auto& i) { i.provider = "b"; }), false},
      {"model", with([](auto& i) { i.model = "m2"; }), false},
      {"revision", with([](auto& i) { i.revision = "r2"; }), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(same_text_embedder(base, row.other), row.same) << row.name;
    // Checked in both directions because either side may be the one with the empty fingerprint.
    EXPECT_EQ(same_text_embedder(row.other, base), row.same) << row.name;
  }
}

}  // namespace
}  // namespace tulvo

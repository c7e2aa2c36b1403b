// open: the in-memory database, the order of the steps on disk and their
// messages (identity, lock, checkpoint, log), failures leaving the directory
// as it was and no lock held, read-only and ephemeral access, the directory
// made absolute, and the flushes of a new database.
#include <gtest/gtest.h>

#include <unistd.h>

#include "storage/format_files_helpers.hpp"
#include "storage/open_helpers.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using test::identity_bytes;
using test::insert_record;
using test::lock_is_free;
using test::model;
using test::rec;
using test::stored_state;
using test::test_config;
using test::message_of;
using test::read_file;
using test::tree_image;
using test::TempDir;
using test::write_file;

// Drives open through creation, locking, loading, failure and flushing, and judges each outcome by
// the records held, the raw bytes on disk and whether the lock is free. Most tests prepare a
// directory with one handle and examine it with another. Letting a handle go out of scope leaves a
// checkpoint, while abandon() leaves none, which is how records are kept in the log alone. The
// working directory and the sync probe are shared by the whole process, so tests that touch them
// work in a fixed order. read_only also clears the dimension, so the stored one applies.
Config read_only(Config c) {
  c.access_mode = AccessMode::read_only;
  c.dimension = 0;
  return c;
}

TEST(Open, InMemoryNeedsADimensionAndTouchesNoFile) {
  EXPECT_EQ(message_of<ConfigError>([] { open(":memory:", Config{}); }),
            "in-memory database requires a dimension");
  Config c = test_config(3);
  // Read-only access does not stop an in-memory database from being made, as it would on disk; the
  // refusal comes later, when a vault is written to.
  c.access_mode = AccessMode::read_only;
  auto db = open(":memory:", c);
  EXPECT_EQ(db->path(), ":memory:");
  EXPECT_FALSE(db->persistent());
  EXPECT_EQ(db->wal_locked(), nullptr);
  EXPECT_EQ(message_of<StorageError>([&] { db->vault("v").place(Vector(3, 1.0f), {}); }),
            "vault is opened in read-only mode");
  EXPECT_FALSE(fs::exists(":memory:"));
}

TEST(Open, DotSlashMemoryIsADirectory) {
  TempDir dir;
  // The working directory belongs to the process, so it is saved here and put back once the
  // database is closed, before dir is cleaned up.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  {
    // The leading "./" is enough to make this an ordinary relative path; the special meaning
    // belongs to the exact text ":memory:".
    auto db = open("./:memory:", test_config(2));
    EXPECT_TRUE(db->persistent());
    EXPECT_EQ(db->path(), "./:memory:");
  }
  fs::current_path(before);
  EXPECT_EQ(read_file(dir.path() / ":memory:" / "IDENTITY"), identity_bytes(3, 2, 1, 1).bytes());
}

TEST(Open, NewDatabaseWritesItsIdentityAndExistingOnesKeepTheirs) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so open has to create the whole chain of directories.
  const fs::path db_dir = dir.path() / "a" / "b";
  Config created = test_config(5, Metric::dot_product);
  created.index = IndexType::graph;
  open(db_dir.string(), created)->close();
  EXPECT_EQ(read_file(db_dir / "IDENTITY"), identity_bytes(3, 5, 2, 0).bytes());

  // Dimension 0 takes the stored one; metric and index are replaced silently.
  const struct {
    std::uint16_t dimension;
    Metric metric;
    IndexType index;
  } reopen[] = {{0, Metric::cosine, IndexType::graph}, {5, Metric::euclidean, IndexType::exact}};
  for (const auto& r : reopen) {
    Config c = test_config(r.dimension, r.metric);
    c.index = r.index;
    auto db = open(db_dir.string(), c);
    EXPECT_EQ(db->config().dimension, 5);
    EXPECT_EQ(db->config().metric, Metric::dot_product);
    EXPECT_EQ(db->config().index, IndexType::graph);
  }
  // A dimension that is neither 0 nor the stored 5 is refused, unlike a differing metric or index.
  EXPECT_EQ(message_of<ConfigError>([&] { open(db_dir.string(), test_config(6)); }),
            "configured dimension conflicts with database");
  EXPECT_EQ(read_file(db_dir / "IDENTITY"), identity_bytes(3, 5, 2, 0).bytes());
  EXPECT_TRUE(lock_is_free(db_dir));
}

TEST(Open, AMissingDatabaseNeedsWriteAccessAndADimension) {
  TempDir dir;
  EXPECT_EQ(message_of<ConfigError>([&] { open(dir.file("ro"), read_only(test_config())); }),
            "read-only open requires an existing database");
  EXPECT_EQ(message_of<ConfigError>([&] { open(dir.file("nodim"), test_config(0)); }),
            "new database requires a dimension");
  // Refused before anything is made: no directory, so no IDENTITY and no
  // lock file either.
  for (const char* name : {"ro", "nodim"}) {
    EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  }
  // In an existing directory without IDENTITY a read-only open takes no lock
  // file; an open without a dimension takes the lock before it looks, and
  // releases it.
  fs::create_directory(dir.path() / "empty");
  EXPECT_EQ(message_of<ConfigError>([&] { open(dir.file("empty"), read_only(test_config())); }),
            "read-only open requires an existing database");
  // Checked before the next open, which takes the lock and may leave its file behind.
  EXPECT_TRUE(fs::is_empty(dir.path() / "empty"));
  EXPECT_EQ(message_of<ConfigError>([&] { open(dir.file("empty"), test_config(0)); }),
            "new database requires a dimension");
  EXPECT_FALSE(fs::exists(dir.path() / "empty" / "IDENTITY"));
  EXPECT_TRUE(lock_is_free(dir.path() / "empty"));
}

TEST(Open, WritersExcludeEveryoneReadersShare) {
  TempDir dir;
  // The database must exist first, because a read-only open never creates one.
  open(dir.path().string(), test_config())->close();
  {
    auto writer = open(dir.path().string(), test_config());
    EXPECT_THROW(open(dir.path().string(), test_config()), LockConflict);
    EXPECT_THROW(open(dir.path().string(), read_only(test_config())), LockConflict);
  }
  // The writer's scope has ended, so its lock is gone. Both readers stay alive to the end of the
  // test, which is what the writer below runs into.
  auto r1 = open(dir.path().string(), read_only(test_config()));
  auto r2 = open(dir.path().string(), read_only(test_config()));
  EXPECT_THROW(open(dir.path().string(), test_config()), LockConflict);
}

TEST(Open, CheckpointThenLogAreLoadedManifestBeforeSnapshot) {
  TempDir dir;
  const std::string path = dir.path().string();
  {
    auto db = open(path, test_config());
    db->vault("seg").place(test::vec(4, 1), test::tag(1), test::numbered_id(1));
    db->checkpoint();
    // After the checkpoint: only in the log.
    db->vault("seg").place(test::vec(4, 2), test::tag(2), test::numbered_id(2));
    db->vault("late").place(test::vec(4, 3), test::tag(3), test::numbered_id(3));
    // Without a checkpoint, record 2 of "seg" and the whole vault "late" exist in the log alone,
    // so the reopen must join segments and log.
    db->abandon();
  }
  // A snapshot beside the manifest is never read.
  write_file(dir.path() / "tulvo.snapshot", "not a snapshot");
  auto db = open(path, test_config(0));
  EXPECT_EQ(stored_state(*db),
            model({{"late", {rec(3, 3, 3)}}, {"seg", {rec(1, 1, 1), rec(2, 2, 2)}}}));
}

TEST(Open, SnapshotAloneIsLoaded) {
  TempDir dir;
  Config c = test_config();
  // Makes the checkpoint a single snapshot in place of a manifest with segments.
  c.segmented_storage = false;
  {
    // No checkpoint is asked for: destroying the handle at the end of this scope writes the
    // snapshot.
    auto db = open(dir.path().string(), c);
    db->vault("s").place(test::vec(4, 7), test::tag(7), test::numbered_id(7));
  }
  ASSERT_TRUE(fs::exists(dir.path() / "tulvo.snapshot"));
  ASSERT_FALSE(fs::exists(dir.path() / "tulvo.manifest"));
  auto db = open(dir.path().string(), read_only(c));
  EXPECT_EQ(stored_state(*db), model({{"s", {rec(7, 7, 7)}}}));
}

// A failure after the instance exists discards it without a checkpoint: the
// files stay byte for byte, and the lock file is released.
TEST(Open, AFailedLoadLeavesEveryFileAsItWas) {
  TempDir dir;
  const std::string path = dir.path().string();
  {
    auto db = open(path, test_config());
    for (const char* name : {"a", "b", "c"}) {
      db->vault(name).place(test::vec(4, 1), {}, test::numbered_id(1));
    }
    db->checkpoint();
    // Leaves a record that is not in the checkpoint. If a failed open did checkpoint, the files
    // would change and the image comparison would show it.
    db->vault("a").place(test::vec(4, 2), {}, test::numbered_id(2));
    db->abandon();
  }
  const std::vector<ManifestEntry> entries = read_manifest(dir.path() / "tulvo.manifest");
  // Guards entries[2] below. That is the last of three segments, so a load can fail after others
  // have been read.
  ASSERT_EQ(entries.size(), 3u);

  const struct {
    std::function<void()> damage;
    std::string expected;
  } cases[] = {
      {[&] { fs::remove(dir.path() / "segments" / entries[2].file); },
       "missing vault segment: " + entries[2].file},
      {[&] { write_file(dir.path() / "IDENTITY", "short"); }, "corrupt IDENTITY"},
      {[&] { write_file(dir.path() / "tulvo.manifest", "xx"); }, "manifest magic mismatch"},
  };
  // Each case damages a copy standing at the original path, since open and the damage functions
  // both use that path. The intact original waits under ".saved" and is moved back afterwards, so
  // no case sees the damage of another.
  for (const auto& c : cases) {
    TempDir copy;
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
    const fs::path saved = dir.path().string() + ".saved";
    fs::rename(dir.path(), saved);
    fs::rename(copy.path(), dir.path());
    c.damage();
    // Taken after the damage, so the comparison shows what the failed open did and nothing else.
    const auto before = tree_image(dir.path());
    EXPECT_EQ(message_of<StorageError>([&] { open(path, test_config()); }), c.expected);
    EXPECT_EQ(tree_image(dir.path()), before);
    EXPECT_TRUE(lock_is_free(dir.path()));
    // The damaged copy has to go first: a directory cannot be renamed onto one that is not empty.
    fs::remove_all(dir.path());
    fs::rename(saved, dir.path());
    fs::create_directories(copy.path());  // for its own clean-up
  }
}

TEST(Open, ReadOnlyReplaysIntoMemoryAndLeavesTheLogAsItIs) {
  TempDir dir;
  open(dir.path().string(), test_config())->close();
  // Two logged writes, then a torn third record.
  const std::string torn = insert_record("v", 3, 3, 3);
  // Cutting 5 bytes takes the 4-byte checksum and the last payload byte, so the third record is
  // incomplete and must not appear among the vaults.
  const std::string log =
      insert_record("v", 1, 1, 1) + insert_record("w", 2, 2, 2) + torn.substr(0, torn.size() - 5);
  write_file(dir.path() / "wal.log", log);
  {
    auto db = open(dir.path().string(), read_only(test_config()));
    EXPECT_EQ(stored_state(*db), model({{"v", {rec(1, 1, 1)}}, {"w", {rec(2, 2, 2)}}}));
    EXPECT_EQ(db->wal_locked(), nullptr);
    // "new" is not in the log: a vault first asked for on a read-only database is read-only too.
    for (const std::string name : {"v", "w", "new"}) EXPECT_TRUE(db->vault(name).read_only());
  }
  // A writable open would cut the torn tail off; a read-only one has to leave it.
  EXPECT_EQ(read_file(dir.path() / "wal.log"), log);
}

TEST(Open, DurabilityChoosesTheLog) {
  TempDir dir;
  open(dir.path().string(), test_config())->close();
  write_file(dir.path() / "wal.log", insert_record("v", 1, 1, 1));
  Config ephemeral = test_config();
  // An ephemeral database still replays the log it finds, but attaches none for its own writes, so
  // record 2 never reaches the file.
  ephemeral.durability = Durability::ephemeral;
  {
    auto db = open(dir.path().string(), ephemeral);
    EXPECT_EQ(db->wal_locked(), nullptr);
    EXPECT_EQ(stored_state(*db), model({{"v", {rec(1, 1, 1)}}}));
    db->vault("v").place(test::vec(4, 2), {}, test::numbered_id(2));
    EXPECT_EQ(read_file(dir.path() / "wal.log"), insert_record("v", 1, 1, 1));
    db->abandon();
  }
  for (const auto& [durability, sync] : {std::pair{Durability::relaxed, false},
                                         std::pair{Durability::standard, true},
                                         std::pair{Durability::paranoid, true}}) {
    Config c = test_config();
    c.durability = durability;
    auto db = open(dir.path().string(), c);
    ASSERT_NE(db->wal_locked(), nullptr);
    EXPECT_EQ(db->wal_locked()->sync_on_append(), sync);
    // Skips the checkpoint, so the next durability starts from the same files.
    db->abandon();
  }
}

TEST(Open, TheDirectoryIsFixedAtOpenWhateverTheWorkingDirectoryBecomes) {
  TempDir home;
  TempDir elsewhere;
  const fs::path before = fs::current_path();
  fs::current_path(home.path());
  auto db = open("db", test_config());
  // From here a relative "db" would resolve below elsewhere. The write and the checkpoint that
  // follow must still land in home.
  fs::current_path(elsewhere.path());
  db->vault("v").place(test::vec(4, 1), test::tag(1), test::numbered_id(1));
  db->checkpoint();
  EXPECT_EQ(db->path(), "db");
  EXPECT_EQ(db->directory(), home.path() / "db");
  // Closes while the working directory is still the wrong one, so the writes of closing are
  // covered too, and frees the lock for the read-only open below.
  db.reset();
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(elsewhere.path() / "db"));
  auto again = open((home.path() / "db").string(), read_only(test_config()));
  EXPECT_EQ(stored_state(*again), model({{"v", {rec(1, 1, 1)}}}));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class OpenSync : public test::SyncProbeTest {};

// IDENTITY is flushed before it gets its name: a failed flush is the open's
// failure, the lock is released, and no database was made.
TEST_F(OpenSync, ANewDatabaseFailsWhenItsIdentityCannotBeFlushed) {
  TempDir dir;
  // Makes the next flush fail, once: the open at the end of this test succeeds without the flag
  // being reset.
  detail::sync_probe().fail_next.store(true);
  EXPECT_EQ(message_of<StorageError>([&] { open(dir.file("db"), test_config()); }),
            "fsync failed (injected)");
  EXPECT_TRUE(lock_is_free(dir.path() / "db"));
  EXPECT_FALSE(fs::exists(dir.path() / "db" / "IDENTITY"));
  EXPECT_FALSE(fs::exists(dir.path() / "db" / "IDENTITY.tmp"));
  // The next open finds a new directory, which needs a dimension to become
  // a database.
  EXPECT_EQ(message_of<ConfigError>([&] { open(dir.file("db"), test_config(0)); }),
            "new database requires a dimension");
  auto db = open(dir.file("db"), test_config(4));
  EXPECT_EQ(db->config().dimension, 4);
}

TEST_F(OpenSync, ANewDatabaseCostsOneSyncForItsIdentity) {
  TempDir dir;
  // The counter may already have moved, so the difference is what counts. Creating wal.log must
  // add no flush to the one for IDENTITY.
  const std::uint64_t before = sync_calls();
  auto db = open(dir.file("db"), test_config());
  EXPECT_EQ(sync_calls() - before, 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "db" / "wal.log"));
  db->abandon();
}

}  // namespace
}  // namespace tulvo

// Checkpoints: what each mode leaves in the directory, stale-file deletion,
// mode switches, the cases that write nothing, the ephemeral log, failures
// that must keep the log (a manifest that cannot be removed, a segments entry
// that is a link or not a directory, a failed segment), and segment names
// that never overwrite an existing file.
#include <gtest/gtest.h>

#include "storage/instance_helpers.hpp"

namespace tulvo::test {
namespace {

class CheckpointTest : public test::SyncProbeTest {
 protected:
  std::unique_ptr<TulvoInstance> open(bool segmented = true,
                                      Durability durability = Durability::standard) {
    Config config = test_config();
    config.segmented_storage = segmented;
    config.durability = durability;
    return open_database(dir_.path(), config);
  }
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  // Two vaults, created out of name order, with an erase and a replacement.
  static void fill(TulvoInstance& db) {
    db.vault("b").place(vec(4, 1), tag(1), numbered_id(1));
    db.vault("a").place(vec(4, 2), tag(2), numbered_id(2));
    db.vault("a").place(vec(4, 3), tag(3), numbered_id(3));
    db.vault("a").place(vec(4, 4), tag(4), numbered_id(3));
    db.vault("b").erase(numbered_id(1));
    db.vault("b").place(vec(4, 5), tag(5), numbered_id(5));
  }
  static State filled() {
    return model({{"a", {rec(2, 2, 2), rec(3, 4, 4)}}, {"b", {rec(5, 5, 5)}}});
  }
  TempDir dir_;
};

TEST_F(CheckpointTest, SegmentedWritesOneSegmentPerVaultInNameOrder) {
  auto db = open();
  fill(*db);
  const std::uint64_t before = sync_calls();
  db->checkpoint();
  // One flush per segment, one for the manifest, one for the emptied log.
  EXPECT_EQ(sync_calls() - before, 4u);
  const auto entries = read_manifest(at(detail::kManifestFileName));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].vault, "a");
  EXPECT_EQ(entries[1].vault, "b");
  const std::string clock = entries[0].file.substr(8, entries[0].file.size() - 8 - 8);
  EXPECT_EQ(entries[0].file, "vault_0_" + clock + ".segment");
  EXPECT_EQ(entries[1].file, "vault_1_" + clock + ".segment");
  EXPECT_EQ(segment_files(dir_.path()), (std::vector<std::string>{entries[0].file, entries[1].file}));
  const VaultContents a = read_segment(dir_.path(), entries[0]);
  EXPECT_EQ(a.version, 3u);
  EXPECT_EQ(a.quantizer, nullptr);
  EXPECT_EQ(a.records, (std::vector<Record>{rec(2, 2, 2), rec(3, 4, 4)}));
  EXPECT_EQ(fs::file_size(at("wal.log")), 0u);
  EXPECT_FALSE(fs::exists(at(detail::kSnapshotFileName)));
  EXPECT_EQ(reload(dir_.path()), filled());
}

TEST_F(CheckpointTest, NextCheckpointDeletesEverythingStaleButSubdirectoriesAndOutsideFiles) {
  auto db = open();
  fill(*db);
  db->checkpoint();
  const auto first = segment_files(dir_.path());
  TempDir outside;
  std::ofstream(outside.path() / "target.segment") << "keep";
  std::ofstream(at("segments/notes.txt")) << "x";
  std::ofstream(at("segments/vault_9_1.segment.tmp")) << "x";
  fs::create_directory(at("segments/keep"));
  std::ofstream(at("segments/keep/inner")) << "x";
  fs::create_symlink(outside.path() / "target.segment", at("segments/link.segment"));

  db->vault("c").place(vec(4, 6), tag(6), numbered_id(6));
  db->checkpoint();
  const auto entries = read_manifest(at(detail::kManifestFileName));
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> want = {"keep"};
  for (const auto& e : entries) want.push_back(e.file);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(segment_files(dir_.path()), want);
  for (const std::string& old : first) {
    EXPECT_EQ(std::count(want.begin(), want.end(), old), 0) << old;
  }
  EXPECT_TRUE(fs::exists(at("segments/keep/inner")));
  EXPECT_EQ(read_file_bytes(outside.path() / "target.segment"),
            (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  State want_state = filled();
  want_state["c"][numbered_id(6)] = rec(6, 6, 6);
  EXPECT_EQ(reload(dir_.path()), want_state);
}

TEST_F(CheckpointTest, NoVaultsWritesAnEmptyManifest) {
  auto db = open();
  fs::create_directories(at("segments"));
  std::ofstream(at("segments/vault_0_5.segment")) << "old";
  std::ofstream(at(detail::kSnapshotFileName)) << "old";
  db->checkpoint();
  EXPECT_TRUE(read_manifest(at(detail::kManifestFileName)).empty());
  EXPECT_TRUE(segment_files(dir_.path()).empty());
  EXPECT_FALSE(fs::exists(at(detail::kSnapshotFileName)));
}

TEST_F(CheckpointTest, SwitchingModesRemovesTheOtherModesFilesAfterTheNewOnesAreIn) {
  {
    auto db = open(true);
    fill(*db);
    db->checkpoint();
    db->abandon();
  }
  {
    auto db = open(false);
    EXPECT_EQ(stored_state(*db), filled());
    const std::uint64_t before = sync_calls();
    db->checkpoint();
    EXPECT_EQ(sync_calls() - before, 2u);  // the snapshot, the emptied log
    EXPECT_TRUE(fs::exists(at(detail::kSnapshotFileName)));
    EXPECT_FALSE(fs::exists(at(detail::kManifestFileName)));
    EXPECT_FALSE(fs::exists(at("segments")));
    EXPECT_EQ(fs::file_size(at("wal.log")), 0u);
    EXPECT_EQ(reload(dir_.path()), filled());
    db->abandon();
  }
  auto db = open(true);
  db->checkpoint();
  EXPECT_FALSE(fs::exists(at(detail::kSnapshotFileName)));
  EXPECT_EQ(reload(dir_.path()), filled());
}

// The snapshot's vault blocks are the vaults in name order with their
// records in id order.
TEST_F(CheckpointTest, SnapshotHoldsEveryVaultInNameOrder) {
  auto db = open(false);
  fill(*db);
  db->checkpoint();
  const auto vaults = read_snapshot(at(detail::kSnapshotFileName));
  ASSERT_EQ(vaults.size(), 2u);
  EXPECT_EQ(vaults[0].name, "a");
  EXPECT_EQ(vaults[0].records, (std::vector<Record>{rec(2, 2, 2), rec(3, 4, 4)}));
  EXPECT_EQ(vaults[1].name, "b");
  EXPECT_EQ(vaults[1].records, (std::vector<Record>{rec(5, 5, 5)}));
}

// A stale manifest would win over the newer snapshot at the next open; if it
// cannot be removed, the checkpoint fails and the log keeps every write.
TEST_F(CheckpointTest, SnapshotModeFailsAndKeepsTheLogWhenTheManifestCannotBeRemoved) {
  auto db = open(false);
  fill(*db);
  fs::create_directories(at("tulvo.manifest/inside"));  // a non-empty directory
  const auto log = read_file_bytes(at("wal.log"));
  EXPECT_EQ(test::message_of<StorageError>([&] { db->checkpoint(); }),
            "cannot remove manifest: " + at("tulvo.manifest").string());
  EXPECT_EQ(read_file_bytes(at("wal.log")), log);
}

TEST_F(CheckpointTest, SegmentsThatIsALinkOrNotADirectoryIsRefusedBeforeAnythingIsWritten) {
  TempDir outside;
  std::ofstream(outside.path() / "vault_0_1.segment") << "theirs";
  std::ofstream(outside.path() / "notes.txt") << "theirs";
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case c : {Case{"symbolic link", true}, Case{"regular file", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config config = test_config();
    auto db = open_database(dir.path(), config);
    fill(*db);
    if (c.link) {
      fs::create_symlink(outside.path(), dir.path() / "segments");
    } else {
      std::ofstream(dir.path() / "segments") << "file";
    }
    const auto before = tree_image(dir.path());
    const auto theirs = tree_image(outside.path());
    EXPECT_EQ(test::message_of<StorageError>([&] { db->checkpoint(); }),
              "segments is a symbolic link or not a directory: " +
                  (dir.path() / "segments").string());
    EXPECT_EQ(tree_image(dir.path()), before);
    EXPECT_EQ(tree_image(outside.path()), theirs);
    db->abandon();
  }
}

// In snapshot mode segments/ is only removed, and a link there is left alone
// rather than followed.
TEST_F(CheckpointTest, SnapshotModeLeavesASegmentsLinkAndItsTargetAlone) {
  TempDir outside;
  std::ofstream(outside.path() / "vault_0_1.segment") << "theirs";
  const auto theirs = tree_image(outside.path());
  auto db = open(false);
  fill(*db);
  fs::create_symlink(outside.path(), at("segments"));
  db->checkpoint();
  EXPECT_TRUE(fs::is_symlink(at("segments")));
  EXPECT_EQ(tree_image(outside.path()), theirs);
  EXPECT_EQ(reload(dir_.path()), filled());
}

TEST_F(CheckpointTest, ReadOnlyAndInMemoryDatabasesWriteNothing) {
  {
    auto db = open();
    fill(*db);
    db->vault("b").place(vec(4, 9), tag(9), numbered_id(9));
    db->abandon();
  }
  const auto before = tree_image(dir_.path());
  Config config = test_config();
  config.access_mode = AccessMode::read_only;
  auto db = open_database(dir_.path(), config);
  db->checkpoint();
  EXPECT_EQ(tree_image(dir_.path()), before);

  TulvoInstance memory(":memory:", test_config(), false, std::nullopt);
  memory.vault("v").place(vec(4, 1), {});
  memory.checkpoint();
  EXPECT_FALSE(fs::exists(":memory:"));
}

// Ephemeral durability attaches no log, but the next open still replays the
// wal.log an earlier open left: after a checkpoint that file is emptied, or
// an erase made since would come back.
TEST_F(CheckpointTest, EphemeralCheckpointEmptiesALeftoverLog) {
  {
    auto db = open();
    fill(*db);
    db->abandon();  // the writes stay only in the log
  }
  ASSERT_GT(fs::file_size(at("wal.log")), 0u);
  auto db = open(true, Durability::ephemeral);
  EXPECT_EQ(stored_state(*db), filled());
  db->vault("a").erase(numbered_id(2));
  const std::uint64_t before = sync_calls();
  db->checkpoint();
  EXPECT_EQ(sync_calls() - before, 4u);  // two segments, the manifest, the emptied log
  EXPECT_EQ(fs::file_size(at("wal.log")), 0u);
  EXPECT_EQ(reload(dir_.path()), model({{"a", {rec(3, 4, 4)}}, {"b", {rec(5, 5, 5)}}}));
}

TEST_F(CheckpointTest, EphemeralCheckpointCreatesNoLog) {
  auto db = open(true, Durability::ephemeral);
  fill(*db);
  db->checkpoint();
  EXPECT_FALSE(fs::exists(at("wal.log")));
  EXPECT_EQ(reload(dir_.path()), filled());
}

// A failure while writing segment k leaves the old manifest valid and the
// log whole; the next checkpoint removes what the failed one left.
TEST_F(CheckpointTest, FailedSegmentLeavesTheOldStateAndIsCleanedUpLater) {
  auto db = open();
  fill(*db);
  db->checkpoint();
  const auto manifest = read_file_bytes(at(detail::kManifestFileName));
  db->vault("c").place(vec(4, 6), tag(6), numbered_id(6));
  const auto log = read_file_bytes(at("wal.log"));
  detail::sync_probe().fail_countdown.store(2);  // the second segment's flush
  EXPECT_EQ(test::message_of<StorageError>([&] { db->checkpoint(); }), "fsync failed (injected)");
  EXPECT_EQ(read_file_bytes(at(detail::kManifestFileName)), manifest);
  EXPECT_EQ(read_file_bytes(at("wal.log")), log);
  // 2 live, 1 new; the failed segment's temporary file was removed.
  const auto left = segment_files(dir_.path());
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& name) { return name.ends_with(".tmp"); }),
            0);
  EXPECT_EQ(reload(dir_.path()), stored_state(*db));

  db->checkpoint();
  EXPECT_EQ(segment_files(dir_.path()).size(), 3u);
  EXPECT_EQ(reload(dir_.path()), stored_state(*db));
}

TEST(CheckpointSegmentNames, AnExistingNameMovesTheCheckpointToALaterClock) {
  TempDir dir;
  EXPECT_EQ(detail::segment_file_name(2, 812), "vault_2_812.segment");
  EXPECT_EQ(detail::free_segment_clock(dir.path(), 3, 812), 812u);
  std::ofstream(dir.path() / "vault_1_812.segment") << "listed by the current manifest";
  EXPECT_EQ(detail::free_segment_clock(dir.path(), 1, 812), 812u);  // only vault_0 is needed
  const std::uint64_t later = detail::free_segment_clock(dir.path(), 3, 812);
  EXPECT_GT(later, 812u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(fs::exists(dir.path() / detail::segment_file_name(i, later)));
  }
}

}  // namespace
}  // namespace tulvo::test

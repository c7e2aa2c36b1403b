// The crash matrix of a checkpoint: for every sync a segmented and a snapshot
// checkpoint perform, a forked child either fails that sync (and then keeps
// writing before it dies) or dies right after it. The directory always holds
// every write the child acknowledged. The database starts from an earlier
// segmented checkpoint, so the snapshot runs also switch modes. Each outcome
// is checked twice: read back independently, and recovered by open.
#include <gtest/gtest.h>

#include "storage/instance_helpers.hpp"

namespace tulvo::test {
namespace {

struct Mode {
  const char* name;
  bool segmented;
  std::uint64_t syncs;  // per checkpoint of the three vaults below
};

class CheckpointCrash : public test::SyncProbeTest, public ::testing::WithParamInterface<Mode> {
 protected:
  static Config config(bool segmented) {
    Config c = test_config();
    c.segmented_storage = segmented;
    return c;
  }
  // An earlier checkpoint, then writes only the log holds.
  static void prepare(const fs::path& dir) {
    auto db = open_database(dir, config(true));
    db->vault("a").place(vec(4, 1), tag(1), numbered_id(1));
    db->vault("b").place(vec(4, 2), tag(2), numbered_id(2));
    db->vault("b").place(vec(4, 3), tag(3), numbered_id(3));
    db->checkpoint();
    db->vault("a").erase(numbered_id(1));
    db->vault("b").place(vec(4, 4), tag(4), numbered_id(2));
    db->vault("c").place(vec(4, 5), tag(5), numbered_id(5));
    db->abandon();
  }
  static State prepared() {
    return model({{"a", {}}, {"b", {rec(2, 4, 4), rec(3, 3, 3)}}, {"c", {rec(5, 5, 5)}}});
  }
  // Reload keeps a vault the log left empty only while its erase is still
  // in the log or a checkpoint wrote it; compare non-empty vaults.
  static State without_empty(State s) {
    std::erase_if(s, [](const auto& v) { return v.second.empty(); });
    return s;
  }
};

TEST_P(CheckpointCrash, SyncCountOfACheckpoint) {
  TempDir dir;
  prepare(dir.path());
  auto db = open_database(dir.path(), config(GetParam().segmented));
  const std::uint64_t before = sync_calls();
  db->checkpoint();
  // Segmented: one per segment, the manifest, the emptied log. Snapshot: the
  // snapshot and the emptied log.
  EXPECT_EQ(sync_calls() - before, GetParam().syncs);
}

TEST_P(CheckpointCrash, EveryAcknowledgedWriteSurvivesEachSync) {
  const Mode mode = GetParam();
  for (std::uint64_t k = 1; k <= mode.syncs; ++k) {
    for (const bool fail_it : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "sync " << k << (fail_it ? " fails" : ", then crash"));
      TempDir dir;
      prepare(dir.path());
      const int code = test::in_child([&]() -> int {
        auto db = open_database(dir.path(), config(mode.segmented));
        db->vault("c").place(vec(4, 6), tag(6), numbered_id(6));
        // To die right after sync k, fail the one after it (nothing of the
        // checkpoint runs past a failed sync).
        detail::sync_probe().fail_countdown.store(fail_it ? k : k + 1);
        bool failed = false;
        try {
          db->checkpoint();
        } catch (const StorageError&) {
          failed = true;
        }
        if (failed != (fail_it || k < mode.syncs)) return 20;
        if (fail_it) {
          // The database stays usable after a failed checkpoint.
          db->vault("a").place(vec(4, 7), tag(7), numbered_id(7));
          db->vault("b").erase(numbered_id(3));
        }
        ::_exit(0);
      });
      ASSERT_EQ(code, 0);
      State want = prepared();
      want["c"][numbered_id(6)] = rec(6, 6, 6);
      if (fail_it) {
        want["a"][numbered_id(7)] = rec(7, 7, 7);
        want["b"].erase(numbered_id(3));
      }
      EXPECT_EQ(without_empty(reload(dir.path())), without_empty(want));
      EXPECT_EQ(without_empty(reopened(dir.path())), without_empty(want));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CheckpointCrash,
                         ::testing::Values(Mode{"segmented", true, 5}, Mode{"snapshot", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tulvo::test

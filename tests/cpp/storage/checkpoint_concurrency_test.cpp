// Checkpoints racing plain writes: writers on two vaults and a thread that
// checkpoints in a loop; afterwards the database is abandoned (no final
// checkpoint) and what the next open would find must be exactly what was
// acknowledged. A write that lands between a vault's copy and the log's
// reset would be lost here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/instance_helpers.hpp"
#include "support/wait_helpers.hpp"

namespace tulvo::test {
namespace {

class CheckpointConcurrency : public ::testing::TestWithParam<bool> {};

TEST_P(CheckpointConcurrency, EveryAcknowledgedWriteSurvivesCheckpointsInALoop) {
  TempDir dir;
  Config config = test_config();
  config.segmented_storage = GetParam();
  config.durability = Durability::relaxed;
  auto db = open_database(dir.path(), config);
  constexpr std::uint32_t kWrites = 3000;
  std::atomic<bool> done{false};
  constexpr std::uint32_t kMeetEvery = 1000;
  std::atomic<int> checkpoints{0};
  std::atomic<bool> starved{false};
  // Each writer owns its vault and its ids, so it knows its expected state:
  // every id placed, every third one erased again later. Every kMeetEvery
  // writes it waits until a checkpoint begun after them has ended, so that
  // checkpoints fall among the writes however the threads are scheduled.
  const auto writer = [&](const std::string& name, std::uint32_t base) {
    Vault& v = db->vault(name);
    for (std::uint32_t i = 0; i < kWrites; ++i) {
      v.place(vec(4, float(i)), tag(i), numbered_id(base + i));
      if (i % 3 == 2) v.erase(numbered_id(base + i - 2));
      if (i % kMeetEvery == kMeetEvery - 1) {
        const int seen = checkpoints.load();
        if (!wait_until([&] { return checkpoints.load() >= seen + 2; })) starved.store(true);
      }
    }
  };
  std::thread checkpointer([&] {
    while (!done.load()) {
      db->checkpoint();
      checkpoints.fetch_add(1);
    }
  });
  std::thread a(writer, "a", 0), b(writer, "b", 100000);
  a.join();
  b.join();
  done.store(true);
  checkpointer.join();
  db->abandon();
  const State in_memory = stored_state(*db);
  db.reset();

  State want;
  for (const auto& [name, base] : {std::pair<std::string, std::uint32_t>{"a", 0}, {"b", 100000}}) {
    auto& records = want[name];
    for (std::uint32_t i = 0; i < kWrites; ++i) {
      if (i % 3 == 0 && i + 2 < kWrites) continue;  // erased by write i + 2
      records[numbered_id(base + i)] = rec(base + i, float(i), i);
    }
  }
  EXPECT_EQ(in_memory, want);
  EXPECT_EQ(reload(dir.path()), want);
  EXPECT_EQ(reopened(dir.path()), want);
  EXPECT_FALSE(starved.load()) << "a writer waited " << kWaitLimit.count()
                               << " s for a checkpoint that did not come";
  EXPECT_GT(checkpoints.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, CheckpointConcurrency, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "segmented" : "snapshot"; });

}  // namespace
}  // namespace tulvo::test

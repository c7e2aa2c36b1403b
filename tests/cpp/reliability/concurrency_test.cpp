// The whole database under concurrent use, the form `make tsan` runs under
// ThreadSanitizer: plain writers (place, place_many, erase) on their own
// vaults, a thread committing transactions, readers seeking, scanning and
// fetching everywhere, and a maintainer that checkpoints, compacts, vacuums
// and rebuilds indexes in a loop. Afterwards memory and what the next open
// would load must both be exactly what was acknowledged.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "storage/instance_helpers.hpp"

namespace tulvo::test {
namespace {

constexpr std::uint16_t kDim = 4;

// Graph indexes, so that removals tombstone and compaction runs inside
// writes as well as in compact and vacuum.
Config graph_config(bool segmented) {
  Config config = test_config(kDim);
  config.index = IndexType::graph;
  config.graph_params.max_connections = 4;
  config.graph_params.ef_construction = 16;
  config.segmented_storage = segmented;
  config.durability = Durability::relaxed;
  return config;
}

class DatabaseConcurrency : public ::testing::TestWithParam<bool> {};

TEST_P(DatabaseConcurrency, WritersReadersTransactionsAndMaintenanceAgree) {
  TempDir dir;
  auto db = open_database(dir.path(), graph_config(GetParam()));
  constexpr std::uint32_t kRounds = 150;
  std::atomic<bool> done{false};

  // Each plain writer owns one vault and an id range: a place, every third
  // round a place_many of two, every fourth round an erase of the id placed
  // three rounds before.
  const auto writer = [&](const std::string& name, std::uint32_t base) {
    Vault& v = db->vault(name);
    for (std::uint32_t i = 0; i < kRounds; ++i) {
      v.place(vec(kDim, float(i)), tag(i), numbered_id(base + i));
      if (i % 3 == 0) {
        v.place_many({rec(base + 100000 + i, float(i), i), rec(base + 200000 + i, float(i), i)});
      }
      if (i % 4 == 3) v.erase(numbered_id(base + i - 3));
    }
  };
  const auto committer = [&] {
    for (std::uint32_t i = 0; i < kRounds / 3; ++i) {
      Transaction txn = db->begin_transaction();
      TransactionVault t{&txn, "t"};
      TransactionVault a{&txn, "a2"};
      t.place(vec(kDim, float(i)), tag(i), numbered_id(i));
      a.place(vec(kDim, float(i)), tag(i), numbered_id(i));
      if (i % 2 == 1) t.erase(numbered_id(i - 1));
      txn.commit();
    }
  };
  const auto reader = [&] {
    const Vector query = vec(kDim, 7.f);
    while (!done.load()) {
      for (const char* name : {"a", "b", "t", "a2"}) {
        Vault& v = db->vault(name);
        const auto hits = v.seek(query, 5);
        for (std::size_t i = 1; i < hits.size(); ++i) {
          ASSERT_LE(hits[i - 1].distance, hits[i].distance);
        }
        Filter over_ten;
        over_ten.field("n").gt(PayloadValue(std::int64_t{10}));
        (void)v.scan(over_ten, 0, 20);
        (void)v.fetch(numbered_id(3));
        (void)v.info();
      }
    }
  };
  const auto maintainer = [&] {
    int round = 0;
    while (!done.load()) {
      switch (round++ % 4) {
        case 0: db->checkpoint(); break;
        case 1: db->compact(); break;
        case 2: db->vacuum(); break;
        default: db->vault("a").rebuild_index(); break;
      }
    }
  };

  std::thread r1(reader), r2(reader), m(maintainer);
  std::thread wa(writer, "a", 0), wb(writer, "b", 1000000), tc(committer);
  wa.join();
  wb.join();
  tc.join();
  done.store(true);
  r1.join();
  r2.join();
  m.join();
  db->abandon();
  const State in_memory = stored_state(*db);
  db.reset();

  State want;
  for (const auto& [name, base] :
       {std::pair<std::string, std::uint32_t>{"a", 0}, {"b", 1000000}}) {
    auto& records = want[name];
    for (std::uint32_t i = 0; i < kRounds; ++i) {
      if (!(i + 3 < kRounds && (i + 3) % 4 == 3)) {
        records[numbered_id(base + i)] = rec(base + i, float(i), i);
      }
      if (i % 3 == 0) {
        records[numbered_id(base + 100000 + i)] = rec(base + 100000 + i, float(i), i);
        records[numbered_id(base + 200000 + i)] = rec(base + 200000 + i, float(i), i);
      }
    }
  }
  for (std::uint32_t i = 0; i < kRounds / 3; ++i) {
    want["a2"][numbered_id(i)] = rec(i, float(i), i);
    const bool erased_by_next = i % 2 == 0 && i + 1 < kRounds / 3;
    if (!erased_by_next) want["t"][numbered_id(i)] = rec(i, float(i), i);
  }
  EXPECT_EQ(in_memory, want);
  EXPECT_EQ(reload(dir.path()), want);
}

INSTANTIATE_TEST_SUITE_P(Modes, DatabaseConcurrency, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "segments" : "snapshot"; });

}  // namespace
}  // namespace tulvo::test

// The vault's record store and its id table: the table agrees with the map
// after every kind of change, on the store alone (against a plain set of
// ids) and through every vault path that adds or removes records, also when
// an allocation fails anywhere in them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#define TULVO_ALLOCATION_HELPERS_ONLY
#include "storage/vault_helpers.hpp"
#include "support/allocation_helpers.hpp"

namespace tulvo {
namespace {

RecordID random_id(std::mt19937& rng, std::uint32_t range) {
  // A small range, so that ids come back after being erased.
  return test::leading_id(static_cast<std::uint8_t>(rng() % range),
                          static_cast<std::uint8_t>(rng() % 3));
}

TEST(RecordStore, TableFollowsTheMapThroughInsertsAndErases) {
  std::mt19937 rng(5);
  detail::RecordStore store;
  std::set<RecordID> model;
  EXPECT_EQ(store.find(test::leading_id(1)), nullptr);  // empty, no table yet
  EXPECT_FALSE(store.erase(test::leading_id(1)));
  const Record sentinel;
  const Record* none[1] = {&sentinel};  // must be overwritten
  store.find_batch(1, [](std::size_t) { return test::leading_id(1); }, none);
  EXPECT_EQ(none[0], nullptr);
  for (int step = 0; step < 20000; ++step) {
    const RecordID id = random_id(rng, step < 10000 ? 200 : 40);  // grow, then shrink
    if (rng() % 3 != 0 && !model.count(id)) {
      store.reserve(1);
      detail::RecordStore::Map scratch;
      Record r;
      r.id = id;
      scratch.emplace(id, r);
      store.insert(scratch.extract(scratch.begin()));
      model.insert(id);
    } else {
      EXPECT_EQ(store.erase(id), model.erase(id) == 1);
    }
    if (step % 97 == 0) {
      ASSERT_TRUE(store.consistent()) << step;
    }
  }
  ASSERT_TRUE(store.consistent());
  ASSERT_EQ(store.size(), model.size());
  std::vector<RecordID> all;
  for (std::uint32_t a = 0; a < 200; ++a) {
    for (std::uint8_t b = 0; b < 3; ++b) {
      const RecordID id = test::leading_id(static_cast<std::uint8_t>(a), b);
      all.push_back(id);
      const Record* found = store.find(id);
      EXPECT_EQ(found != nullptr, model.count(id) == 1);
      if (found) {
        EXPECT_EQ(found->id, id);
      }
    }
  }
  // Batches of every size up to the limit, present and absent ids mixed,
  // answer exactly as single lookups do.
  for (std::size_t from = 0, count = 1; from < all.size(); from += count) {
    count = std::min<std::size_t>(1 + from % detail::RecordStore::kBatch, all.size() - from);
    const Record* found[detail::RecordStore::kBatch];
    store.find_batch(count, [&](std::size_t i) { return all[from + i]; }, found);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(found[i], store.find(all[from + i])) << from;
  }
}

// The vault against a model of id -> vector, through every path that adds,
// replaces or removes records.
TEST(VaultStore, EveryWritePathKeepsTheTableInStep) {
  for (IndexType type : {IndexType::exact, IndexType::graph}) {
    Config c = test::vault_config(4, Metric::euclidean, type);
    c.quantization.codec = quant::CodecId::sq8;
    Vault v("v", c);
    std::mt19937 rng(9);
    std::map<RecordID, bool> model;  // id -> present
    const auto check = [&](int step) {
      ASSERT_TRUE(v.store_locked().consistent()) << step;
      std::size_t present = 0;
      for (const auto& [id, in] : model) {
        EXPECT_EQ(v.fetch(id).has_value(), in) << step;
        present += in ? 1 : 0;
      }
      EXPECT_EQ(v.info().count, present);
    };
    for (int step = 0; step < 1500; ++step) {
      const RecordID id = random_id(rng, 60);
      switch (rng() % 6) {
        case 0:
        case 1:
          v.place(test::random_vector(rng, 4), {{"s", std::int64_t(step)}}, id);
          model[id] = true;
          break;
        case 2: {
          std::vector<Record> batch(3);
          for (Record& r : batch) {
            r.id = random_id(rng, 60);
            r.vector = test::random_vector(rng, 4).values();
            model[r.id] = true;
          }
          v.place_many(batch);
          break;
        }
        case 3:
          v.erase(id);
          model[id] = false;
          break;
        case 4: {
          // The prior state an undo puts back: absent, or a record as the
          // vault stores it (a code once quantized).
          std::optional<Record> prior;
          if (rng() % 2 && !v.records().empty()) {
            prior = v.records().begin()->second;
            prior->id = id;
          }
          v.restore_for_undo(id, prior);
          model[id] = prior.has_value();
          break;
        }
        default: {
          Record r;
          r.id = id;
          r.vector = test::random_vector(rng, 4).values();
          v.place_record(r);
          model[id] = true;
          break;
        }
      }
      if (step == 700) v.quantize();  // contents change in place, ids stay
      if (step % 200 == 199) v.rebuild_index();
      if (step % 50 == 0) check(step);
    }
    check(-1);
  }
}

TEST(VaultStore, AllocationFailureInABatchOrAnUndoLeavesTheTableInStep) {
  Vault v("v", test::vault_config(4));
  std::mt19937 rng(3);
  for (std::uint8_t i = 0; i < 20; ++i) {
    v.place(test::random_vector(rng, 4), {}, test::leading_id(i));
  }
  std::vector<Record> batch(12);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].id = test::leading_id(static_cast<std::uint8_t>(100 + i));
    batch[i].vector = test::random_vector(rng, 4).values();
  }
  const auto consistent = [&](bool) { EXPECT_TRUE(v.store_locked().consistent()); };
  EXPECT_GT(test::refuse_each_allocation_in_turn([&] { v.place_many(batch); }, consistent,
                                                 100000),
            3u);
  Record prior;
  prior.id = test::leading_id(5);
  prior.vector = {1, 2, 3, 4};
  EXPECT_GT(test::refuse_each_allocation_in_turn(
                [&] { v.restore_for_undo(test::leading_id(5), prior); }, consistent, 100000),
            1u);
  EXPECT_EQ(v.fetch(test::leading_id(5))->vector, prior.vector);
  EXPECT_GT(test::refuse_each_allocation_in_turn(
                [&] { v.restore_for_undo(test::leading_id(6), std::nullopt); }, consistent, 100000),
            0u);
  EXPECT_FALSE(v.fetch(test::leading_id(6)));
  EXPECT_TRUE(v.store_locked().consistent());
}

}  // namespace
}  // namespace tulvo

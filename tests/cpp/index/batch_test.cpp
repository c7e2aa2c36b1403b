// Undoable batches through IndexPort, for every index kind and mode, with
// and without a compaction inside the batch: within a batch an index behaves
// as without one, a rollback restores everything later calls can observe
// (the graph's links, tombstones and level generator included), and a batch
// that fails part-way can be rolled back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "graph_core.hpp"
#include "index/index_helpers.hpp"
#include "tulvo/index.hpp"

namespace tulvo {
namespace {

using test::clustered;
using test::GraphState;
using test::marked_id;
using test::row;
using test::state_of;
using test::TinyCodec;

constexpr std::uint16_t kDim = 4;
constexpr std::uint32_t kBase = 60;
constexpr std::uint32_t kNew = 12;
// The new rows, half the old ids moved (enough dead entries for either
// index to compact), and one id placed twice.
constexpr std::size_t kOperations = kNew + kBase / 2 + 1;

struct Kind {
  const char* name;
  bool graph;
  bool quantized;
  float compaction_ratio;  // of the graph; 0.2: the batch's removals compact it
  // Under dot product full lists keep counts of what their cut-backs found,
  // which a rollback must not leave standing for the lists it restores; few
  // connections, so that many lists are cut back.
  Metric metric = Metric::euclidean;
  std::size_t max_connections = 16;
};

// Everything later calls can observe.
struct State {
  IndexSnapshot snapshot;
  std::size_t size = 0;
  std::vector<std::vector<IndexHit>> hits;
  std::optional<GraphState> graph;
  bool operator==(const State&) const = default;
};

class Batch : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    const Metric metric = GetParam().metric;
    if (GetParam().quantized) codec_ = std::make_shared<TinyCodec>(metric, kDim);
    GraphParams p;
    p.compaction_ratio = GetParam().compaction_ratio;
    p.max_connections = GetParam().max_connections;
    if (GetParam().graph) {
      graph_ = new HierarchicalGraphIndex(metric, kDim, p, codec_);
      index_.reset(graph_);
    } else {
      index_ = std::make_unique<ExactIndex>(metric, kDim, codec_);
    }
    data_ = clustered(kBase + kNew, kDim, 3, 9, true);
    // Identical vectors among the old rows and the new ones.
    for (std::uint32_t r : {11u, 12u, 13u, kBase + 2, kBase + 3}) {
      std::copy_n(data_.begin() + 10 * kDim, kDim, data_.begin() + r * kDim);
    }
    for (std::uint32_t i = 0; i < kBase; ++i) index_->insert(marked_id(i), row(data_, kDim, i));
    index_->remove(marked_id(30));
  }

  State state() const {
    State s;
    s.snapshot = dynamic_cast<const IndexTransferPort&>(*index_).export_snapshot().value();
    s.size = index_->size();
    for (std::uint32_t q = 0; q < kBase + kNew; q += 9) {
      s.hits.push_back(index_->search(row(data_, kDim, q), 10));
    }
    if (graph_) s.graph = state_of(*graph_);
    return s;
  }

  // Each record as the vault places it: prepare, remove the id's entry, commit.
  void place(std::uint32_t id, std::uint32_t r) {
    index_->prepare_insert(marked_id(id), row(data_, kDim, r));
    index_->remove(marked_id(id));
    index_->commit_insert();
  }

  // New ids, half the old ones moved onto new rows, then one id of this
  // batch placed again (or, with `fail_last`, a vector that the index
  // refuses).
  void apply(bool fail_last = false) {
    for (std::uint32_t i = 0; i < kNew; ++i) place(1000 + i, kBase + i);
    for (std::uint32_t i = 0; i < kBase / 2; ++i) place(2 * i, kBase + i % kNew);
    if (fail_last) {
      index_->prepare_insert(marked_id(1000), std::vector<float>(kDim + 1, 0.0f));
    }
    place(1000, 5);
  }

  std::shared_ptr<TinyCodec> codec_;
  std::unique_ptr<IndexPort> index_;
  HierarchicalGraphIndex* graph_ = nullptr;  // index_, when a graph
  std::vector<float> data_;
};

TEST_P(Batch, RollbackRestoresTheIndexAndTheSameStepsGiveTheSameIndexAgain) {
  const State before = state();
  index_->begin_batch(kOperations);
  apply();
  const State batched = state();
  ASSERT_NE(batched, before);
  if (graph_ && GetParam().compaction_ratio > 0.0f) {
    EXPECT_LT(graph_->pending_removals(), kBase / 2);  // the batch did compact
  }
  index_->rollback_batch();
  EXPECT_EQ(state(), before);
  // Without a batch the same steps give the same index, link for link: the
  // rollback gave the level generator back too.
  apply();
  EXPECT_EQ(state(), batched);
}

TEST_P(Batch, FailurePartWayRollsBackAndEndKeepsTheBatch) {
  const State before = state();
  index_->begin_batch(kOperations);
  EXPECT_THROW(apply(true), DimensionMismatch);
  index_->rollback_batch();
  EXPECT_EQ(state(), before);
  if (codec_) {
    // The codec fails a few moves into the batch.
    index_->begin_batch(kOperations);
    codec_->fail_encode_after(kNew + 3);
    EXPECT_ANY_THROW(apply());
    codec_->fail_encode_after(-1);
    index_->rollback_batch();
    EXPECT_EQ(state(), before);
  }

  index_->begin_batch(kOperations);
  apply();
  const State batched = state();
  index_->end_batch();
  EXPECT_EQ(state(), batched);
  index_->rollback_batch();  // no batch open: nothing happens
  EXPECT_EQ(state(), batched);
}

// An id inserted again without its removal is held twice (the exact index
// links the new entry behind the old); once rolled back, the old entry ends
// its id's chain again, so removing the id twice takes one entry.
TEST_P(Batch, RolledBackSecondEntryOfAnIdLeavesOneToRemove) {
  const std::size_t size = index_->size();
  index_->begin_batch(1);
  index_->insert(marked_id(7), row(data_, kDim, kBase));
  EXPECT_EQ(index_->size(), size + 1);
  index_->rollback_batch();
  index_->remove(marked_id(7));
  index_->remove(marked_id(7));
  EXPECT_EQ(index_->size(), size - 1);
  for (const IndexHit& h : index_->search(row(data_, kDim, 7), 5)) EXPECT_NE(h.id, marked_id(7));
}

// A copy added and rolled back leaves its group as it was: once the group's
// head is removed nothing stands for it, and even the narrowest seek skips it.
TEST(GraphBatch, RolledBackCopyLeavesNothingToStandForARemovedHead) {
  GraphParams p;
  p.ef_search = 1;
  p.compaction_ratio = 0.0f;
  HierarchicalGraphIndex g(Metric::euclidean, 2, p, nullptr);
  const std::vector<float> a{0, 0}, b{1, 0}, c{0, 2};
  g.insert(marked_id(0), a);
  g.insert(marked_id(1), b);
  g.insert(marked_id(2), c);
  const GraphState before = state_of(g);
  g.begin_batch(1);
  g.insert(marked_id(3), a);
  EXPECT_EQ(detail::core_of(g).group_ring(0), (std::vector<std::uint32_t>{0, 3}));
  g.rollback_batch();
  EXPECT_EQ(state_of(g), before);
  g.remove(marked_id(0));
  for (std::size_t k : {1u, 2u, 3u}) {
    const auto hits = g.search(a, k);
    ASSERT_FALSE(hits.empty());
    for (const IndexHit& h : hits) EXPECT_NE(h.id, marked_id(0)) << "k " << k;
  }
}

// A batch that removes a group's head and one of its members, adds a copy,
// a near-copy and a copy after it (which goes before the near-copy in the
// ring) and removes the first copy again, then rolls back: every ring is
// as before, and the head stands as a live node again, so once its members
// are erased outside the batch the narrowest seek still finds it.
TEST(GraphBatch, RolledBackRemovalOfAHeadWithMembers) {
  GraphParams p;
  p.ef_search = 1;
  p.compaction_ratio = 0.0f;
  HierarchicalGraphIndex g(Metric::euclidean, 2, p, nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  // near_a is one unit in the last place from a, of normal magnitude.
  const std::vector<float> a{3, 4}, b{1, 0}, c{0, 2}, near_a{std::nextafter(3.0f, 4.0f), 4};
  for (std::uint32_t i = 0; i < 3; ++i) g.insert(marked_id(i), a);
  g.insert(marked_id(3), b);
  g.insert(marked_id(4), c);
  const GraphState before = state_of(g);
  g.begin_batch(5);
  g.remove(marked_id(0));
  g.remove(marked_id(1));
  g.insert(marked_id(5), a);
  g.insert(marked_id(6), near_a);
  EXPECT_TRUE(core.is_near_copy(6));
  g.insert(marked_id(7), a);
  EXPECT_EQ(core.group_ring(0), (std::vector<std::uint32_t>{0, 2, 5, 7, 6}));
  g.remove(marked_id(5));
  EXPECT_EQ(core.group_ring(0), (std::vector<std::uint32_t>{0, 2, 7, 6}));
  g.rollback_batch();
  EXPECT_EQ(state_of(g), before);
  EXPECT_EQ(core.group_ring(0), (std::vector<std::uint32_t>{0, 1, 2}));
  g.remove(marked_id(1));
  g.remove(marked_id(2));
  const auto hits = g.search(a, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, marked_id(0));
}

// A near-copy joins within a batch after the nodes around it were linked,
// and far from all of them (at length 1e6 in 128-d the kernels' rounding
// spans about 4.8): the nodes it would have listed take its head, and a
// rollback gives their lists back as they were.
TEST(GraphBatch, RolledBackNearCopyGivesBackTheLinksToItsHead) {
  constexpr std::uint16_t kWide = 128;
  GraphParams p;
  p.max_connections = 2;
  p.compaction_ratio = 0.0f;
  HierarchicalGraphIndex g(Metric::euclidean, kWide, p, nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  std::vector<float> member(kWide, 0.0f);
  member[0] = 1e6f;
  std::mt19937 rng(41);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  // 60 nodes 4.2 from the member in random directions off the first axis:
  // near-copies of the member, not of each other (about 5.9 apart).
  constexpr std::uint32_t kOthers = 60;
  for (std::uint32_t i = 0; i < kOthers; ++i) {
    std::vector<float> u(kWide, 0.0f);
    float norm = 0.0f;
    for (std::uint16_t j = 1; j < kWide; ++j) norm += (u[j] = noise(rng)) * u[j];
    std::vector<float> v = member;
    for (std::uint16_t j = 1; j < kWide; ++j) v[j] += 4.2f * u[j] / std::sqrt(norm);
    g.insert(marked_id(i), v);
  }
  ASSERT_EQ(core.group_members(), 0u);
  auto listing = [&](std::uint32_t head) {
    std::size_t n = 0;
    for (std::uint32_t i = 0; i < kOthers; ++i) {
      const auto l = core.neighbours(i, 0);
      n += i != head && std::count(l.begin(), l.end(), head) != 0;
    }
    return n;
  };
  std::vector<std::size_t> listed(kOthers);
  for (std::uint32_t i = 0; i < kOthers; ++i) listed[i] = listing(i);
  const GraphState before = state_of(g);
  g.begin_batch(1);
  g.insert(marked_id(kOthers), member);
  ASSERT_TRUE(core.is_near_copy(kOthers));
  const std::uint32_t head = core.group_head(kOthers);
  EXPECT_GT(listing(head), listed[head]);
  EXPECT_TRUE(core.neighbours(kOthers, 0).empty());
  g.rollback_batch();
  EXPECT_EQ(state_of(g), before);
  EXPECT_EQ(listing(head), listed[head]);
}

// A batch ended keeps its changes and stops recording: changes outside a
// batch are never recorded, so the record cannot grow in the steps that
// must not allocate.
TEST(GraphBatch, EndedBatchRecordsNoMore) {
  GraphParams p;
  p.compaction_ratio = 0.0f;
  HierarchicalGraphIndex g(Metric::euclidean, 2, p, nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  const std::vector<float> a{0, 0}, b{1, 0};
  g.insert(marked_id(0), a);
  g.insert(marked_id(1), b);
  g.begin_batch(2);
  g.insert(marked_id(2), a);
  g.remove(marked_id(2));
  EXPECT_EQ(core.group_changes_recorded(), 2u);
  g.end_batch();
  EXPECT_EQ(core.group_changes_recorded(), 0u);
  for (std::uint32_t i = 3; i < 40; ++i) {
    g.insert(marked_id(i), a);
    g.remove(marked_id(i - 1));
  }
  EXPECT_EQ(core.group_changes_recorded(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Batch,
    ::testing::Values(Kind{"exact", false, false, 0.0f}, Kind{"exact_quantized", false, true, 0.0f},
                      Kind{"graph", true, false, 0.0f}, Kind{"graph_quantized", true, true, 0.0f},
                      Kind{"graph_compacting", true, false, 0.2f},
                      Kind{"graph_quantized_compacting", true, true, 0.2f},
                      Kind{"graph_dot", true, false, 0.0f, Metric::dot_product, 2},
                      Kind{"graph_dot_quantized", true, true, 0.0f, Metric::dot_product, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tulvo

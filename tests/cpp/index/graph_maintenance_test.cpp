// Quantized mode of the graph (codes kept, table estimates, re-encoded
// survivors, identical codes), and the guarantee that a failing call leaves
// the graph as it was.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "graph_core.hpp"
#include "index/index_helpers.hpp"
#include "tulvo/index.hpp"

namespace tulvo {
namespace {

using test::clustered;
using test::GraphState;
using test::marked_id;
using test::number_of;
using test::numbers;
using test::ratio;
using test::row;
using test::state_of;
using test::TinyCodec;

TEST(GraphQuantized, KeepsCodesAndReturnsTableEstimates) {
  auto codec = std::make_shared<TinyCodec>(Metric::euclidean, 2);
  HierarchicalGraphIndex g(Metric::euclidean, 2, GraphParams{}, codec);
  EXPECT_EQ(g.type_name(), "graph_quantized");
  g.insert(marked_id(1), std::vector<float>{0.5f, 0.0f});  // code 64, 0
  g.insert(marked_id(2), std::vector<float>{0.1f, 0.0f});  // code 13, 0
  const float q[] = {0.0f, 0.0f};
  const auto hits = g.search(q, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(number_of(hits[0].id), 2u);
  EXPECT_EQ(hits[0].distance, 13.0f / 127.0f);
  EXPECT_EQ(hits[1].distance, 64.0f / 127.0f);
  const auto snap = g.export_snapshot().value();
  EXPECT_EQ(snap.vectors, (std::vector<float>{64.0f / 127.0f, 0.0f, 13.0f / 127.0f, 0.0f}));
  ASSERT_TRUE(snap.pq.has_value());
  EXPECT_EQ(snap.pq->pq_dim, 2u);
  EXPECT_EQ(snap.pq->pq_bits, 0u);
  EXPECT_TRUE(snap.pq->codebook.empty());
  EXPECT_EQ(snap.pq->codes, (std::vector<std::uint8_t>{64, 0, 13, 0}));
}

TEST(GraphQuantized, CompactionReencodesDecodedSurvivors) {
  auto codec = std::make_shared<TinyCodec>(Metric::euclidean, 3);
  HierarchicalGraphIndex g(Metric::euclidean, 3, ratio(0.0f), codec);
  const auto data = clustered(120, 3, 3, 4, true);
  for (std::uint32_t i = 0; i < 120; ++i) g.insert(marked_id(i), row(data, 3, i));
  const auto before = g.export_snapshot().value();
  g.remove(marked_id(0));
  g.vacuum();
  const auto after = g.export_snapshot().value();
  // Decoding and encoding again is stable for this codec: the codes survive.
  EXPECT_EQ(std::vector<RecordID>(before.ids.begin() + 1, before.ids.end()), after.ids);
  EXPECT_EQ(std::vector<std::uint8_t>(before.pq->codes.begin() + 3, before.pq->codes.end()),
            after.pq->codes);
}

// Identical codes behave as identical vectors: a large group of them placed
// first does not close off the records placed after it.
TEST(GraphQuantized, IdenticalCodesDoNotTrapSearches) {
  auto codec = std::make_shared<TinyCodec>(Metric::euclidean, 8);
  HierarchicalGraphIndex g(Metric::euclidean, 8, GraphParams{}, codec);
  ExactIndex exact(Metric::euclidean, 8, codec);
  const auto data = clustered(1600, 8, 8, 21, true);
  std::uint32_t id = 0;
  for (; id < 300; ++id) {
    g.insert(marked_id(id), row(data, 8, 0));
    exact.insert(marked_id(id), row(data, 8, 0));
  }
  for (std::uint32_t i = 1; i < 1500; ++i, ++id) {
    g.insert(marked_id(id), row(data, 8, i));
    exact.insert(marked_id(id), row(data, 8, i));
  }
  std::size_t found = 0;
  for (std::uint32_t q = 1500; q < 1600; ++q) {
    const auto truth = numbers(exact.search(row(data, 8, q), 10));
    for (std::uint32_t n : numbers(g.search(row(data, 8, q), 10))) found += truth.count(n);
  }
  EXPECT_GE(found, 900u);  // recall 0.9 of 1,000
}

// ---------------------------------------------------------------- no half state

TEST(GraphFailures, FailedInsertionChangesNothing) {
  auto codec = std::make_shared<TinyCodec>(Metric::euclidean, 4);
  HierarchicalGraphIndex g(Metric::euclidean, 4, GraphParams{}, codec);
  const auto data = clustered(150, 4, 3, 8, true);
  for (std::uint32_t i = 0; i < 100; ++i) g.insert(marked_id(i), row(data, 4, i));
  const GraphState before = state_of(g);
  // Fails at encoding, then part-way through planning (candidate decodes).
  for (int budget_decode : {-1, 0, 3, 20}) {
    codec->fail_encode_after(budget_decode < 0 ? 0 : -1);
    codec->fail_decode_after(budget_decode);
    EXPECT_THROW(g.insert(marked_id(500), row(data, 4, 120)), std::runtime_error) << budget_decode;
    codec->fail_encode_after(-1);
    codec->fail_decode_after(-1);
    EXPECT_EQ(state_of(g), before) << budget_decode;
  }
  g.insert(marked_id(500), row(data, 4, 120));
  EXPECT_EQ(g.size(), 101u);
}

TEST(GraphFailures, FailedCompactionChangesNothing) {
  auto codec = std::make_shared<TinyCodec>(Metric::euclidean, 4);
  HierarchicalGraphIndex g(Metric::euclidean, 4, ratio(0.5f), codec);
  const auto data = clustered(40, 4, 3, 2, true);
  for (std::uint32_t i = 0; i < 40; ++i) g.insert(marked_id(i), row(data, 4, i));
  for (std::uint32_t i = 0; i < 19; ++i) g.remove(marked_id(i));
  const GraphState before = state_of(g);

  codec->fail_decode_after(10);
  EXPECT_THROW(g.vacuum(), std::runtime_error);
  EXPECT_EQ(state_of(g), before);

  // The twentieth removal reaches the ratio and its compaction fails: the
  // removal stands (the caller may have logged it), the graph is otherwise
  // untouched and the compaction stays pending.
  codec->fail_decode_after(5);
  g.remove(marked_id(19));
  codec->fail_decode_after(-1);
  GraphState removed = before;
  removed.pending = 20;
  removed.tombstones[19] = true;
  removed.snapshot.ids.erase(removed.snapshot.ids.begin());
  removed.snapshot.vectors.erase(removed.snapshot.vectors.begin(),
                                 removed.snapshot.vectors.begin() + 4);
  removed.snapshot.pq->codes.erase(removed.snapshot.pq->codes.begin(),
                                   removed.snapshot.pq->codes.begin() + 4);
  EXPECT_EQ(state_of(g), removed);
  EXPECT_EQ(g.size(), 20u);
  const auto hits = g.search(row(data, 4, 19), 40);
  EXPECT_EQ(hits.size(), 20u);
  EXPECT_EQ(numbers(hits).count(19), 0u);

  // A removal that fails again keeps counting; the next one that succeeds
  // compacts everything pending.
  codec->fail_decode_after(0);
  g.remove(marked_id(20));
  EXPECT_EQ(g.pending_removals(), 21u);
  codec->fail_decode_after(-1);
  g.remove(marked_id(21));
  EXPECT_EQ(g.pending_removals(), 0u);
  EXPECT_EQ(detail::core_of(g).node_count(), 18u);
  EXPECT_EQ(numbers(g.search(row(data, 4, 30), 40)),
            (std::set<std::uint32_t>{22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37,
                                     38, 39}));
}

TEST(GraphFailures, FailedImportChangesNothing) {
  auto codec = std::make_shared<TinyCodec>(Metric::euclidean, 2);
  HierarchicalGraphIndex g(Metric::euclidean, 2, GraphParams{}, codec);
  g.insert(marked_id(1), std::vector<float>{0.2f, 0.3f});
  const GraphState before = state_of(g);
  IndexSnapshot s;
  s.metric = Metric::euclidean;
  s.dimension = 2;
  for (std::uint32_t i = 0; i < 10; ++i) {
    s.ids.push_back(marked_id(10 + i));
    s.vectors.push_back(0.05f * float(i));
    s.vectors.push_back(-0.05f * float(i));
  }
  codec->fail_encode_after(6);
  EXPECT_THROW((void)g.import_snapshot(s), std::runtime_error);
  codec->fail_encode_after(-1);
  EXPECT_EQ(state_of(g), before);
  EXPECT_TRUE(g.import_snapshot(s).has_value());
  EXPECT_EQ(g.size(), 10u);
}

// A compaction or an import that fails part-way leaves the level generator
// as it was too: the insertions after it draw the levels they would have
// drawn without it. The draws to expect are taken from a batch of the same
// insertions, rolled back, which puts the generator back where it was.
TEST(GraphFailures, FailedRebuildLeavesTheLevelDrawsAsTheyWere) {
  for (const bool import : {false, true}) {
    SCOPED_TRACE(import ? "import" : "vacuum");
    auto codec = std::make_shared<TinyCodec>(Metric::euclidean, 4);
    GraphParams p = ratio(0.0f);
    p.max_connections = 2;  // every other node above layer 0: draws that tell runs apart
    HierarchicalGraphIndex g(Metric::euclidean, 4, p, codec);
    const detail::GraphCore& core = detail::core_of(g);
    const auto data = clustered(140, 4, 3, 5, true);
    for (std::uint32_t i = 0; i < 40; ++i) g.insert(marked_id(i), row(data, 4, i));
    for (std::uint32_t i = 0; i < 10; ++i) g.remove(marked_id(i));
    const IndexSnapshot live = g.export_snapshot().value();
    const std::size_t nodes = core.node_count();
    auto insert_more = [&] {
      std::vector<std::int32_t> levels;
      for (std::uint32_t i = 0; i < 100; ++i) {
        g.insert(marked_id(100 + i), row(data, 4, 40 + i));
        levels.push_back(core.node_level(static_cast<std::uint32_t>(nodes + i)));
      }
      return levels;
    };
    g.begin_batch(100);
    const std::vector<std::int32_t> expected = insert_more();
    g.rollback_batch();
    const GraphState before = state_of(g);

    if (import) {
      codec->fail_encode_after(6);
      EXPECT_THROW((void)g.import_snapshot(live), std::runtime_error);
    } else {
      codec->fail_decode_after(10);
      EXPECT_THROW(g.vacuum(), std::runtime_error);
    }
    codec->fail_encode_after(-1);
    codec->fail_decode_after(-1);
    EXPECT_EQ(state_of(g), before);
    EXPECT_EQ(insert_more(), expected);
  }
}

}  // namespace
}  // namespace tulvo

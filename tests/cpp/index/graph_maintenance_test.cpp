// Tombstones, compaction, quantized mode, snapshots, and the guarantee that a
// failing call leaves the graph as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>

#include "index/index_helpers.hpp"
#include "tulvo/index.hpp"

namespace tulvo {
namespace {

using test::clustered;
using test::marked_id;
using test::number_of;
using test::row;
using test::TinyCodec;
using test::GraphState;
using test::state_of;

GraphParams ratio(float r) {
  GraphParams p;
  p.compaction_ratio = r;
  return p;
}

std::set<std::uint32_t> numbers(const std::vector<IndexHit>& hits) {
  std::set<std::uint32_t> out;
  for (const IndexHit& h : hits) out.insert(number_of(h.id));
  return out;
}

// Ten points on a line, x = 0 .. 9.
void fill_line(HierarchicalGraphIndex& g, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) g.insert(marked_id(i), std::vector<float>{float(i)});
}

// ---------------------------------------------------------------- removal

TEST(GraphRemoval, DefaultRatioCompactsAtTwoOfTen) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, GraphParams{}, nullptr);
  fill_line(g, 10);
  g.remove(marked_id(3));
  EXPECT_EQ(g.pending_removals(), 1u);
  EXPECT_EQ(g.size(), 9u);
  g.remove(marked_id(6));
  EXPECT_EQ(g.pending_removals(), 0u);
  EXPECT_EQ(g.size(), 8u);
  EXPECT_EQ(g.node_count(), 8u);
  const float q[] = {4.2f};
  EXPECT_EQ(numbers(g.search(q, 10)), (std::set<std::uint32_t>{0, 1, 2, 4, 5, 7, 8, 9}));
}

// Removal finds each id's newest node through many growths of the id table:
// of an id inserted twice, only the second node is removed.
TEST(GraphRemoval, RemovesTheNewestNodeOfEachId) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(0.0f), nullptr);
  for (std::uint32_t i = 0; i < 3000; ++i) g.insert(marked_id(i), std::vector<float>{float(i)});
  for (std::uint32_t i = 0; i < 3000; i += 3) g.insert(marked_id(i), std::vector<float>{float(i)});
  for (std::uint32_t i = 0; i < 3000; ++i) g.remove(marked_id(i));
  EXPECT_EQ(g.pending_removals(), 3000u);
  EXPECT_EQ(g.size(), 1000u);
  for (std::uint32_t n = 0; n < g.node_count(); ++n)
    EXPECT_EQ(g.is_tombstone(n), !(n < 3000 && number_of(g.node_id(n)) % 3 == 0)) << n;
}

TEST(GraphRemoval, FiveNodesCompactOnTheFirstRemoval) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, GraphParams{}, nullptr);
  fill_line(g, 5);
  g.remove(marked_id(0));
  EXPECT_EQ(g.pending_removals(), 0u);
  EXPECT_EQ(g.node_count(), 4u);
}

TEST(GraphRemoval, RatioZeroDefersUntilVacuum) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(0.0f), nullptr);
  fill_line(g, 10);
  for (std::uint32_t i : {1u, 2u, 3u, 4u, 5u, 6u}) g.remove(marked_id(i));
  EXPECT_EQ(g.pending_removals(), 6u);
  EXPECT_EQ(g.size(), 4u);
  EXPECT_EQ(g.node_count(), 10u);
  const float q[] = {3.0f};
  const auto hits = g.search(q, 10);
  EXPECT_EQ(numbers(hits), (std::set<std::uint32_t>{0, 7, 8, 9}));
  g.vacuum();
  EXPECT_EQ(g.pending_removals(), 0u);
  EXPECT_EQ(g.size(), 4u);
  EXPECT_EQ(g.node_count(), 4u);
  EXPECT_EQ(numbers(g.search(q, 10)), (std::set<std::uint32_t>{0, 7, 8, 9}));
}

TEST(GraphRemoval, RemovingTwiceOrUnknownCountsOnce) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(0.0f), nullptr);
  fill_line(g, 4);
  g.remove(marked_id(2));
  g.remove(marked_id(2));
  g.remove(marked_id(77));
  EXPECT_EQ(g.pending_removals(), 1u);
  EXPECT_EQ(g.size(), 3u);
}

TEST(GraphRemoval, VacuumWithoutTombstonesChangesNothing) {
  HierarchicalGraphIndex g(Metric::euclidean, 2, GraphParams{}, nullptr);
  const auto data = clustered(200, 2, 4, 9, false);
  for (std::uint32_t i = 0; i < 200; ++i) g.insert(marked_id(i), row(data, 2, i));
  const GraphState before = state_of(g);
  g.vacuum();
  EXPECT_EQ(state_of(g), before);
}

TEST(GraphRemoval, TombstonedEntryPointStillStartsSearches) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(0.0f), nullptr);
  fill_line(g, 30);
  const std::int32_t entry = g.entry_point();
  const std::uint32_t entry_record = number_of(g.node_id(static_cast<std::uint32_t>(entry)));
  g.remove(g.node_id(static_cast<std::uint32_t>(entry)));
  EXPECT_EQ(g.entry_point(), entry);
  EXPECT_TRUE(g.is_tombstone(static_cast<std::uint32_t>(entry)));
  const float q[] = {float(entry_record)};
  const auto hits = g.search(q, 29);
  EXPECT_EQ(hits.size(), 29u);
  EXPECT_EQ(numbers(hits).count(entry_record), 0u);
}

TEST(GraphRemoval, RemovingEverythingThenVacuumGivesAnEmptyGraph) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(0.0f), nullptr);
  fill_line(g, 6);
  for (std::uint32_t i = 0; i < 6; ++i) g.remove(marked_id(i));
  EXPECT_EQ(g.size(), 0u);
  const float q[] = {1.0f};
  EXPECT_TRUE(g.search(q, 3).empty());
  g.vacuum();
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.entry_point(), -1);
  EXPECT_EQ(g.max_level(), -1);
  g.insert(marked_id(40), std::vector<float>{2.0f});
  EXPECT_EQ(numbers(g.search(q, 3)), (std::set<std::uint32_t>{40}));
}

TEST(GraphRemoval, RatioOneCompactsOnlyWhenEverythingIsDead) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(1.0f), nullptr);
  fill_line(g, 3);
  g.remove(marked_id(0));
  g.remove(marked_id(1));
  EXPECT_EQ(g.pending_removals(), 2u);
  g.remove(marked_id(2));
  EXPECT_EQ(g.pending_removals(), 0u);
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.entry_point(), -1);
}

// After a compaction the graph answers for the same live records, and new
// insertions link into the rebuilt graph.
TEST(GraphRemoval, CompactionKeepsSearchResults) {
  const std::size_t dim = 8;
  const auto data = clustered(600, dim, 6, 21, false);
  HierarchicalGraphIndex g(Metric::euclidean, dim, ratio(0.0f), nullptr);
  ExactIndex exact(Metric::euclidean, dim, nullptr);
  for (std::uint32_t i = 0; i < 500; ++i) {
    g.insert(marked_id(i), row(data, dim, i));
    exact.insert(marked_id(i), row(data, dim, i));
  }
  for (std::uint32_t i = 0; i < 500; i += 3) {
    g.remove(marked_id(i));
    exact.remove(marked_id(i));
  }
  g.vacuum();
  for (std::uint32_t i = 500; i < 600; ++i) {
    g.insert(marked_id(i), row(data, dim, i));
    exact.insert(marked_id(i), row(data, dim, i));
  }
  EXPECT_EQ(g.size(), exact.size());
  std::size_t found = 0;
  for (std::size_t q = 0; q < 40; ++q) {
    const auto query = row(data, dim, q * 13 + 1);
    const auto truth = numbers(exact.search(query, 10));
    for (std::uint32_t n : numbers(g.search(query, 10))) found += truth.count(n);
  }
  EXPECT_GE(found, 380u);  // recall 0.95 of 400
}

// Tombstones walked but never counted: with the 150 nodes nearest a query
// removed (too few to compact), the search still fills its k from the live
// nodes beyond them.
TEST(GraphRemoval, TombstonesAroundTheQueryCostNoResults) {
  GraphParams p = ratio(0.0f);
  HierarchicalGraphIndex g(Metric::euclidean, 4, p, nullptr);
  ExactIndex exact(Metric::euclidean, 4, nullptr);
  const auto data = clustered(1001, 4, 1, 12, false);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    g.insert(marked_id(i), row(data, 4, i));
    exact.insert(marked_id(i), row(data, 4, i));
  }
  const auto query = row(data, 4, 1000);
  for (const IndexHit& h : exact.search(query, 150)) {
    g.remove(h.id);
    exact.remove(h.id);
  }
  ASSERT_EQ(g.pending_removals(), 150u);
  const auto hits = g.search(query, 10);
  ASSERT_EQ(hits.size(), 10u);
  const auto truth = numbers(exact.search(query, 10));
  std::size_t found = 0;
  for (std::uint32_t n : numbers(hits)) found += truth.count(n);
  EXPECT_GE(found, 9u);
}

// ---------------------------------------------------------------- quantized mode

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

// ---------------------------------------------------------------- identical vectors

// Live nodes that no walk from the entry point over layer-0 links reaches,
// a member of a group of identical vectors being reached with its head.
std::size_t unreachable_live(const HierarchicalGraphIndex& g) {
  std::vector<bool> seen(g.node_count(), false);
  std::vector<std::uint32_t> stack;
  if (g.entry_point() >= 0) {
    stack.push_back(static_cast<std::uint32_t>(g.entry_point()));
    seen[stack.back()] = true;
  }
  while (!stack.empty()) {
    const std::uint32_t n = stack.back();
    stack.pop_back();
    for (const std::uint32_t m : g.neighbours(n, 0)) {
      if (!seen[m]) {
        seen[m] = true;
        stack.push_back(m);
      }
    }
  }
  std::size_t missed = 0;
  for (std::uint32_t n = 0; n < g.node_count(); ++n)
    if (!g.is_tombstone(n) && !seen[g.group_head(n)]) ++missed;
  return missed;
}

struct CopiesCase {
  const char* name;
  Metric metric;
  bool quantized;
  std::size_t groups, group_size;
  bool shuffled;  // else every copy comes before the other vectors
  // Half of each group vector's components are zero, and each copy
  // draws the sign of each zero: copies equal in value, not in bits (a
  // vector negated or masked by ordinary array code).
  bool mixed_zero_signs = false;
  std::uint16_t dim = 16;
  // Each copy moves every component by 0 to 3 units in the last place,
  // either way: near-copies, not copies (a vector computed twice with its
  // rounding in other orders).
  bool near = false;
};

class GraphCopies : public ::testing::TestWithParam<CopiesCase> {};

// Groups of identical vectors (or near-copies) among 1,500 others: every live
// node stays reachable, each member joined its group as what it is (a copy
// or a near-copy), and a seek for a group's vector returns min(k, live
// members) of them, nearest first and in placement order at equal distances,
// through churn (members and others erased and placed again) and a
// compaction.
TEST_P(GraphCopies, EveryLiveNodeStaysReachable) {
  const CopiesCase c = GetParam();
  const std::uint16_t dim = c.dim;
  const std::size_t others = 1500;
  // Unit vectors: under dot product too each group's vector is then the
  // nearest to itself, and the codec's range holds every component.
  auto data = clustered(others + c.groups, dim, 12, 41, true);
  if (c.mixed_zero_signs) {
    for (std::size_t j = 0; j < c.groups; ++j) {
      float* v = data.data() + (others + j) * dim;
      double norm = 0.0;
      for (std::size_t i = 0; i < dim; ++i) {
        if ((i + j) % 2 == 0) v[i] = 0.0f;
        norm += static_cast<double>(v[i]) * v[i];
      }
      for (std::size_t i = 0; i < dim; ++i) v[i] = static_cast<float>(v[i] / std::sqrt(norm));
    }
  }
  std::shared_ptr<TinyCodec> codec;
  if (c.quantized) codec = std::make_shared<TinyCodec>(c.metric, dim);
  HierarchicalGraphIndex g(c.metric, dim, ratio(0.0f), codec);

  // Rows 0 .. others - 1 are the others, row others + j the vector of group j;
  // a record's number is its position in the placement order.
  std::vector<std::uint32_t> order;
  for (std::size_t j = 0; j < c.groups; ++j)
    for (std::size_t i = 0; i < c.group_size; ++i)
      order.push_back(static_cast<std::uint32_t>(others + j));
  for (std::uint32_t r = 0; r < others; ++r) order.push_back(r);
  if (c.shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::vector<std::uint32_t> row_of;
  std::vector<std::vector<float>> placed;  // each number's vector
  std::mt19937 signs(13);
  auto place = [&](std::uint32_t number, std::uint32_t r) {
    std::vector<float> v(row(data, dim, r).begin(), row(data, dim, r).end());
    if (c.mixed_zero_signs && r >= others) {
      for (float& x : v)
        if (x == 0.0f && signs() % 2 == 0) x = -0.0f;
    }
    if (c.near && r >= others) {
      for (float& x : v) {
        const float toward = signs() % 2 ? INFINITY : -INFINITY;
        for (unsigned u = signs() % 4; u > 0; --u) x = std::nextafter(x, toward);
      }
    }
    g.insert(marked_id(number), v);
    if (row_of.size() <= number) {
      row_of.resize(number + 1);
      placed.resize(number + 1);
    }
    row_of[number] = r;
    placed[number] = v;
  };
  for (std::uint32_t n = 0; n < order.size(); ++n) place(n, order[n]);

  std::set<std::uint32_t> erased;
  auto check = [&](const char* when) {
    EXPECT_EQ(unreachable_live(g), 0u) << when;
    for (std::uint32_t node = 0; node < g.node_count(); ++node) {
      if (g.is_tombstone(node)) continue;
      // Others placed again join their removed node as copies.
      const bool member = g.group_head(node) != node;
      const bool copy_row = row_of[number_of(g.node_id(node))] >= others;
      EXPECT_EQ(g.is_near_copy(node), member && copy_row && c.near) << when << " node " << node;
    }
    for (std::size_t j = 0; j < c.groups; ++j) {
      const auto r = static_cast<std::uint32_t>(others + j);
      const auto query = row(data, dim, r);
      // Live, nearest first, in placement order at equal distances.
      std::vector<std::pair<float, std::uint32_t>> by_distance;
      for (std::uint32_t n = 0; n < row_of.size(); ++n)
        if (row_of[n] == r && !erased.count(n))
          by_distance.push_back({distance(c.metric, query, placed[n]), n});
      std::sort(by_distance.begin(), by_distance.end());
      std::vector<std::uint32_t> members;
      for (const auto& [d, n] : by_distance) members.push_back(n);
      for (const std::size_t k : {std::size_t{10}, std::size_t{50}, c.group_size}) {
        std::vector<std::uint32_t> got;
        for (const IndexHit& h : g.search(query, k)) {
          if (row_of[number_of(h.id)] == r) got.push_back(number_of(h.id));
        }
        const std::size_t want = std::min(k, members.size());
        ASSERT_EQ(got, std::vector<std::uint32_t>(members.begin(), members.begin() + want))
            << when << " group " << j << " k " << k;
      }
    }
  };
  check("built");

  // Churn: a third of each group's members and a tenth of the others erased;
  // some of each placed again under their numbers, copies with their vector.
  std::mt19937 rng(8);
  for (std::uint32_t n = 0; n < row_of.size(); ++n) {
    const bool copy = row_of[n] >= others;
    if (rng() % (copy ? 3 : 10) != 0) continue;
    g.remove(marked_id(n));
    erased.insert(n);
  }
  std::uint32_t next = static_cast<std::uint32_t>(row_of.size());
  for (std::uint32_t n : std::vector<std::uint32_t>(erased.begin(), erased.end())) {
    if (rng() % 2 != 0) continue;
    place(next++, row_of[n]);
  }
  check("after churn");
  // Hits of one group come in placement order, which is node order before
  // the rebuild and after it.
  g.vacuum();
  check("after compaction");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GraphCopies,
    ::testing::Values(CopiesCase{"EuclideanTwentyFirst", Metric::euclidean, false, 1, 20, false},
                      CopiesCase{"EuclideanHundredFiftyFirst", Metric::euclidean, false, 1, 150,
                                 false},
                      CopiesCase{"CosineGroupsShuffled", Metric::cosine, false, 5, 100, true},
                      CopiesCase{"DotGroupsFirst", Metric::dot_product, false, 3, 60, false},
                      CopiesCase{"QuantizedGroupsShuffled", Metric::euclidean, true, 4, 80, true},
                      CopiesCase{"QuantizedFiveHundredFirst", Metric::euclidean, true, 1, 500,
                                 false},
                      CopiesCase{"EuclideanMixedZeroSignsFirst", Metric::euclidean, false, 1,
                                 150, false, true},
                      CopiesCase{"CosineMixedZeroSignsShuffled", Metric::cosine, false, 5, 100,
                                 true, true},
                      CopiesCase{"DotMixedZeroSignsFirst", Metric::dot_product, false, 3, 60,
                                 false, true},
                      // Odd dimensions: the last float of a row is read on its own.
                      CopiesCase{"EuclideanMixedZeroSignsOddFirst", Metric::euclidean, false, 1,
                                 150, false, true, 17},
                      CopiesCase{"CosineMixedZeroSignsOddShuffled", Metric::cosine, false, 3, 100,
                                 true, true, 17},
                      CopiesCase{"DotMixedZeroSignsThreeFirst", Metric::dot_product, false, 1,
                                 60, false, true, 3},
                      // Near-copies.
                      CopiesCase{"EuclideanNearFiveHundredFirst", Metric::euclidean, false, 1,
                                 500, false, false, 16, true},
                      CopiesCase{"CosineNearGroupsShuffled", Metric::cosine, false, 5, 100, true,
                                 false, 16, true},
                      CopiesCase{"CosineNearOddFirst", Metric::cosine, false, 2, 150, false,
                                 false, 17, true},
                      CopiesCase{"DotNearGroupsFirst", Metric::dot_product, false, 3, 60, false,
                                 false, 16, true}),
    [](const ::testing::TestParamInfo<CopiesCase>& info) { return std::string(info.param.name); });

// A record placed again and again with its vector unchanged (a counter in its
// metadata): each placement removes the old node and adds one to the same
// group. The removed members leave the group's ring, so a seek that reaches
// the group walks two nodes, not every placement; the tombstones still
// count toward compaction, and the seeks answer as before.
TEST(GraphCopies, ARecordPlacedAgainKeepsItsGroupShort) {
  constexpr std::uint16_t dim = 8;
  const auto data = clustered(400, dim, 6, 17, false);
  HierarchicalGraphIndex g(Metric::euclidean, dim, ratio(0.0f), nullptr);
  for (std::uint32_t i = 0; i < 400; ++i) g.insert(marked_id(i), row(data, dim, i));
  std::vector<std::vector<IndexHit>> before;
  for (std::uint32_t q = 0; q < 400; q += 40) before.push_back(g.search(row(data, dim, q), 10));
  for (int update = 0; update < 2000; ++update) {
    g.remove(marked_id(0));
    g.insert(marked_id(0), row(data, dim, 0));
  }
  EXPECT_EQ(g.pending_removals(), 2000u);
  EXPECT_EQ(g.size(), 400u);
  EXPECT_EQ(g.group_ring(0), (std::vector<std::uint32_t>{0, 2399}));
  EXPECT_EQ(g.group_members(), 1u);
  EXPECT_EQ(g.group_head(1000), 0u);  // a removed member still knows its group
  std::vector<std::vector<IndexHit>> after;
  for (std::uint32_t q = 0; q < 400; q += 40) after.push_back(g.search(row(data, dim, q), 10));
  EXPECT_EQ(after, before);
  // Another record of that vector, then the first one removed again: the
  // group's removed head stands for the one member left.
  g.insert(marked_id(900), row(data, dim, 0));
  EXPECT_EQ(g.group_ring(0), (std::vector<std::uint32_t>{0, 2399, 2400}));
  g.remove(marked_id(0));
  EXPECT_EQ(g.group_ring(0), (std::vector<std::uint32_t>{0, 2400}));
  const auto hits = g.search(row(data, dim, 0), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, marked_id(900));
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
  EXPECT_EQ(g.node_count(), 18u);
  EXPECT_EQ(numbers(g.search(row(data, 4, 30), 40)),
            (std::set<std::uint32_t>{22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,
                                     36, 37, 38, 39}));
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

// ---------------------------------------------------------------- snapshots

TEST(Snapshots, DefaultSnapshot) {
  const IndexSnapshot s;
  EXPECT_EQ(s.kind, IndexSnapshotKind::unknown);
  EXPECT_EQ(s.metric, Metric::cosine);
  EXPECT_EQ(s.dimension, 0);
  EXPECT_TRUE(s.ids.empty());
  EXPECT_TRUE(s.vectors.empty());
  EXPECT_FALSE(s.ivf.has_value());
  EXPECT_FALSE(s.pq.has_value());
  const PqSnapshot pq;
  EXPECT_EQ(pq.codec, quant::CodecId::pq);
  EXPECT_EQ(pq.pq_bits, 0u);
  const IvfSnapshot ivf;
  EXPECT_EQ(ivf.n_lists, 0u);
  EXPECT_EQ(static_cast<int>(IndexSnapshotKind::gpu_distributed), 8);

  // Importing it into an index of dimension 0 and metric cosine empties it.
  ExactIndex exact(Metric::cosine, 0, nullptr);
  exact.insert(marked_id(1), std::vector<float>{});
  EXPECT_TRUE(exact.import_snapshot(s).has_value());
  EXPECT_EQ(exact.size(), 0u);
  HierarchicalGraphIndex graph(Metric::cosine, 0, GraphParams{}, nullptr);
  graph.insert(marked_id(1), std::vector<float>{});
  EXPECT_TRUE(graph.import_snapshot(s).has_value());
  EXPECT_EQ(graph.size(), 0u);
  EXPECT_EQ(graph.entry_point(), -1);
}

TEST(Snapshots, ImportChecksInOrder) {
  ExactIndex exact(Metric::euclidean, 4, nullptr);
  HierarchicalGraphIndex graph(Metric::euclidean, 4, GraphParams{}, nullptr);
  exact.insert(marked_id(1), std::vector<float>{1, 2, 3, 4});
  graph.insert(marked_id(1), std::vector<float>{1, 2, 3, 4});
  struct Case {
    Metric metric;
    std::uint16_t dimension;
    std::size_t floats;  // with 3 ids
    const char* exact_error;
    const char* graph_error;
  };
  const Case cases[] = {
      {Metric::cosine, 5, 15, "snapshot dimension does not match ExactIndex",
       "snapshot dimension does not match HierarchicalGraphIndex"},
      {Metric::cosine, 4, 12, "snapshot metric does not match ExactIndex",
       "snapshot metric does not match HierarchicalGraphIndex"},
      {Metric::euclidean, 4, 11, "snapshot vector payload is not row-major exact data",
       "snapshot vector payload is not row-major graph index data"},
      {Metric::euclidean, 4, 13, "snapshot vector payload is not row-major exact data",
       "snapshot vector payload is not row-major graph index data"},
      {Metric::euclidean, 4, 12, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    IndexSnapshot s;
    s.kind = IndexSnapshotKind::gpu_ivf_pq;  // kind is not looked at
    s.metric = c.metric;
    s.dimension = c.dimension;
    s.ids = {marked_id(7), marked_id(8), marked_id(9)};
    s.vectors.assign(c.floats, 0.5f);
    const auto before_exact = exact.export_snapshot().value();
    const auto before_graph = graph.export_snapshot().value();
    const ImportResult re = exact.import_snapshot(s);
    const ImportResult rg = graph.import_snapshot(s);
    if (c.exact_error == nullptr) {
      EXPECT_TRUE(re.has_value());
      EXPECT_TRUE(rg.has_value());
      EXPECT_EQ(exact.size(), 3u);
      EXPECT_EQ(graph.size(), 3u);
    } else {
      ASSERT_FALSE(re.has_value());
      ASSERT_FALSE(rg.has_value());
      EXPECT_EQ(re.error(), c.exact_error);
      EXPECT_EQ(rg.error(), c.graph_error);
      EXPECT_EQ(exact.export_snapshot().value(), before_exact);
      EXPECT_EQ(graph.export_snapshot().value(), before_graph);
    }
  }
}

TEST(Snapshots, RoundTripsBetweenKindsWithoutTombstones) {
  const std::size_t dim = 3;
  const auto data = clustered(50, dim, 2, 6, false);
  HierarchicalGraphIndex graph(Metric::euclidean, dim, ratio(0.0f), nullptr);
  for (std::uint32_t i = 0; i < 50; ++i) graph.insert(marked_id(i), row(data, dim, i));
  graph.remove(marked_id(10));
  const auto gs = graph.export_snapshot().value();
  EXPECT_EQ(gs.kind, IndexSnapshotKind::graph);
  EXPECT_EQ(gs.metric, Metric::euclidean);
  EXPECT_EQ(gs.dimension, dim);
  ASSERT_EQ(gs.ids.size(), 49u);
  EXPECT_FALSE(gs.pq.has_value());
  EXPECT_FALSE(gs.ivf.has_value());
  std::vector<float> expected;
  for (std::uint32_t i = 0; i < 50; ++i) {
    if (i == 10) continue;
    EXPECT_EQ(gs.ids[i < 10 ? i : i - 1], marked_id(i));
    const auto r = row(data, dim, i);
    expected.insert(expected.end(), r.begin(), r.end());
  }
  EXPECT_EQ(gs.vectors, expected);

  ExactIndex exact(Metric::euclidean, dim, nullptr);
  ASSERT_TRUE(exact.import_snapshot(gs).has_value());
  auto es = exact.export_snapshot().value();
  EXPECT_EQ(es.kind, IndexSnapshotKind::exact);
  EXPECT_EQ(es.ids, gs.ids);
  EXPECT_EQ(es.vectors, gs.vectors);

  HierarchicalGraphIndex again(Metric::euclidean, dim, GraphParams{}, nullptr);
  ASSERT_TRUE(again.import_snapshot(es).has_value());
  EXPECT_EQ(again.export_snapshot().value().vectors, gs.vectors);
  EXPECT_EQ(again.pending_removals(), 0u);

  // Duplicate ids import as duplicates.
  es.ids[1] = es.ids[0];
  ASSERT_TRUE(again.import_snapshot(es).has_value());
  EXPECT_EQ(again.size(), 49u);
}

TEST(Snapshots, EmptyExports) {
  auto codec = std::make_shared<TinyCodec>(Metric::dot_product, 2);
  HierarchicalGraphIndex graph(Metric::dot_product, 2, GraphParams{}, codec);
  ExactIndex exact(Metric::dot_product, 2, codec);
  for (const ExportResult& r : {graph.export_snapshot(), exact.export_snapshot()}) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value().metric, Metric::dot_product);
    EXPECT_EQ(r.value().dimension, 2);
    EXPECT_TRUE(r.value().ids.empty());
    EXPECT_TRUE(r.value().vectors.empty());
    ASSERT_TRUE(r.value().pq.has_value());
    EXPECT_TRUE(r.value().pq->codes.empty());
  }
  // Through the transfer interface the same implementations answer.
  const IndexTransferPort& port = graph;
  EXPECT_EQ(port.export_snapshot().value().kind, IndexSnapshotKind::graph);
}

}  // namespace
}  // namespace tulvo

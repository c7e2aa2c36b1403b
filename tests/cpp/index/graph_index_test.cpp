#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "graph_core.hpp"
#include "index/index_helpers.hpp"
#include "tulvo/index.hpp"

namespace tulvo {
namespace {

using test::clustered;
using test::marked_id;
using test::number_of;
using test::row;

GraphParams params_with(std::size_t m, float ratio = 0.2f) {
  GraphParams p;
  p.max_connections = m;
  p.compaction_ratio = ratio;
  return p;
}

std::vector<std::uint32_t> numbers(const std::vector<IndexHit>& hits) {
  std::vector<std::uint32_t> out;
  for (const IndexHit& h : hits) out.push_back(number_of(h.id));
  return out;
}

void fill(HierarchicalGraphIndex& g, const std::vector<float>& data, std::size_t dim) {
  for (std::size_t i = 0; i < data.size() / dim; ++i)
    g.insert(marked_id(static_cast<std::uint32_t>(i)), row(data, dim, i));
}

// ---------------------------------------------------------------- pure arithmetic

TEST(GraphLevels, LevelMultiplier) {
  EXPECT_EQ(graph_level_mult(16), 0.36067376022224085);
  const double half_ln2_inverse = 1.0 / std::log(2.0);
  for (std::size_t m : {0u, 1u, 2u}) EXPECT_EQ(graph_level_mult(m), half_ln2_inverse) << m;
}

TEST(GraphLevels, WorkedDraws) {
  struct Case {
    std::uint32_t a, b;
    std::int32_t level;
  };
  const Case cases[] = {
      {0, 0x80000000u, 0},  // u = 1/2
      {0, 0x10000000u, 1},  // u = 1/16
      {0, 0x00100000u, 2},  // u = 2^-12: 2.9999999999999996 truncates to 2
      {0, 0, 255},          // u = 0 clamps to 2^-1022: 1022 ln2 / (4 ln2) = 255.5
      // u rounds to exactly 1 and is clamped below it: -ln(1 - 2^-53) is tiny.
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0},
  };
  const double mult = graph_level_mult(16);
  for (const Case& c : cases)
    EXPECT_EQ(graph_level_from_draws(c.a, c.b, mult), c.level) << c.a << " " << c.b;
  // With M = 2 the same clamp gives trunc(1022) = 1022: there is no cap.
  EXPECT_EQ(graph_level_from_draws(0, 0, graph_level_mult(2)), 1022);
}

// P(level >= l) = 16^-l for M = 16, checked on draws from the same generator.
TEST(GraphLevels, DistributionFollowsOneOverM) {
  std::mt19937 rng(12345);
  const double mult = graph_level_mult(16);
  const int draws = 200000;
  int at_least1 = 0, at_least2 = 0, top = 0;
  for (int i = 0; i < draws; ++i) {
    const std::uint32_t a = rng();
    const std::uint32_t b = rng();
    const std::int32_t level = graph_level_from_draws(a, b, mult);
    at_least1 += level >= 1;
    at_least2 += level >= 2;
    top = std::max(top, level);
  }
  EXPECT_NEAR(at_least1 / double(draws), 1.0 / 16, 0.003);
  EXPECT_NEAR(at_least2 / double(draws), 1.0 / 256, 0.0008);
  EXPECT_LE(top, 255);
}

TEST(GraphCompaction, TriggerTable) {
  struct Case {
    float ratio;
    std::size_t removals, nodes;
    bool compacts;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0.2f, 1, 10, false}, {0.2f, 2, 10, true},   // 2/10 equals 0.2f
      {0.2f, 1, 5, true},   {1.0f, 9, 10, false},  {1.0f, 10, 10, true},
      {1.5f, 10, 10, false}, {0.0f, 10, 10, false}, {-0.5f, 10, 10, false},
      {nan, 10, 10, false}, {0.2f, 0, 0, false},
      // 3/10 in float rounds to the float nearest 0.3, which is 0.3f.
      {0.3f, 3, 10, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(graph_should_compact(c.ratio, c.removals, c.nodes), c.compacts)
        << c.ratio << " " << c.removals << "/" << c.nodes;
}

// ---------------------------------------------------------------- construction

TEST(GraphIndex, EmptyAndSingleNode) {
  HierarchicalGraphIndex g(Metric::euclidean, 2, GraphParams{}, nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  const float q[] = {5, 5};
  EXPECT_TRUE(g.search(q, 3).empty());
  EXPECT_EQ(g.size(), 0u);
  EXPECT_EQ(g.type_name(), "graph");
  EXPECT_EQ(core.entry_point(), -1);
  EXPECT_EQ(core.max_level(), -1);

  g.insert(marked_id(4), std::vector<float>{1, 1});
  EXPECT_EQ(core.entry_point(), 0);
  EXPECT_EQ(core.max_level(), core.node_level(0));
  const auto hits = g.search(q, 3);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(number_of(hits[0].id), 4u);
  EXPECT_EQ(hits[0].distance, std::sqrt(32.0f));
  EXPECT_TRUE(g.search(q, 0).empty());
}

TEST(GraphIndex, WrongLengthsAreRefused) {
  HierarchicalGraphIndex g(Metric::euclidean, 3, GraphParams{}, nullptr);
  std::vector<float> long_vector(3 + 65536, 1.0f);
  try {
    g.insert(marked_id(1), long_vector);
    FAIL() << "no throw";
  } catch (const DimensionMismatch& e) {
    EXPECT_STREQ(e.what(), "vector dimension does not match index");
  }
  EXPECT_EQ(detail::core_of(g).node_count(), 0u);
  const float q[] = {1, 2};
  EXPECT_THROW(g.search(q, 1), DimensionMismatch);
}

// Points on a line, M = 1 (two links on layer 0), derived by hand:
//   x0 = 0, x1 = 10, x2 = 11: n2 selects n1; n0 is occluded (|x0 - x1| = 10 < 11).
//   x3 = 10.5: candidates n1 (0.5), n2 (0.5, after n1 by number), n0; both n1
//     and n2 are kept; n1's list [0, 2, 3] overflows: by distance from x1 n3
//     (0.5), n2 (1), n0 (10). From the farthest: no nearer entry is nearer
//     to n0 than x1 is, so n0 stays; n3 is nearer to n2 (0.5) than x1 is (1),
//     so n2 goes: [3, 0]. Cut nearest-first, n0 would be listed by nothing.
//   x4 = 12.5: n2 is selected, n3, n1 and n0 are occluded by n2; n2's list
//     [1, 3, 4] overflows. n4 (1.5) is its farthest entry and covered by
//     neither n3 (2) nor n1 (2.5); n1 is covered by n3 (0.5 < 1) and goes:
//     [3, 4]. Cut nearest-first, no list would hold n4.
TEST(GraphIndex, SelectionAndCoveredFirstPruningByHand) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, params_with(1), nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  for (float x : {0.0f, 10.0f, 11.0f, 10.5f, 12.5f})
    g.insert(marked_id(static_cast<std::uint32_t>(core.node_count())), std::vector<float>{x});
  using L = std::vector<std::uint32_t>;
  EXPECT_EQ(core.neighbours(0, 0), (L{1}));
  EXPECT_EQ(core.neighbours(1, 0), (L{3, 0}));
  EXPECT_EQ(core.neighbours(2, 0), (L{3, 4}));
  EXPECT_EQ(core.neighbours(3, 0), (L{1, 2}));
  EXPECT_EQ(core.neighbours(4, 0), (L{2}));
}

// Under dot product (distance -a.b), M = 1 (layer-0 lists hold two), derived
// by hand; layer 0 stays connected both ways before the last insertion, so
// every node is a candidate whatever the levels:
//   x0 = (3, -3), x1 = (2, 2): n1 selects n0.
//   x2 = (2, -1): n0 (-9) and n1 (-2; x1.x0 = 0 is not above x1.x2 = 2).
//   x3 = (-3, -2): n0 (3) is selected; n2 (4) and n1 (10) are occluded by n0.
//     n0's list [1, 2, 3] is cut back. By distance from x0: n2 -9, n1 0,
//     n3 3. From the farthest: n3 is nearer to x0 than to n2 (4) or n1 (10),
//     so it stays; n1 is nearer to n2 (-2) than to x0 (0), so n1 goes and is
//     still reached through n2. Cutting the farthest would have dropped n3,
//     the only link to x3. (n3's list is not filled up with candidates left
//     out: with M = 1 that stops at M + M/2 = 1 entry.)
TEST(GraphIndex, DotProductCutBackByHand) {
  HierarchicalGraphIndex g(Metric::dot_product, 2, params_with(1), nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  for (const auto& x : {std::vector<float>{3, -3}, std::vector<float>{2, 2},
                        std::vector<float>{2, -1}, std::vector<float>{-3, -2}})
    g.insert(marked_id(static_cast<std::uint32_t>(core.node_count())), x);
  using L = std::vector<std::uint32_t>;
  EXPECT_EQ(core.neighbours(0, 0), (L{2, 3}));
  EXPECT_EQ(core.neighbours(1, 0), (L{0, 2}));
  EXPECT_EQ(core.neighbours(2, 0), (L{0, 1}));
  EXPECT_EQ(core.neighbours(3, 0), (L{0}));
}

// Ties under dot product, M = 2 (layer-0 lists hold four), by hand: n0..n4 =
// e0 + e_i / 4 (i = 1..5), every product between two of them exactly 1, so
// none occludes another and after n4 each lists the other four. x5 = e0 / 2
// + 3 e7 / 4 is at -0.5 from each: it selects n0 (the others are nearer to
// n0, -1, than to x5) and is topped up with n1 and n2. n0's list [1, 2, 3,
// 4, 5] is cut back: n2, n3 and n4 tie with n1 (as far from n0, and no
// farther from n1 than from n0), so they go and x5 stays. Giving up the
// farthest entry instead dropped x5, which nothing else on layer 0 lists.
TEST(GraphIndex, DotProductTiesGoFirstByHand) {
  constexpr std::uint16_t dim = 8;
  HierarchicalGraphIndex g(Metric::dot_product, dim, params_with(2), nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  for (std::size_t i = 1; i <= 6; ++i) {
    std::vector<float> x(dim, 0.0f);
    x[0] = i <= 5 ? 1.0f : 0.5f;
    x[i <= 5 ? i : 7] = i <= 5 ? 0.25f : 0.75f;
    g.insert(marked_id(static_cast<std::uint32_t>(core.node_count())), x);
  }
  using L = std::vector<std::uint32_t>;
  EXPECT_EQ(core.neighbours(0, 0), (L{1, 5}));
  EXPECT_EQ(core.neighbours(1, 0), (L{0, 2, 3, 4}));
  EXPECT_EQ(core.neighbours(5, 0), (L{0, 1, 2}));
  std::vector<float> q(dim, 0.0f);
  q[7] = 1.0f;
  EXPECT_EQ(numbers(g.search(q, 1)), (L{5}));
}

// Above layer 0 under dot product every list with room lists each node that
// lists it: the nodes a new node's list is topped up with take it too where
// they can. Without that, a cluster of ties placed first (here e0 + e_i / 4)
// listed only itself on the upper layers, and a greedy descent that started
// in it, at an entry point among the ties, ended there. With M = 40 about
// 15 of the 600 nodes lie above layer 0; a list fills only on a layer of more
// than 40 nodes (with M = 32 that came up about once in 300 builds, when the
// fill filled every list and left nothing to weigh), so upper lists have room
// and every upper link must go both ways.
TEST(GraphIndex, DotProductUpperListsWithRoomListBack) {
  constexpr std::size_t dim = 64, ties = 40, m = 40;
  auto data = clustered(600, dim, 6, 13, false);
  for (std::size_t i = 0; i < ties; ++i) {
    float* to = data.data() + i * dim;
    std::fill(to, to + dim, 0.0f);
    to[0] = 1.0f;
    to[1 + i] = 0.25f;
  }
  HierarchicalGraphIndex g(Metric::dot_product, dim, params_with(m), nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  fill(g, data, dim);
  std::size_t weighed = 0;
  for (std::uint32_t a = 0; a < core.node_count(); ++a)
    for (std::int32_t l = 1; l <= core.node_level(a); ++l)
      for (std::uint32_t b : core.neighbours(a, l)) {
        const auto back = core.neighbours(b, l);
        if (back.size() >= m) continue;
        ++weighed;
        EXPECT_NE(std::find(back.begin(), back.end(), a), back.end())
            << a << " lists " << b << " on layer " << l;
      }
  EXPECT_GT(weighed, 0u);
}

// The occlusion test is strict: B at (0.5, 1) is as far from A at (1, 0) as
// from the new node at the origin (both 1.25 squared), so it stays.
TEST(GraphIndex, OcclusionIsStrict) {
  HierarchicalGraphIndex g(Metric::euclidean, 2, params_with(1), nullptr);
  g.insert(marked_id(0), std::vector<float>{1.0f, 0.0f});
  g.insert(marked_id(1), std::vector<float>{0.5f, 1.0f});
  g.insert(marked_id(2), std::vector<float>{0.0f, 0.0f});
  EXPECT_EQ(detail::core_of(g).neighbours(2, 0), (std::vector<std::uint32_t>{0, 1}));
}

TEST(GraphIndex, IdenticalVectorsComeBackInInsertionOrder) {
  HierarchicalGraphIndex g(Metric::euclidean, 3, GraphParams{}, nullptr);
  for (std::uint32_t i = 0; i < 12; ++i) g.insert(marked_id(100 + i), std::vector<float>{1, 2, 3});
  const float q[] = {1, 2, 4};
  const auto hits = g.search(q, 12);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < 12; ++i) expected.push_back(100 + i);
  EXPECT_EQ(numbers(hits), expected);
  for (const IndexHit& h : hits) EXPECT_EQ(h.distance, 1.0f);
}

// Two groups at one distance from the query: their members interleave by
// insertion order, not group by group.
TEST(GraphIndex, TiesAcrossGroupsComeInInsertionOrder) {
  HierarchicalGraphIndex g(Metric::euclidean, 2, GraphParams{}, nullptr);
  for (std::uint32_t i = 0; i < 6; ++i)
    g.insert(marked_id(i), std::vector<float>{i % 2 == 0 ? 1.0f : -1.0f, 0.0f});
  const float q[] = {0, 0};
  EXPECT_EQ(numbers(g.search(q, 3)), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(numbers(g.search(q, 6)), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(GraphIndex, DuplicateIdIsTwoLiveNodes) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, params_with(16, 0.0f), nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  g.insert(marked_id(5), std::vector<float>{1});
  g.insert(marked_id(5), std::vector<float>{2});
  EXPECT_EQ(g.size(), 2u);
  const float q[] = {0};
  EXPECT_EQ(numbers(g.search(q, 5)), (std::vector<std::uint32_t>{5, 5}));
  // The id maps to the newer node: removing it tombstones node 1.
  g.remove(marked_id(5));
  EXPECT_TRUE(core.is_tombstone(1));
  EXPECT_FALSE(core.is_tombstone(0));
}

// Structural invariants after many insertions, for small and large M (large M
// starts with narrow slots that widen as the graph grows).
TEST(GraphIndex, ListBoundsAndInvariants) {
  for (std::size_t m : {2u, 4u, 16u, 100u}) {
    const std::size_t dim = 6;
    const auto data = clustered(m == 100 ? 300 : 700, dim, 8, 7, false);
    HierarchicalGraphIndex g(Metric::euclidean, dim, params_with(m), nullptr);
    const detail::GraphCore& core = detail::core_of(g);
    fill(g, data, dim);
    std::int32_t top = -1;
    for (std::uint32_t n = 0; n < core.node_count(); ++n) {
      top = std::max(top, core.node_level(n));
      for (std::int32_t l = 0; l <= core.node_level(n); ++l) {
        const auto list = core.neighbours(n, l);
        EXPECT_LE(list.size(), l == 0 ? 2 * m : m) << "M " << m;
        std::set<std::uint32_t> distinct(list.begin(), list.end());
        EXPECT_EQ(distinct.size(), list.size());
        for (std::uint32_t e : list) {
          ASSERT_LT(e, core.node_count());
          EXPECT_NE(e, n);
          EXPECT_GE(core.node_level(e), l);  // a node reached on layer l has that list
        }
      }
    }
    EXPECT_EQ(core.max_level(), top);
    EXPECT_EQ(core.node_level(static_cast<std::uint32_t>(core.entry_point())), top);
  }
}

TEST(GraphIndex, ZeroConnectionsMakesNoLinks) {
  const std::size_t dim = 4;
  const auto data = clustered(60, dim, 3, 11, false);
  HierarchicalGraphIndex g(Metric::euclidean, dim, params_with(0), nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  fill(g, data, dim);
  for (std::uint32_t n = 0; n < core.node_count(); ++n)
    for (std::int32_t l = 0; l <= core.node_level(n); ++l)
      EXPECT_TRUE(core.neighbours(n, l).empty());
  const auto hits = g.search(row(data, dim, 5), 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, core.node_id(static_cast<std::uint32_t>(core.entry_point())));
}

// Graph distances are the exact kernels' distances, bit for bit, whatever
// batch shape scored them.
TEST(GraphIndex, DistancesEqualExactDistances) {
  const std::size_t dim = 13;  // exercises the fused tail
  const auto data = clustered(400, dim, 5, 3, true);
  for (Metric metric : {Metric::cosine, Metric::euclidean, Metric::dot_product}) {
    HierarchicalGraphIndex g(metric, dim, GraphParams{}, nullptr);
    fill(g, data, dim);
    for (std::size_t q = 0; q < 20; ++q) {
      const auto query = row(data, dim, q * 17);
      for (const IndexHit& h : g.search(query, 10)) {
        const float expected = distance(metric, query, row(data, dim, number_of(h.id)));
        EXPECT_EQ(h.distance, expected);
      }
    }
  }
}

// ---------------------------------------------------------------- recall

// The exact index is the oracle. Several independent builds, each must reach
// 0.95 on average; a well-built graph of this size sits near 0.99.
TEST(GraphIndex, RecallAtDefaultsOnClusteredData) {
  const std::size_t n = 1500, dim = 20, queries = 40, k = 10;
  for (Metric metric : {Metric::euclidean, Metric::cosine}) {
    for (std::uint32_t build = 0; build < 2; ++build) {
      const auto all = clustered(n + queries, dim, 20, 100 + build, metric == Metric::cosine);
      const std::vector<float> data(all.begin(), all.begin() + n * dim);
      HierarchicalGraphIndex g(metric, dim, GraphParams{}, nullptr);
      ExactIndex exact(metric, dim, nullptr);
      fill(g, data, dim);
      for (std::size_t i = 0; i < n; ++i)
        exact.insert(marked_id(static_cast<std::uint32_t>(i)), row(data, dim, i));
      std::size_t found = 0;
      for (std::size_t q = 0; q < queries; ++q) {
        const auto query = row(all, dim, n + q);
        std::vector<std::uint32_t> truth;
        for (const IndexHit& h : exact.search(query, k)) truth.push_back(number_of(h.id));
        found += test::overlap(g.search(query, k), truth);
      }
      const double recall = double(found) / double(queries * k);
      EXPECT_GE(recall, 0.95) << to_string(metric) << " build " << build;
    }
  }
}

// Dot products of huge vectors are NaN; insertion and search must stay in
// bounds (the sanitizer build checks) and order NaN after numbers.
TEST(GraphIndex, NaNDistancesAreHandled) {
  const float big = std::numeric_limits<float>::max();
  const std::size_t dim = 4;
  HierarchicalGraphIndex g(Metric::dot_product, dim, params_with(4), nullptr);
  std::mt19937 rng(5);
  for (std::uint32_t i = 0; i < 300; ++i) {
    if (i % 4 == 0) {
      g.insert(marked_id(i), std::vector<float>{big, -big, big, -big});
    } else {
      g.insert(marked_id(i), std::vector<float>{float(rng() % 100), float(rng() % 100), 1, 1});
    }
  }
  const float q[] = {2, 2, 2, 2};
  const auto hits = g.search(q, 300);
  EXPECT_LE(hits.size(), 300u);
  bool seen_nan = false;
  for (const IndexHit& h : hits) {
    if (std::isnan(h.distance)) seen_nan = true;
    else EXPECT_FALSE(seen_nan) << "number after NaN";
  }
}

}  // namespace
}  // namespace tulvo

// Groups of copies and near-copies in the graph: every live node stays
// reachable, each member joins as what it is, and seeks return a group's live
// members nearest first, through churn and compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph_core.hpp"
#include "index/index_helpers.hpp"
#include "tulvo/index.hpp"

namespace tulvo {
namespace {

using test::clustered;
using test::marked_id;
using test::number_of;
using test::ratio;
using test::row;
using test::TinyCodec;

// Live nodes that no walk from the entry point over layer-0 links reaches,
// a member of a group of identical vectors being reached with its head.
std::size_t unreachable_live(const HierarchicalGraphIndex& g) {
  const detail::GraphCore& core = detail::core_of(g);
  std::vector<bool> seen(core.node_count(), false);
  std::vector<std::uint32_t> stack;
  if (core.entry_point() >= 0) {
    stack.push_back(static_cast<std::uint32_t>(core.entry_point()));
    seen[stack.back()] = true;
  }
  while (!stack.empty()) {
    const std::uint32_t n = stack.back();
    stack.pop_back();
    for (const std::uint32_t m : core.neighbours(n, 0)) {
      if (!seen[m]) {
        seen[m] = true;
        stack.push_back(m);
      }
    }
  }
  std::size_t missed = 0;
  for (std::uint32_t n = 0; n < core.node_count(); ++n)
    if (!core.is_tombstone(n) && !seen[core.group_head(n)]) ++missed;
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
  const detail::GraphCore& core = detail::core_of(g);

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
    for (std::uint32_t node = 0; node < core.node_count(); ++node) {
      if (core.is_tombstone(node)) continue;
      // Others placed again join their removed node as copies.
      const bool member = core.group_head(node) != node;
      const bool copy_row = row_of[number_of(core.node_id(node))] >= others;
      EXPECT_EQ(core.is_near_copy(node), member && copy_row && c.near) << when << " node " << node;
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
    ::testing::Values(
        CopiesCase{"EuclideanTwentyFirst", Metric::euclidean, false, 1, 20, false},
        CopiesCase{"EuclideanHundredFiftyFirst", Metric::euclidean, false, 1, 150, false},
        CopiesCase{"CosineGroupsShuffled", Metric::cosine, false, 5, 100, true},
        CopiesCase{"DotGroupsFirst", Metric::dot_product, false, 3, 60, false},
        CopiesCase{"QuantizedGroupsShuffled", Metric::euclidean, true, 4, 80, true},
        CopiesCase{"QuantizedFiveHundredFirst", Metric::euclidean, true, 1, 500, false},
        CopiesCase{"EuclideanMixedZeroSignsFirst", Metric::euclidean, false, 1, 150, false, true},
        CopiesCase{"CosineMixedZeroSignsShuffled", Metric::cosine, false, 5, 100, true, true},
        CopiesCase{"DotMixedZeroSignsFirst", Metric::dot_product, false, 3, 60, false, true},
        // Odd dimensions: the last float of a row is read on its own.
        CopiesCase{"EuclideanMixedZeroSignsOddFirst", Metric::euclidean, false, 1, 150, false, true,
                   17},
        CopiesCase{"CosineMixedZeroSignsOddShuffled", Metric::cosine, false, 3, 100, true, true,
                   17},
        CopiesCase{"DotMixedZeroSignsThreeFirst", Metric::dot_product, false, 1, 60, false, true,
                   3},
        // Near-copies.
        CopiesCase{"EuclideanNearFiveHundredFirst", Metric::euclidean, false, 1, 500, false, false,
                   16, true},
        CopiesCase{"CosineNearGroupsShuffled", Metric::cosine, false, 5, 100, true, false, 16,
                   true},
        CopiesCase{"CosineNearOddFirst", Metric::cosine, false, 2, 150, false, false, 17, true},
        CopiesCase{"DotNearGroupsFirst", Metric::dot_product, false, 3, 60, false, false, 16,
                   true}),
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
  const detail::GraphCore& core = detail::core_of(g);
  for (std::uint32_t i = 0; i < 400; ++i) g.insert(marked_id(i), row(data, dim, i));
  std::vector<std::vector<IndexHit>> before;
  for (std::uint32_t q = 0; q < 400; q += 40) before.push_back(g.search(row(data, dim, q), 10));
  for (int update = 0; update < 2000; ++update) {
    g.remove(marked_id(0));
    g.insert(marked_id(0), row(data, dim, 0));
  }
  EXPECT_EQ(g.pending_removals(), 2000u);
  EXPECT_EQ(g.size(), 400u);
  EXPECT_EQ(core.group_ring(0), (std::vector<std::uint32_t>{0, 2399}));
  EXPECT_EQ(core.group_members(), 1u);
  EXPECT_EQ(core.group_head(1000), 0u);  // a removed member still knows its group
  std::vector<std::vector<IndexHit>> after;
  for (std::uint32_t q = 0; q < 400; q += 40) after.push_back(g.search(row(data, dim, q), 10));
  EXPECT_EQ(after, before);
  // Another record of that vector, then the first one removed again: the
  // group's removed head stands for the one member left.
  g.insert(marked_id(900), row(data, dim, 0));
  EXPECT_EQ(core.group_ring(0), (std::vector<std::uint32_t>{0, 2399, 2400}));
  g.remove(marked_id(0));
  EXPECT_EQ(core.group_ring(0), (std::vector<std::uint32_t>{0, 2400}));
  const auto hits = g.search(row(data, dim, 0), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, marked_id(900));
}

}  // namespace
}  // namespace tulvo

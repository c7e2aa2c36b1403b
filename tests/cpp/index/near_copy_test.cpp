// The near-copy rule at its edges: which pairs a graph groups (within 0.6
// and outside 2 times the tolerance, at unit length and off it, pairs that
// only one of the two inner-product sides refuses, lengths whose squares
// overflow or underflow the kernels), and seeks that must
// return a member wherever it is among the nearest: a member nearer than
// every head found, a group whose copies come before and after a
// near-copy, a near-copy of a head that is not itself among the nearest,
// and a group of a few near contents each placed many times, whose seeks
// score each content once through removals and a rollback.
// Expected hits come from a brute-force scan of the same vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "graph_core.hpp"
#include "index/index_helpers.hpp"
#include "tulvo/index.hpp"

namespace tulvo {
namespace {

using test::marked_id;
using test::number_of;

double rounding(std::size_t dim) { return static_cast<double>(dim / 4 + 8) * 0x1p-24; }

double length(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// A random unit direction, and a unit direction orthogonal to it.
std::pair<std::vector<double>, std::vector<double>> directions(std::size_t dim,
                                                               std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<double> a(dim), b(dim);
  for (auto& x : a) x = n(rng);
  for (auto& x : b) x = n(rng);
  const double la = length(a);
  for (auto& x : a) x /= la;
  double dot = 0;
  for (std::size_t i = 0; i < dim; ++i) dot += a[i] * b[i];
  for (std::size_t i = 0; i < dim; ++i) b[i] -= dot * a[i];
  const double lb = length(b);
  for (auto& x : b) x /= lb;
  return {a, b};
}

std::vector<float> to_floats(const std::vector<double>& v) {
  return std::vector<float>(v.begin(), v.end());
}

// How the second vector of a pair is made from the first, v = length * a.
// The tolerance on |v - c| across v's direction is 2 r |v| under euclidean
// (r (|v| + |c|)) and sqrt(2 r) |v| under the inner products (c . c - v . c
// = t^2 against r (|v|^2 + |c|^2)); along it, 2 r under every metric.
enum class Shape {
  across,     // v + t b, t = factor (on t, or t^2 for the inner products) of the tolerance
  along,      // v (1 + factor * 2 r): longer, same direction
  same_dot,   // v + t b with t^2 = 4 r |v|^2: v . c = v . v, c . c larger
  same_self,  // c . (c - v) = 0, |v - c|^2 = 4 r |v|^2: c . c = v . c
  ulp,        // v with its first component one unit in the last place away
};

struct PairCase {
  const char* name;
  Metric metric;
  std::size_t dim;
  double length;
  Shape shape;
  double factor;
  bool near;  // whether the graph must group the pair
};

std::pair<std::vector<float>, std::vector<float>> make_pair_of(const PairCase& c) {
  auto [a, b] = directions(c.dim, 7);
  std::vector<double> v(c.dim), w(c.dim);
  for (std::size_t i = 0; i < c.dim; ++i) v[i] = c.length * a[i];
  const double r = rounding(c.dim);
  for (std::size_t i = 0; i < c.dim; ++i) {
    switch (c.shape) {
      case Shape::across: {
        const double t = c.metric == Metric::euclidean ? c.factor * 2 * r
                                                       : std::sqrt(c.factor * 2 * r);
        w[i] = v[i] + t * c.length * b[i];
        break;
      }
      case Shape::along:
        w[i] = v[i] * (1 + c.factor * 2 * r);
        break;
      case Shape::same_dot:
        w[i] = v[i] + 2 * std::sqrt(r) * c.length * b[i];
        break;
      case Shape::same_self: {
        // c = |v| cos(t) (cos(t) a + sin(t) b), sin(t)^2 = 4 r.
        const double s = 2 * std::sqrt(r), co = std::sqrt(1 - s * s);
        w[i] = c.length * co * (co * a[i] + s * b[i]);
        break;
      }
      case Shape::ulp:
        w[i] = v[i];
        break;
    }
  }
  auto vf = to_floats(v), wf = to_floats(w);
  if (c.shape == Shape::ulp) wf[0] = std::nextafter(vf[0], INFINITY);
  return {vf, wf};
}

class NearCopyPairs : public ::testing::TestWithParam<PairCase> {};

// The second vector joins the first one's group exactly when the rule says
// so, and seeks from anywhere (the pair's own vectors and random queries)
// return both at their own distances, nearest first, as a scan does.
TEST_P(NearCopyPairs, GroupedExactlyWithinTheTolerance) {
  const PairCase c = GetParam();
  const auto [v, w] = make_pair_of(c);
  ASSERT_NE(v, w);
  HierarchicalGraphIndex g(c.metric, static_cast<std::uint16_t>(c.dim), GraphParams{}, nullptr);
  g.insert(marked_id(0), v);
  g.insert(marked_id(1), w);
  const detail::GraphCore& core = detail::core_of(g);
  EXPECT_EQ(core.is_near_copy(1), c.near);
  EXPECT_EQ(core.group_head(1), c.near ? 0u : 1u);

  std::vector<std::vector<float>> queries{v, w};
  std::mt19937 rng(9);
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (int q = 0; q < 8; ++q) {
    std::vector<float> x(c.dim);
    for (float& e : x) e = n(rng);
    queries.push_back(x);
  }
  for (const auto& q : queries) {
    std::vector<std::pair<float, std::uint32_t>> want{{distance(c.metric, q, v), 0},
                                                      {distance(c.metric, q, w), 1}};
    std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) {
      return detail::cand_less({x.first, x.second}, {y.first, y.second});
    });
    for (std::size_t k : {1u, 2u}) {
      const auto hits = g.search(q, k);
      ASSERT_EQ(hits.size(), k);
      for (std::size_t i = 0; i < k; ++i) {
        EXPECT_EQ(number_of(hits[i].id), want[i].second) << "k " << k;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(hits[i].distance),
                  std::bit_cast<std::uint32_t>(want[i].first))
            << "k " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, NearCopyPairs,
    ::testing::Values(
        PairCase{"EuclideanEightWithin", Metric::euclidean, 8, 1.0, Shape::across, 0.6, true},
        PairCase{"EuclideanEightOutside", Metric::euclidean, 8, 1.0, Shape::across, 2.0, false},
        PairCase{"EuclideanWithin", Metric::euclidean, 384, 1.0, Shape::across, 0.6, true},
        PairCase{"EuclideanOutside", Metric::euclidean, 384, 1.0, Shape::across, 2.0, false},
        PairCase{"EuclideanSmallWithin", Metric::euclidean, 384, 1e-3, Shape::across, 0.6, true},
        PairCase{"EuclideanSmallOutside", Metric::euclidean, 384, 1e-3, Shape::across, 2.0,
                 false},
        PairCase{"EuclideanLargeWithin", Metric::euclidean, 384, 1e3, Shape::across, 0.6, true},
        PairCase{"EuclideanLargeOutside", Metric::euclidean, 384, 1e3, Shape::across, 2.0, false},
        PairCase{"EuclideanAlongWithin", Metric::euclidean, 16, 1.0, Shape::along, 0.6, true},
        PairCase{"CosineWithin", Metric::cosine, 384, 1.0, Shape::across, 0.6, true},
        PairCase{"CosineOutside", Metric::cosine, 384, 1.0, Shape::across, 2.0, false},
        PairCase{"CosineEightWithin", Metric::cosine, 8, 1.0, Shape::across, 0.6, true},
        PairCase{"CosineEightOutside", Metric::cosine, 8, 1.0, Shape::across, 2.0, false},
        PairCase{"DotEightWithin", Metric::dot_product, 8, 1.0, Shape::across, 0.6, true},
        PairCase{"DotEightOutside", Metric::dot_product, 8, 1.0, Shape::across, 2.0, false},
        PairCase{"DotWithin", Metric::dot_product, 384, 1.0, Shape::across, 0.6, true},
        PairCase{"DotOutside", Metric::dot_product, 384, 1.0, Shape::across, 2.0, false},
        PairCase{"DotSmallWithin", Metric::dot_product, 384, 1e-3, Shape::across, 0.6, true},
        PairCase{"DotSmallOutside", Metric::dot_product, 384, 1e-3, Shape::across, 2.0, false},
        PairCase{"DotLargeWithin", Metric::dot_product, 384, 1e3, Shape::across, 0.6, true},
        PairCase{"DotLargeOutside", Metric::dot_product, 384, 1e3, Shape::across, 2.0, false},
        PairCase{"DotAlongWithin", Metric::dot_product, 16, 1.0, Shape::along, 0.6, true},
        PairCase{"DotAlongOutside", Metric::dot_product, 16, 1.0, Shape::along, 2.0, false},
        // Inner products alone do not tell these apart from one side.
        PairCase{"DotSameProduct", Metric::dot_product, 384, 1.0, Shape::same_dot, 0, false},
        PairCase{"DotSameSelf", Metric::dot_product, 384, 1.0, Shape::same_self, 0, false},
        PairCase{"CosineSameProduct", Metric::cosine, 384, 1.0, Shape::same_dot, 0, false},
        PairCase{"CosineSameSelf", Metric::cosine, 384, 1.0, Shape::same_self, 0, false},
        // One unit in the last place apart, with squared lengths that the
        // kernels overflow: every distance to them is infinite or NaN.
        PairCase{"EuclideanOverflowedLength", Metric::euclidean, 384, 1e21, Shape::ulp, 0, false},
        PairCase{"DotOverflowedLength", Metric::dot_product, 384, 1e21, Shape::ulp, 0, false},
        // Lengths whose squares underflow the kernels: measured in double,
        // near-copies still group and vectors apart still do not.
        PairCase{"EuclideanUnderflowWithin", Metric::euclidean, 1536, 1e-20, Shape::across, 0.6,
                 true},
        PairCase{"EuclideanUnderflowApart", Metric::euclidean, 1536, 1e-20, Shape::across,
                 0.025 / (2 * rounding(1536)), false},
        PairCase{"CosineUnderflowApart", Metric::cosine, 1536, 1e-20, Shape::across,
                 0.025 * 0.025 / (2 * rounding(1536)), false},
        PairCase{"DotUnderflowWithin", Metric::dot_product, 64, 1e-23, Shape::across, 0.6, true},
        PairCase{"DotUnderflowApart", Metric::dot_product, 64, 1e-23, Shape::across, 2.0, false}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

// Two records of length 1e-23 pointing opposite ways: the kernels' squares
// of them underflow to 0, yet they are not near-copies, and a seek for
// (-1, 0) among 300 farther records returns both, nearest first.
TEST(NearCopySeeks, TinyOppositesAreTwoRecords) {
  HierarchicalGraphIndex g(Metric::dot_product, 2, GraphParams{}, nullptr);
  std::vector<std::vector<float>> rows{{1e-23f, 0.0f}, {-1e-23f, 0.0f}};
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> x(0.1f, 1.0f);
  std::normal_distribution<float> y(0.0f, 1.0f);
  for (int i = 0; i < 300; ++i) rows.push_back({x(rng), y(rng)});
  for (std::uint32_t i = 0; i < rows.size(); ++i) g.insert(marked_id(i), rows[i]);
  EXPECT_FALSE(detail::core_of(g).is_near_copy(1));
  const auto hits = g.search(std::vector<float>{-1.0f, 0.0f}, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(number_of(hits[0].id), 1u);
  EXPECT_EQ(number_of(hits[1].id), 0u);
}

// Hits of a graph against a scan of the same rows: (distance, number)
// ascending, the first k.
std::vector<std::pair<float, std::uint32_t>> scan(Metric metric,
                                                  const std::vector<std::vector<float>>& rows,
                                                  std::span<const float> q, std::size_t k) {
  std::vector<std::pair<float, std::uint32_t>> all;
  for (std::uint32_t i = 0; i < rows.size(); ++i) all.push_back({distance(metric, q, rows[i]), i});
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
    return detail::cand_less({x.first, x.second}, {y.first, y.second});
  });
  all.resize(std::min(k, all.size()));
  return all;
}

// The distances alone: where records tie, which of them a graph returns is
// its own choice.
std::vector<float> distances(const std::vector<std::pair<float, std::uint32_t>>& hits) {
  std::vector<float> d;
  for (const auto& h : hits) d.push_back(h.first);
  return d;
}

std::vector<std::pair<float, std::uint32_t>> seek(const HierarchicalGraphIndex& g,
                                                  std::span<const float> q, std::size_t k) {
  std::vector<std::pair<float, std::uint32_t>> out;
  for (const IndexHit& h : g.search(q, k)) out.push_back({h.distance, number_of(h.id)});
  return out;
}

// A head h of length 1e6 and a member m 12 from it (the rounding bound
// there is 12.4), a query q 10 beyond m (22 from h), and 200 records 13 from
// q, each far enough from the others and from h and m to be linked on its
// own: m is the nearest record and h the farthest, so the seek finds h only
// among the nodes it scored and dropped, and must still return m first, as
// a scan does, though m's distance lies more than half the group's reach
// below h's.
TEST(NearCopySeeks, MemberOfAHeadFartherThanEveryOtherRecord) {
  constexpr std::size_t dim = 384;
  std::vector<float> h(dim, 0.0f), m(dim, 0.0f), q(dim, 0.0f);
  h[0] = m[0] = q[0] = 1e6f;
  m[1] = 12.0f;
  q[1] = 22.0f;
  std::vector<std::vector<float>> rows{h, m};
  for (std::uint32_t i = 0; i < 200; ++i) {
    // A unit direction off the first two axes.
    auto [u, unused] = directions(dim, 100 + i);
    u[0] = u[1] = 0.0;
    const double lu = length(u);
    std::vector<float> r = q;
    for (std::size_t j = 2; j < dim; ++j) r[j] = static_cast<float>(13.0 * u[j] / lu);
    rows.push_back(r);
  }
  HierarchicalGraphIndex g(Metric::euclidean, dim, GraphParams{}, nullptr);
  for (std::uint32_t i = 0; i < rows.size(); ++i) g.insert(marked_id(i), rows[i]);
  ASSERT_TRUE(detail::core_of(g).is_near_copy(1));
  ASSERT_EQ(detail::core_of(g).group_members(), 1u);
  for (std::size_t k : {1u, 5u, 10u}) {
    const auto got = seek(g, q, k);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].second, 1u) << "k " << k;
    EXPECT_EQ(distances(got), distances(scan(Metric::euclidean, rows, q, k))) << "k " << k;
  }
}

// Copies of one vector, then a near-copy of it, then more copies: the ring
// holds every copy before the near-copy, and seeks for the vector return
// the copies in placement order at the head's distance and the near-copy at
// its own, however few or many are asked for.
TEST(NearCopySeeks, CopiesBeforeAndAfterANearCopy) {
  constexpr std::size_t dim = 16;
  const auto data = test::clustered(300, dim, 6, 19, false);
  std::vector<std::vector<float>> rows;
  for (std::size_t i = 0; i < 300; ++i) rows.emplace_back(test::row(data, dim, i).begin(), test::row(data, dim, i).end());
  std::vector<float> v = rows[0];
  std::vector<float> near = v;
  for (float& x : near) x = std::nextafter(x, INFINITY);
  for (int i = 0; i < 4; ++i) rows.push_back(v);
  rows.push_back(near);
  for (int i = 0; i < 3; ++i) rows.push_back(v);
  HierarchicalGraphIndex g(Metric::euclidean, dim, GraphParams{}, nullptr);
  for (std::uint32_t i = 0; i < rows.size(); ++i) g.insert(marked_id(i), rows[i]);
  const detail::GraphCore& core = detail::core_of(g);
  EXPECT_EQ(core.group_ring(0),
            (std::vector<std::uint32_t>{0, 300, 301, 302, 303, 305, 306, 307, 304}));
  EXPECT_TRUE(core.is_near_copy(304));
  for (std::size_t k = 1; k <= 12; ++k)
    EXPECT_EQ(seek(g, v, k), scan(Metric::euclidean, rows, v, k)) << "k " << k;
  EXPECT_EQ(seek(g, near, 3), scan(Metric::euclidean, rows, near, 3));
}

// Under dot product a near-copy can be nearer than a head that is nearer
// than its own: m, 1.2 r longer than h, is the best record for the query
// e0, h2 (0.6 r longer than h along e0, but 0.5 off it) the second, h the
// third. The seek must return m first even when h is not among the first k
// found.
TEST(NearCopySeeks, NearCopyOfAFartherHeadIsNearestUnderDotProduct) {
  constexpr std::size_t dim = 8;
  const double r = rounding(dim);
  std::vector<std::vector<float>> rows;
  std::mt19937 rng(12);
  std::normal_distribution<float> n(0.0f, 0.1f);
  for (int i = 0; i < 200; ++i) {
    std::vector<float> x(dim);
    for (float& e : x) e = n(rng);
    rows.push_back(x);
  }
  std::vector<float> h(dim, 0.0f), h2(dim, 0.0f), m(dim, 0.0f), q(dim, 0.0f);
  h[0] = 1.0f;
  h2[0] = static_cast<float>(1.0 + 0.6 * r);
  h2[1] = 0.5f;
  m[0] = static_cast<float>(1.0 + 1.2 * r);
  q[0] = 1.0f;
  rows.push_back(h);
  rows.push_back(h2);
  rows.push_back(m);
  HierarchicalGraphIndex g(Metric::dot_product, dim, GraphParams{}, nullptr);
  for (std::uint32_t i = 0; i < rows.size(); ++i) g.insert(marked_id(i), rows[i]);
  ASSERT_TRUE(detail::core_of(g).is_near_copy(202));
  ASSERT_EQ(detail::core_of(g).group_head(202), 200u);
  for (std::size_t k : {1u, 2u, 3u, 10u}) {
    const auto got = seek(g, q, k);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].second, 202u) << "k " << k;
    const auto want = scan(Metric::dot_product, rows, q, k);
    EXPECT_EQ(distances(got), distances(want)) << "k " << k;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, k); ++i)
      EXPECT_EQ(got[i], want[i]) << "k " << k << " hit " << i;
  }
}

// One vector and three near-copies of it, each placed 200 times in turn
// among 300 other records: the group holds 600 near-copies in three runs. A
// seek for the vector scores each content once, not each placement, steps
// through at most k members of each run, and returns what a scan of the
// live rows returns (ties by placement order),
// after the first and then every placement of a run is removed, when the
// content comes back, and once a batch that placed, removed and ended runs
// is rolled back.
TEST(NearCopySeeks, EachContentOfAGroupIsScoredOnce) {
  constexpr std::size_t dim = 32;
  const auto data = test::clustered(304, dim, 6, 23, false);
  std::vector<std::vector<float>> rows;
  std::vector<bool> gone;
  HierarchicalGraphIndex g(Metric::euclidean, dim, test::ratio(0.0f), nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  auto place = [&](std::span<const float> v) {
    g.insert(marked_id(static_cast<std::uint32_t>(rows.size())), v);
    rows.emplace_back(v.begin(), v.end());
    gone.push_back(false);
  };
  auto erase = [&](std::uint32_t n) {
    g.remove(marked_id(n));
    gone[n] = true;
  };
  const std::span<const float> v = test::row(data, dim, 0);
  std::vector<std::vector<float>> contents;
  for (int ulps = 1; ulps <= 3; ++ulps) {
    std::vector<float> c(v.begin(), v.end());
    for (std::size_t j = 0; j < dim; ++j)
      for (int u = 0; u < ulps; ++u) c[j] = std::nextafter(c[j], j % 2 ? INFINITY : -INFINITY);
    contents.push_back(c);
  }
  place(v);
  std::vector<std::uint32_t> first_of(3);
  for (std::uint32_t i = 0; i < 600; ++i) {
    if (i % 3 == 0) place(test::row(data, dim, 1 + i / 3));
    if (i < 3) first_of[i % 3] = static_cast<std::uint32_t>(rows.size());
    place(contents[i % 3]);
  }
  ASSERT_EQ(core.group_ring(0).size(), 601u);
  for (std::uint32_t n = 0; n < rows.size(); ++n)
    ASSERT_EQ(core.is_near_copy(n), core.group_head(n) == 0 && n != 0) << "node " << n;

  auto scan_live = [&](std::span<const float> q, std::size_t k) {
    std::vector<std::pair<float, std::uint32_t>> all;
    for (std::uint32_t i = 0; i < rows.size(); ++i)
      if (!gone[i]) all.push_back({distance(Metric::euclidean, q, rows[i]), i});
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
      return detail::cand_less({x.first, x.second}, {y.first, y.second});
    });
    all.resize(std::min(k, all.size()));
    return all;
  };
  auto expect_seeks = [&](std::size_t runs, const char* when) {
    for (std::size_t k : {1u, 10u, 250u, 450u}) {
      EXPECT_EQ(seek(g, v, k), scan_live(v, k)) << when << " k " << k;
      EXPECT_EQ(detail::GraphCore::near_copies_scored(), runs) << when << " k " << k;
      EXPECT_LE(detail::GraphCore::near_copy_steps(), runs * k) << when << " k " << k;
    }
    for (std::uint32_t q = 301; q < 304; ++q)
      EXPECT_EQ(seek(g, test::row(data, dim, q), 10), scan_live(test::row(data, dim, q), 10))
          << when << " query " << q;
  };
  expect_seeks(3, "placed");

  // The first of a run leaves and the next takes its place; then a whole
  // run leaves, and its content comes back as a run of its own.
  erase(first_of[0]);
  expect_seeks(3, "first removed");
  for (std::uint32_t n = 0; n < rows.size(); ++n)
    if (!gone[n] && rows[n] == contents[2]) erase(n);
  expect_seeks(2, "run removed");
  place(contents[2]);
  place(contents[2]);
  EXPECT_EQ(core.group_head(static_cast<std::uint32_t>(rows.size() - 1)), 0u);
  expect_seeks(3, "run back");

  // A batch that adds to every run, ends one, begins it again and removes
  // first members, taken back whole.
  const test::GraphState before = test::state_of(g);
  const std::size_t placed = rows.size();
  const std::vector<bool> gone_before = gone;
  g.begin_batch(1000);
  for (int i = 0; i < 5; ++i) place(contents[i % 3]);
  for (std::uint32_t n = 0; n < rows.size(); ++n)
    if (!gone[n] && rows[n] == contents[1]) erase(n);
  place(contents[1]);
  for (std::uint32_t n = 0; n < rows.size(); ++n) {
    if (!gone[n] && rows[n] == contents[0]) {
      erase(n);
      break;
    }
  }
  place(contents[0]);
  expect_seeks(3, "in the batch");
  g.rollback_batch();
  rows.resize(placed);
  gone = gone_before;
  EXPECT_EQ(test::state_of(g), before);
  expect_seeks(3, "rolled back");
  // The table names the runs as before the batch: new placements join them.
  place(contents[1]);
  EXPECT_EQ(core.group_ring(0).size(), before.group_members + 2);
  expect_seeks(3, "after the rollback");
}

}  // namespace
}  // namespace tulvo

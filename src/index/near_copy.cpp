// Near-copies: the same vector as it comes back from two computations that
// round differently (one text embedded in batches of different shapes, a
// vector renormalised twice). Their distances to each other are 0 or a few
// units of rounding, which the graph's neighbour selection takes as exact
// ties that never occlude and its pruning as the nearest entries to keep: a
// few hundred of them placed early fill each other's lists and close
// themselves off from the rest. They are therefore grouped like copies, each
// keeping its own vector and distance.
//
// The test asks whether the distance between the two vectors can be told
// from each vector's distance to itself, within the kernels' rounding bound
// r at the dimension, relative to their lengths:
//   euclidean:  |v - c| <= r (|v| + |c|)            (d(v, v) is exactly 0)
//   cosine, dot product: |v . v - v . c| <= r (|v|^2 + |c|^2), and the same
//                        with c . c
// Under the inner products both sides are needed: v . c = v . v alone holds
// for any c whose difference from v is orthogonal to v; together they bound
// |v - c|^2 by 2 r (|v|^2 + |c|^2), the resolution of 1 - v . c. That is
// about 2 sqrt(r) apart in direction, which a query from elsewhere can tell
// apart: a member's distance may differ from its head's by up to |q| |v - c|,
// so each group keeps its reach (member_reach) and a search scores its
// members wherever that reach lets one place (member_distance_floor).
// Lengths, products and the difference are summed in double precision, so
// that the test keeps its meaning where the kernels' squares underflow:
// there a computed distance of 0 says nothing, and tiny vectors far apart
// would group as ties 0 <= 0.
#include "near_copy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tulvo::detail {

namespace {

constexpr double kUnit = 0x1p-24;  // a float rounding, relative

// The most that the kernels' roundings below the normal range can add to a
// sum of n products or squares: each product (and the fused tail) loses at
// most half the spacing of subnormal floats, 2^-150, and adding subnormals is
// exact. Counted at twice that, for every term and the fold.
double underflow_slack(std::size_t dimension) noexcept {
  return static_cast<double>(dimension + 8) * 0x1p-149;
}

// The squared length as the dot kernel sums it: whether the kernels can
// measure this vector at all.
float kernel_squared_length(std::span<const float> v) noexcept {
  return -distance(Metric::dot_product, v, v);
}

// The smallest float at or above `x` (x >= 0, finite as a float).
float round_up(double x) noexcept {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

}  // namespace

// Every kernel sums a lane of n / 4 products in order and then folds the four
// lanes and a fused tail of up to three terms; the difference before a square
// and the finish (a square root, 1 - x or a negation) round once more each.
// Each rounding is within 2^-24 of what it rounds; the bound counts them all.
double kernel_rounding(std::size_t dimension) noexcept {
  return static_cast<double>(dimension / 4 + 8) * kUnit;
}

double vector_length(std::span<const float> v) noexcept {
  double s = 0.0;
  for (const float x : v) s += static_cast<double>(x) * static_cast<double>(x);
  return std::sqrt(s);
}

double separation(std::span<const float> a, std::span<const float> b) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    s += d * d;
  }
  return std::sqrt(s);
}

NearCopyProbe near_copy_probe(Metric metric, std::span<const float> vector) noexcept {
  NearCopyProbe p{};
  p.metric = metric;
  p.rounding = kernel_rounding(vector.size());
  p.length = vector_length(vector);
  p.self = distance(metric, vector, vector);
  const double r = p.rounding, t = underflow_slack(vector.size());
  // Under euclidean a near-copy lies within e = r (|v| + |c|) <= 2r |v| /
  // (1 - r) of v, so its computed distance is within (1 + 2r) e plus the
  // square root of the underflow slack of 0 = d(v, v). Under the inner
  // products v . c lies within r (|v|^2 + |c|^2) <= 2.01 r |v|^2 of v . v,
  // and each computed product within r |v| |c| + t of its value; cosine's
  // 1 - x rounds once more on each side. Each bound is taken twice over: the
  // cut only saves work.
  const double l2 = p.length * p.length;
  if (metric == Metric::euclidean) {
    p.reach = 2.0 * (2.0 * r * p.length * (1.0 + 3.0 * r) + 2.0 * std::sqrt(t));
  } else {
    p.reach = 2.0 * (4.0 * r * l2 * (1.0 + 2.0 * r) + 2.0 * t);
    if (metric == Metric::cosine) p.reach += 4.0 * kUnit * (std::fabs(p.self) + 1.0 + l2);
  }
  if (!std::isfinite(kernel_squared_length(vector)) || !std::isfinite(p.reach)) p.reach = -1.0;
  return p;
}

bool is_near_copy(const NearCopyProbe& p, std::span<const float> vector,
                  std::span<const float> stored, float d) noexcept {
  if (!(std::fabs(static_cast<double>(d) - p.self) <= p.reach)) return false;
  if (p.metric == Metric::euclidean)
    return separation(vector, stored) <= p.rounding * (p.length + vector_length(stored));
  double vc = 0.0, cc = 0.0;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    vc += static_cast<double>(vector[i]) * static_cast<double>(stored[i]);
    cc += static_cast<double>(stored[i]) * static_cast<double>(stored[i]);
  }
  const double vv = p.length * p.length;
  const double tol = p.rounding * (vv + cc);
  return std::fabs(vv - vc) <= tol && std::fabs(cc - vc) <= tol;
}

float member_reach(Metric metric, std::size_t dimension, double sep, double head_length) noexcept {
  double reach = sep;
  if (metric != Metric::euclidean) {
    // |m| <= |h| + sep; the kernels' rounding of q . m and q . h for a unit
    // q, counted twice over.
    reach += 2.0 * kernel_rounding(dimension) * (2.0 * head_length + sep);
  }
  // The separation's own double rounding (n roundings of 2^-53) and the
  // rounding up to a float.
  reach *= 1.0 + 0x1p-30;
  return std::max(round_up(reach), std::numeric_limits<float>::denorm_min());
}

double member_distance_floor(Metric metric, std::size_t dimension, float head_distance,
                             float reach, double query_length) noexcept {
  const double r = 2.0 * kernel_rounding(dimension), t = 2.0 * underflow_slack(dimension);
  const double dh = head_distance, s = reach;
  if (metric == Metric::euclidean) {
    // Computed distances lie within a factor 1 +- r of the true ones, less or
    // more the square root of the underflow slack: from the head's computed
    // distance back to its true one, less the reach (the triangle
    // inequality), forward to the member's computed distance.
    const double a = 2.0 * std::sqrt(t);
    return ((dh - a) / (1.0 + r) - s) * (1.0 - r) - a;
  }
  // q . m <= q . h + |q| reach, the kernels' rounding of both products inside
  // the reach; their underflow slack on top. Negating is exact; cosine's
  // 1 - x rounds once on each side.
  const double x = dh - query_length * s - 2.0 * t;
  if (metric == Metric::dot_product) return x;
  return x - 4.0 * kUnit * (std::fabs(dh) + std::fabs(x));
}

}  // namespace tulvo::detail

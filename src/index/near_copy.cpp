// Near-copies: the same vector as it comes back from two computations that
// round differently (one text embedded in batches of different shapes, a
// vector renormalised twice), a few low bits apart in each component. Their
// distances to each other are 0 or a few units of rounding, which the
// graph's neighbour selection takes as exact ties that never occlude and its
// pruning as the nearest entries to keep: a few hundred of them placed early
// fill each other's lists and close themselves off from the rest. They are
// therefore grouped like copies, each keeping its own vector and distance.
//
// The test is relative to the vectors' magnitudes, so that it means the same
// for vectors of any size: v and c are near-copies when the distance between
// them, as computed, cannot be told from the distance of either to itself
// within the rounding bound of a distance between vectors of their lengths.
//   euclidean:  d(v, c) <= r (|v| + |c|)            (d(v, v) is exactly 0)
//   cosine, dot product: |d(v, c) - d(v, v)| <= r (|v|^2 + |c|^2), and the
//                        same with d(c, c)
// where r is the kernels' relative rounding bound at the dimension. Under the
// inner-product metrics both sides are needed: v . c = v . v alone holds for
// any c whose difference from v is orthogonal to v. Together they bound
// |v - c|^2 by 2 r (|v|^2 + |c|^2), the resolution of 1 - v . c.
#include "near_copy.hpp"

#include <cmath>

namespace tulvo::detail {

namespace {

// Every kernel sums a lane of n / 4 products in order and then folds the four
// lanes and a fused tail of up to three terms; the difference before a square
// and the finish (a square root, 1 - x or a negation) round once more each.
// Each rounding is within 2^-24 of what it rounds; the bound counts them all.
float rounding_bound(std::size_t dimension) noexcept {
  return static_cast<float>(dimension / 4 + 8) * 0x1p-24f;
}

double squared_length(std::span<const float> v) noexcept {
  return -static_cast<double>(distance(Metric::dot_product, v, v));
}

double self_distance(Metric metric, double norm2) noexcept {
  if (metric == Metric::euclidean) return 0.0;
  return finish_distance(metric, static_cast<float>(norm2));
}

double tolerance(Metric metric, double rounding, double norm2_a, double norm2_b) noexcept {
  if (metric == Metric::euclidean) return rounding * (std::sqrt(norm2_a) + std::sqrt(norm2_b));
  return rounding * (norm2_a + norm2_b);
}

}  // namespace

NearCopyProbe near_copy_probe(Metric metric, std::span<const float> vector) noexcept {
  NearCopyProbe p{};
  p.metric = metric;
  p.rounding = rounding_bound(vector.size());
  p.norm2 = squared_length(vector);
  p.self = self_distance(metric, p.norm2);
  // A near-copy's squared length is within a factor (1 + 2r) / (1 - 2r) of
  // the vector's (from the two sides of the test, or the triangle inequality
  // under euclidean), so its tolerance is below 2.01 r times the vector's
  // terms; 3 leaves room. Not finite (an overflowed length): nothing passes.
  p.reach = 1.5 * tolerance(metric, p.rounding, p.norm2, p.norm2);
  if (!std::isfinite(p.reach)) p.reach = -1.0;
  return p;
}

bool is_near_copy(const NearCopyProbe& p, std::span<const float> stored, float d) noexcept {
  if (!(std::fabs(d - p.self) <= p.reach)) return false;
  const double norm2 = squared_length(stored);
  const double tol = tolerance(p.metric, p.rounding, p.norm2, norm2);
  if (!(std::fabs(d - p.self) <= tol)) return false;
  if (p.metric == Metric::euclidean) return true;
  return std::fabs(d - self_distance(p.metric, norm2)) <= tol;
}

}  // namespace tulvo::detail

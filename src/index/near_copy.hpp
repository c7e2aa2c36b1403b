// Whether a new raw vector is a near-copy of a stored one: the two differ by
// less than the distance kernels can resolve at their magnitudes, so that to
// the graph's selection and pruning they look like a tie at distance zero.
// Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <span>

#include "tulvo/core.hpp"

namespace tulvo::detail {

// What the test needs of the new vector, computed once per insertion.
struct NearCopyProbe {
  Metric metric;
  float rounding;  // the kernels' rounding bound at this dimension
  double norm2;    // the vector's squared length, as the dot kernel sums it
  double self;     // its distance to itself, as the metric's kernel gives it
  // A candidate whose distance from the vector lies farther than this from
  // `self` cannot pass the test, whatever its own length.
  double reach;
};

NearCopyProbe near_copy_probe(Metric metric, std::span<const float> vector) noexcept;

// Whether `stored`, at distance `d` from the probe's vector as the kernels
// computed it, is a near-copy of that vector.
bool is_near_copy(const NearCopyProbe& probe, std::span<const float> stored, float d) noexcept;

}  // namespace tulvo::detail

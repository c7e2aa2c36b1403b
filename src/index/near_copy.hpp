// Whether a new raw vector is a near-copy of a stored one: the distance
// between them cannot be told from their distances to themselves at their
// magnitudes, so that to the graph's selection and pruning they look like a
// tie at distance zero. Also how far a member's distance from a query can
// lie from its head's, which a search needs since a query from elsewhere may
// tell the two apart. Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <span>

#include "tulvo/core.hpp"

namespace tulvo::detail {

// The kernels' relative rounding bound at a dimension: a computed distance
// kernel sum lies within this fraction of the sum of its terms' magnitudes.
double kernel_rounding(std::size_t dimension) noexcept;

// What the test needs of the new vector, computed once per insertion.
struct NearCopyProbe {
  Metric metric;
  double rounding;  // kernel_rounding at the vector's dimension
  double length;    // |v|, summed in double precision
  float self;       // the vector's distance to itself, as the metric's kernel gives it
  // A candidate whose computed distance from the vector lies farther than
  // this from `self` cannot pass the test, whatever its own length; below
  // zero when nothing can pass (a squared length the kernels overflow).
  double reach;
};

NearCopyProbe near_copy_probe(Metric metric, std::span<const float> vector) noexcept;

// |v|, summed in double precision.
double vector_length(std::span<const float> v) noexcept;

// |a - b|, summed in double precision (every square of a float difference
// is a normal double, so this does not underflow where the kernels do).
double separation(std::span<const float> a, std::span<const float> b) noexcept;

// Whether `stored`, at distance `d` from the probe's vector as the kernels
// computed it, is a near-copy of `vector` (v): under euclidean |v - c| <= r
// (|v| + |c|), under cosine and dot product |v . v - v . c| and |c . c -
// v . c| both <= r (|v|^2 + |c|^2), everything summed in double precision;
// and v's squared length does not overflow the kernels (a near-copy's then
// overflows only at the edge, where its distances are no nearer than its
// head's).
bool is_near_copy(const NearCopyProbe& probe, std::span<const float> vector,
                  std::span<const float> stored, float d) noexcept;

// A group's reach as its head keeps it, for a member at `separation` from a
// head of length `head_length`: under euclidean the separation itself, under
// cosine and dot product the separation plus the kernels' rounding of both
// vectors' inner products with a unit query. Rounded up to a float, never 0.
float member_reach(Metric metric, std::size_t dimension, double separation,
                   double head_length) noexcept;

// A number at or below the computed distance of every member of a group
// whose head is at computed distance `head_distance` and whose reach is
// `reach`, from a query of length `query_length` (|q| in double). NaN when
// nothing bounds it (a NaN or infinite distance or length).
double member_distance_floor(Metric metric, std::size_t dimension, float head_distance,
                             float reach, double query_length) noexcept;

}  // namespace tulvo::detail

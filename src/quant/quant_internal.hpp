// Helpers shared by the codec implementations; not part of the public API.
#pragma once

#include <cmath>

#include "tulvo/core.hpp"

namespace tulvo::quant::internal {

// Turns a table sum into an ordering-normalised distance the way `distance`
// finishes its kernels: 1 - dot for cosine (the table holds -dot), the square
// root for euclidean (0 for a sum that is not positive, NaN included), and the
// negated dot as it is for dot_product and any other metric value.
inline float finish_table_sum(Metric metric, float s) noexcept {
  switch (metric) {
    case Metric::cosine:
      return 1.0f + s;
    case Metric::euclidean:
      return s > 0.0f ? std::sqrt(s) : 0.0f;
    default:
      return s;
  }
}

}  // namespace tulvo::quant::internal

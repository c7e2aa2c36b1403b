// Rounding a double to the nearest float, shared by the parser (vector
// literals) and the executor (distance thresholds).
#pragma once

#include <cmath>
#include <limits>

namespace tulvo::tql::detail {

// A double beyond the float range is handled here because converting it
// directly is undefined behaviour in C++; the results are those of IEEE
// round-to-nearest-even (infinity from the midpoint between FLT_MAX and
// 2^128 up).
inline float to_float(double d) noexcept {
  constexpr double kFltMax = static_cast<double>(std::numeric_limits<float>::max());
  constexpr double kOverflowEdge = 0x1.ffffffp+127;
  if (d > kFltMax || d < -kFltMax) {
    const float big = std::abs(d) >= kOverflowEdge
                          ? std::numeric_limits<float>::infinity()
                          : std::numeric_limits<float>::max();
    return d < 0 ? -big : big;
  }
  return static_cast<float>(d);
}

}  // namespace tulvo::tql::detail

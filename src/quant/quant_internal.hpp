// Helpers shared by the codec implementations; not part of the public API.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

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

// The table sum of one code of `width` bytes: byte j picks entry
// j * stride + byte, added in order j = 0, 1, ...
inline float table_sum(const float* table, std::size_t stride, std::size_t width,
                       const std::uint8_t* code) noexcept {
  float s = 0.0f;
  for (std::size_t j = 0; j < width; ++j) s = s + table[j * stride + code[j]];
  return s;
}

// Table sums of `count` codes of `width` bytes, where byte j of a code picks
// entry j * stride + byte. Groups of four codes are summed side by side so
// that their dependent additions overlap; each code's sum still runs over
// j = 0, 1, ... in order, so out[i] equals the one-code loop bit for bit.
inline void table_sums_batch(const float* table, std::size_t stride, std::size_t width,
                             const std::uint8_t* const* codes, std::size_t count,
                             Metric metric, float* out) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const std::uint8_t* c0 = codes[i];
    const std::uint8_t* c1 = codes[i + 1];
    const std::uint8_t* c2 = codes[i + 2];
    const std::uint8_t* c3 = codes[i + 3];
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t j = 0; j < width; ++j) {
      const float* row = table + j * stride;
      s0 = s0 + row[c0[j]];
      s1 = s1 + row[c1[j]];
      s2 = s2 + row[c2[j]];
      s3 = s3 + row[c3[j]];
    }
    out[i] = finish_table_sum(metric, s0);
    out[i + 1] = finish_table_sum(metric, s1);
    out[i + 2] = finish_table_sum(metric, s2);
    out[i + 3] = finish_table_sum(metric, s3);
  }
  for (; i < count; ++i) {
    out[i] = finish_table_sum(metric, table_sum(table, stride, width, codes[i]));
  }
}

}  // namespace tulvo::quant::internal

// Helpers shared by the codec implementations; not part of the public API.
#pragma once

#include <algorithm>
#include <cfloat>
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

// Sums over j = 0, 1, ... of entry(j, byte j) for `count` codes of `width`
// bytes, each in that order, into sums. Groups of four codes are summed side
// by side so that their dependent additions overlap; the value of each sum is
// that of the one-code loop, bit for bit. Always inlined, so that an entry
// computed on the way is compiled with the caller's instruction set.
template <class Entry>
[[gnu::always_inline]] inline void code_sums(std::size_t width, const std::uint8_t* const* codes,
                                             std::size_t count, Entry entry,
                                             float* sums) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const std::uint8_t* c0 = codes[i];
    const std::uint8_t* c1 = codes[i + 1];
    const std::uint8_t* c2 = codes[i + 2];
    const std::uint8_t* c3 = codes[i + 3];
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t j = 0; j < width; ++j) {
      s0 = s0 + entry(j, c0[j]);
      s1 = s1 + entry(j, c1[j]);
      s2 = s2 + entry(j, c2[j]);
      s3 = s3 + entry(j, c3[j]);
    }
    sums[i] = s0;
    sums[i + 1] = s1;
    sums[i + 2] = s2;
    sums[i + 3] = s3;
  }
  for (; i < count; ++i) {
    float s = 0.0f;
    for (std::size_t j = 0; j < width; ++j) s = s + entry(j, codes[i][j]);
    sums[i] = s;
  }
}

// Table sums of `count` codes of `width` bytes, where byte j of a code picks
// entry j * stride + byte, finished into distances: out[i] equals the
// one-code table_sum bit for bit.
inline void table_sums_batch(const float* table, std::size_t stride, std::size_t width,
                             const std::uint8_t* const* codes, std::size_t count,
                             Metric metric, float* out) noexcept {
  code_sums(
      width, codes, count,
      [table, stride](std::size_t j, std::uint8_t b) { return table[j * stride + b]; }, out);
  for (std::size_t i = 0; i < count; ++i) out[i] = finish_table_sum(metric, out[i]);
}

// ---- nearest-centroid search over a component-major copy of the centroids
//
// Component t of centroid c sits at t * lane_stride(k) + c, so that the
// distances of kCentroidLanes centroids advance side by side (and vectorise).
// Every lane performs exactly the operations of the one-centroid running
// block sum, in the same order, and the lanes are compared in index order
// with the same strict test: the result is bit for bit the plain search
// (ties to the lower index, NaN and infinite distances never win).

inline constexpr std::size_t kCentroidLanes = 8;

inline std::size_t lane_stride(std::size_t k) noexcept {
  return (k + kCentroidLanes - 1) / kCentroidLanes * kCentroidLanes;
}

// out must hold lane_stride(k) * dim floats; padding lanes are zeroed.
inline void transpose_centroids(const float* centroids, std::size_t dim, std::size_t k,
                                float* out) noexcept {
  const std::size_t stride = lane_stride(k);
  std::fill(out, out + stride * dim, 0.0f);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t t = 0; t < dim; ++t) out[t * stride + c] = centroids[c * dim + t];
}

// The body of nearest_in_lanes, compiled once for the baseline and once for
// AVX2 (numerics.cpp picks at run time). Neither form contracts or reorders
// anything, and std::fma rounds once either way, so both give the same bits.
__attribute__((always_inline)) inline std::size_t nearest_in_lanes_body(
    const float* x, const float* lanes, std::size_t dim, std::size_t k) noexcept {
  const std::size_t stride = lane_stride(k);
  float best = FLT_MAX;
  std::size_t best_index = 0;
  for (std::size_t base = 0; base < k; base += kCentroidLanes) {
    float s[kCentroidLanes] = {};
    const float* column = lanes + base;
    std::size_t t = 0;
    for (; t + 4 <= dim; t += 4) {
      const float* c0 = column + t * stride;
      const float* c1 = c0 + stride;
      const float* c2 = c1 + stride;
      const float* c3 = c2 + stride;
      for (std::size_t l = 0; l < kCentroidLanes; ++l) {
        const float d0 = x[t] - c0[l];
        const float d1 = x[t + 1] - c1[l];
        const float d2 = x[t + 2] - c2[l];
        const float d3 = x[t + 3] - c3[l];
        const float t0 = d0 * d0;
        const float t1 = d1 * d1;
        const float t2 = d2 * d2;
        const float t3 = d3 * d3;
        s[l] = s[l] + t0;
        s[l] = s[l] + t1;
        s[l] = s[l] + t2;
        s[l] = s[l] + t3;
      }
    }
    for (; t < dim; ++t) {
      const float* c = column + t * stride;
      for (std::size_t l = 0; l < kCentroidLanes; ++l) {
        const float diff = x[t] - c[l];
        s[l] = std::fma(diff, diff, s[l]);
      }
    }
    const std::size_t lanes_here = std::min(kCentroidLanes, k - base);
    for (std::size_t l = 0; l < lanes_here; ++l) {
      if (s[l] < best) {
        best = s[l];
        best_index = base + l;
      }
    }
  }
  return best_index;
}

std::size_t nearest_in_lanes(const float* x, const float* lanes, std::size_t dim,
                             std::size_t k) noexcept;

}  // namespace tulvo::quant::internal

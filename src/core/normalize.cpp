// Scaling vectors to unit length, as the cosine metric stores and queries
// them and as callers may do themselves. The plain computation (a fused sum
// of squares in index order, the 32-bit root, a true division per component)
// fixes the bits of every stored cosine vector, so it is kept exactly; only
// the vectors it cannot normalise at all take a scaled route.
#include <cmath>
#include <optional>

#include "tulvo/core.hpp"

namespace tulvo {

namespace {

// One chain of fused steps in index order. Without FMA in the baseline
// instruction set each std::fma is a library call; the processor's own
// instruction rounds once just the same, so the second form, chosen at run
// time, gives the same bits several times faster (a seek normalises its query).
__attribute__((always_inline)) inline float fused_sum_of_squares(const float* v,
                                                                std::size_t n) noexcept {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s = std::fma(v[i], v[i], s);
  return s;
}

float sum_of_squares_portable(const float* v, std::size_t n) noexcept {
  return fused_sum_of_squares(v, n);
}

__attribute__((target("fma"))) float sum_of_squares_fma(const float* v, std::size_t n) noexcept {
  return fused_sum_of_squares(v, n);
}

}  // namespace

float l2_norm(std::span<const float> v) noexcept {
  static const auto sum = __builtin_cpu_supports("fma") ? &sum_of_squares_fma
                                                        : &sum_of_squares_portable;
  return std::sqrt(sum(v.data(), v.size()));
}

namespace {

void divide_by_norm(std::span<float> v, float norm) noexcept {
  for (float& x : v) x = x / norm;
}

// The largest magnitude, or nothing when a component is NaN or infinite.
std::optional<float> largest_finite_magnitude(std::span<const float> v) noexcept {
  float largest = 0.0f;
  for (const float x : v) {
    if (!std::isfinite(x)) return std::nullopt;
    largest = std::fmax(largest, std::fabs(x));
  }
  return largest;
}

}  // namespace

void normalize_in_place(std::span<float> v) noexcept {
  const float norm = l2_norm(v);
  if (std::isfinite(norm) && norm != 0.0f) {
    divide_by_norm(v, norm);
    return;
  }
  // Here the sum overflowed, underflowed, or met a NaN or an infinity.
  const std::optional<float> largest = largest_finite_magnitude(v);
  if (!largest) {
    divide_by_norm(v, norm);  // NaN or infinite components: NaN and zeros
    return;
  }
  if (*largest == 0.0f) return;  // a zero vector stays as it is
  // A finite vector out of the sum's range. Divided by its largest magnitude
  // it holds a component of magnitude 1 and none above, so the sum of its
  // squares lies in [1, dimension]: neither overflows nor vanishes, whatever
  // the original magnitudes (subnormal ones included, since a quotient of
  // two subnormals is an ordinary float).
  divide_by_norm(v, *largest);
  divide_by_norm(v, l2_norm(v));
}

}  // namespace tulvo

// Scaling vectors to unit length, as the cosine metric stores and queries
// them and as callers may do themselves. The plain computation (a fused sum
// of squares in index order, the 32-bit root, a true division per component)
// fixes the bits of every stored cosine vector, so it is kept exactly; only
// the vectors whose sum it cannot hold faithfully (one that overflows, or one
// so small that its subnormal roundings cost it bits) take a scaled route.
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

float sum_of_squares(std::span<const float> v) noexcept {
  static const auto sum = __builtin_cpu_supports("fma") ? &sum_of_squares_fma
                                                        : &sum_of_squares_portable;
  return sum(v.data(), v.size());
}

// The smallest sum of squares the plain route is kept for. The sum only
// grows, and while it lies below the normal range (2^-126) each fused step
// rounds it to a multiple of 2^-149, off by up to 2^-150; n such steps, n up
// to 65,535, are off by less than 2^-134 together, which beside a sum of at
// least 2^-100 is far below one rounding (2^-24 of it). A smaller nonzero
// sum may have lost most of its bits that way and takes the scaled route;
// no ordinary vector's sum comes anywhere near the bound.
constexpr float kSmallestPlainSum = 0x1p-100f;

}  // namespace

float l2_norm(std::span<const float> v) noexcept { return std::sqrt(sum_of_squares(v)); }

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
  const float sum = sum_of_squares(v);
  const float norm = std::sqrt(sum);
  if (std::isfinite(sum) && sum >= kSmallestPlainSum) {
    divide_by_norm(v, norm);
    return;
  }
  // Here the sum overflowed, is too small to have kept its bits (0 among
  // them), or met a NaN or an infinity.
  const std::optional<float> largest = largest_finite_magnitude(v);
  if (!largest) {
    divide_by_norm(v, norm);  // NaN or infinite components: NaN and zeros
    return;
  }
  if (*largest == 0.0f) return;  // a zero vector stays as it is
  // A finite vector out of the plain sum's range. Divided by its largest
  // magnitude it holds a component of magnitude 1 and none above, so the sum
  // of its squares lies in [1, dimension]: neither overflows nor comes near
  // the bound, whatever the original magnitudes (subnormal ones included,
  // since a quotient of two subnormals is an ordinary float).
  divide_by_norm(v, *largest);
  divide_by_norm(v, l2_norm(v));
}

}  // namespace tulvo

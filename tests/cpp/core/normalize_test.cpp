// Normalisation to unit length: the plain fused computation kept bit for bit,
// and vectors at the edges of the float range (sums of squares that overflow
// or vanish) still scaled to unit length. Expected values are derived by hand
// (exact powers of two) or from an exact-rational binary32 reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/common_helpers.hpp"
#include "tulvo/core.hpp"

namespace tulvo {
namespace {

using test::bits_of;

constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kDenorm = std::numeric_limits<float>::denorm_min();  // 2^-149
// 1/sqrt(2) and 1/sqrt(8) rounded to binary32.
constexpr float kHalfRoot2 = 0x1.6a09e6p-1f;
constexpr float kQuarterRoot2 = 0x1.6a09e6p-2f;

struct Case {
  const char* name;
  std::vector<float> input;
  std::vector<float> expected;
};

TEST(Normalize, EdgesOfTheFloatRangeComeOutOfUnitLength) {
  const Case cases[] = {
      // Squares overflow: the plain sum is infinite.
      {"overflowing", {1e20f, 0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}},
      // (3, -4) * 2^70: divided by 4 * 2^70 exactly (0.75, -1), sum 1.5625,
      // root 1.25, so 3/5 and -4/5.
      {"overflowing, mixed signs", {0x1.8p71f, -0x1p72f}, {0.6f, -0.8f}},
      // Each square 2^126 fits, their sum 2^128 does not.
      {"only the sum overflows", {0x1p63f, 0x1p63f, 0x1p63f, 0x1p63f},
       {0.5f, 0.5f, 0.5f, 0.5f}},
      {"sum of eight overflows", std::vector<float>(8, 1e19f), std::vector<float>(8, kQuarterRoot2)},
      {"largest finite float", {kMax, 0.0f}, {1.0f, 0.0f}},
      {"largest finite float twice", {kMax, kMax}, {kHalfRoot2, kHalfRoot2}},
      {"largest finite, mixed signs", {kMax, -kMax, kMax, -kMax}, {0.5f, -0.5f, 0.5f, -0.5f}},
      // 1/kMax = 2^-128 (1 + 2^-24 + ...) is subnormal and rounds to 2^-128;
      // its square vanishes beside 1.
      {"largest finite beside 1", {kMax, 1.0f}, {1.0f, 0x1p-128f}},
      // Squares underflow to 0 although the components are normal floats.
      {"underflowing", {1e-23f, 0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}},
      {"underflowing pair", {0x1.8p-79f, 0x1p-78f}, {0.6f, 0.8f}},
      // Subnormal components only: the quotients by the largest are ordinary.
      {"subnormal pair", {0x1.8p-139f, -0x1p-138f}, {0.6f, -0.8f}},
      {"smallest subnormal", {kDenorm, 0.0f}, {1.0f, 0.0f}},
      // (1/3 rounded, 1), then the plain route: 1/sqrt(10) and 3/sqrt(10)
      // as the exact-rational reference rounds them.
      {"subnormal, one and three", {kDenorm, 3 * kDenorm}, {0x1.43d138p-2f, 0x1.e5b9d2p-1f}},
      // The zero vector stays as it is, signs of zeros included.
      {"zero", {0.0f, -0.0f, 0.0f}, {0.0f, -0.0f, 0.0f}},
      {"empty", {}, {}},
      // Ordinary vectors keep the plain route's bits: 3/sqrt(11) rounds to
      // ...14p-1 there, while dividing by the largest first would give ...16p-1.
      {"ordinary", {1.0f, 1.0f, 3.0f}, {0x1.34bf64p-2f, 0x1.34bf64p-2f, 0x1.cf1f14p-1f}},
      {"ordinary, hand", {3.0f, 4.0f}, {0.6f, 0.8f}},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.input;
    normalize_in_place(v);
    EXPECT_EQ(bits_of(v), bits_of(c.expected)) << c.name;
  }
}

TEST(Normalize, NonFiniteComponentsTakeThePlainDivision) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> with_nan = {std::nanf(""), 1.0f};
  normalize_in_place(with_nan);
  EXPECT_TRUE(std::isnan(with_nan[0]) && std::isnan(with_nan[1]));
  // inf / inf is NaN, a finite component over an infinite norm a signed zero.
  std::vector<float> with_inf = {inf, -1.0f};
  normalize_in_place(with_inf);
  EXPECT_TRUE(std::isnan(with_inf[0]));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(with_inf[1]), std::bit_cast<std::uint32_t>(-0.0f));
}

TEST(Normalize, NormIsThePlainFusedSum) {
  EXPECT_EQ(l2_norm(std::vector<float>{3.0f, 4.0f}), 5.0f);
  EXPECT_EQ(l2_norm(std::vector<float>{}), 0.0f);
  // The norm itself keeps the range of its sum.
  EXPECT_EQ(l2_norm(std::vector<float>{1e20f}), std::numeric_limits<float>::infinity());
  EXPECT_EQ(l2_norm(std::vector<float>{1e-23f}), 0.0f);
}

// The plain route written out on its own: the fused sum in index order, the
// 32-bit root, a true division per component.
float plain_sum(const std::vector<float>& v) {
  float sum = 0.0f;
  for (const float x : v) sum = std::fma(x, x, sum);
  return sum;
}

std::vector<float> plain_normalized(std::vector<float> v) {
  const float norm = std::sqrt(plain_sum(v));
  for (float& x : v) x = x / norm;
  return v;
}

// `scale` times a fixed spread of factors in [-1, 1] at every `stride`-th
// place (zeros between), the first of them 1 so that no scale gives a zero
// vector; each product rounded once to float.
std::vector<float> scaled_spread(double scale, std::size_t dimension, std::size_t stride = 1) {
  std::vector<float> v(dimension, 0.0f);
  for (std::size_t i = 0; i < dimension; i += stride) {
    const double factor =
        i == 0 ? 1.0 : static_cast<double>((i * 2654435761u) % 2001) / 1000.0 - 1.0;
    v[i] = static_cast<float>(scale * factor);
  }
  return v;
}

// Quarter decades from the smallest subnormal (1e-45) to 10^38.5 (3.2e38).
std::vector<double> scales_across_the_float_range() {
  std::vector<double> scales;
  for (int e = -180; e <= 154; ++e) scales.push_back(std::pow(10.0, e / 4.0));
  return scales;
}

constexpr std::size_t kDimensions[] = {2, 32, 384, 65535};

TEST(Normalize, EveryFiniteNonzeroVectorComesOutOfUnitLength) {
  for (const std::size_t dimension : kDimensions) {
    // Each fused step rounds, so even the plain route (whose bits are fixed)
    // strays from unit length by about 1e-6 over a thousand nonzero squares:
    // the widest vectors hold 256 nonzero components among their zeros.
    const std::size_t stride = dimension > 384 ? 256 : 1;
    for (const double scale : scales_across_the_float_range()) {
      std::vector<float> v = scaled_spread(scale, dimension, stride);
      normalize_in_place(v);
      double length = 0.0;
      for (const float x : v) length += static_cast<double>(x) * x;
      length = std::sqrt(length);
      EXPECT_NEAR(length, 1.0, 1e-6) << "scale " << scale << ", dimension " << dimension;
    }
  }
}

// Whatever the route, a vector whose plain sum is finite and at least 2^-100
// gets the plain route's bits.
void expect_plain_bits_from_the_bound_up(const std::vector<float>& input) {
  const float sum = plain_sum(input);
  if (!std::isfinite(sum) || sum < 0x1p-100f) return;
  std::vector<float> v = input;
  normalize_in_place(v);
  EXPECT_EQ(bits_of(v), bits_of(plain_normalized(input)))
      << "dimension " << input.size() << ", first component " << input[0];
}

TEST(Normalize, SumsFromTwoToTheMinus100UpKeepThePlainBits) {
  const std::vector<float> near_the_bound[] = {
      {0x1p-50f},                           // the sum is the bound itself
      {0x1p-51f, 0x1p-51f, 0x1.8p-50f},     // (1, 1, 3) * 2^-51: 2.75 * 2^-100
      {1e-20f, -3e-21f, 1e-22f, 0x1p-50f},  // subnormal squares, then the bound
      {1e-15f, 1e-15f},
      {1e19f, 1e19f, 1e18f},                // just under overflow
  };
  for (const std::vector<float>& input : near_the_bound) {
    ASSERT_GE(plain_sum(input), 0x1p-100f);
    expect_plain_bits_from_the_bound_up(input);
  }
  for (const std::size_t dimension : kDimensions) {
    for (const double scale : scales_across_the_float_range()) {
      expect_plain_bits_from_the_bound_up(scaled_spread(scale, dimension));
      expect_plain_bits_from_the_bound_up(scaled_spread(scale, dimension, 7));
    }
  }
}

}  // namespace
}  // namespace tulvo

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

}  // namespace
}  // namespace tulvo

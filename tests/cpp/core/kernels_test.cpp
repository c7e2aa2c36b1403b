#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "tulvo/core.hpp"

namespace tulvo {
namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Inputs where the order of rounding shows: 1e8 beside 1e-3 and small integers.
std::vector<float> mixed(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const float scales[] = {1e8f, 1e-3f, 1.0f, 3e4f, 7e-6f};
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = u(gen) * scales[gen() % 5];
  return v;
}

// Hand derivation: lanes are L0 = 1e8 + (-1e8) = 0 and L1..L3 = 1 + 1 = 2, so
// the four-lane order gives (0 + 2) + (2 + 2) = 6, while a left-to-right sum
// loses every +1 next to 1e8 and gives 3.
TEST(Kernels, FourLaneOrderOnMixedMagnitudes) {
  const std::vector<float> a = {1e8f, 1, 1, 1, -1e8f, 1, 1, 1};
  const std::vector<float> ones(8, 1.0f);
  EXPECT_EQ(dot_kernel(a.data(), ones.data(), 8), 6.0f);
  const std::vector<float> zeros(8, 0.0f);
  // Squares: lane 0 holds 1e16 twice, the others 1 + 1.
  EXPECT_EQ(l2sq_kernel(a.data(), zeros.data(), 8), (2e16f + 2.0f) + (2.0f + 2.0f));
}

// Hand derivation: after one block s = -(1 + 2^-11); the tail element is
// x = 1 + 2^-12 with x*x = 1 + 2^-11 + 2^-24 exactly. Fused, s becomes 2^-24;
// an unfused product would round x*x to 1 + 2^-11 and give 0.
TEST(Kernels, TailUsesFusedMultiplyAdd) {
  const float x = 1.0f + std::ldexp(1.0f, -12);
  const float y = -(1.0f + std::ldexp(1.0f, -11));
  const std::vector<float> a = {y, 0, 0, 0, x};
  const std::vector<float> b = {1, 0, 0, 0, x};
  EXPECT_EQ(dot_kernel(a.data(), b.data(), 5), std::ldexp(1.0f, -24));
  // Squared distance: the block gives s = (2^-12)^2 = 2^-24; fused, the tail
  // gives 1 + 2^-11 + 2^-23 exactly, while rounding x*x first (a tie, to even:
  // 1 + 2^-11) and then adding 2^-24 (a tie again) would give 1 + 2^-11.
  const std::vector<float> c = {std::ldexp(1.0f, -12), 0, 0, 0, x};
  const std::vector<float> z = {0, 0, 0, 0, 0};
  EXPECT_EQ(l2sq_kernel(c.data(), z.data(), 5),
            1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -23));
}

TEST(Kernels, ShortLengthsUseOnlyTheTail) {
  const float a[] = {1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(dot_kernel(a, a, 3), 3.0f);
  EXPECT_EQ(dot_kernel(a, a, 4), 4.0f);
  EXPECT_EQ(dot_kernel(a, a, 7), 7.0f);
  EXPECT_EQ(dot_kernel(a, a, 0), 0.0f);
  EXPECT_EQ(l2sq_kernel(a, a, 0), 0.0f);
}

// Non-finite and subnormal values sprinkled over a few rows: sums that
// overflow, produce NaN, or underflow through subnormal products.
void add_specials(std::vector<float>& v, std::uint32_t seed) {
  if (v.empty()) return;
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(),
                            -3e-39f,
                            1e-20f,
                            -0.0f,
                            3e38f};
  std::mt19937 gen(seed);
  for (std::size_t j = 0; j < v.size() / 16 + 1; ++j)
    v[gen() % v.size()] = specials[gen() % std::size(specials)];
}

// NaN results agree as NaN: which operand's payload an addition keeps is
// not part of the rounding order.
bool same_result(float got, float want) {
  if (std::isnan(want)) return std::isnan(got);
  return bits(got) == bits(want);
}

// Every variant this machine runs (scalar, SSE, AVX, AVX-512), in single,
// batched and strided form, matches the scalar twin bit for bit: every
// length up to 40 (each split into 16-float steps, leftover blocks and tail),
// long rows, row counts that leave every remainder of the 16-, 8- and 4-row
// groups and of the 64-row strided chunks, and rows starting at each 16-byte
// offset from a cache line (the blocks taken singly before aligned loads).
TEST(Kernels, EveryVariantMatchesScalarTwin) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (std::size_t n : {127u, 128u, 384u}) lengths.push_back(n);
  std::vector<std::size_t> counts;
  for (std::size_t c = 1; c <= 17; ++c) counts.push_back(c);
  for (std::size_t c : {31u, 67u}) counts.push_back(c);
  const auto variants = detail::kernel_variants();
  ASSERT_GE(variants.size(), 2u);
  for (bool special : {false, true}) {
    for (std::size_t n : lengths) {
      for (std::size_t rows : counts) {
        const auto seed = static_cast<std::uint32_t>(n * 131 + rows);
        auto q = mixed(n, seed);
        auto values = mixed(n * rows, seed + 1);
        if (special) {
          add_specials(q, seed + 2);
          add_specials(values, seed + 3);
        }
        const std::size_t shift = 4 * (seed % 4);  // floats past a 64-byte boundary
        std::vector<float> buffer(values.size() + 32);
        void* start = buffer.data();
        std::size_t space = buffer.size() * sizeof(float);
        ASSERT_NE(std::align(64, sizeof(float), start, space), nullptr);
        float* const store = static_cast<float*>(start) + shift;
        std::copy(values.begin(), values.end(), store);
        std::vector<const float*> ptrs(rows);
        for (std::size_t r = 0; r < rows; ++r) ptrs[r] = store + r * n;
        for (const auto& v : variants) {
          for (int k = 0; k < 2; ++k) {
            auto twin = k == 0 ? &detail::dot_kernel_scalar : &detail::l2sq_kernel_scalar;
            std::vector<float> batch(rows), strided(rows);
            v.table.batch[k](q.data(), ptrs.data(), rows, n, batch.data());
            v.table.strided[k](q.data(), store, n, rows, n, strided.data());
            for (std::size_t r = 0; r < rows; ++r) {
              const float want = twin(q.data(), ptrs[r], n);
              ASSERT_TRUE(same_result(v.table.single[k](q.data(), ptrs[r], n), want))
                  << v.name << " single n=" << n << " kernel=" << k << " special=" << special;
              ASSERT_TRUE(same_result(batch[r], want))
                  << v.name << " batch n=" << n << " rows=" << rows << " row=" << r
                  << " kernel=" << k << " special=" << special;
              ASSERT_TRUE(same_result(strided[r], want))
                  << v.name << " strided n=" << n << " rows=" << rows << " row=" << r
                  << " kernel=" << k << " special=" << special;
            }
          }
        }
      }
    }
  }
}

// The special values do reach the results: some rows overflow or turn NaN,
// others stay finite, and subnormal inputs alone give nonzero sums.
TEST(Kernels, SpecialValuesReachTheSums) {
  const std::size_t n = 37, rows = 17;
  auto q = mixed(n, 5);
  auto store = mixed(n * rows, 6);
  add_specials(store, 7);
  std::size_t non_finite = 0;
  for (std::size_t r = 0; r < rows; ++r)
    if (!std::isfinite(detail::dot_kernel_scalar(q.data(), store.data() + r * n, n))) ++non_finite;
  EXPECT_GT(non_finite, 0u);
  EXPECT_LT(non_finite, rows);
  const float tiny = std::numeric_limits<float>::denorm_min();
  const std::vector<float> sub(n, tiny), zero(n, 0.0f);
  // Each squared difference underflows to zero; each plain product of a
  // subnormal with 1 stays exact, so the dot sum is n * denorm_min.
  const std::vector<float> one(n, 1.0f);
  EXPECT_EQ(detail::l2sq_kernel_scalar(sub.data(), zero.data(), n), 0.0f);
  EXPECT_EQ(detail::dot_kernel_scalar(sub.data(), one.data(), n), static_cast<float>(n) * tiny);
}

// Rows equal but for the signs of their zeros give the same bits under every
// kernel and variant, for queries with zeros of either sign too: the graph
// puts such rows into one group and returns every member at its head's
// distance. (Each lane starts from +0, so adding a zero term of either sign
// leaves it as it was.)
TEST(Kernels, SignsOfZerosNeverChangeAResult) {
  std::mt19937 gen(17);
  const auto variants = detail::kernel_variants();
  for (std::size_t n : {1u, 3u, 4u, 7u, 8u, 9u, 16u, 33u, 128u}) {
    for (int round = 0; round < 20; ++round) {
      auto q = mixed(n, static_cast<std::uint32_t>(n * 7 + round));
      auto positive = mixed(n, static_cast<std::uint32_t>(n * 11 + round));
      // Zeros in about half the places of the row, a few in the query; in
      // some rounds all of them, so whole sums are zero.
      for (std::size_t i = 0; i < n; ++i) {
        if (round % 5 == 0 || gen() % 2 == 0) positive[i] = 0.0f;
        if (round % 5 == 0 || gen() % 4 == 0) q[i] = gen() % 2 == 0 ? 0.0f : -0.0f;
      }
      std::vector<float> mixed_signs = positive;
      for (float& x : mixed_signs)
        if (x == 0.0f && gen() % 2 == 0) x = -0.0f;
      const float* rows[2] = {positive.data(), mixed_signs.data()};
      for (const auto& v : variants) {
        for (int k = 0; k < 2; ++k) {
          float batch[2], strided[2];
          v.table.batch[k](q.data(), rows, 2, n, batch);
          std::vector<float> both(positive);
          both.insert(both.end(), mixed_signs.begin(), mixed_signs.end());
          v.table.strided[k](q.data(), both.data(), n, 2, n, strided);
          const float want = v.table.single[k](q.data(), positive.data(), n);
          EXPECT_EQ(bits(v.table.single[k](q.data(), mixed_signs.data(), n)), bits(want))
              << v.name << " n=" << n << " kernel=" << k;
          EXPECT_EQ(bits(batch[1]), bits(batch[0])) << v.name << " n=" << n;
          EXPECT_EQ(bits(strided[1]), bits(strided[0])) << v.name << " n=" << n;
        }
      }
    }
  }
}

TEST(Kernels, DistanceBatchMatchesDistance) {
  const std::size_t n = 37, rows = 11;
  const auto q = mixed(n, 3);
  const auto store = mixed(n * rows, 4);
  std::vector<const float*> ptrs(rows);
  for (std::size_t r = 0; r < rows; ++r) ptrs[r] = store.data() + r * n;
  for (Metric m : {Metric::cosine, Metric::euclidean, Metric::dot_product, Metric{7}}) {
    std::vector<float> out(rows), out2(rows);
    distance_batch(m, q, ptrs.data(), rows, out.data());
    distance_strided(m, q, store.data(), n, rows, out2.data());
    for (std::size_t r = 0; r < rows; ++r) {
      const float want = distance(m, q, std::span<const float>(ptrs[r], n));
      EXPECT_EQ(bits(out[r]), bits(want));
      EXPECT_EQ(bits(out2[r]), bits(want));
    }
  }
}

}  // namespace
}  // namespace tulvo

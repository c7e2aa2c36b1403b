#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quant/quant_helpers.hpp"
#include "tulvo/quant.hpp"

namespace tulvo::quant::detail {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(BlockSums, BlocksAreAddedInOrderThenFusedTail) {
  // Sequentially: 1e8 + 1 = 1e8 (the 1 is below half an ulp), - 1e8 = 0,
  // + 1 = 1, then fma(3, 1, 1) = 4. Four separate lanes would give 5.
  const std::vector<float> a = {1e8f, 1.0f, -1e8f, 1.0f, 3.0f};
  const std::vector<float> ones(5, 1.0f);
  EXPECT_EQ(dot_blocked(a, ones), 4.0f);
}

TEST(BlockSums, TailUsesOneRoundingPerTerm) {
  const float e11 = std::ldexp(1.0f, -11);
  const float e12 = std::ldexp(1.0f, -12);
  // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 exactly; only a fused tail keeps 2^-24.
  const std::vector<float> a = {-(1.0f + e11), 0, 0, 0, 1.0f + e12};
  const std::vector<float> b = {1.0f, 0, 0, 0, 1.0f + e12};
  EXPECT_EQ(dot_blocked(a, b), std::ldexp(1.0f, -24));
  // Block sum 2^-24, then fma(d, d, s) = 1 + 2^-11 + 2^-23 exactly; rounding
  // the square first would tie down twice to 1 + 2^-11.
  const std::vector<float> x = {e12, 0, 0, 0, 1.0f + e12};
  const std::vector<float> zero(5, 0.0f);
  EXPECT_EQ(squared_distance_blocked(x, zero), 1.0f + e11 + std::ldexp(1.0f, -23));
  // Fewer than four elements: everything goes through the fused tail, whose
  // single rounding of 1 + 2^-11 + 2^-24 ties to the even 1 + 2^-11.
  const std::vector<float> short_a = {1.0f + e12};
  EXPECT_EQ(dot_blocked(short_a, short_a), 1.0f + e11);
  EXPECT_EQ(dot_blocked(std::span<const float>{}, std::span<const float>{}), 0.0f);
}

TEST(NearestCentroid, TiesAndNonFiniteDistances) {
  const std::vector<float> origin = {0.0f, 0.0f};
  struct Case {
    std::vector<float> centroids;
    std::size_t k;
    std::uint8_t want;
  };
  const Case cases[] = {
      {{2, 0, 1, 0, 0, 1}, 3, 1},          // 1 and 2 tie at distance 1: the lower wins
      {{kNaN, 0, 0, kNaN}, 2, 0},          // nothing below FLT_MAX
      {{kNaN, 0, 3, 0}, 2, 1},             // a NaN distance never wins
      {{kInf, 0, 1e30f, 0, 5, 0}, 3, 2},   // inf and an overflowed square lose
      {{}, 0, 0},                          // no centroids
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearest_centroid(origin, c.centroids, 2, c.k), c.want);
  }
}

TEST(KMeans, InitialCentroidsAreEvenlySpacedRows) {
  std::vector<float> rows(10);
  for (int i = 0; i < 10; ++i) rows[i] = static_cast<float>(i);
  std::vector<float> c(4, -1.0f);
  kmeans(rows, 10, 1, 4, 0, c);
  EXPECT_EQ(c, (std::vector<float>{0, 2, 4, 6}));

  const std::vector<float> three = {10, 20, 30};
  std::vector<float> five(5, -1.0f);
  kmeans(three, 3, 1, 5, 0, five);  // step 3 / 5 = 0, taken as 1; capped at the last row
  EXPECT_EQ(five, (std::vector<float>{10, 20, 30, 30, 30}));
}

TEST(KMeans, EmptyClustersAreReseededFromRowJModN) {
  // Centroids 3 and 4 start equal to centroid 2 and lose row 2 to it (ties go
  // low); they are reseeded from rows 3 mod 3 = 0 and 4 mod 3 = 1.
  const std::vector<float> three = {10, 20, 30};
  for (std::uint32_t iters : {1u, 5u}) {
    std::vector<float> five(5, -1.0f);
    kmeans(three, 3, 1, 5, iters, five);
    EXPECT_EQ(five, (std::vector<float>{10, 20, 30, 10, 20})) << iters;
  }
}

TEST(KMeans, MeanIsSumTimesReciprocalOfCount) {
  // Rows 0 and 2 seed the centroids 2 and 50; {2, 3, 2} average to
  // 7 * (float)(1/3) = 2.33333349 (7 / 3 in float would be 2.33333325).
  const std::vector<float> rows = {2, 3, 50, 2};
  std::vector<float> c(2);
  kmeans(rows, 4, 1, 2, 10, c);
  EXPECT_EQ(c[0], 2.3333334922790527f);
  EXPECT_NE(c[0], 7.0f / 3.0f);
  EXPECT_EQ(c[1], 50.0f);
}

TEST(KMeans, ZeroSizesLeaveCentroidsUntouched) {
  const std::vector<float> rows = {1, 2, 3, 4};
  std::vector<float> c(2, 42.0f);
  kmeans(rows, 0, 1, 2, 3, c);
  kmeans(rows, 4, 0, 2, 3, c);
  kmeans(rows, 4, 1, 0, 3, c);
  EXPECT_EQ(c, (std::vector<float>{42, 42}));
}

TEST(PqCodebook, TrainsEachSubspaceOnItsSlice) {
  const std::vector<float> rows = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float> codebook(8, -1.0f);
  train_pq_codebook(rows, 2, 4, 2, 2, 5, codebook);
  EXPECT_EQ(codebook, (std::vector<float>{1, 2, 5, 6, 3, 4, 7, 8}));

  const std::vector<float> vectors = {5, 6, 3, 4, 1, 2, 7, 8};
  std::vector<std::uint8_t> codes(4, 9);
  encode_pq(vectors, codebook, 2, 4, 2, 2, codes);
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{1, 0, 0, 1}));
}

TEST(PqCodebook, InvalidShapesDoNothing) {
  const std::vector<float> rows(40, 1.0f);
  std::vector<float> codebook(40, 42.0f);
  train_pq_codebook(rows, 4, 10, 4, 2, 3, codebook);  // 4 does not divide 10
  train_pq_codebook(rows, 4, 10, 0, 2, 3, codebook);
  train_pq_codebook(rows, 0, 10, 2, 2, 3, codebook);
  EXPECT_EQ(codebook, std::vector<float>(40, 42.0f));
  std::vector<std::uint8_t> codes(8, 9);
  encode_pq(rows, codebook, 4, 10, 4, 2, codes);
  encode_pq(rows, codebook, 0, 10, 2, 2, codes);
  EXPECT_EQ(codes, std::vector<std::uint8_t>(8, 9));
}

TEST(Matrices, ProductsAndIdentity) {
  const std::vector<float> m = {1, 2, 3, 4};
  const std::vector<float> x = {5, 6};
  std::vector<float> y(2);
  apply_matrix(m, x, y, 2);
  EXPECT_EQ(y, (std::vector<float>{17, 39}));
  apply_matrix_transposed(m, x, y, 2);
  EXPECT_EQ(y, (std::vector<float>{23, 34}));
  EXPECT_EQ(multiply_matrices(m, std::vector<float>{5, 6, 7, 8}, 2),
            (std::vector<float>{19, 22, 43, 50}));
  EXPECT_EQ(identity_matrix(3), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_TRUE(identity_matrix(0).empty());
}

// Rows summed side by side (eight rows at a time, or every row from the
// columns) keep each row's own order: every entry equals the single-row
// running block sum, bit for bit, on mixed magnitudes and at
// lengths around the blocks of four and the groups of eight rows.
TEST(Matrices, ApplyMatrixMatchesRowByRowSums) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const std::size_t d : {1, 3, 4, 7, 8, 9, 15, 16, 17, 33, 127, 128, 384}) {
    std::vector<float> m(d * d), x(d), y(d, 99.0f);
    for (std::size_t i = 0; i < m.size(); ++i)
      m[i] = unit(rng) * (i % 3 == 0 ? 1e8f : i % 3 == 1 ? 1e-3f : 1.0f);
    for (std::size_t i = 0; i < d; ++i) x[i] = unit(rng) * (i % 2 ? 1e4f : 1e-2f);
    std::vector<float> by_columns(d, 99.0f);
    apply_matrix(m, x, y, d);
    apply_matrix_columns(transpose_matrix(m, d), x, by_columns, d);
    for (std::size_t r = 0; r < d; ++r) {
      const float want = dot_blocked(std::span<const float>(m).subspan(r * d, d), x);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(y[r]), std::bit_cast<std::uint32_t>(want))
          << "d " << d << " row " << r;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(by_columns[r]), std::bit_cast<std::uint32_t>(want))
          << "columns, d " << d << " row " << r;
    }
  }
}

TEST(Matrices, ZeroCoefficientsAreSkipped) {
  // 0 * inf would be NaN: a skipped zero (negative zero included) keeps it out.
  const std::vector<float> m = {kInf, kInf, 1, 2};
  std::vector<float> y(2, 7.0f);
  apply_matrix_transposed(m, std::vector<float>{-0.0f, 1.0f}, y, 2);
  EXPECT_EQ(y, (std::vector<float>{1, 2}));
  apply_matrix_transposed(m, std::vector<float>{0.0f, 0.0f}, y, 2);
  EXPECT_EQ(y, (std::vector<float>{0, 0}));
  EXPECT_FALSE(std::signbit(y[0]) || std::signbit(y[1]));

  const std::vector<float> swap = {0, 1, 1, 0};
  const std::vector<float> b = {kInf, 5, 6, 7};
  EXPECT_EQ(multiply_matrices(swap, b, 2), (std::vector<float>{6, 7, kInf, 5}));
  // NaN entries of A are not zero and propagate.
  const std::vector<float> c = multiply_matrices(std::vector<float>{kNaN, 0, 0, 1}, b, 2);
  EXPECT_TRUE(std::isnan(c[0]) && std::isnan(c[1]));
  EXPECT_EQ(c[2], 6.0f);
}

TEST(AllFinite, Table) {
  const float denorm = std::numeric_limits<float>::denorm_min();
  EXPECT_TRUE(all_finite(std::vector<float>{}));
  EXPECT_TRUE(all_finite(std::vector<float>{FLT_MAX, -FLT_MAX, denorm, -0.0f}));
  EXPECT_FALSE(all_finite(std::vector<float>{1, kInf}));
  EXPECT_FALSE(all_finite(std::vector<float>{-kInf}));
  EXPECT_FALSE(all_finite(std::vector<float>{0, 0, kNaN}));
}

using test::max_abs_diff;
using test::orthogonality_error;

TEST(Orthonormalize, RepeatedRowTakesFirstUsableUnitVector) {
  // Row 1 repeats row 0 = (0.6, 0.8, 0): its residual vanishes, and e0 minus
  // its projection, (0.64, -0.48, 0), has norm 0.8, giving (0.8, -0.6, 0).
  std::vector<float> m = {0.6f, 0.8f, 0, 0.6f, 0.8f, 0, 0, 0, 2};
  orthonormalize_rows(m, 3);
  const std::vector<float> want = {0.6f, 0.8f, 0, 0.8f, -0.6f, 0, 0, 0, 1};
  EXPECT_LT(max_abs_diff(m, want), 1e-6);
}

TEST(Orthonormalize, NonFiniteRowIsReplaced) {
  std::vector<float> m = {kNaN, 1, 0, 1};
  orthonormalize_rows(m, 2);
  EXPECT_EQ(m, (std::vector<float>{1, 0, 0, 1}));
}

TEST(Orthonormalize, GeneralMatrixBecomesOrthogonal) {
  test::Lcg rng(7);
  std::vector<float> m(16 * 16);
  for (float& v : m) v = rng.next();
  orthonormalize_rows(m, 16);
  EXPECT_LT(orthogonality_error(m, 16), 1e-5);
}

TEST(Procrustes, DegenerateInputsGiveExactIdentity) {
  const std::vector<float> a = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(solve_procrustes(a, std::vector<float>(6, 0.0f), 3, 2), identity_matrix(2));
  EXPECT_EQ(solve_procrustes(a, a, 0, 2), identity_matrix(2));
  EXPECT_TRUE(solve_procrustes(a, a, 3, 0).empty());
  std::vector<float> with_nan = a;
  with_nan[3] = kNaN;
  EXPECT_EQ(solve_procrustes(with_nan, a, 3, 2), identity_matrix(2));
  std::vector<float> with_inf = a;
  with_inf[0] = kInf;
  EXPECT_EQ(solve_procrustes(with_inf, a, 3, 2), identity_matrix(2));
}

TEST(Procrustes, SameSamplesGiveIdentity) {
  test::Lcg rng(11);
  const std::size_t n = 40, d = 6;
  std::vector<float> a(n * d);
  for (float& v : a) v = rng.next();
  EXPECT_LT(max_abs_diff(solve_procrustes(a, a, n, d), identity_matrix(d)), 1e-5);
}

// B = H A for a reflection H that sends e0 to the diagonal direction, with A
// stretched tenfold along e0. B^T A then has one dominant column spread evenly
// over all rows, so its largest row sum is about sqrt(d) times smaller than
// its largest singular value; scaled by the row sum alone, Newton-Schulz
// would blow up and give the identity instead of H.
TEST(Procrustes, RecoversRotationOfAnisotropicData) {
  const std::size_t n = 64, d = 8;
  std::vector<double> v(d, -1.0 / std::sqrt(8.0));
  v[0] += 1.0;
  double norm = 0;
  for (double x : v) norm += x * x;
  norm = std::sqrt(norm);
  for (double& x : v) x /= norm;
  std::vector<float> h(d * d);
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d; ++j)
      h[i * d + j] = static_cast<float>((i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j]);

  test::Lcg rng(5);
  std::vector<float> a(n * d), b(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t t = 0; t < d; ++t) a[i * d + t] = (t == 0 ? 10.0f : 1.0f) * rng.next();
    for (std::size_t r = 0; r < d; ++r) {
      double s = 0;
      for (std::size_t t = 0; t < d; ++t) s += static_cast<double>(h[r * d + t]) * a[i * d + t];
      b[i * d + r] = static_cast<float>(s);
    }
  }
  const std::vector<float> r = solve_procrustes(a, b, n, d);
  EXPECT_LT(max_abs_diff(r, h), 1e-4);
  EXPECT_LT(orthogonality_error(r, d), 1e-5);
}

// The Procrustes solve written out plainly from its definition, with the step
// cap as a parameter: M = B^T A, scaled by its largest row sum and then by its
// Frobenius norm when that is above 1, Newton-Schulz until no element moves
// by 1e-6 or the cap, then the rows orthonormalised.
struct PolarResult {
  std::vector<float> r;
  int steps = 0;
  bool converged = false;
};

PolarResult reference_procrustes(const std::vector<float>& a, const std::vector<float>& b,
                                 std::size_t n, std::size_t d, int cap) {
  std::vector<float> m(d * d, 0.0f);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j)
      for (std::size_t t = 0; t < d; ++t)
        if (b[i * d + j] != 0.0f) m[j * d + t] = std::fma(a[i * d + t], b[i * d + j], m[j * d + t]);
  float scale = 0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    float row = 0.0f;
    for (std::size_t t = 0; t < d; ++t) row += std::fabs(m[j * d + t]);
    scale = std::max(scale, row);
  }
  for (float& v : m) v *= 1.0f / scale;
  float squares = 0.0f;
  for (float v : m) squares = std::fma(v, v, squares);
  const float frobenius = std::sqrt(squares);
  if (frobenius > 1.0f)
    for (float& v : m) v *= 1.0f / frobenius;
  // product(x, y) = x y with fused accumulation over the inner index.
  const auto product = [d](const std::vector<float>& x, const std::vector<float>& y) {
    std::vector<float> z(d * d, 0.0f);
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < d; ++j)
        for (std::size_t t = 0; t < d; ++t)
          if (x[i * d + j] != 0.0f) z[i * d + t] = std::fma(x[i * d + j], y[j * d + t], z[i * d + t]);
    return z;
  };
  PolarResult out;
  for (out.steps = 1;; ++out.steps) {
    std::vector<float> mt(d * d), q(d * d);
    for (std::size_t r = 0; r < d; ++r)
      for (std::size_t c = 0; c < d; ++c) mt[c * d + r] = m[r * d + c];
    const std::vector<float> p = product(mt, m);
    for (std::size_t r = 0; r < d; ++r)
      for (std::size_t c = 0; c < d; ++c) q[r * d + c] = std::fma(r == c ? 1.0f : 0.0f, 3.0f, -p[r * d + c]);
    std::vector<float> next = product(m, q);
    float delta = 0.0f;
    for (std::size_t t = 0; t < d * d; ++t) {
      next[t] *= 0.5f;
      delta = std::max(delta, std::fabs(next[t] - m[t]));
    }
    m = std::move(next);
    out.converged = delta < 1e-6f;
    if (out.converged || out.steps == cap) break;
  }
  orthonormalize_rows(m, d);
  out.r = std::move(m);
  return out;
}

// B = H A for a random orthogonal H, where A's variance falls off
// geometrically by a factor `spread` from its first to its last principal
// direction (mixed by a second random orthogonal matrix). The singular values
// of B^T A then span spread^2: a small one grows only about 1.5-fold per
// Newton-Schulz step, so a wide spread needs more than 32 steps, and rows
// orthonormalised before convergence are not the polar factor.
TEST(Procrustes, RunsToConvergenceAndConvergedResultsAreUnchanged) {
  struct Case {
    double spread;
    bool converges_within_32;
    double tolerance;  // on |R - H|, limited by the conditioning of B^T A
  };
  const Case cases[] = {{0.5, true, 1e-5}, {1e-3, false, 1e-2}};
  const std::size_t n = 64, d = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spread);
    test::Lcg rng(17);
    std::vector<float> h(d * d), mix(d * d);
    for (float& v : h) v = rng.next();
    for (float& v : mix) v = rng.next();
    orthonormalize_rows(h, d);
    orthonormalize_rows(mix, d);
    std::vector<float> a(n * d), b(n * d);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double> z(d);
      for (std::size_t t = 0; t < d; ++t)
        z[t] = rng.next() * std::pow(c.spread, static_cast<double>(t) / (d - 1));
      for (std::size_t t = 0; t < d; ++t) {
        double s = 0;
        for (std::size_t u = 0; u < d; ++u) s += static_cast<double>(mix[u * d + t]) * z[u];
        a[i * d + t] = static_cast<float>(s);
      }
      for (std::size_t r = 0; r < d; ++r) {
        double s = 0;
        for (std::size_t t = 0; t < d; ++t) s += static_cast<double>(h[r * d + t]) * a[i * d + t];
        b[i * d + r] = static_cast<float>(s);
      }
    }
    const PolarResult former = reference_procrustes(a, b, n, d, 32);
    const PolarResult full = reference_procrustes(a, b, n, d, 128);
    const std::vector<float> r = solve_procrustes(a, b, n, d);
    ASSERT_TRUE(full.converged);
    EXPECT_EQ(r, full.r);
    EXPECT_EQ(former.converged, c.converges_within_32);
    if (c.converges_within_32) {
      EXPECT_EQ(r, former.r);  // stops at the same step as under a 32-step cap
    } else {
      EXPECT_GT(full.steps, 32);
      EXPECT_GT(max_abs_diff(former.r, h), 0.1);  // stopping at 32 misses H
    }
    EXPECT_LT(max_abs_diff(r, h), c.tolerance);
    EXPECT_LT(orthogonality_error(r, d), 1e-5);
  }
}

}  // namespace
}  // namespace tulvo::quant::detail

namespace tulvo::quant::detail {
namespace {

// The k-means of the training numerics written out plainly, one centroid at a
// time, as the reference that the side-by-side search must match bit for bit.
void reference_kmeans(const std::vector<float>& data, std::size_t n, std::size_t dim,
                      std::size_t k, std::uint32_t iters, std::vector<float>& c) {
  std::size_t step = n / k == 0 ? 1 : n / k;
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t t = 0; t < dim; ++t) c[j * dim + t] = data[std::min(j * step, n - 1) * dim + t];
  for (std::uint32_t it = 0; it < iters; ++it) {
    std::vector<float> sums(k * dim, 0.0f);
    std::vector<std::uint64_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t best_j = 0;
      float best = FLT_MAX;
      for (std::size_t j = 0; j < k; ++j) {
        float s = 0.0f;
        std::size_t t = 0;
        for (; t + 4 <= dim; t += 4) {
          float terms[4];
          for (int u = 0; u < 4; ++u) {
            const float diff = data[i * dim + t + u] - c[j * dim + t + u];
            terms[u] = diff * diff;
          }
          for (float term : terms) s = s + term;
        }
        for (; t < dim; ++t) {
          const float diff = data[i * dim + t] - c[j * dim + t];
          s = std::fma(diff, diff, s);
        }
        if (s < best) {
          best = s;
          best_j = j;
        }
      }
      ++counts[best_j];
      for (std::size_t t = 0; t < dim; ++t) sums[best_j * dim + t] += data[i * dim + t];
    }
    bool changed = false;
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t t = 0; t < dim; ++t) {
        float v;
        if (counts[j] == 0) {
          v = data[(j % n) * dim + t];
          changed = true;
        } else {
          v = (1.0f / static_cast<float>(counts[j])) * sums[j * dim + t];
          if (!(v == c[j * dim + t])) changed = true;
        }
        c[j * dim + t] = v;
      }
    }
    if (!changed) break;
  }
}

TEST(KMeans, MatchesThePlainReferenceBitForBit) {
  test::Lcg rng(31);
  const float magnitudes[] = {1e8f, 1e-3f, 1.0f, 3e4f};
  for (std::size_t dim : {1u, 3u, 4u, 5u, 7u, 8u, 9u}) {
    for (std::size_t k : {1u, 3u, 8u, 9u, 17u}) {
      const std::size_t n = 60;
      std::vector<float> data(n * dim);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = rng.next() * magnitudes[(i / 3) % 4];
      std::vector<float> got(k * dim), want(k * dim);
      kmeans(data, n, dim, k, 6, got);
      reference_kmeans(data, n, dim, k, 6, want);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
          << "dim " << dim << " k " << k;
      // Batch encoding agrees with the one-vector search on every row.
      std::vector<std::uint8_t> codes(n);
      encode_pq(data, got, n, dim, 1, k, codes);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(codes[i], nearest_centroid(std::span(data).subspan(i * dim, dim), got, dim, k));
      }
    }
  }
}

}  // namespace
}  // namespace tulvo::quant::detail

namespace tulvo::quant::detail {
namespace {

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

TEST(FusedAxpy, EveryVariantMatchesThePortableLoop) {
  const std::vector<FusedAxpyVariant> variants = fused_axpy_variants();
  ASSERT_FALSE(variants.empty());
  EXPECT_STREQ(variants[0].name, "portable");
  test::Lcg rng(51);
  const float magnitudes[] = {1e8f, 1e-3f, 1.0f, -7e5f};
  for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 127u, 128u}) {
    std::vector<float> src(n), base(n);
    for (std::size_t t = 0; t < n; ++t) {
      src[t] = rng.next() * magnitudes[t % 4];
      base[t] = rng.next() * magnitudes[(t + 1) % 4];
    }
    for (float coeff : {1.0f + std::ldexp(1.0f, -12), -3e-4f, 6e7f}) {
      // Independent expectation: each element rounded once by std::fma.
      std::vector<float> want = base;
      for (std::size_t t = 0; t < n; ++t) want[t] = std::fma(coeff, src[t], want[t]);
      for (const FusedAxpyVariant& v : variants) {
        std::vector<float> got = base;
        v.fn(coeff, src.data(), got.data(), n);
        EXPECT_TRUE(same_bits(got, want)) << v.name << " n " << n;
      }
      std::vector<float> dispatched = base;
      fused_axpy(coeff, src.data(), dispatched.data(), n);
      EXPECT_TRUE(same_bits(dispatched, want)) << n;
    }
  }
}

}  // namespace
}  // namespace tulvo::quant::detail

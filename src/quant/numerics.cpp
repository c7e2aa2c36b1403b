// Training numerics shared by the product quantizer: nearest-centroid search,
// k-means, codebook training, batch encoding, dense d x d helpers and the
// orthogonal Procrustes solver.
//
// Every routine here is deterministic and its floating-point order is fixed:
// stored codebooks and codes must come out bit for bit the same on every run,
// so no sum may be reordered, widened or contracted (the build disables
// contraction; fused multiply-adds appear only as explicit std::fma).

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "quant_internal.hpp"
#include "tulvo/quant.hpp"

namespace tulvo::quant::detail {
namespace {

void fused_axpy_portable(float coeff, const float* src, float* dst, std::size_t n) noexcept {
  for (std::size_t t = 0; t < n; ++t) dst[t] = std::fma(coeff, src[t], dst[t]);
}

#if defined(__x86_64__) || defined(__i386__)
#define TULVO_QUANT_FMA_VARIANT 1
// The same loop compiled for processors with fused multiply-add instructions:
// std::fma becomes one instruction instead of a library call. A fused
// multiply-add rounds once either way, so the results are identical.
__attribute__((target("avx2,fma"))) void fused_axpy_fma(float coeff, const float* src, float* dst,
                                                       std::size_t n) noexcept {
  for (std::size_t t = 0; t < n; ++t) dst[t] = std::fma(coeff, src[t], dst[t]);
}
#endif

using FusedAxpyFn = void (*)(float, const float*, float*, std::size_t) noexcept;

FusedAxpyFn choose_fused_axpy() noexcept {
#ifdef TULVO_QUANT_FMA_VARIANT
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return fused_axpy_fma;
#endif
  return fused_axpy_portable;
}

}  // namespace

void fused_axpy(float coeff, const float* src, float* dst, std::size_t n) noexcept {
  // Chosen on first use; a function-local constant, so no start-up code.
  static const FusedAxpyFn fn = choose_fused_axpy();
  fn(coeff, src, dst, n);
}

std::vector<FusedAxpyVariant> fused_axpy_variants() {
  std::vector<FusedAxpyVariant> variants = {{"portable", fused_axpy_portable}};
#ifdef TULVO_QUANT_FMA_VARIANT
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    variants.push_back({"avx2_fma", fused_axpy_fma});
  }
#endif
  return variants;
}

namespace {

// Squared Euclidean distance as a running block sum: four rounded terms per
// block added one after another to the running sum, then an fma tail.
float block_squared_distance(const float* x, const float* c, std::size_t n) noexcept {
  float s = 0.0f;
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const float d0 = x[t] - c[t];
    const float d1 = x[t + 1] - c[t + 1];
    const float d2 = x[t + 2] - c[t + 2];
    const float d3 = x[t + 3] - c[t + 3];
    const float t0 = d0 * d0;
    const float t1 = d1 * d1;
    const float t2 = d2 * d2;
    const float t3 = d3 * d3;
    s = s + t0;
    s = s + t1;
    s = s + t2;
    s = s + t3;
  }
  for (; t < n; ++t) {
    const float diff = x[t] - c[t];
    s = std::fma(diff, diff, s);
  }
  return s;
}

// Dot product as a running block sum (same order as above).
float block_dot(const float* a, const float* b, std::size_t n) noexcept {
  float s = 0.0f;
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const float t0 = a[t] * b[t];
    const float t1 = a[t + 1] * b[t + 1];
    const float t2 = a[t + 2] * b[t + 2];
    const float t3 = a[t + 3] * b[t + 3];
    s = s + t0;
    s = s + t1;
    s = s + t2;
    s = s + t3;
  }
  for (; t < n; ++t) s = std::fma(a[t], b[t], s);
  return s;
}

// Index of the nearest of k centroids; strict comparison keeps ties on the
// lower index and never lets a NaN or infinite distance win.
std::size_t nearest_index(const float* x, const float* centroids, std::size_t dim,
                          std::size_t k) noexcept {
  float best = FLT_MAX;
  std::size_t best_index = 0;
  for (std::size_t c = 0; c < k; ++c) {
    const float dist = block_squared_distance(x, centroids + c * dim, dim);
    if (dist < best) {
      best = dist;
      best_index = c;
    }
  }
  return best_index;
}

std::size_t nearest_in_lanes_portable(const float* x, const float* lanes, std::size_t dim,
                                     std::size_t k) noexcept {
  return internal::nearest_in_lanes_body(x, lanes, dim, k);
}

// Eight lanes fill one 256-bit register: the search runs twice as wide.
__attribute__((target("avx2,fma"))) std::size_t nearest_in_lanes_avx2(
    const float* x, const float* lanes, std::size_t dim, std::size_t k) noexcept {
  return internal::nearest_in_lanes_body(x, lanes, dim, k);
}

// kmeans and encode_pq search their centroids through a component-major
// copy (internal::CentroidLanes), which is bit for bit nearest_index.
class CentroidLanes {
 public:
  void assign(const float* centroids, std::size_t dim, std::size_t k) {
    dim_ = dim;
    k_ = k;
    values_.resize(internal::lane_stride(k) * dim);
    internal::transpose_centroids(centroids, dim, k, values_.data());
  }
  std::size_t nearest(const float* x) const noexcept {
    return internal::nearest_in_lanes(x, values_.data(), dim_, k_);
  }

 private:
  std::size_t dim_ = 0;
  std::size_t k_ = 0;
  std::vector<float> values_;
};

// Plain sequential fma sum of squares, used for row norms.
float fused_norm(const float* row, std::size_t d) {
  float s = 0.0f;
  for (std::size_t t = 0; t < d; ++t) s = std::fma(row[t], row[t], s);
  return std::sqrt(s);
}

bool usable_norm(float norm) { return norm >= 1e-4f && std::isfinite(norm); }

void scale_row(float* row, std::size_t d, float norm) {
  const float inv = 1.0f / norm;
  for (std::size_t t = 0; t < d; ++t) row[t] = row[t] * inv;
}

}  // namespace

}  // namespace tulvo::quant::detail

namespace tulvo::quant::internal {
std::size_t nearest_in_lanes(const float* x, const float* lanes, std::size_t dim,
                             std::size_t k) noexcept {
  static const auto search = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                                 ? &detail::nearest_in_lanes_avx2
                                 : &detail::nearest_in_lanes_portable;
  return search(x, lanes, dim, k);
}
}  // namespace tulvo::quant::internal

namespace tulvo::quant::detail {

float squared_distance_blocked(std::span<const float> x, std::span<const float> c) noexcept {
  return block_squared_distance(x.data(), c.data(), x.size());
}

float dot_blocked(std::span<const float> a, std::span<const float> b) noexcept {
  return block_dot(a.data(), b.data(), a.size());
}

bool all_finite(std::span<const float> values) noexcept {
  for (const float v : values) {
    if (!(std::fabs(v) <= FLT_MAX)) return false;
  }
  return true;
}

std::vector<float> identity_matrix(std::size_t d) {
  std::vector<float> m(d * d, 0.0f);
  for (std::size_t i = 0; i < d; ++i) m[i * d + i] = 1.0f;
  return m;
}

void apply_matrix(std::span<const float> matrix, std::span<const float> x, std::span<float> y,
                  std::size_t d) noexcept {
  // Each row's sum is one long chain of dependent additions; eight rows are
  // summed side by side so their chains overlap instead of waiting on each
  // other. Every row keeps block_dot's order: the products of whole blocks
  // of four added one after another, then the rest fused.
  constexpr std::size_t kRows = 8;
  const std::size_t body = d / 4 * 4;
  std::size_t r = 0;
  for (; r + kRows <= d; r += kRows) {
    const float* m = matrix.data() + r * d;
    float s[kRows] = {};
    for (std::size_t t = 0; t < body; ++t) {
      const float xt = x[t];
      for (std::size_t j = 0; j < kRows; ++j) s[j] = s[j] + m[j * d + t] * xt;
    }
    for (std::size_t t = body; t < d; ++t)
      for (std::size_t j = 0; j < kRows; ++j) s[j] = std::fma(m[j * d + t], x[t], s[j]);
    for (std::size_t j = 0; j < kRows; ++j) y[r + j] = s[j];
  }
  for (; r < d; ++r) y[r] = block_dot(matrix.data() + r * d, x.data(), d);
}

namespace {

// y[r] = y[r] + M[r][t] * x[t] for t in increasing order, the product rounded
// apart (block_dot's whole blocks), then fused for the last d % 4 terms: the
// running block sum of every row at once, each row in its own order.
__attribute__((always_inline)) inline void columns_body(const float* columns, const float* x,
                                                       float* y, std::size_t d) noexcept {
  for (std::size_t r = 0; r < d; ++r) y[r] = 0.0f;
  const std::size_t body = d / 4 * 4;
  for (std::size_t t = 0; t < body; ++t) {
    const float xt = x[t];
    const float* column = columns + t * d;
    for (std::size_t r = 0; r < d; ++r) y[r] = y[r] + column[r] * xt;
  }
  for (std::size_t t = body; t < d; ++t) {
    const float xt = x[t];
    const float* column = columns + t * d;
    for (std::size_t r = 0; r < d; ++r) y[r] = std::fma(column[r], xt, y[r]);
  }
}

void columns_portable(const float* columns, const float* x, float* y, std::size_t d) noexcept {
  columns_body(columns, x, y, d);
}

__attribute__((target("avx2,fma"))) void columns_avx2(const float* columns, const float* x,
                                                     float* y, std::size_t d) noexcept {
  columns_body(columns, x, y, d);
}

}  // namespace

std::vector<float> transpose_matrix(std::span<const float> matrix, std::size_t d) {
  std::vector<float> out(d * d);
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t c = 0; c < d; ++c) out[c * d + r] = matrix[r * d + c];
  return out;
}

void apply_matrix_columns(std::span<const float> columns, std::span<const float> x,
                          std::span<float> y, std::size_t d) noexcept {
  static const auto apply = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                                ? &columns_avx2
                                : &columns_portable;
  apply(columns.data(), x.data(), y.data(), d);
}

void apply_matrix_transposed(std::span<const float> matrix, std::span<const float> x,
                             std::span<float> y, std::size_t d) noexcept {
  for (std::size_t t = 0; t < d; ++t) y[t] = 0.0f;
  for (std::size_t r = 0; r < d; ++r) {
    const float coeff = x[r];
    if (coeff == 0.0f) continue;  // also skips -0: keeps y's zeros positive
    const float* row = matrix.data() + r * d;
    fused_axpy(coeff, row, y.data(), d);
  }
}

std::vector<float> multiply_matrices(std::span<const float> a, std::span<const float> b, std::size_t d) {
  std::vector<float> c(d * d, 0.0f);
  for (std::size_t i = 0; i < d; ++i) {
    float* out = c.data() + i * d;
    for (std::size_t j = 0; j < d; ++j) {
      const float coeff = a[i * d + j];
      if (coeff == 0.0f) continue;  // NaN is not equal to 0 and still propagates
      const float* row = b.data() + j * d;
      fused_axpy(coeff, row, out, d);
    }
  }
  return c;
}

void orthonormalize_rows(std::span<float> matrix, std::size_t d) {
  for (std::size_t i = 0; i < d; ++i) {
    float* row = matrix.data() + i * d;
    // Two Gram-Schmidt passes: the second removes what rounding left of the
    // earlier directions after the first.
    for (int pass = 0; pass < 2 && i > 0; ++pass) {
      for (std::size_t j = 0; j < i; ++j) {
        const float* prev = matrix.data() + j * d;
        const float e = block_dot(row, prev, d);
        fused_axpy(-e, prev, row, d);
      }
    }
    float norm = fused_norm(row, d);
    if (usable_norm(norm)) {
      scale_row(row, d, norm);
      continue;
    }
    // The row is (numerically) in the span of the earlier rows: take the first
    // unit vector that still has a usable component outside that span.
    for (std::size_t u = 0; u < d; ++u) {
      for (std::size_t t = 0; t < d; ++t) row[t] = (t == u) ? 1.0f : 0.0f;
      for (std::size_t j = 0; j < i; ++j) {
        const float* prev = matrix.data() + j * d;
        const float coeff = -prev[u];
        fused_axpy(coeff, prev, row, d);
      }
      norm = fused_norm(row, d);
      if (usable_norm(norm)) {
        scale_row(row, d, norm);
        break;
      }
    }
  }
}

std::uint8_t nearest_centroid(std::span<const float> x, std::span<const float> centroids,
                              std::size_t dim, std::size_t k) noexcept {
  return static_cast<std::uint8_t>(nearest_index(x.data(), centroids.data(), dim, k));
}

void kmeans(std::span<const float> data, std::size_t n, std::size_t dim, std::size_t k, std::uint32_t iterations,
            std::span<float> centroids) {
  if (n == 0 || dim == 0 || k == 0) return;
  std::size_t step = n / k;
  if (step == 0) step = 1;
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t row = std::min(j * step, n - 1);
    std::memcpy(centroids.data() + j * dim, data.data() + row * dim, dim * sizeof(float));
  }
  std::vector<float> sums(k * dim);
  std::vector<std::uint64_t> counts(k);
  CentroidLanes lanes;
  for (std::uint32_t iter = 0; iter < iterations; ++iter) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    // Assignments use the centroids as they were when the iteration began.
    lanes.assign(centroids.data(), dim, k);
    for (std::size_t i = 0; i < n; ++i) {
      const float* x = data.data() + i * dim;
      const std::size_t c = lanes.nearest(x);
      ++counts[c];
      float* sum = sums.data() + c * dim;
      for (std::size_t t = 0; t < dim; ++t) sum[t] = sum[t] + x[t];
    }
    bool changed = false;
    for (std::size_t j = 0; j < k; ++j) {
      float* centroid = centroids.data() + j * dim;
      if (counts[j] == 0) {
        // An empty cluster is reseeded so that every centroid stays a real
        // point; cycling through the rows keeps the choice deterministic.
        std::memcpy(centroid, data.data() + (j % n) * dim, dim * sizeof(float));
        changed = true;
        continue;
      }
      const float r = 1.0f / static_cast<float>(counts[j]);
      const float* sum = sums.data() + j * dim;
      for (std::size_t t = 0; t < dim; ++t) {
        const float v = r * sum[t];
        if (!(v == centroid[t])) changed = true;  // a NaN counts as a change
        centroid[t] = v;
      }
    }
    if (!changed) break;
  }
}

void train_pq_codebook(std::span<const float> data, std::size_t n, std::size_t d, std::size_t m, std::size_t ksub,
                       std::uint32_t iterations, std::span<float> codebook) {
  if (n == 0 || d == 0 || m == 0 || ksub == 0 || d % m != 0) return;
  const std::size_t dsub = d / m;
  std::vector<float> scratch(n * dsub);
  for (std::size_t s = 0; s < m; ++s) {
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(scratch.data() + i * dsub, data.data() + i * d + s * dsub, dsub * sizeof(float));
    }
    kmeans(scratch, n, dsub, ksub, iterations, codebook.subspan(s * ksub * dsub, ksub * dsub));
  }
}

void encode_pq(std::span<const float> vectors, std::span<const float> codebook, std::size_t n, std::size_t d,
               std::size_t m, std::size_t ksub, std::span<std::uint8_t> codes) {
  if (m == 0 || d % m != 0 || n == 0) return;
  const std::size_t dsub = d / m;
  CentroidLanes lanes;
  for (std::size_t s = 0; s < m; ++s) {
    lanes.assign(codebook.data() + s * ksub * dsub, dsub, ksub);
    for (std::size_t i = 0; i < n; ++i) {
      codes[i * m + s] = static_cast<std::uint8_t>(lanes.nearest(vectors.data() + i * d + s * dsub));
    }
  }
}

std::vector<float> solve_procrustes(std::span<const float> a, std::span<const float> b, std::size_t n,
                                    std::size_t d) {
  if (n == 0 || d == 0) return identity_matrix(d);
  // M = B^T A, accumulated sample by sample.
  std::vector<float> m(d * d, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float* arow = a.data() + i * d;
    const float* brow = b.data() + i * d;
    for (std::size_t j = 0; j < d; ++j) {
      const float coeff = brow[j];
      if (coeff == 0.0f) continue;
      float* out = m.data() + j * d;
      fused_axpy(coeff, arow, out, d);  // fma(a, b, c) = fma(b, a, c) exactly
    }
  }
  float scale = 0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    float row_sum = 0.0f;
    for (std::size_t t = 0; t < d; ++t) row_sum = row_sum + std::fabs(m[j * d + t]);
    if (row_sum > scale) scale = row_sum;  // a NaN row sum never compares greater
  }
  if (!(scale > 0.0f) || !std::isfinite(scale)) return identity_matrix(d);
  const float inv = 1.0f / scale;
  for (float& v : m) v = v * inv;
  // Newton-Schulz converges only while every singular value is below sqrt(3);
  // the largest row sum does not bound the largest singular value (a single
  // dominant direction spread over many rows exceeds it by up to sqrt(d)), and
  // such inputs would diverge and fall back to the identity. The Frobenius norm
  // does bound it, so rescale by it when it is above 1. Taken after the row-sum
  // scaling, every element is at most 1 and the squares cannot overflow.
  const float frobenius = fused_norm(m.data(), d * d);
  if (frobenius > 1.0f) {
    const float inv_frobenius = 1.0f / frobenius;
    for (float& v : m) v = v * inv_frobenius;
  }

  const std::vector<float> identity = identity_matrix(d);
  std::vector<float> transposed(d * d);
  std::vector<float> q(d * d);
  // A singular value far below the largest one grows only about 1.5-fold per
  // step until it nears 1, so clustered or strongly correlated samples (a
  // nearly rank-deficient B^T A) need some 40 to 70 steps. Stopping short and
  // orthonormalising the rows of an unconverged iterate gives an orthogonal
  // matrix that is not the polar factor and can fit far worse than the
  // identity. The cap only bounds the work when the change never falls below
  // the tolerance; an iteration that meets it stops at the same step as
  // before, with the same result.
  constexpr int kMaxSteps = 128;
  for (int step = 1; step <= kMaxSteps; ++step) {
    for (std::size_t r = 0; r < d; ++r)
      for (std::size_t c = 0; c < d; ++c) transposed[c * d + r] = m[r * d + c];
    const std::vector<float> p = multiply_matrices(transposed, m, d);
    for (std::size_t t = 0; t < d * d; ++t) q[t] = std::fma(identity[t], 3.0f, -p[t]);
    std::vector<float> next = multiply_matrices(m, q, d);
    for (float& v : next) v = v * 0.5f;
    if (!all_finite(next)) return identity_matrix(d);
    float delta = 0.0f;
    for (std::size_t t = 0; t < d * d; ++t) {
      const float diff = std::fabs(next[t] - m[t]);
      if (diff > delta) delta = diff;
    }
    if (delta < 1e-6f || step == kMaxSteps) {
      orthonormalize_rows(next, d);
      return next;
    }
    m = std::move(next);
  }
  return identity_matrix(d);  // not reached: the last step always returns
}

}  // namespace tulvo::quant::detail

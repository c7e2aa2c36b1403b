// Convergence of the Newton-Schulz polar iteration behind the opq rotation,
// with the starting scale by the largest row sum alone ("row_sum") and with
// the additional Frobenius rescaling that solve_procrustes applies
// ("frobenius"). Reported as counters, not times:
//   steps      Newton-Schulz steps taken (32 is the cap)
//   diverged   1 when the iteration blew up and the identity was returned
//   sigma_max  largest singular value of the scaled start (> sqrt(3) diverges)
//   err        max |R - R_true| (recovery) / final reconstruction MSE (opq)
//   lib_err    the same for detail::solve_procrustes itself (recovery only)
//
//   bench_quant_procrustes_convergence --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tulvo/quant.hpp"

namespace {

using namespace tulvo::quant::detail;

class Gaussian {
 public:
  explicit Gaussian(std::uint64_t seed) : state_(seed) {}
  float next() {  // Box-Muller over a 64-bit LCG
    const double u1 = (static_cast<double>(raw() >> 11) + 1.0) / 9007199254740993.0;
    const double u2 = static_cast<double>(raw() >> 11) / 9007199254740992.0;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
  }

 private:
  std::uint64_t raw() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
  }
  std::uint64_t state_;
};

enum Kind { kClustered = 0, kDecaying = 1, kOneAxis = 2, kOffset = 3 };
const char* kKindNames[] = {"clustered", "decaying_0.93", "one_axis_x10", "offset_mean"};

std::vector<float> make_data(int kind, std::size_t n, std::size_t d, Gaussian& g) {
  std::vector<float> x(n * d);
  std::vector<float> centres(32 * d);
  for (float& c : centres) c = g.next();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t t = 0; t < d; ++t) {
      const float z = g.next();
      float v = z;
      switch (kind) {
        case kClustered: v = centres[(i % 32) * d + t] + 0.2f * z; break;
        case kDecaying: v = z * std::pow(0.93f, static_cast<float>(t)); break;
        case kOneAxis: v = z * (t == 0 ? 10.0f : 1.0f); break;
        default: v = z + 2.0f; break;
      }
      x[i * d + t] = v;
    }
  }
  return x;
}

std::vector<float> bt_a(const std::vector<float>& a, const std::vector<float>& b, std::size_t n,
                        std::size_t d) {
  std::vector<float> m(d * d, 0.0f);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j) {
      const float c = b[i * d + j];
      if (c == 0.0f) continue;
      for (std::size_t t = 0; t < d; ++t) m[j * d + t] = std::fma(a[i * d + t], c, m[j * d + t]);
    }
  return m;
}

double largest_singular_value(const std::vector<float>& m, std::size_t d) {
  std::vector<double> v(d, 1.0), u(d), w(d);
  double sigma = 0;
  for (int it = 0; it < 300; ++it) {
    std::fill(u.begin(), u.end(), 0.0);
    std::fill(w.begin(), w.end(), 0.0);
    for (std::size_t r = 0; r < d; ++r)
      for (std::size_t c = 0; c < d; ++c) u[r] += m[r * d + c] * v[c];
    for (std::size_t r = 0; r < d; ++r)
      for (std::size_t c = 0; c < d; ++c) w[c] += m[r * d + c] * u[r];
    double norm = 0;
    for (double z : w) norm += z * z;
    norm = std::sqrt(norm);
    if (norm == 0) return 0;
    sigma = std::sqrt(norm);
    for (std::size_t c = 0; c < d; ++c) v[c] = w[c] / norm;
  }
  return sigma;
}

struct NsStats {
  int steps = 0;
  bool diverged = false;
  double sigma_max = 0;
};

// The polar iteration exactly as solve_procrustes runs it, with the
// Frobenius rescaling switchable and the steps counted.
std::vector<float> polar(std::vector<float> m, std::size_t d, bool frobenius, NsStats& st) {
  float scale = 0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    float row = 0.0f;
    for (std::size_t t = 0; t < d; ++t) row = row + std::fabs(m[j * d + t]);
    if (row > scale) scale = row;
  }
  if (!(scale > 0.0f) || !std::isfinite(scale)) return identity_matrix(d);
  const float inv = 1.0f / scale;
  for (float& v : m) v = v * inv;
  if (frobenius) {
    float s = 0.0f;
    for (float v : m) s = std::fma(v, v, s);
    const float f = std::sqrt(s);
    if (f > 1.0f) {
      const float inv_f = 1.0f / f;
      for (float& v : m) v = v * inv_f;
    }
  }
  st.sigma_max = largest_singular_value(m, d);
  const std::vector<float> identity = identity_matrix(d);
  std::vector<float> tr(d * d), q(d * d);
  for (int step = 1; step <= 32; ++step) {
    st.steps = step;
    for (std::size_t r = 0; r < d; ++r)
      for (std::size_t c = 0; c < d; ++c) tr[c * d + r] = m[r * d + c];
    const std::vector<float> p = multiply_matrices(tr, m, d);
    for (std::size_t t = 0; t < d * d; ++t) q[t] = std::fma(identity[t], 3.0f, -p[t]);
    std::vector<float> next = multiply_matrices(m, q, d);
    for (float& v : next) v = v * 0.5f;
    if (!all_finite(next)) {
      st.diverged = true;
      return identity_matrix(d);
    }
    float delta = 0.0f;
    for (std::size_t t = 0; t < d * d; ++t) {
      const float diff = std::fabs(next[t] - m[t]);
      if (diff > delta) delta = diff;
    }
    if (delta < 1e-6f || step == 32) {
      orthonormalize_rows(next, d);
      return next;
    }
    m = std::move(next);
  }
  return identity_matrix(d);
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  return worst;
}

// B = R_true A for a random orthogonal R_true: can the solver recover it?
void BM_ProcrustesRecovery(benchmark::State& state) {
  const std::size_t d = static_cast<std::size_t>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  const bool frobenius = state.range(2) != 0;
  const std::size_t n = 2000;
  Gaussian g(99 + d * 7 + static_cast<std::uint64_t>(kind));
  const std::vector<float> a = make_data(kind, n, d, g);
  std::vector<float> truth(d * d);
  for (float& v : truth) v = g.next();
  orthonormalize_rows(truth, d);
  std::vector<float> b(n * d);
  for (std::size_t i = 0; i < n; ++i)
    apply_matrix(truth, std::span(a).subspan(i * d, d), std::span(b).subspan(i * d, d), d);
  NsStats st;
  std::vector<float> r;
  for (auto _ : state) r = polar(bt_a(a, b, n, d), d, frobenius, st);
  state.SetLabel(std::string(kKindNames[kind]) + (frobenius ? " frobenius" : " row_sum"));
  state.counters["steps"] = st.steps;
  state.counters["diverged"] = st.diverged ? 1 : 0;
  state.counters["sigma_max"] = st.sigma_max;
  state.counters["err"] = max_abs_diff(r, truth);
  state.counters["lib_err"] = max_abs_diff(solve_procrustes(a, b, n, d), truth);
}

// The opq training loop (4 rounds, 10 k-means iterations, 8 components per
// subspace, 256 centroids) with each rotation update instrumented.
void BM_OpqRounds(benchmark::State& state) {
  const std::size_t d = static_cast<std::size_t>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  const bool frobenius = state.range(2) != 0;
  const std::size_t n = 2000, m = d / 8, ksub = 256;
  Gaussian g(1234 + d + static_cast<std::uint64_t>(kind));
  const std::vector<float> x = make_data(kind, n, d, g);
  int max_steps = 0, divergences = 0;
  double worst_sigma = 0, mse = 0;
  for (auto _ : state) {
    std::vector<float> r = identity_matrix(d), rotated(n * d), rec(n * d), cb(m * ksub * 8);
    std::vector<std::uint8_t> codes(n * m);
    for (int round = 1;; ++round) {
      for (std::size_t i = 0; i < n; ++i)
        apply_matrix(r, std::span(x).subspan(i * d, d), std::span(rotated).subspan(i * d, d), d);
      std::fill(cb.begin(), cb.end(), 0.0f);
      train_pq_codebook(rotated, n, d, m, ksub, 10, cb);
      encode_pq(rotated, cb, n, d, m, ksub, codes);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t s = 0; s < m; ++s)
          std::memcpy(rec.data() + i * d + s * 8, cb.data() + (s * ksub + codes[i * m + s]) * 8,
                      8 * sizeof(float));
      if (round == 4) break;
      NsStats st;
      r = polar(bt_a(x, rec, n, d), d, frobenius, st);
      max_steps = std::max(max_steps, st.steps);
      divergences += st.diverged ? 1 : 0;
      worst_sigma = std::max(worst_sigma, st.sigma_max);
    }
    double s = 0;
    for (std::size_t i = 0; i < n * d; ++i) s += double(rotated[i] - rec[i]) * (rotated[i] - rec[i]);
    mse = s / static_cast<double>(n * d);
  }
  state.SetLabel(std::string(kKindNames[kind]) + (frobenius ? " frobenius" : " row_sum"));
  state.counters["steps"] = max_steps;
  state.counters["diverged"] = divergences;
  state.counters["sigma_max"] = worst_sigma;
  state.counters["err"] = mse;
}

void cases(benchmark::internal::Benchmark* b) {
  for (int d : {32, 64, 128})
    for (int kind = 0; kind < 4; ++kind)
      for (int frob : {0, 1}) b->Args({d, kind, frob});
}

BENCHMARK(BM_ProcrustesRecovery)->Apply(cases)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpqRounds)->Apply(cases)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

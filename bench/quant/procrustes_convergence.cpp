// Convergence of the Newton-Schulz polar iteration behind the opq rotation,
// and what the opq training loop keeps of it. Reported as counters, not times.
//
// BM_ProcrustesRecovery / BM_OpqRounds compare the starting scale by the
// largest row sum alone ("row_sum") with the additional Frobenius rescaling
// that solve_procrustes applies ("frobenius"):
//   steps      Newton-Schulz steps taken (the cap is 128)
//   diverged   1 when the iteration blew up and the identity was returned
//   sigma_max  largest singular value of the scaled start (> sqrt(3) diverges)
//   err        max |R - R_true| (recovery) / final reconstruction MSE (opq)
//   lib_err    the same for detail::solve_procrustes itself (recovery only)
//
// BM_OpqRotationFit runs 20 seeds of each clustered shape through 4 opq
// rounds, "before" (the iteration capped at 32 steps, every update taken) and
// "after" (the training loop as built: cap 128, an update that fits worse
// than the rotation it would replace is not kept). Misfit is the squared
// error between the rotated samples and this round's reconstructions:
//   steps_max, steps_mean  steps per rotation update; unconverged: updates
//                          stopped by the cap instead of the tolerance
//   worse_than_id  runs with an update that fits worse than the identity
//   vs_id_max      worst misfit(update) / misfit(identity)
//   vs_prev_max    worst misfit(update) / misfit(previous rotation)
//   kept_vs_prev   worst misfit(kept rotation) / misfit(previous rotation)
//   rejected       updates not kept
//   opq_worse      runs where opq reconstructs worse than pq (same seed)
//   opq_pq_max, opq_pq_mean  reconstruction MSE of opq / pq
//   lib_match      runs whose instrumented loop equals ProductQuantizer::train
//                  bit for bit ("after" only)
//
//   bench_quant_procrustes_convergence --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tulvo/quant.hpp"

namespace {

using namespace tulvo::quant::detail;
using tulvo::quant::ProductQuantizer;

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
  bool converged = false;
  double sigma_max = 0;
};

constexpr int kStepCap = 128;     // solve_procrustes
constexpr int kFormerStepCap = 32;

// The polar iteration exactly as solve_procrustes runs it, with the
// Frobenius rescaling and the step cap switchable and the steps counted.
std::vector<float> polar(std::vector<float> m, std::size_t d, bool frobenius, NsStats& st,
                         int cap = kStepCap) {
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
  for (int step = 1; step <= cap; ++step) {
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
    st.converged = delta < 1e-6f;
    if (st.converged || step == cap) {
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

double misfit(const std::vector<float>& r, const std::vector<float>& x,
              const std::vector<float>& rec, std::size_t n, std::size_t d) {
  std::vector<float> y(d);
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    apply_matrix(r, std::span(x).subspan(i * d, d), y, d);
    for (std::size_t t = 0; t < d; ++t) {
      const double diff = double(y[t]) - double(rec[i * d + t]);
      s += diff * diff;
    }
  }
  return s;
}

struct LoopOptions {
  bool frobenius = true;
  int cap = kStepCap;
  bool keep_better = true;  // refuse an update that fits worse than the rotation in use
};

struct UpdateStats {
  NsStats ns;
  double vs_identity = 0;  // misfit(update) / misfit(identity)
  double vs_previous = 0;  // misfit(update) / misfit(rotation in use)
  bool kept = true;
};

struct OpqRun {
  std::vector<float> rotation, codebook;
  std::vector<UpdateStats> updates;
  double mse = 0;  // final rotated samples against their reconstructions
};

// The opq training loop (10 k-means iterations) with each rotation update
// instrumented; with keep_better it is the loop of ProductQuantizer::train.
OpqRun run_opq(const std::vector<float>& x, std::size_t n, std::size_t d, std::size_t m,
               std::size_t ksub, int rounds, const LoopOptions& opt) {
  const std::size_t dsub = d / m;
  OpqRun run;
  run.rotation = identity_matrix(d);
  run.codebook.assign(m * ksub * dsub, 0.0f);
  std::vector<float> rotated(n * d), rec(n * d);
  std::vector<std::uint8_t> codes(n * m);
  for (int round = 1;; ++round) {
    for (std::size_t i = 0; i < n; ++i)
      apply_matrix(run.rotation, std::span(x).subspan(i * d, d),
                   std::span(rotated).subspan(i * d, d), d);
    std::fill(run.codebook.begin(), run.codebook.end(), 0.0f);
    train_pq_codebook(rotated, n, d, m, ksub, 10, run.codebook);
    encode_pq(rotated, run.codebook, n, d, m, ksub, codes);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t s = 0; s < m; ++s)
        std::memcpy(rec.data() + i * d + s * dsub,
                    run.codebook.data() + (s * ksub + codes[i * m + s]) * dsub,
                    dsub * sizeof(float));
    if (round == rounds) break;
    UpdateStats u;
    std::vector<float> next = polar(bt_a(x, rec, n, d), d, opt.frobenius, u.ns, opt.cap);
    const double fit_next = misfit(next, x, rec, n, d);
    const double fit_previous = misfit(run.rotation, x, rec, n, d);
    u.vs_identity = fit_next / misfit(identity_matrix(d), x, rec, n, d);
    u.vs_previous = fit_next / fit_previous;
    u.kept = !opt.keep_better || fit_next <= fit_previous;
    run.updates.push_back(u);
    if (!u.kept) break;  // later rounds would repeat this one exactly
    run.rotation = std::move(next);
  }
  double s = 0;
  for (std::size_t i = 0; i < n * d; ++i) s += double(rotated[i] - rec[i]) * (rotated[i] - rec[i]);
  run.mse = s / static_cast<double>(n * d);
  return run;
}

// 4 rounds, 8 components per subspace, 256 centroids.
void BM_OpqRounds(benchmark::State& state) {
  const std::size_t d = static_cast<std::size_t>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  LoopOptions opt;
  opt.frobenius = state.range(2) != 0;
  const std::size_t n = 2000;
  Gaussian g(1234 + d + static_cast<std::uint64_t>(kind));
  const std::vector<float> x = make_data(kind, n, d, g);
  OpqRun run;
  for (auto _ : state) run = run_opq(x, n, d, d / 8, 256, 4, opt);
  int max_steps = 0, divergences = 0;
  double worst_sigma = 0;
  for (const UpdateStats& u : run.updates) {
    max_steps = std::max(max_steps, u.ns.steps);
    divergences += u.ns.diverged ? 1 : 0;
    worst_sigma = std::max(worst_sigma, u.ns.sigma_max);
  }
  state.SetLabel(std::string(kKindNames[kind]) + (opt.frobenius ? " frobenius" : " row_sum"));
  state.counters["steps"] = max_steps;
  state.counters["diverged"] = divergences;
  state.counters["sigma_max"] = worst_sigma;
  state.counters["err"] = run.mse;
}

// Clustered shapes: unit Gaussian centres whose components follow a
// first-order autoregression with coefficient `corr` (0: independent
// components), each sample its centre plus Gaussian noise of deviation
// `noise`. The last shape has clusters so tight that B^T A is numerically
// rank-deficient: the iteration converges there, yet the completion of the
// missing directions can still fit worse than the rotation in use.
struct Shape {
  std::size_t d, clusters;
  std::uint32_t pq_bits;
  float corr, noise;
  const char* name;
};
const Shape kShapes[] = {
    {16, 9, 4, 0.0f, 0.02f, "d16 9 clusters bits 4"},
    {32, 16, 4, 0.0f, 0.02f, "d32 16 clusters bits 4"},
    {128, 32, 8, 0.0f, 0.02f, "d128 32 clusters bits 8"},
    {32, 9, 4, 0.9f, 0.02f, "d32 9 clusters corr 0.9"},
    {16, 9, 4, 0.0f, 0.002f, "d16 9 tight clusters"},
};
constexpr std::size_t kFitSamples = 1000;
constexpr int kSeeds = 20;

std::vector<float> clustered(const Shape& sh, std::size_t n, Gaussian& g) {
  const std::size_t d = sh.d;
  const float innovation = std::sqrt(1.0f - sh.corr * sh.corr);
  std::vector<float> centres(sh.clusters * d), x(n * d);
  for (std::size_t k = 0; k < sh.clusters; ++k) {
    float previous = 0.0f;
    for (std::size_t t = 0; t < d; ++t) {
      previous = t == 0 ? g.next() : sh.corr * previous + innovation * g.next();
      centres[k * d + t] = previous;
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t t = 0; t < d; ++t)
      x[i * d + t] = centres[(i % sh.clusters) * d + t] + sh.noise * g.next();
  return x;
}

double reconstruction_mse(const ProductQuantizer& q, const std::vector<float>& x, std::size_t n) {
  const std::size_t d = q.dimension();
  std::vector<std::uint8_t> code(q.code_bytes());
  std::vector<float> y(d);
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    q.encode(std::span(x).subspan(i * d, d), code);
    q.decode(code, y);
    for (std::size_t t = 0; t < d; ++t) s += double(x[i * d + t] - y[t]) * (x[i * d + t] - y[t]);
  }
  return s / static_cast<double>(n * d);
}

void BM_OpqRotationFit(benchmark::State& state) {
  const Shape& sh = kShapes[state.range(0)];
  const bool after = state.range(1) != 0;
  LoopOptions opt;
  if (!after) {
    opt.cap = kFormerStepCap;
    opt.keep_better = false;
  }
  const std::size_t n = kFitSamples, d = sh.d, m = d / 8, ksub = std::size_t{1} << sh.pq_bits;
  const auto dim = static_cast<std::uint16_t>(d);
  const auto parts = static_cast<std::uint32_t>(m);
  int updates = 0, unconverged = 0, worse_than_id = 0, rejected = 0, opq_worse = 0, matches = 0;
  int steps_max = 0;
  double steps_sum = 0, vs_id_max = 0, vs_prev_max = 0, kept_vs_prev = 0, ratio_max = 0,
         ratio_sum = 0;
  for (auto _ : state) {
    for (int seed = 1; seed <= kSeeds; ++seed) {
      Gaussian g(7000 + 31 * static_cast<std::uint64_t>(seed) + d + sh.clusters);
      const std::vector<float> x = clustered(sh, n, g);
      OpqRun run = run_opq(x, n, d, m, ksub, 4, opt);
      bool any_worse = false;
      for (const UpdateStats& u : run.updates) {
        ++updates;
        steps_max = std::max(steps_max, u.ns.steps);
        steps_sum += u.ns.steps;
        unconverged += u.ns.converged ? 0 : 1;
        any_worse = any_worse || u.vs_identity > 1.0;
        vs_id_max = std::max(vs_id_max, u.vs_identity);
        vs_prev_max = std::max(vs_prev_max, u.vs_previous);
        kept_vs_prev = std::max(kept_vs_prev, u.kept ? u.vs_previous : 1.0);
        rejected += u.kept ? 0 : 1;
      }
      worse_than_id += any_worse ? 1 : 0;
      const ProductQuantizer opq(tulvo::Metric::euclidean, dim, parts, sh.pq_bits, run.codebook,
                                 run.rotation);
      const auto pq = ProductQuantizer::train(tulvo::Metric::euclidean, dim, parts, sh.pq_bits, 10,
                                              0, x, n);
      const double ratio = reconstruction_mse(opq, x, n) / reconstruction_mse(*pq, x, n);
      opq_worse += ratio > 1.0 ? 1 : 0;
      ratio_max = std::max(ratio_max, ratio);
      ratio_sum += ratio;
      if (after) {
        const auto lib = ProductQuantizer::train(tulvo::Metric::euclidean, dim, parts, sh.pq_bits,
                                                 10, 4, x, n);
        matches += lib->rotation() == run.rotation && lib->codebook() == run.codebook ? 1 : 0;
      }
    }
  }
  state.SetLabel(std::string(sh.name) + (after ? " after" : " before"));
  state.counters["steps_max"] = steps_max;
  state.counters["steps_mean"] = updates ? steps_sum / updates : 0;
  state.counters["unconverged"] = unconverged;
  state.counters["worse_than_id"] = worse_than_id;
  state.counters["vs_id_max"] = vs_id_max;
  state.counters["vs_prev_max"] = vs_prev_max;
  state.counters["kept_vs_prev"] = kept_vs_prev;
  state.counters["rejected"] = rejected;
  state.counters["opq_worse"] = opq_worse;
  state.counters["opq_pq_max"] = ratio_max;
  state.counters["opq_pq_mean"] = ratio_sum / kSeeds;
  if (after) state.counters["lib_match"] = matches;
}

void cases(benchmark::internal::Benchmark* b) {
  for (int d : {32, 64, 128})
    for (int kind = 0; kind < 4; ++kind)
      for (int frob : {0, 1}) b->Args({d, kind, frob});
}

BENCHMARK(BM_ProcrustesRecovery)->Apply(cases)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpqRounds)->Apply(cases)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpqRotationFit)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Distance kernels: one pair at a time versus one query against a block of
// rows (the shape the indexes use). Reports floats scored per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tulvo/core.hpp"

namespace {

constexpr std::size_t kRows = 1024;

struct Data {
  std::vector<float> query, rows;
  std::vector<const float*> ptrs;
  explicit Data(std::size_t n) : query(n), rows(n * kRows), ptrs(kRows) {
    std::mt19937 gen(7);
    std::normal_distribution<float> g;
    for (auto& x : query) x = g(gen);
    for (auto& x : rows) x = g(gen);
    // Shuffled pointers, as graph neighbours are scattered in the row store.
    for (std::size_t i = 0; i < kRows; ++i) ptrs[i] = rows.data() + ((i * 389) % kRows) * n;
  }
};

void BM_Single(benchmark::State& state, bool l2) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Data d(n);
  auto fn = l2 ? &tulvo::l2sq_kernel : &tulvo::dot_kernel;
  for (auto _ : state) {
    float acc = 0;
    for (std::size_t i = 0; i < kRows; ++i) acc += fn(d.query.data(), d.ptrs[i], n);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows * n));
  state.SetLabel("floats/s");
}

// Arguments: length, rows per call (32: about one graph node's neighbour
// list; 8: the group the graph search passes per call).
void BM_Batch(benchmark::State& state, bool l2) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto group = static_cast<std::size_t>(state.range(1));
  Data d(n);
  std::vector<float> out(kRows);
  auto fn = l2 ? &tulvo::l2sq_kernel_batch : &tulvo::dot_kernel_batch;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRows; i += group)
      fn(d.query.data(), d.ptrs.data() + i, group, n, out.data() + i);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows * n));
  state.SetLabel("floats/s");
}

// Contiguous rows in one call, the exact index's scan.
void BM_Strided(benchmark::State& state, bool l2) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Data d(n);
  std::vector<float> out(kRows);
  auto fn = l2 ? &tulvo::l2sq_kernel_strided : &tulvo::dot_kernel_strided;
  for (auto _ : state) {
    fn(d.query.data(), d.rows.data(), n, kRows, n, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows * n));
  state.SetLabel("floats/s");
}

void BM_ScalarTwin(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Data d(n);
  for (auto _ : state) {
    float acc = 0;
    for (std::size_t i = 0; i < kRows; ++i) acc += tulvo::detail::dot_kernel_scalar(d.query.data(), d.ptrs[i], n);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows * n));
}

BENCHMARK_CAPTURE(BM_Single, dot, false)->Arg(128)->Arg(384)->Arg(768);
BENCHMARK_CAPTURE(BM_Single, l2sq, true)->Arg(128)->Arg(384)->Arg(768);
BENCHMARK_CAPTURE(BM_Batch, dot, false)->ArgsProduct({{128, 384, 768}, {8, 32}});
BENCHMARK_CAPTURE(BM_Batch, l2sq, true)->ArgsProduct({{128, 384, 768}, {8, 32}});
BENCHMARK_CAPTURE(BM_Strided, dot, false)->Arg(128)->Arg(384)->Arg(768);
BENCHMARK_CAPTURE(BM_Strided, l2sq, true)->Arg(128)->Arg(384)->Arg(768);
BENCHMARK(BM_ScalarTwin)->Arg(128)->Arg(384)->Arg(768);

}  // namespace

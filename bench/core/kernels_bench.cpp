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

void BM_Batch(benchmark::State& state, bool l2) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Data d(n);
  std::vector<float> out(kRows);
  auto fn = l2 ? &tulvo::l2sq_kernel_batch : &tulvo::dot_kernel_batch;
  for (auto _ : state) {
    // Blocks of 32 rows, about one graph node's neighbour list.
    for (std::size_t i = 0; i < kRows; i += 32) fn(d.query.data(), d.ptrs.data() + i, 32, n, out.data() + i);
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
BENCHMARK_CAPTURE(BM_Batch, dot, false)->Arg(128)->Arg(384)->Arg(768);
BENCHMARK_CAPTURE(BM_Batch, l2sq, true)->Arg(128)->Arg(384)->Arg(768);
BENCHMARK(BM_ScalarTwin)->Arg(128)->Arg(384)->Arg(768);

}  // namespace

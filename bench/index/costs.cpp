// Costs that could grow with the data, on one thread:
//   build    graph construction, raw against quantized (sq8, pq), on the same
//            clustered set (default 10,000 x 128, M 16, ef_construction 200);
//   exact    ExactIndex removal and replacement (remove, then insert the id
//            again) at a given size (default 200,000 x 384), and the
//            quantized exact scan.
//
//   bench_index_costs [build|exact|all] [--n N] [--dim D] [--removals R]
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <string>
#include <vector>

#include "data.hpp"
#include "tulvo/index.hpp"
#include "tulvo/quant.hpp"

namespace {

using bench::Clock;
using bench::id_of;
using bench::seconds_since;

std::shared_ptr<const tulvo::quant::Quantizer> train(tulvo::quant::CodecId codec,
                                                     std::uint32_t pq_dim,
                                                     const std::vector<float>& data,
                                                     std::size_t dim) {
  tulvo::quant::QuantParams p;
  p.codec = codec;
  p.pq_dim = pq_dim;
  const std::size_t n = std::min<std::size_t>(data.size() / dim, 10000);
  return tulvo::quant::train(p, tulvo::Metric::euclidean, static_cast<std::uint16_t>(dim), data,
                             n);
}

void build(std::size_t n, std::size_t dim) {
  std::vector<float> data;
  bench::clustered(n, dim, 42, data);
  std::printf("== graph build, %zu x %zu clustered, euclidean, M 16, ef_construction 200\n", n,
              dim);
  struct Mode {
    const char* name;
    std::shared_ptr<const tulvo::quant::Quantizer> q;
  };
  const Mode modes[] = {{"raw", nullptr},
                        {"sq8", train(tulvo::quant::CodecId::sq8, 0, data, dim)},
                        {"pq m=16", train(tulvo::quant::CodecId::pq, 16, data, dim)}};
  double raw_s = 0;
  for (const Mode& m : modes) {
    tulvo::GraphParams params;
    params.max_connections = 16;
    params.ef_construction = 200;
    const auto t0 = Clock::now();
    tulvo::HierarchicalGraphIndex g(tulvo::Metric::euclidean, static_cast<std::uint16_t>(dim),
                                    params, m.q);
    for (std::size_t i = 0; i < n; ++i)
      g.insert(id_of(i), std::span<const float>(data.data() + i * dim, dim));
    const double s = seconds_since(t0);
    if (m.q == nullptr) raw_s = s;
    std::printf("%-8s %8.2f s  (%.2f x raw)\n", m.name, s, s / raw_s);
  }
}

void exact(std::size_t n, std::size_t dim, std::size_t removals) {
  std::vector<float> data;
  bench::clustered(n + removals, dim, 7, data);
  std::printf("== exact index, %zu x %zu\n", n, dim);
  auto row = [&](std::size_t i) { return std::span<const float>(data.data() + i * dim, dim); };
  tulvo::ExactIndex index(tulvo::Metric::euclidean, static_cast<std::uint16_t>(dim), nullptr);
  for (std::size_t i = 0; i < n; ++i) index.insert(id_of(i), row(i));

  // Removals spread over the whole index, then as many replacements of
  // other records with new vectors (the vault removes, then inserts).
  std::mt19937 rng(3);
  auto t0 = Clock::now();
  for (std::size_t r = 0; r < removals; ++r) index.remove(id_of((r * 7919) % n));
  const double remove_us = seconds_since(t0) * 1e6 / double(removals);
  t0 = Clock::now();
  for (std::size_t r = 0; r < removals; ++r) {
    const std::size_t victim = (r * 104729 + 1) % n;
    index.remove(id_of(victim));
    index.insert(id_of(victim), row(n + r));
  }
  const double replace_us = seconds_since(t0) * 1e6 / double(removals);
  std::printf("removal %.2f us, replacement %.2f us (each averaged over %zu, compactions "
              "included)\n",
              remove_us, replace_us, removals);

  // Quantized scan: one table per query, blocks of codes through the batched
  // scorer.
  for (const auto& [name, codec, pq_dim] :
       {std::tuple{"sq8", tulvo::quant::CodecId::sq8, 0u},
        std::tuple{"pq m=16", tulvo::quant::CodecId::pq, 16u}}) {
    const auto q = train(codec, pq_dim, data, dim);
    tulvo::ExactIndex qi(tulvo::Metric::euclidean, static_cast<std::uint16_t>(dim), q);
    for (std::size_t i = 0; i < n; ++i) qi.insert(id_of(i), row(i));
    constexpr std::size_t kQueries = 50;
    std::size_t sink = 0;
    t0 = Clock::now();
    for (std::size_t i = 0; i < kQueries; ++i) sink += qi.search(row(n + i), 10).size();
    std::printf("quantized exact scan, %s: %.3f ms/query%s\n", name,
                seconds_since(t0) * 1e3 / kQueries, sink == 0 ? " (no hits)" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = "all";
  std::size_t n = 0, dim = 0, removals = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return bench::option_value(argc, argv, i); };
    if (a == "--n") n = std::stoul(next());
    else if (a == "--dim") dim = std::stoul(next());
    else if (a == "--removals") removals = std::stoul(next());
    else if (a == "build" || a == "exact" || a == "all") what = a;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (what == "build" || what == "all") build(n ? n : 10000, dim ? dim : 128);
  if (what == "exact" || what == "all") exact(n ? n : 200000, dim ? dim : 384, removals);
  return 0;
}

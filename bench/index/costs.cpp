// Costs that could grow with the data, on one thread:
//   build    graph construction, raw against quantized (sq8, pq), on the same
//            clustered set (default 10,000 x 128, M 16, ef_construction 200);
//   exact    ExactIndex removal and replacement (remove, then insert the id
//            again) at a given size (default 200,000 x 384), and the
//            quantized exact scan.
//   tombstones
//            seeks (top 10, ef_search 50) on a graph that never compacts
//            (compaction ratio 0) with 0, 50, 90 and 95% of its records
//            removed, in a random order or nearest the queries first (every
//            record around each query gone): the mean over the queries of
//            each one's fastest of R passes, the mean number of hits (10
//            wherever 10 live records exist) and recall@10 against the exact
//            answer among the live records. Default 20,000 x 64 clustered,
//            euclidean; --data sentence is unit vectors like sentence
//            embeddings, cosine (with --dim 384). Not part of "all".
//   updates  one record R placed again and again with its vector unchanged
//            (remove(R), then insert(R, the same vector): what the vault does
//            when only a record's metadata changes) on a graph that never
//            compacts (compaction ratio 0, M 16, ef_construction 200,
//            ef_search 50; default 5,000 x 32 clustered, euclidean). Seeks
//            (top 10) of Q queries near R (its vector plus Gaussian noise of
//            1% of its norm) and of Q ordinary queries are timed before any
//            update and after U updates for each U of --updates (cumulative,
//            default 100000,1000000): the mean over the queries of each one's
//            fastest of R passes, its ratio to before, and whether every
//            query's hits (ids and distances) are those it had before, as
//            they must be. --data random: i.i.d. normal components. Not part
//            of "all".
//
//   bench_index_costs [build|exact|all] [--n N] [--dim D] [--removals R]
//   bench_index_costs tombstones [--n N] [--dim D] [--data clustered|sentence]
//                     [--queries Q] [--rounds R]
//   bench_index_costs updates [--n N] [--dim D] [--data clustered|random]
//                     [--queries Q] [--rounds R] [--updates U1,U2,...]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "data.hpp"
#include "graph_core.hpp"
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

void tombstones(std::size_t n, std::size_t dim, const std::string& kind, std::size_t nq,
                int rounds) {
  constexpr std::size_t k = 10;
  const bool cosine = kind == "sentence";
  const tulvo::Metric metric = cosine ? tulvo::Metric::cosine : tulvo::Metric::euclidean;
  std::vector<float> data;  // n records, then nq queries from the same stream
  if (cosine) bench::sentence_like(n + nq, dim, 42, data);
  else bench::clustered(n + nq, dim, 42, data);
  auto row = [&](std::size_t i) { return std::span<const float>(data.data() + i * dim, dim); };
  // Every query's distance to every record, for the exact answers and the
  // order nearest the queries first.
  std::vector<float> dist(nq * n);
  for (std::size_t q = 0; q < nq; ++q)
    for (std::size_t i = 0; i < n; ++i) {
      const float* a = data.data() + (n + q) * dim;
      const float* b = data.data() + i * dim;
      double s = 0;
      for (std::size_t j = 0; j < dim; ++j) {
        if (cosine) s += double(a[j]) * b[j];
        else s += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
      }
      dist[q * n + i] = static_cast<float>(cosine ? 1.0 - s : s);
    }
  std::printf("== tombstones: %zu x %zu %s, %s, M 16, ef_construction 200, ef_search 50, "
              "compaction off; %zu queries, top %zu, fastest of %d passes\n",
              n, dim, cosine ? "sentence-like" : "clustered",
              std::string(tulvo::to_string(metric)).c_str(), nq, k, rounds);
  std::printf("%-8s %-14s %8s %10s %8s %10s\n", "removed", "order", "live", "us/seek", "hits",
              "recall@10");
  for (const char* order_name : {"random", "near queries"}) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (order_name[0] == 'r') {
      std::mt19937 rng(3);
      std::shuffle(order.begin(), order.end(), rng);
    } else {
      // Records by their distance to the nearest query: removing a prefix
      // leaves every query with nothing live within a common radius.
      std::vector<float> nearest(n, 1e30f);
      for (std::size_t q = 0; q < nq; ++q)
        for (std::size_t i = 0; i < n; ++i) nearest[i] = std::min(nearest[i], dist[q * n + i]);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return nearest[a] < nearest[b]; });
    }
    tulvo::GraphParams params;
    params.max_connections = 16;
    params.ef_construction = 200;
    params.ef_search = 50;
    params.compaction_ratio = 0.0f;
    tulvo::HierarchicalGraphIndex g(metric, static_cast<std::uint16_t>(dim), params, nullptr);
    for (std::size_t i = 0; i < n; ++i) g.insert(id_of(i), row(i));
    std::vector<bool> live(n, true);
    std::size_t removed = 0;
    for (const double share : {0.0, 0.5, 0.9, 0.95}) {
      for (; removed < static_cast<std::size_t>(share * double(n)); ++removed) {
        g.remove(id_of(order[removed]));
        live[order[removed]] = false;
      }
      std::vector<double> best(nq, 1e300);
      double hits = 0, recall = 0;
      std::vector<std::size_t> live_rows;
      for (std::size_t i = 0; i < n; ++i)
        if (live[i]) live_rows.push_back(i);
      const std::size_t want = std::min(k, live_rows.size());
      for (int r = 0; r < rounds; ++r)
        for (std::size_t q = 0; q < nq; ++q) {
          const auto t0 = Clock::now();
          const auto got = g.search(row(n + q), k);
          best[q] = std::min(best[q], seconds_since(t0) * 1e6);
          if (r != 0) continue;
          hits += double(got.size());
          std::vector<std::size_t> truth = live_rows;
          std::partial_sort(truth.begin(), truth.begin() + static_cast<std::ptrdiff_t>(want),
                            truth.end(), [&](std::size_t a, std::size_t b) {
                              return dist[q * n + a] < dist[q * n + b];
                            });
          truth.resize(want);
          std::size_t found = 0;
          for (const auto& h : got)
            if (std::find(truth.begin(), truth.end(), bench::number_of(h.id)) != truth.end())
              ++found;
          recall += want == 0 ? 1.0 : double(found) / double(want);
        }
      double us = 0;
      for (const double b : best) us += b;
      std::printf("%7.0f%% %-14s %8zu %10.1f %8.2f %10.4f\n", share * 100, order_name, g.size(),
                  us / double(nq), hits / double(nq), recall / double(nq));
    }
  }
}

// A comma list of counts.
std::vector<std::size_t> parse_counts(const char* text) {
  std::vector<std::size_t> out;
  std::string s(text);
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t comma = s.find(',', at);
    out.push_back(std::stoul(s.substr(at, comma - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

void updates(std::size_t n, std::size_t dim, const std::string& kind, std::size_t nq,
             int rounds, std::vector<std::size_t> counts) {
  constexpr std::size_t k = 10;
  std::vector<float> data;  // n records, then nq ordinary queries from the same stream
  if (kind == "random") {
    std::mt19937 rng(42);
    std::normal_distribution<float> g(0.0f, 1.0f);
    data.resize((n + nq) * dim);
    for (float& x : data) x = g(rng);
  } else {
    bench::clustered(n + nq, dim, 42, data);
  }
  auto row = [&](std::size_t i) { return std::span<const float>(data.data() + i * dim, dim); };
  const std::size_t r_row = n / 2;  // the record updated
  const std::vector<float> r_vector(row(r_row).begin(), row(r_row).end());
  // Queries near R first, then the ordinary ones.
  std::vector<float> queries;
  {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    double norm = 0;
    for (const float x : r_vector) norm += double(x) * x;
    const float sd = static_cast<float>(0.01 * std::sqrt(norm / double(dim)));
    for (std::size_t q = 0; q < nq; ++q)
      for (const float x : r_vector) queries.push_back(x + sd * g(rng));
    queries.insert(queries.end(), data.begin() + static_cast<std::ptrdiff_t>(n * dim),
                   data.end());
  }
  tulvo::GraphParams params;
  params.max_connections = 16;
  params.ef_construction = 200;
  params.ef_search = 50;
  params.compaction_ratio = 0.0f;
  tulvo::HierarchicalGraphIndex g(tulvo::Metric::euclidean, static_cast<std::uint16_t>(dim),
                                  params, nullptr);
  for (std::size_t i = 0; i < n; ++i) g.insert(id_of(i), row(i));

  // Each query's fastest of the passes, the mean over the near and over the
  // ordinary queries, and the hits of the first pass.
  std::vector<std::vector<tulvo::IndexHit>> hits(2 * nq);
  auto seek = [&](double& near_us, double& ordinary_us) {
    std::vector<double> best(2 * nq, 1e300);
    for (int r = 0; r < rounds; ++r)
      for (std::size_t q = 0; q < 2 * nq; ++q) {
        const std::span<const float> query(queries.data() + q * dim, dim);
        const auto t0 = Clock::now();
        auto got = g.search(query, k);
        best[q] = std::min(best[q], seconds_since(t0) * 1e6);
        if (r == 0) hits[q] = std::move(got);
      }
    near_us = ordinary_us = 0;
    for (std::size_t q = 0; q < nq; ++q) {
      near_us += best[q] / double(nq);
      ordinary_us += best[nq + q] / double(nq);
    }
  };
  double near0 = 0, ordinary0 = 0;
  seek(near0, ordinary0);
  const auto hits0 = hits;
  std::printf("== updates of one record R with its vector unchanged (remove, insert): %zu x %zu "
              "%s, euclidean, M 16, ef_construction 200, ef_search 50, compaction off; %zu "
              "queries near R and %zu ordinary, top %zu, fastest of %d passes\n",
              n, dim, kind.c_str(), nq, nq, k, rounds);
  std::printf("%9s %9s %8s %9s %8s %-16s %9s %9s\n", "updates", "us near R", "x before",
              "us other", "x before", "hits as before", "us/update", "nodes");
  std::printf("%9d %9.1f %8.2f %9.1f %8.2f %-16s %9s %9zu\n", 0, near0, 1.0, ordinary0, 1.0, "-",
              "-", tulvo::detail::core_of(g).node_count());
  std::sort(counts.begin(), counts.end());
  std::size_t done = 0;
  for (const std::size_t u : counts) {
    const std::size_t from = done;
    const auto t0 = Clock::now();
    for (; done < u; ++done) {
      g.remove(id_of(r_row));
      g.insert(id_of(r_row), r_vector);
    }
    // The mean over this step's updates, the ones since the previous line.
    const double update_us = done == from ? 0.0 : seconds_since(t0) * 1e6 / double(done - from);
    double near_us = 0, ordinary_us = 0;
    seek(near_us, ordinary_us);
    std::size_t near_differ = 0, ordinary_differ = 0;
    for (std::size_t q = 0; q < nq; ++q) {
      near_differ += hits[q] != hits0[q];
      ordinary_differ += hits[nq + q] != hits0[nq + q];
    }
    char same[64];
    if (near_differ + ordinary_differ == 0) std::snprintf(same, sizeof same, "yes");
    else std::snprintf(same, sizeof same, "NO %zu+%zu differ", near_differ, ordinary_differ);
    std::printf("%9zu %9.1f %8.2f %9.1f %8.2f %-16s %9.2f %9zu\n", u, near_us, near_us / near0,
                ordinary_us, ordinary_us / ordinary0, same, update_us,
                tulvo::detail::core_of(g).node_count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = "all";
  std::size_t n = 0, dim = 0, removals = 2000, queries = 200;
  int rounds = 3;
  std::string data = "clustered";
  std::vector<std::size_t> update_counts = {100000, 1000000};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return bench::option_value(argc, argv, i); };
    if (a == "--n") n = std::stoul(next());
    else if (a == "--dim") dim = std::stoul(next());
    else if (a == "--removals") removals = std::stoul(next());
    else if (a == "--data") data = next();
    else if (a == "--queries") queries = std::stoul(next());
    else if (a == "--rounds") rounds = std::stoi(next());
    else if (a == "--updates") update_counts = parse_counts(next());
    else if (a == "build" || a == "exact" || a == "all" || a == "tombstones" || a == "updates")
      what = a;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (what == "build" || what == "all") build(n ? n : 10000, dim ? dim : 128);
  if (what == "exact" || what == "all") exact(n ? n : 200000, dim ? dim : 384, removals);
  if (what == "tombstones") {
    if (data != "clustered" && data != "sentence") {
      std::fprintf(stderr, "unknown data %s (clustered or sentence)\n", data.c_str());
      return 2;
    }
    tombstones(n ? n : 20000, dim ? dim : 64, data, std::max<std::size_t>(queries, 1),
               std::max(rounds, 1));
  }
  if (what == "updates") {
    if (data != "clustered" && data != "random") {
      std::fprintf(stderr, "unknown data %s (clustered or random)\n", data.c_str());
      return 2;
    }
    updates(n ? n : 5000, dim ? dim : 32, data, std::max<std::size_t>(queries, 1),
            std::max(rounds, 1), update_counts);
  }
  return 0;
}

// Index comparison: builds tulvo's HierarchicalGraphIndex and hnswlib
// (M = 16, ef_construction = 200) on the same data in one run, sweeps the
// search width ef over both and prints queries per second and recall@10
// against exact ground truth; then times tulvo's ExactIndex against faiss's
// flat index. Everything runs on one thread.
//
// Data: a synthetic clustered set (default 100,000 x 128, euclidean and
// cosine) or the vectors of an .fvecs file.
//
//   bench_index_compare [--n N] [--dim D] [--queries Q] [--metric euclidean|cosine|both]
//                       [--fvecs base.fvecs [--query-fvecs queries.fvecs]] [--ef 10,20,...]
//                       [--exact-queries E] [--avx-peer] [--data clustered|sentence]
//                       [--write-fvecs PREFIX] [--exact-only] [--copies C]
//
// --data sentence: unit vectors like sentence embeddings (decaying spectrum,
// topic clusters; use with --dim 384 --metric cosine); --data random: i.i.d.
// normal components. --copies C places C copies of one extra vector before
// the base set (the same text embedded again and again), so that the sweep
// shows what a large group of identical vectors costs the graphs. --write-fvecs writes
// the base and query sets as PREFIXbase.fvecs and PREFIXqueries.fvecs, for
// flat_peers.py to time numpy and faiss on the same vectors.
//
// --avx-peer adds hnswlib compiled for AVX only (tulvo's widest kernels) beside
// the default hnswlib build for this machine's widest instruction set.
//
// tulvo's ef_search is fixed when an index is built, and a search's width is
// max(ef_search, k); the sweep therefore builds with ef_search = 10 and asks
// for k = ef hits, keeping the first 10 (the same search as k = 10 at that
// width, plus the cost of returning ef hits).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "data.hpp"
#include "peers.hpp"
#include "tulvo/index.hpp"

namespace {

using bench::Clock;
using bench::seconds_since;
using bench::allocated_bytes;
using bench::resident_bytes;
using bench::clustered;
using bench::read_fvecs;
using bench::normalise_rows;
using bench::id_of;
using bench::number_of;

struct Options {
  std::size_t n = 100000;
  std::size_t dim = 128;
  std::size_t queries = 1000;
  std::size_t exact_queries = 200;
  std::string metric = "both";
  std::string fvecs;
  std::string query_fvecs;
  bool avx_peer = false;  // also hnswlib built for AVX only
  std::string data = "clustered";  // or "sentence"
  std::string write_fvecs;         // prefix of base/query .fvecs files to write
  bool exact_only = false;         // skip the graph builds and sweeps
  std::size_t copies = 0;          // identical vectors placed before the base set
  std::vector<std::size_t> ef = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256};
};

struct Dataset {
  std::string name;
  std::size_t dim = 0;
  std::vector<float> base;
  std::vector<float> queries;
  std::size_t n() const { return base.size() / dim; }
  std::size_t nq() const { return queries.size() / dim; }
};

double recall(const std::vector<std::size_t>& got, const std::vector<std::size_t>& truth,
              std::size_t k) {
  std::size_t hit = 0;
  for (std::size_t i = 0; i < std::min(k, got.size()); ++i)
    if (std::find(truth.begin(), truth.end(), got[i]) != truth.end()) ++hit;
  return double(hit) / double(k);
}

void run_graphs(const Dataset& ds, tulvo::Metric metric, const Options& opt,
                const std::vector<std::vector<std::size_t>>& truth) {
  constexpr std::size_t k = 10;
  const std::size_t n = ds.n(), nq = ds.nq(), dim = ds.dim;
  const bool ip = metric == tulvo::Metric::cosine;
  auto q_at = [&](std::size_t q) { return std::span<const float>(ds.queries.data() + q * dim, dim); };
  // ---- graph builds
  tulvo::GraphParams params;
  params.max_connections = 16;
  params.ef_construction = 200;
  params.ef_search = k;
  const double mem0 = allocated_bytes(), rss0 = resident_bytes();
  auto t0 = Clock::now();
  tulvo::HierarchicalGraphIndex graph(metric, static_cast<std::uint16_t>(dim), params, nullptr);
  for (std::size_t i = 0; i < n; ++i)
    graph.insert(id_of(i), std::span<const float>(ds.base.data() + i * dim, dim));
  const double tulvo_build = seconds_since(t0);
  const double tulvo_mem = (allocated_bytes() - mem0) / double(n);
  const double tulvo_rss = (resident_bytes() - rss0) / double(n);

  struct Point {
    std::size_t ef;
    double qps, recall;
  };
  struct Peer {
    std::string name;
    std::unique_ptr<bench::GraphPeer> index;
    double build = 0, mem = 0, rss = 0;
    std::vector<Point> curve;
  };
  std::vector<Peer> peers;
  if (bench::hnswlib_available()) {
    peers.push_back({"hnswlib", nullptr, 0, 0, 0, {}});
    if (opt.avx_peer) peers.push_back({"hnswlib-avx", nullptr, 0, 0, 0, {}});
  }
  for (Peer& p : peers) {
    const double m0 = allocated_bytes(), r0 = resident_bytes();
    t0 = Clock::now();
    p.index = p.name == "hnswlib" ? bench::make_hnswlib(dim, n, ip, 16, 200)
                                  : bench::make_hnswlib_avx(dim, n, ip, 16, 200);
    for (std::size_t i = 0; i < n; ++i) p.index->add(ds.base.data() + i * dim, i);
    p.build = seconds_since(t0);
    p.mem = (allocated_bytes() - m0) / double(n);
    p.rss = (resident_bytes() - r0) / double(n);
  }
  std::printf("build (M=16, efC=200): tulvo %.2f s", tulvo_build);
  for (const Peer& p : peers)
    std::printf(" | %s %.2f s (tulvo/%s time %.2f)", p.name.c_str(), p.build, p.name.c_str(),
                tulvo_build / p.build);
  std::printf("\nmemory per vector (allocated / resident growth): tulvo %.0f / %.0f B", tulvo_mem,
              tulvo_rss);
  for (const Peer& p : peers) std::printf(" | %s %.0f / %.0f B", p.name.c_str(), p.mem, p.rss);
  std::printf("  (raw vector alone: %zu B)\n", dim * 4);

  // ---- ef sweep
  std::printf("%6s %12s %9s", "ef", "tulvo QPS", "recall");
  for (const Peer& p : peers)
    std::printf(" %14s %9s %9s", (p.name + " QPS").c_str(), "recall", "QPS ratio");
  std::printf("\n");
  std::vector<std::size_t> got;
  std::vector<std::uint64_t> labels(k);
  std::vector<Point> tulvo_curve;
  for (std::size_t ef : opt.ef) {
    double r_t = 0;
    t0 = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
      const auto hits = graph.search(q_at(q), std::max(ef, k));
      got.clear();
      for (std::size_t i = 0; i < std::min(k, hits.size()); ++i) got.push_back(number_of(hits[i].id));
      r_t += recall(got, truth[q], k);
    }
    const double qps_t = double(nq) / seconds_since(t0);
    tulvo_curve.push_back({ef, qps_t, r_t / double(nq)});
    std::printf("%6zu %12.0f %9.4f", ef, qps_t, r_t / double(nq));
    for (Peer& p : peers) {
      p.index->set_ef(ef);
      double r_h = 0;
      t0 = Clock::now();
      for (std::size_t q = 0; q < nq; ++q) {
        p.index->search(ds.queries.data() + q * dim, k, labels.data());
        got.assign(labels.begin(), labels.end());
        r_h += recall(got, truth[q], k);
      }
      const double qps_h = double(nq) / seconds_since(t0);
      p.curve.push_back({ef, qps_h, r_h / double(nq)});
      std::printf(" %14.0f %9.4f %9.2f", qps_h, r_h / double(nq), qps_t / qps_h);
    }
    std::printf("\n");
  }
  // Equal recall: the fastest setting of each that reaches the target.
  auto best_at = [](const std::vector<Point>& curve, double target) {
    Point best{0, 0.0, 0.0};
    for (const Point& p : curve)
      if (p.recall >= target && p.qps > best.qps) best = p;
    return best;
  };
  for (double target : {0.90, 0.95, 0.99}) {
    const Point t = best_at(tulvo_curve, target);
    std::printf("at recall@10 >= %.2f: tulvo ", target);
    if (t.ef == 0) std::printf("not reached");
    else std::printf("%.0f QPS (ef %zu)", t.qps, t.ef);
    for (const Peer& p : peers) {
      const Point h = best_at(p.curve, target);
      std::printf(" | %s ", p.name.c_str());
      if (h.ef == 0) std::printf("not reached");
      else std::printf("%.0f QPS (ef %zu)", h.qps, h.ef);
      if (t.ef != 0 && h.ef != 0) std::printf(", tulvo/%s QPS %.2f", p.name.c_str(), t.qps / h.qps);
    }
    std::printf("\n");
  }
  peers.clear();

}

void run(const Dataset& ds, tulvo::Metric metric, const Options& opt) {
  constexpr std::size_t k = 10;
  const std::size_t n = ds.n(), nq = ds.nq(), dim = ds.dim;
  const bool ip = metric == tulvo::Metric::cosine;
  std::printf("\n== %s: %zu x %zu, %s, %zu queries, recall@%zu, one thread\n", ds.name.c_str(),
              n, dim, std::string(tulvo::to_string(metric)).c_str(), nq, k);

  // Exact index first: it is the ground truth and the exact-search contender.
  auto q_at = [&](std::size_t q) { return std::span<const float>(ds.queries.data() + q * dim, dim); };
  tulvo::ExactIndex exact(metric, static_cast<std::uint16_t>(dim), nullptr);
  for (std::size_t i = 0; i < n; ++i)
    exact.insert(id_of(i), std::span<const float>(ds.base.data() + i * dim, dim));
  std::vector<std::vector<std::size_t>> truth(nq);
  for (std::size_t q = 0; q < nq; ++q)
    for (const auto& h : exact.search(q_at(q), k)) truth[q].push_back(number_of(h.id));

  if (!opt.exact_only) run_graphs(ds, metric, opt, truth);

  // ---- exact search
  const std::size_t ne = std::min(opt.exact_queries, nq);
  std::vector<std::size_t> got;
  auto t0 = Clock::now();
  std::size_t sink = 0;
  for (std::size_t q = 0; q < ne; ++q) sink += exact.search(q_at(q), k).size();
  const double tulvo_exact_ms = seconds_since(t0) * 1000.0 / double(ne);
  std::printf("exact top-%zu, %zu queries: tulvo ExactIndex %.3f ms/query", k, ne, tulvo_exact_ms);
  if (bench::faiss_available()) {
    auto flat = bench::make_faiss_flat(dim, ip);
    flat->add(ds.base.data(), n);
    std::vector<float> d(ne * k);
    std::vector<std::int64_t> l(ne * k);
    t0 = Clock::now();
    for (std::size_t q = 0; q < ne; ++q)
      flat->search(ds.queries.data() + q * dim, 1, k, d.data() + q * k, l.data() + q * k);
    const double faiss_single_ms = seconds_since(t0) * 1000.0 / double(ne);
    double agree = 0;
    for (std::size_t q = 0; q < ne; ++q) {
      got.assign(l.begin() + static_cast<std::ptrdiff_t>(q * k),
                 l.begin() + static_cast<std::ptrdiff_t>((q + 1) * k));
      agree += recall(got, truth[q], k);
    }
    t0 = Clock::now();
    flat->search(ds.queries.data(), ne, k, d.data(), l.data());
    const double faiss_batch_ms = seconds_since(t0) * 1000.0 / double(ne);
    std::printf(" | faiss flat, one query per call %.3f ms/query (tulvo/faiss time %.2f)"
                " | faiss flat, %zu queries in one call %.3f ms/query | faiss agrees with"
                " ground truth %.4f",
                faiss_single_ms, tulvo_exact_ms / faiss_single_ms, ne, faiss_batch_ms,
                agree / double(ne));
  }
  std::printf("\n");
  if (sink == 0) std::printf("(no hits)\n");
}

std::vector<std::size_t> parse_list(const char* text) {
  std::vector<std::size_t> out;
  std::string s(text);
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t comma = s.find(',', at);
    out.push_back(std::stoul(s.substr(at, comma - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return bench::option_value(argc, argv, i); };
    if (a == "--n") opt.n = std::stoul(next());
    else if (a == "--dim") opt.dim = std::stoul(next());
    else if (a == "--queries") opt.queries = std::stoul(next());
    else if (a == "--exact-queries") opt.exact_queries = std::stoul(next());
    else if (a == "--metric") opt.metric = next();
    else if (a == "--fvecs") opt.fvecs = next();
    else if (a == "--query-fvecs") opt.query_fvecs = next();
    else if (a == "--ef") opt.ef = parse_list(next());
    else if (a == "--avx-peer") opt.avx_peer = true;
    else if (a == "--data") opt.data = next();
    else if (a == "--write-fvecs") opt.write_fvecs = next();
    else if (a == "--exact-only") opt.exact_only = true;
    else if (a == "--copies") opt.copies = std::stoul(next());
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::printf("peers: hnswlib %s, faiss %s\n", bench::hnswlib_available() ? "yes" : "no (skipped)",
              bench::faiss_available() ? "yes" : "no (skipped)");

  Dataset raw;
  if (!opt.fvecs.empty()) {
    std::size_t dim = 0;
    raw.base = read_fvecs(opt.fvecs, dim);
    if (!opt.query_fvecs.empty()) {
      raw.queries = read_fvecs(opt.query_fvecs, dim);
    } else {
      // Hold out the last vectors as queries.
      const std::size_t nq = std::min(opt.queries, raw.base.size() / dim / 10);
      raw.queries.assign(raw.base.end() - static_cast<std::ptrdiff_t>(nq * dim), raw.base.end());
      raw.base.resize(raw.base.size() - nq * dim);
    }
    if (opt.n < raw.base.size() / dim) raw.base.resize(opt.n * dim);
    if (opt.queries < raw.queries.size() / dim) raw.queries.resize(opt.queries * dim);
    raw.dim = dim;
    raw.name = opt.fvecs;
  } else {
    raw.dim = opt.dim;
    // One stream of points from the same clusters: the first n are the base,
    // the rest the queries.
    if (opt.data == "sentence") {
      bench::sentence_like(opt.n + opt.queries, opt.dim, 42, raw.base);
    } else if (opt.data == "clustered") {
      clustered(opt.n + opt.queries, opt.dim, 42, raw.base);
    } else if (opt.data == "random") {
      std::mt19937 rng(42);
      std::normal_distribution<float> g(0.0f, 1.0f);
      raw.base.resize((opt.n + opt.queries) * opt.dim);
      for (float& x : raw.base) x = g(rng);
    } else {
      std::fprintf(stderr, "unknown data %s (clustered, sentence or random)\n",
                   opt.data.c_str());
      return 2;
    }
    raw.queries.assign(raw.base.end() - static_cast<std::ptrdiff_t>(opt.queries * opt.dim),
                       raw.base.end());
    raw.base.resize(opt.n * opt.dim);
    raw.name = opt.data;
  }
  if (opt.copies > 0) {
    // The copies are of a vector drawn like the base set but outside it.
    std::vector<float> one;
    if (opt.data == "sentence") {
      bench::sentence_like(1, raw.dim, 7, one);
    } else if (opt.data == "random") {
      std::mt19937 rng(7);
      std::normal_distribution<float> g(0.0f, 1.0f);
      one.resize(raw.dim);
      for (float& x : one) x = g(rng);
    } else {
      clustered(1, raw.dim, 7, one);
    }
    std::vector<float> with_copies;
    with_copies.reserve(opt.copies * raw.dim + raw.base.size());
    for (std::size_t c = 0; c < opt.copies; ++c)
      with_copies.insert(with_copies.end(), one.begin(), one.end());
    with_copies.insert(with_copies.end(), raw.base.begin(), raw.base.end());
    raw.base.swap(with_copies);
    raw.name += " after " + std::to_string(opt.copies) + " copies of one vector";
  }
  if (!opt.write_fvecs.empty()) {
    bench::write_fvecs(opt.write_fvecs + "base.fvecs", raw.base, raw.dim);
    bench::write_fvecs(opt.write_fvecs + "queries.fvecs", raw.queries, raw.dim);
    std::printf("wrote %sbase.fvecs and %squeries.fvecs\n", opt.write_fvecs.c_str(),
                opt.write_fvecs.c_str());
  }

  if (opt.metric == "euclidean" || opt.metric == "both") run(raw, tulvo::Metric::euclidean, opt);
  if (opt.metric == "cosine" || opt.metric == "both") {
    Dataset unit = raw;
    normalise_rows(unit.base, unit.dim);
    normalise_rows(unit.queries, unit.dim);
    run(unit, tulvo::Metric::cosine, opt);
  }
  return 0;
}

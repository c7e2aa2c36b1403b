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
//                       [--groups G --group-size S [--group-order first|shuffled[,...]]
//                        [--group-queries P] [--zero-signs positive|mixed[,...]]
//                        [--copies-at K1,K2,...] [--near-noise SIGMA] [--near-ladder STEP]]
//                       [--no-peers]
//
// --data sentence: unit vectors like sentence embeddings (decaying spectrum,
// topic clusters; use with --dim 384 --metric cosine); --data random: i.i.d.
// normal components. --copies C places C copies of one extra vector before
// the base set (the same text embedded again and again), so that the sweep
// shows what a large group of identical vectors costs the graphs. --write-fvecs writes
// the base and query sets as PREFIXbase.fvecs and PREFIXqueries.fvecs, for
// flat_peers.py to time numpy and faiss on the same vectors.
//
// --groups G --group-size S [--group-order first|shuffled] [--group-queries P]:
// G rows drawn from the base set's own distribution (the next rows of the same
// stream, outside the base and query sets) each placed S times, all copies
// before the base set (first) or copies and base rows in one seeded random
// order (shuffled). After the sweep, for tulvo's graph at the sweep's widths
// and at its default ef_search 50, and for hnswlib at ef 10 and 50, it prints
// recall@10 of the ordinary queries and of P near-group queries per group
// (the group's vector plus Gaussian noise of 1% of its norm), both against
// exact ground truth with a hit at the 10th exact distance counted as a hit
// (the copies of a group tie; "strict"), and group-aware: a copy of a group
// also counts while its group has fewer hits than the exact top 10 holds, for
// near-copies whose distances to a query differ below what float resolves, so
// that which of them is 10th is chance (for exact copies the two agree); and
// for a query equal to each group's vector the mean number of that group's
// copies returned in the top k for k = 10, 50 and S, beside the exact
// min(k, S). It also prints how many ordinary queries have a copy in their
// exact top 10, and how many of tulvo's nodes are members of a group.
//
// --zero-signs positive|mixed (with --groups): a quarter of each group
// vector's components, chosen per group, are set to zero. With positive every
// zero is +0.0, so the copies are identical bit for bit; with mixed each copy
// draws the sign of each of its zeros at random, so the copies differ in their
// bits but not in value (-0.0 == +0.0 to every distance). The two side by side
// show whether copies that only differ that way still form one group. Either
// option, like --group-order, takes a comma list and then repeats the whole
// run for each combination; a summary of tulvo at ef 50 (its default
// ef_search) and of each peer at ef 50 closes the output. --copies-at replaces
// the k of the copies returned (default 10, 50 and S). For cosine the rows are
// normalised here before either index sees them, as the vault does before its
// index; scaling keeps the sign of a zero, so the copies stay as described.
//
// --near-noise SIGMA and --near-ladder STEP (with --groups): near-copies
// instead of copies, the same row stored again after a change in its low bits
// (one text embedded in batches of different shapes), whose distances to each
// other are 0.0 or a few ulps. --near-noise adds independent Gaussian noise
// N(0, SIGMA) to each component of each copy (in double, rounded to float;
// for cosine the rows are then normalised like every row); --near-ladder sets
// the last component of a group's copy i (0, 1, ... in placement order) to
// STEP x i, the euclidean shape whose squared differences underflow float
// (8-d with STEP 1e-30). Given either, every run is made twice on the same
// data: with the near-copies and with exact copies (SIGMA 0, and with
// --near-ladder the last component 0 in every copy, as in copy 0), and the
// closing summary prints the two side by side: recall@10 at ef 50 of the
// ordinary queries (and of the near-group queries, and the copies returned)
// for tulvo and for hnswlib. Each run first prints what the copies are: bit
// patterns per group and their distances to the group's first copy.
//
// Every run prints a fingerprint of its base and query rows as the indexes
// get them, so that the outputs of two builds (an engine before and after a
// change) can be checked to have measured the same data. --no-peers skips
// hnswlib and faiss (repeated tulvo-only builds for timing). Build times are
// printed as wall time and as the building thread's CPU time, which leaves
// out what other processes on the same core take.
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
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "data.hpp"
#include "graph_core.hpp"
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
  std::size_t groups = 0;          // distinct rows each placed group_size times
  std::size_t group_size = 0;
  std::string group_order = "first";  // or "shuffled"; the one this run places
  std::vector<std::string> group_orders = {"first"};  // --group-order, each in turn
  std::string zero_signs;  // empty: no zero components; else "positive" or "mixed"
  std::vector<std::string> zero_sign_list = {""};     // --zero-signs, each in turn
  std::vector<std::size_t> copies_at;  // empty: 10, 50 and the group size
  std::size_t group_queries = 2;      // near-group queries per group
  double near_noise = 0;   // --near-noise: per-component noise of each copy
  double near_ladder = 0;  // --near-ladder: copy i's last component STEP x i
  bool near = false;       // either given: near-copies, and exact copies beside them
  std::string copy_kind;   // this run's copies: empty (no near options), "near" or "exact"
  std::vector<std::string> copy_kinds = {""};  // each in turn
  bool no_peers = false;   // --no-peers: tulvo only
  std::vector<std::size_t> ef = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256};
};

struct Dataset {
  std::string name;
  std::size_t dim = 0;
  std::vector<float> base;
  std::vector<float> queries;
  // With --groups: the group of each base row (-1 for an ordinary row) and
  // one row number of each group.
  std::vector<int> group_of;
  std::vector<std::size_t> group_row;
  std::string zero_signs;  // with --zero-signs: "positive" or "mixed"
  std::string copy_kind;   // with --near-noise or --near-ladder: "near" or "exact"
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

// The benchmark's own distance, used alike for the exact answer and for every
// returned hit, so that identical rows tie exactly: 1 - dot for cosine (the
// rows are normalised), the squared distance for euclidean.
double distance(const float* a, const float* b, std::size_t dim, bool ip) {
  double s = 0;
  if (ip) {
    for (std::size_t j = 0; j < dim; ++j) s += double(a[j]) * double(b[j]);
    return 1.0 - s;
  }
  for (std::size_t j = 0; j < dim; ++j) {
    const double d = double(a[j]) - double(b[j]);
    s += d * d;
  }
  return s;
}

// What the group measures ask and the exact answers they are held to.
struct GroupProbe {
  std::vector<float> near;           // the near-group queries, one after another
  std::vector<int> near_group;       // the group each is near
  std::vector<double> near_kth;      // each one's 10th exact distance
  std::vector<double> ordinary_kth;  // each ordinary query's 10th exact distance
  std::vector<std::vector<std::size_t>> near_truth;  // each one's exact top 10
  const std::vector<std::vector<std::size_t>>* ordinary_truth = nullptr;
  std::size_t nnear() const { return near_group.size(); }
};

// recall@k where a hit at or inside the k-th exact distance counts: among
// tied copies any k are a right answer (strict). The group-aware count also
// takes a copy of a group outside that distance while the hits of its group
// are fewer than the exact top k holds: near-copies stand for one row whose
// distance to a query they split below what float resolves, so which of them
// the exact index (float) ranks 10th, and which the double distance puts
// inside it, is chance. With exact copies the two counts are the same.
struct Recall {
  double strict = 0, grouped = 0;
};
Recall recall_within(const std::vector<std::size_t>& got, const float* query, double kth,
                     const std::vector<std::size_t>& truth, const Dataset& ds, bool ip,
                     std::size_t k) {
  const double limit = kth + 1e-9 * std::max(1.0, std::fabs(kth));
  std::vector<std::size_t> quota(ds.group_row.size(), 0), used(ds.group_row.size(), 0);
  for (std::size_t row : truth)
    if (ds.group_of[row] >= 0) ++quota[std::size_t(ds.group_of[row])];
  std::size_t strict = 0, grouped = 0;
  for (std::size_t i = 0; i < std::min(k, got.size()); ++i) {
    if (got[i] >= ds.n()) continue;
    const bool within = distance(query, ds.base.data() + got[i] * ds.dim, ds.dim, ip) <= limit;
    strict += within;
    const int g = ds.group_of[got[i]];
    if (g < 0) {
      grouped += within;
    } else if (within || used[std::size_t(g)] < quota[std::size_t(g)]) {
      ++grouped;
      ++used[std::size_t(g)];
    }
  }
  return {double(strict) / double(k), double(grouped) / double(k)};
}

// One line of the group report: ordinary and near-group recall@10 and the
// mean copies returned at each k.
struct GroupRow {
  double ordinary = 0, near = 0;                // group-aware
  double ordinary_strict = 0, near_strict = 0;  // hits inside the 10th distance only
  std::vector<double> copies;
};

// The group report's lines at ef 50 of every run, printed again at the end so
// that the runs of several orders, zero signs and copy kinds can be read side
// by side.
struct SummaryRow {
  std::string order, zeros, copies, metric, index;
  std::vector<std::size_t> ks;
  GroupRow row;
};
std::vector<SummaryRow> summary;

// Ordinary and near-group recall@10 and the copies of each group returned
// for its own vector, for tulvo at the sweep's widths (and 50, its default
// ef_search) and for each peer at ef 10 and 50. `top(query, k, width)` is one
// index's search, its hits as row numbers.
template <class Top>
GroupRow print_group_row(const char* name, std::size_t width, const Dataset& ds, bool ip,
                         const GroupProbe& probe, const std::vector<std::size_t>& ks,
                         Top&& top) {
  constexpr std::size_t k = 10;
  const std::size_t dim = ds.dim;
  GroupRow out;
  for (std::size_t q = 0; q < ds.nq(); ++q) {
    const float* query = ds.queries.data() + q * dim;
    const Recall r = recall_within(top(query, k, width), query, probe.ordinary_kth[q],
                                   (*probe.ordinary_truth)[q], ds, ip, k);
    out.ordinary += r.grouped / double(ds.nq());
    out.ordinary_strict += r.strict / double(ds.nq());
  }
  for (std::size_t q = 0; q < probe.nnear(); ++q) {
    const float* query = probe.near.data() + q * dim;
    const Recall r = recall_within(top(query, k, width), query, probe.near_kth[q],
                                   probe.near_truth[q], ds, ip, k);
    out.near += r.grouped / double(probe.nnear());
    out.near_strict += r.strict / double(probe.nnear());
  }
  std::printf("%-12s %5zu %14.4f %8.4f %16.4f %8.4f", name, width, out.ordinary,
              out.ordinary_strict, out.near, out.near_strict);
  for (std::size_t kk : ks) {
    double copies = 0;
    for (std::size_t g = 0; g < ds.group_row.size(); ++g) {
      for (std::size_t row : top(ds.base.data() + ds.group_row[g] * dim, kk, width))
        if (row < ds.n() && ds.group_of[row] == int(g)) ++copies;
    }
    out.copies.push_back(copies / double(ds.group_row.size()));
    std::printf(" %12.2f", out.copies.back());
  }
  std::printf("\n");
  return out;
}

void note_summary(const Options& opt, tulvo::Metric metric, const char* index,
                  const std::vector<std::size_t>& ks, const GroupRow& row) {
  summary.push_back({opt.group_order, opt.zero_signs.empty() ? "-" : opt.zero_signs,
                     opt.copy_kind.empty() ? "-" : opt.copy_kind,
                     std::string(tulvo::to_string(metric)), index, ks, row});
}

void print_summary(const Options& opt) {
  std::printf("\nsummary, ef 50: ordinary and near-group recall@10 (group-aware, strict), "
              "copies returned / exact\n"
              "%-9s %-9s %-7s %-10s %-12s %9s %9s %9s %9s\n",
              "order", "zeros", "copies", "metric", "index", "ordinary", "strict", "near",
              "strict");
  for (const SummaryRow& s : summary) {
    std::printf("%-9s %-9s %-7s %-10s %-12s %9.4f %9.4f %9.4f %9.4f", s.order.c_str(),
                s.zeros.c_str(), s.copies.c_str(), s.metric.c_str(), s.index.c_str(),
                s.row.ordinary, s.row.ordinary_strict, s.row.near, s.row.near_strict);
    for (std::size_t i = 0; i < s.ks.size(); ++i)
      std::printf("  copies@%zu %7.2f/%zu", s.ks[i], s.row.copies[i],
                  std::min(s.ks[i], opt.group_size));
    std::printf("\n");
  }
  if (!opt.near) return;
  // Each near-copy line beside the exact-copy line of the same order, zero
  // signs, metric and index.
  std::printf("\nsummary, ef 50, near-copies (noise %g, ladder %g) beside exact copies of the "
              "same data: recall@10 of the ordinary queries against exact ground truth "
              "(group-aware; strict for the near-copies), of the near-group queries, and "
              "copies of a group returned in the top 10 for its vector\n"
              "%-9s %-9s %-10s %-12s %9s %9s %11s %12s %11s %11s %13s\n",
              opt.near_noise, opt.near_ladder, "order", "zeros", "metric", "index",
              "near", "exact", "near-exact", "near strict", "group near", "group exact",
              "copies@10 n/e");
  for (const SummaryRow& n : summary) {
    if (n.copies != "near") continue;
    for (const SummaryRow& e : summary) {
      if (e.copies != "exact" || e.order != n.order || e.zeros != n.zeros ||
          e.metric != n.metric || e.index != n.index)
        continue;
      double c_near = -1, c_exact = -1;
      for (std::size_t i = 0; i < n.ks.size(); ++i)
        if (n.ks[i] == 10) c_near = n.row.copies[i], c_exact = e.row.copies[i];
      std::printf("%-9s %-9s %-10s %-12s %9.4f %9.4f %+11.4f %12.4f %11.4f %11.4f "
                  "%6.2f/%.2f\n",
                  n.order.c_str(), n.zeros.c_str(), n.metric.c_str(), n.index.c_str(),
                  n.row.ordinary, e.row.ordinary, n.row.ordinary - e.row.ordinary,
                  n.row.ordinary_strict, n.row.near, e.row.near, c_near, c_exact);
    }
  }
}

void run_graphs(const Dataset& ds, tulvo::Metric metric, const Options& opt,
                const std::vector<std::vector<std::size_t>>& truth, const GroupProbe* probe) {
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
  double cpu0 = bench::thread_cpu_seconds();
  auto t0 = Clock::now();
  tulvo::HierarchicalGraphIndex graph(metric, static_cast<std::uint16_t>(dim), params, nullptr);
  for (std::size_t i = 0; i < n; ++i)
    graph.insert(id_of(i), std::span<const float>(ds.base.data() + i * dim, dim));
  const double tulvo_build = seconds_since(t0);
  const double tulvo_cpu = bench::thread_cpu_seconds() - cpu0;
  const double tulvo_mem = (allocated_bytes() - mem0) / double(n);
  const double tulvo_rss = (resident_bytes() - rss0) / double(n);
  std::printf("tulvo graph: %zu of %zu nodes are members of another node's group\n",
              tulvo::detail::core_of(graph).group_members(), n);

  struct Point {
    std::size_t ef;
    double qps, recall;
  };
  struct Peer {
    std::string name;
    std::unique_ptr<bench::GraphPeer> index;
    double build = 0, cpu = 0, mem = 0, rss = 0;
    std::vector<Point> curve;
  };
  std::vector<Peer> peers;
  if (bench::hnswlib_available() && !opt.no_peers) {
    peers.push_back({"hnswlib", nullptr, 0, 0, 0, 0, {}});
    if (opt.avx_peer) peers.push_back({"hnswlib-avx", nullptr, 0, 0, 0, 0, {}});
  }
  for (Peer& p : peers) {
    const double m0 = allocated_bytes(), r0 = resident_bytes();
    cpu0 = bench::thread_cpu_seconds();
    t0 = Clock::now();
    p.index = p.name == "hnswlib" ? bench::make_hnswlib(dim, n, ip, 16, 200)
                                  : bench::make_hnswlib_avx(dim, n, ip, 16, 200);
    for (std::size_t i = 0; i < n; ++i) p.index->add(ds.base.data() + i * dim, i);
    p.build = seconds_since(t0);
    p.cpu = bench::thread_cpu_seconds() - cpu0;
    p.mem = (allocated_bytes() - m0) / double(n);
    p.rss = (resident_bytes() - r0) / double(n);
  }
  std::printf("build (M=16, efC=200): tulvo %.2f s", tulvo_build);
  for (const Peer& p : peers)
    std::printf(" | %s %.2f s (tulvo/%s time %.2f)", p.name.c_str(), p.build, p.name.c_str(),
                tulvo_build / p.build);
  std::printf("\nbuild CPU time of the thread: tulvo %.2f s", tulvo_cpu);
  for (const Peer& p : peers) std::printf(" | %s %.2f s", p.name.c_str(), p.cpu);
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
  if (probe != nullptr) {
    const std::size_t s = opt.group_size;
    std::vector<std::size_t> ks = {10, 50, s};
    if (!opt.copies_at.empty()) ks = opt.copies_at;
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    std::printf("\ngroups: %zu of %zu %s (%s%s%s), %zu near-group queries (noise 1%% of "
                "the norm); a hit at the 10th exact distance counts (strict), and a copy "
                "while its group has fewer hits than the exact top 10 (group-aware)\n",
                ds.group_row.size(), s, opt.copy_kind == "near" ? "near-copies" : "copies",
                opt.group_order.c_str(),
                opt.zero_signs.empty() ? "" : ", zero signs ", opt.zero_signs.c_str(),
                probe->nnear());
    std::printf("%-12s %5s %14s %8s %16s %8s", "index", "ef", "ordinary r@10", "strict",
                "near-group r@10", "strict");
    for (std::size_t kk : ks) std::printf(" %12s", ("copies@" + std::to_string(kk)).c_str());
    std::printf("\n%-12s %5s %14.4f %8.4f %16.4f %8.4f", "exact", "-", 1.0, 1.0, 1.0, 1.0);
    for (std::size_t kk : ks) std::printf(" %12.2f", double(std::min(kk, s)));
    std::printf("\n");
    std::vector<std::size_t> widths = opt.ef;
    widths.push_back(50);
    std::sort(widths.begin(), widths.end());
    widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
    for (std::size_t w : widths) {
      const GroupRow row = print_group_row(
          "tulvo", w, ds, ip, *probe, ks,
          [&](const float* query, std::size_t kk, std::size_t width) {
            const auto hits = graph.search(std::span<const float>(query, dim),
                                           std::max(width, kk));
            std::vector<std::size_t> rows;
            for (std::size_t i = 0; i < std::min(kk, hits.size()); ++i)
              rows.push_back(number_of(hits[i].id));
            return rows;
          });
      if (w == 50) note_summary(opt, metric, "tulvo", ks, row);
    }
    for (Peer& p : peers) {
      for (std::size_t ef : {std::size_t{10}, std::size_t{50}}) {
        p.index->set_ef(ef);
        const GroupRow row =
            print_group_row(p.name.c_str(), ef, ds, ip, *probe, ks,
                            [&](const float* query, std::size_t kk, std::size_t) {
                              std::vector<std::uint64_t> l(kk);
                              p.index->search(query, kk, l.data());
                              return std::vector<std::size_t>(l.begin(), l.end());
                            });
        if (ef == 50) note_summary(opt, metric, p.name.c_str(), ks, row);
      }
    }
  }
  peers.clear();

}

// What the indexes are given with --zero-signs, read back from the rows
// themselves (after the normalisation for cosine): the zero components of
// each group's vector, how many different bit patterns its copies have, and
// whether every copy equals the group's vector in value.
void describe_zero_signs(const Dataset& ds) {
  const std::size_t dim = ds.dim, groups = ds.group_row.size();
  std::vector<std::set<std::vector<std::uint32_t>>> patterns(groups);
  std::size_t zeros = 0, negative = 0, unequal = 0, copies = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const float* v = ds.base.data() + ds.group_row[g] * dim;
    for (std::size_t j = 0; j < dim; ++j) zeros += v[j] == 0.0f;
  }
  for (std::size_t row = 0; row < ds.n(); ++row) {
    if (ds.group_of[row] < 0) continue;
    const std::size_t g = std::size_t(ds.group_of[row]);
    const float* c = ds.base.data() + row * dim;
    const float* v = ds.base.data() + ds.group_row[g] * dim;
    std::vector<std::uint32_t> bits(dim);
    std::memcpy(bits.data(), c, dim * sizeof(float));
    patterns[g].insert(bits);
    ++copies;
    bool equal = true;
    for (std::size_t j = 0; j < dim; ++j) {
      equal = equal && c[j] == v[j];
      negative += c[j] == 0.0f && std::signbit(c[j]);
    }
    unequal += !equal;
  }
  double distinct = 0;
  for (const auto& p : patterns) distinct += double(p.size());
  std::printf("zero signs %s: %.1f of %zu components zero per group vector, %.1f%% of the "
              "copies' zeros -0.0, %.1f different bit patterns per group of %zu copies, "
              "copies unequal in value to their group's vector: %zu\n",
              ds.zero_signs.c_str(), double(zeros) / double(groups), dim,
              zeros == 0 ? 0.0 : 100.0 * double(negative) / (double(zeros) / double(groups) *
                                                             double(copies)),
              distinct / double(groups), copies / groups, unequal);
}

// What the indexes are given with --near-noise or --near-ladder, read back
// from the rows (after the normalisation for cosine): how many different bit
// patterns each group's copies have, and their squared euclidean distances to
// the group's first copy, in double and summed in float, where the smallest
// differences underflow to 0.
void describe_near_copies(const Dataset& ds) {
  const std::size_t dim = ds.dim, groups = ds.group_row.size();
  std::vector<std::set<std::vector<std::uint32_t>>> patterns(groups);
  double max_distance = 0;
  std::size_t copies = 0, float_zero = 0;
  for (std::size_t row = 0; row < ds.n(); ++row) {
    if (ds.group_of[row] < 0) continue;
    const std::size_t g = std::size_t(ds.group_of[row]);
    const float* c = ds.base.data() + row * dim;
    const float* v = ds.base.data() + ds.group_row[g] * dim;
    std::vector<std::uint32_t> bits(dim);
    std::memcpy(bits.data(), c, dim * sizeof(float));
    patterns[g].insert(bits);
    ++copies;
    max_distance = std::max(max_distance, distance(c, v, dim, false));
    float sum = 0;
    for (std::size_t j = 0; j < dim; ++j) {
      const float d = c[j] - v[j];
      sum += d * d;
    }
    float_zero += sum == 0.0f;
  }
  double distinct = 0;
  for (const auto& p : patterns) distinct += double(p.size());
  std::printf("%s copies: %.1f different bit patterns per group of %zu, largest squared "
              "euclidean distance to the group's first copy %.3g in double, 0 in float for "
              "%zu of %zu copies\n",
              ds.copy_kind.c_str(), distinct / double(groups), copies / groups, max_distance,
              float_zero, copies);
}

// FNV-1a over the bytes of the base and query rows.
std::uint64_t fingerprint(const Dataset& ds) {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::vector<float>* v : {&ds.base, &ds.queries}) {
    const auto* b = reinterpret_cast<const unsigned char*>(v->data());
    for (std::size_t i = 0; i < v->size() * sizeof(float); ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  return h;
}

void run(const Dataset& ds, tulvo::Metric metric, const Options& opt) {
  constexpr std::size_t k = 10;
  const std::size_t n = ds.n(), nq = ds.nq(), dim = ds.dim;
  const bool ip = metric == tulvo::Metric::cosine;
  std::printf("\n== %s: %zu x %zu, %s, %zu queries, recall@%zu, one thread\n", ds.name.c_str(),
              n, dim, std::string(tulvo::to_string(metric)).c_str(), nq, k);
  std::printf("data fingerprint %016llx\n", static_cast<unsigned long long>(fingerprint(ds)));
  if (!ds.zero_signs.empty()) describe_zero_signs(ds);
  if (!ds.copy_kind.empty()) describe_near_copies(ds);

  // Exact index first: it is the ground truth and the exact-search contender.
  auto q_at = [&](std::size_t q) { return std::span<const float>(ds.queries.data() + q * dim, dim); };
  tulvo::ExactIndex exact(metric, static_cast<std::uint16_t>(dim), nullptr);
  for (std::size_t i = 0; i < n; ++i)
    exact.insert(id_of(i), std::span<const float>(ds.base.data() + i * dim, dim));
  std::vector<std::vector<std::size_t>> truth(nq);
  for (std::size_t q = 0; q < nq; ++q)
    for (const auto& h : exact.search(q_at(q), k)) truth[q].push_back(number_of(h.id));

  GroupProbe probe;
  if (!ds.group_row.empty()) {
    // Near-group queries: a group's vector plus Gaussian noise of 1% of its
    // norm, renormalised for cosine.
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (std::size_t grp = 0; grp < ds.group_row.size(); ++grp) {
      const float* v = ds.base.data() + ds.group_row[grp] * dim;
      double norm = 0;
      for (std::size_t j = 0; j < dim; ++j) norm += double(v[j]) * v[j];
      const float sd = static_cast<float>(0.01 * std::sqrt(norm / double(dim)));
      for (std::size_t p = 0; p < opt.group_queries; ++p) {
        std::vector<float> q(v, v + dim);
        for (float& x : q) x += sd * g(rng);
        if (ip) normalise_rows(q, dim);
        probe.near.insert(probe.near.end(), q.begin(), q.end());
        probe.near_group.push_back(int(grp));
      }
    }
    for (std::size_t q = 0; q < probe.nnear(); ++q) {
      const float* query = probe.near.data() + q * dim;
      const auto hits = exact.search(std::span<const float>(query, dim), k);
      probe.near_kth.push_back(
          distance(query, ds.base.data() + number_of(hits.back().id) * dim, dim, ip));
      probe.near_truth.emplace_back();
      for (const auto& h : hits) probe.near_truth.back().push_back(number_of(h.id));
    }
    probe.ordinary_truth = &truth;
    for (std::size_t q = 0; q < nq; ++q)
      probe.ordinary_kth.push_back(distance(q_at(q).data(),
                                            ds.base.data() + truth[q].back() * dim, dim, ip));
    // The ordinary queries whose answer the copies enter: only there do the
    // copies' ties (or near-ties) bear on the ordinary recall.
    std::size_t touched = 0;
    for (std::size_t q = 0; q < nq; ++q)
      touched += std::any_of(truth[q].begin(), truth[q].end(),
                             [&](std::size_t row) { return ds.group_of[row] >= 0; });
    std::printf("ordinary queries with a copy in their exact top %zu: %zu of %zu\n", k, touched,
                nq);
  }
  if (!opt.exact_only) run_graphs(ds, metric, opt, truth, ds.group_row.empty() ? nullptr : &probe);

  // ---- exact search
  const std::size_t ne = std::min(opt.exact_queries, nq);
  std::vector<std::size_t> got;
  auto t0 = Clock::now();
  std::size_t sink = 0;
  for (std::size_t q = 0; q < ne; ++q) sink += exact.search(q_at(q), k).size();
  const double tulvo_exact_ms = seconds_since(t0) * 1000.0 / double(ne);
  std::printf("exact top-%zu, %zu queries: tulvo ExactIndex %.3f ms/query", k, ne, tulvo_exact_ms);
  if (bench::faiss_available() && !opt.no_peers) {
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

std::vector<std::string> split_list(const char* text) {
  std::vector<std::string> out;
  std::string s(text);
  std::size_t at = 0;
  while (at <= s.size()) {
    const std::size_t comma = s.find(',', at);
    out.push_back(s.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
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

// Each group's row placed group_size times: every copy before the base set,
// group after group, or copies and base rows in one seeded order. With zero
// signs mixed each copy draws the sign of each of its zeros (the zeros of
// group_rows) at random. With copy kind near each copy takes the noise and
// the ladder step of --near-noise and --near-ladder; with exact the ladder's
// copy 0 (its last component 0) stands for every copy.
void place_groups(Dataset& raw, const std::vector<float>& group_rows, const Options& opt) {
  const std::size_t dim = raw.dim, base_rows = raw.base.size() / dim;
  std::vector<long> order;  // a base row number, or -1 - group
  order.reserve(opt.groups * opt.group_size + base_rows);
  for (std::size_t g = 0; g < opt.groups; ++g)
    for (std::size_t c = 0; c < opt.group_size; ++c) order.push_back(-1 - long(g));
  for (std::size_t i = 0; i < base_rows; ++i) order.push_back(long(i));
  if (opt.group_order == "shuffled") {
    std::mt19937 rng(99);
    std::shuffle(order.begin(), order.end(), rng);
  }
  std::mt19937 sign_rng(13);
  std::mt19937 near_rng(17);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::size_t> copy_number(opt.groups, 0);
  std::vector<float> placed;
  placed.reserve(order.size() * dim);
  raw.group_of.clear();
  raw.group_row.assign(opt.groups, 0);
  std::vector<bool> seen(opt.groups, false);
  for (const long o : order) {
    const float* from = o >= 0 ? raw.base.data() + std::size_t(o) * dim
                               : group_rows.data() + std::size_t(-1 - o) * dim;
    if (o < 0 && !seen[std::size_t(-1 - o)]) {
      seen[std::size_t(-1 - o)] = true;
      raw.group_row[std::size_t(-1 - o)] = raw.group_of.size();
    }
    raw.group_of.push_back(o >= 0 ? -1 : int(-1 - o));
    placed.insert(placed.end(), from, from + dim);
    if (o < 0 && opt.zero_signs == "mixed")
      for (float* x = placed.data() + placed.size() - dim; x != placed.data() + placed.size(); ++x)
        if (*x == 0.0f) *x = (sign_rng() & 1u) ? -0.0f : 0.0f;
    if (o >= 0 || opt.copy_kind.empty()) continue;
    float* copy = placed.data() + placed.size() - dim;
    const std::size_t i = copy_number[std::size_t(-1 - o)]++;
    if (opt.copy_kind == "near" && opt.near_noise > 0)
      for (std::size_t j = 0; j < dim; ++j)
        copy[j] = static_cast<float>(double(copy[j]) + opt.near_noise * noise(near_rng));
    if (opt.near_ladder != 0)
      copy[dim - 1] =
          opt.copy_kind == "near" ? static_cast<float>(opt.near_ladder * double(i)) : 0.0f;
  }
  raw.base.swap(placed);
  raw.zero_signs = opt.zero_signs;
  raw.copy_kind = opt.copy_kind;
  raw.name += " with " + std::to_string(opt.groups) + " groups of " +
              std::to_string(opt.group_size) +
              (opt.copy_kind == "near" ? " near-copies (" : " copies (") + opt.group_order +
              (opt.zero_signs.empty() ? "" : ", zero signs " + opt.zero_signs) +
              (opt.copy_kind.empty() ? "" : ", " + opt.copy_kind) + ")";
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
    else if (a == "--groups") opt.groups = std::stoul(next());
    else if (a == "--group-size") opt.group_size = std::stoul(next());
    else if (a == "--group-order") opt.group_orders = split_list(next());
    else if (a == "--group-queries") opt.group_queries = std::stoul(next());
    else if (a == "--zero-signs") opt.zero_sign_list = split_list(next());
    else if (a == "--copies-at") opt.copies_at = parse_list(next());
    else if (a == "--near-noise") opt.near_noise = std::stod(next()), opt.near = true;
    else if (a == "--near-ladder") opt.near_ladder = std::stod(next()), opt.near = true;
    else if (a == "--no-peers") opt.no_peers = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  bool orders_ok = !opt.group_orders.empty(), signs_ok = !opt.zero_sign_list.empty();
  for (const std::string& o : opt.group_orders)
    orders_ok = orders_ok && (o == "first" || o == "shuffled");
  // An empty entry (no zeros) only as the default, alone.
  for (const std::string& z : opt.zero_sign_list)
    signs_ok = signs_ok && (z.empty() ? opt.zero_sign_list.size() == 1
                                      : (z == "positive" || z == "mixed") && opt.groups > 0);
  for (const std::size_t kk : opt.copies_at) signs_ok = signs_ok && kk > 0;
  const bool near_ok = !opt.near || (opt.groups > 0 && opt.near_noise >= 0 &&
                                     std::isfinite(opt.near_noise) &&
                                     std::isfinite(opt.near_ladder));
  if ((opt.groups > 0) != (opt.group_size > 0) || opt.group_queries == 0 || !orders_ok ||
      !signs_ok || !near_ok || (opt.groups > 0 && opt.copies > 0)) {
    std::fprintf(stderr, "--groups and --group-size go together (and not with --copies), "
                         "--group-order is first or shuffled (or a list of them), "
                         "--group-queries at least 1, --zero-signs positive or mixed (or a "
                         "list of them) with --groups, --copies-at positive, --near-noise "
                         "(at least 0) and --near-ladder finite and with --groups\n");
    return 2;
  }
  std::printf("peers: hnswlib %s, faiss %s\n", bench::hnswlib_available() ? "yes" : "no (skipped)",
              bench::faiss_available() ? "yes" : "no (skipped)");

  Dataset raw;
  std::vector<float> group_rows;  // one row of each group, for --groups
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
    if (opt.groups > 0) {
      // The groups' rows: the last base rows, taken out of the base set.
      if (opt.groups >= raw.base.size() / dim) {
        std::fprintf(stderr, "more groups than base rows\n");
        return 2;
      }
      group_rows.assign(raw.base.end() - static_cast<std::ptrdiff_t>(opt.groups * dim),
                        raw.base.end());
      raw.base.resize(raw.base.size() - opt.groups * dim);
    }
  } else {
    raw.dim = opt.dim;
    // One stream of points from the same clusters: the first n are the base,
    // the next the queries, the last the groups' rows (the prefix of a stream
    // is the same whatever its length).
    const std::size_t total = opt.n + opt.queries + opt.groups;
    if (opt.data == "sentence") {
      bench::sentence_like(total, opt.dim, 42, raw.base);
    } else if (opt.data == "clustered") {
      clustered(total, opt.dim, 42, raw.base);
    } else if (opt.data == "random") {
      std::mt19937 rng(42);
      std::normal_distribution<float> g(0.0f, 1.0f);
      raw.base.resize(total * opt.dim);
      for (float& x : raw.base) x = g(rng);
    } else {
      std::fprintf(stderr, "unknown data %s (clustered, sentence or random)\n",
                   opt.data.c_str());
      return 2;
    }
    group_rows.assign(raw.base.end() - static_cast<std::ptrdiff_t>(opt.groups * opt.dim),
                      raw.base.end());
    raw.base.resize((opt.n + opt.queries) * opt.dim);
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
  if (opt.groups > 0 &&
      std::any_of(opt.zero_sign_list.begin(), opt.zero_sign_list.end(),
                  [](const std::string& z) { return !z.empty(); })) {
    // A quarter of each group vector's components (at least one), chosen per
    // group, set to +0.0; the same for every sign setting, so that positive
    // and mixed differ only in the signs of the copies' zeros.
    const std::size_t dim = raw.dim, zeros = std::max<std::size_t>(1, dim / 4);
    std::mt19937 rng(11);
    std::vector<std::size_t> at(dim);
    for (std::size_t g = 0; g < opt.groups; ++g) {
      std::iota(at.begin(), at.end(), std::size_t{0});
      std::shuffle(at.begin(), at.end(), rng);
      for (std::size_t z = 0; z < zeros; ++z) group_rows[g * dim + at[z]] = 0.0f;
    }
  }
  const std::vector<std::string> orders =
      opt.groups > 0 ? opt.group_orders : std::vector<std::string>{"first"};
  const std::vector<std::string> signs =
      opt.groups > 0 ? opt.zero_sign_list : std::vector<std::string>{""};
  const std::vector<std::string> kinds =
      opt.near ? std::vector<std::string>{"near", "exact"} : std::vector<std::string>{""};
  for (const std::string& group_order : orders) {
    for (const std::string& zero_signs : signs) {
      for (const std::string& copy_kind : kinds) {
        Options one = opt;
        one.group_order = group_order;
        one.zero_signs = zero_signs;
        one.copy_kind = copy_kind;
        // The last combination takes the rows themselves rather than a copy.
        const bool last = &group_order == &orders.back() && &zero_signs == &signs.back() &&
                          &copy_kind == &kinds.back();
        Dataset placed = last ? std::move(raw) : raw;
        if (opt.groups > 0) place_groups(placed, group_rows, one);
        if (!opt.write_fvecs.empty()) {
          // One pair of files per combination when there are several.
          std::string prefix = opt.write_fvecs;
          if (orders.size() * signs.size() * kinds.size() > 1)
            prefix += group_order + (zero_signs.empty() ? "" : "-" + zero_signs) +
                      (copy_kind.empty() ? "" : "-" + copy_kind) + "-";
          bench::write_fvecs(prefix + "base.fvecs", placed.base, placed.dim);
          bench::write_fvecs(prefix + "queries.fvecs", placed.queries, placed.dim);
          std::printf("wrote %sbase.fvecs and %squeries.fvecs\n", prefix.c_str(), prefix.c_str());
        }
        if (opt.metric == "euclidean" || opt.metric == "both")
          run(placed, tulvo::Metric::euclidean, one);
        if (opt.metric == "cosine" || opt.metric == "both") {
          Dataset unit = placed;
          normalise_rows(unit.base, unit.dim);
          normalise_rows(unit.queries, unit.dim);
          run(unit, tulvo::Metric::cosine, one);
        }
      }
    }
  }
  const bool zeros = std::any_of(signs.begin(), signs.end(),
                                 [](const std::string& z) { return !z.empty(); });
  if (!summary.empty() && (orders.size() > 1 || signs.size() > 1 || zeros || opt.near))
    print_summary(opt);
  return 0;
}

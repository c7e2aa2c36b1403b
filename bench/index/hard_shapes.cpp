// Hard shapes of data for the graph index: tulvo's HierarchicalGraphIndex and
// hnswlib (M 16, ef_construction 200, the same ef; tulvo built with its
// ef_search equal to that ef) side by side on the same rows in one run, held
// to an exact scan by tulvo's ExactIndex, whose float32 distances are what the
// exact vault returns. One thread throughout.
//
// Per shape and ef it prints recall@10 (mean and worst query), the recall
// counting only hits inside the 10th exact distance ("strict"), how many
// queries found the record they seek, seek µs per query (mean) and build
// seconds. Where a shape places copies or near-copies of a row, they form a
// group and recall is group-aware: a member of a group counts while its
// group has fewer hits than the exact top 10 holds, so that which of several
// tied (or float-tied) members comes back is not scored; "strict" beside it
// does not forgive that. A query's sought record ("found") is the shape's
// target where it names one (a member of its group counts), else the exact
// nearest. Under each shape's header it says how far float32 ranks the exact
// top 10 as double precision does: where it does not, which of the records
// near the 10th distance a seek returns is the kernels' rounding, and no
// index can be faster by ranking them better.
//
// The shapes (--shapes takes their names; --list prints them), each with
// what it measures:
//   cos-member      whether a grouped member that is the exact nearest comes
//                   back: cosine 384-d, head e1, member normalise(e1 + 0.0045
//                   e2), 200 others normalise(u + 0.002 e2) with u orthogonal
//                   to e1 and e2; query e2, target the member
//   dot-member      the same rows and query under dot product
//   l2-large        whether a seek for a member's own vector returns it at
//                   distance 0 when lengths are large: euclidean 384-d, head
//                   1e6 e0, member head + 12 e1, 200 others member + 10 u
//   dot-underflow   whether vectors whose squared length underflows are kept
//                   apart: dot product 2-d, (1e-23, 0), (-1e-23, 0) and 300
//                   others on the y axis; query (-1, 0), target (-1e-23, 0),
//                   the exact nearest, while (1e-23, 0) comes after the 300
//                   others (at distance 0)
//   l2-tiny         what a seek costs where every record lies within the
//                   grouping radius: euclidean 1536-d, 300 vectors of length
//                   1e-20 up to 2.5% apart (every distance 0 in float); 50 of
//                   them as queries
//   copies-pair     whether exact copies cost at most k steps of a group once
//                   a near-copy exists elsewhere: cosine 64-d, --copies C
//                   identical vectors, 1,000 others, then one near-copy pair;
//                   query the copied vector
//   copies          the same without the pair, the cost to hold it to
//   near-clusters   what a seek into near-copy groups costs (every member
//                   scored?): cosine 384-d, 50 clusters x 200 near-copies
//                   (|noise| 1e-3 of unit length); 4 queries next to each centre
//   near-crowd      the same for one large group: 20,000 near-copies of one
//                   vector among 20,000 sentence-like, shuffled; 100 queries
//                   next to the vector
//   near-crowd-none the same vault without the group, the cost to hold it to
//   copies-mix-cos  whether counting a group's copies toward a seek's width
//                   costs recall: 30 rows of 10,000 sentence-like 384-d, each
//                   stored 101 times, placed first; 300 queries, half next
//                   to a copied row; cosine
//   copies-mix-l2   the same under euclidean
//   copies-mix-dot  the same with the dot product mixture's 3,000 records
//   near-repeats    what a seek costs where a few contents repeat: cosine
//                   384-d, 5 texts, each as 3 near-copies (a few units in
//                   the last place apart) placed 400 times, shuffled among
//                   20,000 sentence-like; 20 queries next to each text
//   dot-best        whether dot product's best record is reached: Gaussian
//                   mixture 384-d (20 centres N(0, 1/d), spread 0.5/sqrt(d)),
//                   3,000 records; 50 queries next to c, a record that is its
//                   own exact best by a margin (see dot_mixture); target c
//   dot-best-copies the same with 300 copies of c after the records: the group
//                   behind one head
//   dot-best-near   the same with 300 near-copies of c (N(0, 1e-6) a component)
//   dot-self        how many records a seek for their own vector misses: the
//                   3,000 records, each its own query and target
//   dot-ring        whether near-ties just outside the grouping radius trap an
//                   ordinary query: dot product 384-d, 300 vectors at 1.1x the
//                   radius around one point (mutually orthogonal offsets, not
//                   grouped) placed first, then 3,000 mixture records; 500
//                   mixture queries, the worst over 5 builds
//   sent-near-cos   the same on embedding-like data: 20,000 sentence-like
//                   384-d with 5 x 500 near-copies at noise 1e-3 placed first
//                   (outside the radius); 500 ordinary queries; cosine
//   sent-near-l2    the same under euclidean
//   sent-near-dot   the same under dot product
//   dot-beside-ties whether a record beside near-ties is reached: sent-near-
//                   dot's rows; for each of the 5 texts, 20 queries between
//                   the text and one of the 20 ordinary rows nearest to it
//                   (0.4 and 0.6, normalised), each seeking that row, its
//                   exact best, with the text's near-copies next
//
// --clean instead measures clean data (no copies): 20,000 sentence-like 384-d
// and 100,000 clustered 128-d, each under cosine, euclidean and dot product
// (the sentence-like rows scaled to norms 0.5 to 1.5 for dot product), with
// the ef sweep's recall@10 and QPS, build time and bytes per vector. There
// tulvo is built once with ef_search 10 and asked for k = ef hits of which
// the first 10 count (the search of width ef), as bench_index_compare does.
//
// Every row is generated from fixed seeds, and every shape prints a
// fingerprint of its rows and queries so that the outputs of two builds can be
// checked to have measured the same data. tulvo's level generator is seeded
// by the bench (build b of a shape with seed b), through a link-time wrap of
// the engine's entropy source; the output says whether the engine drew its
// seeds there. hnswlib is built as often, with level seeds 100 (its default)
// upwards; each side prints its mean, its worst query over every build, and
// each build.
//
//   bench_index_hard [--shapes a,b,...] [--ef 10,50] [--builds N] [--copies C]
//                    [--peer-copies-max P] [--quick] [--no-peers] [--list]
//                    [--clean [--clean-ef 10,20,...]]  (with --clean, --shapes
//                    names data sets: sentence-cosine ... clustered-dot_product)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "data.hpp"
#include "graph_core.hpp"
#include "peers.hpp"
#include "tulvo/core.hpp"
#include "tulvo/index.hpp"

// ------------------------------------------------------------ level seeds
//
// The graph seeds its level generator from detail::entropy_seed(); the link
// wraps that symbol so that a bench build is repeatable. Other callers in the
// engine's own translation unit keep the real source.
extern "C" std::uint64_t __real__ZN5tulvo6detail12entropy_seedEv();
extern "C" std::uint64_t __wrap__ZN5tulvo6detail12entropy_seedEv();

namespace {
bool g_seed_fixed = false;
std::uint64_t g_seed = 0;
std::size_t g_seed_draws = 0;
}  // namespace

extern "C" std::uint64_t __wrap__ZN5tulvo6detail12entropy_seedEv() {
  ++g_seed_draws;
  return g_seed_fixed ? g_seed : __real__ZN5tulvo6detail12entropy_seedEv();
}

namespace {

using bench::Clock;
using bench::id_of;
using bench::number_of;
using bench::seconds_since;
using tulvo::Metric;

constexpr std::size_t kTop = 10;

struct Options {
  std::vector<std::string> shapes;  // empty: every shape
  std::vector<std::size_t> ef = {10, 50};
  std::size_t builds = 0;  // 0: each shape's own count
  std::size_t copies = 200000;
  std::size_t peer_copies_max = 50000;
  bool quick = false;
  bool no_peers = false;
  bool clean = false;
  std::vector<std::size_t> clean_ef = {10, 20, 50, 100, 200};
};

struct Shape {
  std::string name, what;
  Metric metric = Metric::cosine;
  std::size_t dim = 0;
  std::vector<float> base, queries;
  std::vector<int> group_of;     // per base row: its group, or -1; empty: none
  std::vector<long> target;      // per query: the row it seeks, or -1 (exact nearest)
  std::size_t builds = 1;        // tulvo builds, level seeds 1..builds
  std::size_t min_seeks = 2000;  // timed seeks per index at least (queries repeated)
  bool peer = true;
  std::string note;  // printed under the header
  std::size_t n() const { return base.size() / dim; }
  std::size_t nq() const { return queries.size() / dim; }
  bool grouped() const { return !group_of.empty(); }
};

// ------------------------------------------------------------ data

void normalise(std::vector<float>& rows, std::size_t dim) {
  for (std::size_t i = 0; i < rows.size() / dim; ++i)
    tulvo::normalize_in_place(std::span<float>(rows.data() + i * dim, dim));
}

void append(std::vector<float>& to, const std::vector<float>& row) {
  to.insert(to.end(), row.begin(), row.end());
}

std::vector<float> unit(std::size_t dim, std::size_t axis, float scale = 1.0f) {
  std::vector<float> v(dim, 0.0f);
  v[axis] = scale;
  return v;
}

// A random unit vector in double, optionally with some components zero.
std::vector<double> random_direction(std::size_t dim, std::mt19937& rng,
                                     const std::vector<std::size_t>& zero = {}) {
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> u(dim);
  for (double& x : u) x = g(rng);
  for (std::size_t z : zero) u[z] = 0.0;
  double s = 0;
  for (double x : u) s += x * x;
  for (double& x : u) x /= std::sqrt(s);
  return u;
}

// Gaussian mixture: 20 centres N(0, 1/dim) a component, each record a centre
// (drawn uniformly) plus N(0, (0.5/sqrt(dim))^2) a component. Norms near 1.1.
void mixture(std::size_t n, std::size_t dim, std::uint32_t seed, std::vector<float>& out) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  const double centre_sd = 1.0 / std::sqrt(double(dim)), spread = 0.5 / std::sqrt(double(dim));
  std::vector<double> centres(20 * dim);
  for (double& c : centres) c = centre_sd * g(rng);
  out.resize(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = rng() % 20;
    for (std::size_t j = 0; j < dim; ++j)
      out[i * dim + j] = static_cast<float>(centres[k * dim + j] + spread * g(rng));
  }
}

// The engine's relative rounding bound of a distance at this dimension, which
// its near-copy test scales by the vectors' lengths: (d/4 + 8) 2^-24. The
// shapes that sit just inside or outside the grouping radius are placed by
// this figure, fixed here so that the data stays the same when the engine's
// rule moves.
double rounding_bound(std::size_t dim) { return double(dim / 4 + 8) * 0x1p-24; }

// `copy` plus N(0, sigma^2) a component, in double, rounded to float.
std::vector<float> jitter(const float* row, std::size_t dim, double sigma, std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> v(dim);
  for (std::size_t j = 0; j < dim; ++j) v[j] = static_cast<float>(double(row[j]) + sigma * g(rng));
  return v;
}

// A query next to a row: the row plus N(0, (frac |row| / sqrt(dim))^2) a
// component (|noise| about frac of the row's length).
std::vector<float> next_to(const float* row, std::size_t dim, double frac, std::mt19937& rng) {
  double s = 0;
  for (std::size_t j = 0; j < dim; ++j) s += double(row[j]) * row[j];
  return jitter(row, dim, frac * std::sqrt(s / double(dim)), rng);
}

// ---- members that are the nearest

Shape member_shape(Metric metric) {
  Shape s;
  s.dim = 384;
  s.metric = metric;
  const std::size_t d = s.dim;
  std::vector<float> member(d, 0.0f);
  member[1] = 1.0f;
  member[2] = 0.0045f;
  tulvo::normalize_in_place(member);
  append(s.base, unit(d, 1));
  append(s.base, member);
  std::mt19937 rng(101);
  for (int i = 0; i < 200; ++i) {
    const std::vector<double> u = random_direction(d, rng, {1, 2});
    std::vector<float> v(d);
    for (std::size_t j = 0; j < d; ++j) v[j] = static_cast<float>(u[j]);
    v[2] = 0.002f;
    tulvo::normalize_in_place(v);
    append(s.base, v);
  }
  s.queries = unit(d, 2);
  s.target = {1};
  s.note = metric == Metric::cosine
               ? "the 200 others tie at one distance, so any 10 of them score full recall: "
                 "\"found\" is the measure here"
               : "the others' distances to e2 differ only by the rounding of their e2 "
                 "component, which 1 - dot (hnswlib's inner-product space) cannot resolve: "
                 "\"found\" is the measure here";
  return s;
}

Shape l2_large_shape() {
  Shape s;
  s.dim = 384;
  s.metric = Metric::euclidean;
  const std::size_t d = s.dim;
  std::vector<float> head = unit(d, 0, 1e6f), member = head;
  member[1] = 12.0f;
  append(s.base, head);
  append(s.base, member);
  std::mt19937 rng(103);
  for (int i = 0; i < 200; ++i) {
    const std::vector<double> u = random_direction(d, rng);
    std::vector<float> v(d);
    for (std::size_t j = 0; j < d; ++j) v[j] = static_cast<float>(double(member[j]) + 10.0 * u[j]);
    append(s.base, v);
  }
  s.queries = member;
  s.target = {1};
  return s;
}

Shape dot_underflow_shape() {
  Shape s;
  s.dim = 2;
  s.metric = Metric::dot_product;
  s.base = {1e-23f, 0.0f, -1e-23f, 0.0f};
  std::mt19937 rng(107);
  std::uniform_real_distribution<float> y(-1.0f, 1.0f);
  for (int i = 0; i < 300; ++i) {
    s.base.push_back(0.0f);
    s.base.push_back(y(rng));
  }
  s.queries = {-1.0f, 0.0f};
  s.target = {1};
  s.note = "the 300 others tie at distance 0, between -1e-23 and 1e-23: \"found\" is the "
           "measure here";
  return s;
}

Shape l2_tiny_shape() {
  Shape s;
  s.dim = 1536;
  s.metric = Metric::euclidean;
  const std::size_t d = s.dim;
  std::mt19937 rng(109);
  const std::vector<double> c = random_direction(d, rng);
  for (int i = 0; i < 300; ++i) {
    // Direction c turned by up to 2.5% (relative distance), then length 1e-20.
    const std::vector<double> u = random_direction(d, rng);
    const double t = 0.025 * double(i) / 299.0;
    std::vector<double> v(d);
    double len = 0;
    for (std::size_t j = 0; j < d; ++j) len += (v[j] = c[j] + t * u[j]) * v[j];
    std::vector<float> row(d);
    for (std::size_t j = 0; j < d; ++j) row[j] = static_cast<float>(1e-20 * v[j] / std::sqrt(len));
    append(s.base, row);
  }
  for (int i = 0; i < 300; i += 6)
    s.queries.insert(s.queries.end(), s.base.begin() + long(i * d), s.base.begin() + long((i + 1) * d));
  s.note = "every squared difference underflows float: all distances are 0, float32 cannot rank";
  return s;
}

// ---- what groups cost a seek

Shape copies_shape(const Options& opt, bool pair) {
  Shape s;
  s.dim = 64;
  s.metric = Metric::cosine;
  const std::size_t d = s.dim, others = 1000;
  std::mt19937 rng(211);
  std::vector<float> one(d);
  {
    const std::vector<double> u = random_direction(d, rng);
    for (std::size_t j = 0; j < d; ++j) one[j] = static_cast<float>(u[j]);
    tulvo::normalize_in_place(one);
  }
  s.base.reserve((opt.copies + others + 2) * d);
  for (std::size_t c = 0; c < opt.copies; ++c) append(s.base, one);
  s.group_of.assign(opt.copies, 0);
  for (std::size_t i = 0; i < others; ++i) {
    const std::vector<double> u = random_direction(d, rng);
    std::vector<float> v(d);
    for (std::size_t j = 0; j < d; ++j) v[j] = static_cast<float>(u[j]);
    tulvo::normalize_in_place(v);
    append(s.base, v);
    s.group_of.push_back(-1);
  }
  if (pair) {
    const std::vector<double> u = random_direction(d, rng);
    std::vector<float> p(d);
    for (std::size_t j = 0; j < d; ++j) p[j] = static_cast<float>(u[j]);
    tulvo::normalize_in_place(p);
    std::vector<float> q = jitter(p.data(), d, 1e-7, rng);
    tulvo::normalize_in_place(q);
    append(s.base, p);
    append(s.base, q);
    s.group_of.push_back(1);
    s.group_of.push_back(1);
  }
  s.queries = one;
  s.target = {0};
  s.min_seeks = 2000;
  if (opt.copies > opt.peer_copies_max) {
    s.peer = false;
    s.note = "hnswlib skipped: more than " + std::to_string(opt.peer_copies_max) +
             " identical vectors, whose build grows faster than linearly in hnswlib (about 10 s "
             "at 60,000 on the machine this was written on, minutes at 10^6); "
             "--peer-copies-max raises the limit";
  }
  return s;
}

Shape near_clusters_shape() {
  Shape s;
  s.dim = 384;
  s.metric = Metric::cosine;
  const std::size_t d = s.dim;
  std::vector<float> centres;
  bench::sentence_like(50, d, 223, centres);
  normalise(centres, d);
  std::mt19937 rng(227);
  const double sigma = 1e-3 / std::sqrt(double(d));
  for (std::size_t c = 0; c < 50; ++c)
    for (int i = 0; i < 200; ++i) {
      std::vector<float> v = jitter(centres.data() + c * d, d, sigma, rng);
      tulvo::normalize_in_place(v);
      append(s.base, v);
      s.group_of.push_back(int(c));
    }
  std::mt19937 qrng(229);
  for (std::size_t c = 0; c < 50; ++c)
    for (int i = 0; i < 4; ++i) {
      std::vector<float> q = next_to(centres.data() + c * d, d, 0.01, qrng);
      tulvo::normalize_in_place(q);
      append(s.queries, q);
    }
  return s;
}

Shape near_crowd_shape(const Options& opt, bool with_group) {
  Shape s;
  s.dim = 384;
  s.metric = Metric::cosine;
  const std::size_t d = s.dim, n = opt.quick ? 5000 : 20000;
  // The vector and the others from one stream: the others are its first n
  // rows, the vector the next.
  std::vector<float> others;
  bench::sentence_like(n + 1, d, 233, others);
  normalise(others, d);
  const std::vector<float> one(others.end() - long(d), others.end());
  others.resize(n * d);
  std::mt19937 rng(241);
  if (with_group) {
    std::vector<long> order;  // an ordinary row, or -1 for a near-copy
    for (std::size_t i = 0; i < n; ++i) order.push_back(long(i));
    for (std::size_t i = 0; i < n; ++i) order.push_back(-1);
    std::mt19937 shuffle_rng(251);
    std::shuffle(order.begin(), order.end(), shuffle_rng);
    const double sigma = 1e-3 / std::sqrt(double(d));
    for (long o : order) {
      if (o >= 0) {
        s.base.insert(s.base.end(), others.begin() + o * long(d), others.begin() + (o + 1) * long(d));
        s.group_of.push_back(-1);
      } else {
        std::vector<float> v = jitter(one.data(), d, sigma, rng);
        tulvo::normalize_in_place(v);
        append(s.base, v);
        s.group_of.push_back(0);
      }
    }
  } else {
    s.base = others;
  }
  std::mt19937 qrng(257);
  for (int i = 0; i < 100; ++i) {
    std::vector<float> q = next_to(one.data(), d, 0.01, qrng);
    tulvo::normalize_in_place(q);
    append(s.queries, q);
  }
  return s;
}

// A few texts embedded again and again: each of 5 vectors comes back as 3
// near-copies of itself (the same vector rounded differently, a few units
// in the last place apart), each placed 400 times, shuffled among the
// others; 20 queries next to each text.
Shape near_repeats_shape(const Options& opt) {
  Shape s;
  s.dim = 384;
  s.metric = Metric::cosine;
  const std::size_t d = s.dim, n = opt.quick ? 5000 : 20000, texts = 5, variants = 3,
                    placements = 400;
  std::vector<float> others;
  bench::sentence_like(n + texts, d, 263, others);
  normalise(others, d);
  const std::vector<float> text(others.end() - long(texts * d), others.end());
  others.resize(n * d);
  std::vector<std::vector<float>> variant;  // text t's variants at [t * variants, + variants)
  std::mt19937 rng(269);
  for (std::size_t t = 0; t < texts; ++t)
    for (std::size_t v = 0; v < variants; ++v) {
      std::vector<float> x = jitter(text.data() + t * d, d, v == 0 ? 0.0 : 1e-8, rng);
      tulvo::normalize_in_place(x);
      variant.push_back(x);
    }
  std::vector<long> order;  // an ordinary row, or -1 - the variant placed
  for (std::size_t i = 0; i < n; ++i) order.push_back(long(i));
  for (std::size_t i = 0; i < texts * variants * placements; ++i)
    order.push_back(-1 - long(i % (texts * variants)));
  std::mt19937 shuffle_rng(271);
  std::shuffle(order.begin(), order.end(), shuffle_rng);
  for (long o : order) {
    if (o >= 0) {
      s.base.insert(s.base.end(), others.begin() + o * long(d), others.begin() + (o + 1) * long(d));
      s.group_of.push_back(-1);
    } else {
      const auto v = std::size_t(-1 - o);
      append(s.base, variant[v]);
      s.group_of.push_back(int(v / variants));
    }
  }
  std::mt19937 qrng(277);
  for (std::size_t t = 0; t < texts; ++t)
    for (int i = 0; i < 20; ++i) {
      std::vector<float> q = next_to(text.data() + t * d, d, 0.01, qrng);
      tulvo::normalize_in_place(q);
      append(s.queries, q);
    }
  return s;
}

// ---- dot product, the best record out of reach

// The mixture's records and c: of the records that are their own exact best
// (by tulvo's exact index) with a margin of at least 5% of their squared
// length, the one whose squared length is nearest 1.389, the figure of the
// record this shape was first reported with (its norm near the mixture's
// typical 1.1 to 1.2: neither the longest records, which every list keeps,
// nor the shortest, which no graph reaches).
struct Mixture {
  std::vector<float> rows;
  std::size_t c = 0;
  double c_norm = 0, c_self = 0, c_next = 0;
};

const Mixture& dot_mixture() {
  static Mixture m;
  if (!m.rows.empty()) return m;
  const std::size_t d = 384, n = 3000;
  mixture(n, d, 307, m.rows);
  tulvo::ExactIndex exact(Metric::dot_product, d, nullptr);
  for (std::size_t i = 0; i < n; ++i)
    exact.insert(id_of(i), std::span<const float>(m.rows.data() + i * d, d));
  double best_gap = INFINITY;
  for (std::size_t i = 0; i < n; ++i) {
    const auto hits = exact.search(std::span<const float>(m.rows.data() + i * d, d), 2);
    if (number_of(hits[0].id) != i) continue;
    const double self = -double(hits[0].distance), next = -double(hits[1].distance);
    if (self - next < 0.05 * self) continue;
    if (std::fabs(self - 1.389) < best_gap) {
      best_gap = std::fabs(self - 1.389);
      m.c = i;
      m.c_norm = std::sqrt(self);
      m.c_self = self;
      m.c_next = next;
    }
  }
  return m;
}

// kind: "" (alone), "copies" or "near".
Shape dot_best_shape(const std::string& kind) {
  Shape s;
  s.dim = 384;
  s.metric = Metric::dot_product;
  const std::size_t d = s.dim;
  const Mixture& m = dot_mixture();
  s.base = m.rows;
  const float* c = m.rows.data() + m.c * d;
  if (!kind.empty()) {
    s.group_of.assign(s.n(), -1);
    s.group_of[m.c] = 0;
    std::mt19937 rng(311);
    for (int i = 0; i < 300; ++i) {
      if (kind == "copies") s.base.insert(s.base.end(), c, c + d);
      else append(s.base, jitter(c, d, 1e-6, rng));
      s.group_of.push_back(0);
    }
    c = s.base.data() + m.c * d;
  }
  std::mt19937 qrng(313);
  for (int i = 0; i < 50; ++i) append(s.queries, next_to(c, d, 0.05, qrng));
  s.target.assign(50, long(m.c));
  s.builds = 3;
  char buf[200];
  std::snprintf(buf, sizeof buf, "c = record %zu, |c| %.4f, c.c %.4f against %.4f for the next record",
                m.c, m.c_norm, m.c_self, m.c_next);
  s.note = buf;
  return s;
}

Shape dot_self_shape() {
  Shape s;
  s.dim = 384;
  s.metric = Metric::dot_product;
  s.base = dot_mixture().rows;
  s.queries = s.base;
  for (std::size_t i = 0; i < s.nq(); ++i) s.target.push_back(long(i));
  s.builds = 3;
  s.min_seeks = 0;
  s.note = "found: self-seeks that return their own record in the top 10";
  return s;
}

// Copies among ordinary records, the way a vault that stores some records
// again and again holds them: 30 rows of 10,000 sentence-like 384-d (under
// dot product, of the mixture), each stored 101 times and placed first, then
// the rest; 300 queries, half next to a copied row, half next to the others.
// Whether counting copies toward a seek's width costs it recall.
Shape copies_mix_shape(Metric metric) {
  Shape s;
  s.dim = 384;
  s.metric = metric;
  const std::size_t d = s.dim;
  std::vector<float> rows;
  if (metric == Metric::dot_product) {
    rows = dot_mixture().rows;
  } else {
    bench::sentence_like(10000, d, 331, rows);
    normalise(rows, d);
  }
  const std::size_t n = rows.size() / d;
  std::mt19937 rng(337);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  const std::vector<std::size_t> copied(order.begin(), order.begin() + 30);
  std::vector<int> group(n, -1);
  for (std::size_t g = 0; g < copied.size(); ++g) group[copied[g]] = int(g);
  for (std::size_t g = 0; g < copied.size(); ++g)
    for (int c = 0; c < 101; ++c) {
      s.base.insert(s.base.end(), rows.begin() + long(copied[g] * d),
                    rows.begin() + long((copied[g] + 1) * d));
      s.group_of.push_back(int(g));
    }
  for (std::size_t i = 0; i < n; ++i) {
    if (group[i] >= 0) continue;
    s.base.insert(s.base.end(), rows.begin() + long(i * d), rows.begin() + long((i + 1) * d));
    s.group_of.push_back(-1);
  }
  std::mt19937 qrng(347);
  for (int i = 0; i < 300; ++i) {
    const std::size_t row = i % 2 == 0 ? copied[std::size_t(i / 2) % copied.size()]
                                       : order[30 + qrng() % (n - 30)];
    std::vector<float> q = next_to(rows.data() + row * d, d, 0.3, qrng);
    if (metric != Metric::dot_product) tulvo::normalize_in_place(q);
    append(s.queries, q);
  }
  s.builds = 3;
  return s;
}

// ---- near-ties just outside the grouping radius

Shape dot_ring_shape() {
  Shape s;
  s.dim = 384;
  s.metric = Metric::dot_product;
  const std::size_t d = s.dim, ring = 300;
  std::vector<float> stream;
  mixture(3000 + 500 + 1, d, 401, stream);
  // p: the stream's last draw. Offsets orthogonal to p and to each other
  // (Gram-Schmidt), each of length 1.1 sqrt(2r / (1 - 2r)) |p|: two ring
  // vectors p + a, p + b then differ in their inner products by |a|^2 against
  // a tolerance of 2r (|p|^2 + |a|^2), 1.21 times over the bound.
  std::vector<double> p(stream.end() - long(d), stream.end());
  double p2 = 0;
  for (double x : p) p2 += x * x;
  const double r = rounding_bound(d);
  const double len = 1.1 * std::sqrt(2 * r / (1 - 2 * r)) * std::sqrt(p2);
  std::mt19937 rng(409);
  std::vector<std::vector<double>> basis = {p};
  for (double& x : basis[0]) x /= std::sqrt(p2);
  for (std::size_t i = 0; i < ring; ++i) {
    std::vector<double> u = random_direction(d, rng);
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& b : basis) {
        double dot = 0;
        for (std::size_t j = 0; j < d; ++j) dot += u[j] * b[j];
        for (std::size_t j = 0; j < d; ++j) u[j] -= dot * b[j];
      }
    double s2 = 0;
    for (double x : u) s2 += x * x;
    for (double& x : u) x /= std::sqrt(s2);
    basis.push_back(u);
    std::vector<float> v(d);
    for (std::size_t j = 0; j < d; ++j) v[j] = static_cast<float>(p[j] + len * u[j]);
    append(s.base, v);
  }
  s.base.insert(s.base.end(), stream.begin(), stream.begin() + long(3000 * d));
  s.queries.assign(stream.begin() + long(3000 * d), stream.begin() + long(3500 * d));
  s.builds = 5;
  s.min_seeks = 0;
  char buf[160];
  std::snprintf(buf, sizeof buf, "ring offsets %.4g (|p| %.4f, rounding bound %.4g)", len,
                std::sqrt(p2), r);
  s.note = buf;
  return s;
}

// 20,000 sentence-like rows and 500 queries from one stream (seed 42), 5 more
// of its rows each placed 500 times first, every copy plus N(0, 1e-3^2) a
// component (bench_index_compare's --data sentence --groups 5 --group-size
// 500 --near-noise 1e-3 --group-order first).
// `texts`, where given, takes the 5 rows before their noise.
Shape sent_near_shape(const Options& opt, Metric metric, std::vector<float>* texts = nullptr) {
  Shape s;
  s.dim = 384;
  s.metric = metric;
  const std::size_t d = s.dim, n = opt.quick ? 5000 : 20000, nq = 500, groups = 5, size = 500;
  std::vector<float> stream;
  bench::sentence_like(n + nq + groups, d, 42, stream);
  const float* group_rows = stream.data() + (n + nq) * d;
  if (texts != nullptr) texts->assign(group_rows, group_rows + groups * d);
  std::mt19937 near_rng(17);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t c = 0; c < size; ++c) {
      std::vector<float> v(group_rows + g * d, group_rows + (g + 1) * d);
      for (float& x : v) x = static_cast<float>(double(x) + 1e-3 * noise(near_rng));
      append(s.base, v);
      s.group_of.push_back(int(g));
    }
  s.base.insert(s.base.end(), stream.begin(), stream.begin() + long(n * d));
  s.group_of.resize(s.n(), -1);
  s.queries.assign(stream.begin() + long(n * d), stream.begin() + long((n + nq) * d));
  if (metric == Metric::cosine) {
    normalise(s.base, d);
    normalise(s.queries, d);
  }
  s.min_seeks = 0;
  return s;
}

// sent-near-dot's rows, with queries between a near-copied text and one of
// the 20 ordinary rows that lie nearest to it (0.4 of the text, 0.6 of the
// row, normalised): each seeks that row, its exact best, with near-copies of
// the text next in line.
Shape beside_ties_shape(const Options& opt) {
  std::vector<float> texts;
  Shape s = sent_near_shape(opt, Metric::dot_product, &texts);
  const std::size_t d = s.dim, ties = 5 * 500, n = s.n();
  s.queries.clear();
  for (std::size_t g = 0; g < 5; ++g) {
    const float* t = texts.data() + g * d;
    std::vector<std::pair<double, std::size_t>> by_product;
    for (std::size_t r = ties; r < n; ++r) {
      double p = 0.0;
      for (std::size_t j = 0; j < d; ++j) p += double(t[j]) * double(s.base[r * d + j]);
      by_product.emplace_back(-p, r);
    }
    std::partial_sort(by_product.begin(), by_product.begin() + 20, by_product.end());
    for (std::size_t k = 0; k < 20; ++k) {
      const std::size_t r = by_product[k].second;
      std::vector<float> q(d);
      for (std::size_t j = 0; j < d; ++j) q[j] = 0.4f * t[j] + 0.6f * s.base[r * d + j];
      tulvo::normalize_in_place(std::span<float>(q));
      append(s.queries, q);
      s.target.push_back(long(r));
    }
  }
  s.min_seeks = 0;
  return s;
}

struct ShapeDef {
  const char* name;
  const char* what;
  std::function<Shape(const Options&)> make;
};

std::vector<ShapeDef> shape_table() {
  return {
      {"cos-member", "cosine: a grouped member that is the nearest, query e2",
       [](const Options&) { return member_shape(Metric::cosine); }},
      {"dot-member", "dot product: the same member, query e2",
       [](const Options&) { return member_shape(Metric::dot_product); }},
      {"l2-large", "euclidean, length 1e6: a seek for the member's own vector",
       [](const Options&) { return l2_large_shape(); }},
      {"dot-underflow", "dot product: (1e-23, 0), (-1e-23, 0) and 300 on the y axis, query (-1, 0)",
       [](const Options&) { return dot_underflow_shape(); }},
      {"l2-tiny", "euclidean 1536-d, length 1e-20, up to 2.5% apart",
       [](const Options&) { return l2_tiny_shape(); }},
      {"copies-pair", "copies of one vector and a near-copy pair elsewhere, seek the vector",
       [](const Options& o) { return copies_shape(o, true); }},
      {"copies", "copies of one vector without the pair, seek the vector",
       [](const Options& o) { return copies_shape(o, false); }},
      {"near-clusters", "50 clusters x 200 near-copies, cosine 384-d",
       [](const Options&) { return near_clusters_shape(); }},
      {"near-crowd", "near-copies of one vector among as many others, queries next to it",
       [](const Options& o) { return near_crowd_shape(o, true); }},
      {"near-crowd-none", "the same vault without the group",
       [](const Options& o) { return near_crowd_shape(o, false); }},
      {"copies-mix-cos", "30 rows x 101 copies first among 10,000 sentence-like, cosine",
       [](const Options&) { return copies_mix_shape(Metric::cosine); }},
      {"copies-mix-l2", "the same, euclidean",
       [](const Options&) { return copies_mix_shape(Metric::euclidean); }},
      {"copies-mix-dot", "30 rows x 101 copies first among the dot product mixture",
       [](const Options&) { return copies_mix_shape(Metric::dot_product); }},
      {"near-repeats", "5 texts x 3 near-copies x 400 placements among 20,000 others",
       [](const Options& o) { return near_repeats_shape(o); }},
      {"dot-best", "dot product mixture: queries next to the best record c",
       [](const Options&) { return dot_best_shape(""); }},
      {"dot-best-copies", "the same with 300 copies of c",
       [](const Options&) { return dot_best_shape("copies"); }},
      {"dot-best-near", "the same with 300 near-copies of c",
       [](const Options&) { return dot_best_shape("near"); }},
      {"dot-self", "dot product mixture: self-seeks of every record",
       [](const Options&) { return dot_self_shape(); }},
      {"dot-ring", "dot product: 300 vectors at 1.1x the grouping radius first, then 3,000",
       [](const Options&) { return dot_ring_shape(); }},
      {"sent-near-cos", "sentence-like with 5 x 500 near-copies at 1e-3 first, cosine",
       [](const Options& o) { return sent_near_shape(o, Metric::cosine); }},
      {"sent-near-l2", "the same, euclidean",
       [](const Options& o) { return sent_near_shape(o, Metric::euclidean); }},
      {"sent-near-dot", "the same, dot product",
       [](const Options& o) { return sent_near_shape(o, Metric::dot_product); }},
      {"dot-beside-ties", "sent-near-dot's rows, queries between a text and a row beside it",
       [](const Options& o) { return beside_ties_shape(o); }},
  };
}

// ------------------------------------------------------------ measuring

// FNV-1a over the bytes of the rows and the queries.
std::uint64_t fingerprint(const Shape& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::vector<float>* v : {&s.base, &s.queries}) {
    const auto* b = reinterpret_cast<const unsigned char*>(v->data());
    for (std::size_t i = 0; i < v->size() * sizeof(float); ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  return h;
}

// The exact answer of each query: its top 10 rows and the 10th distance.
struct Truth {
  std::vector<std::vector<std::size_t>> top;
  std::vector<float> first, kth;  // the nearest and the 10th exact distance
  std::vector<long> sought;        // the target, or -1 (the nearest)
  std::size_t one_distance = 0;  // queries whose whole exact top 10 is at one distance
  std::size_t mismatches = 0;    // exact hits whose distance tulvo::distance does not repeat
  double seek_us = 0;
  // Of the exact (float32) top 10, the mean share within the 10th distance
  // computed in double precision, and the queries where all are: below 1,
  // float32 cannot rank the records, and which of them a seek returns is
  // decided by the kernels' rounding, not by the data.
  double resolved = 0;
  std::size_t resolved_all = 0;
};

struct Score {
  double grouped = 0, strict = 0;
  bool found = false;
};

// Group-aware and strict recall@10 of one query's hits (row numbers).
Score score(const Shape& s, const Truth& t, std::size_t q, const std::vector<std::size_t>& got) {
  const float* query = s.queries.data() + q * s.dim;
  std::vector<std::size_t> quota, used;
  if (s.grouped()) {
    const int groups = *std::max_element(s.group_of.begin(), s.group_of.end()) + 1;
    quota.assign(std::size_t(std::max(groups, 0)), 0);
    used.assign(quota.size(), 0);
    for (std::size_t row : t.top[q])
      if (s.group_of[row] >= 0) ++quota[std::size_t(s.group_of[row])];
  }
  // Without a target the query seeks its exact nearest: any hit at that
  // distance (a tie) or of the nearest's group counts.
  const long sought = t.sought[q];
  const std::size_t named = sought >= 0 ? std::size_t(sought) : t.top[q].front();
  const int sought_group = s.grouped() ? s.group_of[named] : -1;
  Score out;
  std::size_t strict = 0, grouped = 0;
  for (std::size_t i = 0; i < std::min(kTop, got.size()); ++i) {
    const std::size_t row = got[i];
    if (row >= s.n()) continue;
    const float dist = tulvo::distance(s.metric, std::span<const float>(query, s.dim),
                                       std::span<const float>(s.base.data() + row * s.dim, s.dim));
    const bool within = dist <= t.kth[q];
    strict += within;
    const int g = s.grouped() ? s.group_of[row] : -1;
    if (g < 0) {
      grouped += within;
    } else if (within || used[std::size_t(g)] < quota[std::size_t(g)]) {
      ++grouped;
      ++used[std::size_t(g)];
    }
    if (row == named || (sought_group >= 0 && g == sought_group) ||
        (sought < 0 && dist <= t.first[q]))
      out.found = true;
  }
  const std::size_t want = std::min(kTop, s.n());
  out.strict = double(strict) / double(want);
  out.grouped = double(grouped) / double(want);
  return out;
}

// A distance in double precision, ranked as the metric ranks (squared
// under euclidean, from the differences, as the kernel takes them: the
// expanded form loses what large lengths hold).
double exact_distance(Metric metric, const float* a, const float* b, std::size_t d) {
  double ab = 0, aa = 0, bb = 0, diff = 0;
  for (std::size_t i = 0; i < d; ++i) {
    const double x = a[i], y = b[i];
    ab += x * y;
    aa += x * x;
    bb += y * y;
    diff += (x - y) * (x - y);
  }
  if (metric == Metric::dot_product) return -ab;
  if (metric == Metric::euclidean) return diff;
  return aa == 0 || bb == 0 ? 1.0 : 1.0 - ab / std::sqrt(aa * bb);
}

// How far float32 ranks the exact top 10 as double precision does (Truth).
void resolve_in_double(const Shape& s, Truth& t) {
  const std::size_t d = s.dim, want = std::min(kTop, s.n());
  std::vector<double> all(s.n()), sorted;
  for (std::size_t q = 0; q < s.nq(); ++q) {
    const float* query = s.queries.data() + q * d;
    for (std::size_t i = 0; i < s.n(); ++i)
      all[i] = exact_distance(s.metric, query, s.base.data() + i * d, d);
    sorted = all;
    std::nth_element(sorted.begin(), sorted.begin() + long(want - 1), sorted.end());
    const double kth = sorted[want - 1];
    std::size_t in = 0;
    for (std::size_t row : t.top[q]) in += all[row] <= kth;
    t.resolved += double(in) / double(want) / double(s.nq());
    t.resolved_all += in == want;
  }
}

Truth exact_truth(const Shape& s) {
  Truth t;
  const std::size_t d = s.dim;
  tulvo::ExactIndex exact(s.metric, static_cast<std::uint16_t>(d), nullptr);
  for (std::size_t i = 0; i < s.n(); ++i)
    exact.insert(id_of(i), std::span<const float>(s.base.data() + i * d, d));
  for (std::size_t q = 0; q < s.nq(); ++q) {
    const std::span<const float> query(s.queries.data() + q * d, d);
    const auto hits = exact.search(query, kTop);
    t.top.emplace_back();
    for (const auto& h : hits) {
      const std::size_t row = number_of(h.id);
      t.top.back().push_back(row);
      const float again = tulvo::distance(s.metric, query,
                                          std::span<const float>(s.base.data() + row * d, d));
      t.mismatches += !(again == h.distance || (std::isnan(again) && std::isnan(h.distance)));
    }
    t.first.push_back(hits.front().distance);
    t.kth.push_back(hits.back().distance);
    t.one_distance += hits.front().distance == hits.back().distance;
    t.sought.push_back(s.target.empty() ? -1 : s.target[q]);
  }
  // Timed on at most 50 queries, repeated to 20 seeks at least.
  const std::size_t nq = std::min<std::size_t>(s.nq(), 50);
  const std::size_t reps = std::max<std::size_t>(1, (20 + nq - 1) / nq);
  std::size_t sink = exact.search(std::span<const float>(s.queries.data(), d), kTop).size();
  const auto t0 = Clock::now();
  for (std::size_t r = 0; r < reps; ++r)
    for (std::size_t q = 0; q < nq; ++q)
      sink += exact.search(std::span<const float>(s.queries.data() + q * d, d), kTop).size();
  t.seek_us = seconds_since(t0) * 1e6 / double(reps * nq);
  if (sink == 0) std::printf("(the exact index returned nothing)\n");
  resolve_in_double(s, t);
  return t;
}

struct Row {
  double recall = 0, worst = 1, strict = 0, seek_us = 0, build_s = 0;
  std::size_t found = 0, queries = 0;
};

// Scores one index: `search(query, out)` fills the hits' row numbers.
// Timed over every query, repeated until min_seeks seeks have run.
template <class Search>
Row measure(const Shape& s, const Truth& t, Search&& search) {
  Row row;
  std::vector<std::size_t> got;
  const std::size_t nq = s.nq();
  for (std::size_t q = 0; q < nq; ++q) {
    search(s.queries.data() + q * s.dim, got);
    const Score sc = score(s, t, q, got);
    row.recall += sc.grouped / double(nq);
    row.strict += sc.strict / double(nq);
    row.worst = std::min(row.worst, s.grouped() ? sc.grouped : sc.strict);
    row.found += sc.found;
  }
  row.queries = nq;
  // Whole passes over the queries until both min_seeks seeks and a quarter
  // of a second have gone by, so that a shape of one query is timed over
  // enough seeks to stand above the clock and a busy machine's hiccups.
  std::size_t seeks = 0;
  const auto t0 = Clock::now();
  do {
    for (std::size_t q = 0; q < nq; ++q) search(s.queries.data() + q * s.dim, got);
    seeks += nq;
  } while (seeks < s.min_seeks || seconds_since(t0) < 0.25);
  row.seek_us = seconds_since(t0) * 1e6 / double(seeks);
  return row;
}

void print_row(const std::string& shape, const std::string& index, const std::string& ef,
               const Row& r) {
  std::printf("%-16s %-10s %4s %9.4f %7.4f %7.4f %6zu/%-6zu %10.2f %9.3f\n", shape.c_str(),
              index.c_str(), ef.c_str(), r.recall, r.worst, r.strict, r.found, r.queries,
              r.seek_us, r.build_s);
}

// The mean over builds (the worst query over all of them), then each build
// where there are several.
void print_builds(const std::string& shape, const std::string& index, const std::string& ef,
                  const std::vector<Row>& builds) {
  Row all;
  all.worst = 1;
  for (const Row& r : builds) {
    all.recall += r.recall / double(builds.size());
    all.strict += r.strict / double(builds.size());
    all.worst = std::min(all.worst, r.worst);
    all.found += r.found;
    all.queries += r.queries;
    all.seek_us += r.seek_us / double(builds.size());
    all.build_s += r.build_s / double(builds.size());
  }
  print_row(shape, index, ef, all);
  if (builds.size() > 1)
    for (std::size_t b = 0; b < builds.size(); ++b)
      print_row(shape, index + "#" + std::to_string(b + 1), ef, builds[b]);
}

std::unique_ptr<tulvo::HierarchicalGraphIndex> build_tulvo(const Shape& s, std::size_t ef,
                                                           std::uint64_t seed, double& seconds) {
  tulvo::GraphParams params;
  params.max_connections = 16;
  params.ef_construction = 200;
  params.ef_search = ef;
  g_seed_fixed = true;
  g_seed = seed;
  const auto t0 = Clock::now();
  auto graph = std::make_unique<tulvo::HierarchicalGraphIndex>(
      s.metric, static_cast<std::uint16_t>(s.dim), params, nullptr);
  for (std::size_t i = 0; i < s.n(); ++i)
    graph->insert(id_of(i), std::span<const float>(s.base.data() + i * s.dim, s.dim));
  seconds = seconds_since(t0);
  g_seed_fixed = false;
  return graph;
}

void run_shape(const ShapeDef& def, const Options& opt) {
  Shape s = def.make(opt);
  s.name = def.name;
  s.what = def.what;
  if (opt.builds > 0) s.builds = opt.builds;
  if (opt.quick) s.builds = 1;
  const std::size_t d = s.dim;
  std::printf("\n== %s: %s\n", s.name.c_str(), s.what.c_str());
  std::printf("%zu x %zu, %s, %zu queries, %s recall; data fingerprint %016llx\n", s.n(), d,
              std::string(tulvo::to_string(s.metric)).c_str(), s.nq(),
              s.grouped() ? "group-aware" : "strict",
              static_cast<unsigned long long>(fingerprint(s)));
  if (!s.note.empty()) std::printf("%s\n", s.note.c_str());
  const auto t0 = Clock::now();
  const Truth truth = exact_truth(s);
  std::printf("exact: %.2f s; queries whose exact top %zu lie at one distance: %zu of %zu\n",
              seconds_since(t0), kTop, truth.one_distance, s.nq());
  std::printf("float32 against double precision: %.4f of the exact top %zu within the double "
              "top %zu, all of it in %zu of %zu queries\n",
              truth.resolved, kTop, kTop, truth.resolved_all, s.nq());
  if (truth.mismatches > 0)
    std::printf("WARNING: %zu exact hits at a distance tulvo::distance does not repeat\n",
                truth.mismatches);
  if (s.grouped()) {
    std::size_t touched = 0;
    for (const auto& top : truth.top)
      touched += std::any_of(top.begin(), top.end(), [&](std::size_t row) { return s.group_of[row] >= 0; });
    std::printf("queries with a group member in their exact top %zu: %zu of %zu\n", kTop, touched,
                s.nq());
  }
  if (!s.target.empty()) {
    std::size_t nearest = 0;
    for (std::size_t q = 0; q < s.nq(); ++q) {
      const long want = s.target[q];
      const std::size_t top = truth.top[q].front();
      nearest += long(top) == want ||
                 (s.grouped() && s.group_of[top] >= 0 &&
                  s.group_of[top] == s.group_of[std::size_t(want)]);
    }
    std::printf("queries whose target is the exact nearest: %zu of %zu\n", nearest, s.nq());
  }
  std::printf("%-16s %-10s %4s %9s %7s %7s %13s %10s %9s\n", "shape", "index", "ef", "r@10",
              "worst", "strict", "found", "seek_us", "build_s");
  Row exact_row;
  exact_row.worst = 1;
  exact_row.recall = exact_row.strict = 1;
  exact_row.found = 0;
  for (std::size_t q = 0; q < s.nq(); ++q) {
    const Score sc = score(s, truth, q, truth.top[q]);
    exact_row.found += sc.found;
  }
  exact_row.queries = s.nq();
  exact_row.seek_us = truth.seek_us;
  print_row(s.name, "exact", "-", exact_row);

  // hnswlib is built as many times as tulvo, level seeds 100 (its own
  // default) upwards, so that both sides' means and worst queries are over
  // as many graphs.
  std::vector<std::unique_ptr<bench::GraphPeer>> peers;
  std::vector<double> peer_build;
  const bool with_peer = s.peer && !opt.no_peers && bench::hnswlib_available();
  for (std::size_t b = 0; with_peer && b < s.builds; ++b) {
    const auto p0 = Clock::now();
    peers.push_back(bench::make_hnswlib(d, s.n(), s.metric != Metric::euclidean, 16, 200, 100 + b));
    for (std::size_t i = 0; i < s.n(); ++i) peers.back()->add(s.base.data() + i * d, i);
    peer_build.push_back(seconds_since(p0));
  }
  std::size_t members = 0;
  for (std::size_t ef : opt.ef) {
    std::vector<Row> builds;
    const std::size_t draws_before = g_seed_draws;
    for (std::size_t b = 1; b <= s.builds; ++b) {
      double seconds = 0;
      const auto graph = build_tulvo(s, ef, b, seconds);
      members = tulvo::detail::core_of(*graph).group_members();
      Row r = measure(s, truth, [&](const float* q, std::vector<std::size_t>& got) {
        const auto hits = graph->search(std::span<const float>(q, d), kTop);
        got.clear();
        for (const auto& h : hits) got.push_back(number_of(h.id));
      });
      r.build_s = seconds;
      builds.push_back(r);
    }
    if (g_seed_draws == draws_before)
      std::printf("(tulvo's level seeds are NOT fixed: the engine no longer draws them from "
                  "its entropy source)\n");
    print_builds(s.name, "tulvo", std::to_string(ef), builds);
    std::vector<Row> peer_rows;
    for (std::size_t b = 0; b < peers.size(); ++b) {
      bench::GraphPeer& peer = *peers[b];
      peer.set_ef(ef);
      std::vector<std::uint64_t> labels(kTop);
      Row r = measure(s, truth, [&](const float* q, std::vector<std::size_t>& got) {
        peer.search(q, kTop, labels.data());
        got.assign(labels.begin(), labels.end());
      });
      r.build_s = peer_build[b];
      peer_rows.push_back(r);
    }
    if (!peer_rows.empty()) print_builds(s.name, "hnswlib", std::to_string(ef), peer_rows);
  }
  std::printf("tulvo: %zu of %zu nodes are members of another node's group; %zu build%s, level "
              "seeds 1..%zu%s\n",
              members, s.n(), s.builds, s.builds == 1 ? "" : "s", s.builds,
              peers.empty() ? "" : (", hnswlib's 100.." + std::to_string(99 + s.builds)).c_str());
}

// ------------------------------------------------------------ clean data

void run_clean(const std::string& data, Metric metric, const Options& opt) {
  Shape s;
  s.metric = metric;
  const std::size_t nq = opt.quick ? 200 : 1000;
  std::size_t n = 0;
  std::vector<float> stream;
  if (data == "sentence") {
    s.dim = 384;
    n = opt.quick ? 5000 : 20000;
    bench::sentence_like(n + nq, s.dim, 42, stream);
    if (metric == Metric::dot_product) {
      // Norms spread 0.5 to 1.5: unit rows under dot product would be cosine.
      std::mt19937 rng(23);
      std::uniform_real_distribution<float> scale(0.5f, 1.5f);
      for (std::size_t i = 0; i < n; ++i) {
        const float f = scale(rng);
        for (std::size_t j = 0; j < s.dim; ++j) stream[i * s.dim + j] *= f;
      }
    }
  } else {
    s.dim = 128;
    n = opt.quick ? 10000 : 100000;
    bench::clustered(n + nq, s.dim, 42, stream);
  }
  s.base.assign(stream.begin(), stream.begin() + long(n * s.dim));
  s.queries.assign(stream.begin() + long(n * s.dim), stream.end());
  if (metric == Metric::cosine) {
    normalise(s.base, s.dim);
    normalise(s.queries, s.dim);
  }
  const std::string m(tulvo::to_string(metric));
  std::printf("\n== clean %s %s: %zu x %zu, %zu queries; data fingerprint %016llx\n", data.c_str(),
              m.c_str(), n, s.dim, nq, static_cast<unsigned long long>(fingerprint(s)));
  const Truth truth = exact_truth(s);
  const std::size_t d = s.dim;

  tulvo::GraphParams params;
  params.max_connections = 16;
  params.ef_construction = 200;
  params.ef_search = kTop;
  g_seed_fixed = true;
  g_seed = 1;
  const double mem0 = bench::allocated_bytes(), cpu0 = bench::thread_cpu_seconds();
  auto t0 = Clock::now();
  tulvo::HierarchicalGraphIndex graph(metric, static_cast<std::uint16_t>(d), params, nullptr);
  for (std::size_t i = 0; i < n; ++i)
    graph.insert(id_of(i), std::span<const float>(s.base.data() + i * d, d));
  const double build = seconds_since(t0), cpu = bench::thread_cpu_seconds() - cpu0;
  const double mem = (bench::allocated_bytes() - mem0) / double(n);
  g_seed_fixed = false;
  std::printf("clean-build %s %s tulvo %.3f s, thread CPU %.3f s, %.0f B a vector\n", data.c_str(),
              m.c_str(), build, cpu, mem);
  std::unique_ptr<bench::GraphPeer> peer;
  if (!opt.no_peers && bench::hnswlib_available()) {
    const double pm0 = bench::allocated_bytes(), pc0 = bench::thread_cpu_seconds();
    t0 = Clock::now();
    peer = bench::make_hnswlib(d, n, metric != Metric::euclidean, 16, 200);
    for (std::size_t i = 0; i < n; ++i) peer->add(s.base.data() + i * d, i);
    std::printf("clean-build %s %s hnswlib %.3f s, thread CPU %.3f s, %.0f B a vector\n",
                data.c_str(), m.c_str(), seconds_since(t0), bench::thread_cpu_seconds() - pc0,
                (bench::allocated_bytes() - pm0) / double(n));
  }
  std::printf("%-8s %-10s %-10s %-8s %4s %9s %7s %10s\n", "", "data", "metric", "index", "ef",
              "r@10", "worst", "QPS");
  for (std::size_t ef : opt.clean_ef) {
    Row r = measure(s, truth, [&](const float* q, std::vector<std::size_t>& got) {
      const auto hits = graph.search(std::span<const float>(q, d), std::max(ef, kTop));
      got.clear();
      for (std::size_t i = 0; i < std::min(kTop, hits.size()); ++i)
        got.push_back(number_of(hits[i].id));
    });
    std::printf("clean    %-10s %-10s %-8s %4zu %9.4f %7.4f %10.0f\n", data.c_str(), m.c_str(),
                "tulvo", ef, r.recall, r.worst, 1e6 / r.seek_us);
    if (peer) {
      peer->set_ef(ef);
      std::vector<std::uint64_t> labels(kTop);
      Row h = measure(s, truth, [&](const float* q, std::vector<std::size_t>& got) {
        peer->search(q, kTop, labels.data());
        got.assign(labels.begin(), labels.end());
      });
      std::printf("clean    %-10s %-10s %-8s %4zu %9.4f %7.4f %10.0f\n", data.c_str(), m.c_str(),
                  "hnswlib", ef, h.recall, h.worst, 1e6 / h.seek_us);
    }
  }
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = text.find(',', at);
    out.push_back(text.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

std::vector<std::size_t> numbers(const std::string& text) {
  std::vector<std::size_t> out;
  for (const std::string& s : split(text)) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v == 0) {
      std::fprintf(stderr, "not a positive number: '%s'\n", s.c_str());
      std::exit(2);
    }
    out.push_back(std::size_t(v));
  }
  return out;
}

std::size_t number(const char* text) { return numbers(text).at(0); }

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool list = false, copies_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return bench::option_value(argc, argv, i); };
    if (a == "--shapes") opt.shapes = split(next());
    else if (a == "--ef") opt.ef = numbers(next());
    else if (a == "--builds") opt.builds = number(next());
    else if (a == "--copies") opt.copies = number(next()), copies_given = true;
    else if (a == "--peer-copies-max") opt.peer_copies_max = number(next());
    else if (a == "--quick") opt.quick = true;
    else if (a == "--no-peers") opt.no_peers = true;
    else if (a == "--clean") opt.clean = true;
    else if (a == "--clean-ef") opt.clean_ef = numbers(next());
    else if (a == "--list") list = true;
    else {
      std::fprintf(stderr, "unknown argument %s (see the header of hard_shapes.cpp)\n", a.c_str());
      return 2;
    }
  }
  if (opt.quick && !copies_given) opt.copies = 20000;
  const std::vector<ShapeDef> table = shape_table();
  if (list) {
    for (const ShapeDef& s : table) std::printf("%-16s %s\n", s.name, s.what);
    return 0;
  }
  // With --clean, --shapes names the clean data sets instead.
  std::vector<std::string> clean_sets;
  for (const char* data : {"sentence", "clustered"})
    for (Metric m : {Metric::cosine, Metric::euclidean, Metric::dot_product})
      clean_sets.push_back(std::string(data) + "-" + std::string(tulvo::to_string(m)));
  for (const std::string& name : opt.shapes) {
    const bool known =
        opt.clean ? std::find(clean_sets.begin(), clean_sets.end(), name) != clean_sets.end()
                  : std::any_of(table.begin(), table.end(),
                                [&](const ShapeDef& s) { return name == s.name; });
    if (!known) {
      std::fprintf(stderr, "unknown %s %s (%s)\n", opt.clean ? "data set" : "shape", name.c_str(),
                   opt.clean ? "sentence-cosine ... clustered-dot_product" : "--list names them");
      return 2;
    }
  }
  std::printf("bench_index_hard: M 16, ef_construction 200, ef %s; hnswlib %s%s; copies %zu\n",
              [&] {
                std::string s;
                for (std::size_t e : opt.ef) s += (s.empty() ? "" : ",") + std::to_string(e);
                return s;
              }().c_str(),
              bench::hnswlib_available() ? "yes" : "no (skipped)", opt.no_peers ? " (--no-peers)" : "",
              opt.copies);
  if (opt.clean) {
    // --shapes picks data sets here by "<data>-<metric>", e.g. clustered-dot_product.
    for (const char* data : {"sentence", "clustered"})
      for (Metric m : {Metric::cosine, Metric::euclidean, Metric::dot_product}) {
        const std::string name = std::string(data) + "-" + std::string(tulvo::to_string(m));
        if (opt.shapes.empty() ||
            std::find(opt.shapes.begin(), opt.shapes.end(), name) != opt.shapes.end())
          run_clean(data, m, opt);
      }
    return 0;
  }
  for (const ShapeDef& def : table) {
    if (!opt.shapes.empty() &&
        std::find(opt.shapes.begin(), opt.shapes.end(), def.name) == opt.shapes.end())
      continue;
    run_shape(def, opt);
    std::fflush(stdout);
  }
  return 0;
}

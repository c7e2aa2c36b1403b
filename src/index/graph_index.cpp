// Hierarchical navigable small-world graph: construction and search.
//
// Insertion runs in two phases (plan_insert, commit_planned), which are also
// IndexPort's prepare_insert and commit_insert. The planning phase reads the
// graph: it descends the layers, runs the layer searches, selects the new
// node's neighbours and works out every reverse list that overflows and must
// be pruned, then reserves the storage. The commit phase appends the node
// into that storage and writes the planned lists; it cannot throw. Planning first is
// equivalent to linking layer by layer because a layer search reads only the
// lists of its own layer, and linking on one layer writes only that layer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "graph_scratch.hpp"
#include "index_order.hpp"
#include "near_copy.hpp"
#include "tulvo/index.hpp"

namespace tulvo {

using detail::dist_less;
using detail::kNoNode;
using Candidate = HierarchicalGraphIndex::Candidate;

namespace {

// Function objects rather than function pointers, so the heap algorithms
// inline the comparison.
struct CandLess {
  bool operator()(const Candidate& x, const Candidate& y) const noexcept {
    if (x.distance < y.distance) return true;
    if (x.distance > y.distance) return false;
    if (x.distance == y.distance) return x.node < y.node;
    // Unordered: at least one NaN, which goes after every number.
    const bool x_nan = std::isnan(x.distance), y_nan = std::isnan(y.distance);
    if (x_nan != y_nan) return y_nan;
    return x.node < y.node;
  }
};

struct CandGreater {
  bool operator()(const Candidate& x, const Candidate& y) const noexcept {
    return CandLess{}(y, x);
  }
};

constexpr CandLess cand_less{};
constexpr CandGreater cand_greater{};

// 2M without wrapping for absurd M.
std::size_t doubled(std::size_t m) noexcept {
  return m > SIZE_MAX / 2 ? SIZE_MAX : 2 * m;
}

// Slots start at this many neighbours (or the limit, when smaller) and grow
// with the graph, so a huge max_connections costs memory only as lists fill.
constexpr std::size_t kInitialSlotCapacity = 64;

}  // namespace

// ---------------------------------------------------------------- pure helpers

std::int32_t graph_level_from_draws(std::uint32_t a, std::uint32_t b,
                                    double level_mult) noexcept {
  double u = (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) * 0x1p-64;
  if (u >= 1.0) {
    u = 1.0 - 0x1p-53;
  } else if (u <= 0.0) {
    u = 0x1p-1022;
  }
  return static_cast<std::int32_t>(-std::log(u) * level_mult);
}

double graph_level_mult(std::size_t max_connections) noexcept {
  return 1.0 / std::log(static_cast<double>(std::max<std::size_t>(max_connections, 2)));
}

bool graph_should_compact(float ratio, std::size_t removals, std::size_t nodes) noexcept {
  if (!(ratio > 0.0f) || nodes == 0) return false;
  const float share = static_cast<float>(removals) / static_cast<float>(nodes);
  return ratio <= share;
}

// ---------------------------------------------------------------- layout

std::size_t HierarchicalGraphIndex::max_neighbours(std::int32_t layer) const noexcept {
  return layer == 0 ? doubled(params_.max_connections) : params_.max_connections;
}

void HierarchicalGraphIndex::reset_layout(Graph& g) const {
  g = Graph{};
  g.cap0 = std::min(max_neighbours(0), kInitialSlotCapacity);
  g.capU = std::min(max_neighbours(1), kInitialSlotCapacity);
}

// ---------------------------------------------------------------- probe

// Distance from one vector to graph nodes: exact kernels on rows in raw mode,
// one lookup table and table lookups in quantized mode.
class HierarchicalGraphIndex::Probe {
 public:
  // A probe that scores only a handful of codes (those of neighbour selection
  // and pruning: a few dozen, against a table of thousands of entries) is
  // `few`: in quantized mode it computes just the entries those codes pick,
  // which gives the same bits as the whole table.
  enum class Use { many, few };

  Probe(const HierarchicalGraphIndex& index, const Graph& graph, std::span<const float> vector,
        Use use = Use::many)
      : index_(index), graph_(graph), partial_(use == Use::few) {
    if (index.quantizer_) {
      lut_ = partial_ ? index.quantizer_->make_partial_lut(vector)
                      : index.quantizer_->make_lut(vector);
    } else {
      query_ = vector;
    }
  }

  // Quantized mode: a `few` probe from a partial table made before.
  Probe(const HierarchicalGraphIndex& index, const Graph& graph, std::vector<float> partial)
      : index_(index), graph_(graph), partial_(true), lut_(std::move(partial)) {}

  float to(std::uint32_t node) const {
    if (!index_.quantizer_) return distance(index_.metric_, query_, row(node));
    return to_code(code(node).data());
  }

  // out[i] = to(nodes[i]); raw rows are scored side by side by the batched
  // kernels, each with the single-pair rounding.
  void to_many(const std::uint32_t* nodes, std::size_t count, float* out) const {
    if (index_.quantizer_) {
      for (std::size_t i = 0; i < count; ++i)
        __builtin_prefetch(graph_.codes.data() + nodes[i] * index_.code_width_);
      // Codes go through the codec's batched scorer, several sums side by
      // side, each equal to its single-code score.
      constexpr std::size_t kGroup = 64;
      const std::uint8_t* codes[kGroup];
      for (std::size_t start = 0; start < count; start += kGroup) {
        const std::size_t m = std::min(kGroup, count - start);
        for (std::size_t j = 0; j < m; ++j) codes[j] = code(nodes[start + j]).data();
        if (partial_) {
          index_.quantizer_->partial_lut_distance_batch(lut_, codes, m, out + start);
        } else {
          index_.quantizer_->lut_distance_batch(lut_, codes, m, out + start);
        }
      }
      return;
    }
    constexpr std::size_t kGroup = 8;
    const float* ptrs[kGroup];
    float padded[kGroup];
    const std::size_t dim = index_.dimension_;
    prefetch_rows(nodes, 0, std::min(kGroup, count));
    for (std::size_t start = 0; start < count; start += kGroup) {
      const std::size_t m = std::min(kGroup, count - start);
      // Rows are fetched one group ahead: the whole row, not just its first
      // line, so the kernel's loads across eight rows do not miss in turn.
      prefetch_rows(nodes, start + kGroup, std::min(start + 2 * kGroup, count));
      for (std::size_t j = 0; j < m; ++j)
        ptrs[j] = graph_.rows.data() + static_cast<std::size_t>(nodes[start + j]) * dim;
      // The batched kernels run eight rows side by side and fall back to
      // four-row and single-row forms for the rest; a short single-row sum
      // costs about as much as a whole group of eight. Padding the group
      // with repeats of the last row is cheaper whenever the remainder is
      // neither 1 nor 4. Every row's value is independent of its batch, so
      // this only changes speed.
      std::size_t total = m;
      if (m != 1 && m != 4) total = kGroup;
      for (std::size_t j = m; j < total; ++j) ptrs[j] = ptrs[m - 1];
      if (total == m) {
        distance_batch(index_.metric_, query_, ptrs, m, out + start);
      } else {
        distance_batch(index_.metric_, query_, ptrs, total, padded);
        std::copy(padded, padded + m, out + start);
      }
    }
  }

  void prefetch_first(std::uint32_t node) const noexcept {
    if (!index_.quantizer_)
      __builtin_prefetch(graph_.rows.data() + static_cast<std::size_t>(node) * index_.dimension_);
  }

  // The first cache lines of the rows of nodes[from, to): whole rows up to
  // 128 dimensions, the first 512 bytes of longer ones. A burst of a whole
  // group's 384-d rows (192 lines) overflows the line fill buffers and stalls
  // on the prefetches themselves; once a row's first lines are requested the
  // hardware prefetcher streams the rest.
  void prefetch_rows(const std::uint32_t* nodes, std::size_t from, std::size_t to) const noexcept {
    constexpr std::size_t kMaxBytes = 512;
    const std::size_t dim = index_.dimension_;
    const std::size_t bytes = std::min(dim * sizeof(float), kMaxBytes);
    for (std::size_t j = from; j < to; ++j) {
      const char* r = reinterpret_cast<const char*>(graph_.rows.data() +
                                                    static_cast<std::size_t>(nodes[j]) * dim);
      for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(r + at);
    }
  }

  // Distance to a vector or code that is not (yet) a node of the graph.
  float to_pending(std::span<const float> vector, std::span<const std::uint8_t> code) const {
    if (!index_.quantizer_) return distance(index_.metric_, query_, vector);
    return to_code(code.data());
  }

 private:
  float to_code(const std::uint8_t* code) const {
    if (!partial_) {
      return index_.quantizer_->lut_distance(lut_, {code, index_.code_width_});
    }
    float d;
    index_.quantizer_->partial_lut_distance_batch(lut_, &code, 1, &d);
    return d;
  }

  std::span<const float> row(std::uint32_t node) const noexcept {
    return index_.vector_of(graph_, node);
  }
  std::span<const std::uint8_t> code(std::uint32_t node) const noexcept {
    return index_.code_of(graph_, node);
  }

  const HierarchicalGraphIndex& index_;
  const Graph& graph_;
  bool partial_;
  std::span<const float> query_;
  std::vector<float> lut_;  // quantized: the table, or make_partial_lut's form when partial_
};

// ---------------------------------------------------------------- construction



HierarchicalGraphIndex::HierarchicalGraphIndex(Metric metric, std::uint16_t dimension,
                                               GraphParams params,
                                               std::shared_ptr<const quant::Quantizer> quantizer)
    : metric_(metric),
      dimension_(dimension),
      params_(params),
      quantizer_(std::move(quantizer)),
      code_width_(quantizer_ ? quantizer_->code_bytes() : dimension),
      level_mult_(graph_level_mult(params.max_connections)),
      rng_(static_cast<std::uint32_t>(detail::entropy_seed())) {
  reset_layout(graph_);
}

HierarchicalGraphIndex::~HierarchicalGraphIndex() = default;

std::int32_t HierarchicalGraphIndex::random_level(std::mt19937& rng) const {
  const std::uint32_t a = static_cast<std::uint32_t>(rng());
  const std::uint32_t b = static_cast<std::uint32_t>(rng());
  return graph_level_from_draws(a, b, level_mult_);
}

std::vector<float> HierarchicalGraphIndex::reconstruct(const Graph& g, std::uint32_t node) const {
  if (quantizer_) {
    std::vector<float> out(quantizer_->dimension());
    quantizer_->decode(code_of(g, node), out);
    return out;
  }
  const std::span<const float> v = vector_of(g, node);
  return std::vector<float>(v.begin(), v.end());
}

std::span<const float> HierarchicalGraphIndex::vector_of(const Graph& g,
                                                         std::uint32_t node) const noexcept {
  return {g.rows.data() + static_cast<std::size_t>(node) * dimension_, dimension_};
}

std::span<const std::uint8_t> HierarchicalGraphIndex::code_of(const Graph& g,
                                                             std::uint32_t node) const noexcept {
  return {g.codes.data() + static_cast<std::size_t>(node) * code_width_, code_width_};
}

// The floats a probe from `node` starts from: the row itself in raw mode (the
// same values a copy would hold), the decoded code in quantized mode.
std::span<const float> HierarchicalGraphIndex::node_vector(const Graph& g, std::uint32_t node,
                                                          std::vector<float>& buffer) const {
  if (!quantizer_) return vector_of(g, node);
  buffer.resize(quantizer_->dimension());
  quantizer_->decode(code_of(g, node), buffer);
  return buffer;
}

// ---------------------------------------------------------------- layer search

// A layer search of width 1: its result heap only ever holds the best node
// found, every accepted node is strictly nearer than the one before, and so
// the next node expanded is always the last one accepted. Re-scoring a node
// seen before can never be accepted again (its distance is not below the
// best at the time it was seen), so no visited set is needed.
std::uint32_t HierarchicalGraphIndex::greedy_closest(const Graph& g, const Probe& probe,
                                                     std::uint32_t entry,
                                                     std::int32_t layer) const {
  detail::GraphScratch& s = detail::graph_scratch();
  s.size_buffers(std::max(g.cap0, g.capU));
  std::uint32_t cur = entry;
  float cur_d = probe.to(cur);
  for (;;) {
    const std::uint32_t* l = g.list(cur, layer);
    const std::uint32_t count = l[0];
    probe.to_many(l + 1, count, s.dists.data());
    std::uint32_t best = cur;
    for (std::uint32_t j = 0; j < count; ++j) {
      if (dist_less(s.dists[j], cur_d)) {
        cur_d = s.dists[j];
        best = l[1 + j];
      }
    }
    if (best == cur) return cur;
    cur = best;
  }
}

// Best-first search of one layer: `frontier` holds the nodes still to
// expand (top: nearest), `nearest` the ef best found so far (top: farthest,
// whose distance is `bound`). Each round expands the nearest frontier node
// and stops once it is farther than every kept result with ef results kept.
//
// kLiveOnly (a query's layer-0 search in a graph with tombstones): a node
// with no live member in its group (a tombstone, unless it heads live copies)
// still joins the frontier when it fits, so paths through removed nodes stay
// open, but it never enters `nearest`. Until ef live nodes are found nothing
// bounds the search, so a region of tombstones around the query costs time,
// never results, and the width needs no widening for them.
template <bool kLiveOnly>
void HierarchicalGraphIndex::search_layer(const Graph& g, const Probe& probe,
                                          std::uint32_t entry, std::size_t ef,
                                          std::int32_t layer, std::vector<Candidate>& out) const {
  detail::GraphScratch& s = detail::graph_scratch();
  s.size_buffers(std::max(g.cap0, g.capU));
  const std::uint16_t epoch = s.begin_visit(g.node_count());
  std::uint16_t* visited_tag = s.tags.data();
  std::vector<Candidate>& frontier = s.candidates;  // min-heap by (distance, node)
  std::vector<Candidate>& nearest = out;            // max-heap by (distance, node)
  frontier.clear();
  nearest.clear();

  // Seed: the entry node is visited, to expand, and the first result.
  visited_tag[entry] = epoch;
  const Candidate first{probe.to(entry), entry};
  frontier.push_back(first);
  if (!kLiveOnly || g.groups.stands(entry)) nearest.push_back(first);
  // Read only once `nearest` holds ef results.
  float bound = first.distance;

  std::uint32_t* unvisited = s.nodes.data();  // this round's new neighbours
  float* unvisited_dist = s.dists.data();     // and their distances
  while (!frontier.empty()) {
    // 1. Take the nearest node to expand; stop when it cannot improve a full
    //    result set.
    const Candidate c = frontier.front();
    std::pop_heap(frontier.begin(), frontier.end(), cand_greater);
    frontier.pop_back();
    if (dist_less(bound, c.distance) && nearest.size() >= ef) break;
    // The runner-up is the next node expanded unless this one finds a nearer
    // neighbour: start loading its list now.
    if (!frontier.empty()) __builtin_prefetch(g.list(frontier.front().node, layer));

    // 2. Collect its neighbours not visited yet in this search, marking them
    //    visited. Branch-free: whether a neighbour was seen is unpredictable,
    //    and a mispredicted branch per neighbour costs more than the
    //    unconditional stores.
    const std::uint32_t* list = g.list(c.node, layer);
    const std::uint32_t degree = list[0];
    std::size_t m = 0;
    for (std::uint32_t j = 0; j < degree; ++j) {
      const std::uint32_t e = list[1 + j];
      const bool unseen = visited_tag[e] != epoch;
      visited_tag[e] = epoch;
      unvisited[m] = e;
      m += unseen;
    }
    if (m == 0) continue;

    // 3. Score them together (batched kernels).
    for (std::size_t j = 0; j < m; ++j) probe.prefetch_first(unvisited[j]);
    probe.to_many(unvisited, m, unvisited_dist);

    // 4. Admit each, in list order, that fits the result set (not yet ef
    //    results, or nearer than the bound): it joins the frontier and the
    //    results, the farthest result drops out past ef, the bound follows.
    for (std::size_t j = 0; j < m; ++j) {
      const float d = unvisited_dist[j];
      if (nearest.size() < ef || dist_less(d, bound)) {
        const Candidate e{d, unvisited[j]};
        frontier.push_back(e);
        std::push_heap(frontier.begin(), frontier.end(), cand_greater);
        if (kLiveOnly && !g.groups.stands(e.node)) continue;
        nearest.push_back(e);
        std::push_heap(nearest.begin(), nearest.end(), cand_less);
        if (nearest.size() > ef) {
          std::pop_heap(nearest.begin(), nearest.end(), cand_less);
          nearest.pop_back();
        }
        bound = nearest.front().distance;
      }
    }
    // The next node to expand: start loading its list while this iteration
    // finishes.
    if (!frontier.empty()) {
      const char* next = reinterpret_cast<const char*>(g.list(frontier.front().node, layer));
      __builtin_prefetch(next);
      __builtin_prefetch(next + 64);
      __builtin_prefetch(next + 128);
    }
  }
  // Results nearest first.
  std::sort_heap(nearest.begin(), nearest.end(), cand_less);
}

// ---------------------------------------------------------------- insertion

// What an insertion will write, worked out before anything is written.
struct HierarchicalGraphIndex::InsertPlan {
  struct Layer {
    std::int32_t layer = 0;
    std::vector<std::uint32_t> selected;
    // For each selected s: offset into `pruned` of its replacement list, or
    // kAppend when the new node just goes at the end of s's list.
    std::vector<std::size_t> pruned_at;
  };
  static constexpr std::size_t kAppend = SIZE_MAX;
  // The new node: its record, number and level, its row (raw mode) or code
  // (quantized mode), and the level generator as it was before the draw.
  RecordID id;
  std::uint32_t node = 0;
  std::int32_t level = 0;
  // The head of the group the node joins, or kNoNode when it is linked into
  // the graph as a head of its own; whether it joins as a near-copy.
  std::uint32_t head_to_join = kNoNode;
  bool near = false;
  std::vector<float> row;
  std::vector<std::uint8_t> code;
  std::mt19937 rng_before;
  std::vector<Layer> layers;  // from the top layer down
  std::vector<std::uint32_t> pruned;
  // Scratch of the planning.
  std::vector<Candidate> found;
  std::vector<float> dists;
  std::vector<Candidate> scored;
  std::vector<float> decoded;
  // The probe tables of a run of insertions into this graph, or null.
  ProbeTableCache* tables = nullptr;
};

// The probe of a stored node, for neighbour selection and pruning. In
// quantized mode it is the partial table of the node's decoded code, which
// for a rotated codec costs two d x d products (the decode rotates back, the
// table rotates again); a run of insertions computes it once per node, by the
// same operations, and copies it out after.
HierarchicalGraphIndex::Probe HierarchicalGraphIndex::node_probe(const Graph& g,
                                                                std::uint32_t node,
                                                                InsertPlan& plan) const {
  ProbeTableCache* t = plan.tables;
  if (!quantizer_ || t == nullptr)
    return Probe(*this, g, node_vector(g, node, plan.decoded), Probe::Use::few);
  if (node < t->slot.size() && t->slot[node] != kNoNode) {
    const float* at = t->tables.data() + static_cast<std::size_t>(t->slot[node]) * t->width;
    return Probe(*this, g, std::vector<float>(at, at + t->width));
  }
  std::vector<float> table = quantizer_->make_partial_lut(node_vector(g, node, plan.decoded));
  if (t->width == 0) t->width = table.size();
  // Only tables no larger than a row are kept (so the whole cache stays
  // within what the raw vectors would take): a codec whose partial table is
  // its whole table is not cached.
  if (table.size() == t->width && t->width <= dimension_) {
    if (t->slot.size() <= node) t->slot.resize(g.node_count(), kNoNode);
    detail::reserve_more(t->tables, t->width);
    t->slot[node] = static_cast<std::uint32_t>(t->tables.size() / t->width);
    t->tables.insert(t->tables.end(), table.begin(), table.end());
  }
  return Probe(*this, g, std::move(table));
}

bool HierarchicalGraphIndex::caches_probe_tables() const noexcept {
  return quantizer_ && quantizer_->codec() == quant::CodecId::opq;
}

void HierarchicalGraphIndex::begin_bulk_insert() {
  if (caches_probe_tables() && !bulk_tables_) bulk_tables_ = std::make_unique<ProbeTableCache>();
}

void HierarchicalGraphIndex::end_bulk_insert() noexcept { bulk_tables_.reset(); }

void HierarchicalGraphIndex::plan_links(const Graph& g, const Probe& probe,
                                        std::span<const float> vector,
                                        std::span<const std::uint8_t> code, std::int32_t level,
                                        InsertPlan& plan) const {
  const std::uint32_t node = static_cast<std::uint32_t>(g.node_count());
  std::uint32_t cur = static_cast<std::uint32_t>(g.entry_point);
  for (std::int32_t layer = g.max_level; layer > level; --layer)
    cur = greedy_closest(g, probe, cur, layer);

  for (std::int32_t layer = std::min(level, g.max_level); layer >= 0; --layer) {
    search_layer<false>(g, probe, cur, params_.ef_construction, layer, plan.found);
    connect(g, node, plan.found, layer, max_neighbours(layer), vector, code, plan);
    cur = plan.found.front().node;
  }
}

void HierarchicalGraphIndex::connect(const Graph& g, std::uint32_t node,
                                     const std::vector<Candidate>& candidates,
                                     std::int32_t layer, std::size_t max_nb,
                                     std::span<const float> vector,
                                     std::span<const std::uint8_t> code,
                                     InsertPlan& plan) const {
  plan.layers.emplace_back();
  InsertPlan::Layer& pl = plan.layers.back();
  pl.layer = layer;

  // Selection: keep a candidate unless an already selected node is strictly
  // nearer to it than the new node is. Rejected ones never fill up later.
  for (const Candidate& c : candidates) {
    if (c.node == node) continue;
    if (pl.selected.size() >= max_nb) break;
    if (!pl.selected.empty()) {
      const Probe pc = node_probe(g, c.node, plan);
      // Most candidates are occluded by one of the nearest selected nodes,
      // which come first: score eight at a time and stop at the first
      // occluder (the verdict is the same as scoring them all).
      const std::size_t count = pl.selected.size();
      plan.dists.resize(count);
      bool occluded = false;
      for (std::size_t at = 0; at < count && !occluded; at += 8) {
        const std::size_t m = std::min<std::size_t>(8, count - at);
        pc.to_many(pl.selected.data() + at, m, plan.dists.data() + at);
        for (std::size_t j = at; j < at + m; ++j) {
          if (dist_less(plan.dists[j], c.distance)) {
            occluded = true;
            break;
          }
        }
      }
      if (occluded) continue;
    }
    pl.selected.push_back(c.node);
  }

  // Reverse links: a full list of s takes the new node and is cut back to its
  // max_nb nearest to s (distance alone, ties kept in list order).
  for (const std::uint32_t s : pl.selected) {
    const std::uint32_t* l = g.list(s, layer);
    const std::size_t count = l[0];
    if (count + 1 <= max_nb) {
      pl.pruned_at.push_back(InsertPlan::kAppend);
      continue;
    }
    const Probe ps = node_probe(g, s, plan);
    plan.dists.resize(count);
    ps.to_many(l + 1, count, plan.dists.data());
    plan.scored.clear();
    for (std::size_t j = 0; j < count; ++j) plan.scored.push_back({plan.dists[j], l[1 + j]});
    plan.scored.push_back({ps.to_pending(vector, code), node});
    auto by_distance = [](const Candidate& a, const Candidate& b) {
      return dist_less(a.distance, b.distance);
    };
    if (plan.scored.size() <= 64) {
      // Stable insertion sort: no allocation for the usual list sizes.
      for (std::size_t i = 1; i < plan.scored.size(); ++i) {
        const Candidate x = plan.scored[i];
        std::size_t j = i;
        while (j > 0 && by_distance(x, plan.scored[j - 1])) {
          plan.scored[j] = plan.scored[j - 1];
          --j;
        }
        plan.scored[j] = x;
      }
    } else {
      std::stable_sort(plan.scored.begin(), plan.scored.end(), by_distance);
    }
    pl.pruned_at.push_back(plan.pruned.size());
    for (std::size_t j = 0; j < max_nb; ++j) plan.pruned.push_back(plan.scored[j].node);
  }
}

// Makes every append of the commit phase non-throwing: capacity for one more
// node in every per-node array, and slots wide enough for lists that can now
// hold up to min(limit, nodes - 1) distinct neighbours.
void HierarchicalGraphIndex::reserve_for_insert(Graph& g, std::int32_t level) const {
  const std::size_t nodes = g.node_count();
  const std::size_t nodes_after = nodes + 1;

  // 1. Layer 0: when lists may now outgrow the slots, copy every slot into a
  //    wider array (doubling, capped at the limit) with room for the new node.
  const std::size_t need0 = std::min(max_neighbours(0), nodes_after - 1);
  if (need0 > g.cap0) {
    const std::size_t cap = std::min(max_neighbours(0), std::max(need0, 2 * g.cap0));
    detail::AlignedVector<std::uint32_t> widened;
    widened.reserve(nodes_after * (cap + 1));
    widened.assign(nodes * (cap + 1), 0);
    for (std::size_t n = 0; n < nodes; ++n) {
      const std::uint32_t* slot = g.level0.data() + n * (g.cap0 + 1);
      std::copy(slot, slot + 1 + slot[0], widened.data() + n * (cap + 1));
    }
    g.level0.swap(widened);
    g.cap0 = cap;
  }

  // 2. Upper layers: the same widening, node by node through each node's
  //    layers 1..level, with room for the new node's `level` slots; the
  //    offsets of every node's first upper slot are recomputed alongside.
  const std::size_t needU = std::min(max_neighbours(1), nodes_after - 1);
  if (needU > g.capU) {
    const std::size_t cap = std::min(max_neighbours(1), std::max(needU, 2 * g.capU));
    std::vector<std::uint32_t> widened;
    std::vector<std::size_t> widened_at(g.upper_at.size(), 0);
    std::size_t total = 0;
    for (std::size_t n = 0; n < nodes; ++n)
      total += static_cast<std::size_t>(g.levels[n]) * (cap + 1);
    widened.reserve(total + static_cast<std::size_t>(level) * (cap + 1));
    for (std::size_t n = 0; n < nodes; ++n) {
      widened_at[n] = widened.size();
      for (std::int32_t layer = 1; layer <= g.levels[n]; ++layer) {
        const std::uint32_t* slot = g.list(static_cast<std::uint32_t>(n), layer);
        widened.insert(widened.end(), slot, slot + 1 + slot[0]);
        widened.resize(widened_at[n] + static_cast<std::size_t>(layer) * (cap + 1), 0);
      }
    }
    g.upper.swap(widened);
    g.upper_at.swap(widened_at);
    g.capU = cap;
  }

  // 3. Room for one more node in every per-node array and its slots.
  const std::size_t d = quantizer_ ? 0 : dimension_;
  detail::reserve_more(g.rows, d);
  detail::reserve_more(g.codes, quantizer_ ? code_width_ : 0);
  detail::reserve_more(g.ids, 1);
  detail::reserve_more(g.tombstones, 1);
  detail::reserve_more(g.levels, 1);
  g.groups.reserve_more(1);
  detail::reserve_more(g.upper_at, 1);
  detail::reserve_more(g.level0, g.cap0 + 1);
  detail::reserve_more(g.upper, static_cast<std::size_t>(level) * (g.capU + 1));
}

// ---------------------------------------------------------------- groups

std::span<const std::uint8_t> HierarchicalGraphIndex::ContentKeys::of(
    std::uint32_t node) const noexcept {
  if (index.quantizer_) return index.code_of(g, node);
  const std::span<const float> row = index.vector_of(g, node);
  return {reinterpret_cast<const std::uint8_t*>(row.data()), row.size_bytes()};
}

namespace {

constexpr std::uint32_t kNegativeZero = 0x80000000u;

// The bits of a float with -0 read as +0.
std::uint32_t zero_as_positive(std::uint32_t bits) noexcept {
  return bits == kNegativeZero ? 0u : bits;
}

// Both 32-bit halves of a little-endian pair of floats, -0 read as +0.
std::uint64_t zeros_as_positive(std::uint64_t word) noexcept {
  const std::uint64_t lo = zero_as_positive(static_cast<std::uint32_t>(word));
  const std::uint64_t hi = zero_as_positive(static_cast<std::uint32_t>(word >> 32));
  return lo | (hi << 32);
}

}  // namespace

// Two contents group together exactly when every distance ties: codes when
// they are bitwise equal, raw rows when they are bitwise equal but for the
// signs of zeros. A zero of either sign adds a zero term to a lane, and every
// lane starts from +0 and so never holds -0: the sums, and the distances, of
// two such rows are the same bits for any query. Eight bytes a step, each
// multiplied through, so every bit reaches the table's slot choice; a row
// without -0 hashes as its bytes do.
std::uint64_t HierarchicalGraphIndex::ContentKeys::hash(
    std::span<const std::uint8_t> content) const noexcept {
  const bool rows = !index.quantizer_;
  std::uint64_t h = 0x243F6A8885A308D3ull ^ content.size();
  std::size_t at = 0;
  for (; at + 8 <= content.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, content.data() + at, 8);
    if (rows) word = zeros_as_positive(word);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (rows && at < content.size()) {
    // An odd dimension leaves one float.
    std::uint32_t last;
    std::memcpy(&last, content.data() + at, 4);
    last = zero_as_positive(last);
    for (int b = 0; b < 4; ++b) h = (h ^ ((last >> (8 * b)) & 0xFFu)) * 0x100000001B3ull;
    return h ^ (h >> 29);
  }
  for (; at < content.size(); ++at) h = (h ^ content[at]) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

bool HierarchicalGraphIndex::ContentKeys::equal(
    std::uint32_t node, std::span<const std::uint8_t> content) const noexcept {
  const std::span<const std::uint8_t> mine = of(node);
  if (mine.size() != content.size()) return false;
  if (index.quantizer_) return std::equal(mine.begin(), mine.end(), content.begin());
  for (std::size_t at = 0; at < mine.size(); at += 4) {
    std::uint32_t a, b;
    std::memcpy(&a, mine.data() + at, 4);
    std::memcpy(&b, content.data() + at, 4);
    if (zero_as_positive(a) != zero_as_positive(b)) return false;
  }
  return true;
}

std::uint32_t HierarchicalGraphIndex::find_group(const Graph& g,
                                                 const InsertPlan& plan) const noexcept {
  std::span<const std::uint8_t> content;
  if (quantizer_) {
    content = plan.code;
  } else {
    content = {reinterpret_cast<const std::uint8_t*>(plan.row.data()),
               plan.row.size() * sizeof(float)};
  }
  return g.head_of_content.find(content, ContentKeys{*this, g});
}

std::uint32_t HierarchicalGraphIndex::find_near_copy(
    const Graph& g, std::span<const float> vector,
    const std::vector<Candidate>& found) const noexcept {
  // Only heads are linked, so every node found heads a group. Found is
  // nearest first: past the reach of the test nothing passes.
  const detail::NearCopyProbe probe = detail::near_copy_probe(metric_, vector);
  for (const Candidate& c : found) {
    if (c.distance - probe.self > probe.reach) break;
    if (detail::is_near_copy(probe, vector_of(g, c.node), c.distance)) return c.node;
  }
  return kNoNode;
}

void HierarchicalGraphIndex::plan_insert(Graph& g, std::mt19937& rng, const RecordID& id,
                                         std::span<const float> vector,
                                         InsertPlan& plan) const {
  if (g.node_count() >= kMaxNodes) throw std::length_error("graph index node limit reached");
  plan.id = id;
  plan.node = static_cast<std::uint32_t>(g.node_count());
  plan.layers.clear();
  plan.pruned.clear();
  if (quantizer_) {
    plan.code.assign(code_width_, 0);
    quantizer_->encode(vector, plan.code);
  } else {
    plan.row.assign(vector.begin(), vector.end());
  }

  // The level generator is restored on failure, so a failed insertion leaves
  // no trace. A copy draws its level too, so that the levels of the other
  // nodes do not depend on whether earlier vectors had copies.
  plan.rng_before = rng;
  plan.level = random_level(rng);
  plan.head_to_join = find_group(g, plan);
  plan.near = false;
  try {
    if (plan.head_to_join == kNoNode && g.entry_point >= 0) {
      const Probe probe(*this, g, vector);
      plan_links(g, probe, vector, plan.code, plan.level, plan);
      // Codes are grouped only when equal: two codes that differ decode a
      // codebook cell apart, never within rounding.
      if (!quantizer_) plan.head_to_join = find_near_copy(g, vector, plan.found);
      if (plan.head_to_join != kNoNode) {
        plan.near = true;
        plan.layers.clear();
        plan.pruned.clear();
      }
    }
    if (plan.head_to_join != kNoNode) {
      // A copy joins its group's head and is not linked: its layer-0 list
      // stays empty and it never becomes the entry point.
      plan.level = 0;
    }
    reserve_for_insert(g, plan.level);
    // Room for the id's and the content's entries, so that the commit's
    // assignments cannot allocate (an id already mapped just takes the new
    // node).
    g.node_of.reserve(g.node_of.size() + 1, detail::RecordKeys{g.ids});
    g.head_of_content.reserve(g.head_of_content.size() + 1, ContentKeys{*this, g});
  } catch (...) {
    rng = plan.rng_before;
    throw;
  }
}

void HierarchicalGraphIndex::commit_planned(Graph& g, InsertPlan& plan) const noexcept {
  // No allocation and nothing that can throw from here on: every append fits
  // the capacity plan_insert reserved.
  const std::uint32_t node = plan.node;
  const std::int32_t level = plan.level;
  if (quantizer_) {
    g.codes.insert(g.codes.end(), plan.code.begin(), plan.code.end());
  } else {
    g.rows.insert(g.rows.end(), plan.row.begin(), plan.row.end());
  }
  g.ids.push_back(plan.id);
  g.tombstones.push_back(false);
  g.levels.push_back(level);
  g.level0.resize(g.level0.size() + g.cap0 + 1, 0);
  g.upper_at.push_back(g.upper.size());
  g.upper.resize(g.upper.size() + static_cast<std::size_t>(level) * (g.capU + 1), 0);

  for (const InsertPlan::Layer& pl : plan.layers) {
    std::uint32_t* own = g.list(node, pl.layer);
    own[0] = static_cast<std::uint32_t>(pl.selected.size());
    std::copy(pl.selected.begin(), pl.selected.end(), own + 1);
    for (std::size_t i = 0; i < pl.selected.size(); ++i) {
      std::uint32_t* l = g.list(pl.selected[i], pl.layer);
      if (pl.pruned_at[i] == InsertPlan::kAppend) {
        l[1 + l[0]] = node;
        ++l[0];
      } else {
        const std::size_t max_nb = max_neighbours(pl.layer);
        l[0] = static_cast<std::uint32_t>(max_nb);
        std::copy(plan.pruned.begin() + static_cast<std::ptrdiff_t>(pl.pruned_at[i]),
                  plan.pruned.begin() + static_cast<std::ptrdiff_t>(pl.pruned_at[i] + max_nb),
                  l + 1);
      }
    }
  }
  g.node_of.assign(node, detail::RecordKeys{g.ids});
  if (plan.head_to_join == kNoNode) {
    g.groups.add_head();
    g.head_of_content.assign(node, ContentKeys{*this, g});
  } else {
    g.groups.add_member(plan.head_to_join, plan.near);
  }
  if (g.entry_point < 0 || level > g.max_level) {
    g.entry_point = static_cast<std::int32_t>(node);
    g.max_level = level;
  }
}

// Every list commit_planned rewrites besides the new node's own: an open
// batch must hold the older ones as they were before it wrote any of them.
void HierarchicalGraphIndex::keep_lists_of(const InsertPlan& plan) {
  for (const InsertPlan::Layer& pl : plan.layers) {
    for (const std::uint32_t s : pl.selected) keep_lists(s);
  }
}

void HierarchicalGraphIndex::insert_unchecked(Graph& g, std::mt19937& rng, const RecordID& id,
                                              std::span<const float> vector,
                                              ProbeTableCache* tables) const {
  thread_local InsertPlan plan;
  plan.tables = tables;
  plan_insert(g, rng, id, vector, plan);
  plan.tables = nullptr;
  commit_planned(g, plan);
}

void HierarchicalGraphIndex::prepare_insert(const RecordID& id, std::span<const float> vector) {
  cancel_insert();
  // The rows array trusts every vector to hold exactly `dimension` floats.
  check_dimension(vector.size(), dimension_, "vector");
  if (!prepared_) prepared_ = std::make_unique<InsertPlan>();
  prepared_->tables = bulk_tables_.get();
  plan_insert(graph_, rng_, id, vector, *prepared_);
  prepared_active_ = true;
  if (!batch_) return;
  try {
    keep_lists_of(*prepared_);
  } catch (...) {
    drop_prepared();
    throw;
  }
}

void HierarchicalGraphIndex::commit_insert() noexcept {
  if (!prepared_active_) return;
  prepared_active_ = false;
  note_insert(prepared_->id);  // before the id names its new node
  commit_planned(graph_, *prepared_);
  if (compaction_deferred_) compact_best_effort();
}

void HierarchicalGraphIndex::cancel_insert() noexcept {
  drop_prepared();
  if (compaction_deferred_) compact_best_effort();
}

void HierarchicalGraphIndex::drop_prepared() noexcept {
  if (!prepared_active_) return;
  prepared_active_ = false;
  rng_ = prepared_->rng_before;
}

// ---------------------------------------------------------------- search

std::vector<IndexHit> HierarchicalGraphIndex::search(std::span<const float> query,
                                                     std::size_t k) const {
  check_dimension(query.size(), dimension_, "query");
  std::vector<IndexHit> hits;
  const Graph& g = graph_;
  const std::size_t n = g.node_count();
  if (g.entry_point < 0 || k == 0 || g.removals == n) return hits;

  const Probe probe(*this, g, query);
  std::uint32_t cur = static_cast<std::uint32_t>(g.entry_point);
  for (std::int32_t layer = g.max_level; layer >= 1; --layer)
    cur = greedy_closest(g, probe, cur, layer);

  // With tombstones the layer search counts only live nodes toward its
  // width, so the width is not widened for them.
  const std::size_t ef = std::max(params_.ef_search, k);
  thread_local std::vector<Candidate> found;
  if (g.removals == 0) {
    search_layer<false>(g, probe, cur, ef, 0, found);
  } else {
    search_layer<true>(g, probe, cur, ef, 0, found);
  }
  if (g.groups.members() != 0) {
    collect_group_hits(g, probe, found, k, hits);
    return hits;
  }
  hits.reserve(std::min(k, found.size()));
  for (const Candidate& c : found) {
    if (hits.size() == k) break;
    hits.push_back(IndexHit{g.ids[c.node], c.distance});
  }
  return hits;
}

void HierarchicalGraphIndex::collect_group_hits(const Graph& g, const Probe& probe,
                                                const std::vector<Candidate>& found,
                                                std::size_t k,
                                                std::vector<IndexHit>& hits) const {
  // Copies share their head's distance, but another group's may tie with
  // them and interleave by node number, so the members of each run of equal
  // distances are gathered (at most k copies per group: later ones cannot
  // place) and sorted, until k are gathered. Near-copies are scored on their
  // own and may come before their head or a nearer group's, so while any
  // exist every group found is walked whole. A ring holds no removed member,
  // so the walk costs at most k steps a group (plus its near-copies), plus
  // its head.
  thread_local std::vector<Candidate> members;
  thread_local std::vector<std::uint32_t> near;
  thread_local std::vector<float> near_dists;
  members.clear();
  near.clear();
  const bool any_near = g.groups.near_members() != 0;
  for (std::size_t i = 0; i < found.size() && (any_near || members.size() < k);) {
    const float d = found[i].distance;
    for (; i < found.size() && !dist_less(d, found[i].distance); ++i) {
      const std::uint32_t head = found[i].node;
      std::size_t taken = 0;
      if (!g.tombstones[head]) {
        members.push_back({d, head});
        ++taken;
      }
      for (std::uint32_t m = g.groups.next(head); m != head && (any_near || taken < k);
           m = g.groups.next(m)) {
        if (g.groups.is_near(m)) {
          near.push_back(m);
        } else if (taken < k) {
          members.push_back({d, m});
          ++taken;
        }
      }
    }
  }
  if (!near.empty()) {
    near_dists.resize(near.size());
    probe.to_many(near.data(), near.size(), near_dists.data());
    for (std::size_t j = 0; j < near.size(); ++j) members.push_back({near_dists[j], near[j]});
  }
  // (distance, node) is a total order, so the first k are the same whichever
  // sort finds them.
  const std::size_t count = std::min(k, members.size());
  std::partial_sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(count),
                    members.end(), cand_less);
  hits.reserve(count);
  for (std::size_t j = 0; j < count; ++j)
    hits.push_back(IndexHit{g.ids[members[j].node], members[j].distance});
}

std::size_t HierarchicalGraphIndex::size() const {
  return graph_.node_count() - graph_.removals;
}

std::string_view HierarchicalGraphIndex::type_name() const {
  return quantizer_ ? "graph_quantized" : "graph";
}

std::uint32_t HierarchicalGraphIndex::group_head(std::uint32_t node) const {
  if (node >= graph_.node_count()) throw std::out_of_range("no such node");
  return graph_.groups.head_of(node);
}

bool HierarchicalGraphIndex::is_near_copy(std::uint32_t node) const {
  if (node >= graph_.node_count()) throw std::out_of_range("no such node");
  return graph_.groups.is_near(node);
}

std::vector<std::uint32_t> HierarchicalGraphIndex::group_ring(std::uint32_t head) const {
  if (head >= graph_.node_count() || !graph_.groups.is_head(head))
    throw std::out_of_range("no such group head");
  std::vector<std::uint32_t> ring{head};
  for (std::uint32_t m = graph_.groups.next(head); m != head; m = graph_.groups.next(m))
    ring.push_back(m);
  return ring;
}

std::vector<std::uint32_t> HierarchicalGraphIndex::neighbours(std::uint32_t node,
                                                              std::int32_t layer) const {
  if (node >= graph_.node_count() || layer < 0 || layer > graph_.levels[node])
    throw std::out_of_range("no such node or layer");
  const std::uint32_t* l = graph_.list(node, layer);
  return std::vector<std::uint32_t>(l + 1, l + 1 + l[0]);
}

}  // namespace tulvo

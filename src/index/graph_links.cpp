// Graph index linking: the layer searches of a new node, the selection of its
// neighbours, and the reverse links that overflow and are pruned, planned
// against the graph before anything is written.
#include <algorithm>
#include <cmath>
#include <functional>

#include "graph_probe.hpp"
#include "index_order.hpp"
#include "near_copy.hpp"

namespace tulvo::detail {

namespace {
// Under cosine and euclidean distance, how many of a full layer-0 list's
// farthest entries a cut-back weighs for one that a nearer entry covers, and
// against how many of its nearest entries: one batch of distances each.
constexpr std::size_t kFarthestWeighed = 2;
constexpr std::size_t kCoverers = 8;
// On layer 0 a head stands with its near-copies (in its list's cut-backs, in
// the selection's occlusion, and when one joins) while they hold at most
// this many distinct contents: one batch of distances each per use.
constexpr std::size_t kListedContents = 8;
// Under dot product, how many candidates one selection keeps that selected
// nodes not listing them are nearer to (see select_neighbours).
constexpr std::size_t kUnlistedKept = 1;

// Lowers each of dists[0, count) to the probe's distance to nodes[i] where
// that is nearer: a group stands at the distance of its nearest content.
void lower_to(const GraphCore::Probe& p, const std::uint32_t* nodes, std::size_t count,
              float* dists, std::vector<float>& scratch) {
  scratch.resize(count);
  p.to_many(nodes, count, scratch.data());
  for (std::size_t j = 0; j < count; ++j)
    if (dist_less(scratch[j], dists[j])) dists[j] = scratch[j];
}
}  // namespace

// The probe of a stored node, for neighbour selection and pruning. In
// quantized mode it is the partial table of the node's decoded code, which
// for a rotated codec costs two d x d products (the decode rotates back, the
// table rotates again); a run of insertions computes it once per node, by the
// same operations, and copies it out after.
GraphCore::Probe GraphCore::node_probe(const Graph& g, std::uint32_t node, InsertPlan& plan) const {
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
    reserve_more(t->tables, t->width);
    t->slot[node] = static_cast<std::uint32_t>(t->tables.size() / t->width);
    t->tables.insert(t->tables.end(), table.begin(), table.end());
  }
  return Probe(*this, g, std::move(table));
}

bool GraphCore::caches_probe_tables() const noexcept {
  return quantizer_ && quantizer_->codec() == quant::CodecId::opq;
}

void GraphCore::begin_bulk_insert() {
  if (caches_probe_tables() && !bulk_tables_) bulk_tables_ = std::make_unique<ProbeTableCache>();
}

void GraphCore::end_bulk_insert() noexcept {
  bulk_tables_.reset();
}

void GraphCore::plan_links(const Graph& g, const Probe& probe, std::span<const float> vector,
                           std::span<const std::uint8_t> code, std::int32_t level,
                           InsertPlan& plan) const {
  const std::uint32_t node = static_cast<std::uint32_t>(g.node_count());
  std::uint32_t cur = static_cast<std::uint32_t>(g.entry_point);
  for (std::int32_t layer = g.max_level; layer > level; --layer)
    cur = greedy_closest(g, probe, cur, layer);

  // Every layer is searched before any is linked: a layer search reads the
  // graph alone, so the links come out the same, and a raw vector that the
  // layer-0 search finds to be a near-copy plans no links of its own, only
  // those its head takes.
  const std::int32_t top = std::min(level, g.max_level);
  if (plan.upper_found.size() < static_cast<std::size_t>(top))
    plan.upper_found.resize(static_cast<std::size_t>(top));
  for (std::int32_t layer = top; layer >= 0; --layer) {
    search_layer<false>(g, probe, cur, params_.ef_construction, layer, plan.found);
    cur = plan.found.front().node;
    if (layer > 0) plan.found.swap(plan.upper_found[layer - 1]);
  }
  // Codes are grouped only when equal: two codes that differ decode a
  // codebook cell apart, never within rounding.
  if (!quantizer_) plan.head_to_join = find_near_copy(g, vector, plan.found, plan.reach);
  if (plan.head_to_join != kNoNode) {
    plan.near = true;
    plan.layers.emplace_back();
    plan.layers.back().layer = 0;
    select_neighbours(g, node, plan.found, 0, max_neighbours(0), vector, plan);
    plan_head_links(g, vector, plan);
    return;
  }
  for (std::int32_t layer = top; layer >= 0; --layer) {
    const std::vector<Candidate>& found = layer > 0 ? plan.upper_found[layer - 1] : plan.found;
    connect(g, node, found, layer, max_neighbours(layer), vector, code, plan);
  }
}

// The new node's probe as a stored node's would be: its row, or the partial
// table of its decoded code (made once per insertion).
GraphCore::Probe GraphCore::pending_probe(const Graph& g, std::span<const float> vector,
                                          std::span<const std::uint8_t> code,
                                          InsertPlan& plan) const {
  if (!quantizer_) return Probe(*this, g, vector, Probe::Use::few);
  if (plan.pending_table.empty()) {
    plan.decoded.resize(quantizer_->dimension());
    quantizer_->decode(code, plan.decoded);
    plan.pending_table = quantizer_->make_partial_lut(plan.decoded);
  }
  return Probe(*this, g, std::vector<float>(plan.pending_table));
}

// Whether a node among nodes[0, count) is strictly nearer to the probe's node
// than `reach`. Most far entries are occluded by one of the nearest, which
// come first: the first `first` are scored together, then eight at a time,
// and the scan stops at the first occluder (the verdict is the same as
// scoring them all).
bool GraphCore::occluded(const Probe& p, const std::uint32_t* nodes, std::size_t count,
                         float reach, std::size_t first, InsertPlan& plan) const {
  plan.dists.resize(count);
  for (std::size_t at = 0; at < count;) {
    const std::size_t m = std::min<std::size_t>(at == 0 ? first : 8, count - at);
    p.to_many(nodes + at, m, plan.dists.data() + at);
    for (std::size_t j = at; j < at + m; ++j)
      if (dist_less(plan.dists[j], reach)) return true;
    at += m;
  }
  return false;
}

namespace {

// A stable sort that allocates nothing for the lengths of neighbour lists
// (an insertion sort), and std::stable_sort past them.
template <class T, class Less>
void stable_sort_short(std::vector<T>& v, Less less) {
  if (v.size() > 64) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    const T x = v[i];
    std::size_t j = i;
    while (j > 0 && less(x, v[j - 1])) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

}  // namespace

// The new node's distance to each of its candidates, looked up by node. In
// raw mode the distance from a stored node's row to the new vector is, bit
// for bit, the one the layer search computed from the new vector to that row:
// the kernels are symmetric (a * b, (a - b)^2 and fma(a, b, s) do not depend
// on the order of a and b, and the lanes are folded alike), so pruning can
// read it instead of scoring the pair again. A fixed table on the stack, so
// that it costs no allocation; a search wider than it holds goes without.
class GraphCore::CandidateDistances {
 public:
  // Whether the table took every candidate.
  bool fill(const std::vector<Candidate>& candidates) noexcept {
    if (candidates.size() > kSlots / 2) return false;
    mask_ = kMinSlots - 1;
    while (mask_ + 1 < 2 * candidates.size()) mask_ = 2 * mask_ + 1;
    std::fill(keys_, keys_ + mask_ + 1, kNoNode);
    for (const Candidate& c : candidates) {
      std::size_t at = slot(c.node);
      while (keys_[at] != kNoNode && keys_[at] != c.node) at = (at + 1) & mask_;
      keys_[at] = c.node;
      values_[at] = c.distance;
    }
    return true;
  }

  bool find(std::uint32_t node, float& distance) const noexcept {
    for (std::size_t at = slot(node);; at = (at + 1) & mask_) {
      if (keys_[at] == node) {
        distance = values_[at];
        return true;
      }
      if (keys_[at] == kNoNode) return false;
    }
  }

 private:
  static constexpr std::size_t kSlots = 1024, kMinSlots = 64;
  std::size_t slot(std::uint32_t node) const noexcept {
    return (static_cast<std::uint32_t>(node * 0x9E3779B1u) >> 16) & mask_;
  }
  std::size_t mask_ = kMinSlots - 1;
  std::uint32_t keys_[kSlots];
  float values_[kSlots];
};

bool GraphCore::rank_by_floor(const Graph& g, const Candidate* in, std::size_t count,
                              const std::function<double()>& length, std::vector<Candidate>& out,
                              std::vector<RankedCandidate>& scratch, std::uint32_t joined,
                              float joined_reach) const {
  auto reach_of = [&](std::uint32_t n) {
    return n == joined ? std::max(joined_reach, g.groups.reach(n)) : g.groups.reach(n);
  };
  // The new node (numbered past the groups) heads no group yet.
  auto floored = [&](std::uint32_t n) { return n < g.groups.size() && reach_of(n) > 0.0f; };
  std::size_t first = 0;
  while (first < count && !floored(in[first].node)) ++first;
  if (first == count) return false;
  const double l = length();
  scratch.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const Candidate& c = in[i];
    double rank = c.distance;
    if (i >= first && floored(c.node)) {
      const double floor =
          member_distance_floor(metric_, dimension_, c.distance, reach_of(c.node), l);
      if (!std::isnan(floor)) rank = floor;
    }
    scratch.push_back({rank, c});
  }
  // Stable, NaN last: nodes without near-copies keep the order they came in.
  auto before = [](const RankedCandidate& a, const RankedCandidate& b) {
    if (std::isnan(a.rank) || std::isnan(b.rank)) return !std::isnan(a.rank) && std::isnan(b.rank);
    return a.rank < b.rank;
  };
  stable_sort_short(scratch, before);
  out.clear();
  for (const RankedCandidate& r : scratch) out.push_back(r.c);
  return true;
}

// One near-copy of each content of s's group, as it stands with s on layer 0
// and as a seek scores the group: the newest of each run (a run holds one
// content). Walking backwards a run is met at its newest member, and the run
// table leads to its first. False, and none, past `most` contents.
bool GraphCore::listed_members(const Graph& g, std::uint32_t s, std::vector<std::uint32_t>& members,
                               std::size_t most) const {
  members.clear();
  if (!g.groups.has_near(s)) return true;
  for (std::uint32_t m = g.groups.prev(s); m != s && g.groups.is_near(m);
       m = g.groups.prev(g.groups.run_first(m))) {
    if (members.size() == most) {
      members.clear();
      return false;
    }
    members.push_back(m);
  }
  return true;
}

// One reverse link: s's list on `layer` takes `entry` (the new node, or the
// head a near-copy joins), and a full one gives up one entry. Under dot
// product that is the farthest from s that an entry nearer to s is strictly
// nearer to (s still reaches it through that entry), or the farthest when
// there is none: dropping the farthest alone keeps only what is nearest to
// s, which under dot product means the longest vectors, in every list, and
// nothing would link to a record that is only the best of queries near it.
// The scan goes from the far end; on layer 0 what earlier cut-backs found
// uncovered is weighed only against the entry (Graph::uncovered_tail), else
// lists whose covered entry lies well inside would score most of their pairs
// at every cut-back.
//
// Under cosine and euclidean distance, on layer 0, the same test weighs the
// two farthest entries only, and above layer 0 the farthest entry goes. Cut
// back to its nearest entries alone, a list gave up the one link it held to
// a small cluster off to one side: a record of the cluster lists the nodes
// around it on its way out, but is the farthest entry of every list it
// joins, and later records nearer to those nodes cut it back. A query next
// to such a cluster then found only the nodes around it, at any width (one
// query in 500 of the sentence-like set with near-ties placed first, in two
// builds of five). Kept while the entry before it is covered, the link
// stays. Weighing every entry, as under dot product, gave up near entries
// within clusters instead: on 20,000 x 384 clustered cosine data recall at
// width 10 fell from 0.930 to 0.919-0.922, and clustered builds took up to
// 1.14x as long; weighing four gave up a few on sentence-like data. Each of
// the two is weighed against the entry and the eight nearest others only,
// without the counts kept under dot product: against all of them the same
// data scored 17% more distances in its build, against eight 6%; against
// four, or without the entry, the cluster's link went again.
//
// Before that, under dot product on layer 0, a full list gives up every
// entry that ties with a nearer entry it keeps: as far from s within the
// kernels' rounding, and that entry no farther from it than s is, within
// rounding too. Vectors just outside the near-copy radius of one another
// are such ties; placed early they fill each other's lists, every later
// record is farther from them and covered by one of them, and so the
// farthest-covered rule above gave up each new record they were linked to
// and kept the ties: a few hundred of them formed a cluster with a dozen
// ways out, in which a seek that reached it stayed. Giving up the ties
// keeps one of each run and leaves room for the records that link to it.
// Ties of distances are rare elsewhere, so the test scores a pair only
// where two distances from s tie. On the upper layers, where a list holds
// M, giving them up as well made the seeks into the cluster at small
// widths worse, not better.
//
// On layer 0 while near-copies exist the list is weighed in the order of
// rank_by_floor: a head with near-copies counts as near as its nearest
// member can be, while the tests of ties and cover compare own distances.
//
// Under cosine and euclidean distance on layer 0, the new node's nearest
// selected neighbour keeps it even where it is the entry the scan would give
// up: the farthest entry before it goes instead. Vectors just outside the
// near-copy radius of one another, placed early, fill each other's lists, and a
// later record near them is farther from each of them than the others are: cut
// back to the nearest, every one of them gave it up, no list out of the cluster
// held, and a seek that came down into it (the cluster, placed first, holds the
// entry point and much of the upper layers) found no way out at any width. Kept
// by its nearest, each such record is a way out. On other data a node is seldom
// the farthest entry of its own nearest neighbour's list, and the rule seldom
// acts.
void GraphCore::plan_reverse_link(const Graph& g, std::uint32_t s, std::int32_t layer,
                                  std::size_t max_nb, std::uint32_t entry, bool by_floor,
                                  std::span<const float> vector,
                                  std::span<const std::uint8_t> code,
                                  const CandidateDistances* known, InsertPlan& plan,
                                  std::uint32_t joined, float joined_reach) const {
  InsertPlan::Layer& pl = plan.layers.back();
  const std::uint32_t* l = g.list(s, layer);
  const std::size_t count = l[0];
  if (count + 1 <= max_nb) {
    pl.pruned_at.push_back(InsertPlan::kAppend);
    return;
  }
  const bool dot = metric_ == Metric::dot_product;
  const bool keep_covering = dot || layer == 0;
  // The new node is not stored yet: it is scored from its vector or code,
  // or its distance read from those the search found.
  const bool is_new = entry == static_cast<std::uint32_t>(g.node_count());
  auto find_known = [&](std::uint32_t n, float& d) {
    return is_new && known != nullptr && known->find(n, d);
  };
  // From a stored node's probe to the entry.
  auto to_entry = [&](const Probe& px) {
    return is_new ? px.to_pending(vector, code) : px.to(entry);
  };
  auto entry_probe = [&]() {
    return is_new ? pending_probe(g, vector, code, plan) : node_probe(g, entry, plan);
  };
  // Whether one of the first `n` of plan.ranked is strictly nearer to the
  // entry than `reach`: the distances the search found are read, and
  // only the others scored.
  auto entry_occluded = [&](std::size_t n, float reach) {
    const std::uint32_t* nodes = plan.ranked.data();
    if (is_new && known != nullptr) {
      plan.unscored.clear();
      for (std::size_t i = 0; i < n; ++i) {
        float d;
        if (!known->find(nodes[i], d)) {
          plan.unscored.push_back(nodes[i]);
        } else if (dist_less(d, reach)) {
          return true;
        }
      }
      nodes = plan.unscored.data();
      n = plan.unscored.size();
      if (n == 0) return false;
    }
    return occluded(entry_probe(), nodes, n, reach, 8, plan);
  };
  const double rounding = kernel_rounding(dimension_);
  auto tie = [rounding](float a, float b) {
    const double x = a, y = b;
    return std::fabs(x - y) <= rounding * (std::fabs(x) + std::fabs(y));
  };
  const Probe ps = node_probe(g, s, plan);
  plan.dists.resize(count);
  ps.to_many(l + 1, count, plan.dists.data());
  float to_new;
  if (!find_known(s, to_new)) to_new = to_entry(ps);
  // On layer 0 a head with a few near-copies lists what lies nearest to any
  // of them: its entries stand at their distance from the nearest content
  // of the group. Ranked from the head alone, a member far from it (at large
  // lengths under euclidean many neighbour distances) found among the nodes
  // the head lists none of those around itself, and a seek for the member
  // filled its width with whichever of them it met first.
  const bool grouped =
      by_floor && listed_members(g, s, plan.members, kListedContents) && !plan.members.empty();
  if (grouped) {
    for (const std::uint32_t m : plan.members) {
      const Probe pm = node_probe(g, m, plan);
      lower_to(pm, l + 1, count, plan.dists.data(), plan.member_dists);
      const float d = to_entry(pm);
      if (dist_less(d, to_new)) to_new = d;
    }
  }
  plan.scored.clear();
  for (std::size_t j = 0; j < count; ++j) plan.scored.push_back({plan.dists[j], l[1 + j]});
  plan.scored.push_back({to_new, entry});
  auto by_distance = [](const Candidate& a, const Candidate& b) {
    return dist_less(a.distance, b.distance);
  };
  stable_sort_short(plan.scored, by_distance);
  // Euclidean floors take no length.
  const bool floored =
      by_floor &&
      rank_by_floor(
          g, plan.scored.data(), plan.scored.size(),
          [&] { return metric_ == Metric::euclidean ? 0.0 : vector_length(vector_of(g, s)); },
          plan.ranked_scored, plan.floors, joined, joined_reach);
  if (floored) plan.scored.swap(plan.ranked_scored);
  std::size_t drop = plan.scored.size() - 1;
  // Entries that tie with a nearer entry kept (in `plan.tied`, by place,
  // written only once there is one: usually there is none).
  std::size_t tied = 0;
  if (dot && layer == 0) {
    std::size_t kept = 0;
    for (std::size_t j = 1; j < plan.scored.size(); ++j) {
      const Candidate& x = plan.scored[j];
      const Candidate& k = plan.scored[kept];
      if (tie(x.distance, k.distance)) {
        float to_kept;
        if (x.node == entry) {
          if (!find_known(k.node, to_kept)) to_kept = entry_probe().to(k.node);
        } else if (k.node == entry) {
          if (!find_known(x.node, to_kept)) to_kept = to_entry(node_probe(g, x.node, plan));
        } else {
          to_kept = node_probe(g, x.node, plan).to(k.node);
        }
        if (dist_less(to_kept, x.distance) || tie(to_kept, x.distance)) {
          if (tied == 0) plan.tied.assign(plan.scored.size(), 0);
          plan.tied[j] = 1;
          ++tied;
          continue;
        }
      }
      kept = j;
    }
  }
  if (keep_covering && tied == 0) {
    // The stored entries nearest to s first, the entry (at new_at in
    // scored) left out: it is weighed on its own, so that the others are
    // scored in whole batches and the new node's distances can be looked up.
    plan.ranked.clear();
    std::size_t new_at = 0;
    for (std::size_t j = 0; j < plan.scored.size(); ++j) {
      if (plan.scored[j].node == entry) {
        new_at = j;
      } else {
        plan.ranked.push_back(plan.scored[j].node);
      }
    }
    // The farthest `settled` stored entries were found by an earlier
    // cut-back, in the order they are stored and weighed in (the entry comes
    // after its ties), to be covered by no stored entry nearer to s, and
    // entries gone since cannot change that: they are weighed against the
    // entry alone. Most lists hold a covered entry well inside, past a run
    // of uncovered ones that would otherwise be weighed pair by pair again
    // at every cut-back.
    const bool plain = dot && layer == 0 && !floored && !grouped;
    const std::size_t settled = plain ? std::min(g.uncovered(s), count) : 0;
    // Under cosine and euclidean distance only the two farthest entries are
    // weighed (see above).
    const std::size_t last = plan.scored.size() - 1;
    const std::size_t lowest = dot || last <= kFarthestWeighed ? 0 : last - kFarthestWeighed;
    const std::size_t coverers = dot ? plan.scored.size() : kCoverers;
    // x is weighed against the stored entries before it in that order, at
    // most the first `coverers` of them, and the entry wherever it lies
    // before it (its distances are mostly known).
    auto covered = [&](std::size_t j) {
      const Candidate& x = plan.scored[j];
      if (x.node == entry) return entry_occluded(std::min(j, coverers), x.distance);
      const std::size_t nearer = std::min(new_at < j ? j - 1 : j, coverers);
      if (new_at < j) {
        float d;
        if (!find_known(x.node, d)) d = to_entry(node_probe(g, x.node, plan));
        if (dist_less(d, x.distance)) return true;
      }
      return nearer < count - settled &&
             occluded(node_probe(g, x.node, plan), plan.ranked.data(), nearer, x.distance, 8, plan);
    };
    std::size_t j = last;
    if (!dot && last - lowest == 2) {
      // Of the two, the farther goes unless only the nearer one is covered:
      // the farther is weighed only where the nearer one is.
      if (covered(last - 1) && !covered(last)) drop = last - 1;
    } else {
      while (j > lowest && !covered(j)) --j;
      if (j > lowest) drop = j;
    }
    if (plain) {
      // Past the entry that goes, every one was weighed whole; when that is
      // the entry, the list stays as it was.
      std::size_t tail = plan.scored.size() - 1 - (j > 0 ? j : 0);
      if (j > 0 && plan.scored[j].node == entry) tail = std::max(tail, settled);
      plan.uncovered.push_back(s);
      plan.uncovered.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(tail, 255)));
    }
  }
  // The selection runs before any reverse link is planned, so the first
  // node selected is the new node's nearest (in the order it was weighed).
  if (!dot && layer == 0 && is_new && pl.selected.front() == s &&
      plan.scored[drop].node == entry)
    --drop;
  pl.pruned_at.push_back(plan.pruned.size());
  const std::size_t gone = std::max<std::size_t>(tied, 1);
  plan.pruned.push_back(static_cast<std::uint32_t>(plan.scored.size() - gone));
  for (std::size_t j = 0; j < plan.scored.size(); ++j)
    if (tied != 0 ? plan.tied[j] == 0 : j != drop) plan.pruned.push_back(plan.scored[j].node);
}

const std::vector<Candidate>& GraphCore::select_neighbours(
    const Graph& g, std::uint32_t node, const std::vector<Candidate>& candidates,
    std::int32_t layer, std::size_t max_nb, std::span<const float> vector,
    InsertPlan& plan) const {
  InsertPlan::Layer& pl = plan.layers.back();

  // A head's near-copies are reached only through it, and one may lie far
  // nearer to a node than the head does (at large lengths under euclidean a
  // member may be many neighbour distances from its head). Ranked by its
  // distance alone such a head is the farthest candidate and the first entry
  // cut, so a seek for a member among the nodes around it never scores the
  // head. On layer 0, where seeks gather members, a head with near-copies is
  // therefore ranked by the floor of its members' distances, in the
  // selection, in every cut-back and in the fill; whether a node covers
  // another still compares their own distances. Vaults without near-copies
  // rank as before.
  const bool by_floor = layer == 0 && g.groups.near_members() != 0;
  const std::vector<Candidate>* order = &candidates;
  if (by_floor &&
      rank_by_floor(
          g, candidates.data(), candidates.size(),
          [&] { return metric_ == Metric::euclidean ? 0.0 : vector_length(vector); },
          plan.by_floor, plan.floors))
    order = &plan.by_floor;
  const std::vector<Candidate>& ordered = *order;

  // Selection: keep a candidate unless an already selected node is strictly
  // nearer to it than the new node is. On layer 0 a selected head with a
  // few near-copies stands with them (as its list does in a cut-back): one
  // of them strictly nearer occludes too, so that the nodes around a member
  // far from its head reach each other through the head, as they would
  // through the member, and do not fill one another's lists. Rejected ones
  // take no reverse link here; only the dot-product fill below lists some of
  // them afterwards (and above layer 0 links some of them back).
  //
  // Under dot product a selected node that does not list a candidate
  // occludes it only once the selection has kept kUnlistedKept candidates
  // that such nodes alone were nearer to; before that the candidate is
  // kept. A long vector is nearer to most candidates than the new node is,
  // whether or not it leads to them: a record next to a cluster of long
  // near-ties (5 x 500 sentence embeddings at noise 1e-3, placed first) had
  // every tie occluded by an ordinary record it selected, which listed none
  // of them; no tie's list took such records, and a seek next to the ties
  // filled its width with them and never reached the records nearer still.
  // Kept, one such candidate a selection takes the new node into that
  // candidate's list. On clean data under dot product the same rule raised
  // recall at small widths.
  const bool dot = metric_ == Metric::dot_product;
  std::size_t unlisted_kept = 0;
  auto lists = [&](std::uint32_t s, std::uint32_t x) {
    const std::uint32_t* l = g.list(s, layer);
    return std::find(l + 1, l + 1 + l[0], x) != l + 1 + l[0];
  };
  if (!quantizer_ && dot) {
    // Under dot product few candidates are kept and nearly every one is
    // weighed, most against the first selected alone: scoring each against
    // a handful of selected rows runs a whole kernel for a few pairs. Raw
    // rows score alike from either end, so each node selected is scored
    // instead against every later candidate still standing, in whole
    // batches, and a candidate reached without an occluder is kept: the
    // same verdicts. The candidates standing are one list, in order, that
    // each selected node's verdicts narrow, so a pass costs what stands.
    //
    // A candidate only unlisting nodes were nearer to stays standing, marked
    // (in `plan.unlisted`, by position): reached while the selection may
    // still keep one, it is kept; otherwise passed over. Once it may not,
    // the later verdicts drop such a candidate at once.
    plan.standing.clear();
    plan.unscored.clear();
    plan.unlisted.clear();
    for (std::size_t u = 0; u < ordered.size(); ++u) {
      if (ordered[u].node == node) continue;
      plan.standing.push_back(static_cast<std::uint32_t>(u));
      plan.unscored.push_back(ordered[u].node);
      plan.unlisted.push_back(0);
    }
    for (std::size_t at = 0; at < plan.standing.size() && pl.selected.size() < max_nb; ++at) {
      const Candidate& c = ordered[plan.standing[at]];
      // Marks are made only while the selection may keep one, and dropped
      // once it may not: a marked candidate reached here is kept.
      if (plan.unlisted[at] != 0) {
        if (++unlisted_kept >= kUnlistedKept) {
          // No other marked candidate can be kept now: they leave at once
          // rather than be scored again against each node selected later.
          std::size_t kept = at + 1;
          for (std::size_t i = at + 1; i < plan.standing.size(); ++i) {
            if (plan.unlisted[i] != 0) continue;
            plan.standing[kept] = plan.standing[i];
            plan.unscored[kept] = plan.unscored[i];
            plan.unlisted[kept] = 0;
            ++kept;
          }
          plan.standing.resize(kept);
          plan.unscored.resize(kept);
          plan.unlisted.resize(kept);
        }
      }
      pl.selected.push_back(c.node);
      if (pl.selected.size() >= max_nb || plan.standing.size() == at + 1) break;
      plan.occluders.assign(1, c.node);
      if (by_floor && listed_members(g, c.node, plan.members, kListedContents))
        plan.occluders.insert(plan.occluders.end(), plan.members.begin(), plan.members.end());
      for (const std::uint32_t o : plan.occluders) {
        const std::size_t rest = plan.standing.size() - at - 1;
        if (rest == 0) break;
        plan.dists.resize(rest);
        node_probe(g, o, plan).to_many(plan.unscored.data() + at + 1, rest, plan.dists.data());
        std::size_t kept = at + 1;
        for (std::size_t i = 0; i < rest; ++i) {
          const std::uint32_t u = plan.standing[at + 1 + i];
          char unlisted = plan.unlisted[at + 1 + i];
          if (dist_less(plan.dists[i], ordered[u].distance)) {
            // The head lists what its contents lead to.
            if (unlisted_kept >= kUnlistedKept || lists(c.node, ordered[u].node))
              continue;
            unlisted = 1;
          }
          plan.standing[kept] = u;
          plan.unscored[kept] = plan.unscored[at + 1 + i];
          plan.unlisted[kept] = unlisted;
          ++kept;
        }
        plan.standing.resize(kept);
        plan.unscored.resize(kept);
        plan.unlisted.resize(kept);
      }
    }
  } else {
    plan.occluders.clear();
    plan.occluder_heads.clear();
    for (const Candidate& c : ordered) {
      if (c.node == node) continue;
      if (pl.selected.size() >= max_nb) break;
      if (!plan.occluders.empty()) {
        const Probe pc = node_probe(g, c.node, plan);
        if (!dot || unlisted_kept >= kUnlistedKept) {
          // The nearest selected node occludes most candidates: four rows
          // first, which cost less than eight. Once a dot-product selection
          // may keep no more unlisted candidates, any occluder rejects.
          if (occluded(pc, plan.occluders.data(), plan.occluders.size(), c.distance, 4, plan))
            continue;
        } else {
          const std::size_t n = plan.occluders.size();
          plan.dists.resize(n);
          pc.to_many(plan.occluders.data(), n, plan.dists.data());
          bool listed = false, unlisted = false;
          for (std::size_t i = 0; i < n && !listed; ++i) {
            if (!dist_less(plan.dists[i], c.distance)) continue;
            if (lists(plan.occluder_heads[i], c.node)) {
              listed = true;
            } else {
              unlisted = true;
            }
          }
          if (listed || (unlisted && unlisted_kept >= kUnlistedKept)) continue;
          if (unlisted) ++unlisted_kept;
        }
      }
      pl.selected.push_back(c.node);
      plan.occluders.push_back(c.node);
      if (by_floor && listed_members(g, c.node, plan.members, kListedContents))
        plan.occluders.insert(plan.occluders.end(), plan.members.begin(), plan.members.end());
      if (dot) plan.occluder_heads.resize(plan.occluders.size(), c.node);
    }
  }
  return ordered;
}

void GraphCore::connect(const Graph& g, std::uint32_t node,
                        const std::vector<Candidate>& candidates, std::int32_t layer,
                        std::size_t max_nb, std::span<const float> vector,
                        std::span<const std::uint8_t> code, InsertPlan& plan) const {
  plan.layers.emplace_back();
  InsertPlan::Layer& pl = plan.layers.back();
  pl.layer = layer;
  const std::vector<Candidate>& ordered =
      select_neighbours(g, node, candidates, layer, max_nb, vector, plan);
  const bool by_floor = layer == 0 && g.groups.near_members() != 0;

  // The cut-backs that scan for cover (under dot product, and on layer 0)
  // read the new node's distances its search found; a cut-back that only
  // drops its farthest entry scores the one distance it needs.
  CandidateDistances known;
  const bool reuse = !quantizer_ && (metric_ == Metric::dot_product || layer == 0) &&
                     known.fill(candidates);
  for (const std::uint32_t s : pl.selected)
    plan_reverse_link(g, s, layer, max_nb, node, by_floor, vector, code, reuse ? &known : nullptr,
                      plan);

  // Under dot product the longest candidates occlude most of the others, so
  // the selection often leaves the new node's own list short and a seek that
  // reaches it has few ways on. The rest of that list takes the nearest
  // candidates left out, in order, up to M + M/2 entries: the room left on
  // layer 0 takes reverse links without a cut-back (filling the list to 2M
  // found fewer of the records only the queries next to them reach). On
  // layer 0 they do not list the new node (only the selected do); while the
  // selected node that occluded one stays in the list it covers that one,
  // and a cut-back gives up covered entries first.
  //
  // Above layer 0 each of them whose list has room lists the new node too.
  // There the same occlusion leaves a node that few later nodes select with
  // the entries it found when it came, and a node placed early finds few: a
  // cluster of ties placed first lists only itself, and a greedy descent
  // that starts in it (at an entry point that is one of the ties) finds no
  // way out and hands the layer-0 search a start among the ties, which then
  // fill its width. A full list is left alone, so no cut-back is added; on
  // layer 0 the room a list has left stays for the nodes that select it.
  if (metric_ == Metric::dot_product) {
    const std::size_t linked = pl.selected.size();
    const std::size_t fill_to =
        std::min(max_nb, params_.max_connections + params_.max_connections / 2);
    for (const Candidate& c : ordered) {
      if (pl.selected.size() >= fill_to) break;
      if (c.node == node) continue;
      const auto chosen = pl.selected.begin() + static_cast<std::ptrdiff_t>(linked);
      if (std::find(pl.selected.begin(), chosen, c.node) != chosen) continue;
      pl.selected.push_back(c.node);
    }
    if (layer > 0) {
      for (std::size_t i = linked; i < pl.selected.size(); ++i)
        pl.pruned_at.push_back(g.list(pl.selected[i], layer)[0] < max_nb ? InsertPlan::kAppend
                                                                           : InsertPlan::kNoLink);
    }
  }
}

// A near-copy gets no list, yet the nodes it would have listed are the ones
// around it, where a seek for it arrives; when it lies far from its head
// they may hold no way to the head. Each of them that does not list the head
// yet takes it as it would have taken the near-copy, the head ranked with
// the reach the near-copy brings.
void GraphCore::plan_head_links(const Graph& g, std::span<const float> vector,
                                InsertPlan& plan) const {
  const std::uint32_t head = plan.head_to_join;
  plan.around.swap(plan.layers.back().selected);
  plan.layers.clear();
  plan.pruned.clear();
  plan.uncovered.clear();
  plan.layers.emplace_back();
  plan.layers.back().layer = 0;
  for (const std::uint32_t s : plan.around) {
    if (s == head) continue;
    const std::uint32_t* l = g.list(s, 0);
    if (std::find(l + 1, l + 1 + l[0], head) != l + 1 + l[0]) continue;
    plan.layers.back().selected.push_back(s);
    plan_reverse_link(g, s, 0, max_neighbours(0), head, true, vector, plan.code, nullptr, plan,
                      head, plan.reach);
  }
  plan_head_relist(g, head, vector, plan);
  if (plan.layers.back().selected.empty()) plan.layers.clear();
}

// While the group a near-copy joins holds at most kListedContents contents,
// the head's layer-0 list becomes the nearest max_neighbours(0) of its
// entries and of the nodes the near-copy selected, each at its least distance
// from the group's contents, the near-copy's among them, in (distance, node)
// order. The head's list was ranked from the contents before; a near-copy
// placed after the records around it would otherwise find, through its head,
// none of them.
void GraphCore::plan_head_relist(const Graph& g, std::uint32_t head,
                                 std::span<const float> vector, InsertPlan& plan) const {
  // The contents there already, and the joining one's.
  if (!listed_members(g, head, plan.members, kListedContents - 1)) return;
  const std::uint32_t* l = g.list(head, 0);
  plan.ranked.assign(l + 1, l + 1 + l[0]);
  for (const std::uint32_t s : plan.around)
    if (s != head && std::find(plan.ranked.begin(), plan.ranked.end(), s) == plan.ranked.end())
      plan.ranked.push_back(s);
  const std::size_t count = plan.ranked.size();
  if (count == 0) return;
  plan.dists.resize(count);
  node_probe(g, head, plan).to_many(plan.ranked.data(), count, plan.dists.data());
  for (const std::uint32_t m : plan.members)
    lower_to(node_probe(g, m, plan), plan.ranked.data(), count, plan.dists.data(),
             plan.member_dists);
  lower_to(pending_probe(g, vector, plan.code, plan), plan.ranked.data(), count,
           plan.dists.data(), plan.member_dists);
  plan.scored.clear();
  for (std::size_t j = 0; j < count; ++j) plan.scored.push_back({plan.dists[j], plan.ranked[j]});
  std::sort(plan.scored.begin(), plan.scored.end(), cand_less);
  const std::size_t keep = std::min(count, max_neighbours(0));
  InsertPlan::Layer& pl = plan.layers.back();
  pl.selected.push_back(head);
  pl.pruned_at.push_back(plan.pruned.size());
  plan.pruned.push_back(static_cast<std::uint32_t>(keep));
  for (std::size_t j = 0; j < keep; ++j) plan.pruned.push_back(plan.scored[j].node);
}

}  // namespace tulvo::detail

// Graph index search: the greedy descent of the upper layers, the
// best-first layer search, and a query's search with the hits of the groups
// of copies it finds.
#include <algorithm>
#include <cmath>

#include "graph_probe.hpp"
#include "graph_scratch.hpp"
#include "index_order.hpp"
#include "near_copy.hpp"

namespace tulvo::detail {

// ---------------------------------------------------------------- layer search

// A layer search of width 1: its result heap only ever holds the best node
// found, every accepted node is strictly nearer than the one before, and so
// the next node expanded is always the last one accepted. Re-scoring a node
// seen before can never be accepted again (its distance is not below the
// best at the time it was seen), so no visited set is needed.
std::uint32_t GraphCore::greedy_closest(const Graph& g, const Probe& probe, std::uint32_t entry,
                                        std::int32_t layer) const {
  GraphScratch& s = graph_scratch();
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

namespace {

// The places among a search's ef results that a group takes: its head
// unless removed, and its copies, at least one (a group that stands is
// returned) and at most ef.
std::size_t places_of(const CopyGroups& groups, std::uint32_t head, std::size_t ef) noexcept {
  std::size_t n = groups.removed(head) ? 0 : 1;
  for (std::uint32_t m = groups.next(head); m != head && !groups.is_near(m) && n < ef;
       m = groups.next(m))
    ++n;
  return std::max<std::size_t>(n, 1);
}

// Where a head with near-copies at distance `d` from a query stands in the
// frontier: the floor of its members' distances as a float at or below it,
// and no farther than d; -inf where nothing bounds them.
float expansion_floor(Metric metric, std::size_t dimension, float d, float reach,
                      double query_length) noexcept {
  const double f = member_distance_floor(metric, dimension, d, reach, query_length);
  if (std::isnan(f)) return -INFINITY;
  float at = static_cast<float>(f);
  if (static_cast<double>(at) > f) at = std::nextafter(at, -INFINITY);
  return dist_less(at, d) ? at : d;
}

}  // namespace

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
template <bool kLiveOnly, bool kPassed, bool kCopies>
void GraphCore::search_layer(const Graph& g, const Probe& probe, std::uint32_t entry,
                             std::size_t ef, std::int32_t layer, std::vector<Candidate>& out,
                             std::vector<Candidate>* passed) const {
  GraphScratch& s = graph_scratch();
  s.size_buffers(std::max(g.cap0, g.capU));
  const std::uint16_t epoch = s.begin_visit(g.node_count());
  std::uint16_t* visited_tag = s.tags.data();
  std::vector<Candidate>& frontier = s.candidates;  // min-heap by (distance, node)
  std::vector<Candidate>& nearest = out;            // max-heap by (distance, node)
  frontier.clear();
  nearest.clear();

  // The places `nearest` holds: one a node, or with kCopies what each group
  // returns at its head's distance.
  std::size_t held_places = 0;
  auto held = [&]() noexcept {
    if constexpr (kCopies)
      return held_places;
    else
      return nearest.size();
  };

  // With kPassed (a query's search while near-copies exist) a head with
  // near-copies is expanded in the order of the floor of its members'
  // distances, and expanded even when its own distance does not fit: a
  // member may lie far nearer to the query than its head, and the nodes
  // around the member are listed by the head. It stands among the results
  // at its own distance.
  [[maybe_unused]] double query_length = 0.0;
  if constexpr (kPassed) {
    if (metric_ != Metric::euclidean) query_length = vector_length(probe.query());
  }
  auto expand_at = [&](float d, std::uint32_t n) noexcept {
    if constexpr (kPassed) {
      if (g.groups.has_near(n))
        return expansion_floor(metric_, dimension_, d, g.groups.reach(n), query_length);
    }
    return d;
  };

  // Seed: the entry node is visited, to expand, and the first result.
  visited_tag[entry] = epoch;
  const Candidate first{probe.to(entry), entry};
  frontier.push_back({expand_at(first.distance, entry), entry});
  if (!kLiveOnly || g.groups.stands(entry)) {
    nearest.push_back(first);
    if constexpr (kCopies) held_places = places_of(g.groups, entry, ef);
  }
  // Read only once `nearest` holds ef places.
  float bound = first.distance;

  std::uint32_t* unvisited = s.nodes.data();  // this round's new neighbours
  float* unvisited_dist = s.dists.data();     // and their distances
  while (!frontier.empty()) {
    // 1. Take the nearest node to expand; stop when it cannot improve a full
    //    result set.
    const Candidate c = frontier.front();
    std::pop_heap(frontier.begin(), frontier.end(), cand_greater);
    frontier.pop_back();
    if (dist_less(bound, c.distance) && held() >= ef) break;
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
      if (held() < ef || dist_less(d, bound)) {
        const Candidate e{d, unvisited[j]};
        frontier.push_back({expand_at(d, e.node), e.node});
        std::push_heap(frontier.begin(), frontier.end(), cand_greater);
        if (kLiveOnly && !g.groups.stands(e.node)) continue;
        nearest.push_back(e);
        std::push_heap(nearest.begin(), nearest.end(), cand_less);
        if constexpr (kCopies) {
          // The farthest group leaves while the others still fill ef places.
          held_places += places_of(g.groups, e.node, ef);
          for (;;) {
            const std::size_t last = places_of(g.groups, nearest.front().node, ef);
            if (held_places - last < ef) break;
            std::pop_heap(nearest.begin(), nearest.end(), cand_less);
            if constexpr (kPassed) {
              if (g.groups.has_near(nearest.back().node)) passed->push_back(nearest.back());
            }
            nearest.pop_back();
            held_places -= last;
          }
        } else if (nearest.size() > ef) {
          std::pop_heap(nearest.begin(), nearest.end(), cand_less);
          if constexpr (kPassed) {
            if (g.groups.has_near(nearest.back().node)) passed->push_back(nearest.back());
          }
          nearest.pop_back();
        }
        bound = nearest.front().distance;
      } else if constexpr (kPassed) {
        if (g.groups.has_near(unvisited[j])) {
          passed->push_back({d, unvisited[j]});
          const float at = expand_at(d, unvisited[j]);
          if (dist_less(at, bound)) {
            frontier.push_back({at, unvisited[j]});
            std::push_heap(frontier.begin(), frontier.end(), cand_greater);
          }
        }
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

#define TULVO_SEARCH_LAYER(live, passed, copies)                            \
  template void GraphCore::search_layer<live, passed, copies>(              \
      const Graph&, const Probe&, std::uint32_t, std::size_t, std::int32_t, \
      std::vector<Candidate>&, std::vector<Candidate>*) const;
TULVO_SEARCH_LAYER(false, false, false)
TULVO_SEARCH_LAYER(false, true, false)
TULVO_SEARCH_LAYER(true, false, false)
TULVO_SEARCH_LAYER(true, true, false)
TULVO_SEARCH_LAYER(false, false, true)
TULVO_SEARCH_LAYER(false, true, true)
TULVO_SEARCH_LAYER(true, false, true)
TULVO_SEARCH_LAYER(true, true, true)
#undef TULVO_SEARCH_LAYER

// ---------------------------------------------------------------- search

std::vector<IndexHit> GraphCore::search(std::span<const float> query, std::size_t k) const {
  check_dimension(query.size(), dimension_, "query");
  near_scorings = 0;
  near_steps = 0;
  std::vector<IndexHit> hits;
  const Graph& g = graph_;
  const std::size_t n = g.node_count();
  if (g.entry_point < 0 || k == 0 || g.removals() == n) return hits;

  const Probe probe(*this, g, query);
  std::uint32_t cur = static_cast<std::uint32_t>(g.entry_point);
  for (std::int32_t layer = g.max_level; layer >= 1; --layer)
    cur = greedy_closest(g, probe, cur, layer);

  // With tombstones the layer search counts only live nodes toward its
  // width, so the width is not widened for them. A group's copies count
  // toward it, since each is returned as a record of its own: ef copies
  // nearest the query end the search at once, where ef distinct nodes would
  // cost a search of the region around them. While near-copies exist, the
  // heads with near-copies it scores and drops are kept aside: a member may
  // lie nearer than its head.
  const std::size_t ef = std::max(params_.ef_search, k);
  thread_local std::vector<Candidate> found;
  thread_local std::vector<Candidate> passed;
  passed.clear();
  std::vector<Candidate>* passed_near = g.groups.near_members() != 0 ? &passed : nullptr;
  const bool copies = g.groups.live_members() > g.groups.near_members();
  // The eight loops differ only in what they test per node: a vault pays for
  // no test its groups and tombstones do not need.
  auto layer0 = [&]<bool kLive, bool kCopies>() {
    if (passed_near)
      search_layer<kLive, true, kCopies>(g, probe, cur, ef, 0, found, passed_near);
    else
      search_layer<kLive, false, kCopies>(g, probe, cur, ef, 0, found);
  };
  if (g.removals() == 0) {
    if (copies)
      layer0.template operator()<false, true>();
    else
      layer0.template operator()<false, false>();
  } else {
    if (copies)
      layer0.template operator()<true, true>();
    else
      layer0.template operator()<true, false>();
  }
  if (g.groups.live_members() != 0) {
    collect_group_hits(g, probe, query, found, passed, k, hits);
    return hits;
  }
  hits.reserve(std::min(k, found.size()));
  for (const Candidate& c : found) {
    if (hits.size() == k) break;
    hits.push_back(IndexHit{g.ids[c.node], c.distance});
  }
  return hits;
}

thread_local std::size_t GraphCore::near_scorings = 0;
thread_local std::size_t GraphCore::near_steps = 0;

namespace {

// A group with near-copies and the floor of its members' distances.
struct NearGroup {
  double floor;
  std::uint32_t head;
};

// Ascending floors, an unbounded (NaN) floor first: it must always be scored.
bool floor_less(const NearGroup& a, const NearGroup& b) noexcept {
  const bool a_nan = std::isnan(a.floor), b_nan = std::isnan(b.floor);
  if (a_nan != b_nan) return a_nan;
  if (a.floor != b.floor) return a.floor < b.floor;
  return a.head < b.head;
}

}  // namespace

void GraphCore::collect_group_hits(const Graph& g, const Probe& probe, std::span<const float> query,
                                   const std::vector<Candidate>& found,
                                   const std::vector<Candidate>& passed, std::size_t k,
                                   std::vector<IndexHit>& hits) const {
  // 1. Heads and copies. Copies share their head's distance, but another
  //    group's may tie with them and interleave by node number, so each run
  //    of equal distances is gathered whole, until k are gathered. A ring
  //    holds its copies first and no removed member, so a group costs at
  //    most k steps (later copies cannot place) besides its head.
  thread_local std::vector<Candidate> best;
  thread_local std::vector<NearGroup> groups;
  thread_local std::vector<std::uint32_t> newest;  // per run met: its newest member
  thread_local std::vector<float> near_dists;
  best.clear();
  for (std::size_t i = 0; i < found.size() && best.size() < k;) {
    const float d = found[i].distance;
    for (; i < found.size() && !dist_less(d, found[i].distance); ++i) {
      const std::uint32_t head = found[i].node;
      std::size_t taken = 0;
      if (!g.groups.removed(head)) {
        best.push_back({d, head});
        ++taken;
      }
      for (std::uint32_t m = g.groups.next(head); m != head && !g.groups.is_near(m) && taken < k;
           m = g.groups.next(m)) {
        best.push_back({d, m});
        ++taken;
      }
    }
  }
  // (distance, node) is a total order, so the first k are the same whichever
  // sort finds them; they are kept as a heap whose top is the k-th.
  const std::size_t count = std::min(k, best.size());
  std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(count), best.end(),
                    cand_less);
  best.resize(count);
  std::make_heap(best.begin(), best.end(), cand_less);

  // 2. Near-copies, of the groups found and of those passed, where the floor
  //    of their distances (the head's less the group's reach and the
  //    kernels' rounding) does not lie above the k-th hit so far: nearest
  //    floor first, so that the k-th falls as early as it can.
  if (g.groups.near_members() != 0) {
    groups.clear();
    const double query_length = metric_ == Metric::euclidean ? 0.0 : vector_length(query);
    std::size_t scorings = 0, steps = 0;
    auto note = [&](const Candidate& c) {
      if (!g.groups.has_near(c.node)) return;
      groups.push_back({member_distance_floor(metric_, dimension_, c.distance,
                                              g.groups.reach(c.node), query_length),
                        c.node});
    };
    for (const Candidate& c : found) note(c);
    for (const Candidate& c : passed) note(c);
    std::sort(groups.begin(), groups.end(), floor_less);
    for (const NearGroup& group : groups) {
      // The k-th so far, +inf before k are found; a member at the k-th's
      // distance may still place by its node number, so only a floor above
      // it stops.
      const double kth = best.size() < k ? INFINITY : static_cast<double>(best.front().distance);
      if (group.floor > kth) break;
      // One member of each run is scored: the others hold its content, so
      // scoring them would give the same bits.
      listed_members(g, group.head, newest, SIZE_MAX);
      if (newest.empty()) continue;
      scorings += newest.size();
      near_dists.resize(newest.size());
      probe.to_many(newest.data(), newest.size(), near_dists.data());
      // A run's members lie at one distance and in node order: once one
      // does not place, no later one does, and once k are offered, k hits at
      // that distance and lower nodes are held. So a run costs at most k
      // steps, as a group's copies do.
      for (std::size_t j = 0; j < newest.size(); ++j) {
        const std::uint32_t last = newest[j];
        std::uint32_t m = g.groups.run_first(last);
        for (std::size_t offered = 1;; ++offered, m = g.groups.next(m)) {
          ++steps;
          const Candidate c{near_dists[j], m};
          if (best.size() < k) {
            best.push_back(c);
            std::push_heap(best.begin(), best.end(), cand_less);
          } else if (cand_less(c, best.front())) {
            std::pop_heap(best.begin(), best.end(), cand_less);
            best.back() = c;
            std::push_heap(best.begin(), best.end(), cand_less);
          } else {
            break;
          }
          if (m == last || offered == k) break;
        }
      }
    }
    // The counters are thread-local: added to once, so that the loops above
    // do not reach them per run.
    near_scorings += scorings;
    near_steps += steps;
  }
  std::sort_heap(best.begin(), best.end(), cand_less);
  hits.reserve(best.size());
  for (const Candidate& c : best) hits.push_back(IndexHit{g.ids[c.node], c.distance});
}

}  // namespace tulvo::detail

// A literal, unoptimised model of graph construction and search (hash-set
// visited, two std::priority_queue heaps, per-node neighbour vectors, one
// distance call at a time, a full layer search of width 1 on upper layers).
// Fed the same node levels, it must build exactly the same links and return
// exactly the same hits as the index with its flat arrays, batched kernels,
// greedy upper layers and planned commits.
//
// Linking: a new node selects at most 2M neighbours on layer 0 and M above (a
// candidate is skipped when a node selected before is strictly nearer to it
// than the new node is; under dot product, where none of those that are list
// it, the first such candidate is kept instead, and a node stands with its
// head's list), and each selected node s lists the new node too. A
// list of s that then holds more than its limit sorts its entries by distance
// from s (stable: ties keep list order, the new node last) and loses one. Under
// dot product that is the farthest entry x for which an entry nearer to s in
// that order is strictly nearer to x than s is, or the farthest entry when no
// such x exists; under cosine and euclidean distance on layer 0 the same, x
// sought among the two farthest entries only and covered only by the entry s
// takes or one of the eight nearest others; above layer 0 under cosine and
// euclidean distance it is the farthest entry. Under cosine and euclidean
// distance on layer 0, where the entry that goes would be the new node and s is
// the node the new node selected first, s keeps the new node and the entry
// before it goes. Under dot product on layer 0 every entry that ties with the
// last entry kept before it goes first instead, when there is one: its distance
// from s and that kept entry's within r (|a| + |b|) of each other (r as below,
// a and b the two distances), and its distance from the kept entry below or
// within the same of its distance from s. Under dot product the new node's own
// list is then filled up to M + M/2 entries (at most its limit) with the
// nearest candidates not selected, in candidate order; on layer 0 those do not
// list the new node, above it each of them whose list holds fewer than M
// entries lists it at its end.
//
// Identical vectors and tombstones follow two rules: a vector identical to one
// inserted before (raw rows compared by value, so a zero of either sign is
// the same; codes bitwise) joins that node's group (found by comparing it
// with every group's first node) and gets no links of its own, a search
// returning the live members of every group it finds; and a query's layer-0
// search counts only groups with a live member toward its width, which
// tombstones do not widen, and counts each such group as the records it
// returns at its first node's distance (that node unless removed, and its
// live copies; at least one, at most the width). A raw vector that is not identical to one before
// but is a near-copy of a node its layer-0 search finds (the first such node,
// nearest first) joins that node's group too, and a search returns it at its
// own distance whenever the layer-0 search visited its group's head, kept or
// not; a vector identical to such a near-copy that is not removed joins the
// same group as a near-copy, without a search. Near-copies: under euclidean |v - c| <= r (|v| + |c|), under cosine
// and dot product |v . v - v . c| and |c . c - v . c| both <= r (|v|^2 +
// |c|^2), everything summed in double precision, r = (dim / 4 + 8) 2^-24,
// and v's squared length (as the float dot kernel sums it) finite. A group's
// reach is the largest member_reach of the near-copies that joined it; while a
// near-copy is live anywhere, layer 0 ranks a head whose group has a reach by
// member_distance_floor of its distance (from the new node in the selection,
// from s in a cut-back; lengths in double), a stable sort of the candidates or
// of the list sorted by distance, NaN last; a cut-back's tie rule and coverage
// then walk that order, still comparing distances. A near-copy makes the
// selection it would make as a node on layer 0, and each selected node but its
// head that does not list the head takes it in, as it would take a new node,
// ranked. On layer 0 a head whose live near-copies hold at most eight contents
// scores its list in a cut-back by each entry's least distance from the head
// and from those contents, and once selected occludes a candidate that one of
// those contents is strictly nearer to than the new node is; a near-copy
// joining it (the group then holding at most eight) rewrites its list as the
// nearest 2M, so scored, of its entries and of the near-copy's selection. While
// a near-copy is live, a query's layer-0 search expands a head whose group has
// a reach at the floor of its members' distances (as a float at or below it,
// -inf where unbounded), also where its own distance does not fit, and keeps it
// among the results at its own distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <memory>
#include <queue>
#include <unordered_set>

#include "graph_core.hpp"
#include "index/index_helpers.hpp"
#include "near_copy.hpp"
#include "tulvo/index.hpp"
#include "tulvo/quant.hpp"

namespace tulvo {
namespace {

using test::clustered;
using test::marked_id;
using test::row;

struct Pair {
  float d;
  std::uint32_t n;
};

// NaN after every number; pairs by distance, then node.
bool num_less(float a, float b) { return a < b || (b != b && a == a); }
bool pair_less(const Pair& x, const Pair& y) {
  if (num_less(x.d, y.d)) return true;
  if (num_less(y.d, x.d)) return false;
  return x.n < y.n;
}
struct ByPairLess {
  bool operator()(const Pair& x, const Pair& y) const { return pair_less(x, y); }
};
struct ByPairGreater {
  bool operator()(const Pair& x, const Pair& y) const { return pair_less(y, x); }
};

class ReferenceGraph {
 public:
  // With a quantizer the model keeps codes: a node's vector is its decoded
  // code, and every distance is a whole-table estimate against a code.
  ReferenceGraph(Metric metric, std::size_t dim, GraphParams p,
                 std::shared_ptr<const quant::Quantizer> q = nullptr)
      : metric_(metric), dim_(dim), p_(p), q_(std::move(q)) {}

  // Distances from one vector: the vector itself, or its lookup table.
  struct From {
    std::vector<float> v, table;
  };
  From from(std::span<const float> v) const {
    From f;
    if (q_) f.table = q_->make_lut(v);
    else f.v.assign(v.begin(), v.end());
    return f;
  }

  std::span<const float> vec(std::uint32_t n) const { return {rows_.data() + n * dim_, dim_}; }
  std::span<const std::uint8_t> code(std::uint32_t n) const {
    const std::size_t w = q_->code_bytes();
    return {codes_.data() + n * w, w};
  }
  float dist(const From& f, std::uint32_t n) const {
    return q_ ? q_->lut_distance(f.table, code(n)) : distance(metric_, f.v, vec(n));
  }
  bool same(std::uint32_t a, std::uint32_t b) const {
    if (q_) return std::ranges::equal(code(a), code(b));
    const auto x = vec(a), y = vec(b);
    for (std::size_t i = 0; i < dim_; ++i)
      if (!(x[i] == y[i])) return false;
    return true;
  }

  // live_only: groups without a live member are expanded but never results.
  // `seen`, when given, receives every node the search scored. `places`,
  // when given, is what each head counts toward ef (else 1).
  std::vector<Pair> search_layer(const From& q, std::uint32_t entry, std::size_t ef,
                                 int layer, bool live_only = false,
                                 std::unordered_set<std::uint32_t>* seen = nullptr,
                                 const std::vector<std::size_t>* places = nullptr,
                                 bool floors = false) const {
    std::unordered_set<std::uint32_t> visited{entry};
    // With `floors` a head whose group has a reach is expanded at the floor
    // of its members' distances (a float at or below it, and at or below its
    // own distance; -inf when unbounded), and expanded even where its own
    // distance does not fit; it stands among the results at its own.
    double length = 0.0;
    if (floors && metric_ != Metric::euclidean) {
      for (const float x : q.v) length += static_cast<double>(x) * x;
      length = std::sqrt(length);
    }
    auto key = [&](float d, std::uint32_t n) {
      if (!floors || !(reach_[n] > 0.0f)) return d;
      const double f = detail::member_distance_floor(metric_, dim_, d, reach_[n], length);
      if (std::isnan(f)) return -INFINITY;
      float at = static_cast<float>(f);
      if (static_cast<double>(at) > f) at = std::nextafter(at, -INFINITY);
      return num_less(at, d) ? at : d;
    };
    std::priority_queue<Pair, std::vector<Pair>, ByPairGreater> cand;  // top smallest
    std::priority_queue<Pair, std::vector<Pair>, ByPairLess> res;      // top largest
    auto result = [&](std::uint32_t n) { return !live_only || has_live(n); };
    auto place = [&](std::uint32_t n) { return places ? (*places)[n] : std::size_t{1}; };
    std::size_t held = 0;
    const Pair first{dist(q, entry), entry};
    cand.push({key(first.d, entry), entry});
    if (result(entry)) {
      res.push(first);
      held += place(entry);
    }
    while (!cand.empty()) {
      const Pair c = cand.top();
      cand.pop();
      if (held >= ef && num_less(res.top().d, c.d)) break;
      for (std::uint32_t e : links_[c.n][layer]) {
        if (!visited.insert(e).second) continue;
        const float d = dist(q, e);
        if (held < ef || num_less(d, res.top().d)) {
          cand.push({key(d, e), e});
          if (!result(e)) continue;
          res.push({d, e});
          held += place(e);
          while (held - place(res.top().n) >= ef) {
            held -= place(res.top().n);
            res.pop();
          }
        } else if (num_less(key(d, e), res.top().d)) {
          cand.push({key(d, e), e});
        }
      }
    }
    std::vector<Pair> out;
    while (!res.empty()) {
      out.push_back(res.top());
      res.pop();
    }
    std::reverse(out.begin(), out.end());
    if (seen) *seen = visited;
    return out;
  }

  // `pairs` (distances from w) stably reordered by rank: a head whose group
  // has a reach at the floor of its members' distances, NaN last.
  std::vector<Pair> by_floor(std::span<const float> w, std::vector<Pair> pairs) const {
    double length = 0.0;
    if (metric_ != Metric::euclidean) {
      for (const float x : w) length += static_cast<double>(x) * x;
      length = std::sqrt(length);
    }
    auto rank = [&](const Pair& p) {
      if (!(reach_[p.n] > 0.0f)) return static_cast<double>(p.d);
      const double f = detail::member_distance_floor(metric_, dim_, p.d, reach_[p.n], length);
      return std::isnan(f) ? static_cast<double>(p.d) : f;
    };
    std::stable_sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) {
      const double x = rank(a), y = rank(b);
      return x < y || (std::isnan(y) && !std::isnan(x));
    });
    return pairs;
  }
  bool live_near() const {
    for (std::size_t n = 0; n < near_.size(); ++n)
      if (near_[n] && !dead_[n]) return true;
    return false;
  }

  // The new node's selection from its candidates (ranked: heads at their
  // floors).
  // `grouped`: a selected head stands with its listed contents.
  std::vector<std::uint32_t> select(std::uint32_t node, const std::vector<Pair>& cands,
                                    std::size_t max_nb, int layer, bool grouped = false) const {
    std::vector<std::uint32_t> selected, occluders, heads;
    std::size_t unlisted_kept = 0;
    for (const Pair& c : cands) {
      if (c.n == node) continue;
      if (selected.size() >= max_nb) break;
      bool listed = false, unlisted = false;
      for (std::size_t i = 0; i < occluders.size(); ++i) {
        if (!num_less(dist(from(vec(c.n)), occluders[i]), c.d)) continue;
        const auto& l = links_[heads[i]][layer];
        if (metric_ != Metric::dot_product || std::find(l.begin(), l.end(), c.n) != l.end()) {
          listed = true;
        } else {
          unlisted = true;
        }
      }
      if (listed || (unlisted && unlisted_kept >= 1)) continue;
      if (unlisted) ++unlisted_kept;
      selected.push_back(c.n);
      occluders.push_back(c.n);
      if (grouped)
        for (std::uint32_t m : contents(c.n)) occluders.push_back(m);
      heads.resize(occluders.size(), c.n);
    }
    return selected;
  }

  // x's least distance from s and from each of `group`.
  float from_group(std::uint32_t s, const std::vector<std::uint32_t>& group,
                   std::uint32_t x) const {
    float d = dist(from(vec(s)), x);
    for (std::uint32_t c : group) {
      const float dc = dist(from(vec(c)), x);
      if (num_less(dc, d)) d = dc;
    }
    return d;
  }

  // One live near-copy per content of h's group, or none past eight.
  std::vector<std::uint32_t> contents(std::uint32_t h) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t n = 0; n < head_.size(); ++n) {
      if (head_[n] != h || n == h || !near_[n] || dead_[n]) continue;
      if (std::none_of(out.begin(), out.end(), [&](std::uint32_t c) { return same(c, n); }))
        out.push_back(n);
    }
    if (out.size() > 8) out.clear();
    return out;
  }

  // s's list takes `entry` and, past its limit, loses one.
  // `first`: s is the node a new node `entry` selected first.
  void link_back(std::uint32_t s, std::uint32_t entry, int layer, std::size_t max_nb,
                 bool ranked, bool first = false) {
    auto& back = links_[s][layer];
    back.push_back(entry);
    if (back.size() <= max_nb) return;
    // On layer 0 a head whose live near-copies hold at most eight contents
    // scores its list from the nearest content of its group.
    const std::vector<std::uint32_t> group =
        layer == 0 ? contents(s) : std::vector<std::uint32_t>{};
    std::vector<Pair> scored;
    for (std::uint32_t x : back) scored.push_back({from_group(s, group, x), x});
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Pair& a, const Pair& b) { return num_less(a.d, b.d); });
    if (ranked) scored = by_floor(vec(s), scored);
    // Under dot product on layer 0 every entry that ties with the last entry
    // kept before it (in that order) and lies no farther from it than s
    // does, within rounding, goes. Otherwise one entry goes: under dot
    // product, and on layer 0 among the two farthest, the farthest from s to
    // which some entry nearer to s is strictly nearer than s is; otherwise,
    // or when there is none, the farthest.
    const double r = static_cast<double>(dim_ / 4 + 8) * 0x1p-24;
    auto tie = [r](float a, float b) {
      return std::fabs(static_cast<double>(a) - b) <=
             r * (std::fabs(static_cast<double>(a)) + std::fabs(static_cast<double>(b)));
    };
    std::vector<bool> tied(scored.size(), false);
    bool any_tied = false;
    for (std::size_t j = 1, kept = 0;
         metric_ == Metric::dot_product && layer == 0 && j < scored.size(); ++j) {
      const float to_kept = dist(from(vec(scored[j].n)), scored[kept].n);
      if (tie(scored[j].d, scored[kept].d) &&
          (num_less(to_kept, scored[j].d) || tie(to_kept, scored[j].d))) {
        tied[j] = any_tied = true;
      } else {
        kept = j;
      }
    }
    std::size_t drop = scored.size() - 1;
    const std::size_t last = scored.size() - 1;
    const std::size_t lowest = metric_ == Metric::dot_product || last <= 2 ? 0 : last - 2;
    for (std::size_t j = last;
         (metric_ == Metric::dot_product || layer == 0) && !any_tied && j > lowest; --j) {
      const From fx = from(vec(scored[j].n));
      bool occluded = false;
      // Under cosine and euclidean distance the entry and the eight nearest
      // other entries cover.
      for (std::size_t i = 0, others = 0; i < j; ++i) {
        const bool is_entry = scored[i].n == entry;
        if (metric_ == Metric::dot_product || is_entry || others < 8)
          if (num_less(dist(fx, scored[i].n), scored[j].d)) occluded = true;
        others += !is_entry;
      }
      if (occluded) {
        drop = j;
        break;
      }
    }
    if (metric_ != Metric::dot_product && layer == 0 && first && scored[drop].n == entry) --drop;
    back.clear();
    for (std::size_t i = 0; i < scored.size(); ++i)
      if (any_tied ? !tied[i] : i != drop) back.push_back(scored[i].n);
  }

  void connect(std::uint32_t node, std::vector<Pair> cands, int layer, std::size_t max_nb) {
    const bool ranked = layer == 0 && live_near();
    if (ranked) cands = by_floor(vec(node), cands);
    const std::vector<std::uint32_t> selected = select(node, cands, max_nb, layer, ranked);
    for (std::uint32_t s : selected) {
      links_[node][layer].push_back(s);
      link_back(s, node, layer, max_nb, ranked, s == selected.front());
    }
    if (metric_ != Metric::dot_product) return;
    auto& own = links_[node][layer];
    for (const Pair& c : cands) {
      if (own.size() >= std::min(max_nb, p_.max_connections + p_.max_connections / 2)) break;
      if (c.n == node) continue;
      if (std::find(selected.begin(), selected.end(), c.n) == selected.end()) own.push_back(c.n);
    }
    if (layer == 0) return;
    for (std::size_t i = selected.size(); i < own.size(); ++i)
      if (links_[own[i]][layer].size() < max_nb) links_[own[i]][layer].push_back(node);
  }

  bool near_copy(std::span<const float> v, std::uint32_t c) const {
    const double r = static_cast<double>(dim_ / 4 + 8) * 0x1p-24;
    const auto cv = vec(c);
    if (std::isinf(distance(Metric::dot_product, v, v))) return false;
    double vv = 0, cc = 0, vc = 0, diff = 0;
    for (std::size_t i = 0; i < dim_; ++i) {
      vv += static_cast<double>(v[i]) * v[i];
      cc += static_cast<double>(cv[i]) * cv[i];
      vc += static_cast<double>(v[i]) * cv[i];
      diff += (static_cast<double>(v[i]) - cv[i]) * (static_cast<double>(v[i]) - cv[i]);
    }
    if (metric_ == Metric::euclidean) return std::sqrt(diff) <= r * (std::sqrt(vv) + std::sqrt(cc));
    const double tol = r * (vv + cc);
    return std::fabs(vv - vc) <= tol && std::fabs(cc - vc) <= tol;
  }

  void insert(std::span<const float> v, int level) {
    const auto node = static_cast<std::uint32_t>(links_.size());
    if (q_) {
      std::vector<std::uint8_t> c(q_->code_bytes());
      q_->encode(v, c);
      std::vector<float> decoded(dim_);
      q_->decode(c, decoded);
      codes_.insert(codes_.end(), c.begin(), c.end());
      rows_.insert(rows_.end(), decoded.begin(), decoded.end());
    } else {
      rows_.insert(rows_.end(), v.begin(), v.end());
    }
    dead_.push_back(false);
    reach_.push_back(0.0f);
    auto join = [&](std::uint32_t h, bool near) {
      head_.push_back(h);
      near_.push_back(near);
      links_.emplace_back(1);
      if (near) {
        double sep = 0, hh = 0;
        for (std::size_t i = 0; i < dim_; ++i) {
          const double d = static_cast<double>(v[i]) - vec(h)[i];
          sep += d * d;
          hh += static_cast<double>(vec(h)[i]) * vec(h)[i];
        }
        reach_[h] = std::max(
            reach_[h], detail::member_reach(metric_, dim_, std::sqrt(sep), std::sqrt(hh)));
      }
    };
    for (std::uint32_t h = 0; h < node; ++h) {
      if (head_[h] == h && same(h, node)) return join(h, false);
    }
    for (std::uint32_t m = 0; m < node; ++m) {
      if (near_[m] && !dead_[m] && same(m, node)) return join(head_[m], true);
    }
    if (entry_ < 0) {
      join(node, false);
      links_.back().resize(level + 1);
      entry_ = static_cast<int>(node);
      max_level_ = level;
      return;
    }
    // Every layer is searched before any is linked: a layer's search reads
    // only that layer's lists.
    const From fv = from(v);
    auto cur = static_cast<std::uint32_t>(entry_);
    for (int l = max_level_; l > level; --l) cur = search_layer(fv, cur, 1, l).front().n;
    std::vector<std::vector<Pair>> found;
    for (int l = std::min(level, max_level_); l >= 0; --l) {
      found.push_back(search_layer(fv, cur, p_.ef_construction, l));
      cur = found.back().front().n;
    }
    if (!q_) {
      for (const Pair& p : found.back()) {
        if (!near_copy(v, p.n)) continue;
        // The nodes the near-copy would have listed on layer 0 list its head
        // instead, where they do not yet.
        std::vector<Pair> cands = found.back();
        if (live_near()) cands = by_floor(v, cands);
        const auto around = select(node, cands, 2 * p_.max_connections, 0, live_near());
        join(p.n, true);
        for (std::uint32_t s : around) {
          const auto& l = links_[s][0];
          if (s == p.n || std::find(l.begin(), l.end(), p.n) != l.end()) continue;
          link_back(s, p.n, 0, 2 * p_.max_connections, true);
        }
        // While the group holds at most eight contents (the near-copy's
        // among them), the head's list becomes the nearest 2M of its entries
        // and of `around`, each at its least distance from the head and the
        // contents, in (distance, node) order.
        const auto group = contents(p.n);
        if (!group.empty()) {
          std::vector<std::uint32_t> pool = links_[p.n][0];
          for (std::uint32_t s : around)
            if (s != p.n && std::find(pool.begin(), pool.end(), s) == pool.end()) pool.push_back(s);
          std::vector<Pair> scored;
          for (std::uint32_t x : pool) scored.push_back({from_group(p.n, group, x), x});
          std::sort(scored.begin(), scored.end(), pair_less);
          scored.resize(std::min(scored.size(), 2 * p_.max_connections));
          auto& own = links_[p.n][0];
          own.clear();
          for (const Pair& x : scored) own.push_back(x.n);
        }
        return;
      }
    }
    join(node, false);
    links_.back().resize(level + 1);
    for (int l = std::min(level, max_level_), i = 0; l >= 0; --l, ++i)
      connect(node, found[i], l, l == 0 ? 2 * p_.max_connections : p_.max_connections);
    if (level > max_level_) {
      entry_ = static_cast<int>(node);
      max_level_ = level;
    }
  }

  void remove(std::uint32_t node) { dead_[node] = true; }

  std::vector<std::uint32_t> search(std::span<const float> query, std::size_t k) const {
    const From q = from(query);
    auto cur = static_cast<std::uint32_t>(entry_);
    for (int l = max_level_; l >= 1; --l) cur = search_layer(q, cur, 1, l).front().n;
    const bool removed = std::count(dead_.begin(), dead_.end(), true) > 0;
    std::unordered_set<std::uint32_t> seen;
    // A head counts toward the width as the records it returns at its own
    // distance: itself unless removed, and its live copies; at least one, at
    // most the width.
    const std::size_t ef = std::max(p_.ef_search, k);
    std::vector<std::size_t> places(head_.size(), 0);
    for (std::uint32_t n = 0; n < head_.size(); ++n)
      if (!dead_[n] && !near_[n]) ++places[head_[n]];
    for (std::size_t& p : places) p = std::clamp<std::size_t>(p, 1, ef);
    const auto w = search_layer(q, cur, ef, 0, removed, &seen, &places, live_near());
    std::vector<Pair> members;
    for (const Pair& p : w)
      for (std::uint32_t n = 0; n < head_.size(); ++n)
        if (head_[n] == p.n && !dead_[n] && !near_[n]) members.push_back({p.d, n});
    for (std::uint32_t n = 0; n < head_.size(); ++n)
      if (near_[n] && !dead_[n] && seen.count(head_[n])) members.push_back({dist(q, n), n});
    std::sort(members.begin(), members.end(), pair_less);
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < std::min(k, members.size()); ++i) out.push_back(members[i].n);
    return out;
  }

  bool has_live(std::uint32_t h) const {
    for (std::uint32_t n = 0; n < head_.size(); ++n)
      if (head_[n] == h && !dead_[n]) return true;
    return false;
  }

  const std::vector<std::uint32_t>& list(std::uint32_t n, int l) const { return links_[n][l]; }
  std::size_t layers(std::uint32_t n) const { return links_[n].size(); }
  std::uint32_t head(std::uint32_t n) const { return head_[n]; }
  bool near(std::uint32_t n) const { return near_[n]; }

 private:
  Metric metric_;
  std::size_t dim_;
  GraphParams p_;
  std::shared_ptr<const quant::Quantizer> q_;
  std::vector<float> rows_;
  std::vector<std::uint8_t> codes_;
  std::vector<std::vector<std::vector<std::uint32_t>>> links_;
  std::vector<bool> dead_;
  std::vector<std::uint32_t> head_;  // per node: the first node of its group
  std::vector<bool> near_;           // per node: joined its group as a near-copy
  std::vector<float> reach_;         // per head: its group's reach, 0 without near-copies
  int entry_ = -1, max_level_ = -1;
};

struct ModelCase {
  Metric metric;
  std::size_t m;
  std::size_t ef_construction;
  std::size_t dim;
  // When set, every row i with i % copy_every == 1 (and the first query) is
  // a copy of row 1: exact ties in every comparison, and a group of copies
  // large enough to fill its own lists.
  std::size_t copy_every = 0;
  // When set, after inserting row i with i % remove_every == 0 the record of
  // row i - remove_every / 2 is removed (nothing compacts): new nodes link to
  // tombstones, and searches walk them.
  std::size_t remove_every = 0;
  // A codec trained on the data (quantized mode), and whether the graph is
  // built as one run of insertions (node tables kept for the run).
  quant::CodecId codec = quant::CodecId::none;
  bool bulk = false;
  // With copies: every third component of row 1 is zero, and the last, and
  // each copy draws the sign of each zero.
  bool mixed_zero_signs = false;
  // With copies: each copy moves every component of row 1 by 0 to 3 units
  // in the last place, either way (near-copies, as a vector computed twice
  // in different orders of rounding comes out).
  bool near = false;
  // When set, the first `ring` rows are e0 + e_i / 4 (i = 1..ring): every
  // product between two of them is exactly 1 (and every distance the same),
  // so each sees the others as ties, which under dot product their full
  // lists give up.
  std::size_t ring = 0;
  // When set, added to the first component of every row: at that length the
  // kernels' rounding spans the distances between neighbours, so that many
  // rows are near-copies of others, each group with a reach that ranks its
  // head well ahead of its distance.
  float offset = 0.0f;
};

class GraphMatchesModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(GraphMatchesModel, SameLinksAndHits) {
  const ModelCase c = GetParam();
  const std::size_t n = 500;
  auto data = clustered(n + 20, c.dim, 6, 77, c.metric == Metric::cosine);
  for (std::size_t i = 0; i < n + 20; ++i) data[i * c.dim] += c.offset;
  if (c.copy_every != 0) {
    std::vector<float> copy(data.begin() + c.dim, data.begin() + 2 * c.dim);
    auto zero = [&](std::size_t j) { return j % 3 == 0 || j + 1 == c.dim; };
    if (c.mixed_zero_signs)
      for (std::size_t j = 0; j < c.dim; ++j)
        if (zero(j)) copy[j] = 0.0f;
    std::mt19937 signs(29);
    for (std::size_t i = 1; i <= n; ++i) {
      if (i % c.copy_every != 1 && i != n) continue;
      float* to = data.data() + i * c.dim;
      std::copy(copy.begin(), copy.end(), to);
      if (c.mixed_zero_signs)
        for (std::size_t j = 0; j < c.dim; ++j)
          if (zero(j)) to[j] = signs() % 2 ? -0.0f : 0.0f;
      if (c.near) {
        for (std::size_t j = 0; j < c.dim; ++j) {
          const float toward = signs() % 2 ? INFINITY : -INFINITY;
          for (unsigned u = signs() % 4; u > 0; --u) to[j] = std::nextafter(to[j], toward);
        }
      }
    }
  }
  for (std::size_t i = 0; i < c.ring; ++i) {
    float* to = data.data() + i * c.dim;
    std::fill(to, to + c.dim, 0.0f);
    to[0] = 1.0f;
    to[1 + i] = 0.25f;
  }
  GraphParams p;
  p.max_connections = c.m;
  p.ef_construction = c.ef_construction;
  // Seeks for 10 search at width 10, and for 20 at width 20.
  p.ef_search = 10;
  p.compaction_ratio = 0.0f;
  std::shared_ptr<const quant::Quantizer> codec;
  if (c.codec != quant::CodecId::none) {
    quant::QuantParams qp;
    qp.codec = c.codec;
    qp.pq_dim = static_cast<std::uint32_t>(c.dim / 4);
    codec = quant::train(qp, c.metric, static_cast<std::uint16_t>(c.dim), data, n);
  }
  HierarchicalGraphIndex graph(c.metric, static_cast<std::uint16_t>(c.dim), p, codec);
  const detail::GraphCore& core = detail::core_of(graph);
  ReferenceGraph model(c.metric, c.dim, p, codec);
  if (c.bulk) graph.begin_bulk_insert();
  for (std::uint32_t i = 0; i < n; ++i) {
    // The drawn level, not the stored one: the levels are drawn from an
    // unseeded generator, and a near-copy, stored at level 0, searches from
    // the level it drew. Given level 0, the model descended greedily where
    // the graph searched at full width, in the few builds where a near-copy
    // drew a higher level and the two searches parted.
    const std::int32_t level = core.next_level();
    graph.insert(marked_id(i), row(data, c.dim, i));
    model.insert(row(data, c.dim, i), level);
    if (c.remove_every != 0 && i > 0 && i % c.remove_every == 0) {
      const std::uint32_t gone = i - static_cast<std::uint32_t>(c.remove_every / 2);
      graph.remove(marked_id(gone));
      model.remove(gone);
    }
  }
  if (c.bulk) graph.end_bulk_insert();
  std::size_t near = 0;
  for (std::uint32_t i = 0; i < n; ++i) near += model.near(i);
  EXPECT_EQ(near > 0, c.near) << "the shape has near-copies exactly when it asks for them";
  for (std::uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(core.group_head(i), model.head(i)) << "node " << i;
    ASSERT_EQ(core.is_near_copy(i), model.near(i)) << "node " << i;
    ASSERT_EQ(static_cast<std::size_t>(core.node_level(i)) + 1, model.layers(i)) << "node " << i;
    for (int l = 0; l <= core.node_level(i); ++l)
      ASSERT_EQ(core.neighbours(i, l), model.list(i, l)) << "node " << i << " layer " << l;
  }
  auto hits = [&](std::span<const float> query, std::size_t k) {
    std::vector<std::uint32_t> got;
    for (const IndexHit& h : graph.search(query, k)) got.push_back(test::number_of(h.id));
    return got;
  };
  for (std::size_t q = 0; q < 20; ++q)
    for (const std::size_t k : {10, 20}) {
      const auto query = row(data, c.dim, n + q);
      EXPECT_EQ(hits(query, k), model.search(query, k)) << "query " << q << " top " << k;
    }
  // Seeks for near-copies' own vectors, which may lie far nearer to them
  // than their heads do.
  for (std::uint32_t i = 0, asked = 0; i < n && asked < 20; ++i) {
    if (!model.near(i)) continue;
    ++asked;
    EXPECT_EQ(hits(row(data, c.dim, i), 10), model.search(row(data, c.dim, i), 10))
        << "near-copy " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, GraphMatchesModel,
                         ::testing::Values(ModelCase{Metric::euclidean, 16, 200, 24},
                                           ModelCase{Metric::euclidean, 3, 40, 9},
                                           ModelCase{Metric::cosine, 6, 64, 32},
                                           ModelCase{Metric::dot_product, 2, 10, 5},
                                           // Wide limits: slots widen as the graph grows.
                                           ModelCase{Metric::euclidean, 40, 100, 7},
                                           ModelCase{Metric::euclidean, 100, 60, 3},
                                           // Many identical vectors.
                                           ModelCase{Metric::cosine, 6, 64, 32, 5},
                                           ModelCase{Metric::euclidean, 16, 200, 24, 4},
                                           ModelCase{Metric::dot_product, 4, 32, 8, 3},
                                           // Tombstones, alone and among copies.
                                           ModelCase{Metric::euclidean, 8, 64, 16, 0, 3},
                                           ModelCase{Metric::cosine, 6, 64, 32, 4, 2},
                                           ModelCase{Metric::euclidean, 16, 200, 24, 2, 5},
                                           // Quantized, one insertion at a time and as
                                           // one run.
                                           ModelCase{Metric::euclidean, 8, 64, 16, 0, 0,
                                                     quant::CodecId::sq8},
                                           ModelCase{Metric::cosine, 8, 64, 16, 0, 0,
                                                     quant::CodecId::pq, true},
                                           ModelCase{Metric::euclidean, 8, 64, 16, 0, 0,
                                                     quant::CodecId::opq},
                                           ModelCase{Metric::euclidean, 8, 64, 16, 0, 3,
                                                     quant::CodecId::opq, true},
                                           ModelCase{Metric::dot_product, 6, 48, 8, 3, 4,
                                                     quant::CodecId::opq, true},
                                           ModelCase{Metric::cosine, 8, 64, 16, 5, 0,
                                                     quant::CodecId::sq8, true},
                                           // Copies equal in value, not in bits.
                                           ModelCase{Metric::euclidean, 16, 200, 24, 4, 0,
                                                     quant::CodecId::none, false, true},
                                           ModelCase{Metric::cosine, 6, 64, 32, 5, 3,
                                                     quant::CodecId::none, false, true},
                                           ModelCase{Metric::dot_product, 4, 32, 9, 3, 0,
                                                     quant::CodecId::none, false, true},
                                           // The same in odd dimensions: the last float
                                           // of a row is compared on its own.
                                           ModelCase{Metric::euclidean, 16, 200, 17, 4, 0,
                                                     quant::CodecId::none, false, true},
                                           ModelCase{Metric::cosine, 6, 64, 3, 5, 3,
                                                     quant::CodecId::none, false, true},
                                           // Near-copies, alone, among tombstones and
                                           // with mixed signs of zeros.
                                           ModelCase{Metric::euclidean, 16, 200, 24, 4, 0,
                                                     quant::CodecId::none, false, false, true},
                                           ModelCase{Metric::cosine, 6, 64, 17, 3, 5,
                                                     quant::CodecId::none, false, false, true},
                                           ModelCase{Metric::dot_product, 4, 32, 8, 3, 0,
                                                     quant::CodecId::none, false, false, true},
                                           ModelCase{Metric::cosine, 8, 64, 3, 2, 4,
                                                     quant::CodecId::none, false, true, true},
                                           // Ties placed first: under dot product, and
                                           // under euclidean (no such rule).
                                           ModelCase{Metric::dot_product, 4, 32, 24, 0, 0,
                                                     quant::CodecId::none, false, false, false,
                                                     20},
                                           ModelCase{Metric::euclidean, 4, 32, 24, 0, 0,
                                                     quant::CodecId::none, false, false, false,
                                                     20},
                                           // Near-copies whose reach is that of the
                                           // neighbours' distances, alone and among
                                           // tombstones.
                                           ModelCase{Metric::euclidean, 16, 200, 24, 4, 0,
                                                     quant::CodecId::none, false, false, true,
                                                     0, 1e6f},
                                           ModelCase{Metric::euclidean, 6, 48, 16, 3, 5,
                                                     quant::CodecId::none, false, false, true,
                                                     0, 1e6f}));

}  // namespace
}  // namespace tulvo

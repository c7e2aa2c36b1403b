// The machinery of the hierarchical navigable small-world graph behind
// HierarchicalGraphIndex: its arrays, the plan of an insertion, the record of
// an open batch, and every operation on them. HierarchicalGraphIndex holds
// one GraphCore and forwards to it, so that the public header carries the
// interface only; tests and diagnostics read the introspection below through
// detail::core_of.
//
// Thread safety: none of its own. The owning vault's lock serialises every
// mutation; search, size and the introspection only read and may run on
// several threads at once, each search keeping its scratch to its thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "copy_groups.hpp"
#include "node_hash_table.hpp"
#include "tulvo/core.hpp"
#include "tulvo/index.hpp"
#include "tulvo/quant.hpp"

namespace tulvo {

// Level of a new node from two 32-bit generator outputs, a drawn first:
// u = (a + b * 2^32) * 2^-64 clamped into [2^-1022, 1 - 2^-53], then
// trunc(-ln(u) * level_mult). Pure, so the arithmetic can be checked alone.
std::int32_t graph_level_from_draws(std::uint32_t a, std::uint32_t b, double level_mult) noexcept;

// 1 / ln(max(M, 2)) in double precision.
double graph_level_mult(std::size_t max_connections) noexcept;

// Whether a removal that brought the tombstone count to `removals` out of
// `nodes` compacts: ratio > 0, nodes > 0 and ratio <= removals / nodes, the
// quotient in 32-bit floats.
bool graph_should_compact(float ratio, std::size_t removals, std::size_t nodes) noexcept;

}  // namespace tulvo

namespace tulvo::detail {

// (distance, node), ordered by distance then node; NaN after every number.
struct Candidate {
  float distance;
  std::uint32_t node;
};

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

inline constexpr CandLess cand_less{};
inline constexpr CandGreater cand_greater{};

// Invariants:
// - Nodes are numbered densely in insertion order; every per-node array has
//   one element per node, and rows (or codes) hold node_count() of them.
// - Only group heads have links; a node's neighbours are valid node numbers,
//   at most max_neighbours(layer) on each layer 0..its level.
// - entry_point is -1 exactly when there is no node; it is a head, at level
//   max_level.
// - node_of names each id's newest node.
// - While an insertion is prepared, the graph differs from before its plan
//   only in capacities and removals; while a batch is open, the batch holds
//   what the graph was at its start.
class GraphCore {
 public:
  GraphCore(Metric metric, std::uint16_t dimension, GraphParams params,
            std::shared_ptr<const quant::Quantizer> quantizer);
  ~GraphCore();

  // The index's operations, as HierarchicalGraphIndex documents them.
  void remove(const RecordID& id) noexcept;
  std::vector<IndexHit> search(std::span<const float> query, std::size_t k) const;
  std::size_t size() const noexcept;
  std::string_view type_name() const noexcept;
  void vacuum();
  std::size_t pending_removals() const noexcept { return graph_.removals(); }
  void prepare_insert(const RecordID& id, std::span<const float> vector);
  void commit_insert() noexcept;
  void cancel_insert() noexcept;
  void begin_bulk_insert();
  void end_bulk_insert() noexcept;
  void begin_batch(std::size_t operations);
  void end_batch() noexcept;
  void rollback_batch() noexcept;
  ExportResult export_snapshot() const;
  ImportResult import_snapshot(const IndexSnapshot& snapshot);

  // Read-only introspection. A node number out of range raises
  // std::out_of_range.
  std::size_t node_count() const noexcept { return graph_.ids.size(); }
  std::int32_t entry_point() const noexcept { return graph_.entry_point; }
  std::int32_t max_level() const noexcept { return graph_.max_level; }
  std::int32_t node_level(std::uint32_t node) const { return graph_.levels.at(node); }
  // The level the next insertion draws. A copy or near-copy is stored at
  // level 0, yet a near-copy's search for its head starts from the level
  // it drew.
  std::int32_t next_level() const {
    std::mt19937 rng = rng_;
    return random_level(rng);
  }
  bool is_tombstone(std::uint32_t node) const;
  const RecordID& node_id(std::uint32_t node) const { return graph_.ids.at(node); }
  // Neighbours of `node` on `layer` (0 <= layer <= node_level(node)).
  std::vector<std::uint32_t> neighbours(std::uint32_t node, std::int32_t layer) const;
  // The head of the node's group of copies and near-copies: the node itself
  // for a node linked into the graph; for a later member the group's first
  // node.
  std::uint32_t group_head(std::uint32_t node) const;
  // The nodes a walk of a head's group meets: the head, then its copies that
  // are not removed, in node order, then its near-copies likewise.
  std::vector<std::uint32_t> group_ring(std::uint32_t head) const;
  // Members of groups, over all groups, that are neither heads nor removed.
  std::size_t group_members() const noexcept { return graph_.groups.live_members(); }
  // Whether the node joined its group as a near-copy rather than a copy.
  bool is_near_copy(std::uint32_t node) const;
  // Near-copies the calling thread's last search scored on their own (one
  // for each run of a content it reached); a test's measure of its work.
  static std::size_t near_copies_scored() noexcept { return near_scorings; }
  // Near-copies the calling thread's last search offered as hits, scored or
  // not: at most k for each run of a content it reached.
  static std::size_t near_copy_steps() noexcept { return near_steps; }
  // Group changes recorded for an open batch's rollback; 0 outside a batch.
  std::size_t group_changes_recorded() const noexcept { return graph_.groups.recorded(); }
  double level_mult() const noexcept { return level_mult_; }

  class Probe;
  struct InsertPlan;

 private:
  // Everything a compaction or an import replaces, so that a rebuild can be
  // made aside and swapped in whole.
  struct Graph {
    AlignedVector<float> rows;        // raw mode: node n at [n*dim, (n+1)*dim)
    std::vector<std::uint8_t> codes;  // quantized mode: node n at [n*w, (n+1)*w)
    std::vector<RecordID> ids;
    std::vector<std::int32_t> levels;
    // Layer 0: node n's slot is the cap0 + 1 entries from n * (cap0 + 1): the
    // count, then the neighbours.
    AlignedVector<std::uint32_t> level0;
    std::size_t cap0 = 0;  // neighbours a layer-0 slot can hold
    // Layers >= 1: node n's layer l slot (same shape, capU + 1 entries) starts
    // at upper[upper_at[n] + (l - 1) * (capU + 1)].
    std::vector<std::uint32_t> upper;
    std::vector<std::size_t> upper_at;
    std::size_t capU = 0;  // neighbours an upper slot can hold
    NodeTable node_of;
    // Groups of copies and near-copies, which nodes are removed (the only
    // record of the tombstones), and the head of each group by its content.
    CopyGroups groups;
    std::int32_t entry_point = -1;
    std::int32_t max_level = -1;
    // Dot product, layer 0, per node: how many of the farthest entries of
    // its list (as stored, nearest first) a cut-back found that no entry
    // nearer to the node covers, so that the next one weighs those only
    // against the entry it takes. Only a cache of what cut-backs found: a
    // list written any other way loses its count, and a graph built or taken
    // back anew starts with none. One a node, appended as each is committed
    // and cut with the nodes by a rollback; empty under the other metrics,
    // whose cut-backs scan without it.
    std::vector<std::uint8_t> uncovered_tail;

    std::size_t node_count() const noexcept { return ids.size(); }
    std::size_t uncovered(std::uint32_t node) const noexcept {
      return node < uncovered_tail.size() ? uncovered_tail[node] : 0;
    }
    void forget_uncovered(std::uint32_t node) noexcept {
      if (node < uncovered_tail.size()) uncovered_tail[node] = 0;
    }
    // Tombstones: the groups' removed flags are the one record of them.
    std::size_t removals() const noexcept { return groups.removed_nodes(); }
    // Inline: the layer searches call this once per expanded node.
    const std::uint32_t* list(std::uint32_t node, std::int32_t layer) const noexcept {
      if (layer == 0) return level0.data() + static_cast<std::size_t>(node) * (cap0 + 1);
      return upper.data() + upper_at[node] + static_cast<std::size_t>(layer - 1) * (capU + 1);
    }
    std::uint32_t* list(std::uint32_t node, std::int32_t layer) noexcept {
      return const_cast<std::uint32_t*>(std::as_const(*this).list(node, layer));
    }
  };

  // The probe tables a run of insertions keeps, for the nodes it has weighed
  // so far: node n's partial table at [slot[n] * width, (slot[n] + 1) *
  // width) of `tables` when slot[n] is not kNoNode. An entry depends on the
  // node's code alone, which never changes, so it stays valid while the graph
  // grows; only a new graph reuses node numbers, and it gets new tables.
  // Only rotated codecs keep one: there a node's table costs two d x d
  // products, elsewhere about as much as copying it out of the cache.
  struct ProbeTableCache {
    std::size_t width = 0;  // floats per table, fixed by the first one
    std::vector<float> tables;
    std::vector<std::uint32_t> slot;
  };

  // What an open batch needs to take itself back. Nodes are only appended
  // and neighbour lists only rewritten, so it keeps the sizes and scalars of
  // the graph at the start, each older node's lists as they were before the
  // batch first wrote one of them and the node each new node's id named
  // before; the groups record their own changes, removals included. A
  // compaction within the batch hands the graph it replaces over to
  // `replaced` whole, and nothing after it is recorded.
  struct Batch {
    std::size_t nodes = 0;
    std::int32_t entry_point = -1;
    std::int32_t max_level = -1;
    std::mt19937 rng;
    std::vector<bool> saved;  // per older node: its lists are in `lists`
    // Per saved node: its number, then per layer 0..level the count and the
    // neighbours.
    std::vector<std::uint32_t> lists;
    std::vector<std::uint32_t> prior_node;  // per new node, in order; kNoNode: no entry
    std::optional<Graph> replaced;
  };

  std::int32_t random_level(std::mt19937& rng) const;
  std::size_t max_neighbours(std::int32_t layer) const noexcept;
  std::span<const float> vector_of(const Graph& g, std::uint32_t node) const noexcept;
  std::span<const std::uint8_t> code_of(const Graph& g, std::uint32_t node) const noexcept;
  std::vector<float> reconstruct(const Graph& g, std::uint32_t node) const;
  // reconstruct() without the copy in raw mode; decodes into `buffer` else.
  std::span<const float> node_vector(const Graph& g, std::uint32_t node,
                                     std::vector<float>& buffer) const;
  std::uint32_t greedy_closest(const Graph& g, const Probe& probe, std::uint32_t entry,
                               std::int32_t layer) const;
  // Best-first search of one layer for the ef nodes nearest the probe. With
  // kLiveOnly, groups that do not stand are walked but kept out of the
  // results, so they neither take a place among the ef nor bound the search.
  // With kPassed, every head with near-copies that the search scored but
  // does not return goes to `passed` too (their members may still be
  // nearer); without, the loop carries no test for it. With kCopies, a
  // group takes as many of the ef places as it holds records to return at
  // its head's distance (head and copies, at least one), as ef nodes of
  // their own would.
  template <bool kLiveOnly, bool kPassed = false, bool kCopies = false>
  void search_layer(const Graph& g, const Probe& probe, std::uint32_t entry, std::size_t ef,
                    std::int32_t layer, std::vector<Candidate>& out,
                    std::vector<Candidate>* passed = nullptr) const;
  // Descends and searches every layer of the new node and plans its links;
  // for a raw vector the layer-0 search finds to be a near-copy, sets
  // head_to_join, near and reach and plans the links its head takes instead.
  void plan_links(const Graph& g, const Probe& probe, std::span<const float> vector,
                  std::span<const std::uint8_t> code, std::int32_t level, InsertPlan& plan) const;
  // The new node's neighbours on one layer, into the plan's last layer, and
  // the order of the candidates they were weighed in (`candidates`, or
  // ranked by floor).
  const std::vector<Candidate>& select_neighbours(const Graph& g, std::uint32_t node,
                                                  const std::vector<Candidate>& candidates,
                                                  std::int32_t layer, std::size_t max_nb,
                                                  std::span<const float> vector,
                                                  InsertPlan& plan) const;
  // Neighbour selection and reverse links of the new node on one layer,
  // planned against the current graph (the new node's vector or code is
  // passed since it is not stored yet).
  void connect(const Graph& g, std::uint32_t node, const std::vector<Candidate>& candidates,
               std::int32_t layer, std::size_t max_nb, std::span<const float> vector,
               std::span<const std::uint8_t> code, InsertPlan& plan) const;
  struct RankedCandidate {
    double rank;
    Candidate c;
  };
  // The new node's distances the layer search found (graph_links.cpp).
  class CandidateDistances;
  // in[0, count) (distances from one node) into `out`, stably ordered by
  // rank: a node's distance, or for a head with near-copies the floor of its
  // members' distances from that node, of the length `length` gives
  // (member_distance_floor; the distance where that is NaN). NaN ranks last.
  // `joined` ranks with at least `joined_reach` (the head a near-copy is
  // about to join). False, leaving `out` alone, when no head there has
  // near-copies: the order stays.
  bool rank_by_floor(const Graph& g, const Candidate* in, std::size_t count,
                     const std::function<double()>& length, std::vector<Candidate>& out,
                     std::vector<RankedCandidate>& scratch, std::uint32_t joined = kNoNode,
                     float joined_reach = 0.0f) const;
  // One near-copy per content of s's group (none without near-copies), or
  // false and none past `most` contents.
  bool listed_members(const Graph& g, std::uint32_t s, std::vector<std::uint32_t>& members,
                      std::size_t most) const;
  // The reverse link of `entry` (the new node, numbered past the graph, or a
  // stored head) in s's list on `layer`: appended, or the list cut back with
  // `entry` in it (by_floor: ranked as rank_by_floor does), noted in the
  // plan's last layer. `known` (or null) holds the new node's distances.
  void plan_reverse_link(const Graph& g, std::uint32_t s, std::int32_t layer, std::size_t max_nb,
                         std::uint32_t entry, bool by_floor, std::span<const float> vector,
                         std::span<const std::uint8_t> code, const CandidateDistances* known,
                         InsertPlan& plan, std::uint32_t joined = kNoNode,
                         float joined_reach = 0.0f) const;
  // The head's layer-0 list as a near-copy joining its group would leave it,
  // planned in the near-copy's plan, or nothing.
  void plan_head_relist(const Graph& g, std::uint32_t head, std::span<const float> vector,
                        InsertPlan& plan) const;
  // Turns the layer-0 selection (the plan's one layer) of a raw vector found
  // to be a near-copy of plan.head_to_join into links to that head from the
  // nodes it selected.
  void plan_head_links(const Graph& g, std::span<const float> vector, InsertPlan& plan) const;
  // Whether one of nodes[0, count) is strictly nearer to p than `reach`,
  // scoring the first `first` together and then eight at a time.
  bool occluded(const Probe& p, const std::uint32_t* nodes, std::size_t count, float reach,
                std::size_t first, InsertPlan& plan) const;
  // The probe of the new node as if it were stored.
  Probe pending_probe(const Graph& g, std::span<const float> vector,
                      std::span<const std::uint8_t> code, InsertPlan& plan) const;
  // The head of the group whose content is that of the planned node, else
  // the newest near-copy of a run with it, else kNoNode.
  std::uint32_t find_group(const Graph& g, const InsertPlan& plan) const noexcept;
  // The first node of `found` (the new raw vector's layer-0 search, nearest
  // first) of which the vector is a near-copy, or kNoNode; `reach` is then
  // the member_reach of the vector in that node's group.
  std::uint32_t find_near_copy(const Graph& g, std::span<const float> vector,
                               const std::vector<Candidate>& found, float& reach) const noexcept;
  // Appends the k nearest of the live members of the groups in `found`
  // (sorted nearest first) and of the near-copies of the groups in `passed`
  // (heads the search scored but does not return), nearest first and by node
  // at equal distances: copies at their head's distance, near-copies at
  // their own from the probe, scored only where they could place.
  void collect_group_hits(const Graph& g, const Probe& probe, std::span<const float> query,
                          const std::vector<Candidate>& found,
                          const std::vector<Candidate>& passed, std::size_t k,
                          std::vector<IndexHit>& hits) const;
  // Whether this graph keeps probe tables for a run of insertions.
  bool caches_probe_tables() const noexcept;
  void reserve_for_insert(Graph& g, std::int32_t level) const;
  // The fallible half of an insertion into `g` with its level drawn from
  // `rng`: encodes, plans every link and reserves every byte the commit will
  // write. On an exception `g` and `rng` are left as they were; on success
  // only capacities of `g` have changed.
  void plan_insert(Graph& g, std::mt19937& rng, const RecordID& id, std::span<const float> vector,
                   InsertPlan& plan) const;
  // Writes a planned insertion; `g` must not have changed since the plan but
  // for removals.
  void commit_planned(Graph& g, InsertPlan& plan) const noexcept;
  // Inserts without any check: plan_insert then commit_planned. `tables`,
  // when given, holds probe tables for a run of insertions into `g`.
  void insert_unchecked(Graph& g, std::mt19937& rng, const RecordID& id,
                        std::span<const float> vector, ProbeTableCache* tables = nullptr) const;
  Probe node_probe(const Graph& g, std::uint32_t node, InsertPlan& plan) const;
  void reset_layout(Graph& g) const;
  // Forgets the prepared insertion and gives its level draw back.
  void drop_prepared() noexcept;
  ContentKeys content_keys(const Graph& g) const noexcept;
  // The automatic compaction: vacuum, a failure leaving it pending.
  void compact_best_effort() noexcept;
  // Batch records. save_lists_of saves, before the commit writes them, the
  // lists of older nodes that the planned insertion rewrites; note_insert
  // notes the node the new node's id named.
  void save_lists_of(const InsertPlan& plan);
  void save_lists(std::uint32_t node);
  void note_insert(const RecordID& id) noexcept;
  // Installs a rebuilt graph; an open batch keeps the one it replaces.
  void replace_graph(Graph&& rebuilt) noexcept;
  // Takes the records of a rebuild, in order.
  using RecordSink = std::function<void(const RecordID&, std::span<const float>)>;
  // Replaces the graph by one of the `count` records that `feed` hands to the
  // sink it is given, built aside with its own copy of the level generator
  // and swapped in with it only once `feed` has returned: should anything
  // throw part-way (memory, a codec error), the graph and the generator are
  // as they were. Drops a prepared insertion first, since it was planned
  // against the graph replaced. Old and new storage coexist meanwhile.
  void rebuild(std::size_t count, const std::function<void(const RecordSink&)>& feed);
  void forget_probe_tables() noexcept;

  static thread_local std::size_t near_scorings;
  static thread_local std::size_t near_steps;

  Metric metric_;
  std::uint16_t dimension_;
  GraphParams params_;
  std::shared_ptr<const quant::Quantizer> quantizer_;
  std::size_t code_width_;
  double level_mult_;
  Graph graph_;
  std::mt19937 rng_;
  // The insertion prepare_insert planned (kept allocated between insertions
  // so its buffers are reused), whether it waits for its commit, and whether
  // a removal put off its compaction meanwhile.
  std::unique_ptr<InsertPlan> prepared_;
  bool prepared_active_ = false;
  bool compaction_deferred_ = false;
  // Between begin_bulk_insert and end_bulk_insert, for a rotated codec.
  std::unique_ptr<ProbeTableCache> bulk_tables_;
  std::unique_ptr<Batch> batch_;  // set while a batch is open
};

// What an insertion will write, worked out before anything is written.
struct GraphCore::InsertPlan {
  struct Layer {
    std::int32_t layer = 0;
    // The new node's list on this layer; the first pruned_at.size() of it
    // are the ones whose lists the plan weighs.
    std::vector<std::uint32_t> selected;
    // For each of those s: offset into `pruned` of its replacement list (its
    // length, then its entries), kAppend when the new node just goes at the
    // end of s's list, or kNoLink when s's list stays as it is.
    std::vector<std::size_t> pruned_at;
  };
  static constexpr std::size_t kAppend = SIZE_MAX;
  static constexpr std::size_t kNoLink = SIZE_MAX - 1;
  // The new node: its record, number and level, its row (raw mode) or code
  // (quantized mode), and the level generator as it was before the draw.
  RecordID id;
  std::uint32_t node = 0;
  std::int32_t level = 0;
  // The head of the group the node joins, or the near-copy whose run it
  // joins, or kNoNode when it is linked into the graph as a head of its own;
  // whether it joins as a near-copy (then `layers` lists the nodes that take
  // the head, not the node).
  std::uint32_t head_to_join = kNoNode;
  bool near = false;
  float reach = 0.0f;  // a near-copy's member_reach
  std::vector<float> row;
  std::vector<std::uint8_t> code;
  std::mt19937 rng_before;
  std::vector<Layer> layers;  // from the top layer down
  std::vector<std::uint32_t> pruned;
  // Layer 0, per list it rewrites: the node, then how many of its farthest
  // entries the cut-back found uncovered.
  std::vector<std::uint32_t> uncovered;
  // Scratch of the planning.
  std::vector<Candidate> found;
  std::vector<std::vector<Candidate>> upper_found;  // per layer from 1: its search's nodes
  std::vector<float> dists;
  std::vector<float> member_dists;     // a list scored from one near-copy of its owner
  std::vector<std::uint32_t> members;  // the near-copies its owner stands with
  // Layer 0 while near-copies exist: the selected nodes and the near-copies
  // that stand with them in the selection's occlusion test.
  std::vector<std::uint32_t> occluders;
  std::vector<Candidate> scored;
  std::vector<float> decoded;
  std::vector<std::uint32_t> ranked;    // a full list, nearest to its owner first
  std::vector<std::uint32_t> unscored;  // nodes still to be scored against one probe
  std::vector<std::uint32_t> standing;  // candidates no selected node occludes, by position
  std::vector<char> unlisted;  // per standing candidate: occluded by unlisting nodes alone
  std::vector<std::uint32_t> occluder_heads;  // per occluder: the selected node it stands with
  std::vector<char> tied;               // per place in `scored`: a tie the list gives up
  // Layer 0 while near-copies exist: the candidates and a cut-back's entries
  // ranked with their groups' floors.
  std::vector<Candidate> by_floor;
  std::vector<Candidate> ranked_scored;
  std::vector<RankedCandidate> floors;
  std::vector<std::uint32_t> around;  // a near-copy's selection on layer 0
  // Quantized mode: the new node's partial table, made on first use.
  std::vector<float> pending_table;
  // The probe tables of a run of insertions into this graph, or null.
  ProbeTableCache* tables = nullptr;
};

}  // namespace tulvo::detail

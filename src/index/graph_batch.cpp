// Undoable batches of the graph index. While a batch is open the graph only
// grows: nodes are appended, neighbour lists of older nodes rewritten,
// nodes removed, ids pointed at new nodes and groups joined or left, or a
// compaction replaces the graph whole. The batch records each of these
// (lists before their first rewrite only; the groups record their own
// changes as they make them, removals included, so the tombstone count they
// keep comes back with them), and taking it back undoes them newest first
// and cuts the new nodes off. What allocates happens while an insertion is
// prepared (the older lists it rewrites are saved then) or when the batch
// begins (room for everything else), so the noexcept steps (commit, remove,
// compaction) only write into room reserved for them.
#include <algorithm>
#include <memory>
#include <type_traits>

#include "graph_core.hpp"
#include "index_order.hpp"

namespace tulvo::detail {

void GraphCore::begin_batch(std::size_t operations) {
  cancel_insert();
  auto batch = std::make_unique<Batch>();
  const Graph& g = graph_;
  batch->nodes = g.node_count();
  batch->entry_point = g.entry_point;
  batch->max_level = g.max_level;
  batch->rng = rng_;
  batch->saved.assign(g.node_count(), false);
  batch->prior_node.reserve(operations);
  // Each insertion may join a group and each removal leave one.
  graph_.groups.record(operations > SIZE_MAX / 2 ? SIZE_MAX : 2 * operations);
  batch_ = std::move(batch);
}

void GraphCore::save_lists(std::uint32_t node) {
  Batch& b = *batch_;
  // New nodes are cut off whole, and after a compaction the graph the batch
  // started from is kept whole.
  if (b.replaced || node >= b.nodes || b.saved[node]) return;
  const Graph& g = graph_;
  std::size_t words = 1;
  for (std::int32_t layer = 0; layer <= g.levels[node]; ++layer)
    words += 1 + g.list(node, layer)[0];
  reserve_more(b.lists, words);  // the only allocation
  b.lists.push_back(node);
  for (std::int32_t layer = 0; layer <= g.levels[node]; ++layer) {
    const std::uint32_t* l = g.list(node, layer);
    b.lists.insert(b.lists.end(), l, l + 1 + l[0]);
  }
  b.saved[node] = true;
}

// Every list commit_planned rewrites besides the new node's own: an open
// batch must hold the older ones as they were before it wrote any of them.
void GraphCore::save_lists_of(const InsertPlan& plan) {
  for (const InsertPlan::Layer& pl : plan.layers) {
    for (std::size_t i = 0; i < pl.pruned_at.size(); ++i)
      if (pl.pruned_at[i] != InsertPlan::kNoLink) save_lists(pl.selected[i]);
  }
}

void GraphCore::note_insert(const RecordID& id) noexcept {
  if (!batch_ || batch_->replaced) return;
  const Graph& g = graph_;
  batch_->prior_node.push_back(g.node_of.find(id, RecordKeys{g.ids}));  // room reserved
}

void GraphCore::replace_graph(Graph&& rebuilt) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<Graph>);
  if (batch_ && !batch_->replaced) batch_->replaced.emplace(std::move(graph_));
  graph_ = std::move(rebuilt);
  forget_probe_tables();
}

// Node numbers now name other nodes: the tables of a run of insertions start
// afresh (moving an empty one in allocates nothing).
void GraphCore::forget_probe_tables() noexcept {
  if (bulk_tables_) *bulk_tables_ = ProbeTableCache{};
}

void GraphCore::end_batch() noexcept {
  // After a compaction in the batch the graph is a new one that never
  // recorded; the one that did goes with the batch.
  graph_.groups.commit_record();
  batch_.reset();
}

void GraphCore::rollback_batch() noexcept {
  if (!batch_) return;
  drop_prepared();
  Batch& b = *batch_;
  if (b.replaced) graph_ = std::move(*b.replaced);
  Graph& g = graph_;
  // 1. The older nodes' lists as they were (slots may have widened since;
  //    the lists fit all the same).
  for (std::size_t at = 0; at < b.lists.size();) {
    const std::uint32_t node = b.lists[at++];
    for (std::int32_t layer = 0; layer <= g.levels[node]; ++layer) {
      const std::uint32_t count = b.lists[at];
      std::copy_n(b.lists.data() + at, count + 1, g.list(node, layer));
      at += 1 + count;
    }
  }
  // 2. Each new node's id back to the node it named before, newest first, so
  //    that an id placed twice ends where it started.
  for (std::size_t i = b.prior_node.size(); i-- > 0;) {
    const auto node = static_cast<std::uint32_t>(b.nodes + i);
    const std::uint32_t prior = b.prior_node[i];
    if (prior == kNoNode) {
      g.node_of.erase(node, RecordKeys{g.ids});
    } else {
      g.node_of.assign(prior, RecordKeys{g.ids});
    }
  }
  // 3. Every join, removal and new head of the groups undone, newest first,
  //    and with the removals the tombstone count (the content table still
  //    reads the new nodes' rows and codes here).
  g.groups.rollback(b.nodes, content_keys(g));
  // 4. The new nodes cut off (shrinking allocates nothing).
  const std::size_t n = b.nodes;
  if (quantizer_) {
    g.codes.resize(n * code_width_);
  } else {
    g.rows.resize(n * dimension_);
  }
  if (n < g.upper_at.size()) g.upper.resize(g.upper_at[n]);
  g.upper_at.resize(n);
  g.level0.resize(n * (g.cap0 + 1));
  // The lists taken back were not weighed as they now stand. Only cut: the
  // counts are empty under the metrics that keep none, and growing them
  // here would allocate.
  if (n < g.uncovered_tail.size()) g.uncovered_tail.resize(n);
  std::fill(g.uncovered_tail.begin(), g.uncovered_tail.end(), 0);
  g.ids.resize(n);
  g.levels.resize(n);
  g.entry_point = b.entry_point;
  g.max_level = b.max_level;
  rng_ = b.rng;
  compaction_deferred_ = false;
  batch_.reset();
  // The cut-off nodes' numbers will be given to others.
  forget_probe_tables();
}

}  // namespace tulvo::detail

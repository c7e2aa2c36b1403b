// Graph removal (tombstones), compaction, and the failure-atomic rebuild
// that a compaction and an import (graph_snapshot.cpp) share: the new graph
// is built aside, with its own copy of the level generator, and both are
// swapped in only once every node is inserted, so a failure part-way
// (memory, a codec error) leaves the old graph untouched. The price is that
// old and new storage coexist during the rebuild.
#include <algorithm>
#include <functional>
#include <span>
#include <vector>

#include "graph_core.hpp"
#include "index_order.hpp"

namespace tulvo::detail {

void GraphCore::remove(const RecordID& id) noexcept {
  Graph& g = graph_;
  const std::uint32_t node = g.node_of.find(id, RecordKeys{g.ids});
  if (node == kNoNode) return;
  if (g.groups.removed(node)) return;
  // The tombstone is the removal; nothing below undoes it (the caller may
  // already have logged the erase). A member leaves its group's ring, so no
  // seek walks it again; a head stays, standing for the members it has. An
  // open batch's rollback finds the removal in the groups' record.
  g.groups.leave(node, content_keys(g));
  if (!graph_should_compact(params_.compaction_ratio, g.removals(), g.node_count())) return;
  if (prepared_active_) {
    compaction_deferred_ = true;
    return;
  }
  compact_best_effort();
}

void GraphCore::compact_best_effort() noexcept {
  compaction_deferred_ = false;
  try {
    vacuum();
  } catch (...) {
    // vacuum changed nothing: the tombstones stay counted and the next
    // removal that finds the ratio reached (or an explicit vacuum) tries again.
  }
}

void GraphCore::vacuum() {
  // Like every mutation, a vacuum drops a prepared insertion, even with
  // nothing to compact.
  drop_prepared();
  const Graph& old = graph_;
  if (old.removals() == 0) return;
  rebuild(old.node_count() - old.removals(), [&](const RecordSink& add) {
    std::vector<float> decoded;
    for (std::uint32_t n = 0; n < old.node_count(); ++n) {
      if (old.groups.removed(n)) continue;
      // Quantized survivors are decoded and re-encoded on insertion.
      add(old.ids[n], node_vector(old, n, decoded));
    }
  });
}

void GraphCore::rebuild(std::size_t count, const std::function<void(const RecordSink&)>& feed) {
  drop_prepared();  // before the generator is copied: it gives its draw back
  Graph fresh;
  reset_layout(fresh);
  std::mt19937 rng = rng_;
  fresh.node_of.reserve(count, RecordKeys{fresh.ids});
  ProbeTableCache tables;
  ProbeTableCache* cache = caches_probe_tables() ? &tables : nullptr;
  feed([&](const RecordID& id, std::span<const float> vector) {
    insert_unchecked(fresh, rng, id, vector, cache);
  });
  replace_graph(std::move(fresh));
  rng_ = rng;
}

}  // namespace tulvo::detail

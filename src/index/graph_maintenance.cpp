// Graph removal (tombstones), compaction, and snapshot export and import.
//
// A compaction or an import builds the new graph aside, with its own copy of
// the level generator, and swaps both in only once every node is inserted:
// a failure part-way (memory, a codec error) leaves the old graph untouched.
// The price is that old and new storage coexist during the rebuild.
#include <algorithm>

#include "index_order.hpp"
#include "tulvo/index.hpp"

namespace tulvo {

using detail::kNoNode;

void HierarchicalGraphIndex::remove(const RecordID& id) noexcept {
  Graph& g = graph_;
  const std::uint32_t node = g.node_of.find(id, detail::RecordKeys{g.ids});
  if (node == kNoNode) return;
  if (g.tombstones[node]) return;
  // The tombstone is the removal; nothing below undoes it (the caller may
  // already have logged the erase). A member leaves its group's ring, so no
  // seek walks it again; a head stays, standing for the members it has.
  g.tombstones[node] = true;
  ++g.removals;
  g.groups.remove(node);
  note_tombstone(node);
  if (!graph_should_compact(params_.compaction_ratio, g.removals, g.node_count())) return;
  if (prepared_active_) {
    compaction_deferred_ = true;
    return;
  }
  compact_best_effort();
}

void HierarchicalGraphIndex::compact_best_effort() noexcept {
  compaction_deferred_ = false;
  try {
    vacuum();
  } catch (...) {
    // vacuum changed nothing: the tombstones stay counted and the next
    // removal that finds the ratio reached (or an explicit vacuum) tries again.
  }
}

void HierarchicalGraphIndex::vacuum() {
  // A prepared insertion was planned against the graph about to be replaced.
  drop_prepared();
  const Graph& old = graph_;
  if (old.removals == 0) return;
  Graph fresh;
  reset_layout(fresh);
  std::mt19937 rng = rng_;
  fresh.node_of.reserve(old.node_count() - old.removals, detail::RecordKeys{fresh.ids});
  std::vector<float> decoded;
  ProbeTableCache tables;
  ProbeTableCache* cache = caches_probe_tables() ? &tables : nullptr;
  for (std::uint32_t n = 0; n < old.node_count(); ++n) {
    if (old.tombstones[n]) continue;
    // Quantized survivors are decoded and re-encoded on insertion.
    insert_unchecked(fresh, rng, old.ids[n], node_vector(old, n, decoded), cache);
  }
  replace_graph(std::move(fresh));
  rng_ = rng;
}

ExportResult HierarchicalGraphIndex::export_snapshot() const {
  const Graph& g = graph_;
  IndexSnapshot s;
  s.kind = IndexSnapshotKind::graph;
  s.metric = metric_;
  s.dimension = dimension_;
  const std::size_t live = g.node_count() - g.removals;
  s.ids.reserve(live);
  s.vectors.reserve(live * dimension_);
  std::vector<std::uint8_t> codes;
  if (quantizer_) codes.reserve(live * code_width_);
  for (std::uint32_t n = 0; n < g.node_count(); ++n) {
    if (g.tombstones[n]) continue;
    s.ids.push_back(g.ids[n]);
    if (quantizer_) {
      const std::vector<float> v = reconstruct(g, n);
      s.vectors.insert(s.vectors.end(), v.begin(), v.end());
    } else {
      const std::span<const float> v = vector_of(g, n);
      s.vectors.insert(s.vectors.end(), v.begin(), v.end());
    }
    if (quantizer_) {
      const std::span<const std::uint8_t> c = code_of(g, n);
      codes.insert(codes.end(), c.begin(), c.end());
    }
  }
  if (quantizer_) {
    PqSnapshot pq;
    pq.codec = quantizer_->codec();
    pq.pq_dim = static_cast<std::uint32_t>(code_width_);
    pq.pq_bits = 0;
    pq.codes = std::move(codes);
    s.pq = std::move(pq);
  }
  return ExportResult::success(std::move(s));
}

ImportResult HierarchicalGraphIndex::import_snapshot(const IndexSnapshot& s) {
  if (s.dimension != dimension_)
    return ImportResult::failure("snapshot dimension does not match HierarchicalGraphIndex");
  if (s.metric != metric_)
    return ImportResult::failure("snapshot metric does not match HierarchicalGraphIndex");
  if (!detail::row_major_shape(s.vectors.size(), s.dimension, s.ids.size()))
    return ImportResult::failure("snapshot vector payload is not row-major graph index data");

  drop_prepared();
  Graph fresh;
  reset_layout(fresh);
  std::mt19937 rng = rng_;
  fresh.node_of.reserve(s.ids.size(), detail::RecordKeys{fresh.ids});
  ProbeTableCache tables;
  ProbeTableCache* cache = caches_probe_tables() ? &tables : nullptr;
  for (std::size_t i = 0; i < s.ids.size(); ++i) {
    insert_unchecked(fresh, rng, s.ids[i],
                     std::span<const float>(s.vectors.data() + i * dimension_, dimension_),
                     cache);
  }
  replace_graph(std::move(fresh));
  rng_ = rng;
  return ImportResult::success();
}

}  // namespace tulvo

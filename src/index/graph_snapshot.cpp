// Graph index snapshots: export of the live nodes, and import, which builds
// the new graph aside with its own copy of the level generator and swaps both
// in only once every node is inserted.
#include "graph_core.hpp"
#include "index_order.hpp"

namespace tulvo::detail {

ExportResult GraphCore::export_snapshot() const {
  const Graph& g = graph_;
  IndexSnapshot s;
  s.kind = IndexSnapshotKind::graph;
  s.metric = metric_;
  s.dimension = dimension_;
  const std::size_t live = g.node_count() - g.removals();
  s.ids.reserve(live);
  s.vectors.reserve(live * dimension_);
  std::vector<std::uint8_t> codes;
  if (quantizer_) codes.reserve(live * code_width_);
  for (std::uint32_t n = 0; n < g.node_count(); ++n) {
    if (g.groups.removed(n)) continue;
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

ImportResult GraphCore::import_snapshot(const IndexSnapshot& s) {
  if (s.dimension != dimension_)
    return ImportResult::failure("snapshot dimension does not match HierarchicalGraphIndex");
  if (s.metric != metric_)
    return ImportResult::failure("snapshot metric does not match HierarchicalGraphIndex");
  if (!row_major_shape(s.vectors.size(), s.dimension, s.ids.size()))
    return ImportResult::failure("snapshot vector payload is not row-major graph index data");

  drop_prepared();
  Graph fresh;
  reset_layout(fresh);
  std::mt19937 rng = rng_;
  fresh.node_of.reserve(s.ids.size(), RecordKeys{fresh.ids});
  ProbeTableCache tables;
  ProbeTableCache* cache = caches_probe_tables() ? &tables : nullptr;
  for (std::size_t i = 0; i < s.ids.size(); ++i) {
    insert_unchecked(fresh, rng, s.ids[i],
                     std::span<const float>(s.vectors.data() + i * dimension_, dimension_), cache);
  }
  replace_graph(std::move(fresh));
  rng_ = rng;
  return ImportResult::success();
}

}  // namespace tulvo::detail

// Graph index snapshots: export of the live nodes, and import, which checks
// the snapshot and then rebuilds the graph from it as a compaction does
// (GraphCore::rebuild): aside, swapped in only once every node is inserted.
#include "graph_core.hpp"
#include "index_order.hpp"

namespace tulvo::detail {

// Export walks nodes in ascending number and skips removed ones, so the i-th id, float row and
// code all describe the same record. Import goes the other way: it checks the shape, then feeds
// ids and float rows to rebuild, which replaces the whole current graph. It reads only the floats,
// never the exported codes.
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
      // Quantized nodes export their decoded values, so these floats approximate the vectors first
      // inserted.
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
  // With dimension 4 and 3 ids only 12 floats pass; this keeps each row's span below inside the
  // payload.
  if (!row_major_shape(s.vectors.size(), s.dimension, s.ids.size()))
    return ImportResult::failure("snapshot vector payload is not row-major graph index data");

  // The checks above return before anything changes; an exception from here on reaches the caller
  // instead of becoming a failure result.
  rebuild(s.ids.size(), [&](const RecordSink& add) {
    for (std::size_t i = 0; i < s.ids.size(); ++i)
      add(s.ids[i], std::span<const float>(s.vectors.data() + i * dimension_, dimension_));
  });
  return ImportResult::success();
}

}  // namespace tulvo::detail

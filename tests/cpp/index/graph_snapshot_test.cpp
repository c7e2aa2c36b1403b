// Graph index snapshots: the default snapshot, the order of the import's
// checks, round trips between index kinds, and empty exports.
#include <gtest/gtest.h>

#include <vector>

#include "graph_core.hpp"
#include "index/index_helpers.hpp"
#include "tulvo/index.hpp"

namespace tulvo {
namespace {

using test::clustered;
using test::marked_id;
using test::ratio;
using test::row;
using test::TinyCodec;

TEST(Snapshots, DefaultSnapshot) {
  const IndexSnapshot s;
  EXPECT_EQ(s.kind, IndexSnapshotKind::unknown);
  EXPECT_EQ(s.metric, Metric::cosine);
  EXPECT_EQ(s.dimension, 0);
  EXPECT_TRUE(s.ids.empty());
  EXPECT_TRUE(s.vectors.empty());
  EXPECT_FALSE(s.ivf.has_value());
  EXPECT_FALSE(s.pq.has_value());
  const PqSnapshot pq;
  EXPECT_EQ(pq.codec, quant::CodecId::pq);
  EXPECT_EQ(pq.pq_bits, 0u);
  const IvfSnapshot ivf;
  EXPECT_EQ(ivf.n_lists, 0u);
  // Pins the enumerator's number, which would shift if a kind were inserted before it.
  EXPECT_EQ(static_cast<int>(IndexSnapshotKind::gpu_distributed), 8);

  // Importing it into an index of dimension 0 and metric cosine empties it.
  ExactIndex exact(Metric::cosine, 0, nullptr);
  // A vector of no components is a valid record at dimension 0. It gives the import something to
  // clear, so the size of 0 below means something.
  exact.insert(marked_id(1), std::vector<float>{});
  EXPECT_TRUE(exact.import_snapshot(s).has_value());
  EXPECT_EQ(exact.size(), 0u);
  HierarchicalGraphIndex graph(Metric::cosine, 0, GraphParams{}, nullptr);
  graph.insert(marked_id(1), std::vector<float>{});
  EXPECT_TRUE(graph.import_snapshot(s).has_value());
  EXPECT_EQ(graph.size(), 0u);
  // The import must also reset the entry point, or the graph would go on pointing at a node that
  // is gone.
  EXPECT_EQ(detail::core_of(graph).entry_point(), -1);
}

TEST(Snapshots, ImportChecksInOrder) {
  ExactIndex exact(Metric::euclidean, 4, nullptr);
  HierarchicalGraphIndex graph(Metric::euclidean, 4, GraphParams{}, nullptr);
  exact.insert(marked_id(1), std::vector<float>{1, 2, 3, 4});
  graph.insert(marked_id(1), std::vector<float>{1, 2, 3, 4});
  struct Case {
    Metric metric;
    std::uint16_t dimension;
    std::size_t floats;  // with 3 ids
    const char* exact_error;
    const char* graph_error;
  };
  // The first case has both dimension and metric wrong, with a payload that fits its own dimension
  // (3 * 5 = 15), so its error shows that the dimension is checked before the metric. At dimension
  // 4 three ids need 12 floats, and 11 and 13 test one too few and one too many. Null errors mark
  // the valid case.
  const Case cases[] = {
      {Metric::cosine, 5, 15, "snapshot dimension does not match ExactIndex",
       "snapshot dimension does not match HierarchicalGraphIndex"},
      {Metric::cosine, 4, 12, "snapshot metric does not match ExactIndex",
       "snapshot metric does not match HierarchicalGraphIndex"},
      {Metric::euclidean, 4, 11, "snapshot vector payload is not row-major exact data",
       "snapshot vector payload is not row-major graph index data"},
      {Metric::euclidean, 4, 13, "snapshot vector payload is not row-major exact data",
       "snapshot vector payload is not row-major graph index data"},
      {Metric::euclidean, 4, 12, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    IndexSnapshot s;
    s.kind = IndexSnapshotKind::gpu_ivf_pq;  // kind is not looked at
    s.metric = c.metric;
    s.dimension = c.dimension;
    // None of these ids is the stored id 1, so merging the snapshot into the old contents would
    // give a size of 4, not 3.
    s.ids = {marked_id(7), marked_id(8), marked_id(9)};
    s.vectors.assign(c.floats, 0.5f);
    // Taken afresh for each case, so the comparison after a refusal does not depend on what
    // earlier cases left behind.
    const auto before_exact = exact.export_snapshot().value();
    const auto before_graph = graph.export_snapshot().value();
    const ImportResult re = exact.import_snapshot(s);
    const ImportResult rg = graph.import_snapshot(s);
    if (c.exact_error == nullptr) {
      EXPECT_TRUE(re.has_value());
      EXPECT_TRUE(rg.has_value());
      EXPECT_EQ(exact.size(), 3u);
      EXPECT_EQ(graph.size(), 3u);
    } else {
      ASSERT_FALSE(re.has_value());
      ASSERT_FALSE(rg.has_value());
      EXPECT_EQ(re.error(), c.exact_error);
      EXPECT_EQ(rg.error(), c.graph_error);
      // A refused import must leave the old record in place, so the checks have to come before
      // anything is cleared.
      EXPECT_EQ(exact.export_snapshot().value(), before_exact);
      EXPECT_EQ(graph.export_snapshot().value(), before_graph);
    }
  }
}

TEST(Snapshots, RoundTripsBetweenKindsWithoutTombstones) {
  const std::size_t dim = 3;
  const auto data = clustered(50, dim, 2, 6, false);
  // Ratio 0 keeps the removed record as a tombstone, so the export itself has to leave it out.
  HierarchicalGraphIndex graph(Metric::euclidean, dim, ratio(0.0f), nullptr);
  for (std::uint32_t i = 0; i < 50; ++i) graph.insert(marked_id(i), row(data, dim, i));
  graph.remove(marked_id(10));
  const auto gs = graph.export_snapshot().value();
  EXPECT_EQ(gs.kind, IndexSnapshotKind::graph);
  EXPECT_EQ(gs.metric, Metric::euclidean);
  EXPECT_EQ(gs.dimension, dim);
  ASSERT_EQ(gs.ids.size(), 49u);
  // These indexes have no codec, so the snapshot carries plain vectors and no code section.
  EXPECT_FALSE(gs.pq.has_value());
  EXPECT_FALSE(gs.ivf.has_value());
  std::vector<float> expected;
  for (std::uint32_t i = 0; i < 50; ++i) {
    if (i == 10) continue;
    // Records keep their insertion order and close the gap of the removed one: number 9 is at
    // position 9, number 11 at position 10.
    EXPECT_EQ(gs.ids[i < 10 ? i : i - 1], marked_id(i));
    const auto r = row(data, dim, i);
    expected.insert(expected.end(), r.begin(), r.end());
  }
  // The floats must match exactly, with no tolerance, because a euclidean index exports the
  // vectors as they were inserted.
  EXPECT_EQ(gs.vectors, expected);

  ExactIndex exact(Metric::euclidean, dim, nullptr);
  ASSERT_TRUE(exact.import_snapshot(gs).has_value());
  // Not const, because its ids are changed further down to make a duplicate.
  auto es = exact.export_snapshot().value();
  EXPECT_EQ(es.kind, IndexSnapshotKind::exact);
  EXPECT_EQ(es.ids, gs.ids);
  EXPECT_EQ(es.vectors, gs.vectors);

  HierarchicalGraphIndex again(Metric::euclidean, dim, GraphParams{}, nullptr);
  ASSERT_TRUE(again.import_snapshot(es).has_value());
  EXPECT_EQ(again.export_snapshot().value().vectors, gs.vectors);
  // The snapshot held live records only, so the tombstone of the first graph does not travel with
  // it.
  EXPECT_EQ(again.pending_removals(), 0u);

  // Duplicate ids import as duplicates.
  es.ids[1] = es.ids[0];
  // The target already holds 49 records, and the import replaces them. The id that now occurs
  // twice still counts as two records, so the size is 49, neither 48 nor 98.
  ASSERT_TRUE(again.import_snapshot(es).has_value());
  EXPECT_EQ(again.size(), 49u);
}

TEST(Snapshots, EmptyExports) {
  // Both indexes share this codec, and its metric and dimension match theirs.
  auto codec = std::make_shared<TinyCodec>(Metric::dot_product, 2);
  HierarchicalGraphIndex graph(Metric::dot_product, 2, GraphParams{}, codec);
  ExactIndex exact(Metric::dot_product, 2, codec);
  // The braced list keeps both results alive for the whole loop, so the reference stays valid.
  for (const ExportResult& r : {graph.export_snapshot(), exact.export_snapshot()}) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value().metric, Metric::dot_product);
    EXPECT_EQ(r.value().dimension, 2);
    EXPECT_TRUE(r.value().ids.empty());
    EXPECT_TRUE(r.value().vectors.empty());
    // With a codec the code section is present even when there is nothing to export, so a reader
    // can tell an empty coded index from one without a codec.
    ASSERT_TRUE(r.value().pq.has_value());
    EXPECT_TRUE(r.value().pq->codes.empty());
  }
  // Through the transfer interface the same implementations answer.
  const IndexTransferPort& port = graph;
  // The kind shows that the call through the base reference reaches the graph's own export.
  EXPECT_EQ(port.export_snapshot().value().kind, IndexSnapshotKind::graph);
}

}  // namespace
}  // namespace tulvo

// Both indexes in quantized mode with the real codecs (sq8, pq, opq): the
// stored state is the codec's code, distances are the codec's table
// estimates, and the graph agrees with the quantized exact index.
#include <gtest/gtest.h>

#include <set>

#include "index/index_helpers.hpp"
#include "tulvo/index.hpp"
#include "tulvo/quant.hpp"

namespace tulvo {
namespace {

using test::clustered;
using test::marked_id;
using test::number_of;
using test::row;

struct CodecCase {
  quant::CodecId codec;
  std::uint32_t pq_dim;
  Metric metric;
  std::size_t n;  // sq8 tables are large: fewer points keep the test quick
};

class QuantizedIndex : public ::testing::TestWithParam<CodecCase> {};

TEST_P(QuantizedIndex, CodesTableDistancesAndRecall) {
  const CodecCase c = GetParam();
  const std::size_t n = c.n, dim = 16, k = 10;
  const bool unit = c.metric == Metric::cosine;
  const auto data = clustered(n + 30, dim, 8, 31, unit);
  quant::QuantParams qp;
  qp.codec = c.codec;
  qp.pq_dim = c.pq_dim;
  qp.train_iters = 4;
  qp.opq_iters = 2;
  const auto quantizer = quant::train(qp, c.metric, dim, data, n);

  ExactIndex exact(c.metric, dim, quantizer);
  // Quantized insertion builds one lookup table per candidate it weighs:
  // keep the candidate lists short so the sanitizer build stays fast.
  GraphParams gp;
  gp.max_connections = 8;
  gp.ef_construction = 16;
  HierarchicalGraphIndex graph(c.metric, dim, gp, quantizer);
  EXPECT_EQ(exact.type_name(), "exact_quantized");
  EXPECT_EQ(graph.type_name(), "graph_quantized");
  for (std::uint32_t i = 0; i < n; ++i) {
    exact.insert(marked_id(i), row(data, dim, i));
    graph.insert(marked_id(i), row(data, dim, i));
  }

  // Stored codes are the codec's encodings; exported vectors their decodings.
  const auto es = exact.export_snapshot().value();
  const auto gs = graph.export_snapshot().value();
  ASSERT_TRUE(es.pq.has_value());
  ASSERT_TRUE(gs.pq.has_value());
  const std::size_t width = quantizer->code_bytes();
  EXPECT_EQ(es.pq->pq_dim, width);
  EXPECT_EQ(es.pq->codec, c.codec);
  EXPECT_EQ(es.pq->codes, gs.pq->codes);
  EXPECT_EQ(es.vectors, gs.vectors);
  std::vector<std::uint8_t> code(width);
  std::vector<float> decoded(dim);
  for (std::uint32_t i = 0; i < n; i += 37) {
    quantizer->encode(row(data, dim, i), code);
    EXPECT_EQ(std::vector<std::uint8_t>(es.pq->codes.begin() + i * width,
                                        es.pq->codes.begin() + (i + 1) * width),
              code);
    quantizer->decode(code, decoded);
    EXPECT_EQ(std::vector<float>(es.vectors.begin() + i * dim, es.vectors.begin() + (i + 1) * dim),
              decoded);
  }

  std::size_t found = 0;
  for (std::size_t q = 0; q < 30; ++q) {
    const auto query = row(data, dim, n + q);
    const auto table = quantizer->make_lut(query);
    const auto truth_hits = exact.search(query, k);
    std::set<std::uint32_t> truth;
    for (const IndexHit& h : truth_hits) {
      truth.insert(number_of(h.id));
      quantizer->encode(row(data, dim, number_of(h.id)), code);
      EXPECT_EQ(h.distance, quantizer->lut_distance(table, code));
    }
    for (const IndexHit& h : graph.search(query, k)) {
      found += truth.count(number_of(h.id));
      quantizer->encode(row(data, dim, number_of(h.id)), code);
      EXPECT_EQ(h.distance, quantizer->lut_distance(table, code));
    }
  }
  EXPECT_GE(double(found) / (30.0 * k), 0.9);

  // Compaction re-inserts decoded survivors; the graph keeps answering.
  for (std::uint32_t i = 0; i < n; i += 2) graph.remove(marked_id(i));
  graph.vacuum();
  EXPECT_EQ(graph.size(), n / 2);
  EXPECT_EQ(graph.export_snapshot().value().ids.size(), n / 2);
  const auto hits = graph.search(row(data, dim, 1), k);
  ASSERT_FALSE(hits.empty());
  for (const IndexHit& h : hits) EXPECT_EQ(number_of(h.id) % 2, 1u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, QuantizedIndex,
                         ::testing::Values(CodecCase{quant::CodecId::sq8, 0, Metric::euclidean, 100},
                                           CodecCase{quant::CodecId::pq, 4, Metric::euclidean, 300},
                                           CodecCase{quant::CodecId::pq, 4, Metric::cosine, 300},
                                           CodecCase{quant::CodecId::opq, 2, Metric::dot_product, 300}));

}  // namespace
}  // namespace tulvo

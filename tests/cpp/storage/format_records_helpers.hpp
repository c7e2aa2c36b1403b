// Small fixtures for the format tests: records that cover every field of the
// layout, and two trained quantizers for codebook sections.
#pragma once

#include <cmath>
#include <vector>

#include "tulvo/core.hpp"
#include "tulvo/quant.hpp"

namespace tulvo::test {

// An id with a byte in every position (byte i is 17 i), then `first` and
// `last` at its two ends.
inline RecordID patterned_id(std::uint8_t first, std::uint8_t last) {
  RecordID id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 17);
  id.bytes.front() = first;
  id.bytes.back() = last;
  return id;
}

// A float record with every attachment, a code record without any, and an
// empty float record; ids ascending.
inline std::vector<Record> sample_records() {
  Record full;
  full.id = patterned_id(1, 0xA1);
  full.vector = {1.5f, -2.0f, 0.25f, -0.0f};
  full.data = {{"a", std::int64_t{-7}}, {"b", 2.5}, {"c", true}, {"d", std::string("xy")}};
  full.document = DocumentAttachment{"some text", "file:///doc", "text/markdown"};
  full.chunk = ChunkInfo{"doc-1", 2, 10, 20};
  full.lineage = EmbeddingLineage{"tulvo-local", "default", "v1", {{"n", std::int64_t{3}}}};

  Record coded;
  coded.id = patterned_id(2, 0xB2);
  coded.codec = quant::CodecId::sq8;
  coded.code = {9, 8, 7, 6};
  coded.data = {{"k", std::string()}};

  Record empty;
  empty.id = patterned_id(3, 0xC3);
  empty.document = DocumentAttachment{};
  return {full, coded, empty};
}

inline void drop_attachments(Record& r) {
  r.document.reset();
  r.chunk.reset();
  r.lineage.reset();
}

inline std::vector<float> training_rows(std::size_t n, std::size_t d) {
  std::vector<float> rows(n * d);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 3.0);
  }
  return rows;
}

inline std::shared_ptr<const quant::Quantizer> sample_sq8() {
  quant::QuantParams params;
  params.codec = quant::CodecId::sq8;
  return quant::train(params, Metric::euclidean, 4, training_rows(16, 4), 16);
}

inline std::shared_ptr<const quant::Quantizer> sample_pq() {
  quant::QuantParams params;
  params.codec = quant::CodecId::pq;
  params.pq_dim = 2;
  params.pq_bits = 4;
  params.train_iters = 2;
  return quant::train(params, Metric::euclidean, 4, training_rows(32, 4), 32);
}

}  // namespace tulvo::test

// Shared fixtures of the index tests: deterministic ids and clustered data, a
// tiny codec of the tests' own (8-bit fixed point in [-1, 1]) with switches
// that make it fail after a given number of calls, and a brute-force oracle
// written independently of the index code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graph_core.hpp"
#include "tulvo/index.hpp"
#include "tulvo/quant.hpp"

namespace tulvo::test {

// The id of number n in the index tests: n big-endian in the last four bytes,
// behind a 0x5a mark in the first.
inline RecordID marked_id(std::uint32_t n) {
  RecordID id;
  for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  id.bytes[0] = 0x5a;
  return id;
}

// The n of marked_id(n).
inline std::uint32_t number_of(const RecordID& id) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(id.bytes[15 - i]) << (8 * i);
  return n;
}

// n vectors around `clusters` random centres, row-major; unit length when
// `normalise` is set.
inline std::vector<float> clustered(std::size_t n, std::size_t dim, std::size_t clusters,
                                    std::uint32_t seed, bool normalise) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> centre(0.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.35f);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = centre(rng);
  std::vector<float> out(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = rng() % clusters;
    double norm = 0.0;
    for (std::size_t j = 0; j < dim; ++j) {
      out[i * dim + j] = centres[c * dim + j] + spread(rng);
      norm += static_cast<double>(out[i * dim + j]) * out[i * dim + j];
    }
    if (normalise && norm > 0.0) {
      const float inv = static_cast<float>(1.0 / std::sqrt(norm));
      for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] *= inv;
    }
  }
  return out;
}

inline std::span<const float> row(const std::vector<float>& data, std::size_t dim,
                                  std::size_t i) {
  return {data.data() + i * dim, dim};
}

// Oracle: the k nearest rows by double-precision distance, computed apart from
// the kernels the indexes use. Only used for recall, never for exact values.
inline std::vector<std::uint32_t> true_neighbours(const std::vector<float>& data,
                                                  std::size_t dim, std::span<const float> q,
                                                  Metric metric, std::size_t k) {
  const std::size_t n = data.size() / dim;
  std::vector<std::pair<double, std::uint32_t>> all;
  all.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    double dot = 0.0, l2 = 0.0;
    for (std::size_t j = 0; j < dim; ++j) {
      const double a = q[j], b = data[i * dim + j];
      dot += a * b;
      l2 += (a - b) * (a - b);
    }
    const double d = metric == Metric::euclidean ? l2 : metric == Metric::cosine ? 1 - dot : -dot;
    all.emplace_back(d, static_cast<std::uint32_t>(i));
  }
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)),
                    all.end());
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < std::min(k, n); ++i) out.push_back(all[i].second);
  return out;
}

// 8-bit fixed point: component x becomes round(clamp(x, -1, 1) * 127) as a
// signed byte. The table is the query itself; a table distance decodes the
// code and measures it exactly, so expected values are easy to derive.
class TinyCodec final : public quant::Quantizer {
 public:
  TinyCodec(Metric metric, std::uint16_t dim) : metric_(metric), dim_(dim) {}

  quant::CodecId codec() const override { return quant::CodecId::sq8; }
  std::size_t code_bytes() const override { return dim_; }
  std::uint16_t dimension() const override { return dim_; }
  Metric metric() const override { return metric_; }

  void encode(std::span<const float> v, std::span<std::uint8_t> code) const override {
    if (encode_budget_ >= 0 && encode_budget_-- == 0) throw std::runtime_error("encode failed");
    for (std::size_t i = 0; i < dim_; ++i) {
      const float x = std::clamp(v[i], -1.0f, 1.0f);
      code[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(x * 127.0f)));
    }
  }
  void decode(std::span<const std::uint8_t> code, std::span<float> out) const override {
    if (decode_budget_ >= 0 && decode_budget_-- == 0) throw std::runtime_error("decode failed");
    for (std::size_t i = 0; i < dim_; ++i)
      out[i] = static_cast<float>(static_cast<std::int8_t>(code[i])) / 127.0f;
  }
  std::vector<float> make_lut(std::span<const float> q) const override {
    return std::vector<float>(q.begin(), q.end());
  }
  float lut_distance(std::span<const float> table,
                     std::span<const std::uint8_t> code) const override {
    std::vector<float> v(dim_);
    for (std::size_t i = 0; i < dim_; ++i)
      v[i] = static_cast<float>(static_cast<std::int8_t>(code[i])) / 127.0f;
    return distance(metric_, table, v);
  }
  void serialize(std::ostream&) const override {}

  // The n-th call from now (0: the next one) throws; -1 never.
  void fail_encode_after(int n) const { encode_budget_ = n; }
  void fail_decode_after(int n) const { decode_budget_ = n; }

 private:
  Metric metric_;
  std::uint16_t dim_;
  mutable int encode_budget_ = -1;
  mutable int decode_budget_ = -1;
};

// Graph parameters with the given compaction ratio, the rest by default.
inline GraphParams ratio(float r) {
  GraphParams p;
  p.compaction_ratio = r;
  return p;
}

// The numbers of the hits' ids.
inline std::set<std::uint32_t> numbers(const std::vector<IndexHit>& hits) {
  std::set<std::uint32_t> out;
  for (const IndexHit& h : hits) out.insert(number_of(h.id));
  return out;
}

inline std::size_t overlap(const std::vector<IndexHit>& hits,
                           const std::vector<std::uint32_t>& truth) {
  std::size_t found = 0;
  for (const IndexHit& h : hits)
    if (std::find(truth.begin(), truth.end(), number_of(h.id)) != truth.end()) ++found;
  return found;
}

// Everything observable about a graph, to show that a failed call changed
// nothing.
struct GraphState {
  std::size_t nodes = 0;
  std::int32_t entry = 0, max_level = 0;
  std::size_t pending = 0;
  std::vector<std::int32_t> levels;
  std::vector<bool> tombstones;
  std::vector<std::vector<std::uint32_t>> lists;
  std::vector<std::uint32_t> heads;  // each node's group head
  // Each head's ring (the head and its members not removed), and their
  // number over all groups.
  std::vector<std::vector<std::uint32_t>> rings;
  std::size_t group_members = 0;
  IndexSnapshot snapshot;
  bool operator==(const GraphState&) const = default;
};

inline GraphState state_of(const HierarchicalGraphIndex& g) {
  const detail::GraphCore& core = detail::core_of(g);
  GraphState s;
  s.nodes = core.node_count();
  s.entry = core.entry_point();
  s.max_level = core.max_level();
  s.pending = g.pending_removals();
  for (std::uint32_t n = 0; n < core.node_count(); ++n) {
    s.levels.push_back(core.node_level(n));
    s.tombstones.push_back(core.is_tombstone(n));
    s.heads.push_back(core.group_head(n));
    if (core.group_head(n) == n) s.rings.push_back(core.group_ring(n));
    for (std::int32_t l = 0; l <= core.node_level(n); ++l) s.lists.push_back(core.neighbours(n, l));
  }
  s.group_members = core.group_members();
  s.snapshot = g.export_snapshot().value();
  return s;
}

}  // namespace tulvo::test

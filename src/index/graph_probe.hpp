// The distance probe of the graph index: the distance from one vector to the
// graph's nodes, by the exact kernels on rows in raw mode and by one lookup
// table in quantized mode. Built once and used for many nodes; one probe
// belongs to one thread.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "graph_core.hpp"

namespace tulvo::detail {

// Distance from one vector to graph nodes: exact kernels on rows in raw mode,
// one lookup table and table lookups in quantized mode.
class GraphCore::Probe {
 public:
  // A probe that scores only a handful of codes (those of neighbour selection
  // and pruning: a few dozen, against a table of thousands of entries) is
  // `few`: in quantized mode it computes just the entries those codes pick,
  // which gives the same bits as the whole table.
  enum class Use { many, few };

  Probe(const GraphCore& index, const Graph& graph, std::span<const float> vector,
        Use use = Use::many)
      : index_(index), graph_(graph), partial_(use == Use::few) {
    if (index.quantizer_) {
      lut_ = partial_ ? index.quantizer_->make_partial_lut(vector)
                      : index.quantizer_->make_lut(vector);
    } else {
      query_ = vector;
    }
  }

  // Quantized mode: a `few` probe from a partial table made before.
  Probe(const GraphCore& index, const Graph& graph, std::vector<float> partial)
      : index_(index), graph_(graph), partial_(true), lut_(std::move(partial)) {}

  // The query a raw probe scores against (empty in quantized mode).
  std::span<const float> query() const noexcept { return query_; }

  float to(std::uint32_t node) const {
    if (!index_.quantizer_) return distance(index_.metric_, query_, row(node));
    return to_code(code(node).data());
  }

  // out[i] = to(nodes[i]); raw rows are scored side by side by the batched
  // kernels, each with the single-pair rounding.
  void to_many(const std::uint32_t* nodes, std::size_t count, float* out) const {
    if (index_.quantizer_) {
      for (std::size_t i = 0; i < count; ++i)
        __builtin_prefetch(graph_.codes.data() + nodes[i] * index_.code_width_);
      // Codes go through the codec's batched scorer, several sums side by
      // side, each equal to its single-code score.
      constexpr std::size_t kGroup = 64;
      const std::uint8_t* codes[kGroup];
      for (std::size_t start = 0; start < count; start += kGroup) {
        const std::size_t m = std::min(kGroup, count - start);
        for (std::size_t j = 0; j < m; ++j) codes[j] = code(nodes[start + j]).data();
        if (partial_) {
          index_.quantizer_->partial_lut_distance_batch(lut_, codes, m, out + start);
        } else {
          index_.quantizer_->lut_distance_batch(lut_, codes, m, out + start);
        }
      }
      return;
    }
    constexpr std::size_t kGroup = 8;
    const float* ptrs[kGroup];
    float padded[kGroup];
    const std::size_t dim = index_.dimension_;
    prefetch_rows(nodes, 0, std::min(kGroup, count));
    for (std::size_t start = 0; start < count; start += kGroup) {
      const std::size_t m = std::min(kGroup, count - start);
      // Rows are fetched one group ahead: the whole row, not just its first
      // line, so the kernel's loads across eight rows do not miss in turn.
      prefetch_rows(nodes, start + kGroup, std::min(start + 2 * kGroup, count));
      for (std::size_t j = 0; j < m; ++j)
        ptrs[j] = graph_.rows.data() + static_cast<std::size_t>(nodes[start + j]) * dim;
      // The batched kernels run eight rows side by side and fall back to
      // four-row and single-row forms for the rest; a short single-row sum
      // costs about as much as a whole group of eight, and the four-row form
      // about two thirds of one. Padding the group with repeats of the last
      // row is cheaper whenever the remainder is neither 1 nor 4: to four
      // rows for 2 or 3, else to eight. Every row's value is independent of
      // its batch, so this only changes speed.
      std::size_t total = m;
      if (m == 2 || m == 3) total = 4;
      else if (m != 1 && m != 4) total = kGroup;
      for (std::size_t j = m; j < total; ++j) ptrs[j] = ptrs[m - 1];
      if (total == m) {
        distance_batch(index_.metric_, query_, ptrs, m, out + start);
      } else {
        distance_batch(index_.metric_, query_, ptrs, total, padded);
        std::copy(padded, padded + m, out + start);
      }
    }
  }

  void prefetch_first(std::uint32_t node) const noexcept {
    if (!index_.quantizer_)
      __builtin_prefetch(graph_.rows.data() + static_cast<std::size_t>(node) * index_.dimension_);
  }

  // The first cache lines of the rows of nodes[from, to): whole rows up to
  // 128 dimensions, the first 512 bytes of longer ones. A burst of a whole
  // group's 384-d rows (192 lines) overflows the line fill buffers and stalls
  // on the prefetches themselves; once a row's first lines are requested the
  // hardware prefetcher streams the rest.
  void prefetch_rows(const std::uint32_t* nodes, std::size_t from, std::size_t to) const noexcept {
    constexpr std::size_t kMaxBytes = 512;
    const std::size_t dim = index_.dimension_;
    const std::size_t bytes = std::min(dim * sizeof(float), kMaxBytes);
    for (std::size_t j = from; j < to; ++j) {
      const char* r = reinterpret_cast<const char*>(graph_.rows.data() +
                                                    static_cast<std::size_t>(nodes[j]) * dim);
      for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(r + at);
    }
  }

  // Distance to a vector or code that is not (yet) a node of the graph.
  float to_pending(std::span<const float> vector, std::span<const std::uint8_t> code) const {
    if (!index_.quantizer_) return distance(index_.metric_, query_, vector);
    return to_code(code.data());
  }

 private:
  float to_code(const std::uint8_t* code) const {
    if (!partial_) {
      return index_.quantizer_->lut_distance(lut_, {code, index_.code_width_});
    }
    float d;
    index_.quantizer_->partial_lut_distance_batch(lut_, &code, 1, &d);
    return d;
  }

  std::span<const float> row(std::uint32_t node) const noexcept {
    return index_.vector_of(graph_, node);
  }
  std::span<const std::uint8_t> code(std::uint32_t node) const noexcept {
    return index_.code_of(graph_, node);
  }

  const GraphCore& index_;
  const Graph& graph_;
  bool partial_;
  std::span<const float> query_;
  std::vector<float> lut_;  // quantized: the table, or make_partial_lut's form when partial_
};

}  // namespace tulvo::detail

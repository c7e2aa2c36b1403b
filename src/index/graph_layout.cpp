// The graph index's storage: node rows and codes, the flat neighbour-list
// slots and their widening, and the room an insertion reserves so that its
// commit cannot fail.
#include <algorithm>

#include "graph_core.hpp"
#include "index_order.hpp"

namespace tulvo::detail {

namespace {

// 2M without wrapping for absurd M.
std::size_t doubled(std::size_t m) noexcept {
  return m > SIZE_MAX / 2 ? SIZE_MAX : 2 * m;
}

// Slots start at this many neighbours (or the limit, when smaller) and grow
// with the graph, so a huge max_connections costs memory only as lists fill.
constexpr std::size_t kInitialSlotCapacity = 64;

}  // namespace

std::size_t GraphCore::max_neighbours(std::int32_t layer) const noexcept {
  return layer == 0 ? doubled(params_.max_connections) : params_.max_connections;
}

void GraphCore::reset_layout(Graph& g) const {
  g = Graph{};
  g.cap0 = std::min(max_neighbours(0), kInitialSlotCapacity);
  g.capU = std::min(max_neighbours(1), kInitialSlotCapacity);
}

std::vector<float> GraphCore::reconstruct(const Graph& g, std::uint32_t node) const {
  if (quantizer_) {
    std::vector<float> out(quantizer_->dimension());
    quantizer_->decode(code_of(g, node), out);
    return out;
  }
  const std::span<const float> v = vector_of(g, node);
  return std::vector<float>(v.begin(), v.end());
}

std::span<const float> GraphCore::vector_of(const Graph& g, std::uint32_t node) const noexcept {
  return {g.rows.data() + static_cast<std::size_t>(node) * dimension_, dimension_};
}

std::span<const std::uint8_t> GraphCore::code_of(const Graph& g,
                                                 std::uint32_t node) const noexcept {
  return {g.codes.data() + static_cast<std::size_t>(node) * code_width_, code_width_};
}

// The floats a probe from `node` starts from: the row itself in raw mode (the
// same values a copy would hold), the decoded code in quantized mode.
std::span<const float> GraphCore::node_vector(const Graph& g, std::uint32_t node,
                                              std::vector<float>& buffer) const {
  if (!quantizer_) return vector_of(g, node);
  buffer.resize(quantizer_->dimension());
  quantizer_->decode(code_of(g, node), buffer);
  return buffer;
}

// Makes every append of the commit phase non-throwing: capacity for one more
// node in every per-node array, and slots wide enough for lists that can now
// hold up to min(limit, nodes - 1) distinct neighbours.
void GraphCore::reserve_for_insert(Graph& g, std::int32_t level) const {
  const std::size_t nodes = g.node_count();
  const std::size_t nodes_after = nodes + 1;

  // 1. Layer 0: when lists may now outgrow the slots, copy every slot into a
  //    wider array (doubling, capped at the limit) with room for the new node.
  const std::size_t need0 = std::min(max_neighbours(0), nodes_after - 1);
  if (need0 > g.cap0) {
    const std::size_t cap = std::min(max_neighbours(0), std::max(need0, 2 * g.cap0));
    AlignedVector<std::uint32_t> widened;
    widened.reserve(nodes_after * (cap + 1));
    widened.assign(nodes * (cap + 1), 0);
    for (std::size_t n = 0; n < nodes; ++n) {
      const std::uint32_t* slot = g.level0.data() + n * (g.cap0 + 1);
      std::copy(slot, slot + 1 + slot[0], widened.data() + n * (cap + 1));
    }
    g.level0.swap(widened);
    g.cap0 = cap;
  }

  // 2. Upper layers: the same widening, node by node through each node's
  //    layers 1..level, with room for the new node's `level` slots; the
  //    offsets of every node's first upper slot are recomputed alongside.
  const std::size_t needU = std::min(max_neighbours(1), nodes_after - 1);
  if (needU > g.capU) {
    const std::size_t cap = std::min(max_neighbours(1), std::max(needU, 2 * g.capU));
    std::vector<std::uint32_t> widened;
    std::vector<std::size_t> widened_at(g.upper_at.size(), 0);
    std::size_t total = 0;
    for (std::size_t n = 0; n < nodes; ++n)
      total += static_cast<std::size_t>(g.levels[n]) * (cap + 1);
    widened.reserve(total + static_cast<std::size_t>(level) * (cap + 1));
    for (std::size_t n = 0; n < nodes; ++n) {
      widened_at[n] = widened.size();
      for (std::int32_t layer = 1; layer <= g.levels[n]; ++layer) {
        const std::uint32_t* slot = g.list(static_cast<std::uint32_t>(n), layer);
        widened.insert(widened.end(), slot, slot + 1 + slot[0]);
        widened.resize(widened_at[n] + static_cast<std::size_t>(layer) * (cap + 1), 0);
      }
    }
    g.upper.swap(widened);
    g.upper_at.swap(widened_at);
    g.capU = cap;
  }

  // 3. Room for one more node in every per-node array and its slots.
  const std::size_t d = quantizer_ ? 0 : dimension_;
  reserve_more(g.rows, d);
  reserve_more(g.codes, quantizer_ ? code_width_ : 0);
  reserve_more(g.ids, 1);
  reserve_more(g.levels, 1);
  g.groups.reserve_more(1, content_keys(g));
  reserve_more(g.upper_at, 1);
  reserve_more(g.level0, g.cap0 + 1);
  if (metric_ == Metric::dot_product) reserve_more(g.uncovered_tail, 1);
  reserve_more(g.upper, static_cast<std::size_t>(level) * (g.capU + 1));
}
ContentKeys GraphCore::content_keys(const Graph& g) const noexcept {
  if (quantizer_) return ContentKeys{g.codes.data(), code_width_, false};
  return ContentKeys{reinterpret_cast<const std::uint8_t*>(g.rows.data()),
                     std::size_t{dimension_} * sizeof(float), true};
}

}  // namespace tulvo::detail

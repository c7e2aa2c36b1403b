// Per-thread scratch memory of graph searches: an epoch-tagged visited array
// (a node is visited in the current search when its tag equals the epoch, so
// starting a search costs one increment instead of clearing a set), the
// candidate heap and the buffers of one neighbour list. Searches run on many
// threads at once under the vault's shared lock; each thread has its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph_core.hpp"

namespace tulvo::detail {

struct GraphScratch {
  std::vector<std::uint16_t> tags;
  std::uint16_t epoch = 0;
  std::vector<Candidate> candidates;
  std::vector<std::uint32_t> nodes;
  std::vector<float> dists;

  // Room for one neighbour list of up to `capacity` entries.
  void size_buffers(std::size_t capacity) {
    if (nodes.size() < capacity) {
      nodes.resize(capacity);
      dists.resize(capacity);
    }
  }

  // Starts a visit over `node_count` nodes and returns its epoch. When the
  // 16-bit epoch wraps, every tag is cleared so no stale tag can match.
  std::uint16_t begin_visit(std::size_t node_count) {
    if (tags.size() < node_count) tags.resize(node_count, 0);
    if (++epoch == 0) {
      std::fill(tags.begin(), tags.end(), std::uint16_t{0});
      epoch = 1;
    }
    return epoch;
  }
};

inline GraphScratch& graph_scratch() {
  thread_local GraphScratch scratch;
  return scratch;
}

}  // namespace tulvo::detail

// The factory that gives every vault its index.
#include "tulvo/index.hpp"

namespace tulvo {

std::unique_ptr<IndexPort> make_index(const Config& config, std::uint16_t dimension) {
  if (config.index == IndexType::graph) {
    return std::make_unique<HierarchicalGraphIndex>(config.metric, dimension,
                                                    config.graph_params, config.quantizer);
  }
  return std::make_unique<ExactIndex>(config.metric, dimension, config.quantizer);
}

}  // namespace tulvo

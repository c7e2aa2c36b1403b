/*
 * Installs a text embedder in a Config, clearing the local one and replacing the old info, even
 * with nothing.
 */
#include "tulvo/core.hpp"
#include "tulvo/embed.hpp"

namespace tulvo {

void Config::attach_runtime_text_embedder(std::shared_ptr<TextEmbedderPort> embedder,
                                          std::optional<TextEmbedderInfo> info) {
  text_embedder = std::move(embedder);
  local_text_embedder.reset();
  text_embedder_info = std::move(info);
}

}  // namespace tulvo

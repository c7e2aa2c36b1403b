// The interface's default behaviours and the description of any embedder.
#include "tulvo/embed.hpp"

namespace tulvo {

// Calls embed once per text, so result i belongs to texts[i] and an empty batch gives an empty
// result. An exception from embed discards the whole batch.
std::vector<Vector> TextEmbedderPort::embed_batch(const std::vector<std::string>& texts) const {
  std::vector<Vector> vectors;
  vectors.reserve(texts.size());
  for (const auto& text : texts) vectors.push_back(embed(text));
  return vectors;
}

// By default the requested dimension is ignored without an error; output_dimension() tells what is
// in effect.
void TextEmbedderPort::set_output_dimension(std::uint16_t) {}

TextEmbedderInfo describe_text_embedder(const TextEmbedderPort& port, bool auto_attached) {
  TextEmbedderInfo info;
  info.kind = port.kind();
  info.provider = std::string(port.provider_name());
  info.model = std::string(port.model_name());
  info.revision = std::string(port.revision_name());
  info.backend = std::string(port.backend_name());
  info.dimension = port.output_dimension();
  info.fingerprint = port.fingerprint();
  info.storage_path = port.storage_path();
  info.rehydratable = port.rehydratable();
  info.loaded = port.loaded();
  // Passed through from the caller, unlike the other fields, which are read from the port.
  info.auto_attached = auto_attached;
  return info;
}

}  // namespace tulvo

// Text embedding: the abstract `TextEmbedderPort` through which every text
// operation turns text into a vector, and `describe_text_embedder`, which
// reads a TextEmbedderInfo off any embedder. (The description records
// themselves live in core.hpp because Config embeds them.)
//
// Thread safety: the engine calls `embed` from several threads at once on one
// shared embedder and never while it holds an engine lock, so every
// implementation's const operations must be safe to call concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tulvo/core.hpp"

namespace tulvo {

class TextEmbedderPort {
 public:
  virtual ~TextEmbedderPort() = default;
  virtual Vector embed(std::string_view text) const = 0;
  // Embeds each text in order; an exception from embed discards the results
  // gathered so far.
  virtual std::vector<Vector> embed_batch(const std::vector<std::string>& texts) const;
  // The views stay valid as long as the embedder lives.
  virtual std::string_view provider_name() const = 0;
  virtual std::string_view model_name() const = 0;
  virtual std::string_view revision_name() const = 0;
  virtual std::string_view backend_name() const = 0;
  virtual TextEmbedderKind kind() const = 0;
  virtual std::uint16_t output_dimension() const = 0;  // 0 while unknown
  virtual bool rehydratable() const = 0;
  virtual bool loaded() const = 0;
  virtual void unload() = 0;
  // Called with the database dimension at open; the default ignores it.
  virtual void set_output_dimension(std::uint16_t dimension);
  virtual std::string fingerprint() const = 0;
  virtual std::string storage_path() const = 0;
};

// Performs no I/O and takes no lock of its own.
TextEmbedderInfo describe_text_embedder(const TextEmbedderPort& port, bool auto_attached);

}  // namespace tulvo

// PythonTextEmbedder: the engine's TextEmbedderPort implemented by a Python
// callable that maps a list of str to a sequence of vectors.
//
// Thread safety: the engine calls it from whatever thread runs an engine
// call, usually without the interpreter lock and never while it holds an
// engine lock. Every touch of a Python object (the callable, the batch, the
// result, and the last release of the callable in the destructor) happens
// with the interpreter lock taken in that very function, so the embedder can
// be called, and destroyed, from any thread. The names never change after
// construction; the dimension is atomic because it is set while a database
// opens and read by embeds that may run on other threads.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tulvo/core.hpp"
#include "tulvo/embed.hpp"

namespace tulvo::python {

class PythonTextEmbedder final : public TextEmbedderPort {
 public:
  // REQUIRES: the interpreter lock (a new reference to `callable` is taken).
  // Nothing is validated: a non-callable fails at the first embedding.
  PythonTextEmbedder(pybind11::handle callable, std::string provider, std::string model,
                     std::string revision, std::uint16_t dimension);
  PythonTextEmbedder(const PythonTextEmbedder&) = delete;
  PythonTextEmbedder& operator=(const PythonTextEmbedder&) = delete;
  // Releases the callable with the interpreter lock, taking it when this
  // thread does not hold it; while the interpreter is finalising the
  // reference is leaked rather than touched.
  ~PythonTextEmbedder() override;

  // One call of the callable with a one-text batch; exactly one vector back.
  Vector embed(std::string_view text) const override;
  // One call of the callable with the texts as a list of str. The result must
  // be a sequence of len(texts) iterables of numbers, each of `dimension`
  // components when the dimension is known.
  std::vector<Vector> embed_batch(const std::vector<std::string>& texts) const override;

  std::string_view provider_name() const override { return provider_; }
  std::string_view model_name() const override { return model_; }
  std::string_view revision_name() const override { return revision_; }
  std::string_view backend_name() const override { return "python-callable"; }
  TextEmbedderKind kind() const override { return TextEmbedderKind::external; }
  std::uint16_t output_dimension() const override { return dimension_.load(); }
  bool rehydratable() const override { return false; }
  bool loaded() const override { return true; }
  void unload() override {}
  // Fixes the dimension when it is still 0; otherwise changes nothing.
  void set_output_dimension(std::uint16_t dimension) override;
  std::string fingerprint() const override { return {}; }
  std::string storage_path() const override { return {}; }

 private:
  PyObject* callable_;  // owned reference; see the destructor
  std::string provider_;
  std::string model_;
  std::string revision_;
  std::atomic<std::uint16_t> dimension_;
};

}  // namespace tulvo::python

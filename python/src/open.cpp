// open and open_with_config: the only ways to obtain a Database. Both keep
// the interpreter lock for the whole call: the engine's open takes the lock
// file without waiting and never calls into Python (a Python-callable
// embedder is only sized and described), so nothing here can block on
// another thread.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "conversions.hpp"
#include "module.hpp"
#include "python_embedder.hpp"
#include "tulvo/core.hpp"
#include "tulvo/quant.hpp"
#include "tulvo/storage.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

// Checks and conversions run in this order, so with several bad arguments
// the earliest one reports; the text checks of the path and the embedder
// strings (conversions.hpp) run with argument matching, before all of them.
// Every one of them runs before the engine is called, so a refused argument
// leaves no directory, lock file or identity behind.
std::unique_ptr<TulvoInstance> open_database(
    const DatabasePath& path, std::uint16_t dimension, const std::string& metric,
    const std::string& index, const std::string& access_mode, const py::object& gpu,
    const py::object& embedder, EmbedderProvider embedder_provider,
    EmbedderModel embedder_model, EmbedderRevision embedder_revision,
    bool use_default_text_embedder, const py::object& quantization) {
  Config config;
  config.dimension = dimension;
  config.metric = metric_from_string(metric);
  config.auto_text_embedder = use_default_text_embedder;
  config.index = index_type_from_name(index);
  if (!quantization.is_none()) {
    if (py::isinstance<quant::QuantParams>(quantization)) {
      config.quantization = quantization.cast<const quant::QuantParams&>();
    } else {
      const auto name = quantization.cast<std::string>();
      config.quantization = quant::QuantParams{};
      config.quantization.codec = codec_from_name(name);
    }
  }
  config.access_mode = access_mode_from_name(access_mode);
  if (!gpu.is_none())
    throw py::value_error("gpu config requires TULVO to be built with GPU bindings");
  if (!embedder.is_none()) {
    if (py::isinstance<LocalTextEmbedderOptions>(embedder)) {
      config.local_text_embedder = embedder.cast<const LocalTextEmbedderOptions&>();
      config.text_embedder.reset();
    } else {
      config.text_embedder = std::make_shared<PythonTextEmbedder>(
          embedder, std::move(embedder_provider.value), std::move(embedder_model.value),
          std::move(embedder_revision.value), dimension);
      config.local_text_embedder.reset();
    }
    config.text_embedder_info.reset();
  }
  return tulvo::open(path.value, config);
}

}  // namespace

void register_open(py::module_& m) {
  m.def("open", &open_database, py::arg("path"), py::arg("dimension") = 0,
        py::arg("metric") = "cosine", py::arg("index") = "graph",
        py::arg("access_mode") = "read_write", py::arg("gpu") = py::none(),
        py::arg("embedder") = py::none(), py::arg("embedder_provider") = "python",
        py::arg("embedder_model") = "callable", py::arg("embedder_revision") = "",
        py::arg("use_default_text_embedder") = true, py::arg("quantization") = py::none());
  m.def(
      "open_with_config",
      [](const DatabasePath& path, const Config& config) {
        return tulvo::open(path.value, config);
      },
      py::arg("path"), py::arg("config"));
}

}  // namespace tulvo::python

// Test-only extension module `_test_probe`, never installed. It reaches what
// Python alone cannot: it calls a Config's text embedder the way the engine
// does (with the interpreter lock released, or from a native thread that has
// no Python thread state), drops the last owner of an embedder on such a
// thread, throws engine and standard exceptions (with any message bytes, and
// with a Python error already set) inside a call of tulvo._core, registers an
// exception class of its own as any other extension module may, and runs the
// value conversions on their own.
// The Config objects it receives are the module's own: pybind11 shares
// registered types between modules.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "conversions.hpp"
#include "tulvo/core.hpp"
#include "tulvo/embed.hpp"
#include "tulvo/storage.hpp"
#include "tulvo/tql.hpp"

namespace py = pybind11;
using namespace tulvo;

namespace {

std::shared_ptr<TextEmbedderPort> embedder_of(const py::object& config) {
  auto embedder = py::cast<Config&>(config).text_embedder;
  if (!embedder) throw std::invalid_argument("config has no runtime text embedder");
  return embedder;
}

// Runs `work` on a new native thread with the interpreter lock released here,
// and rethrows its exception (if any) on this thread once the lock is back.
template <typename Work>
void on_native_thread(Work&& work) {
  std::exception_ptr failure;
  {
    py::gil_scoped_release release;
    std::thread t([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    t.join();
  }
  if (failure) std::rethrow_exception(failure);
}

py::tuple to_tuple(const Vector& v) { return python::vector_to_tuple(v.view()); }

py::list to_list(const std::vector<Vector>& vectors) {
  py::list out;
  for (const auto& v : vectors) out.append(to_tuple(v));
  return out;
}

// Embedders whose last reference goes only after the interpreter is gone.
std::vector<std::shared_ptr<TextEmbedderPort>>* held_past_finalization = nullptr;

void drop_held_embedders_on_native_thread() {
  std::thread t([] {
    delete held_past_finalization;
    held_past_finalization = nullptr;
  });
  t.join();
}

[[noreturn]] void raise_engine(const std::string& kind, const std::string& message) {
  if (kind == "TulvoError") throw TulvoError(message);
  if (kind == "DimensionMismatch") throw DimensionMismatch(message);
  if (kind == "InvalidVector") throw InvalidVector(message);
  if (kind == "ConfigError") throw ConfigError(message);
  if (kind == "NotFound") throw NotFound(message);
  if (kind == "StorageError") throw StorageError(message);
  if (kind == "LockConflict") throw LockConflict(message);
  if (kind == "ParseError") throw tql::ParseError(message);
  if (kind == "out_of_range") throw std::out_of_range(message);
  if (kind == "runtime_error") throw std::runtime_error(message);
  if (kind == "invalid_argument") throw std::invalid_argument(message);
  if (kind == "domain_error") throw std::domain_error(message);
  if (kind == "length_error") throw std::length_error(message);
  if (kind == "range_error") throw std::range_error(message);
  if (kind == "overflow_error") throw std::overflow_error(message);
  if (kind == "logic_error") throw std::logic_error(message);
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "system_error")
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), message);
  // The message is the file name, as std::filesystem reports a failed call.
  if (kind == "filesystem_error")
    throw std::filesystem::filesystem_error(
        "cannot rename", std::filesystem::path(message),
        std::make_error_code(std::errc::no_such_file_or_directory));
  if (kind == "nested") {
    try {
      throw std::invalid_argument("inner " + message);
    } catch (...) {
      std::throw_with_nested(std::runtime_error(message));
    }
  }
  throw std::logic_error("unknown kind " + kind);
}

// An embedder whose description fails with raise_engine(kind, message).
// Reading a Config's text_embedder_info describes it inside a call of
// tulvo._core, so what it throws meets that module's translation, as an
// exception that leaves one of the module's own functions does.
// With `pending` it sets a Python error before it throws.
class FailingEmbedder final : public TextEmbedderPort {
 public:
  FailingEmbedder(std::string kind, std::string message, bool pending)
      : kind_(std::move(kind)), message_(std::move(message)), pending_(pending) {}
  Vector embed(std::string_view) const override { return Vector(); }
  std::string_view provider_name() const override { return "probe"; }
  std::string_view model_name() const override { return "failing"; }
  std::string_view revision_name() const override { return ""; }
  std::string_view backend_name() const override { return "probe"; }
  TextEmbedderKind kind() const override { return TextEmbedderKind::external; }
  std::uint16_t output_dimension() const override { return 0; }
  bool rehydratable() const override { return false; }
  bool loaded() const override { return true; }
  void unload() override {}
  std::string fingerprint() const override {
    if (pending_) PyErr_SetString(PyExc_KeyError, "pending");
    raise_engine(kind_, message_);
  }
  std::string storage_path() const override { return ""; }

 private:
  std::string kind_;
  std::string message_;
  bool pending_;
};

void raise_in_core(const std::string& kind, const std::string& message, bool pending) {
  py::object config = py::module_::import("tulvo._core").attr("Config")();
  py::cast<Config&>(config).text_embedder =
      std::make_shared<FailingEmbedder>(kind, message, pending);
  py::object info = config.attr("text_embedder_info");  // raises the translated exception
  throw std::logic_error("the failing embedder was described without failing");
}

// The exception class of another extension module: registered globally, as
// pybind11's register_exception does, and derived from the standard runtime
// error like most such classes.
class ProbeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

PYBIND11_MODULE(_test_probe, m) {
  py::register_exception<ProbeError>(m, "ProbeError");
  m.def("raise_probe_error", [](const std::string& message) { throw ProbeError(message); });
  // Thrown inside tulvo._core: its translators give the Python exception.
  m.def("raise_engine", &raise_in_core, py::arg("kind"), py::arg("message"),
        py::arg("pending") = false);

  // The engine's way of embedding: no interpreter lock held.
  m.def("embed", [](const py::object& config, const std::string& text) {
    auto embedder = embedder_of(config);
    Vector v;
    {
      py::gil_scoped_release release;
      v = embedder->embed(text);
    }
    return to_tuple(v);
  });
  // With the interpreter lock held, as a write of several records does.
  m.def("embed_holding_lock", [](const py::object& config, const std::string& text) {
    return to_tuple(embedder_of(config)->embed(text));
  });
  m.def("embed_batch", [](const py::object& config, const py::list& texts) {
    auto embedder = embedder_of(config);
    std::vector<std::string> batch;
    for (py::handle t : texts) batch.push_back(py::cast<std::string>(t));
    std::vector<Vector> out;
    {
      py::gil_scoped_release release;
      out = embedder->embed_batch(batch);
    }
    return to_list(out);
  });
  m.def("embed_on_native_thread", [](const py::object& config, const std::string& text) {
    auto embedder = embedder_of(config);
    Vector v;
    on_native_thread([&] { v = embedder->embed(text); });
    return to_tuple(v);
  });
  // Takes the Config's embedder away and lets the last reference go on a
  // native thread that holds no interpreter lock.
  m.def("drop_embedder_on_native_thread", [](const py::object& config) {
    auto embedder = std::exchange(py::cast<Config&>(config).text_embedder, nullptr);
    on_native_thread([&] { embedder.reset(); });
  });
  // Keeps the Config's embedder until after the interpreter has finalised,
  // then drops it on a native thread.
  m.def("drop_embedder_after_finalization", [](const py::object& config) {
    if (held_past_finalization == nullptr) {
      held_past_finalization = new std::vector<std::shared_ptr<TextEmbedderPort>>();
      if (Py_AtExit(&drop_held_embedders_on_native_thread) != 0)
        throw std::runtime_error("Py_AtExit failed");
    }
    held_past_finalization->push_back(
        std::exchange(py::cast<Config&>(config).text_embedder, nullptr));
  });
  m.def("output_dimension_on_native_thread", [](const py::object& config) {
    auto embedder = embedder_of(config);
    std::uint16_t d = 0;
    on_native_thread([&] { d = embedder->output_dimension(); });
    return d;
  });
  m.def("set_output_dimension", [](const py::object& config, std::uint16_t d) {
    embedder_of(config)->set_output_dimension(d);
  });
  m.def("unload", [](const py::object& config) { embedder_of(config)->unload(); });

  // The conversions on their own.
  m.def("payload_roundtrip",
        [](const py::object& d) { return python::payload_to_dict(python::payload_from_dict(d)); });
  m.def("payload_value_tag", [](const py::object& v) {
    return python::payload_value_from_python(v).index();
  });
  m.def("payload_from_raw_pairs", [](const py::list& pairs) {
    // Builds a payload that Python could not have sent (keys or strings that
    // are not UTF-8) and converts it back.
    Payload p;
    for (py::handle pair : pairs) {
      auto t = py::reinterpret_borrow<py::tuple>(pair);
      p.emplace(py::cast<std::string>(t[0]), PayloadValue(py::cast<std::string>(t[1])));
    }
    return python::payload_to_dict(p);
  });
  m.def("vector_roundtrip",
        [](const py::object& v) { return to_tuple(python::vector_from_iterable(v)); });
  m.def("optional_record_id", [](const py::object& obj) -> py::object {
    auto id = python::optional_record_id(obj);
    if (!id) return py::none();
    return py::str(id->to_string());
  });
  m.def("comparator", [](const std::string& text) {
    return static_cast<int>(python::comparator_from_string(text));
  });
  m.def("record_dict", [](bool attachments, int codec) {
    Record r;
    r.id = RecordID::from_string("0123456789abcdef0123456789ABCDEF");
    r.vector = {0.1f, 2.0f};
    r.data = {{"b", PayloadValue(std::int64_t{2})}, {"a", PayloadValue(true)}};
    r.codec = static_cast<quant::CodecId>(codec);
    if (attachments) {
      r.document = DocumentAttachment{"text", "uri", "text/markdown"};
      r.chunk = ChunkInfo{"doc", 1, 2, 3};
      r.lineage = EmbeddingLineage{"p", "m", "r", {{"k", PayloadValue(1.5)}}};
    }
    return python::record_to_dict(r);
  });

  // What the read paths hand back, built here so that Result, VaultInfo and
  // QueryPlan can be tested without a vault. The objects are the module's own
  // classes (registered types are shared), owning the values moved in.
  m.def("make_result", [](const std::string& id, float distance, const py::object& data,
                          int codec, bool attachments) {
    SearchResult r;
    r.id = RecordID::from_string(id);
    r.distance = distance;
    r.data = python::payload_from_dict(data);
    r.codec = static_cast<quant::CodecId>(codec);
    if (attachments) {
      r.document = DocumentAttachment{"text", "uri", "text/markdown"};
      r.chunk = ChunkInfo{"doc", 1, 2, 3};
      r.lineage = EmbeddingLineage{"p", "m", "r", {{"k", PayloadValue(1.5)}}};
    }
    return python::result_to_python(std::move(r));
  });
  m.def("make_vault_info", [](std::uint64_t count, std::uint16_t dimension, int metric, int codec,
                              std::uint64_t code_bytes) {
    return py::cast(VaultInfo{count, dimension, static_cast<Metric>(metric),
                              static_cast<quant::CodecId>(codec), code_bytes});
  });
  m.def("make_query_plan", [](int strategy, std::uint64_t candidates, bool accelerated, bool gpu,
                              const std::string& index_type, int codec) {
    return py::cast(QueryPlan{static_cast<QueryStrategy>(strategy), candidates, accelerated, gpu,
                              index_type, static_cast<quant::CodecId>(codec)});
  });
}

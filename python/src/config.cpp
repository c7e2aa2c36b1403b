// The Python Config: a fluent builder around one engine Config value. Setters
// return the object they were called on (reference_internal, so the same
// Python wrapper comes back); properties return new objects, never views.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "conversions.hpp"
#include "module.hpp"
#include "python_embedder.hpp"
#include "tulvo/core.hpp"
#include "tulvo/embed.hpp"

namespace py = pybind11;

namespace tulvo::python {

namespace {

// Fluent setters: store one field (converted from a name for the enumerated
// ones, each refusing a name it does not know) and return the Config itself.
// A name that fails to convert leaves the field as it was.
template <auto Field>
using FieldType = std::remove_cvref_t<decltype(std::declval<Config&>().*Field)>;

// Field is a pointer to member given at compile time, so each instantiation is an ordinary
// function whose value type pybind11 reads from the signature. An argument that cannot convert to
// that type is refused before the body runs, and the field keeps its value.
template <auto Field>
Config& set_field(Config& c, const FieldType<Field>& value) {
  c.*Field = value;
  return c;
}

// Parse is a template argument too, so a setting and its name table are bound together at
// registration. The index, durability and access mode parsers compare exactly: index("graph") is
// stored, index("Graph") raises ConfigError.
template <auto Field, auto Parse>
Config& set_named(Config& c, const std::string& name) {
  c.*Field = Parse(name);
  return c;
}

// Must spell the names as index_type_from_name accepts them, so that index_val can be passed back
// to index().
const char* index_name(IndexType index) { return index == IndexType::graph ? "graph" : "exact"; }

// The reverse of durability_from_name. The default branch answers for standard and for any level
// without a case, so a new level needs its own case here as well as a name in the parser.
const char* durability_name(Durability d) {
  switch (d) {
    case Durability::paranoid:
      return "paranoid";
    case Durability::relaxed:
      return "relaxed";
    case Durability::ephemeral:
      return "ephemeral";
    default:
      return "standard";
  }
}

// Any mode other than read_only reads as read_write; both spellings match access_mode_from_name.
const char* access_mode_name(AccessMode mode) {
  return mode == AccessMode::read_only ? "read_only" : "read_write";
}

// Installs a Python embedder, or removes one when given None. Together with
// set_local_text_embedder it keeps one rule: after either call at most one of the runtime embedder
// and the local options is set, and the stored description is gone.
Config& set_text_embedder(Config& c, const py::object& embedder, EmbedderProvider provider,
                          EmbedderModel model, EmbedderRevision revision,
                          std::uint16_t dimension) {
  // With None the other arguments are ignored. The resets below still run, so no embedder of any
  // kind remains and text_embedder_info reads None.
  if (embedder.is_none()) {
    c.text_embedder.reset();
  } else {
    // Dimension 0 means the Config's own value at this moment: dimension(768).text_embedder(f)
    // passes 768, text_embedder(f, dimension=384) passes 384, and a later dimension() call does
    // not reach the wrapper already built. If construction throws, the assignment and the resets
    // below are skipped, so the previous embedder setup stays whole.
    c.text_embedder = std::make_shared<PythonTextEmbedder>(
        embedder, std::move(provider.value), std::move(model.value), std::move(revision.value),
        dimension != 0 ? dimension : c.dimension);
  }
  c.local_text_embedder.reset();
  // The description belonged to the earlier embedder. Left in place, its auto_attached flag would
  // be reported for the new one by config_text_embedder_info.
  c.text_embedder_info.reset();
  return c;
}

// Stores the options only; no embedder is built here.
Config& set_local_text_embedder(Config& c, const LocalTextEmbedderOptions& options) {
  c.local_text_embedder = options;
  // config_text_embedder_info looks at the runtime embedder first, so one left here would hide the
  // new options.
  c.text_embedder.reset();
  c.text_embedder_info.reset();
  return c;
}

// The runtime embedder first, then the pending local options, then the
// stored description; None when there is none of them.
py::object config_text_embedder_info(const Config& c) {
  if (c.text_embedder) {
    // The flag lives only in the stored description; without one the embedder counts as not
    // auto-attached.
    const bool auto_attached = c.text_embedder_info && c.text_embedder_info->auto_attached;
    return py::cast(describe_text_embedder(*c.text_embedder, auto_attached));
  }
  // The dimension is read on each access, so a dimension() call made after local_text_embedder()
  // shows up in this description.
  if (c.local_text_embedder)
    return py::cast(describe_local_text_embedder(*c.local_text_embedder, c.dimension, false));
  if (c.text_embedder_info) return py::cast(*c.text_embedder_info);
  return py::none();
}

// Shows three settings only, so Configs that differ in durability, access mode or embedder print
// alike.
std::string repr_config(const Config& c) {
  return "<Config dimension=" + std::to_string(c.dimension) +
         " metric=" + std::string(to_string(c.metric)) + " index=" + index_name(c.index) + ">";
}

// Users see this text through help(). Its example calls the methods bound in register_config, so a
// renamed method or property has to be changed here too.
constexpr const char* kConfigDoc =
    "A fluent builder for everything fixed at database-open time.\n\n"
    "Use it instead of the keyword arguments of :func:`open` when durability, graph\n"
    "tuning or segmented storage need to be set, and pass the result to\n"
    ":func:`open_with_config`. Dimension, metric and index type become part of the\n"
    "database's persisted identity when it is created. A reopen takes all three from\n"
    "the database: a different non-zero dimension raises :class:`ConfigError`, while a\n"
    "different metric or index type is ignored and the stored one is used.\n\n"
    "Example::\n\n"
    "    # Ingest phase: fast bulk load, then compact.\n"
    "    cfg = (tulvo.Config()\n"
    "           .dimension(768)\n"
    "           .metric(\"cosine\")\n"
    "           .index(\"graph\")\n"
    "           .durability(\"relaxed\")\n"
    "           .graph_params(tulvo.GraphParams(max_connections=32, ef_construction=400,\n"
    "                                           ef_search=100, compaction_ratio=0.0))\n"
    "           .segmented_storage(True)\n"
    "           .metadata_acceleration(True))\n"
    "    db = tulvo.open_with_config(\"./kb\", cfg)\n"
    "    ...  # bulk load\n"
    "    db.compact()\n"
    "    db.close()\n\n"
    "    # Serving phase: reopen read-only; the identity comes from the database.\n"
    "    db = tulvo.open_with_config(\"./kb\", tulvo.Config().access_mode(\"read_only\"))\n"
    "    print(db.config.dimension_val, db.config.metric_val)";

}  // namespace

// Default arguments become Python objects while def runs, so the class bound for
// LocalTextEmbedderOptions must be registered before this function is called, or the module import
// fails.
void register_config(py::module_& m) {
  // For a returned reference pybind11 would copy by default; each call in a chain would then
  // change a fresh copy and leave the caller's Config untouched.
  constexpr auto self = py::return_value_policy::reference_internal;
  // The setters occupy the plain names, so the readers carry a suffix: after cfg.dimension(768),
  // cfg.dimension_val gives 768. Enumerated settings have two readers, _val for the name and _enum
  // for the bound enum value.
  py::class_<Config>(m, "Config", kConfigDoc)
      .def(py::init<>())
      .def("dimension", &set_field<&Config::dimension>, py::arg("dim"), self)
      .def("metric", &set_named<&Config::metric, &metric_from_string>, py::arg("metric"), self)
      .def("index", &set_named<&Config::index, &index_type_from_name>, py::arg("type"), self)
      .def("graph_params", &set_field<&Config::graph_params>, py::arg("params"), self)
      .def("quantization", &set_field<&Config::quantization>, py::arg("params"), self,
           "Selects a compression codec. Call :meth:`Vault.quantize` to train it and compress "
           "the vault.")
      .def("durability", &set_named<&Config::durability, &durability_from_name>,
           py::arg("level"), self)
      .def("access_mode", &set_named<&Config::access_mode, &access_mode_from_name>,
           py::arg("mode"), self)
      .def("segmented_storage", &set_field<&Config::segmented_storage>, py::arg("enabled"), self)
      .def("metadata_acceleration", &set_field<&Config::metadata_acceleration>,
           py::arg("enabled"), self)
      .def("auto_text_embedder", &set_field<&Config::auto_text_embedder>, py::arg("enabled"),
           self)
      .def("local_text_embedder", &set_local_text_embedder,
           py::arg("config") = LocalTextEmbedderOptions(), self)
      .def("text_embedder", &set_text_embedder, py::arg("embedder"), py::arg("provider") = "python",
           py::arg("model") = "callable", py::arg("revision") = "",
           py::arg("dimension") = std::uint16_t{0}, self)
      .def_property_readonly("dimension_val", [](const Config& c) { return c.dimension; })
      .def_property_readonly("metric_val",
                             [](const Config& c) { return std::string(to_string(c.metric)); })
      .def_property_readonly("index_val",
                             [](const Config& c) { return std::string(index_name(c.index)); })
      .def_property_readonly("graph_params_val", [](const Config& c) { return c.graph_params; })
      .def_property_readonly("quantization_val", [](const Config& c) { return c.quantization; })
      .def_property_readonly(
          "has_quantization", [](const Config& c) { return c.has_quantization(); },
          "True when a compression codec is configured.")
      .def_property_readonly("metric_enum", [](const Config& c) { return c.metric; })
      .def_property_readonly("index_enum", [](const Config& c) { return c.index; })
      .def_property_readonly("durability_enum", [](const Config& c) { return c.durability; })
      .def_property_readonly(
          "durability_val",
          [](const Config& c) { return std::string(durability_name(c.durability)); },
          "Durability level as a string.")
      .def_property_readonly(
          "has_gpu", [](const Config&) { return false; },
          "Always False: this build has no GPU support.")
      .def_property_readonly(
          "has_pending_local_text_embedder",
          [](const Config& c) { return c.local_text_embedder.has_value(); },
          "True when a local text embedder is configured but not yet instantiated (it is "
          "created when the database is opened).")
      .def_property_readonly(
          "local_text_embedder_config",
          [](const Config& c) -> py::object {
            // The declared return type lets one lambda return either None or a bound object.
            if (!c.local_text_embedder) return py::none();
            // The cast copies, so editing the result changes nothing here until it is passed to
            // local_text_embedder() again.
            return py::cast(*c.local_text_embedder);
          },
          "The pending :class:`LocalEmbedderConfig`, or ``None``.")
      .def_property_readonly(
          "access_mode_val",
          [](const Config& c) { return std::string(access_mode_name(c.access_mode)); })
      .def_property_readonly("access_mode_enum", [](const Config& c) { return c.access_mode; })
      .def_property_readonly("segmented_storage_enabled",
                             [](const Config& c) { return c.segmented_storage; })
      .def_property_readonly("metadata_acceleration_enabled",
                             [](const Config& c) { return c.metadata_acceleration; })
      .def_property_readonly("auto_text_embedder_enabled",
                             [](const Config& c) { return c.auto_text_embedder; })
      .def_property_readonly("has_text_embedder",
                             [](const Config& c) {
                               // A stored description alone does not count, so this can be False
                               // while text_embedder_info is not None.
                               return c.text_embedder != nullptr ||
                                      c.local_text_embedder.has_value();
                             })
      .def_property_readonly("text_embedder_info", &config_text_embedder_info)
      .def("__repr__", &repr_config);
}

}  // namespace tulvo::python

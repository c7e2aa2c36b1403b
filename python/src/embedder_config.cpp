// LocalEmbedderConfig (the options of the built-in embedder, built only when
// a database opens), TextEmbedderInfo (a read-only description of an
// embedder) and describe_local_embedder, which describes the built-in
// embedder that given options would produce without building it or touching
// a file.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "conversions.hpp"
#include "module.hpp"
#include "tulvo/core.hpp"
#include "tulvo/embed.hpp"

namespace py = pybind11;

namespace tulvo::python {

namespace {

// Text is inserted between the quotes as it stands, with no escaping, so a model name holding an
// apostrophe shows it raw. The storage path is left out. A config built with only dimension=384
// gives <LocalEmbedderConfig model='default' revision='v1' dimension=384>.
std::string repr_local_embedder_config(const LocalTextEmbedderOptions& o) {
  return "<LocalEmbedderConfig model='" + o.model + "' revision='" + o.revision +
         "' dimension=" + std::to_string(o.dimension) + ">";
}

std::string repr_text_embedder_info(const TextEmbedderInfo& i) {
  return "<TextEmbedderInfo provider='" + i.provider + "' model='" + i.model +
         "' dimension=" + std::to_string(i.dimension) + ">";
}

constexpr const char* kDescribeDoc =
    "Describe a local text embedder without instantiating it.\n\n"
    "Args:\n"
    "    config: the :class:`LocalEmbedderConfig` to describe.\n"
    "    fallback_dimension: the dimension to assume when ``config.dimension`` is 0.\n"
    "    auto_attached: whether the embedder would be attached automatically.\n\n"
    "Returns:\n"
    "    A :class:`TextEmbedderInfo` with the dimension resolved, the fingerprint and\n"
    "    the storage path, for checking compatibility with an existing database\n"
    "    before opening it. No embedder is built and no file is read or written.";

}  // namespace

// Must run before register_describe_local_embedder, whose default argument is an instance of the
// class registered here.
void register_embedder_config(py::module_& m) {
  py::class_<LocalTextEmbedderOptions> options(m, "LocalEmbedderConfig");
  // Overloads are tried in the order they are defined, so a call with no arguments takes this
  // constructor and gets the engine struct's own defaults. The keyword defaults below apply only
  // once at least one argument is given; changing them does not change LocalEmbedderConfig().
  options.def(py::init<>())
      .def(py::init([](EmbedderModel model, EmbedderRevision revision,
                       EmbedderStoragePath storage_path, std::uint16_t dimension) {
             // The three texts were checked while pybind11 converted the arguments, so they can be
             // moved in without another test. The dimension must fit 16 bits: 65535 is accepted,
             // while 70000 or -1 fails argument matching with TypeError instead of wrapping.
             LocalTextEmbedderOptions o;
             o.model = std::move(model.value);
             o.revision = std::move(revision.value);
             o.storage_path = std::move(storage_path.value);
             o.dimension = dimension;
             return o;
           }),
           py::arg("model") = "default", py::arg("revision") = "v1",
           py::arg("storage_path") = "", py::arg("dimension") = std::uint16_t{0});
  // Text the engine writes into TEXT_EMBEDDER.manifest, and a path it writes.
  def_text_field<EmbedderModel>(options, "model", &LocalTextEmbedderOptions::model);
  def_text_field<EmbedderRevision>(options, "revision", &LocalTextEmbedderOptions::revision);
  // Its label type also refuses NUL characters, as the constructor does. A plain def_readwrite on
  // a text member would let an assignment bypass these checks and store raw bytes that are not
  // UTF-8.
  def_text_field<EmbedderStoragePath>(options, "storage_path",
                                      &LocalTextEmbedderOptions::storage_path);
  options.def_readwrite("dimension", &LocalTextEmbedderOptions::dimension)
      .def("__repr__", &repr_local_embedder_config);

  // Python can create an empty description but cannot fill it, since no property has a setter. The
  // kind is returned by value, so the object Python receives does not refer into the description.
  py::class_<TextEmbedderInfo>(m, "TextEmbedderInfo")
      .def(py::init<>())
      .def_property_readonly("kind", [](const TextEmbedderInfo& i) { return i.kind; })
      .def_readonly("provider", &TextEmbedderInfo::provider)
      .def_readonly("model", &TextEmbedderInfo::model)
      .def_readonly("revision", &TextEmbedderInfo::revision)
      .def_readonly("backend", &TextEmbedderInfo::backend)
      .def_readonly("dimension", &TextEmbedderInfo::dimension)
      .def_readonly("fingerprint", &TextEmbedderInfo::fingerprint)
      .def_readonly("storage_path", &TextEmbedderInfo::storage_path)
      .def_readonly("rehydratable", &TextEmbedderInfo::rehydratable)
      .def_readonly("loaded", &TextEmbedderInfo::loaded)
      .def_readonly("auto_attached", &TextEmbedderInfo::auto_attached)
      .def("__repr__", &repr_text_embedder_info);
}

void register_describe_local_embedder(py::module_& m) {
  // pybind11 converts default arguments to Python objects here, at definition time, not at each
  // call; with LocalEmbedderConfig still unregistered this line would throw and the module import
  // would fail.
  m.def("describe_local_embedder", &describe_local_text_embedder,
        py::arg("config") = LocalTextEmbedderOptions(),
        py::arg("fallback_dimension") = std::uint16_t{0}, py::arg("auto_attached") = false,
        kDescribeDoc);
}

}  // namespace tulvo::python

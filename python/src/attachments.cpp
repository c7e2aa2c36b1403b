// The optional attachments of a record as plain Python data holders. No
// member calls the engine or validates beyond its field's type conversion;
// every member holds the interpreter lock.
#include <string>

#include <pybind11/pybind11.h>

#include "conversions.hpp"
#include "module.hpp"
#include "tulvo/core.hpp"

namespace py = pybind11;

namespace tulvo::python {

void register_attachments(py::module_& m) {
  py::class_<DocumentAttachment>(m, "DocumentAttachment")
      .def(py::init<>())
      .def(py::init([](std::string text, std::string uri, std::string mime_type) {
             return DocumentAttachment{std::move(text), std::move(uri), std::move(mime_type)};
           }),
           py::arg("text"), py::arg("uri") = "", py::arg("mime_type") = "text/plain")
      .def_readwrite("text", &DocumentAttachment::text)
      .def_readwrite("uri", &DocumentAttachment::uri)
      .def_readwrite("mime_type", &DocumentAttachment::mime_type)
      .def("__repr__", [](const DocumentAttachment& d) {
        return "<DocumentAttachment mime_type='" + d.mime_type + "'>";
      });

  py::class_<ChunkInfo>(m, "ChunkInfo")
      .def(py::init<>())
      .def_readwrite("document_key", &ChunkInfo::document_key)
      .def_readwrite("ordinal", &ChunkInfo::ordinal)
      .def_readwrite("char_start", &ChunkInfo::char_start)
      .def_readwrite("char_end", &ChunkInfo::char_end)
      .def("__repr__", [](const ChunkInfo& c) {
        return "<ChunkInfo key='" + c.document_key + "' ordinal=" + std::to_string(c.ordinal) +
               ">";
      });

  py::class_<EmbeddingLineage>(m, "EmbeddingLineage")
      .def(py::init<>())
      .def_readwrite("provider", &EmbeddingLineage::provider)
      .def_readwrite("model", &EmbeddingLineage::model)
      .def_readwrite("revision", &EmbeddingLineage::revision)
      // The getter builds a new dict on every read; the setter builds the
      // whole new payload before it replaces the old one, so a refused value
      // leaves the attributes as they were.
      .def_property(
          "attributes",
          [](const EmbeddingLineage& l) { return payload_to_dict(l.attributes); },
          [](EmbeddingLineage& l, const py::dict& d) { l.attributes = payload_from_dict(d); })
      .def("__repr__", [](const EmbeddingLineage& l) {
        return "<EmbeddingLineage provider='" + l.provider + "' model='" + l.model + "'>";
      });
}

}  // namespace tulvo::python

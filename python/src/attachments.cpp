// The optional attachments of a record as plain Python data holders. No
// member calls the engine or validates beyond its field's type conversion
// (text fields: a str, or bytes that are valid UTF-8, since the engine stores
// them with the record); every member holds the interpreter lock.
#include <string>

#include <pybind11/pybind11.h>

#include "conversions.hpp"
#include "module.hpp"
#include "tulvo/core.hpp"

namespace py = pybind11;

namespace tulvo::python {

void register_attachments(py::module_& m) {
  py::class_<DocumentAttachment> document(m, "DocumentAttachment");
  document.def(py::init<>())
      .def(py::init([](AttachmentText text, AttachmentText uri, AttachmentText mime_type) {
             return DocumentAttachment{std::move(text.value), std::move(uri.value),
                                       std::move(mime_type.value)};
           }),
           py::arg("text"), py::arg("uri") = "", py::arg("mime_type") = "text/plain");
  def_text_field<AttachmentText>(document, "text", &DocumentAttachment::text);
  def_text_field<AttachmentText>(document, "uri", &DocumentAttachment::uri);
  def_text_field<AttachmentText>(document, "mime_type", &DocumentAttachment::mime_type);
  document.def("__repr__", [](const DocumentAttachment& d) {
    return "<DocumentAttachment mime_type='" + d.mime_type + "'>";
  });

  py::class_<ChunkInfo> chunk(m, "ChunkInfo");
  chunk.def(py::init<>());
  def_text_field<AttachmentText>(chunk, "document_key", &ChunkInfo::document_key);
  chunk.def_readwrite("ordinal", &ChunkInfo::ordinal)
      .def_readwrite("char_start", &ChunkInfo::char_start)
      .def_readwrite("char_end", &ChunkInfo::char_end)
      .def("__repr__", [](const ChunkInfo& c) {
        return "<ChunkInfo key='" + c.document_key + "' ordinal=" + std::to_string(c.ordinal) +
               ">";
      });

  py::class_<EmbeddingLineage> lineage(m, "EmbeddingLineage");
  lineage.def(py::init<>());
  def_text_field<AttachmentText>(lineage, "provider", &EmbeddingLineage::provider);
  def_text_field<AttachmentText>(lineage, "model", &EmbeddingLineage::model);
  def_text_field<AttachmentText>(lineage, "revision", &EmbeddingLineage::revision);
  lineage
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

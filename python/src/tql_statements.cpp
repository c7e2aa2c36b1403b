// The parsed TQL statement records as open Python data records. Every field
// reads and writes; only type conversions are checked. Lists and dicts read
// as copies; the nested VectorRef and Filter read as views of the statement's
// own fields (they keep the statement alive), and assignment copies into the
// field. All members hold the interpreter lock and call no engine operation.
//
// Text fields read back as str, so their setters refuse bytes that are not
// UTF-8 (conversions.hpp), leaving the field as it was: stored, such bytes
// would make every later read of the field and of the representation fail.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "conversions.hpp"
#include "module.hpp"
#include "tulvo/tql.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

using namespace tql;

std::string quoted_vault(const char* cls, const std::string& vault) {
  return std::string("<") + cls + " vault='" + vault + "'";
}

// "<Fetch... vault='v' id='x'>" and "<Delete... vault='v' id='x'>".
template <class Statement>
std::string vault_id_repr(const char* cls, const Statement& s) {
  return quoted_vault(cls, s.vault) + " id='" + s.id + "'>";
}

void register_vector_ref(py::module_& m) {
  py::class_<VectorRef> cls(m, "VectorRef",
                            "A query vector in a parsed TQL statement: either an inline literal "
                            "or a named binding supplied at execution time.");
  cls.def(py::init<>())
      .def_readwrite("literal", &VectorRef::literal,
                     "Inline vector values; empty when a binding is used.");
  def_text_field<BindingName>(cls, "binding", &VectorRef::binding,
                              "Binding name (``$name`` in TQL); empty for literals.");
  cls.def("__repr__", [](const VectorRef& v) {
    // The binding name wins when both are set.
    if (!v.binding.empty()) return "<VectorRef binding='" + v.binding + "'>";
    return "<VectorRef literal dim=" + std::to_string(v.literal.size()) + ">";
  });
}

void register_search(py::module_& m) {
  py::class_<SearchStatement> cls(m, "SearchStatement", "A parsed TQL ``SEARCH`` statement.");
  cls.def(py::init<>());
  def_text_field<VaultName>(cls, "vault", &SearchStatement::vault);
  cls.def_readwrite("query", &SearchStatement::query)
      .def_readwrite("top", &SearchStatement::top, "Result limit, or ``None`` when unspecified.")
      .def_readwrite("threshold", &SearchStatement::threshold, "Maximum distance, or ``None``.")
      .def_readwrite("where", &SearchStatement::where,
                     "Metadata filter; matches everything when absent.")
      .def_property(
          "rank_by",
          [](const SearchStatement& s) -> const std::optional<std::string>& { return s.rank_by; },
          [](SearchStatement& s, std::optional<FieldName> field) {
            if (field) {
              s.rank_by = std::move(field->value);
            } else {
              s.rank_by.reset();
            }
          },
          "Ranking field, or ``None`` to rank by distance.")
      .def_property(
          "projection",
          [](const SearchStatement& s) -> const std::vector<std::string>& { return s.projection; },
          [](SearchStatement& s, std::vector<FieldName> fields) {
            std::vector<std::string> names;
            names.reserve(fields.size());
            for (FieldName& f : fields) names.push_back(std::move(f.value));
            s.projection = std::move(names);
          },
          "Requested fields; empty means all fields.")
      .def("__repr__", [](const SearchStatement& s) {
        return quoted_vault("SearchStatement", s.vault) + ">";
      });
}

void register_fetch(py::module_& m) {
  py::class_<FetchStatement> cls(m, "FetchStatement", "A parsed TQL ``FETCH`` statement.");
  cls.def(py::init<>());
  def_text_field<VaultName>(cls, "vault", &FetchStatement::vault);
  def_text_field<RecordIdText>(cls, "id", &FetchStatement::id);
  cls.def("__repr__", [](const FetchStatement& s) { return vault_id_repr("FetchStatement", s); });
}

void register_scan(py::module_& m) {
  py::class_<ScanStatement> cls(m, "ScanStatement", "A parsed TQL ``SCAN`` statement.");
  cls.def(py::init<>());
  def_text_field<VaultName>(cls, "vault", &ScanStatement::vault);
  cls.def_readwrite("where", &ScanStatement::where)
      .def_readwrite("offset", &ScanStatement::offset)
      .def_readwrite("limit", &ScanStatement::limit)
      .def("__repr__", [](const ScanStatement& s) {
        return quoted_vault("ScanStatement", s.vault) + ">";
      });
}

void register_insert(py::module_& m) {
  py::class_<InsertStatement> cls(m, "InsertStatement", "A parsed TQL ``INSERT`` statement.");
  cls.def(py::init<>());
  def_text_field<VaultName>(cls, "vault", &InsertStatement::vault);
  cls.def_readwrite("vector", &InsertStatement::vector)
      // A new dict on every read; a whole new payload replaces the old one
      // only once every entry has converted.
      .def_property(
          "data", [](const InsertStatement& s) { return payload_to_dict(s.data); },
          [](InsertStatement& s, const py::dict& d) { s.data = payload_from_dict(d); },
          "Payload to store with the record.")
      .def("__repr__", [](const InsertStatement& s) {
        return quoted_vault("InsertStatement", s.vault) + ">";
      });
}

void register_delete(py::module_& m) {
  py::class_<DeleteStatement> cls(m, "DeleteStatement", "A parsed TQL ``DELETE`` statement.");
  cls.def(py::init<>());
  def_text_field<VaultName>(cls, "vault", &DeleteStatement::vault);
  def_text_field<RecordIdText>(cls, "id", &DeleteStatement::id);
  cls.def("__repr__", [](const DeleteStatement& s) { return vault_id_repr("DeleteStatement", s); });
}

}  // namespace

void register_tql_statements(py::module_& m) {
  register_vector_ref(m);
  register_search(m);
  register_fetch(m);
  register_scan(m);
  register_insert(m);
  register_delete(m);
}

}  // namespace tulvo::python

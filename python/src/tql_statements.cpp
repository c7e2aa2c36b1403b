// The parsed TQL statement records as open Python data records. Every field
// reads and writes; only type conversions are checked. Lists and dicts read
// as copies; the nested VectorRef and Filter read as views of the statement's
// own fields (they keep the statement alive), and assignment copies into the
// field. All members hold the interpreter lock and call no engine operation.
#include <string>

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
  py::class_<VectorRef>(m, "VectorRef",
                        "A query vector in a parsed TQL statement: either an inline literal "
                        "or a named binding supplied at execution time.")
      .def(py::init<>())
      .def_readwrite("literal", &VectorRef::literal,
                     "Inline vector values; empty when a binding is used.")
      .def_readwrite("binding", &VectorRef::binding,
                     "Binding name (``$name`` in TQL); empty for literals.")
      .def("__repr__", [](const VectorRef& v) {
        // The binding name wins when both are set.
        if (!v.binding.empty()) return "<VectorRef binding='" + v.binding + "'>";
        return "<VectorRef literal dim=" + std::to_string(v.literal.size()) + ">";
      });
}

void register_search(py::module_& m) {
  py::class_<SearchStatement>(m, "SearchStatement", "A parsed TQL ``SEARCH`` statement.")
      .def(py::init<>())
      .def_readwrite("vault", &SearchStatement::vault)
      .def_readwrite("query", &SearchStatement::query)
      .def_readwrite("top", &SearchStatement::top, "Result limit, or ``None`` when unspecified.")
      .def_readwrite("threshold", &SearchStatement::threshold, "Maximum distance, or ``None``.")
      .def_readwrite("where", &SearchStatement::where,
                     "Metadata filter; matches everything when absent.")
      .def_readwrite("rank_by", &SearchStatement::rank_by,
                     "Ranking field, or ``None`` to rank by distance.")
      .def_readwrite("projection", &SearchStatement::projection,
                     "Requested fields; empty means all fields.")
      .def("__repr__", [](const SearchStatement& s) {
        return quoted_vault("SearchStatement", s.vault) + ">";
      });
}

void register_fetch(py::module_& m) {
  py::class_<FetchStatement>(m, "FetchStatement", "A parsed TQL ``FETCH`` statement.")
      .def(py::init<>())
      .def_readwrite("vault", &FetchStatement::vault)
      .def_readwrite("id", &FetchStatement::id)
      .def("__repr__",
           [](const FetchStatement& s) { return vault_id_repr("FetchStatement", s); });
}

void register_scan(py::module_& m) {
  py::class_<ScanStatement>(m, "ScanStatement", "A parsed TQL ``SCAN`` statement.")
      .def(py::init<>())
      .def_readwrite("vault", &ScanStatement::vault)
      .def_readwrite("where", &ScanStatement::where)
      .def_readwrite("offset", &ScanStatement::offset)
      .def_readwrite("limit", &ScanStatement::limit)
      .def("__repr__", [](const ScanStatement& s) {
        return quoted_vault("ScanStatement", s.vault) + ">";
      });
}

void register_insert(py::module_& m) {
  py::class_<InsertStatement>(m, "InsertStatement", "A parsed TQL ``INSERT`` statement.")
      .def(py::init<>())
      .def_readwrite("vault", &InsertStatement::vault)
      .def_readwrite("vector", &InsertStatement::vector)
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
  py::class_<DeleteStatement>(m, "DeleteStatement", "A parsed TQL ``DELETE`` statement.")
      .def(py::init<>())
      .def_readwrite("vault", &DeleteStatement::vault)
      .def_readwrite("id", &DeleteStatement::id)
      .def("__repr__",
           [](const DeleteStatement& s) { return vault_id_repr("DeleteStatement", s); });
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

// The Python Filter: one engine Filter per object. Fluent builders change the
// object and return it; combinators and factories return new objects. Every
// member holds the interpreter lock.
//
// Field names are FieldName text (conversions.hpp): exact_constraints reads
// them back as str, so bytes that are not UTF-8 are refused when a name is
// given, before the filter changes. Substrings are checked the same way:
// stored text is UTF-8, so raw bytes that are not would match part of a
// character ("caf\xc3\xa9" contains b"\xc3"). Other values are never bytes
// (payload_value_from_python refuses them).
//
// Depth: nothing here walks the predicate tree. The representation shows only
// whether a root exists, copies share nodes, and evaluation, reduction and
// destruction are the engine's loops, so a fluent chain of any length can be
// printed, matched and dropped.
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "conversions.hpp"
#include "module.hpp"
#include "tulvo/filter.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

using Substring = CheckedText<"substrings">;

constexpr const char* kFilterDoc = R"doc(A metadata predicate applied during search and scan.

Two styles compose. The fluent builder chains predicates that are AND-ed
together, each testing the field named by the latest ``field`` call::

    Filter().field("year").gte(2023).field("lang").equals("en")

The static factories ``compare``, ``in_set`` and ``has_substring`` build
single predicates, which ``and_``, ``or_`` and ``not_`` combine into trees.

Equality and set predicates can be served from the metadata index (see
``exact_constraints``), so the query planner can skip the vector scan; range
and substring predicates are evaluated per candidate.

Example::

    tenant = Filter().field("tenant").equals("acme")
    f = tenant.and_(Filter.in_set("status", ["open", "pending"]))
    f.exact_constraints()  # [("tenant", ["acme"]), ("status", ["open", "pending"])]
    hits = vault.seek(query, 10, f)
    f.matches({"tenant": "acme", "status": "open"})  # True
    live = Filter.not_(Filter.compare("status", "eq", "archived"))
)doc";

constexpr const char* kExactConstraintsDoc =
    R"doc(Equality constraints this filter can satisfy via the metadata index.

Returns:
    A list of ``(field, [values])`` tuples that the query planner can resolve
    without a scan, or ``None`` when the filter is not index-accelerable.
)doc";

constexpr const char* kCompareDoc = R"doc(Build a single comparison predicate.

Args:
    field: The payload key to test.
    op: A ``Comparator`` or one of the names ``eq``, ``ne``, ``lt``, ``le``,
        ``gt``, ``ge``.
    value: The value to compare against: an int, float, bool or str.

Returns:
    A ``Filter`` matching records whose ``field`` satisfies ``op``.
)doc";

// Every item is converted before the engine sees the list, so a refused
// item leaves the filter unchanged.
std::vector<PayloadValue> values_from_iterable(const py::iterable& items) {
  std::vector<PayloadValue> values;
  for (py::handle item : items) values.push_back(payload_value_from_python(item));
  return values;
}

Comparator comparator_of(const py::object& op) {
  if (py::isinstance<py::str>(op)) return comparator_from_string(op.cast<std::string>());
  return op.cast<Comparator>();
}

py::object constraints_to_python(const std::optional<std::vector<ExactConstraint>>& found) {
  if (!found) return py::none();
  py::list out;
  for (const ExactConstraint& c : *found) {
    py::list values;
    for (const PayloadValue& v : c.values) values.append(py::cast(v));
    out.append(py::make_tuple(py::cast(c.field), std::move(values)));
  }
  return out;
}

// A fluent comparison: convert the value, then add the leaf in place.
template <Filter& (Filter::*Builder)(PayloadValue)>
Filter& fluent(Filter& f, const py::object& value) {
  return (f.*Builder)(payload_value_from_python(value));
}

}  // namespace

void register_filter(py::module_& m) {
  constexpr auto self = py::return_value_policy::reference_internal;
  py::class_<Filter>(m, "Filter", kFilterDoc)
      .def(py::init<>())
      .def(
          "field",
          [](Filter& f, FieldName name) -> Filter& { return f.field(std::move(name.value)); }, self)
      .def("equals", &fluent<&Filter::equals>, self)
      .def("not_equals", &fluent<&Filter::not_equals>, self)
      .def("lt", &fluent<&Filter::lt>, self)
      .def("le", &fluent<&Filter::le>, self)
      .def("gt", &fluent<&Filter::gt>, self)
      .def("gte", &fluent<&Filter::ge>, self)
      .def(
          "one_of",
          [](Filter& f, const py::iterable& items) -> Filter& {
            return f.one_of(values_from_iterable(items));
          },
          self)
      .def(
          "contains",
          [](Filter& f, Substring substring) -> Filter& {
            return f.contains(std::move(substring.value));
          },
          self)
      .def("and_", &Filter::and_)
      .def("or_", &Filter::or_)
      .def_static("not_", &Filter::not_)
      .def_static(
          "compare",
          [](FieldName field, const py::object& op, const py::object& value) {
            const Comparator c = comparator_of(op);
            return Filter::compare(std::move(field.value), c, payload_value_from_python(value));
          },
          py::arg("field"), py::arg("op"), py::arg("value"), kCompareDoc)
      .def_static(
          "in_set",
          [](FieldName field, const py::iterable& values) {
            return Filter::in_set(std::move(field.value), values_from_iterable(values));
          },
          py::arg("field"), py::arg("values"),
          "Build a predicate matching records whose ``field`` equals any of ``values``.")
      .def_static(
          "has_substring",
          [](FieldName field, Substring substring) {
            return Filter::has_substring(std::move(field.value), std::move(substring.value));
          },
          py::arg("field"), py::arg("substring"),
          "Build a predicate matching records whose string ``field`` contains ``substring``.")
      .def(
          "matches",
          [](const Filter& f, const py::dict& payload) {
            return f.matches(payload_from_dict(payload));
          },
          py::arg("payload"),
          "Evaluate this filter against a payload dict, without touching the database. "
          "Useful for client-side filtering and tests.")
      .def("matches_all", &Filter::matches_all,
           "True when this filter is empty and therefore matches every record.")
      .def(
          "exact_constraints",
          [](const Filter& f) { return constraints_to_python(f.exact_constraints()); },
          kExactConstraintsDoc)
      .def("__repr__", [](const Filter& f) {
        return std::string(f.matches_all() ? "<Filter match-all>" : "<Filter>");
      });
}

}  // namespace tulvo::python

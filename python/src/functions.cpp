// Module functions over ids, vectors and metrics, computed without a
// database. All run with the interpreter lock held: each engine call here is
// short and touches no shared state.
#include <pybind11/pybind11.h>

#include <string>

#include "conversions.hpp"
#include "module.hpp"
#include "tulvo/core.hpp"

namespace py = pybind11;

namespace tulvo::python {

namespace {

// A str (or subclass) names a metric; any other object must be a Metric.
// None is refused here as a failed cast: pybind11 would otherwise report its
// missing-value error as a mismatch of the whole call's arguments.
Metric resolve_metric(const py::object& metric) {
  if (py::isinstance<py::str>(metric)) return metric_from_string(py::cast<std::string>(metric));
  if (metric.is_none()) throw py::cast_error("Unable to cast None to Metric");
  return py::cast<Metric>(metric);
}

py::tuple normalize(const py::iterable& vector) {
  // The arithmetic of the vault's preparation under cosine: normalize(v) is
  // exactly what a cosine vault stores for v.
  Vector v = vector_from_iterable(vector);
  normalize_in_place(v.mutable_view());
  return vector_to_tuple(v.view());
}

float distance_between(const py::object& metric, const py::iterable& a, const py::iterable& b) {
  const Metric m = resolve_metric(metric);
  Vector va = vector_from_iterable(a);
  Vector vb = vector_from_iterable(b);
  // The engine reads as many components of b as a has.
  if (vb.size() < va.size()) {
    throw DimensionMismatch("distance needs b at least as long as a: a has " +
                            std::to_string(va.size()) + " components, b has " +
                            std::to_string(vb.size()));
  }
  return distance(m, va.view(), vb.view());
}

constexpr const char* kGenerateIdDoc =
    "Generate a fresh record identifier.\n\n"
    "Returns a new unique record id as a string, suitable as the ``id`` argument of\n"
    ":meth:`Vault.place`. Useful when the caller needs the identifier before the\n"
    "write happens.";

constexpr const char* kNormalizeDoc =
    "Return ``vector`` scaled to unit length.\n\n"
    "A zero vector is returned unchanged. :meth:`Vault.place` and :meth:`Vault.seek`\n"
    "already normalise internally when the vault's metric needs it; this function\n"
    "serves callers doing their own pre-processing.";

}  // namespace

void register_id_vector_functions(py::module_& m) {
  m.def("generate_id", [] { return RecordID::generate().to_string(); }, kGenerateIdDoc);
  m.def(
      "is_valid_id",
      [](const std::string& id) {
        try {
          RecordID::from_string(id);
          return true;
        } catch (const TulvoError&) {
          return false;
        }
      },
      py::arg("id"), "Return True when ``id`` is a well-formed record identifier.");
  m.def("normalize", &normalize, py::arg("vector"), kNormalizeDoc);
  m.def(
      "magnitude",
      [](const py::iterable& vector) { return l2_norm(vector_from_iterable(vector).view()); },
      py::arg("vector"), "Return the Euclidean length (L2 norm) of ``vector``.");
  m.def("distance", &distance_between, py::arg("metric"), py::arg("a"), py::arg("b"),
        "Compute the ordering-normalized distance between two vectors.");
  m.def(
      "requires_normalization",
      [](const py::object& metric) { return requires_normalization(resolve_metric(metric)); },
      py::arg("metric"), "Return True if vectors should be L2-normalized for this metric.");
  m.def(
      "metric_to_string", [](Metric metric) { return std::string(to_string(metric)); },
      py::arg("metric"), "Convert a Metric enum value to its string name.");
  m.def(
      "metric_from_string", [](const std::string& name) { return metric_from_string(name); },
      py::arg("name"), "Parse a string into a Metric enum value.");
}

}  // namespace tulvo::python

// The engine's error family as Python exceptions of the same names. pybind11
// tries translators from the most recently registered to the oldest, so the
// root is registered first: were TulvoError tried first it would claim every
// derived class.
#include <pybind11/pybind11.h>

#include "module.hpp"
#include "tulvo/core.hpp"
#include "tulvo/tql.hpp"

namespace py = pybind11;

namespace tulvo::python {

void register_exceptions(py::module_& m) {
  py::handle root = py::register_exception<TulvoError>(m, "TulvoError", PyExc_RuntimeError);
  py::register_exception<DimensionMismatch>(m, "DimensionMismatch", root);
  py::register_exception<InvalidVector>(m, "InvalidVector", root);
  py::register_exception<ConfigError>(m, "ConfigError", root);
  py::register_exception<NotFound>(m, "NotFound", root);
  py::register_exception<StorageError>(m, "StorageError", root);
  py::register_exception<LockConflict>(m, "LockConflict", root);
  py::register_exception<tql::ParseError>(m, "ParseError", root);
}

}  // namespace tulvo::python

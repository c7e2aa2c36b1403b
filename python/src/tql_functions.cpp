// Placeholder registrations: filled in as their objects are bound.
#include "module.hpp"

namespace tulvo::python {

void register_tql_validate_tokenize(pybind11::module_& /*m*/) {}
void register_parse_tql(pybind11::module_& /*m*/) {}
void register_token(pybind11::module_& /*m*/) {}

}  // namespace tulvo::python

// The single place that fixes the order of registration: base exceptions
// before subclasses, classes used as defaults before their users.
#include "module.hpp"

namespace tulvo::python {

void register_all(pybind11::module_& /*m*/) {}

}  // namespace tulvo::python

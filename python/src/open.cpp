// Placeholder registrations: filled in as their objects are bound.
#include "module.hpp"

namespace tulvo::python {

void register_open(pybind11::module_& /*m*/) {}

}  // namespace tulvo::python

// Registration of the Python API, in the fixed order the module exposes it.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvo::python {

void register_all(pybind11::module_& m);

}  // namespace tulvo::python

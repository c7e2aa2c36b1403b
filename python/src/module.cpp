// Entry of the extension module. The module definition macro performs the
// interpreter version guard ("3.12" followed by a non-digit) before anything
// is created, and turns exceptions escaping registration into ImportError.
#include <pybind11/pybind11.h>

#include "module.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
  m.attr("__doc__") = "TULVO \u2014 embedded local vector database (C extension)";
  m.attr("__version__") = TULVO_VERSION;  // the CMake project version
  tulvo::python::register_all(m);
}

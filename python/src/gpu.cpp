// Placeholder registrations: filled in as their objects are bound.
#include "module.hpp"

namespace tulvo::python {

void register_gpu_classes(pybind11::module_& /*m*/) {}
void register_gpu_functions(pybind11::module_& /*m*/) {}

}  // namespace tulvo::python

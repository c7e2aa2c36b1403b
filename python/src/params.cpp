// Placeholder registrations: filled in as their objects are bound.
#include "module.hpp"

namespace tulvo::python {

void register_graph_params(pybind11::module_& /*m*/) {}
void register_quant_params(pybind11::module_& /*m*/) {}

}  // namespace tulvo::python

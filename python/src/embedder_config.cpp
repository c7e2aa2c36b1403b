// Placeholder registrations: filled in as their objects are bound.
#include "module.hpp"

namespace tulvo::python {

void register_embedder_config(pybind11::module_& /*m*/) {}
void register_describe_local_embedder(pybind11::module_& /*m*/) {}

}  // namespace tulvo::python

// Placeholder registrations: filled in as their objects are bound.
#include "module.hpp"

namespace tulvo::python {

void register_core_enums(pybind11::module_& /*m*/) {}
void register_token_kind(pybind11::module_& /*m*/) {}
void register_codec(pybind11::module_& /*m*/) {}
void register_index_snapshot_kind(pybind11::module_& /*m*/) {}
void register_wal_op(pybind11::module_& /*m*/) {}
void register_gpu_error(pybind11::module_& /*m*/) {}

}  // namespace tulvo::python

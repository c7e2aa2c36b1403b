// Placeholder registrations: filled in as their objects are bound.
#include "module.hpp"

namespace tulvo::python {

void register_wal_entry(pybind11::module_& /*m*/) {}
void register_replay_wal(pybind11::module_& /*m*/) {}

}  // namespace tulvo::python

// Registration of the Python API, in the fixed order the module exposes it.
//
// register_all is the only caller of the register_* functions below, one per
// group of objects; each group lives in the source file named beside it.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvo::python {

void register_all(pybind11::module_& m);

// errors.cpp
void register_exceptions(pybind11::module_& m);
// enums.cpp
void register_core_enums(pybind11::module_& m);
void register_token_kind(pybind11::module_& m);
void register_codec(pybind11::module_& m);
void register_index_snapshot_kind(pybind11::module_& m);
void register_wal_op(pybind11::module_& m);
void register_gpu_error(pybind11::module_& m);
// functions.cpp
void register_id_vector_functions(pybind11::module_& m);
// tql_functions.cpp
void register_tql_validate_tokenize(pybind11::module_& m);
void register_parse_tql(pybind11::module_& m);
void register_token(pybind11::module_& m);
// tql_statements.cpp
void register_tql_statements(pybind11::module_& m);
// params.cpp
void register_graph_params(pybind11::module_& m);
void register_quant_params(pybind11::module_& m);
// embedder_config.cpp
void register_embedder_config(pybind11::module_& m);
void register_describe_local_embedder(pybind11::module_& m);
// snapshots.cpp
void register_snapshots(pybind11::module_& m);
// wal_inspect.cpp
void register_wal_entry(pybind11::module_& m);
void register_replay_wal(pybind11::module_& m);
// config.cpp
void register_config(pybind11::module_& m);
// gpu.cpp
void register_gpu_classes(pybind11::module_& m);
void register_gpu_functions(pybind11::module_& m);
// attachments.cpp
void register_attachments(pybind11::module_& m);
// results.cpp
void register_results(pybind11::module_& m);
// filter.cpp
void register_filter(pybind11::module_& m);
// transaction.cpp
void register_transactions(pybind11::module_& m);
// vault.cpp
void register_vault(pybind11::module_& m);
// database.cpp
void register_database(pybind11::module_& m);
// open.cpp
void register_open(pybind11::module_& m);

}  // namespace tulvo::python

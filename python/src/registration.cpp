// The single place that fixes the order of registration. The order matters:
// exception bases before subclasses (translators run in reverse order of
// registration), classes used as defaults before the members that use them,
// and types before the members whose generated signatures name them.
#include "module.hpp"

namespace tulvo::python {

void register_all(pybind11::module_& m) {
  // Step 1 (__doc__, __version__) is set by the module entry before this call.
  register_exceptions(m);             // 2
  register_core_enums(m);             // 3
  register_id_vector_functions(m);    // 4
  register_tql_validate_tokenize(m);  // 5
  register_tql_statements(m);         // 6
  register_parse_tql(m);              // 7
  register_token_kind(m);             // 8
  register_token(m);                  // 9
  register_graph_params(m);           // 10
  register_codec(m);                  // 11
  register_quant_params(m);           // 12
  register_embedder_config(m);        // 13
  register_index_snapshot_kind(m);    // 14
  register_snapshots(m);              // 15
  register_wal_op(m);                 // 16
  register_wal_entry(m);              // 17
  register_replay_wal(m);             // 18
  register_describe_local_embedder(m);  // 19
  register_config(m);                 // 20
  register_gpu_error(m);              // 21
  register_gpu_classes(m);            // 22
  register_gpu_functions(m);          // 23
  register_attachments(m);            // 24
  register_results(m);                // 25
  register_filter(m);                 // 26
  register_transactions(m);           // 27
  register_vault(m);                  // 28
  register_database(m);               // 29
  register_open(m);                   // 30
}

}  // namespace tulvo::python

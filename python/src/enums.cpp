// The module's enumerations. Each is a pybind11 enumeration of the engine type
// without the arithmetic option and without exported values: members compare
// equal only to members of their own enumeration, are not ordered, and exist
// only as attributes of their enumeration. Integer construction and value use
// the engine type's own underlying type (8 bits for Codec and WalOp).
#include <pybind11/pybind11.h>

#include "gpu_error.hpp"
#include "module.hpp"
#include "tulvo/core.hpp"
#include "tulvo/filter.hpp"
#include "tulvo/index.hpp"
#include "tulvo/storage.hpp"
#include "tulvo/tql.hpp"
#include "tulvo/wal.hpp"

namespace py = pybind11;

namespace tulvo::python {

// Each enumeration must be registered before any binding that uses one of its members as a default
// argument, because pybind11 converts defaults when the function is defined. Registering the same
// engine type a second time throws.
void register_core_enums(py::module_& m) {
  py::enum_<Metric>(m, "Metric")
      .value("cosine", Metric::cosine)
      .value("euclidean", Metric::euclidean)
      .value("dot_product", Metric::dot_product);
  // These member names, like those of Durability and AccessMode below, are the same texts the
  // *_from_name functions in conversions.hpp accept; keep both sides in step when adding one.
  py::enum_<IndexType>(m, "IndexType")
      .value("graph", IndexType::graph)
      .value("exact", IndexType::exact);
  py::enum_<Durability>(m, "Durability")
      .value("paranoid", Durability::paranoid)
      .value("standard", Durability::standard)
      .value("relaxed", Durability::relaxed)
      .value("ephemeral", Durability::ephemeral);
  // There is no gte member, although comparator_from_string accepts "gte" as another spelling of
  // ge. Members have no order of their own: Comparator.lt < Comparator.gt raises TypeError.
  py::enum_<Comparator>(m, "Comparator")
      .value("eq", Comparator::eq)
      .value("ne", Comparator::ne)
      .value("lt", Comparator::lt)
      .value("le", Comparator::le)
      .value("gt", Comparator::gt)
      .value("ge", Comparator::ge);
  py::enum_<AccessMode>(m, "AccessMode")
      .value("read_write", AccessMode::read_write)
      .value("read_only", AccessMode::read_only);
  py::enum_<QueryStrategy>(m, "QueryStrategy")
      .value("ann_index", QueryStrategy::ann_index)
      .value("exact_candidates", QueryStrategy::exact_candidates)
      .value("full_scan", QueryStrategy::full_scan)
      .value("text_probe", QueryStrategy::text_probe)
      .value("hybrid_fusion", QueryStrategy::hybrid_fusion);
  py::enum_<TextEmbedderKind>(m, "TextEmbedderKind")
      .value("external", TextEmbedderKind::external)
      .value("local_builtin", TextEmbedderKind::local_builtin);
}

void register_token_kind(py::module_& m) {
  // Since values are not exported, general names such as string, number and end stay inside
  // TokenKind and do not become module attributes.
  py::enum_<tql::TokenKind>(m, "TokenKind")
      .value("word", tql::TokenKind::word)
      .value("number", tql::TokenKind::number)
      .value("string", tql::TokenKind::string)
      .value("punct", tql::TokenKind::punct)
      .value("end", tql::TokenKind::end);
}

void register_codec(py::module_& m) {
  py::enum_<quant::CodecId>(m, "Codec")
      .value("none", quant::CodecId::none)
      .value("pq", quant::CodecId::pq)
      .value("opq", quant::CodecId::opq)
      .value("sq8", quant::CodecId::sq8);
}

void register_index_snapshot_kind(py::module_& m) {
  // The graph and exact members are unrelated to those of IndexType: IndexType.graph ==
  // IndexSnapshotKind.graph is False, so compare names to match the two. The gpu_ members are
  // registered unconditionally, whatever hardware is present.
  py::enum_<IndexSnapshotKind>(m, "IndexSnapshotKind", "Which index produced a snapshot.")
      .value("unknown", IndexSnapshotKind::unknown)
      .value("exact", IndexSnapshotKind::exact)
      .value("graph", IndexSnapshotKind::graph)
      .value("gpu_brute_force", IndexSnapshotKind::gpu_brute_force)
      .value("gpu_ivf_flat", IndexSnapshotKind::gpu_ivf_flat)
      .value("gpu_ivf_pq", IndexSnapshotKind::gpu_ivf_pq)
      .value("gpu_graph", IndexSnapshotKind::gpu_graph)
      .value("gpu_hybrid", IndexSnapshotKind::gpu_hybrid)
      .value("gpu_distributed", IndexSnapshotKind::gpu_distributed);
}

// The quantized insert (op 7) has no member: replay hands it to Python as a
// WalOp whose name is "???".
void register_wal_op(py::module_& m) {
  // Python code that branches on these members needs a fallback for an op equal to none of them:
  // the quantized insert matches no member, but int(op) still gives 7.
  py::enum_<WAL::Op>(m, "WalOp", "Kind of a write-ahead log record.")
      .value("insert", WAL::Op::insert)
      .value("erase", WAL::Op::erase)
      .value("insert_ex", WAL::Op::insert_ex,
             "Insert carrying document, chunk, or lineage attachments.")
      .value("txn_begin", WAL::Op::txn_begin, "Start of a transaction batch.")
      .value("txn_commit", WAL::Op::txn_commit,
             "End of a transaction batch. Records inside an unterminated begin..commit window "
             "are discarded on replay.");
}

void register_gpu_error(py::module_& m) {
  // Despite its Python name, GpuError is an enumeration, not an exception class: it cannot be
  // raised or named in an except clause, only compared with a returned value.
  py::enum_<CpuGpuError>(m, "GpuError")
      .value("device_not_found", CpuGpuError::device_not_found)
      .value("insufficient_memory", CpuGpuError::insufficient_memory)
      .value("kernel_launch_failed", CpuGpuError::kernel_launch_failed)
      .value("transfer_failed", CpuGpuError::transfer_failed)
      .value("index_build_failed", CpuGpuError::index_build_failed)
      .value("unsupported_metric", CpuGpuError::unsupported_metric)
      .value("initialization_failed", CpuGpuError::initialization_failed)
      .value("backend_unavailable", CpuGpuError::backend_unavailable);
}

}  // namespace tulvo::python

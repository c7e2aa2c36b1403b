// What reads hand back: Result (one search hit), VaultInfo (a vault's
// summary) and QueryPlan (the planner's choice). Read-only records; only the
// id, metric and codec names call into the engine. Every member holds the
// interpreter lock.
//
// The attachment getters of Result return views into the hit. A hit's
// optional parts are never replaced (every property is read-only) and each
// view keeps its Result alive, so a view cannot outlive what it points into.
#include <string>

#include <pybind11/pybind11.h>

#include "conversions.hpp"
#include "module.hpp"
#include "repr.hpp"
#include "tulvo/core.hpp"
#include "tulvo/quant.hpp"
#include "tulvo/storage.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

std::string codec_name(quant::CodecId codec) { return quant::to_string(codec); }

void register_query_plan(py::module_& m) {
  py::class_<QueryPlan>(m, "QueryPlan")
      .def(py::init<>())
      .def_readonly("strategy", &QueryPlan::strategy)
      .def_readonly("candidate_count", &QueryPlan::candidate_count)
      .def_readonly("metadata_accelerated", &QueryPlan::metadata_accelerated)
      .def_readonly("gpu_index", &QueryPlan::gpu_index)
      .def_readonly("index_type", &QueryPlan::index_type)
      .def("__repr__", [](const QueryPlan& p) {
        return "<QueryPlan candidates=" + std::to_string(p.candidate_count) + " index='" +
               p.index_type + "'>";
      });
}

// Bytes of a float vector over bytes of one stored code, in double; 1.0 when
// either is zero (not quantized, or no dimension).
double compression_ratio(const VaultInfo& v) {
  if (v.code_bytes == 0 || v.dimension == 0) return 1.0;
  return static_cast<double>(v.dimension) * 4.0 / static_cast<double>(v.code_bytes);
}

void register_vault_info(py::module_& m) {
  py::class_<VaultInfo>(m, "VaultInfo")
      .def_readonly("count", &VaultInfo::count)
      .def_readonly("dimension", &VaultInfo::dimension)
      .def_property_readonly("metric",
                             [](const VaultInfo& v) { return std::string(to_string(v.metric)); })
      .def_property_readonly("codec", [](const VaultInfo& v) { return codec_name(v.codec); })
      .def_readonly("code_bytes", &VaultInfo::code_bytes,
                    "Bytes per stored vector, or 0 when uncompressed.")
      .def_property_readonly("compression_ratio", &compression_ratio,
                             "Stored bytes saved per vector against fp32; 1.0 when uncompressed.")
      .def("__repr__", [](const VaultInfo& v) {
        return "<VaultInfo count=" + std::to_string(v.count) +
               " dimension=" + std::to_string(v.dimension) +
               " metric=" + std::string(to_string(v.metric)) + " codec=" + codec_name(v.codec) +
               ">";
      });
}

void register_result(py::module_& m) {
  py::class_<SearchResult>(m, "Result")
      .def_property_readonly("id", [](const SearchResult& r) { return r.id.to_string(); })
      .def_readonly("distance", &SearchResult::distance)
      .def_property_readonly("data",
                             [](const SearchResult& r) { return payload_to_dict(r.data); })
      .def_property_readonly(
          "document", [](const SearchResult& r) { return r.document ? &*r.document : nullptr; })
      .def_property_readonly("chunk",
                             [](const SearchResult& r) { return r.chunk ? &*r.chunk : nullptr; })
      .def_property_readonly(
          "lineage", [](const SearchResult& r) { return r.lineage ? &*r.lineage : nullptr; })
      .def_property_readonly(
          "approximate", [](const SearchResult& r) { return r.codec != quant::CodecId::none; },
          "True when ``distance`` is estimated from a compressed vector rather than computed "
          "exactly.")
      .def_property_readonly(
          "codec", [](const SearchResult& r) { return codec_name(r.codec); },
          "Codec that produced this hit's stored vector, or ``none``.")
      .def("__repr__", [](const SearchResult& r) {
        return "<Result id=" + r.id.to_string() + " distance=" + repr_fixed6(r.distance) +
               (r.codec != quant::CodecId::none ? " approximate" : "") + ">";
      });
}

}  // namespace

void register_results(py::module_& m) {
  register_query_plan(m);
  register_vault_info(m);
  register_result(m);
}

}  // namespace tulvo::python

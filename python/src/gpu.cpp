// The accelerator surface of a CPU-only build: two record classes and six
// functions that always answer "no accelerator here". Nothing in this file
// calls the engine, keeps state or releases the interpreter lock.
#include <string>

#include <pybind11/pybind11.h>

#include "gpu_error.hpp"
#include "gpu_types.hpp"
#include "module.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

using gpu::GpuDeviceInfo;

// Value-initialised (empty, zero, false), then named as a software engine.
GpuDeviceInfo cpu_description(const char* name) {
  GpuDeviceInfo info{};
  // The pointer must not be null, since std::string reads it up to its terminator; both callers
  // pass literals. Fields not assigned here stay zero or false, so the record claims no memory and
  // no feature.
  info.name = name;
  info.vendor = "Software";
  info.backend = "cpu";
  return info;
}

// Backs both the Python constructor and gpu_cpu_fallback_info, so GpuDeviceInfo() and that
// function give equal but separate records.
GpuDeviceInfo cpu_fallback_info() { return cpu_description("CPU Fallback Engine"); }

const char* gpu_error_text(CpuGpuError error) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when CpuGpuError gains one.
  switch (error) {
    case CpuGpuError::device_not_found: return "device not found";
    case CpuGpuError::insufficient_memory: return "insufficient memory";
    case CpuGpuError::kernel_launch_failed: return "kernel launch failed";
    case CpuGpuError::transfer_failed: return "transfer failed";
    case CpuGpuError::index_build_failed: return "index build failed";
    case CpuGpuError::unsupported_metric: return "unsupported metric";
    case CpuGpuError::initialization_failed: return "initialization failed";
    case CpuGpuError::backend_unavailable: return "backend unavailable";
  }
  // An enum with a fixed std::int32_t base can hold values without an enumerator: 8, one past
  // backend_unavailable, matches no case and ends here. Without this return, control would run off
  // the end of a non-void function, which is undefined behaviour.
  return "unknown gpu error";  // any value outside the table
}

std::string device_repr(const GpuDeviceInfo& d) {
  // For the fallback record this gives <GpuDeviceInfo name='CPU Fallback Engine' backend=cpu
  // device_index=0>.
  return "<GpuDeviceInfo name='" + d.name + "' backend=" + d.backend +
         " device_index=" + std::to_string(d.device_index) + ">";
}

}  // namespace

void register_gpu_classes(py::module_& m) {
  // The constructor takes no arguments and the fields are read-only, so Python code cannot build a
  // record that describes another device. memory_gb is derived on each read: 8589934592 bytes
  // would give 8.0, and the zero total of a CPU record gives 0.0.
  py::class_<GpuDeviceInfo>(m, "GpuDeviceInfo")
      .def(py::init(&cpu_fallback_info))
      .def_readonly("name", &GpuDeviceInfo::name)
      .def_readonly("vendor", &GpuDeviceInfo::vendor)
      .def_readonly("backend", &GpuDeviceInfo::backend)
      .def_readonly("total_memory_bytes", &GpuDeviceInfo::total_memory_bytes)
      .def_readonly("free_memory_bytes", &GpuDeviceInfo::free_memory_bytes)
      .def_readonly("has_unified_memory", &GpuDeviceInfo::has_unified_memory)
      .def_readonly("supports_fp16", &GpuDeviceInfo::supports_fp16)
      .def_readonly("supports_cagra", &GpuDeviceInfo::supports_cagra)
      .def_readonly("supports_ivf_pq", &GpuDeviceInfo::supports_ivf_pq)
      .def_readonly("device_index", &GpuDeviceInfo::device_index)
      .def_readonly("supports_bf16", &GpuDeviceInfo::supports_bf16)
      .def_readonly("supports_int8", &GpuDeviceInfo::supports_int8)
      .def_readonly("compute_capability_major", &GpuDeviceInfo::compute_capability_major)
      .def_readonly("compute_capability_minor", &GpuDeviceInfo::compute_capability_minor)
      .def_readonly("max_threads_per_block", &GpuDeviceInfo::max_threads_per_block)
      .def_readonly("multiprocessor_count", &GpuDeviceInfo::multiprocessor_count)
      .def_readonly("shared_memory_per_block_bytes",
                    &GpuDeviceInfo::shared_memory_per_block_bytes)
      .def_readonly("l2_cache_bytes", &GpuDeviceInfo::l2_cache_bytes)
      .def_readonly("peak_tflops_fp32", &GpuDeviceInfo::peak_tflops_fp32)
      .def_readonly("peak_tflops_fp16", &GpuDeviceInfo::peak_tflops_fp16)
      .def_readonly("host_to_device_bandwidth_gb_s",
                    &GpuDeviceInfo::host_to_device_bandwidth_gb_s)
      .def_readonly("device_to_host_bandwidth_gb_s",
                    &GpuDeviceInfo::device_to_host_bandwidth_gb_s)
      .def_readonly("supports_dynamic_batching", &GpuDeviceInfo::supports_dynamic_batching)
      .def_readonly("supports_half_precision_search",
                    &GpuDeviceInfo::supports_half_precision_search)
      .def_property_readonly("memory_gb",
                             [](const GpuDeviceInfo& d) {
                               // Units of 2^30 bytes; the scaling by a power of
                               // two is exact.
                               return static_cast<double>(d.total_memory_bytes) * 0x1p-30;
                             })
      .def("__repr__", &device_repr);

  // The representation can be a fixed text because the counters start at zero and Python can only
  // read them. If a counter ever becomes settable, the lambda has to read it from its argument.
  py::class_<CpuBatchStats>(m, "BatchStats")
      .def(py::init<>())
      .def_readonly("queries_coalesced", &CpuBatchStats::queries_coalesced)
      .def_readonly("kernel_launches", &CpuBatchStats::kernel_launches)
      .def_readonly("avg_batch_size", &CpuBatchStats::avg_batch_size)
      .def_readonly("p99_latency_us", &CpuBatchStats::p99_latency_us)
      .def("__repr__",
           [](const CpuBatchStats&) { return "<BatchStats coalesced=0 launches=0>"; });
}

void register_gpu_functions(py::module_& m) {
  // A new list is built on each call, so a caller that appends to the result does not change what
  // the next call returns.
  m.def("gpu_devices", [] { return py::list(); });
  m.def("gpu_cpu_fallback_info", &cpu_fallback_info);
  // Differs from the fallback record in the name alone.
  m.def("gpu_runtime_device_info", [] { return cpu_description("CPU Engine"); });
  // The literal is copied into a std::string before conversion to str. No py::arg is given, so the
  // code can be passed by position only.
  m.def("gpu_error_message", [](CpuGpuError error) { return std::string(gpu_error_text(error)); });
  // The two counts are converted (so their range is checked) and never used:
  // no device of this build has room for any index.
  m.def("gpu_can_fit_index",
        [](const GpuDeviceInfo&, std::uint64_t, std::uint64_t) { return false; });
  // Any object is accepted as config, left unread, and the call returns None; nothing is selected
  // or remembered.
  m.def("gpu_select", [](const py::object&) {}, py::arg("config") = py::none());
}

}  // namespace tulvo::python

// The accelerator records of the Python surface. This build has no
// accelerator support: the records exist so that the API keeps its full
// shape, and every instance describes the software CPU engine.
//
// Thread safety: plain values with no operations.
#pragma once

#include <cstdint>
#include <string>

namespace tulvo::gpu {

// One compute device. Field order is the record's declared order; the Python
// class registers its properties in an order of its own.
struct GpuDeviceInfo {
  std::string name;
  std::string vendor;
  std::string backend;
  std::uint32_t device_index = 0;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t free_memory_bytes = 0;
  bool has_unified_memory = false;
  bool supports_fp16 = false;
  bool supports_bf16 = false;
  bool supports_int8 = false;
  std::uint32_t compute_capability_major = 0;
  std::uint32_t compute_capability_minor = 0;
  std::uint32_t max_threads_per_block = 0;
  std::uint32_t multiprocessor_count = 0;
  std::uint64_t shared_memory_per_block_bytes = 0;
  std::uint64_t l2_cache_bytes = 0;
  float peak_tflops_fp32 = 0.0f;
  float peak_tflops_fp16 = 0.0f;
  float host_to_device_bandwidth_gb_s = 0.0f;
  float device_to_host_bandwidth_gb_s = 0.0f;
  bool supports_cagra = false;
  bool supports_ivf_pq = false;
  bool supports_dynamic_batching = false;
  bool supports_half_precision_search = false;
};

}  // namespace tulvo::gpu

namespace tulvo::python {

// Counters of batched query execution (Python class BatchStats); nothing in
// a CPU-only build ever sets them.
struct CpuBatchStats {
  std::uint64_t queries_coalesced = 0;
  std::uint64_t kernel_launches = 0;
  double avg_batch_size = 0.0;
  double p99_latency_us = 0.0;
};

}  // namespace tulvo::python

// The error codes of the accelerator interface. This build has no
// accelerator, so the enumeration belongs to the binding alone: it is the
// Python GpuError and the argument of gpu_error_message.
#pragma once

#include <cstdint>

namespace tulvo::python {

enum class CpuGpuError : std::int32_t {
  device_not_found = 0,
  insufficient_memory = 1,
  kernel_launch_failed = 2,
  transfer_failed = 3,
  index_build_failed = 4,
  unsupported_metric = 5,
  initialization_failed = 6,
  backend_unavailable = 7,
};

}  // namespace tulvo::python

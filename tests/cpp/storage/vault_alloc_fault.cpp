// Replacement of the global allocation functions for the storage suite (see
// vault_alloc_fault.hpp). Every form allocates with malloc (aligned_alloc for the
// over-aligned forms) and frees with free, so sanitizers see matching pairs.
#include "vault_alloc_fault.hpp"

#include <cstddef>
#include <cstdlib>

namespace {
// Allocations left until the injected failure on this thread, with 0 meaning disarmed. Armed with
// 2, the first call lowers it to 1 and succeeds; the second reaches 0 and throws.
thread_local std::uint64_t countdown = 0;
thread_local bool fired = false;

void* allocate(std::size_t size, std::size_t align) {
  // Testing for 0 first keeps a disarmed counter from wrapping around. After firing, the counter
  // rests at 0, so later allocations go through until it is armed again.
  if (countdown != 0 && --countdown == 0) {
    fired = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which the check below would take for exhaustion.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    // Rounds the size up to a multiple of the alignment for aligned_alloc: 40 bytes at alignment
    // 32 become 71 / 32 * 32 = 64.
    p = std::aligned_alloc(align, (size + align - 1) / align * align);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

namespace tulvo::test {
void fail_allocation_after(std::uint64_t n) noexcept {
  countdown = n;
  fired = false;
}
bool allocation_failure_fired() noexcept { return fired; }
}  // namespace tulvo::test

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
// The nothrow forms count towards the injected failure too; they turn it into a null return, and
// fired stays set.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// Replaces the global allocation functions of the test program with ones that
// can be told to fail, to drive code through its out-of-memory paths: every
// allocation of at least `from_size` bytes, or the n-th allocation from now.
// Both switches are off (0) unless a FailAllocations guard is alive.
//
// The replacement functions are defined here, not declared: include this
// header in exactly one source file of a test executable. Further source files
// of the same executable that want the helpers define
// TULVO_ALLOCATION_HELPERS_ONLY before including it. The whole array of
// non-aligned forms is replaced, so that what one form allocates the matching
// form frees (sanitizers check the pairing).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>

namespace tulvo::test {

struct AllocationFaults {
  std::atomic<std::size_t> from_size{0};     // 0: no size fails
  std::atomic<std::uint64_t> countdown{0};   // 0: off; 1: the next allocation fails
  std::atomic<std::uint64_t> failures{0};    // allocations refused so far
};

inline constinit AllocationFaults allocation_faults;

// Scoped switch: allocations fail as configured while it lives.
class FailAllocations {
 public:
  static FailAllocations from_size(std::size_t bytes) { return FailAllocations(bytes, 0); }
  static FailAllocations nth(std::uint64_t n) { return FailAllocations(0, n); }
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;
  ~FailAllocations() {
    allocation_faults.from_size.store(0);
    allocation_faults.countdown.store(0);
  }
  // Whether the n-th allocation was reached (and refused) yet.
  static bool countdown_spent() { return allocation_faults.countdown.load() == 0; }

 private:
  FailAllocations(std::size_t size, std::uint64_t n) {
    allocation_faults.failures.store(0);
    allocation_faults.from_size.store(size);
    allocation_faults.countdown.store(n);
  }
};

// Runs `attempt` with its first allocation refused, then again with its
// second refused, and so on, until an attempt makes fewer allocations than
// the one to refuse. After each attempt, outside the fault, `check(failed)`
// is told whether it threw. Returns the number of attempts, or 0 when `limit`
// attempts were not enough.
template <class Attempt, class Check>
std::uint64_t refuse_each_allocation_in_turn(Attempt&& attempt, Check&& check,
                                             std::uint64_t limit = 1000) {
  for (std::uint64_t n = 1; n <= limit; ++n) {
    bool failed = false;
    bool reached = false;
    {
      const auto faults = FailAllocations::nth(n);
      try {
        attempt();
      } catch (const std::exception&) {
        failed = true;
      }
      reached = FailAllocations::countdown_spent();
    }
    check(failed);
    if (!reached) return n;
  }
  return 0;
}

inline bool refuse_allocation(std::size_t n) noexcept {
  AllocationFaults& f = allocation_faults;
  bool refuse = false;
  const std::size_t limit = f.from_size.load(std::memory_order_relaxed);
  if (limit != 0 && n >= limit) refuse = true;
  std::uint64_t left = f.countdown.load(std::memory_order_relaxed);
  while (left != 0 && !f.countdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) refuse = true;
  if (refuse) f.failures.fetch_add(1, std::memory_order_relaxed);
  return refuse;
}

inline void* allocate_or_null(std::size_t n) noexcept {
  if (refuse_allocation(n)) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

// Frees what allocate_or_null returned; kept out of line so that the
// compiler does not pair a new-expression it inlined with this free.
[[gnu::noinline]] inline void release(void* p) noexcept { std::free(p); }

}  // namespace tulvo::test

#ifndef TULVO_ALLOCATION_HELPERS_ONLY
void* operator new(std::size_t n) {
  if (void* p = tulvo::test::allocate_or_null(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = tulvo::test::allocate_or_null(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return tulvo::test::allocate_or_null(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return tulvo::test::allocate_or_null(n);
}
void operator delete(void* p) noexcept { tulvo::test::release(p); }
void operator delete[](void* p) noexcept { tulvo::test::release(p); }
void operator delete(void* p, std::size_t) noexcept { tulvo::test::release(p); }
void operator delete[](void* p, std::size_t) noexcept { tulvo::test::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tulvo::test::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tulvo::test::release(p); }
#endif  // TULVO_ALLOCATION_HELPERS_ONLY

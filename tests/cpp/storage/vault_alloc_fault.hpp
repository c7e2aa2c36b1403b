// Allocation failure injection for the storage suite: the suite replaces the
// global operator new so that, while armed on the calling thread, the n-th
// allocation from now throws std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <new>

namespace tulvo::test {

// n >= 1 arms the n-th allocation to fail; 0 disarms.
void fail_allocation_after(std::uint64_t n) noexcept;
// Whether the armed failure has fired since it was armed.
bool allocation_failure_fired() noexcept;

// Runs fn with its n-th allocation failing, for n = 1, 2, ... until a run
// completes without reaching its armed failure; `check` runs after every
// failed attempt. Returns the number of failed attempts.
inline std::uint64_t for_each_allocation_failure(const std::function<void()>& fn,
                                                 const std::function<void()>& check) {
  for (std::uint64_t n = 1;; ++n) {
    bool threw = false;
    fail_allocation_after(n);
    try {
      fn();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool fired = allocation_failure_fired();
    fail_allocation_after(0);
    if (!fired) return n - 1;
    // A failure swallowed inside fn (best-effort steps) is allowed; what
    // matters is the state it leaves.
    (void)threw;
    check();
  }
}

}  // namespace tulvo::test

// Waiting, in tests that run threads, for the state a check needs rather than
// for a length of time or a number of iterations: a loaded machine may keep
// any thread off the processor for long, so a test waits until its condition
// holds, and only a time-out far beyond any normal run turns a thread that
// never gets there into a failure with a message.
#pragma once

#include <chrono>
#include <thread>

namespace tulvo::test {

// Never reached by a run that works, however loaded the machine.
inline constexpr std::chrono::seconds kWaitLimit{120};

// Whether a time-out taken when it was made has passed.
class Deadline {
 public:
  explicit Deadline(std::chrono::steady_clock::duration limit = kWaitLimit)
      : end_(std::chrono::steady_clock::now() + limit) {}
  bool passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Polls `condition` until it holds (true) or `limit` has passed (false).
// Between polls the waiter sleeps briefly, so that on a machine with few
// cores it does not take the processor from the thread it waits for.
template <class Condition>
bool wait_until(Condition&& condition,
                std::chrono::steady_clock::duration limit = kWaitLimit) {
  const Deadline deadline(limit);
  while (!condition()) {
    if (deadline.passed()) return condition();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace tulvo::test

// The vault's reader/writer lock, granted in ticket order so that neither
// readers nor writers can be starved by a steady stream of the other kind.
#include "tulvo/storage.hpp"

namespace tulvo::detail {

void FairSharedMutex::lock() {
  std::unique_lock<std::mutex> hold(m_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(hold, [&] { return serving_ == ticket && readers_ == 0 && !writer_; });
  writer_ = true;
  // Later arrivals may now queue for their turn; they still wait for writer_.
  ++serving_;
  turn_.notify_all();
}

void FairSharedMutex::unlock() {
  {
    std::lock_guard<std::mutex> hold(m_);
    writer_ = false;
  }
  turn_.notify_all();
}

void FairSharedMutex::lock_shared() {
  std::unique_lock<std::mutex> hold(m_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(hold, [&] { return serving_ == ticket && !writer_; });
  ++readers_;
  // The next arrival may be a reader that shares the lock with this one.
  ++serving_;
  turn_.notify_all();
}

void FairSharedMutex::unlock_shared() {
  bool last = false;
  {
    std::lock_guard<std::mutex> hold(m_);
    last = --readers_ == 0;
  }
  if (last) turn_.notify_all();
}

}  // namespace tulvo::detail

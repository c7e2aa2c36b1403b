// A transaction's window of the log: begin marker, the batch's records and
// the commit marker written by one thread while it holds the log's mutex, with
// a single flush after the commit marker. A failed batch is cut back out of
// the file instead of being left open, because an open window would swallow
// every later record at replay, up to the next begin marker.
#include <sys/stat.h>
#include <unistd.h>

#include "tulvo/encoding.hpp"
#include "tulvo/wal.hpp"

namespace tulvo {

WAL::Window::Window(WAL& wal) : wal_(wal), hold_(wal.mu_) {
  // Measured under the mutex: nothing else can extend the file until the
  // window ends.
  struct stat st{};
  if (wal_.fd_ == -1 || wal_.broken_ || ::fstat(wal_.fd_, &st) != 0) {
    throw StorageError("WAL append failed");
  }
  start_ = static_cast<std::uint64_t>(st.st_size);
  wal_.window_open_ = true;
  try {
    wal_.append_txn_begin();
  } catch (...) {
    // The failed write was already cut back to start_ (or the log refuses
    // appends); nothing of the window is in the file.
    wal_.window_open_ = false;
    throw;
  }
}

WAL::Window::~Window() { drop(); }

void WAL::Window::commit() {
  wal_.append_txn_commit();
  // The one flush of the batch: every record of the window reaches the disk
  // together with its commit marker, or the owner drops the window.
  if (wal_.sync_on_append_) detail::sync_descriptor(wal_.fd_);
  wal_.window_open_ = false;
  hold_.unlock();
}

void WAL::Window::drop() noexcept {
  if (!hold_.owns_lock()) return;
  wal_.window_open_ = false;
  bool cut = wal_.fd_ != -1 && ::ftruncate(wal_.fd_, static_cast<off_t>(start_)) == 0;
  if (cut && wal_.sync_on_append_) {
    // The cut must be on disk before a later record is acknowledged behind
    // it; after a failed flush nothing tells what the disk holds.
    try {
      detail::sync_descriptor(wal_.fd_);
    } catch (...) {
      cut = false;
    }
  }
  if (cut) {
    // The file ends where it ended before the window: whatever a failed
    // write inside it left behind is gone with it.
    wal_.broken_ = false;
  } else {
    // A later record behind the window's bytes could be dropped at replay.
    wal_.broken_ = true;
  }
  hold_.unlock();
}

}  // namespace tulvo

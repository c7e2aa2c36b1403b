// The cross-process lock on a database directory: a non-blocking flock on
// <database>/LOCK, exclusive for writers, shared for read-only handles. The
// lock lives exactly as long as the descriptor, so a crashed process leaves
// nothing stale behind.
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "tulvo/core.hpp"
#include "tulvo/encoding.hpp"

namespace tulvo {

LockManager::LockManager(const std::string& path, LockMode mode) : mode_(mode) {
  // Close-on-exec (open_file's own): a program started by this process must
  // not carry the database's lock away with it. Never through a link at the
  // name, which would lock, or create, a file outside the database.
  fd_ = detail::open_file(path, O_RDWR | O_CREAT, detail::Links::refuse, 0644);
  if (fd_ < 0) throw StorageError("cannot open lock file: " + path);
  const int op = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd_, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
    if (mode == LockMode::shared) {
      throw LockConflict("database is already open by a writer: " + path);
    }
    throw LockConflict("database is already open by another reader or writer: " + path);
  }
  owner_pid_ = static_cast<long>(::getpid());
}

LockManager::LockManager(LockManager&& other) noexcept
    : fd_(other.fd_), mode_(other.mode_), owner_pid_(other.owner_pid_) {
  other.fd_ = -1;
  other.mode_ = LockMode::exclusive;
  other.owner_pid_ = 0;
}

LockManager& LockManager::operator=(LockManager&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    mode_ = other.mode_;
    owner_pid_ = other.owner_pid_;
    other.fd_ = -1;
    other.mode_ = LockMode::exclusive;
    other.owner_pid_ = 0;
  }
  return *this;
}

LockManager::~LockManager() { release(); }

void LockManager::release() noexcept {
  if (fd_ < 0) return;
  // A forked child shares the parent's open file description; unlocking it
  // here would drop the parent's lock. The child only closes its descriptor,
  // and the lock goes when the last descriptor of the description is closed.
  if (owner_pid_ == static_cast<long>(::getpid())) ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tulvo

// Durable replacement of files and the sync probe that every engine flush of
// file data passes through, so that tests and embedding programs can count
// syncs and make chosen ones fail without touching the disk.
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "tulvo/encoding.hpp"

namespace tulvo::detail {
namespace {

// True when the probe asks this sync to fail. A sync failed by fail_next
// leaves the countdown alone, so each switch fails a sync of its own. The
// countdown is taken down by compare-exchange so that two threads syncing at
// once cannot both pass 1 and wrap it around.
bool probe_says_fail(SyncProbe& probe) noexcept {
  probe.sync_calls.fetch_add(1, std::memory_order_relaxed);
  if (probe.fail_next.exchange(false, std::memory_order_relaxed)) return true;
  std::uint64_t left = probe.fail_countdown.load(std::memory_order_relaxed);
  while (left != 0) {
    if (probe.fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return left == 1;
    }
  }
  return false;
}

bool probe_fails_directory(SyncProbe& probe) noexcept {
  probe.directory_syncs.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t left = probe.fail_directory_countdown.load(std::memory_order_relaxed);
  while (left != 0) {
    if (probe.fail_directory_countdown.compare_exchange_weak(left, left - 1,
                                                             std::memory_order_relaxed)) {
      return left == 1;
    }
  }
  return false;
}

}  // namespace

SyncProbe& sync_probe() {
  static SyncProbe probe;
  return probe;
}

void sync_descriptor(int fd) {
  if (probe_says_fail(sync_probe())) throw StorageError("fsync failed (injected)");
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw StorageError("fsync failed");
}

void sync_file_path(const std::filesystem::path& path, Links links) {
  FileDescriptor fd(open_file(path, O_RDONLY, links));
  if (fd.get() < 0) throw StorageError("cannot open for fsync: " + path.string());
  sync_descriptor(fd.get());
}

void sync_directory(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw StorageError("cannot open directory for fsync: " + dir.string());
  int rc;
  if (probe_fails_directory(sync_probe())) {
    rc = -1;
  } else {
    do {
      rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) throw StorageError("directory fsync failed: " + dir.string());
}

void durable_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  sync_file_path(from, Links::refuse);
  std::filesystem::rename(from, to);
  // The rename is durable only once the directory entry is; callers remove
  // the log or older files once this returns, so a failure here must show.
  const std::filesystem::path parent = to.parent_path();
  sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
}

}  // namespace tulvo::detail

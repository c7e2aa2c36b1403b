// The file access under every reader and writer of the engine's files: the
// descriptor guard, the whole write and the whole-file read, whose open rules
// each caller names.
#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tulvo/encoding.hpp"

namespace tulvo::detail {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileDescriptor::close() noexcept {
  if (fd_ < 0) return false;
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

bool write_fully(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

WholeFile read_whole_file(const std::filesystem::path& path, Links links, Blocking blocking) {
  WholeFile file;
  int flags = O_RDONLY | O_CLOEXEC;
  if (blocking == Blocking::never_block) flags |= O_NONBLOCK;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  FileDescriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      file.status = FileStatus::missing;
    } else {
      file.status = errno == ELOOP ? FileStatus::not_regular : FileStatus::unopenable;
    }
    return file;
  }
  struct stat st{};
  const bool stated = ::fstat(fd.get(), &st) == 0;
  if (blocking == Blocking::never_block) {
    // Only a regular file is read: a read from anything else without
    // blocking has no end to wait for.
    if (!stated) {
      file.status = FileStatus::unopenable;
      return file;
    }
    if (!S_ISREG(st.st_mode)) {
      file.status = FileStatus::not_regular;
      return file;
    }
  } else if (stated && S_ISDIR(st.st_mode)) {
    file.status = FileStatus::not_regular;  // opens, but holds no bytes to read
    return file;
  }
  // One byte beyond the size, so a file that did not grow is read in one
  // call and the end is seen on the next.
  std::string& out = file.bytes;
  std::size_t len = 0;
  out.resize((stated && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0) + 1);
  for (;;) {
    if (len == out.size()) out.resize(len + std::max<std::size_t>(65536, len / 2));
    const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n > 0) {
      len += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      file.error = errno;
      file.status = FileStatus::read_failed;
      out.clear();
      return file;
    }
  }
  out.resize(len);
  file.status = FileStatus::ok;
  return file;
}

}  // namespace tulvo::detail

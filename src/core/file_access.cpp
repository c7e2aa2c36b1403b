// The file access under every reader and writer of the engine's files: the
// descriptor guard, the one open with its rule for links, the walk down a
// database directory's own directories, the whole write and the whole-file
// read, whose open rules each caller names.
#include <algorithm>
#include <cerrno>
#include <system_error>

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

int open_file(const std::filesystem::path& path, int flags, Links links, unsigned mode) noexcept {
  flags |= O_CLOEXEC;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool inside_directories(const std::filesystem::path& root, const std::filesystem::path& inside) {
  std::filesystem::path dir = root;
  for (const std::filesystem::path& name : inside) {
    dir /= name;
    // lstat: a link is seen as the link it is, whatever it points to.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      st.st_mode = 0;
    }
    if (!S_ISDIR(st.st_mode)) {
      throw StorageError(name.string() + " is a symbolic link or not a directory: " +
                         dir.string());
    }
  }
  return true;
}

std::optional<std::filesystem::path> path_inside(const std::filesystem::path& root,
                                                 const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::absolute(root, ec);
  if (ec) return std::nullopt;
  const fs::path full = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // Inside or not is decided on the normal forms; what is walked is the
  // path as it will be opened, so that a ".." after a linked directory is
  // seen at the link. A path spelled from elsewhere is walked in its normal
  // form.
  const fs::path normal = full.lexically_normal().lexically_relative(base.lexically_normal());
  if (normal.empty() || normal == "." || *normal.begin() == "..") return std::nullopt;
  auto at = full.begin();
  for (const fs::path& name : base) {
    if (name.empty()) continue;  // a trailing separator
    if (at == full.end() || *at != name) return normal;
    ++at;
  }
  fs::path rest;
  for (; at != full.end(); ++at) rest /= *at;
  return rest;
}

WholeFile read_whole_file(const std::filesystem::path& path, Links links, Blocking blocking) {
  WholeFile file;
  int flags = O_RDONLY;
  if (blocking == Blocking::never_block) flags |= O_NONBLOCK;
  FileDescriptor fd(open_file(path, flags, links));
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

// Whole-file reads and the temporary-file writer behind every directory
// format.
#include "format_io.hpp"

#include <cerrno>
#include <fstream>
#include <istream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tulvo::detail {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileRead read_whole_file(const std::filesystem::path& path, bool follow_links, std::string& out) {
  out.clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!follow_links) flags |= O_NOFOLLOW;
  Descriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return FileRead::missing;
    return errno == ELOOP ? FileRead::not_regular : FileRead::unopenable;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return FileRead::unopenable;
  if (!S_ISREG(st.st_mode)) return FileRead::not_regular;
  // The size only sizes the first buffer: the file is read to its end, so a
  // file that grew or shrank meanwhile is still read as it is.
  std::size_t len = 0;
  out.resize(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  for (;;) {
    if (len == out.size()) out.resize(len + len / 2 + 4096);
    const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n > 0) {
      len += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.clear();
      throw StorageError("error while reading " + path.string());
    }
  }
  out.resize(len);
  return FileRead::ok;
}

ByteParser::ByteParser(std::string bytes) : size_(bytes.size()), in_(std::move(bytes)) {}

std::uint64_t ByteParser::remaining() {
  if (in_.fail()) return 0;
  const auto pos = in_.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (pos == std::streampos(-1)) return 0;
  const auto at = static_cast<std::uint64_t>(std::streamoff(pos));
  return at < size_ ? size_ - at : 0;
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

void write_file(const std::filesystem::path& path, const char* open_message,
                const char* write_message, const std::function<void(std::ostream&)>& write) {
  std::ofstream out(path, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out.is_open()) throw StorageError(open_message);
  bool written = true;
  try {
    write(out);
    out.flush();
  } catch (const StorageError&) {
    // A writer that notices its stream failed mid-file (a full disk) is
    // reported as this file's write error, like a failure found at the end.
    written = false;
  }
  written = written && !out.fail();
  out.close();
  if (!written || out.fail()) throw StorageError(write_message);
}

void replace_file(const std::filesystem::path& path, const char* open_message,
                  const char* write_message, const std::function<void(std::ostream&)>& write) {
  const std::filesystem::path temporary = temporary_path(path);
  write_file(temporary, open_message, write_message, write);
  durable_rename(temporary, path);
}

}  // namespace tulvo::detail

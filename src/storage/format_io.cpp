// The read-error and text rules of the directory files, their in-memory
// parser and the temporary-file writer behind every directory format.
#include "format_io.hpp"

#include <istream>
#include <ostream>
#include <streambuf>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tulvo::detail {
namespace {

// The output buffer of a file a writer created itself. A write that fails
// (or stops short for good) fails the stream, which the writer then reports;
// nothing is written after the first failure.
class DescriptorBuf : public std::streambuf {
 public:
  explicit DescriptorBuf(int fd) : fd_(fd), buffer_(kBufferSize) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

 protected:
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= epptr() - pptr()) {
      traits_type::copy(pptr(), s, static_cast<std::size_t>(n));
      pbump(static_cast<int>(n));
      return n;
    }
    // Larger than the room left: what is buffered goes first, then the
    // block itself, so the bytes keep their order.
    if (!drain() || !write_all(s, static_cast<std::size_t>(n))) return 0;
    return n;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  static constexpr std::size_t kBufferSize = 65536;

  bool drain() {
    const bool ok = write_all(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return ok;
  }

  // Nothing is written after the first failure.
  bool write_all(const char* data, std::size_t size) {
    failed_ = failed_ || !write_fully(fd_, data, size);
    return !failed_;
  }

  int fd_;
  std::vector<char> buffer_;
  bool failed_ = false;
};

// Removes a file this writer created and could not complete. Best effort:
// the failure being reported matters more than the leftover, which the next
// writer of that name removes anyway.
void remove_created(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace

void raise_if_read_failed(const WholeFile& file, const std::filesystem::path& path) {
  if (file.status == FileStatus::read_failed) {
    throw StorageError("error while reading " + path.string());
  }
}

std::string text_not_utf8(const std::string& what, const std::filesystem::path& path) {
  return what + " holds text that is not UTF-8: " + path.string();
}

std::string unknown_value(const std::string& what, const std::string& field,
                          const std::filesystem::path& path) {
  return what + " holds an unknown " + field + ": " + path.string();
}

bool is_metric_value(std::uint8_t value) noexcept {
  return value <= static_cast<std::uint8_t>(Metric::dot_product);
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
  // Made fresh, never opened through what is already at the name: a link
  // planted there would have the bytes (and the truncation) land in the file
  // it points to, outside the database, or create one there.
  FileDescriptor fd(open_file(path, O_WRONLY | O_CREAT | O_EXCL, Links::refuse, 0666));
  if (fd.get() < 0) throw StorageError(open_message);
  bool written = true;
  try {
    DescriptorBuf buffer(fd.get());
    std::ostream out(&buffer);
    try {
      write(out);
      out.flush();
    } catch (const StorageError&) {
      // A writer that notices its stream failed mid-file (a full disk) is
      // reported as this file's write error, like a failure found at the end.
      written = false;
    }
    written = written && !out.fail();
  } catch (...) {
    fd.close();
    remove_created(path);
    throw;
  }
  // The close may be the first to report a lost write.
  written = fd.close() && written;
  if (!written) {
    remove_created(path);
    throw StorageError(write_message);
  }
}

void replace_file(const std::filesystem::path& path, const char* open_message,
                  const char* write_message, const std::function<void(std::ostream&)>& write) {
  const std::filesystem::path temporary = temporary_path(path);
  // What a writer left under the temporary name (a crash) or what was
  // planted there goes first; unlink removes a link itself, never its
  // target. Anything it cannot remove (a directory) makes the exclusive
  // create below fail with the open message.
  ::unlink(temporary.c_str());
  write_file(temporary, open_message, write_message, write);
  try {
    durable_rename(temporary, path);
  } catch (...) {
    // Not renamed (a failed sync or rename): the complete but unused
    // temporary goes too. After a rename the name is already free.
    remove_created(temporary);
    throw;
  }
}

}  // namespace tulvo::detail

// The read-error and text rules of the directory files, their in-memory
// parser and the temporary-file writer behind every directory format.
#include "format_io.hpp"

#include <fstream>
#include <istream>

namespace tulvo::detail {

void raise_if_read_failed(const WholeFile& file, const std::filesystem::path& path) {
  if (file.status == FileStatus::read_failed) {
    throw StorageError("error while reading " + path.string());
  }
}

std::string text_not_utf8(const std::string& what, const std::filesystem::path& path) {
  return what + " holds text that is not UTF-8: " + path.string();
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

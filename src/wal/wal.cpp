// Appending to the write-ahead log. A record is assembled privately, then
// written and (optionally) flushed under the log's mutex, so records of
// concurrent appends never interleave and a reset or the destructor never
// closes the descriptor under a write.
#include <cerrno>
#include <ostream>
#include <streambuf>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tulvo/wal.hpp"

namespace tulvo {
namespace {

// An output stream buffer that appends to a byte vector, so the shared field
// writers can assemble a record in memory.
class RecordBuf : public std::streambuf {
 public:
  explicit RecordBuf(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes_.insert(bytes_.end(), reinterpret_cast<const std::uint8_t*>(s),
                  reinterpret_cast<const std::uint8_t*>(s) + n);
    return n;
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    bytes_.push_back(static_cast<std::uint8_t>(traits_type::to_char_type(ch)));
    return ch;
  }

 private:
  std::vector<std::uint8_t>& bytes_;
};

bool has_attachment(const WAL::Entry& e) {
  return e.document.has_value() || e.chunk.has_value() || e.lineage.has_value();
}

// The op byte actually written: a float insert with any attachment becomes
// insert_ex; the body chosen below follows this op.
WAL::Op op_written(const WAL::Entry& e) {
  if (e.op == WAL::Op::insert_quantized) return e.op;
  return has_attachment(e) ? WAL::Op::insert_ex : e.op;
}

std::vector<std::uint8_t> encode_record(const WAL::Entry& e) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(64 + e.vault.size() + 4 * e.vector.size() + e.code.size());
  RecordBuf buf(bytes);
  std::ostream out(&buf);
  const WAL::Op op = op_written(e);
  detail::put_u32(out, WAL::kMagic);
  detail::put_u8(out, static_cast<std::uint8_t>(op));
  detail::put_string(out, e.vault);
  detail::put_bytes(out, e.id.bytes.data(), e.id.bytes.size());
  switch (op) {
    case WAL::Op::insert_quantized:
      detail::put_u8(out, static_cast<std::uint8_t>(e.codec));
      detail::put_u16(out, static_cast<std::uint16_t>(detail::checked_length(e.code.size(), 0xFFFF)));
      detail::put_bytes(out, e.code.data(), e.code.size());
      detail::put_payload(out, e.data);
      detail::put_attachments(out, e.document, e.chunk, e.lineage);
      break;
    case WAL::Op::insert:
    case WAL::Op::insert_ex:
      detail::put_u16(out,
                      static_cast<std::uint16_t>(detail::checked_length(e.vector.size(), 0xFFFF)));
      detail::put_f32_array(out, e.vector);
      detail::put_payload(out, e.data);
      if (op == WAL::Op::insert_ex) detail::put_attachments(out, e.document, e.chunk, e.lineage);
      break;
    default:
      break;
  }
  const std::uint32_t crc = detail::crc32c(bytes.data(), bytes.size());
  detail::put_u32(out, crc);
  return bytes;
}

[[noreturn]] void append_failed() { throw StorageError("WAL append failed"); }

void flush_parent_ignoring_errors(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  try {
    detail::sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
  } catch (const StorageError&) {
    // The file already existed or its creation is not what reset promises.
  }
}

}  // namespace

WAL::WAL(std::filesystem::path path, bool sync) : path_(std::move(path)), sync_on_append_(sync) {
  // Close-on-exec: a program this process starts must not inherit a
  // descriptor it could write log bytes through.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw StorageError("cannot open WAL for appending");
  struct stat st{};
  if (::fstat(fd_, &st) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw StorageError("cannot open WAL for appending");
  }
  end_ = static_cast<std::uint64_t>(st.st_size);
}

WAL::~WAL() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
}

void WAL::append(const Entry& entry) {
  // Built before the lock: a refused length throws with the file untouched.
  const std::vector<std::uint8_t> record = encode_record(entry);
  std::lock_guard<std::mutex> lock(mu_);
  write_all(record.data(), record.size());
  if (sync_on_append_) detail::sync_descriptor(fd_);
}

void WAL::write_all(const std::uint8_t* data, std::size_t size) {
  if (broken_ || fd_ == -1) append_failed();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);  // a short write continues with the rest
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Failed (or made no progress). Cut the partial record away, so the next
    // acknowledged record does not land behind bytes replay stops at.
    if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(end_)) != 0) broken_ = true;
    append_failed();
  }
  end_ += size;
}

void WAL::append_insert(const std::string& vault, const RecordID& id,
                        std::span<const float> vector, const Payload& data,
                        const std::optional<DocumentAttachment>& document,
                        const std::optional<ChunkInfo>& chunk,
                        const std::optional<EmbeddingLineage>& lineage) {
  Entry e;
  e.op = Op::insert;
  e.vault = vault;
  e.id = id;
  e.vector.assign(vector.begin(), vector.end());
  e.data = data;
  e.document = document;
  e.chunk = chunk;
  e.lineage = lineage;
  append(e);
}

void WAL::append_insert_quantized(const std::string& vault, const RecordID& id,
                                  std::span<const std::uint8_t> code, quant::CodecId codec,
                                  const Payload& data,
                                  const std::optional<DocumentAttachment>& document,
                                  const std::optional<ChunkInfo>& chunk,
                                  const std::optional<EmbeddingLineage>& lineage) {
  Entry e;
  e.op = Op::insert_quantized;
  e.vault = vault;
  e.id = id;
  e.code.assign(code.begin(), code.end());
  e.codec = codec;
  e.data = data;
  e.document = document;
  e.chunk = chunk;
  e.lineage = lineage;
  append(e);
}

void WAL::append_erase(const std::string& vault, const RecordID& id) {
  Entry e;
  e.op = Op::erase;
  e.vault = vault;
  e.id = id;
  append(e);
}

void WAL::append_txn_begin() {
  Entry e;
  e.op = Op::txn_begin;
  append(e);
}

void WAL::append_txn_commit() {
  Entry e;
  e.op = Op::txn_commit;
  append(e);
}

void WAL::sync() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ != -1) detail::sync_descriptor(fd_);
}

void WAL::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ != -1) ::close(fd_);
  // Append mode again, so every later record lands at the end of the file.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    fd_ = -1;
    throw StorageError("cannot truncate WAL");
  }
  end_ = 0;
  broken_ = false;
  detail::sync_descriptor(fd_);
  flush_parent_ignoring_errors(path_);
}

}  // namespace tulvo

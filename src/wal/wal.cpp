// Appending to the write-ahead log. A record is assembled privately, then
// written and (optionally) flushed under the log's mutex, so records of
// concurrent appends never interleave and a reset or the destructor never
// closes the descriptor under a write.
#include <cerrno>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tulvo/encoding.hpp"
#include "tulvo/wal.hpp"

namespace tulvo {
namespace {

// The fields of one record, borrowed from the caller for the time it takes to
// encode them, so the append forms need not copy vectors and payloads into an
// Entry first.
struct RecordView {
  WAL::Op op;
  const std::string& vault;
  const RecordID& id;
  std::span<const float> vector;
  std::span<const std::uint8_t> code;
  quant::CodecId codec;
  const Payload& data;
  const std::optional<DocumentAttachment>& document;
  const std::optional<ChunkInfo>& chunk;
  const std::optional<EmbeddingLineage>& lineage;
};

// The op byte actually written: anything but a quantized insert that carries
// an attachment becomes insert_ex; the body chosen below follows this op.
WAL::Op op_written(const RecordView& r) {
  if (r.op == WAL::Op::insert_quantized) return r.op;
  const bool attached = r.document.has_value() || r.chunk.has_value() || r.lineage.has_value();
  return attached ? WAL::Op::insert_ex : r.op;
}

// Assembled whole in memory before anything reaches the file: a record that
// cannot be built (a refused length, memory that runs out) throws here, never
// as a prefix handed to the write.
std::vector<std::uint8_t> encode_record(const RecordView& r) {
  const WAL::Op op = op_written(r);
  const std::size_t expected = 64 + r.vault.size() + 4 * r.vector.size() + r.code.size();
  std::vector<std::uint8_t> bytes = detail::encode_to_bytes(expected, [&](std::ostream& out) {
    detail::put_u32(out, WAL::kMagic);
    detail::put_u8(out, static_cast<std::uint8_t>(op));
    detail::put_string(out, r.vault);
    detail::put_bytes(out, r.id.bytes.data(), r.id.bytes.size());
    switch (op) {
      case WAL::Op::insert_quantized:
        detail::put_u8(out, static_cast<std::uint8_t>(r.codec));
        detail::put_u16(out,
                        static_cast<std::uint16_t>(detail::checked_length(r.code.size(), 0xFFFF)));
        detail::put_bytes(out, r.code.data(), r.code.size());
        detail::put_payload(out, r.data);
        detail::put_attachments(out, r.document, r.chunk, r.lineage);
        break;
      case WAL::Op::insert:
      case WAL::Op::insert_ex:
        detail::put_u16(
            out, static_cast<std::uint16_t>(detail::checked_length(r.vector.size(), 0xFFFF)));
        detail::put_f32_array(out, r.vector);
        detail::put_payload(out, r.data);
        if (op == WAL::Op::insert_ex) detail::put_attachments(out, r.document, r.chunk, r.lineage);
        break;
      default:
        break;
    }
  });
  const std::uint32_t crc = detail::crc32c(bytes.data(), bytes.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return bytes;
}

// The empty fields of records without a body (an erase, the two markers);
// locals rather than globals, so the library keeps no static initialisers.
struct NoBody {
  Payload data;
  std::optional<DocumentAttachment> document;
  std::optional<ChunkInfo> chunk;
  std::optional<EmbeddingLineage> lineage;
};

std::vector<std::uint8_t> encode_bodyless(WAL::Op op, const std::string& vault,
                                          const RecordID& id) {
  const NoBody none;
  return encode_record(RecordView{op, vault, id, {}, {}, quant::CodecId::none, none.data,
                                  none.document, none.chunk, none.lineage});
}

[[noreturn]] void append_failed() { throw StorageError("WAL append failed"); }

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

void flush_parent_ignoring_errors(const std::filesystem::path& path) {
  try {
    detail::sync_directory(parent_or_dot(path));
  } catch (const StorageError&) {
    // Only a newly created log's directory entry depends on this flush; the
    // truncation itself is made durable by the sync step on the file.
  }
}

// Opens the log for appending, close-on-exec (a program this process starts
// must not inherit a descriptor it could write log bytes through), creating
// it 0644 when absent; `created` tells whether this open made the file. A
// symbolic link at the name is never followed (O_EXCL does not follow one
// either): records written, and a reset's truncation, would reach the file
// it points to, outside the database.
int open_for_append(const std::filesystem::path& path, bool& created) {
  constexpr int kFlags = O_WRONLY | O_APPEND;
  constexpr detail::Links kLinks = detail::Links::refuse;
  int fd = detail::open_file(path, kFlags | O_CREAT | O_EXCL, kLinks, 0644);
  created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = detail::open_file(path, kFlags, kLinks);
  if (fd < 0 && errno == ENOENT) {
    // Removed between the two opens: create as before.
    fd = detail::open_file(path, kFlags | O_CREAT, kLinks, 0644);
    created = fd >= 0;
  }
  return fd;
}

}  // namespace

WAL::WAL(std::filesystem::path path, bool sync) : path_(std::move(path)), sync_on_append_(sync) {
  bool created = false;
  fd_ = open_for_append(path_, created);
  if (fd_ < 0) throw StorageError("cannot open WAL for appending");
  // A log whose own directory entry is not on disk can vanish with every
  // record acknowledged in it; only the open that made the file needs this.
  if (created) {
    try {
      detail::sync_directory(parent_or_dot(path_));
    } catch (const StorageError&) {
      ::close(fd_);
      fd_ = -1;
      throw StorageError("cannot open WAL for appending");
    }
  }
}

WAL::~WAL() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
}

void WAL::append(const Entry& entry) {
  append_record(encode_record(RecordView{entry.op, entry.vault, entry.id, entry.vector, entry.code,
                                         entry.codec, entry.data, entry.document, entry.chunk,
                                         entry.lineage}));
}

void WAL::append_record(const std::vector<std::uint8_t>& record) {
  // Encoded before the lock: a record that cannot be built throws with the
  // file untouched.
  std::lock_guard<std::recursive_mutex> lock(mu_);
  write_all(record.data(), record.size());
  // Inside a transaction window the batch is flushed once, at its commit;
  // a window that fails is cut out of the file as a whole.
  if (!sync_on_append_ || window_open_) return;
  try {
    detail::sync_descriptor(fd_);
  } catch (const StorageError&) {
    // A failed data flush is reported once and may drop the dirty pages: the
    // record may never reach the disk while later records flush behind the
    // hole. It is taken back like a failed write, and the cut made durable.
    cut_back_locked(record.size(), true);
    throw;
  }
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
    // acknowledged record does not land behind bytes replay stops at. Nothing
    // of it was flushed, so neither is the cut.
    if (done > 0) cut_back_locked(done, false);
    append_failed();
  }
}

void WAL::cut_back_locked(std::uint64_t tail, bool flush) noexcept {
  // Measured now rather than remembered: under the log's mutex the failed
  // record's bytes are the last `tail` bytes of the file, whatever else
  // extended it before.
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < tail ||
      ::ftruncate(fd_, st.st_size - static_cast<off_t>(tail)) != 0) {
    broken_ = true;
    return;
  }
  if (!flush) return;
  try {
    detail::sync_descriptor(fd_);
  } catch (const StorageError&) {
    broken_ = true;
  }
}

void WAL::append_insert(const std::string& vault, const RecordID& id,
                        std::span<const float> vector, const Payload& data,
                        const std::optional<DocumentAttachment>& document,
                        const std::optional<ChunkInfo>& chunk,
                        const std::optional<EmbeddingLineage>& lineage) {
  append_record(encode_record(
      RecordView{Op::insert, vault, id, vector, {}, quant::CodecId::none, data, document, chunk,
                 lineage}));
}

void WAL::append_insert_quantized(const std::string& vault, const RecordID& id,
                                  std::span<const std::uint8_t> code, quant::CodecId codec,
                                  const Payload& data,
                                  const std::optional<DocumentAttachment>& document,
                                  const std::optional<ChunkInfo>& chunk,
                                  const std::optional<EmbeddingLineage>& lineage) {
  append_record(encode_record(
      RecordView{Op::insert_quantized, vault, id, {}, code, codec, data, document, chunk, lineage}));
}

void WAL::append_erase(const std::string& vault, const RecordID& id) {
  append_record(encode_bodyless(Op::erase, vault, id));
}

void WAL::append_txn_begin() { append_record(encode_bodyless(Op::txn_begin, {}, RecordID{})); }

void WAL::append_txn_commit() { append_record(encode_bodyless(Op::txn_commit, {}, RecordID{})); }

void WAL::append_many(std::span<const Entry* const> entries) {
  std::vector<std::uint8_t> batch;
  for (const Entry* e : entries) {
    const std::vector<std::uint8_t> record = encode_record(RecordView{
        e->op, e->vault, e->id, e->vector, e->code, e->codec, e->data, e->document, e->chunk,
        e->lineage});
    batch.insert(batch.end(), record.begin(), record.end());
  }
  if (!batch.empty()) append_record(batch);
}

void WAL::sync() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (fd_ == -1) return;
  // A log that lost a flush cannot make its records durable any more; a
  // repeated fdatasync would report success for pages already dropped.
  if (broken_) throw StorageError("fsync failed");
  try {
    detail::sync_descriptor(fd_);
  } catch (const StorageError&) {
    // Without a flush per append this one covered every record since the
    // last: any of them may be lost, so nothing more goes behind them.
    if (!sync_on_append_) broken_ = true;
    throw;
  }
}

void WAL::reset() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (fd_ != -1) ::close(fd_);
  // Append mode again, so every later record lands at the end of the file;
  // never through a link, which would truncate the file it points to.
  fd_ = detail::open_file(path_, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, detail::Links::refuse,
                         0644);
  if (fd_ < 0) {
    fd_ = -1;
    throw StorageError("cannot truncate WAL");
  }
  broken_ = false;
  detail::sync_descriptor(fd_);
  flush_parent_ignoring_errors(path_);
}

}  // namespace tulvo

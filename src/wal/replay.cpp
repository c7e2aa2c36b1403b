// Replay of the write-ahead log. The file is read once into memory; records
// are parsed by the shared field readers over a stream buffer on those bytes,
// so length guards measure the bytes left to the end of the file without
// copying. Each record goes through the transaction window rules as soon as
// it is accepted, so besides the file and the result only the open window's
// entries are held. Damage is never an error: replay keeps the records
// before the first bad one and stops. A record whose checksum holds but whose
// text is not UTF-8 counts as bad too: Python could not read it back.
#include <algorithm>
#include <istream>
#include <span>
#include <streambuf>
#include <system_error>

#include "tulvo/encoding.hpp"
#include "tulvo/wal.hpp"

namespace tulvo {
namespace {

// A read-only stream buffer over [begin, end) that can be re-aimed at the
// next record. Positions count from `begin`; a seek outside the range or
// without the read side fails and leaves the position unchanged.
class SpanBuf : public std::streambuf {
 public:
  void aim(const char* begin, const char* end) {
    char* b = const_cast<char*>(begin);  // the get area is never written
    setg(b, b, const_cast<char*>(end));
  }
  std::uint64_t position() const { return static_cast<std::uint64_t>(gptr() - eback()); }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    off_type base = 0;
    if (dir == std::ios_base::cur) {
      base = gptr() - eback();
    } else if (dir == std::ios_base::end) {
      base = egptr() - eback();
    } else if (dir != std::ios_base::beg) {
      return pos_type(off_type(-1));
    }
    return seek_to(base + off);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    return seek_to(off_type(pos));
  }

 private:
  pos_type seek_to(off_type target) {
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
};

std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads one record's fields (after the magic); the caller checks the stream
// and the checksum. Field readers throw StorageError for a bad prefix.
void read_fields(std::istream& in, WAL::Entry& e) {
  e.op = static_cast<WAL::Op>(detail::get_u8(in));
  e.vault = detail::get_string(in);
  detail::get_bytes(in, e.id.bytes.data(), e.id.bytes.size());
  switch (e.op) {
    case WAL::Op::insert_quantized: {
      e.codec = static_cast<quant::CodecId>(detail::get_u8(in));
      const std::uint16_t m = detail::get_u16(in);
      detail::check_length(in, m);
      e.code.resize(m);
      detail::get_bytes(in, e.code.data(), m);
      e.data = detail::get_payload(in);
      e.document = detail::get_document(in);
      e.chunk = detail::get_chunk_info(in);
      e.lineage = detail::get_embedding_lineage(in);
      break;
    }
    case WAL::Op::insert:
    case WAL::Op::insert_ex: {
      const std::uint16_t n = detail::get_u16(in);
      detail::check_length(in, std::size_t{4} * n);
      e.vector.resize(n);
      detail::get_f32_array(in, e.vector);
      e.data = detail::get_payload(in);
      if (e.op == WAL::Op::insert_ex) {
        e.document = detail::get_document(in);
        e.chunk = detail::get_chunk_info(in);
        e.lineage = detail::get_embedding_lineage(in);
      }
      break;
    }
    default:
      break;  // erase, the markers and unknown ops carry no body
  }
}

// Whether the record's texts are UTF-8; markers and erases carry only the
// vault name, empty in a marker.
bool text_is_utf8(const WAL::Entry& e) {
  return detail::is_utf8(e.vault) &&
         detail::record_text_is_utf8(e.data, e.document, e.chunk, e.lineage);
}

// The transaction window rules, applied to each record as it is accepted, so
// that only the entries of the window open now are ever held apart from the
// result: an entry inside an open window waits for its commit; a begin
// inside an open window drops what was waiting.
class Windows {
 public:
  explicit Windows(std::vector<WAL::Entry>& result) : result_(result) {}

  // `start` and `end`: where the record lay in the file; `left`: the bytes
  // of the file behind it.
  void accept(WAL::Entry&& entry, std::uint64_t start, std::uint64_t end, std::uint64_t left) {
    last_end_ = end;
    switch (entry.op) {
      case WAL::Op::txn_begin:
        pending_.clear();
        if (!open_) window_start_ = start;
        open_ = true;
        break;
      case WAL::Op::txn_commit:
        for (WAL::Entry& e : pending_) to_result(std::move(e), left);
        pending_.clear();
        open_ = false;
        break;
      default:
        if (open_) {
          pending_.push_back(std::move(entry));
        } else {
          to_result(std::move(entry), left);
        }
        break;
    }
  }

  // The clean prefix: a record appended at or behind a window that never
  // closed would be swallowed by it at the next replay.
  std::uint64_t clean_end() const { return open_ ? window_start_ : last_end_; }

 private:
  // The smallest record (a marker) is 29 bytes, so no more entries than
  // this can still arrive: growth stops at that bound instead of doubling
  // past it, which caps the copy of the last growth step.
  static constexpr std::uint64_t kMinRecordBytes = 29;

  void to_result(WAL::Entry&& entry, std::uint64_t left) {
    if (result_.size() == result_.capacity()) {
      const std::uint64_t bound = result_.size() + pending_.size() + left / kMinRecordBytes + 1;
      const std::uint64_t doubled = std::max<std::uint64_t>(2 * result_.capacity(), 16);
      result_.reserve(static_cast<std::size_t>(std::min(doubled, bound)));
    }
    result_.push_back(std::move(entry));
  }

  std::vector<WAL::Entry>& result_;
  std::vector<WAL::Entry> pending_;  // the open window's entries, in log order
  bool open_ = false;
  std::uint64_t window_start_ = 0;  // where the open window was opened from closed
  std::uint64_t last_end_ = 0;      // end of the last record accepted
};

}  // namespace

WAL::ReplayResult WAL::replay_bytes(std::span<const std::uint8_t> bytes) {
  ReplayResult result;
  result.file_size = bytes.size();
  Windows windows(result.entries);
  // Every intact record from the start, up to the first bad one.
  const std::uint64_t size = bytes.size();
  const char* base = reinterpret_cast<const char*>(bytes.data());
  SpanBuf buf;
  std::istream in(&buf);
  std::uint64_t off = 0;
  while (size - off >= 4 && load_u32(bytes.data() + off) == WAL::kMagic) {
    // The stream runs to the end of the file, so every length guard measures
    // what is really left.
    buf.aim(base + off, base + size);
    in.clear();
    buf.pubseekpos(4, std::ios_base::in);
    Entry entry;
    try {
      read_fields(in, entry);
    } catch (const StorageError&) {
      break;
    }
    if (in.fail()) break;
    const std::uint64_t len = buf.position();
    if (off + len + 4 > size) break;
    if (load_u32(bytes.data() + off + len) != detail::crc32c(bytes.data() + off, len)) break;
    if (!text_is_utf8(entry)) {
      // Intact, yet not text that Python can read: the end of what replay
      // gives, and the caller is told, since records behind it are whole.
      result.not_utf8_at = off;
      break;
    }
    windows.accept(std::move(entry), off, off + len + 4, size - (off + len + 4));
    off += len + 4;
  }
  // Whatever waits in a window that never closed is dropped with `windows`.
  result.clean_end = windows.clean_end();
  return result;
}

WAL::ReplayResult WAL::replay_with_end(const std::filesystem::path& path) {
  // Only a regular file is read, never through a link and never with a
  // blocking open: a FIFO at the name would stall the open, a link to a
  // device would be read without end, and a log found through a link would
  // later be truncated through it. Any of these, like a file that is missing
  // or cannot be opened, gives no records; the status tells the caller which.
  // A read that fails after the open leaves as the standard library's system
  // error.
  const detail::WholeFile file =
      detail::read_whole_file(path, detail::Links::refuse, detail::Blocking::never_block);
  if (file.status == detail::FileStatus::read_failed) {
    throw std::system_error(file.error, std::generic_category(), "cannot read " + path.string());
  }
  if (file.status != detail::FileStatus::ok) {
    ReplayResult none;
    none.file = file.status;
    return none;
  }
  return replay_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size()));
}

std::vector<WAL::Entry> WAL::replay(const std::filesystem::path& path) {
  return replay_with_end(path).entries;
}

}  // namespace tulvo

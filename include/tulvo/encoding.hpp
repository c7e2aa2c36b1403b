// Binary field encoding shared by the write-ahead log, the quantizer and
// embedder artifact files and the directory files; the file access under all
// of them (descriptor ownership, whole-file reads with explicit open rules,
// the rule that nothing inside a database directory is reached through a
// symbolic link), durable replacement of files and the process-wide sync
// probe.
//
// Encoding: integers little-endian at their natural width, floats and doubles
// as their raw IEEE bits, strings as a uint32 byte length and the bytes. Every
// reader guards a length prefix or element count against the input that is
// left before it allocates, so a corrupt prefix costs nothing. Writers refuse
// a length that its prefix cannot express (StorageError) instead of writing a
// wrapped value. Writers leave a failed stream failed; a caller writing to a
// file checks the stream once at the end, and one assembling bytes in memory
// uses encode_to_bytes or encode_to_string, which cannot hand back a prefix.
// Readers leave the stream failed (and return zeros) where a fixed-size field
// runs out; callers check the stream after a whole record.
//
// Thread safety: the encoding functions touch only the stream they are given,
// the file functions only the files they are given. The sync probe is made of
// relaxed atomics and may be used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tulvo/core.hpp"

namespace tulvo {
namespace detail {

// The most any one field may claim on a stream that cannot tell its position.
inline constexpr std::uint64_t kMaxFieldSize = 0x4000000;  // 64 MiB

// ---- assembling an encoding in memory

// Runs `write` on an output stream that appends to a fresh buffer (room for
// `reserve` bytes made first) and returns the bytes. An exception from
// growing the buffer (std::bad_alloc) leaves as it was thrown: a string
// stream would turn it into a bad bit, skip every later field and hand back a
// prefix as if it were whole. Use these for every encoding built in memory
// (log records, artifacts, serialized quantizers, file images).
std::vector<std::uint8_t> encode_to_bytes(std::size_t reserve,
                                          const std::function<void(std::ostream&)>& write);
std::string encode_to_string(const std::function<void(std::ostream&)>& write);

// ---- scalar writers (little-endian)
void put_u8(std::ostream& out, std::uint8_t v);
void put_u16(std::ostream& out, std::uint16_t v);
void put_u32(std::ostream& out, std::uint32_t v);
void put_u64(std::ostream& out, std::uint64_t v);
void put_i64(std::ostream& out, std::int64_t v);
void put_f32(std::ostream& out, float v);
void put_f64(std::ostream& out, double v);
void put_bytes(std::ostream& out, const void* data, std::size_t size);
// The raw floats in order, without a count.
void put_f32_array(std::ostream& out, std::span<const float> values);

// ---- scalar readers: bytes that cannot be read count as zero and leave the
// stream failed.
std::uint8_t get_u8(std::istream& in);
std::uint16_t get_u16(std::istream& in);
std::uint32_t get_u32(std::istream& in);
std::uint64_t get_u64(std::istream& in);
std::int64_t get_i64(std::istream& in);
float get_f32(std::istream& in);
double get_f64(std::istream& in);
void get_bytes(std::istream& in, void* data, std::size_t size);
// Reads out.size() raw floats; guard the count with check_length first.
void get_f32_array(std::istream& in, std::span<float> out);

// A length about to be written into a prefix of `max` (0xFFFF or 0xFFFFFFFF):
// returns it, or raises StorageError "field length exceeds its length prefix".
std::uint32_t checked_length(std::uint64_t n, std::uint64_t max);

// ---- strings, payloads, attachment blocks
void put_string(std::ostream& out, const std::string& s);
// The guard for a field of n bytes about to be read. On a failed stream only
// n == 0 passes; on a stream without a position only the 64 MiB cap applies.
// The stream's position and state are left as they were.
void check_length(std::istream& in, std::size_t n);
std::string get_string(std::istream& in);

// Entry count, then per entry in key order: key, type tag, value.
void put_payload(std::ostream& out, const Payload& payload);
Payload get_payload(std::istream& in);

// Each block: a presence byte (written as 0 or 1; any non-zero byte reads as
// present), then the fields when present.
void put_document(std::ostream& out, const std::optional<DocumentAttachment>& document);
void put_chunk(std::ostream& out, const std::optional<ChunkInfo>& chunk);
void put_lineage(std::ostream& out, const std::optional<EmbeddingLineage>& lineage);
// The three blocks in their fixed order: document, chunk, lineage.
void put_attachments(std::ostream& out, const std::optional<DocumentAttachment>& document,
                     const std::optional<ChunkInfo>& chunk,
                     const std::optional<EmbeddingLineage>& lineage);
std::optional<DocumentAttachment> get_document(std::istream& in);
// The chunk's three integers are not checked here: callers check the stream
// after the whole record.
std::optional<ChunkInfo> get_chunk_info(std::istream& in);
std::optional<EmbeddingLineage> get_embedding_lineage(std::istream& in);

// ---- stored text
// Text reaches the log and the directory files only through the Python
// module, which refuses anything but UTF-8; stored text that is not UTF-8 is
// damage. The readers of the log and of the directory files use these to
// refuse it where it is read, before Python would fail to decode it.

// Well-formed UTF-8 exactly as Python's strict decoder takes it: no overlong
// forms, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF, no
// sequence cut short. NUL is a character like any other.
bool is_utf8(std::string_view text) noexcept;
// Whether every text of one stored record is: the payload's keys and string
// values, the document's three fields, the chunk's key, the lineage's three
// names and its attributes.
bool record_text_is_utf8(const Payload& data, const std::optional<DocumentAttachment>& document,
                         const std::optional<ChunkInfo>& chunk,
                         const std::optional<EmbeddingLineage>& lineage) noexcept;

// ---- file access

// Owns one descriptor (or none: -1) and closes it on every exit path. The
// destructor ignores what close says: for a descriptor only read or synced,
// nothing is lost by a failed close once the read or the sync has answered.
// A writer, whose close may be the first to report a lost write, calls
// close() itself and checks it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const noexcept { return fd_; }
  // Closes now and holds none afterwards; false when close reports an error
  // (or there was nothing to close).
  bool close() noexcept;

 private:
  int fd_;
};

// Writes all `size` bytes to `fd`, going on after short and interrupted
// writes; false when a write fails or makes no progress (a full disk, a file
// size limit, an I/O error).
bool write_fully(int fd, const char* data, std::size_t size) noexcept;

// The open rules of read_whole_file (and, for links, of open_file), named at
// every call so that a reader sees which one applies.
//
// Links: whether a symbolic link at the path's last component is followed
// or refused. A refused link, like a loop of links, reads as
// FileStatus::not_regular.
enum class Links { follow, refuse };

// Blocking: `may_block` opens as a plain open does (a FIFO waits for a
// writer) and reads whatever opened to its end, except a directory, which
// holds no bytes (not_regular). `never_block` opens with O_NONBLOCK and reads
// only a regular file, anything else being not_regular, so that a FIFO or
// device planted at the name cannot stall the reader in the open or in a
// read.
enum class Blocking { may_block, never_block };

// `missing`: nothing at the path (ENOENT). `unopenable`: any other failed
// open, or, with never_block, a descriptor whose kind cannot be told.
// `read_failed`: a read failed after the open.
enum class FileStatus { ok, missing, unopenable, not_regular, read_failed };

struct WholeFile {
  FileStatus status = FileStatus::missing;
  std::string bytes;  // the whole content when ok, else empty
  int error = 0;      // errno of the failed read when read_failed
};

// Reads the whole of the file at `path` under the given rules. The size the
// file had at the open only sizes the first buffer: the file is read to its
// end, so a file that grew or shrank meanwhile is read as it is. Raises
// nothing of its own (an allocation failure leaves as thrown); each caller
// says in its own words what a status other than ok means for its file.
WholeFile read_whole_file(const std::filesystem::path& path, Links links, Blocking blocking);

// ---- names inside a database directory
//
// The database directory is the user's to name, through a symbolic link or
// below one; nothing the engine opens or creates inside it is reached through
// a link, which would carry a read, a write, a truncation or a new file to
// wherever it points, outside the database. The one rule: every file inside
// it (LOCK, IDENTITY, wal.log, the checkpoint files, the embedder manifest
// and artifact, every temporary) is opened by open_file with Links::refuse,
// and every directory between the database directory and such a file
// (segments/, text_embedder/) has passed inside_directories first. Only a
// path the user chose outside the directory (an embedder artifact) is
// followed.

// ::open with close-on-exec always; with Links::refuse a symbolic link at the
// last component fails the open (ELOOP) rather than being followed, with
// O_CREAT too (a dangling link would otherwise create its target). -1 and
// errno on failure.
int open_file(const std::filesystem::path& path, int flags, Links links,
              unsigned mode = 0) noexcept;

// Walks the directories of `inside` (a relative path) down from `root`, the
// database directory: each must be a directory of its own, never a symbolic
// link, or StorageError "<name> is a symbolic link or not a directory:
// <path>" names the first that is not. False when one is missing (those
// below it cannot exist yet); the caller creates what it needs.
bool inside_directories(const std::filesystem::path& root, const std::filesystem::path& inside);

// The part of `path` below `root` when `path` lies inside it by name (both
// made absolute; normal forms compared, nothing resolved, so a link on the
// way does not move a path out), else nothing; the directory itself is not
// inside. The part is spelled as `path` spells it when `path` begins with
// `root`, so that a walk over it meets every name the open will.
std::optional<std::filesystem::path> path_inside(const std::filesystem::path& root,
                                                 const std::filesystem::path& path);

// ---- durable files

// Process-wide, zero at start. Nothing in the engine sets the switches; a
// program embedding the engine may, to make the next sync (fail_next) or the
// n-th sync from now (fail_countdown) fail with "fsync failed (injected)".
// Directory flushes are counted apart (directory_syncs), so that the syncs of
// file data keep their own count, and the n-th of them from now fails
// (fail_directory_countdown) as a failed fsync of the directory does.
struct SyncProbe {
  std::atomic<std::uint64_t> sync_calls{0};
  std::atomic<bool> fail_next{false};
  std::atomic<std::uint64_t> fail_countdown{0};
  std::atomic<std::uint64_t> directory_syncs{0};
  std::atomic<std::uint64_t> fail_directory_countdown{0};
};
SyncProbe& sync_probe();

// The sync step every engine flush of file data goes through: counts it in
// the probe, fails it when the probe says so, otherwise fdatasync.
void sync_descriptor(int fd);
// Forces one file's data to disk (open read-only under `links`, sync step,
// close). StorageError "cannot open for fsync: <path>" when the open fails.
void sync_file_path(const std::filesystem::path& path, Links links = Links::follow);
// Opens a directory read-only and fsyncs it, counted by the probe apart from
// the syncs of file data. Raises StorageError "cannot open directory for
// fsync: <dir>" or "directory fsync failed: <dir>" (also when the probe
// fails it).
void sync_directory(const std::filesystem::path& dir);
// Durable replacement of `to` by `from`: sync `from` (a file the caller has
// just made, so a link at its name is refused), rename it over `to`,
// then flush the parent directory of `to` ("." for a bare file name). A
// failed directory flush is reported (StorageError): callers delete older
// files on the strength of a return.
void durable_rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace detail

}  // namespace tulvo

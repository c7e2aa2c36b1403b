// The write-ahead log: one file of self-delimiting, CRC-32C-checked records
// (inserts, quantized inserts, erases, transaction markers) shared by every
// vault of a database, appended durably before any change is made in memory,
// emptied by a checkpoint and replayed at open.
//
// Record: magic 0x5C0B7A01, op byte, vault name (uint32 length + bytes),
// 16 id bytes, the op's body, CRC-32C of every byte before it. No file
// header, no length field: a reader finds a record's end by parsing it.
//
// Thread safety: a WAL serialises its own appends, syncs, resets and its
// destruction with a mutex of its own (taken after any database or vault
// lock), held across the write and the flush, so records of concurrent
// appends never interleave and a reset never swaps the descriptor under an
// append. A transaction holds that mutex from its begin marker to its commit
// marker (WAL::Window), so no other thread's record lands inside the window.
// Replay is static, touches no shared state and may run on any thread, but
// must not race with a writer of the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tulvo/core.hpp"
#include "tulvo/encoding.hpp"

namespace tulvo {

namespace detail {
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial value and
// final XOR 0xFFFFFFFF). Uses the processor's CRC instruction when present;
// results are identical to crc32c_bytewise.
std::uint32_t crc32c(const void* data, std::size_t size) noexcept;
// The one-byte-at-a-time table form: the reference every faster form must
// match.
std::uint32_t crc32c_bytewise(const void* data, std::size_t size) noexcept;
}  // namespace detail

class WAL {
 public:
  // Opens every record. The snapshot file opens with the same value
  // (detail::kSnapshotMagic in the storage engine's directory formats).
  static constexpr std::uint32_t kMagic = 0x5C0B7A01;

  enum class Op : std::uint8_t {
    insert = 1,
    erase = 3,
    insert_ex = 4,
    txn_begin = 5,
    txn_commit = 6,
    insert_quantized = 7,
  };

  // Both the input of append and the output of replay. Only the fields of the
  // entry's kind are meaningful; the others stay empty, zero or none.
  struct Entry {
    Op op{};
    std::string vault;
    RecordID id;
    std::vector<float> vector;
    Payload data;
    std::optional<DocumentAttachment> document;
    std::optional<ChunkInfo> chunk;
    std::optional<EmbeddingLineage> lineage;
    std::vector<std::uint8_t> code;
    quant::CodecId codec = quant::CodecId::none;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Replay's entries together with the length of the log's clean prefix: the
  // end of the last record accepted, or the start of a transaction window
  // that never closed, whichever is earlier. Bytes behind it are a damaged
  // tail or an unfinished transaction; the log must be cut back to it before
  // new records are appended, or they would hide behind that tail.
  //
  // `file`: how the file was found. Only a regular file that is not a
  // symbolic link is read (ok); nothing at the path is `missing`; a link, a
  // FIFO, a device or a directory is `not_regular`, and any other failed open
  // `unopenable`. Each of these gives no entries.
  //
  // `not_utf8_at`: set when replay stopped at a record whose checksum holds
  // but whose text (vault name, payload, attachment fields) is not UTF-8: the
  // offset of that record. Such a record was written whole, not torn, so the
  // records behind it may be acknowledged writes; cutting the log back to
  // `clean_end` would lose them.
  struct ReplayResult {
    std::vector<Entry> entries;
    std::uint64_t clean_end = 0;
    std::uint64_t file_size = 0;
    detail::FileStatus file = detail::FileStatus::ok;
    std::optional<std::uint64_t> not_utf8_at;
  };

  // Opens (creating 0644) `path` for appending, close-on-exec; never
  // truncates, never follows a symbolic link at `path` (refused as a failed
  // open). When this open created the file, its directory is flushed.
  // StorageError "cannot open WAL for appending" (also for a failed flush of
  // the directory).
  WAL(std::filesystem::path path, bool sync);
  ~WAL();
  WAL(const WAL&) = delete;
  WAL& operator=(const WAL&) = delete;

  // Writes one whole record and, with sync_on_append, flushes it. On return
  // the record is complete at the end of the file. A failed write cuts the
  // file back to the end of the last whole record before it throws; a failed
  // flush does the same and flushes the cut, so the failed record never comes
  // back at replay. If the cut (or its flush) fails, the log is broken: every
  // later append is refused with "WAL append failed" until reset().
  void append(const Entry& entry);
  // Written as insert_ex when any attachment is present.
  void append_insert(const std::string& vault, const RecordID& id,
                     std::span<const float> vector, const Payload& data,
                     const std::optional<DocumentAttachment>& document,
                     const std::optional<ChunkInfo>& chunk,
                     const std::optional<EmbeddingLineage>& lineage);
  void append_insert_quantized(const std::string& vault, const RecordID& id,
                               std::span<const std::uint8_t> code, quant::CodecId codec,
                               const Payload& data,
                               const std::optional<DocumentAttachment>& document,
                               const std::optional<ChunkInfo>& chunk,
                               const std::optional<EmbeddingLineage>& lineage);
  void append_erase(const std::string& vault, const RecordID& id);
  void append_txn_begin();
  void append_txn_commit();
  // The records of several entries in one write and, with sync_on_append,
  // one flush: after a failed write (cut back) none of them is in the file.
  void append_many(std::span<const Entry* const> entries);

  // The sync step on the log's descriptor; nothing when no file is open.
  // Without sync_on_append a failed sync breaks the log as above; a broken
  // log's sync fails with "fsync failed".
  void sync();
  // Empties the log (reopened truncated, synced, directory flushed) and
  // clears a broken state; later records start at offset 0. StorageError
  // "cannot truncate WAL", also when a symbolic link has taken the log's
  // place (the file it points to is left alone).
  void reset();

  // Every intact record in log order, markers consumed, unfinished windows
  // dropped. Never throws for damage: it stops silently at the first bad
  // record, a record whose text is not UTF-8 included. A missing or empty
  // file gives nothing, and so does anything but a regular file: a symbolic
  // link is never followed, and a FIFO or device is never opened for a
  // blocking read, so replay neither waits nor reads without end. A read
  // that fails after the open is std::system_error.
  static std::vector<Entry> replay(const std::filesystem::path& path);
  static ReplayResult replay_with_end(const std::filesystem::path& path);
  // Replay over bytes already in memory.
  static ReplayResult replay_bytes(std::span<const std::uint8_t> bytes);

  const std::filesystem::path& path() const noexcept { return path_; }
  bool sync_on_append() const noexcept { return sync_on_append_; }

  // ---- transaction windows
  // One transaction's span of the log, from its begin marker to its commit
  // marker. While a Window is open its thread holds the log's mutex: appends
  // of other threads wait, so no plain write lands inside the window, while
  // the owner's own appends (made through the ordinary calls, from the
  // vaults it writes) go through unflushed; commit() writes the commit marker
  // and flushes once for the whole batch. A window that ends without a
  // successful commit() is cut out of the file, back to where its begin
  // marker started, and that cut is flushed: replay never sees the failed
  // batch and no later record can fall into an open window. If the cut
  // fails, the log refuses every later append until reset().
  class Window {
   public:
    // Appends the begin marker (not flushed). Throws as append does, with
    // the file as it was and nothing held.
    explicit Window(WAL& wal);
    // drop() unless committed.
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The commit marker, then one flush when the log flushes its appends.
    // On failure the window stays open; the owner undoes its batch and
    // drops the window.
    void commit();
    // Cuts the window out of the file and releases the log. Never throws.
    void drop() noexcept;

   private:
    WAL& wal_;
    std::unique_lock<std::recursive_mutex> hold_;
    std::uint64_t start_ = 0;  // file length before the begin marker
  };

 private:
  // Writes (and with sync_on_append flushes) one encoded record under mu_.
  void append_record(const std::vector<std::uint8_t>& record);
  // REQUIRES: mu_ held.
  void write_all(const std::uint8_t* data, std::size_t size);
  // Takes the failed record's last `tail` bytes off the end of the file and,
  // when `flush`, makes the cut durable; breaks the log if either fails.
  // REQUIRES: mu_ held.
  void cut_back_locked(std::uint64_t tail, bool flush) noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  bool sync_on_append_ = false;
  // Set when a failed record could not be taken back durably, or a sync
  // without per-append flushes failed: a later record behind bytes that may
  // be lost would never be replayed, so nothing more is accepted until
  // reset(). REQUIRES: mu_ held for access.
  bool broken_ = false;
  // Set while a Window is open; the owner's appends then skip their flush.
  // REQUIRES: mu_ held for access.
  bool window_open_ = false;
  // Recursive: the thread holding a Window appends through the ordinary
  // calls, which take the mutex again.
  std::recursive_mutex mu_;
};

}  // namespace tulvo

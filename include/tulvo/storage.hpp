// Storage engine: the Vault (one named partition of a database: its record
// store, vector index and metadata index, the write path that logs every
// write before it changes memory, search planning and execution, text and
// hybrid seek, quantization and index maintenance), then the database
// instance (TulvoInstance) with its transactions, and open. The formats of
// the database directory are the engine's own business: they are declared in
// src/storage/directory_format.hpp.
//
// Thread safety: every Vault operation may be called from any thread. A vault
// holds one reader/writer lock: reads (seek, scan, fetch, records, info and
// the flag queries) take it shared, writes and maintenance take it
// exclusively. The lock is granted in arrival order, so a steady stream of
// readers cannot starve a writer and the reverse. Operations named *_locked,
// and prepare, reconstruct, hydrate, plan_seek and search_records, take no
// lock: REQUIRES the caller to hold the vault's lock (exclusively for the
// *_locked writers). The index, the metadata index and the record map hold no
// locks of their own; the vault lock protects them. Lock order: database
// mutex, then vault locks (in name order when several are held), then the
// log's own mutex. No vault lock is held while a text embedder runs.
//
// Failure: a write does everything that can fail before it appends its log
// record (place_many even applies its index insertions there, in a batch the
// index can take back); after the append the in-memory change cannot fail
// halfway, so memory always matches what a replay of the log rebuilds.
// Maintenance builds its new state aside and swaps it in only on success.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tulvo/core.hpp"
#include "tulvo/filter.hpp"
#include "tulvo/index.hpp"
#include "tulvo/quant.hpp"
#include "tulvo/wal.hpp"

namespace tulvo {

// Declared in the database section at the end of this header.
class TulvoInstance;
class Transaction;

// ---------------------------------------------------------------- vault lock

namespace detail {
// A reader/writer lock granted in arrival order: each caller draws a ticket
// and waits for its turn; consecutive readers share the lock, a writer waits
// for the readers before it to leave and holds back every later arrival.
// Meets the SharedMutex requirements used by std::unique_lock and
// std::shared_lock. Not recursive: a thread holding it must not take it
// again, not even shared.
class FairSharedMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex m_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;  // drawn by the next arrival
  std::uint64_t serving_ = 0;      // the ticket allowed to try next
  std::uint64_t readers_ = 0;      // readers holding the lock
  bool writer_ = false;            // a writer holds the lock
};
}  // namespace detail

// ---------------------------------------------------------------- vault summaries

struct VaultInfo {
  std::uint64_t count = 0;
  std::uint16_t dimension = 0;
  Metric metric = Metric::cosine;
  quant::CodecId codec = quant::CodecId::none;
  std::uint64_t code_bytes = 0;
  friend bool operator==(const VaultInfo&, const VaultInfo&) = default;
};

enum class QueryStrategy : std::int32_t {
  ann_index = 0,         // ask the vector index
  exact_candidates = 1,  // score the metadata index's candidates exactly
  full_scan = 2,         // score every record exactly
  text_probe = 3,        // a hybrid search with nothing to search
  hybrid_fusion = 4,     // a hybrid search (vector hits re-ranked by text)
};

struct QueryPlan {
  QueryStrategy strategy = QueryStrategy::ann_index;
  std::uint64_t candidate_count = 0;  // records the plan expects to consider
  bool metadata_accelerated = false;  // a metadata candidate set was computed
  bool gpu_index = false;             // the index's type name begins "gpu_"
  std::string index_type;             // the index's type_name()
  quant::CodecId codec = quant::CodecId::none;
  friend bool operator==(const QueryPlan&, const QueryPlan&) = default;
};

// ---------------------------------------------------------------- vault

namespace detail {

// A vault's records: the id-ordered map (what scans, checkpoints and copies
// walk) and an open-addressed hash table of pointers into its nodes (what
// per-hit lookups use). Both change only through insert and erase below, so
// the table can never hold a pointer to a node the map no longer owns.
// Contents of a record may change in place (map nodes do not move); its key
// set may not. Not thread-safe: the vault's lock protects it.
class RecordStore {
 public:
  using Map = std::map<RecordID, Record>;

  RecordStore() = default;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  const Map& map() const noexcept { return map_; }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  Map::const_iterator begin() const noexcept { return map_.begin(); }
  Map::const_iterator end() const noexcept { return map_.end(); }
  // Every record, for changes to its contents that keep its id.
  template <class F>
  void for_each_mutable(F&& visit) {
    for (auto& [id, r] : map_) visit(r);
  }

  const Record* find(const RecordID& id) const noexcept;
  // Up to kBatch lookups at once: out[i] is the record of id_at(i), or null.
  // Every table slot is requested before any is read, so the batch waits on
  // memory about once instead of once per id (the table is far larger than
  // the caches, and the ids a search names are scattered over it).
  static constexpr std::size_t kBatch = 16;
  template <class IdAt>
  void find_batch(std::size_t count, IdAt&& id_at, const Record** out) const noexcept {
    if (slots_.empty()) {
      std::fill(out, out + count, nullptr);
      return;
    }
    std::size_t homes[kBatch];
    for (std::size_t i = 0; i < count; ++i) {
      homes[i] = home(id_at(i));
      __builtin_prefetch(&slots_[homes[i]]);
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = find_from(homes[i], id_at(i));
  }
  Record* find(const RecordID& id) noexcept {
    return const_cast<Record*>(std::as_const(*this).find(id));
  }
  // Room for `more` further ids, so that as many inserts cannot fail.
  void reserve(std::size_t more);
  // REQUIRES: the node's key absent, and room reserved for it.
  void insert(Map::node_type&& node) noexcept;
  // Whether a record was removed.
  bool erase(const RecordID& id) noexcept;
  // Whether table and map agree exactly (every id found at its own node,
  // nothing else in the table).
  bool consistent() const;

 private:
  struct Slot {
    RecordID id;
    Record* record = nullptr;  // null: empty
  };
  std::size_t home(const RecordID& id) const noexcept;
  // The probe of find, starting at slot `from` (the id's home).
  // REQUIRES: the table is not empty.
  const Record* find_from(std::size_t from, const RecordID& id) const noexcept;
  void place_slot(const RecordID& id, Record* record) noexcept;

  Map map_;
  std::vector<Slot> slots_;  // a power of two long, at most half full
};

}  // namespace detail

class Vault {
 public:
  using RecordMap = detail::RecordStore::Map;
  // Pointers to stored records, in the order they are to be scored; null
  // entries are skipped.
  using CandidateList = std::vector<const Record*>;

  // Copies the configuration and builds the index from it; empty, writable,
  // unsealed, no log attached.
  Vault(std::string name, const Config& config);
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  ~Vault();

  // Fixed at construction; takes no lock.
  const std::string& name() const noexcept { return name_; }
  // The vault's own configuration. REQUIRES: lock held (quantization and
  // install_quantizer change its quantizer).
  const Config& config() const noexcept { return config_; }

  // ---- the database's side: log pointer and the lock itself.
  // Points the vault at the database's log (null detaches it). Takes the
  // exclusive lock, so a write already running finishes with the log it
  // started with.
  void set_wal(WAL* wal);
  // REQUIRES: lock held.
  WAL* wal_locked() const noexcept { return wal_; }
  // Binds the vault's writes to the process that opened its database (0:
  // none, for an in-memory one). Takes the exclusive lock.
  void bind_to_process(long pid);
  // For callers that must hold several vaults' locks at once (database
  // mutex first, then vault locks in name order).
  detail::FairSharedMutex& mutex() const noexcept { return mutex_; }
  // The record store as stored. REQUIRES: lock held for as long as the
  // reference is used.
  const RecordMap& records_locked() const noexcept { return records_.map(); }
  // The store with its id table. REQUIRES: lock held.
  const detail::RecordStore& store_locked() const noexcept { return records_; }

  // ---- state
  // Throws StorageError for a sealed vault (checked first), then for a
  // read-only one, then in a process other than the one it is bound to.
  // REQUIRES: lock held.
  void ensure_writable() const;
  void set_read_only(bool value);
  bool read_only() const;
  bool sealed() const;
  // Once sealed, a vault stays sealed.
  void seal();
  bool quantized() const;
  quant::CodecId codec() const;
  VaultInfo info() const;

  // ---- vectors
  // The dimension check, the NaN/Inf check over the whole vector, then the
  // normalisation the metric requires. Takes no lock.
  Vector prepare(const Vector& vector) const;
  // For floats that come back from files or the log, prepared when first
  // placed: the dimension and NaN/Inf checks only (StorageError for a
  // damaged vector), the bits kept. Takes no lock.
  Vector check_stored(const Vector& vector) const;
  // The record's floats, decoded when it holds only a code. REQUIRES: lock
  // held.
  std::vector<float> reconstruct(const Record& record) const;

  // ---- writes (each returns or throws with memory matching the log)
  RecordID place(const Vector& vector, Payload data,
                 std::optional<RecordID> id = std::nullopt,
                 const std::optional<DocumentAttachment>& document = std::nullopt,
                 const std::optional<ChunkInfo>& chunk = std::nullopt,
                 const std::optional<EmbeddingLineage>& lineage = std::nullopt);
  // REQUIRES: exclusive lock held.
  RecordID place_locked(const Vector& vector, Payload data,
                        std::optional<RecordID> id = std::nullopt,
                        const std::optional<DocumentAttachment>& document = std::nullopt,
                        const std::optional<ChunkInfo>& chunk = std::nullopt,
                        const std::optional<EmbeddingLineage>& lineage = std::nullopt);
  // One lock hold, one writability check (also for an empty batch), records
  // placed in order, an all-zero id counting as absent; codes and codecs of
  // the given records are ignored. A record that fails its checks or its
  // staging stops the batch with the records before it placed, logged and
  // flushed; a failure after that (metadata index, vector index, the one log
  // write of the batch) places none of it.
  void place_many(const std::vector<Record>& records);
  // A record coming back from files or the log (persisted records, logged
  // inserts, float or coded); its id is used as given. Its floats were
  // prepared when first placed and are kept bit for bit (check_stored).
  void place_record(const Record& record);
  // REQUIRES: exclusive lock held.
  void place_record_locked(const Record& record);
  // Whether a record was removed; an unknown id logs nothing.
  bool erase(const RecordID& id);
  // REQUIRES: exclusive lock held.
  bool erase_locked(const RecordID& id);
  // Puts one record back to `prior` (or removes it when there is none)
  // without the writability check and without logging; for undoing an
  // applied transaction operation.
  void restore_for_undo(const RecordID& id, const std::optional<Record>& prior);
  // REQUIRES: exclusive lock held (a commit holds it for its whole batch).
  void restore_for_undo_locked(const RecordID& id, const std::optional<Record>& prior);

  // ---- planning and searching
  // REQUIRES: lock held. `prepared` has been through prepare().
  QueryPlan plan_seek(const Vector& prepared, std::uint64_t k, const Filter& filter,
                      std::optional<float> max_distance, bool hybrid) const;
  // Every search below (explain_seek, seek, seek_text, seek_hybrid) first
  // throws std::invalid_argument "threshold must not be NaN" for a NaN
  // max_distance, whatever k and the vault hold.
  // Validates the query (also on an empty vault), then plans it.
  QueryPlan explain_seek(const Vector& vector, std::uint64_t k,
                         const Filter& filter = Filter{},
                         std::optional<float> max_distance = std::nullopt,
                         bool hybrid = false) const;
  // At most k results in ascending distance. k = 0 or an empty vault gives
  // nothing without looking at the query.
  std::vector<SearchResult> seek(const Vector& vector, std::uint64_t k,
                                 const Filter& filter = Filter{},
                                 std::optional<float> max_distance = std::nullopt) const;
  // REQUIRES: lock held.
  std::vector<SearchResult> seek_locked(const Vector& vector, std::uint64_t k,
                                        const Filter& filter,
                                        std::optional<float> max_distance) const;
  // Exact scoring of `candidates` (every record in id order when null).
  // REQUIRES: lock held.
  std::vector<SearchResult> search_records(const Vector& prepared, std::uint64_t k,
                                           const Filter& filter,
                                           std::optional<float> max_distance,
                                           const CandidateList* candidates) const;
  // A copy whose floats are decoded when the record holds a code.
  // REQUIRES: lock held.
  Record hydrate(const Record& record) const;
  // Matches in id order after skipping `offset` of them; at most `limit`
  // (the largest value means no limit).
  std::vector<Record> scan(const Filter& filter, std::uint64_t offset,
                           std::uint64_t limit) const;
  std::optional<Record> fetch(const RecordID& id) const;
  // The whole store as stored (quantized records without floats).
  RecordMap records() const;
  static SearchResult to_search_result(const Record& record, float distance);

  // ---- text (embeds before taking any lock)
  RecordID place_document(std::string text, Payload data,
                          std::optional<RecordID> id = std::nullopt,
                          std::optional<ChunkInfo> chunk = std::nullopt,
                          std::optional<EmbeddingLineage> lineage = std::nullopt);
  std::vector<SearchResult> seek_text(std::string_view text, std::uint64_t k,
                                      const Filter& filter = Filter{},
                                      std::optional<float> max_distance = std::nullopt) const;
  std::vector<SearchResult> seek_hybrid(const Vector& vector, std::string_view text,
                                        std::uint64_t k, const Filter& filter,
                                        std::optional<float> max_distance,
                                        float alpha) const;

  // ---- quantization and maintenance
  // Trains the configured codec on a sample, encodes every record, installs
  // the quantizer and rebuilds the index; all or nothing.
  void quantize();
  // Sets (or with an empty pointer clears) the quantizer and makes the index
  // match it.
  void install_quantizer(std::shared_ptr<const quant::Quantizer> quantizer);
  // New vector and metadata indexes from the record store, swapped in
  // together on success.
  void rebuild_index();
  // REQUIRES: exclusive lock held.
  void rebuild_index_locked();
  void vacuum();
  std::uint64_t pending_removals() const;
  // Between bulk_load(true) and bulk_load(false) a run of writes follows
  // (open loading a checkpoint and replaying the log): the index may keep
  // scratch that makes them cheaper, at the cost of memory. Takes the
  // exclusive lock; results are the same either way.
  void bulk_load(bool on);

 private:
  // Lends the vector index to tests and benchmarks (src/storage/vault_access.hpp).
  friend struct VaultAccess;

  // One write made ready to apply: everything that can fail (validation,
  // preparation, encoding, the store's node allocation) is done.
  struct Staged;
  // Where a float vector comes from: a caller (prepared) or storage (checked
  // and kept as it is).
  enum class VectorSource { caller, stored };
  Staged stage_vector_locked(const Vector& vector, VectorSource source, Payload data,
                             std::optional<RecordID> id,
                             const std::optional<DocumentAttachment>& document,
                             const std::optional<ChunkInfo>& chunk,
                             const std::optional<EmbeddingLineage>& lineage) const;
  Staged stage_code_locked(const Record& record) const;
  // Adds the staged payload to the metadata index (additive only, so a
  // partial failure can only widen a candidate set, which every plan checks
  // against the filter again); withdraw_metadata_locked takes it back.
  void enter_metadata_locked(const Staged& staged);
  void withdraw_metadata_locked(const Staged& staged) noexcept;
  void append_staged_locked(const Staged& staged);
  // REQUIRES: the staged write is logged and the index holds its insertion
  // prepared. Replaces any record of the id in the index, the metadata index
  // and the store; cannot fail.
  void commit_staged_locked(Staged& staged) noexcept;
  // The store's and the metadata index's half of the commit: REQUIRES the
  // index already holds the insertion. A replacement drops the old payload's
  // keys that `final_data` (the payload the id ends with; null: the staged
  // one) lacks. Cannot fail.
  void store_staged_locked(Staged& staged, const Payload* final_data) noexcept;
  // Applies the staged insertions to the index in order, each replacing the
  // id's entry, as one batch the index can roll back; a failure rolls it
  // back and leaves the index as it was.
  void index_staged_locked(const std::vector<Staged>& staged);
  // place_many's steps. The batch's records staged in order up to the first
  // that fails, and that failure, reported once the records before it are
  // placed.
  struct StagedBatch;
  StagedBatch stage_batch_locked(const std::vector<Record>& records) const;
  // For each position of the batch, the last position holding the same id:
  // its payload is the one the id ends with.
  static std::vector<std::size_t> last_payload_positions(const std::vector<Staged>& staged);
  // Enters the metadata, applies the index batch and writes the log once
  // for the whole batch; a failure leaves none of the batch placed. The
  // index batch is left open for the caller to end.
  void apply_and_log_batch_locked(const std::vector<Staged>& staged);
  // The store's commits after the log write, in batch order. Cannot fail.
  void store_batch_locked(std::vector<Staged>& staged,
                          const std::vector<std::size_t>& last) noexcept;
  // Prepares the index insertion, enters the metadata and appends the log
  // record (undoing the first two if the append fails), then commits.
  void log_and_commit_locked(Staged& staged);
  // Removes the metadata entries of `before` that `after` does not hold.
  void drop_stale_metadata_locked(const RecordID& id, const Payload& before,
                                  const Payload& after) noexcept;

  // Reads.
  struct PlanDetail;
  // The plan and, when `want_candidates` and the plan scores them exactly,
  // the metadata candidate set.
  PlanDetail plan_detail_locked(std::uint64_t k, const Filter& filter,
                                std::optional<float> max_distance, bool hybrid,
                                bool want_candidates) const;
  // The widening filtered index search.
  std::vector<SearchResult> seek_index_locked(const Vector& prepared, std::uint64_t k,
                                              const Filter& filter) const;

  // Maintenance: a vector index and a metadata index built aside from the
  // record store (decoding codes with `quantizer`, or with the vault's own
  // when none is given), to be swapped in together.
  struct Rebuilt;
  Rebuilt build_indexes_locked(const Config& config,
                               const std::vector<std::vector<std::uint8_t>>* codes) const;
  void swap_in_locked(Rebuilt& rebuilt) noexcept;

  std::string name_;
  Config config_;
  std::unique_ptr<IndexPort> index_;
  detail::RecordStore records_;
  MetadataIndex metadata_index_;
  WAL* wal_ = nullptr;  // not owned; the database's log
  long owner_process_ = 0;  // bind_to_process
  bool read_only_ = false;
  bool sealed_ = false;
  mutable detail::FairSharedMutex mutex_;
};

// ---- text helpers used by Vault::seek_hybrid and the text operations.
// ASCII letters (lower-cased) and digits form words; every other byte
// separates them. Words in text order, repeats included.
std::vector<std::string> tokenize_words(std::string_view text);
// The ConfigError text for a text operation on a configuration without a
// runtime embedder.
std::string text_embedder_missing_message(const Config& config);

// ---------------------------------------------------------------- database instance and transactions
//
// TulvoInstance owns a database's configuration, its vaults (one per name, in
// bytewise name order), its write-ahead log and its lock file. Its public
// operations serialise on one recursive mutex; *_locked ones REQUIRE it held.
// Lock order: the instance mutex, then vault locks (in name order when several
// are held), then the log's own mutex. A checkpoint holds every vault's shared
// lock from the moment it writes that vault until the log has been emptied,
// so a write acknowledged meanwhile is in the new files or still in the log.
// A commit holds the exclusive locks of all its target vaults and the log's
// window for the whole batch, so neither a plain write of those vaults nor a
// plain write of any other vault can fall inside it.

// Query vectors for TQL, by binding name without the "$" (bytewise order).
using VectorBindings = std::map<std::string, Vector>;

// A database on disk belongs to the process that opened it. A forked child
// inherits a copy of the handle that knows nothing of what the parent wrote
// since the fork: were the copy to checkpoint, it would write its stale state
// and empty the log the parent still appends to; were it to append, its
// records would interleave with the parent's outside the log's mutex. So the
// copy never touches the directory: it reads its own memory, refuses every
// write, and neither checkpoints nor empties the log at close or destruction.
namespace detail {
// The calling process's id, asked of the system at each call: a child made
// without the fork handlers must not pass for its parent.
long current_process() noexcept;
// StorageError unless `owner` is the calling process (0 owns nothing and
// passes: an in-memory database has no directory to protect).
void ensure_owning_process(long owner);
}  // namespace detail

class TulvoInstance {
 public:
  // Only open builds instances. The lock is held for the instance's life
  // (until close); an in-memory database has none. Files are written in
  // `directory` (empty: `path` made absolute now), so that a later change of
  // the working directory cannot send a checkpoint elsewhere; `path` is kept
  // as given, for display.
  TulvoInstance(std::string path, Config config, bool persistent,
                std::optional<LockManager> lock, std::filesystem::path directory = {});
  // Checkpoints a database on disk unless it was closed, abandoned or opened
  // read-only, or this is a forked copy; swallows any failure.
  ~TulvoInstance();
  TulvoInstance(const TulvoInstance&) = delete;
  TulvoInstance& operator=(const TulvoInstance&) = delete;

  // Fixed at construction; take no lock.
  const std::string& path() const noexcept { return path_; }
  // The absolute database directory (empty for an in-memory database).
  const std::filesystem::path& directory() const noexcept { return directory_; }
  const Config& config() const noexcept { return config_; }
  bool persistent() const noexcept { return persistent_; }
  // Set by close and abandon.
  bool closed() const;

  // The vault of that name, created on first use from the instance's
  // configuration (pointed at the log, read-only under read-only access,
  // sealed once closed). The reference lives as long as the instance.
  Vault& vault(const std::string& name);
  // REQUIRES: mutex() held.
  Vault& vault_locked(const std::string& name);
  // Stores `vault` under its own name, replacing any vault stored there.
  Vault& adopt_vault(std::unique_ptr<Vault> vault);
  std::vector<std::string> list_vaults() const;
  // Replaces the log (destroying the previous one) and points every vault at
  // it. Only open calls it, before the instance is handed out.
  void attach_wal(std::unique_ptr<WAL> wal);

  // Writes every vault to new files and then empties the log. Does nothing
  // for an in-memory or read-only database, and nothing once the instance no
  // longer holds its lock file (after close), when the directory may belong
  // to another process. StorageError in a forked copy.
  void checkpoint();
  // REQUIRES: mutex() held.
  void checkpoint_locked();
  // Rebuilds every vault's index, then checkpoints; only for a database on
  // disk opened for writing that still holds its lock file. StorageError in
  // a forked copy, before any index is rebuilt.
  void compact();
  // Lets every vault's index reclaim removed entries (not under read-only
  // access).
  void vacuum();
  // Quantizes one vault (created first when missing), then checkpoints a
  // database on disk. StorageError "database is closed" once closed.
  void quantize(const std::string& name);
  // quantize for every vault in name order, each under its own hold of the
  // mutex; the first failure ends the loop.
  void quantize_all();
  // Checkpoints (a failure propagates and leaves the instance open), seals
  // every vault, detaches and destroys the log, releases the lock file. A
  // second call does nothing. A forked copy skips the checkpoint, and its
  // release of the lock file leaves the owner's lock in place.
  void close();
  // Marks the instance closed and nothing else: no checkpoint, the log and
  // the lock file stay until destruction.
  void abandon();

  Transaction begin_transaction();

  // Parses one TQL statement and runs it against this database (tql::parse,
  // then tql::execute). Takes no lock of its own: the vault lookup and the
  // vault operations lock for themselves. Defined with the TQL executor.
  std::vector<SearchResult> query(const std::string& text, const VectorBindings& bindings);

  // For transactions: the instance mutex and the log. REQUIRES (wal_locked):
  // mutex() held. A forked copy has no log to append to, so that even a
  // commit with nothing queued leaves the owner's log alone.
  std::recursive_mutex& mutex() const noexcept { return mutex_; }
  WAL* wal_locked() const noexcept { return forked_copy() ? nullptr : wal_.get(); }

 private:
  bool read_only() const noexcept { return config_.access_mode == AccessMode::read_only; }
  // A copy of the instance in a process other than the one that opened it.
  bool forked_copy() const noexcept {
    return owner_process_ != 0 && owner_process_ != detail::current_process();
  }

  std::string path_;
  std::filesystem::path directory_;
  Config config_;
  bool persistent_ = false;
  long owner_process_ = 0;  // the opening process; 0 for an in-memory database
  bool closed_ = false;
  std::optional<LockManager> lock_;
  std::unique_ptr<WAL> wal_;
  std::map<std::string, std::unique_ptr<Vault>> vaults_;
  mutable std::recursive_mutex mutex_;
};

// A batch of places and erases over any vaults of one database, applied by
// commit between a begin and a commit marker of the log, or not at all.
// Nothing is applied or logged before commit. A Transaction and its
// TransactionVault handles are for one thread at a time.
class Transaction {
 public:
  struct PendingOp {
    bool is_erase = false;
    std::string vault;
    std::vector<float> vector;  // empty for an erase
    Payload data;               // empty for an erase
    std::optional<RecordID> id;
  };
  // One applied operation's record as it was just before: nothing when the
  // id was absent.
  struct UndoEntry {
    std::string vault;
    RecordID id;
    std::optional<Record> prior;
  };

  explicit Transaction(TulvoInstance* owner) : owner(owner) {}
  // An unfinished transaction's operations are dropped unapplied.
  ~Transaction();
  Transaction(Transaction&&) = default;
  Transaction& operator=(Transaction&&) = default;

  // DimensionMismatch "vector dimension does not match database",
  // InvalidVector "vector contains NaN or Inf"; nothing queued then. The
  // vector is prepared (normalised) at commit.
  void enqueue_place(const std::string& vault, const Vector& vector, Payload data,
                     std::optional<RecordID> id);
  void enqueue_erase(const std::string& vault, const RecordID& id);
  // Applies the batch in queue order. On failure every applied operation is
  // undone, the batch is cut out of the log, the queue is kept and the
  // exception propagates; on success the queue is emptied and `finished` set.
  void commit();
  // Restores the entries in reverse order, swallowing every error.
  // REQUIRES: owner's mutex and the exclusive locks of the entries' vaults
  // held (commit holds them).
  void undo(const std::vector<UndoEntry>& entries) noexcept;

  TulvoInstance* owner = nullptr;  // not owned
  std::vector<PendingOp> pending;
  bool finished = false;
};

// A plain handle that queues operations for one vault of a transaction; the
// vault need not exist yet.
struct TransactionVault {
  // The given id, or a new one drawn now; the record is placed under it at
  // commit.
  RecordID place(const Vector& vector, Payload data, std::optional<RecordID> id = std::nullopt);
  void erase(const RecordID& id);

  Transaction* transaction = nullptr;  // not owned
  std::string vault;
};

// ---------------------------------------------------------------- open
//
// Opening a database is also its recovery: take the lock file, read or create
// IDENTITY, reconcile the text embedder, load the last checkpoint (manifest
// and segments, or the snapshot), replay the log through the vaults' own
// writes, cut the log back to the clean end replay found, and attach a log
// for new writes.
//
// Failure: open throws and returns nothing; no lock is left held. Once the
// instance exists, a failure discards it without a checkpoint, so a failed
// open never rewrites or deletes the checkpoint files or the log. Files
// written before the failure (a new database's IDENTITY, the text embedder
// description and its artifact) stay.
//
// Thread safety: open runs on the caller's thread and hands the instance out
// only when it is complete.

// ":memory:" (exactly) for a database without files; any other path is a
// database directory, made absolute for every file operation. The caller's
// configuration is copied, never changed.
std::unique_ptr<TulvoInstance> open(const std::string& path, const Config& config);

// Sets every vault of `db` read-only.
void mark_vaults_read_only(TulvoInstance& db);

}  // namespace tulvo

// Storage engine: the Vault (one named partition of a database: its record
// store, vector index and metadata index, the write path that logs every
// write before it changes memory, search planning and execution, text and
// hybrid seek, quantization and index maintenance) and, in the section at the
// end, the database instance and transactions.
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
// Failure: a write validates and prepares everything that can fail before it
// appends its log record; after the append the in-memory change cannot fail
// halfway, so memory always matches what a replay of the log rebuilds.
// Maintenance builds its new state aside and swaps it in only on success.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

class Vault {
 public:
  using RecordMap = std::map<RecordID, Record>;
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
  // For callers that must hold several vaults' locks at once (database
  // mutex first, then vault locks in name order).
  detail::FairSharedMutex& mutex() const noexcept { return mutex_; }
  // The record store as stored. REQUIRES: lock held for as long as the
  // reference is used.
  const RecordMap& records_locked() const noexcept { return records_; }

  // ---- state
  // Throws StorageError for a sealed vault (checked first), then for a
  // read-only one. REQUIRES: lock held.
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
  // the given records are ignored. A failing record stops the batch with
  // the records before it placed, logged and flushed.
  void place_many(const std::vector<Record>& records);
  // A record that may already carry a code (persisted records, quantized
  // inserts from the log); its id is used as given.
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

  // ---- planning and searching
  // REQUIRES: lock held. `prepared` has been through prepare().
  QueryPlan plan_seek(const Vector& prepared, std::uint64_t k, const Filter& filter,
                      std::optional<float> max_distance, bool hybrid) const;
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

 private:
  std::string name_;
  Config config_;
  std::unique_ptr<IndexPort> index_;
  RecordMap records_;
  MetadataIndex metadata_index_;
  WAL* wal_ = nullptr;  // not owned; the database's log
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

}  // namespace tulvo

// ==== BEGIN database instance and transactions ====
// (TulvoInstance, Transaction, TransactionVault, open and the directory
// formats' entry points are declared in this section.)
// ==== END database instance and transactions ====

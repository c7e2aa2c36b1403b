// Vector indexes: the interface every vault index implements (IndexPort), the
// snapshot transfer interface (IndexTransferPort) with its portable record
// (IndexSnapshot), the brute-force ExactIndex, the hierarchical navigable
// small-world graph HierarchicalGraphIndex with tombstones and self-compaction,
// and the factory make_index.
//
// Thread safety: an index holds no lock. The owning vault serialises it with
// its reader/writer lock: insert, remove, vacuum and import_snapshot need the
// exclusive side; search, size, type_name, pending_removals and
// export_snapshot only read and may run on several threads at once (each
// search keeps its scratch memory to its own thread).
//
// Failure: every mutation either completes or leaves the index exactly as it
// was (including the graph's level generator), so an allocation failure or a
// codec error never leaves a half-linked node or a half-rebuilt graph behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tulvo/core.hpp"
#include "tulvo/quant.hpp"

namespace tulvo {

namespace detail {
// The memory of the indexes' row and link arrays: 64-byte aligned, so that
// rows whose size is a multiple of 64 bytes never straddle one more cache
// line than they must; and, from a few megabytes on, aligned to and marked
// for the system's huge pages, since a search touches rows and lists all
// over arrays of hundreds of megabytes and would otherwise wait on a page
// table walk for most of them. std::bad_alloc when memory runs out.
void* allocate_array(std::size_t bytes);
void free_array(void* p, std::size_t bytes) noexcept;

template <class T>
struct CacheAligned {
  using value_type = T;
  CacheAligned() noexcept = default;
  template <class U>
  CacheAligned(const CacheAligned<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_array(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_array(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const CacheAligned<U>&) const noexcept { return true; }
};
template <class T>
using AlignedVector = std::vector<T, CacheAligned<T>>;

class GraphCore;  // the graph index's machinery, src/index/graph_core.hpp
}  // namespace detail

class HierarchicalGraphIndex;
namespace detail {
// The machinery behind a graph index, for its tests and diagnostics, which
// include src/index/graph_core.hpp to read it.
const GraphCore& core_of(const HierarchicalGraphIndex& index) noexcept;
}  // namespace detail

// ---------------------------------------------------------------- hits and ports

struct IndexHit {
  RecordID id;
  float distance = 0.0f;  // smaller is nearer
  friend bool operator==(const IndexHit&, const IndexHit&) = default;
};

// Two-phase insertion. A caller that must do something fallible between the
// checks of an insertion and its effect (the vault appends to its log there)
// splits insert into:
//   prepare_insert(id, vector)  everything that can fail: the dimension
//       check, encoding, the graph's neighbour planning, every allocation the
//       insertion needs. It may throw; then the index is as it was. When it
//       returns, the index still holds exactly what it held (capacity may
//       have grown) and one insertion is pending.
//   commit_insert()  makes the pending insertion take effect. Cannot throw.
//   cancel_insert()  drops the pending insertion, the index as it was before
//       the prepare (the graph's level generator included). Cannot throw.
// At most one insertion is pending. While it is, the caller may search and
// remove (a replacement removes the old entry between its log append and the
// commit); every other mutation (insert, vacuum, import_snapshot, another
// prepare) first cancels it. commit_insert and cancel_insert without a
// pending insertion do nothing. insert is prepare_insert then commit_insert.
//
// remove cannot throw either: a graph removal is its tombstone, and the
// compaction it may start is best-effort (a failed one stays pending).
//
// Undoable batches. A caller that applies several insertions before a step
// that may still fail (the vault writes a batch's log record there) and must
// then be able to take them all back brackets them:
//   begin_batch(n)  room to record n insertions and n removals. May throw;
//       then nothing changed. Cancels a pending insertion.
//   insert, prepare_insert, commit_insert, cancel_insert, remove and search
//       as usual, at most n insertions and n removals.
//   end_batch()  keeps every change of the batch. Cannot throw.
//   rollback_batch()  puts the index back as it was at begin_batch, for
//       every later search, insertion and export alike (the graph's level
//       generator included; only capacities may have grown). Cannot throw.
// Within a batch the index behaves exactly as it would without one. vacuum
// and import_snapshot are not used while a batch is open; neither is a
// second begin_batch. end_batch and rollback_batch without a batch do
// nothing.
class IndexPort {
 public:
  virtual ~IndexPort() = default;
  virtual void insert(const RecordID& id, std::span<const float> vector) {
    prepare_insert(id, vector);
    commit_insert();
  }
  // Does nothing for an id the index does not hold.
  virtual void remove(const RecordID& id) noexcept = 0;
  // At most k hits, nearest first.
  virtual std::vector<IndexHit> search(std::span<const float> query,
                                       std::size_t k) const = 0;
  // Live entries.
  virtual std::size_t size() const = 0;
  virtual std::string_view type_name() const = 0;
  virtual void vacuum() {}
  virtual std::size_t pending_removals() const { return 0; }
  virtual void prepare_insert(const RecordID& id, std::span<const float> vector) = 0;
  virtual void commit_insert() noexcept = 0;
  virtual void cancel_insert() noexcept = 0;
  // A run of insertions follows (a rebuild or a load): until end_bulk_insert
  // the index may keep scratch about its entries that spares repeating work,
  // at the cost of memory. Results are the same with or without it.
  virtual void begin_bulk_insert() {}
  virtual void end_bulk_insert() noexcept {}
  virtual void begin_batch(std::size_t operations) = 0;
  virtual void end_batch() noexcept = 0;
  virtual void rollback_batch() noexcept = 0;
};

// Raises DimensionMismatch "<what> dimension does not match index" when
// `length` differs from `dimension` (the whole length is compared, so a
// length of dimension + 65536 fails too).
void check_dimension(std::size_t length, std::uint16_t dimension,
                     std::string_view what);

// ---------------------------------------------------------------- snapshots

enum class IndexSnapshotKind : std::int32_t {
  unknown = 0,
  exact = 1,
  graph = 2,
  gpu_brute_force = 3,
  gpu_ivf_flat = 4,
  gpu_ivf_pq = 5,
  gpu_graph = 6,
  gpu_hybrid = 7,
  gpu_distributed = 8
};

// Inverted-file clustering state. No index of this system fills it and
// imports ignore it; it exists so snapshots can carry it between tools.
struct IvfSnapshot {
  std::uint64_t n_lists = 0;
  std::uint64_t n_probe = 0;
  std::vector<float> centroids;            // row-major
  std::vector<std::uint32_t> assignments;  // cluster of each vector
  friend bool operator==(const IvfSnapshot&, const IvfSnapshot&) = default;
};

struct PqSnapshot {
  quant::CodecId codec = quant::CodecId::pq;
  std::uint32_t pq_dim = 0;   // code width in bytes
  std::uint32_t pq_bits = 0;  // bits per subquantizer code
  std::vector<float> codebook;
  // A learned rotation for rotated codecs; no index of this system fills it.
  std::vector<float> rotation;
  std::vector<std::uint8_t> codes;  // pq_dim bytes per id, in id order
  friend bool operator==(const PqSnapshot&, const PqSnapshot&) = default;
};

// A portable dump of an index's contents: ids and their row-major vectors
// (decoded approximations when the index was quantized), plus optional
// compressed or clustered state.
struct IndexSnapshot {
  IndexSnapshotKind kind = IndexSnapshotKind::unknown;
  Metric metric = Metric::cosine;
  std::uint16_t dimension = 0;
  std::vector<RecordID> ids;
  std::vector<float> vectors;  // vector i at [i*dimension, (i+1)*dimension)
  std::optional<IvfSnapshot> ivf;
  std::optional<PqSnapshot> pq;
  friend bool operator==(const IndexSnapshot&, const IndexSnapshot&) = default;
};

// Either a value or an error message, in the manner of std::expected (which
// C++20 lacks). Transfers report their own check failures this way and throw
// only for failures outside those checks (memory, codec errors).
template <class T>
class TransferResult {
 public:
  static TransferResult success(T value) {
    return TransferResult(std::in_place_index<0>, std::move(value));
  }
  static TransferResult failure(std::string message) {
    return TransferResult(std::in_place_index<1>, std::move(message));
  }
  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  // REQUIRES: has_value().
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  // REQUIRES: !has_value().
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, class U>
  TransferResult(std::in_place_index_t<I> tag, U&& v) : state_(tag, std::forward<U>(v)) {}
  std::variant<T, std::string> state_;
};

template <>
class TransferResult<void> {
 public:
  static TransferResult success() { return TransferResult(); }
  static TransferResult failure(std::string message) {
    TransferResult r;
    r.error_ = std::move(message);
    return r;
  }
  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  // REQUIRES: !has_value().
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

using ExportResult = TransferResult<IndexSnapshot>;
using ImportResult = TransferResult<void>;

class IndexTransferPort {
 public:
  virtual ~IndexTransferPort() = default;
  virtual ExportResult export_snapshot() const = 0;
  // Replaces the contents by the snapshot's, or returns an error message and
  // changes nothing.
  virtual ImportResult import_snapshot(const IndexSnapshot& snapshot) = 0;
};

// ---------------------------------------------------------------- exact index

// Brute force: every search scores every entry. Entries keep insertion order;
// an id may be held more than once, and a removal takes the earliest entry of
// its id. With a quantizer only codes are kept and distances are table
// estimates.
//
// Removal and replacement cost no more than a hash lookup: a removed entry
// is marked dead in place (searches skip it) and leaves the chain of its id's
// entries, and once dead entries reach a quarter of the rows an order-keeping
// compaction moves the live ones down in one pass (amortised constant per
// removal). Results are those of the compacted index, because the entry
// order, which breaks distance ties, never changes.
class ExactIndex final : public IndexPort, public IndexTransferPort {
 public:
  ExactIndex(Metric metric, std::uint16_t dimension,
             std::shared_ptr<const quant::Quantizer> quantizer);

  void remove(const RecordID& id) noexcept override;
  std::vector<IndexHit> search(std::span<const float> query,
                               std::size_t k) const override;
  std::size_t size() const override { return ids_.size() - dead_count_; }
  std::string_view type_name() const override;
  void prepare_insert(const RecordID& id, std::span<const float> vector) override;
  void commit_insert() noexcept override;
  void cancel_insert() noexcept override;
  // A batch puts off compactions until its end (they change no result).
  void begin_batch(std::size_t operations) override;
  void end_batch() noexcept override;
  void rollback_batch() noexcept override;

  ExportResult export_snapshot() const override;
  ImportResult import_snapshot(const IndexSnapshot& snapshot) override;

 private:
  static constexpr std::size_t kNoEntry = SIZE_MAX;
  // The live entries of one id, earliest first, linked through next_same_.
  // An emptied chain keeps its map entry (head kNoEntry) until the next
  // compaction, so a prepared insertion of that id can still link in.
  struct Chain {
    std::size_t head = kNoEntry;
    std::size_t tail = kNoEntry;
  };
  using ChainMap = std::unordered_map<RecordID, Chain, RecordIDHash>;

  // What an open batch needs to take itself back: the entry count and dead
  // count at its start, every chain as it was before each change (restored
  // newest first) and the entries it marked dead. Room for all of them is
  // reserved at the start, so recording never allocates.
  struct Batch {
    struct ChainBefore {
      RecordID id;
      bool mapped = false;  // the id had a map entry
      Chain chain;
    };
    std::size_t entries = 0;
    std::size_t dead_count = 0;
    std::vector<ChainBefore> chains;
    std::vector<std::size_t> killed;
  };

  bool compaction_due() const noexcept;
  // Moves the live entries down over the dead ones, in order, and rebuilds
  // the chains in place; allocates nothing.
  void compact() noexcept;
  void compact_unless_batched() noexcept;
  void note_chain(const RecordID& id, const Chain* chain) noexcept;

  Metric metric_;
  std::uint16_t dimension_;
  std::shared_ptr<const quant::Quantizer> quantizer_;
  std::size_t code_width_;
  // Every entry, dead ones included until a compaction.
  std::vector<RecordID> ids_;
  detail::AlignedVector<float> rows_;
  std::vector<std::uint8_t> codes_;
  std::vector<std::uint8_t> dead_;        // 1 for a removed entry
  std::vector<std::size_t> next_same_;    // next live entry of the same id
  std::size_t dead_count_ = 0;
  ChainMap chains_;
  // The prepared insertion: its id, its row (raw) or code (quantized), and
  // the chain entry for an id new to the map, made ahead and held apart.
  bool pending_ = false;
  RecordID pending_id_;
  std::vector<float> pending_row_;
  std::vector<std::uint8_t> pending_code_;
  ChainMap::node_type pending_chain_;
  std::unique_ptr<Batch> batch_;  // set while a batch is open
};

// ---------------------------------------------------------------- graph index

// Hierarchical navigable small-world graph. Nodes are numbered densely in
// insertion order; removal sets a tombstone (traversed, never returned) and a
// compaction rebuilds the graph from the live nodes once their share of dead
// ones reaches params.compaction_ratio.
//
// Neither tombstones nor identical vectors cost a query its results:
// - A query's layer-0 search counts only groups with a live member toward its
//   width, so a region of tombstones around the query costs time, never
//   results.
// - Identical vectors (raw mode) or codes (quantized mode) form a group, found
//   by an exact lookup of the content on insertion: a record placed again with
//   its vector, the same text embedded many times. Raw vectors that differ
//   only in the signs of zero components are identical here: every kernel
//   sums from +0 in fixed lanes, so they are at bitwise the same distance
//   from any query (each node still keeps its own stored bits). Only the
//   group's first node, its head, is linked into the graph; every later
//   member hangs off the head, with no links of its own, and a search that
//   reaches the head returns the live members with it (they are all at the
//   head's distance, so at most k of them are walked). Raw vectors that lie
//   closer to a node than the kernels resolve at their magnitudes
//   (near-copies: one text embedded in batches of different shapes) join the
//   group of the node their insertion search finds them a near-copy of,
//   since to selection and pruning they are ties at distance zero; each
//   keeps its own vector and is returned at its own distance, which lies
//   within the group's reach of its head's for every query. A search scores
//   a group's near-copies wherever that reach lets one place among the k
//   hits, for every head it scored, kept or not. So the graph's links are
//   exactly those of the
//   distinct vectors, a group can neither crowd its neighbours' lists nor
//   close itself off, and every member is as reachable as its head. A removed
//   member leaves its group's ring (detail::CopyGroups), so seeks never walk
//   it; a removed head stays in the graph as a tombstone that still stands for
//   its live members.
//
// Layout: rows (or codes) are one contiguous array indexed by node; layer-0
// neighbour lists are one flat array of equal slots (a count followed by room
// for 2M node numbers; with a very large M the slots start narrower and widen
// as the graph grows); the lists of the upper layers of the few nodes that
// have them sit in a second flat pool.
class HierarchicalGraphIndex final : public IndexPort, public IndexTransferPort {
 public:
  // Node numbers stay within what a signed 32-bit entry point can name; an
  // insertion past this raises std::length_error and changes nothing.
  static constexpr std::size_t kMaxNodes = std::size_t{1} << 31;

  HierarchicalGraphIndex(Metric metric, std::uint16_t dimension,
                         GraphParams params,
                         std::shared_ptr<const quant::Quantizer> quantizer);
  ~HierarchicalGraphIndex() override;

  // Tombstones the id's node. A compaction it starts is best-effort: should it
  // fail, the removal stands and the compaction stays pending (the next
  // removal or vacuum tries again). While an insertion is prepared the
  // compaction waits for its commit or cancel, whose plan it would void.
  void remove(const RecordID& id) noexcept override;
  std::vector<IndexHit> search(std::span<const float> query,
                               std::size_t k) const override;
  std::size_t size() const override;
  std::string_view type_name() const override;
  void vacuum() override;
  std::size_t pending_removals() const override;
  void prepare_insert(const RecordID& id, std::span<const float> vector) override;
  void commit_insert() noexcept override;
  void cancel_insert() noexcept override;
  // With a rotated codec, each node's probe table is computed once until the
  // end of the run instead of each time the node is weighed (up to d floats
  // a node). Compactions and imports do the same on their own.
  void begin_bulk_insert() override;
  void end_bulk_insert() noexcept override;
  void begin_batch(std::size_t operations) override;
  void end_batch() noexcept override;
  void rollback_batch() noexcept override;

  ExportResult export_snapshot() const override;
  ImportResult import_snapshot(const IndexSnapshot& snapshot) override;

 private:
  friend const detail::GraphCore& detail::core_of(const HierarchicalGraphIndex&) noexcept;
  std::unique_ptr<detail::GraphCore> core_;
};

// ---------------------------------------------------------------- factory

// A graph when config.index is graph, an exact index for every other value;
// quantized exactly when config.quantizer is set.
std::unique_ptr<IndexPort> make_index(const Config& config, std::uint16_t dimension);

}  // namespace tulvo

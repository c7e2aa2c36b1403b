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
#include <random>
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

// No node: the end of a chain, an empty slot of a table, an id or content
// that no node holds. Node numbers stay below 2^31, so it never names one.
inline constexpr std::uint32_t kNoNode = UINT32_MAX;

// An open-addressing set of node numbers, looked up by a key that each node
// derives from the graph's own arrays, so an entry costs 5 to 11 bytes instead
// of the 50-odd of a node-based hash map. `Keys` says what a node's key is:
//   hash(node), hash(key)  the key's 64-bit hash;
//   equal(node, key)       whether the node has that key;
//   same(a, b)             whether two nodes have one key.
// The graph keeps two: record id -> newest node, and stored vector (or code)
// -> the head of its group of identical vectors.
template <class Keys>
class NodeHashTable {
 public:
  // The node with `key`, or kNoNode.
  template <class Key>
  std::uint32_t find(const Key& key, const Keys& keys) const noexcept {
    if (slots_.empty()) return kNoNode;
    for (std::size_t at = home(keys.hash(key), shift_);; at = (at + 1) & mask()) {
      const std::uint32_t node = slots_[at];
      if (node == kNoNode || keys.equal(node, key)) return node;
    }
  }

  // Room for `count` entries in all, so that that many assigns cannot
  // allocate. May throw std::bad_alloc, leaving the table as it was.
  void reserve(std::size_t count, const Keys& keys) {
    std::size_t capacity = slots_.empty() ? 16 : slots_.size();
    int shift = slots_.empty() ? 60 : shift_;
    while (count > capacity / 4 * 3) {
      capacity *= 2;
      --shift;
    }
    if (capacity == slots_.size()) return;
    std::vector<std::uint32_t> wider(capacity, kNoNode);
    for (const std::uint32_t node : slots_) {
      if (node == kNoNode) continue;
      std::size_t at = home(keys.hash(node), shift);
      while (wider[at] != kNoNode) at = (at + 1) & (capacity - 1);
      wider[at] = node;
    }
    slots_.swap(wider);
    shift_ = shift;
  }

  // Maps the key of `node` to `node`, replacing the node it mapped to.
  // REQUIRES: reserve() made room for this entry.
  void assign(std::uint32_t node, const Keys& keys) noexcept {
    std::size_t at = home(keys.hash(node), shift_);
    while (slots_[at] != kNoNode && !keys.same(slots_[at], node)) at = (at + 1) & mask();
    if (slots_[at] == kNoNode) ++count_;
    slots_[at] = node;
  }

  // Forgets the entry of `node`'s key, which must map to `node`. The entries
  // after it in its run move back, so no lookup meets an empty slot early.
  void erase(std::uint32_t node, const Keys& keys) noexcept {
    std::size_t hole = home(keys.hash(node), shift_);
    while (slots_[hole] != node) hole = (hole + 1) & mask();
    for (std::size_t next = (hole + 1) & mask(); slots_[next] != kNoNode;
         next = (next + 1) & mask()) {
      // An entry stays when its home lies cyclically in (hole, next].
      const std::size_t h = home(keys.hash(slots_[next]), shift_);
      const bool stays = hole <= next ? (hole < h && h <= next) : (hole < h || h <= next);
      if (stays) continue;
      slots_[hole] = slots_[next];
      hole = next;
    }
    slots_[hole] = kNoNode;
    --count_;
  }

  std::size_t size() const noexcept { return count_; }

 private:
  std::size_t mask() const noexcept { return slots_.size() - 1; }
  // The top bits of the hash times 2^64 / golden ratio: every hash bit
  // reaches the slot number.
  static std::size_t home(std::uint64_t hash, int shift) noexcept {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift);
  }

  std::vector<std::uint32_t> slots_;  // 2^(64 - shift_) slots, at most 3/4 full
  int shift_ = 64;
  std::size_t count_ = 0;
};

// Node keys of the id table: node n's key is ids[n].
struct RecordKeys {
  const std::vector<RecordID>& ids;
  std::uint64_t hash(std::uint32_t node) const noexcept { return RecordIDHash{}(ids[node]); }
  std::uint64_t hash(const RecordID& id) const noexcept { return RecordIDHash{}(id); }
  bool equal(std::uint32_t node, const RecordID& id) const noexcept { return ids[node] == id; }
  bool same(std::uint32_t a, std::uint32_t b) const noexcept { return ids[a] == ids[b]; }
};

using NodeTable = NodeHashTable<RecordKeys>;

// The graph's groups of identical vectors. Each node belongs to one group;
// the group's head is its first node, the only one linked into the graph,
// and the others are its members. A group is a ring through next() and
// prev(): the head, then the members that have not left, in node order, and
// back to the head. A node alone is a ring of one, and a head's prev is its
// group's last member, where the next one goes: beside its two links a node
// keeps one byte of flags, and a head nothing more.
//
// A removed member leaves the ring, so a walk of a ring meets only the head
// and live members however often a record was placed again. A removed head
// stays, and stands for its group while the ring holds members: stands() is
// one flag that searches read for every node they weigh, kept up to date by
// each change. A leaving node keeps its own next and prev; that is what lets
// undo() put it back, provided changes are undone strictly newest first,
// which undo() does. A member's prev is always an earlier node of its group,
// which is how head_of() finds the head of a node that has left.
//
// A member is a copy of its head (equal to it as every distance sees it, so
// at its head's distance from any query) or a near-copy (its own vector,
// within the kernels' rounding of the head's; scored on its own).
//
// Every change writes into room made beforehand (reserve_more, record), so
// none of them allocates or throws.
class CopyGroups {
 public:
  std::size_t size() const noexcept { return next_.size(); }
  // Members in rings: nodes that are neither heads nor have left.
  std::size_t members() const noexcept { return members_; }
  // Those of them that are near-copies.
  std::size_t near_members() const noexcept { return near_members_; }
  bool is_head(std::uint32_t node) const noexcept { return (flags_[node] & kHead) != 0; }
  bool is_near(std::uint32_t node) const noexcept { return (flags_[node] & kNear) != 0; }
  // Whether a search may return the head's group: the head is not removed,
  // or its ring holds members. REQUIRES: is_head.
  bool stands(std::uint32_t head) const noexcept { return (flags_[head] & kStands) != 0; }
  std::uint32_t next(std::uint32_t node) const noexcept { return next_[node]; }
  std::uint32_t prev(std::uint32_t node) const noexcept { return prev_[node]; }
  // The head of the node's group, whether or not the node has left its ring.
  std::uint32_t head_of(std::uint32_t node) const noexcept;

  // Room for `nodes` more nodes. May throw std::bad_alloc, changing nothing.
  void reserve_more(std::size_t nodes);
  // Node size() as the head of a group of its own.
  void add_head() noexcept;
  // Node size() as the last member of `head`'s group, a near-copy when
  // `near`. REQUIRES: is_head(head).
  void add_member(std::uint32_t head, bool near) noexcept;
  // A removed node: a member leaves its ring, a head stays in it.
  // REQUIRES: not removed before.
  void remove(std::uint32_t node) noexcept;

  // From here on every add_member and remove is recorded, with room for
  // `changes` of them. May throw std::bad_alloc, changing nothing.
  void record(std::size_t changes);
  // Keeps every recorded change and stops recording.
  void keep() noexcept;
  // Changes recorded since record(); 0 when not recording.
  std::size_t recorded() const noexcept { return changes_.size(); }
  // Undoes every recorded change, newest first, cuts the groups back to
  // `nodes` nodes (the size when recording began) and stops recording.
  void undo(std::size_t nodes) noexcept;

 private:
  enum Flag : std::uint8_t { kHead = 1, kRemovedHead = 2, kStands = 4, kNear = 8 };
  enum class Kind : std::uint8_t { joined, left, head_removed };
  struct Change {
    std::uint32_t node;
    Kind kind;
  };
  void unlink(std::uint32_t node) noexcept;
  void relink(std::uint32_t node) noexcept;

  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> prev_;
  std::vector<std::uint8_t> flags_;
  std::size_t members_ = 0;
  std::size_t near_members_ = 0;
  bool recording_ = false;
  std::vector<Change> changes_;
};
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

// Level of a new node from two 32-bit generator outputs, a drawn first:
// u = (a + b * 2^32) * 2^-64 clamped into [2^-1022, 1 - 2^-53], then
// trunc(-ln(u) * level_mult). Pure, so the arithmetic can be checked alone.
std::int32_t graph_level_from_draws(std::uint32_t a, std::uint32_t b,
                                    double level_mult) noexcept;

// 1 / ln(max(M, 2)) in double precision.
double graph_level_mult(std::size_t max_connections) noexcept;

// Whether a removal that brought the tombstone count to `removals` out of
// `nodes` compacts: ratio > 0, nodes > 0 and ratio <= removals / nodes, the
// quotient in 32-bit floats.
bool graph_should_compact(float ratio, std::size_t removals,
                          std::size_t nodes) noexcept;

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
//   member hangs off the head in node order, with no links of its own, and a
//   search that reaches the head returns the live members with it (they are
//   all at the head's distance). Raw vectors that differ by less than the
//   kernels resolve at their magnitudes (near-copies: one text embedded in
//   batches of different shapes) join the group of the node their insertion
//   search finds them a near-copy of, since to selection and pruning they
//   are ties at distance zero; each keeps its own vector and is returned at
//   its own distance. So the graph's links are exactly those of the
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
  std::size_t pending_removals() const override { return graph_.removals; }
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

  // Read-only introspection (tests, diagnostics).
  std::size_t node_count() const noexcept { return graph_.ids.size(); }
  std::int32_t entry_point() const noexcept { return graph_.entry_point; }
  std::int32_t max_level() const noexcept { return graph_.max_level; }
  std::int32_t node_level(std::uint32_t node) const { return graph_.levels.at(node); }
  bool is_tombstone(std::uint32_t node) const { return graph_.tombstones.at(node); }
  const RecordID& node_id(std::uint32_t node) const { return graph_.ids.at(node); }
  // Neighbours of `node` on `layer` (0 <= layer <= node_level(node)).
  std::vector<std::uint32_t> neighbours(std::uint32_t node, std::int32_t layer) const;
  // The head of the node's group of identical vectors: the node itself for a
  // node linked into the graph; for a later copy the group's first node.
  std::uint32_t group_head(std::uint32_t node) const;
  // The nodes a walk of a head's group meets: the head, then its members that
  // are not removed, in node order.
  std::vector<std::uint32_t> group_ring(std::uint32_t head) const;
  // Members of groups, over all groups, that are neither heads nor removed.
  std::size_t group_members() const noexcept { return graph_.groups.members(); }
  // Whether the node joined its group as a near-copy rather than a copy.
  bool is_near_copy(std::uint32_t node) const;
  // Group changes recorded for an open batch's rollback; 0 outside a batch.
  std::size_t group_changes_recorded() const noexcept { return graph_.groups.recorded(); }
  double level_mult() const noexcept { return level_mult_; }

  // (distance, node), ordered by distance then node; NaN after every number.
  struct Candidate {
    float distance;
    std::uint32_t node;
  };

 private:
  struct Graph;
  // Node keys of the group table: a node's stored row or code, as bytes,
  // compared as the distances see them (raw rows: a zero of either sign is
  // one value; codes: bitwise).
  struct ContentKeys {
    const HierarchicalGraphIndex& index;
    const Graph& g;
    std::span<const std::uint8_t> of(std::uint32_t node) const noexcept;
    std::uint64_t hash(std::span<const std::uint8_t> content) const noexcept;
    std::uint64_t hash(std::uint32_t node) const noexcept { return hash(of(node)); }
    bool equal(std::uint32_t node, std::span<const std::uint8_t> content) const noexcept;
    bool same(std::uint32_t a, std::uint32_t b) const noexcept { return equal(a, of(b)); }
  };

  // Everything a compaction or an import replaces, so that a rebuild can be
  // made aside and swapped in whole.
  struct Graph {
    detail::AlignedVector<float> rows;  // raw mode: node n at [n*dim, (n+1)*dim)
    std::vector<std::uint8_t> codes;    // quantized mode: node n at [n*w, (n+1)*w)
    std::vector<RecordID> ids;
    std::vector<bool> tombstones;
    std::vector<std::int32_t> levels;
    // Layer 0: node n's slot is the cap0 + 1 entries from n * (cap0 + 1): the
    // count, then the neighbours.
    detail::AlignedVector<std::uint32_t> level0;
    std::size_t cap0 = 0;  // neighbours a layer-0 slot can hold
    // Layers >= 1: node n's layer l slot (same shape, capU + 1 entries) starts
    // at upper[upper_at[n] + (l - 1) * (capU + 1)].
    std::vector<std::uint32_t> upper;
    std::vector<std::size_t> upper_at;
    std::size_t capU = 0;  // neighbours an upper slot can hold
    detail::NodeTable node_of;
    // Groups of identical vectors, and the head of each group by its content:
    // stored vector (raw) or code (quantized).
    detail::CopyGroups groups;
    detail::NodeHashTable<ContentKeys> head_of_content;
    std::int32_t entry_point = -1;
    std::int32_t max_level = -1;
    std::size_t removals = 0;

    std::size_t node_count() const noexcept { return ids.size(); }
    // Inline: the layer searches call this once per expanded node.
    const std::uint32_t* list(std::uint32_t node, std::int32_t layer) const noexcept {
      if (layer == 0) return level0.data() + static_cast<std::size_t>(node) * (cap0 + 1);
      return upper.data() + upper_at[node] + static_cast<std::size_t>(layer - 1) * (capU + 1);
    }
    std::uint32_t* list(std::uint32_t node, std::int32_t layer) noexcept {
      return const_cast<std::uint32_t*>(std::as_const(*this).list(node, layer));
    }
  };

  class Probe;
  struct InsertPlan;
  // The probe tables a run of insertions keeps, for the nodes it has weighed
  // so far: node n's partial table at [slot[n] * width, (slot[n] + 1) *
  // width) of `tables` when slot[n] is not kNoNode. An entry depends on the
  // node's code alone, which never changes, so it stays valid while the graph
  // grows; only a new graph reuses node numbers, and it gets new tables.
  // Only rotated codecs keep one: there a node's table costs two d x d
  // products, elsewhere about as much as copying it out of the cache.
  struct ProbeTableCache {
    std::size_t width = 0;  // floats per table, fixed by the first one
    std::vector<float> tables;
    std::vector<std::uint32_t> slot;
  };

  // What an open batch needs to take itself back. Nodes are only appended
  // and neighbour lists only rewritten, so it keeps the sizes and scalars of
  // the graph at the start, each older node's lists as they were before the
  // batch first wrote one of them, the node each new node's id named before,
  // and the tombstones it set; the groups record their own changes. A
  // compaction within the batch hands the graph it replaces over to
  // `replaced` whole, and nothing after it is recorded.
  struct Batch {
    std::size_t nodes = 0;
    std::int32_t entry_point = -1;
    std::int32_t max_level = -1;
    std::size_t removals = 0;
    std::mt19937 rng;
    std::vector<bool> kept;  // per older node: its lists are in `lists`
    // Per kept node: its number, then per layer 0..level the count and the
    // neighbours.
    std::vector<std::uint32_t> lists;
    std::vector<std::uint32_t> prior_node;  // per new node, in order; kNoNode: no entry
    std::vector<std::uint32_t> tombstoned;
    std::optional<Graph> replaced;
  };

  std::int32_t random_level(std::mt19937& rng) const;
  std::size_t max_neighbours(std::int32_t layer) const noexcept;
  std::span<const float> vector_of(const Graph& g, std::uint32_t node) const noexcept;
  std::span<const std::uint8_t> code_of(const Graph& g, std::uint32_t node) const noexcept;
  std::vector<float> reconstruct(const Graph& g, std::uint32_t node) const;
  // reconstruct() without the copy in raw mode; decodes into `buffer` else.
  std::span<const float> node_vector(const Graph& g, std::uint32_t node,
                                     std::vector<float>& buffer) const;
  std::uint32_t greedy_closest(const Graph& g, const Probe& probe,
                               std::uint32_t entry, std::int32_t layer) const;
  // Best-first search of one layer for the ef nodes nearest the probe. With
  // kLiveOnly, tombstones are walked but kept out of the results, so they
  // neither take a place among the ef nor bound the search.
  template <bool kLiveOnly>
  void search_layer(const Graph& g, const Probe& probe, std::uint32_t entry,
                    std::size_t ef, std::int32_t layer,
                    std::vector<Candidate>& out) const;
  // Descends and searches every layer of the new node and plans its links.
  void plan_links(const Graph& g, const Probe& probe, std::span<const float> vector,
                  std::span<const std::uint8_t> code, std::int32_t level,
                  InsertPlan& plan) const;
  // Neighbour selection and reverse links of the new node on one layer,
  // planned against the current graph (the new node's vector or code is
  // passed since it is not stored yet).
  void connect(const Graph& g, std::uint32_t node, const std::vector<Candidate>& candidates,
               std::int32_t layer, std::size_t max_nb, std::span<const float> vector,
               std::span<const std::uint8_t> code, InsertPlan& plan) const;
  // The head of the group whose content is that of the planned node, or kNoNode.
  std::uint32_t find_group(const Graph& g, const InsertPlan& plan) const noexcept;
  // The first node of `found` (the new raw vector's layer-0 search, nearest
  // first) of which the vector is a near-copy, or kNoNode.
  std::uint32_t find_near_copy(const Graph& g, std::span<const float> vector,
                               const std::vector<Candidate>& found) const noexcept;
  // Appends the hits of the live members of the groups in `found` (sorted
  // nearest first), at most k, nearest first and by node at equal distances;
  // near-copies at their own distance from the probe.
  void collect_group_hits(const Graph& g, const Probe& probe,
                          const std::vector<Candidate>& found, std::size_t k,
                          std::vector<IndexHit>& hits) const;
  // Whether this graph keeps probe tables for a run of insertions.
  bool caches_probe_tables() const noexcept;
  void reserve_for_insert(Graph& g, std::int32_t level) const;
  // The fallible half of an insertion into `g` with its level drawn from
  // `rng`: encodes, plans every link and reserves every byte the commit will
  // write. On an exception `g` and `rng` are left as they were; on success
  // only capacities of `g` have changed.
  void plan_insert(Graph& g, std::mt19937& rng, const RecordID& id,
                   std::span<const float> vector, InsertPlan& plan) const;
  // Writes a planned insertion; `g` must not have changed since the plan but
  // for tombstones.
  void commit_planned(Graph& g, InsertPlan& plan) const noexcept;
  // Inserts without any check: plan_insert then commit_planned. `tables`,
  // when given, holds probe tables for a run of insertions into `g`.
  void insert_unchecked(Graph& g, std::mt19937& rng, const RecordID& id,
                        std::span<const float> vector,
                        ProbeTableCache* tables = nullptr) const;
  Probe node_probe(const Graph& g, std::uint32_t node, InsertPlan& plan) const;
  void reset_layout(Graph& g) const;
  // Forgets the prepared insertion and gives its level draw back.
  void drop_prepared() noexcept;
  // The automatic compaction: vacuum, a failure leaving it pending.
  void compact_best_effort() noexcept;
  // Batch records. keep_lists_of keeps, before the commit writes them, the
  // lists of older nodes that the planned insertion rewrites; the others
  // note what is about to change.
  void keep_lists_of(const InsertPlan& plan);
  void keep_lists(std::uint32_t node);
  void note_insert(const RecordID& id) noexcept;
  void note_tombstone(std::uint32_t node) noexcept;
  // Installs a rebuilt graph; an open batch keeps the one it replaces.
  void replace_graph(Graph&& rebuilt) noexcept;
  void forget_probe_tables() noexcept;

  Metric metric_;
  std::uint16_t dimension_;
  GraphParams params_;
  std::shared_ptr<const quant::Quantizer> quantizer_;
  std::size_t code_width_;
  double level_mult_;
  Graph graph_;
  std::mt19937 rng_;
  // The insertion prepare_insert planned (kept allocated between insertions
  // so its buffers are reused), whether it waits for its commit, and whether
  // a removal put off its compaction meanwhile.
  std::unique_ptr<InsertPlan> prepared_;
  bool prepared_active_ = false;
  bool compaction_deferred_ = false;
  // Between begin_bulk_insert and end_bulk_insert, for a rotated codec.
  std::unique_ptr<ProbeTableCache> bulk_tables_;
  std::unique_ptr<Batch> batch_;  // set while a batch is open
};

// ---------------------------------------------------------------- factory

// A graph when config.index is graph, an exact index for every other value;
// quantized exactly when config.quantizer is set.
std::unique_ptr<IndexPort> make_index(const Config& config, std::uint16_t dimension);

}  // namespace tulvo

// The graph index's hash tables of node numbers: an open-addressing set
// keyed by what each node derives from the graph's arrays (its record id, its
// stored content), and the record-id keys.
//
// Thread safety: none of its own; the graph's owner serialises changes and
// lets any number of threads look up at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tulvo/core.hpp"

namespace tulvo::detail {

// No node: the end of a chain, an empty slot of a table, an id or content
// that no node holds. Node numbers stay below 2^31, so it never names one.
inline constexpr std::uint32_t kNoNode = UINT32_MAX;

// The slots and shift of an open-addressing table that holds `count` entries
// at most 3/4 full, grown from one of `slots` slots at `shift` (an empty one
// starts at 16).
struct TableRoom {
  std::size_t capacity;
  int shift;
};
inline TableRoom room_for(std::size_t count, std::size_t slots, int shift) noexcept {
  TableRoom r{slots == 0 ? 16 : slots, slots == 0 ? 60 : shift};
  while (count > r.capacity / 4 * 3) {
    r.capacity *= 2;
    --r.shift;
  }
  return r;
}

// Whether, when slot `hole` empties, the entry at `next` whose home is `h`
// stays put: its home lies cyclically in (hole, next].
inline bool stays_after_hole(std::size_t hole, std::size_t next, std::size_t h) noexcept {
  return hole <= next ? (hole < h && h <= next) : (hole < h || h <= next);
}

// An open-addressing set of node numbers, looked up by a key that each node
// derives from the graph's own arrays, so an entry costs 5 to 11 bytes instead
// of the 50-odd of a node-based hash map. `Keys` says what a node's key is:
//   hash(node), hash(key)  the key's 64-bit hash;
//   equal(node, key)       whether the node has that key;
//   same(a, b)             whether two nodes have one key.
// The graph keeps two: record id -> newest node, and stored vector (or code)
// -> the group head with that content.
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
    const auto [capacity, shift] = room_for(count, slots_.size(), shift_);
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
      if (stays_after_hole(hole, next, home(keys.hash(slots_[next]), shift_))) continue;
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

// An open-addressing map from node numbers to node numbers, for tables whose
// keys are nodes themselves: 8 bytes an entry, at most 3/4 full.
class NodeMap {
 public:
  // The node `key` maps to, or kNoNode.
  std::uint32_t find(std::uint32_t key) const noexcept {
    if (slots_.empty()) return kNoNode;
    for (std::size_t at = home(key, shift_);; at = (at + 1) & mask()) {
      if (slots_[at].key == key) return slots_[at].value;
      if (slots_[at].key == kNoNode) return kNoNode;
    }
  }

  // Room for `count` entries in all, so that that many puts cannot
  // allocate. May throw std::bad_alloc, leaving the map as it was.
  void reserve(std::size_t count) {
    const auto [capacity, shift] = room_for(count, slots_.size(), shift_);
    if (capacity == slots_.size()) return;
    std::vector<Slot> wider(capacity);
    for (const Slot& e : slots_) {
      if (e.key == kNoNode) continue;
      std::size_t at = home(e.key, shift);
      while (wider[at].key != kNoNode) at = (at + 1) & (capacity - 1);
      wider[at] = e;
    }
    slots_.swap(wider);
    shift_ = shift;
  }

  // Maps `key` to `value`, replacing what it mapped to.
  // REQUIRES: reserve() made room for this entry.
  void put(std::uint32_t key, std::uint32_t value) noexcept {
    std::size_t at = home(key, shift_);
    while (slots_[at].key != kNoNode && slots_[at].key != key) at = (at + 1) & mask();
    if (slots_[at].key == kNoNode) ++count_;
    slots_[at] = {key, value};
  }

  // Forgets the entry of `key`, which must be there, and returns its value.
  // The entries after it in its run move back, so no lookup meets an empty
  // slot early.
  std::uint32_t take(std::uint32_t key) noexcept {
    std::size_t hole = home(key, shift_);
    while (slots_[hole].key != key) hole = (hole + 1) & mask();
    const std::uint32_t value = slots_[hole].value;
    for (std::size_t next = (hole + 1) & mask(); slots_[next].key != kNoNode;
         next = (next + 1) & mask()) {
      if (stays_after_hole(hole, next, home(slots_[next].key, shift_))) continue;
      slots_[hole] = slots_[next];
      hole = next;
    }
    slots_[hole] = Slot{};
    --count_;
    return value;
  }

  std::size_t size() const noexcept { return count_; }

 private:
  struct Slot {
    std::uint32_t key = kNoNode;
    std::uint32_t value = kNoNode;
  };
  std::size_t mask() const noexcept { return slots_.size() - 1; }
  static std::size_t home(std::uint32_t key, int shift) noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
  }

  std::vector<Slot> slots_;  // 2^(64 - shift_) slots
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
}  // namespace tulvo::detail

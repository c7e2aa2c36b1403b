// The graph index's groups of copies: which nodes hold the same vector (or
// one within rounding of it), which of them is linked into the graph, which
// are removed, and the table that finds a group by its content.
//
// Thread safety: none of its own; the graph's owner serialises changes and
// lets any number of threads read at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "node_hash_table.hpp"

namespace tulvo::detail {

// Node keys of the content table: a node's stored row (raw mode) or code
// (quantized mode), as bytes, compared as the distances see them. Codes
// compare bitwise; raw rows compare with a zero of either sign as one value,
// since every kernel sums from +0 in fixed lanes and so gives two such rows
// bitwise the same distance from any query.
struct ContentKeys {
  const std::uint8_t* base;  // node n's content at [base + n * width, + width)
  std::size_t width;         // bytes a node
  bool rows;                 // 32-bit float rows, else codes

  std::span<const std::uint8_t> of(std::uint32_t node) const noexcept {
    return {base + static_cast<std::size_t>(node) * width, width};
  }
  std::uint64_t hash(std::span<const std::uint8_t> content) const noexcept;
  std::uint64_t hash(std::uint32_t node) const noexcept { return hash(of(node)); }
  bool equal(std::uint32_t node, std::span<const std::uint8_t> content) const noexcept;
  bool same(std::uint32_t a, std::uint32_t b) const noexcept { return equal(a, of(b)); }
};

// Every node belongs to one group. The group's first node, its head, is the
// only one linked into the graph; the others are its members, each a copy of
// the head (equal to it as every distance sees it, so at its head's distance
// from any query) or a near-copy (its own vector, within the kernels'
// rounding of the head's; scored on its own).
//
// Invariants:
// - A group is a ring through next() and prev(): the head, then its copies
//   that are not removed, in node order, then its near-copies that are not
//   removed, and back to the head. So a seek takes its first k copies in at
//   most k steps and its near-copies backwards from the head without
//   passing a copy. A node alone is a ring of one.
// - The near-copies come in runs, in the order each run began: a run is the
//   near-copies in rings that hold one content, in node order; every one
//   after the first is marked same_as_prev(), so that a seek scores a run
//   once. A near-copy that leaves hands its run to the next; a run whose
//   last member leaves is over, and a later near-copy of its content begins
//   a new one at the end.
// - A removed member has left its ring but keeps its own next() and prev();
//   its prev() was in the ring when it left, so following prev() from it
//   ends at its head: head_of() still finds it. A removed head stays in its
//   ring.
// - reach(head) is 0 while no near-copy has joined the group, and otherwise
//   at or above the member_reach (near_copy.hpp) of every near-copy that
//   joined it, removed ones included: a bound, never lowered but by a
//   rollback.
// - stands(head) is set exactly when the head is not removed or its ring
//   holds a member: whether a search may return the group.
// - The content table maps each head's content to the head (a removed head
//   included, so that a copy placed later joins it) and each run's content
//   to the run's newest member, the one a new member of the run goes after;
//   copies of heads are not in it, and no content is both a head's and a
//   run's. Vaults without near-copies keep heads alone in it.
// - The run table maps the newest member of each run of two or more to the
//   run's first, so that a seek that meets a run at its newest member,
//   walking back, reaches its first (the lowest node, and so the first to
//   place among members at one distance) without walking the run, and
//   without hashing a content. A run of one needs no entry; vaults without
//   runs keep it empty.
// - live_members() and near_members() count the members in rings;
//   removed_nodes() counts the nodes marked removed, heads and members.
// - While recording, every join and removal is in the record, newest last;
//   rollback() undoes them strictly newest first, which restores every ring,
//   run and run entry of both tables exactly (a leaving node kept the links
//   that put it back).
//
// Every change writes into room made beforehand (reserve_more, record), so
// none of them allocates or throws.
class CopyGroups {
 public:
  std::size_t size() const noexcept { return next_.size(); }
  std::size_t live_members() const noexcept { return live_members_; }
  std::size_t near_members() const noexcept { return near_members_; }
  std::size_t removed_nodes() const noexcept { return removed_nodes_; }
  bool is_head(std::uint32_t node) const noexcept { return (flags_[node] & kHead) != 0; }
  bool is_near(std::uint32_t node) const noexcept { return (flags_[node] & kNear) != 0; }
  // Whether the near-copy holds the content of the one before it in its
  // ring (and so lies at its distance from any query).
  bool same_as_prev(std::uint32_t node) const noexcept { return (flags_[node] & kSameAsPrev) != 0; }
  // REQUIRES: is_head(head).
  float reach(std::uint32_t head) const noexcept { return reach_.empty() ? 0.0f : reach_[head]; }
  bool has_near(std::uint32_t head) const noexcept { return reach(head) > 0.0f; }
  bool removed(std::uint32_t node) const noexcept { return (flags_[node] & kRemoved) != 0; }
  // REQUIRES: is_head(head).
  bool stands(std::uint32_t head) const noexcept { return (flags_[head] & kStands) != 0; }
  std::uint32_t next(std::uint32_t node) const noexcept { return next_[node]; }
  std::uint32_t prev(std::uint32_t node) const noexcept { return prev_[node]; }
  // The head of the node's group, whether or not the node has left its ring.
  std::uint32_t head_of(std::uint32_t node) const noexcept;
  // The head whose content is `content`, else the newest member of the run
  // of near-copies with it, else kNoNode.
  std::uint32_t with_content(std::span<const std::uint8_t> content,
                             const ContentKeys& keys) const noexcept {
    return by_content_.find(content, keys);
  }
  // The first member of the run whose newest member is `newest`.
  // REQUIRES: is_near(newest), not removed, and no member of its run after it.
  std::uint32_t run_first(std::uint32_t newest) const noexcept {
    return same_as_prev(newest) ? by_run_.find(newest) : newest;
  }
  // Runs of two or more members (entries of the run table).
  std::size_t long_runs() const noexcept { return by_run_.size(); }

  // Room for `nodes` more nodes, heads or members. May throw std::bad_alloc,
  // changing nothing but capacities.
  void reserve_more(std::size_t nodes, const ContentKeys& keys);
  // Node size(), whose content `keys` reads, as the head of a group of its own.
  void add_head(const ContentKeys& keys) noexcept;
  // Room for a near-copy: the reach table, for the first one, once
  // reserve_more made room for its node, and its run's entry in the run
  // table. May throw std::bad_alloc, changing nothing but capacities.
  void reserve_near();
  // Node size(), whose content `keys` reads, as the newest member of a
  // group. Joining a head: a copy after the group's copies, or a near-copy
  // of that reach (> 0) beginning a run after its near-copies; a copy that
  // joins a group with near-copies steps back over them. Joining a near-copy
  // `to` (one with_content() named for this content): the newest of the run
  // that now holds the content, or, should that run have ended since,
  // beginning a new one in to's group; reach is then not read, since the
  // group's already covers the content.
  // REQUIRES: is_head(to) or is_near(to); for a near-copy, reserve_near()
  // since the last reserve_more.
  void add_member(std::uint32_t to, bool near, float reach, const ContentKeys& keys) noexcept;
  // The node is removed: a member leaves its ring (a near-copy hands its run
  // on), a head stays in it. `keys` reads the content of every node.
  // REQUIRES: not removed before.
  void leave(std::uint32_t node, const ContentKeys& keys) noexcept;

  // From here on every add_member and leave is recorded, with room for
  // `changes` of them. May throw std::bad_alloc, changing nothing.
  void record(std::size_t changes);
  // Keeps every recorded change and stops recording.
  void commit_record() noexcept;
  // Changes recorded since record(); 0 when not recording.
  std::size_t recorded() const noexcept { return changes_.size(); }
  // Undoes every recorded change, newest first (the runs' table entries
  // with them), takes the heads added since out of the content table (whose
  // entries `keys` must still read), cuts
  // the groups back to `nodes` nodes (the size when recording began) and
  // stops recording.
  void rollback(std::size_t nodes, const ContentKeys& keys) noexcept;

 private:
  enum Flag : std::uint8_t { kHead = 1, kRemoved = 2, kStands = 4, kNear = 8, kSameAsPrev = 16 };
  enum class Kind : std::uint8_t { joined, left, head_removed };
  struct Change {
    std::uint32_t node;
    // joined: the head it joined; left: the member that took over its run,
    // or kNoNode
    std::uint32_t head;
    float reach_before;   // joined: the head's reach before
    Kind kind;
  };
  // Whether the run that holds `node` ends with it.
  bool ends_run(std::uint32_t node) const noexcept { return !same_as_prev(next_[node]); }
  void extend_run(std::uint32_t node, std::uint32_t before) noexcept;
  void shorten_run(std::uint32_t newest, const ContentKeys& keys) noexcept;
  void unlink(std::uint32_t node) noexcept;
  void relink(std::uint32_t node) noexcept;

  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> prev_;
  std::vector<std::uint8_t> flags_;
  // Per node (only heads' entries are read), or empty while no near-copy
  // ever joined: vaults without near-copies keep no such table.
  std::vector<float> reach_;
  NodeHashTable<ContentKeys> by_content_;
  NodeMap by_run_;  // the run table
  std::size_t live_members_ = 0;
  std::size_t near_members_ = 0;
  std::size_t removed_nodes_ = 0;
  bool recording_ = false;
  std::vector<Change> changes_;
};

}  // namespace tulvo::detail

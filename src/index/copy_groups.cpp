// The rings of the graph's groups of copies, their content table, and their
// undo.
//
// Ring operations are those of a circular doubly linked list whose anchor is
// the head: a new near-copy goes in before the head (at the end, since
// members come in node order) or, holding a run's content, after the run's
// newest member, which the content table names, so that placing one costs a
// lookup; a new copy goes after the group's last copy; a leaving member is
// unlinked and keeps its own links. Finding the last copy
// steps back over the group's near-copies, so a copy costs what its group
// holds of them, at most what placing it as a node of its own would.
// A run's entry in the run table comes with its second member and goes with
// its last but one; it moves to each newest member, and takes the member
// that takes the run over as its first.
// Undoing the changes in reverse order restores every ring exactly: undoing a
// join unlinks a node that is, at that moment, where the join put it, and
// undoing a leave relinks a node between the two it was unlinked from, which
// are again each other's neighbours. The flags follow the rings, so they are
// restored with them.
#include "copy_groups.hpp"

#include <algorithm>

#include "index_order.hpp"

namespace tulvo::detail {

std::uint32_t CopyGroups::head_of(std::uint32_t node) const noexcept {
  while (!is_head(node)) node = prev_[node];
  return node;
}

void CopyGroups::reserve_more(std::size_t nodes, const ContentKeys& keys) {
  detail::reserve_more(next_, nodes);
  detail::reserve_more(prev_, nodes);
  detail::reserve_more(flags_, nodes);
  if (!reach_.empty()) detail::reserve_more(reach_, nodes);
  by_content_.reserve(by_content_.size() + nodes, keys);
}

void CopyGroups::add_head(const ContentKeys& keys) noexcept {
  const auto node = static_cast<std::uint32_t>(next_.size());
  next_.push_back(node);
  prev_.push_back(node);
  flags_.push_back(kHead | kStands);
  if (!reach_.empty()) reach_.push_back(0.0f);
  by_content_.assign(node, keys);
}

void CopyGroups::reserve_near() {
  if (reach_.empty()) reach_.reserve(next_.capacity());
  by_run_.reserve(by_run_.size() + 1);
}

void CopyGroups::add_member(std::uint32_t to, bool near, float reach,
                            const ContentKeys& keys) noexcept {
  const auto node = static_cast<std::uint32_t>(next_.size());
  std::uint32_t head = to;
  std::uint32_t before = prev_[head];
  std::uint8_t flags = near ? kNear : 0;
  if (!is_head(to)) {
    // The content of a run of near-copies: the run `to` was in may have
    // passed to another member or ended since the content was looked up
    // (removals only), so it is looked up again.
    head = head_of(to);
    near = true;
    reach = 0.0f;
    before = by_content_.find(keys.of(node), keys);
    if (before != kNoNode) {
      flags = kNear | kSameAsPrev;
      extend_run(node, before);
    } else {
      before = prev_[head];
      flags = kNear;
    }
  } else if (!near) {
    while (before != head && is_near(before)) before = prev_[before];
  }
  next_.push_back(next_[before]);
  prev_.push_back(before);
  flags_.push_back(flags);
  // The first near-copy brings the reach table in, within the room
  // reserve_near() made.
  if (near && reach_.empty()) reach_.assign(node, 0.0f);
  if (!reach_.empty()) reach_.push_back(0.0f);
  relink(node);
  const float reach_before = this->reach(head);
  if (near) {
    reach_[head] = std::max(reach_before, reach);
    // A new run's entry, or the run's newest in place of the one before.
    by_content_.assign(node, keys);
  }
  // Room made by record().
  if (recording_) changes_.push_back({node, head, reach_before, Kind::joined});
}

void CopyGroups::leave(std::uint32_t node, const ContentKeys& keys) noexcept {
  flags_[node] |= kRemoved;
  ++removed_nodes_;
  std::uint32_t took_over = kNoNode;
  if (is_head(node)) {
    if (next_[node] == node) flags_[node] &= static_cast<std::uint8_t>(~kStands);
  } else {
    if (is_near(node)) {
      const bool last = ends_run(node);
      if (!same_as_prev(node) && !last) {
        took_over = next_[node];
        flags_[took_over] &= static_cast<std::uint8_t>(~kSameAsPrev);
        // The content table names the run's newest member.
        const std::uint32_t newest = by_content_.find(keys.of(node), keys);
        if (newest == took_over) {
          by_run_.take(newest);
        } else {
          by_run_.put(newest, took_over);
        }
      } else if (!same_as_prev(node)) {
        by_content_.erase(node, keys);
      } else if (last) {
        shorten_run(node, keys);
      }
    }
    unlink(node);
  }
  if (recording_)
    changes_.push_back({node, took_over, 0.0f, is_head(node) ? Kind::head_removed : Kind::left});
}

// `node` follows `before` as the newest member of before's run: the run's
// entry moves to it, or begins with it when before was the run alone.
void CopyGroups::extend_run(std::uint32_t node, std::uint32_t before) noexcept {
  by_run_.put(node, same_as_prev(before) ? by_run_.take(before) : before);
}

// `newest`, the newest member of a run of two or more, leaving or unlinked
// (its prev() still the member before it): the member before it becomes the
// newest, in the content table and in the run's entry, which goes when the
// run is down to one.
void CopyGroups::shorten_run(std::uint32_t newest, const ContentKeys& keys) noexcept {
  by_content_.assign(prev_[newest], keys);
  const std::uint32_t first = by_run_.take(newest);
  if (prev_[newest] != first) by_run_.put(prev_[newest], first);
}

// Only a head can be left alone in its ring, and only a head alone can take
// a first member: that is when a removed head stops or starts standing.
void CopyGroups::unlink(std::uint32_t node) noexcept {
  const std::uint32_t before = prev_[node], after = next_[node];
  next_[before] = after;
  prev_[after] = before;
  --live_members_;
  if (is_near(node)) --near_members_;
  if (before == after && removed(before)) flags_[before] &= static_cast<std::uint8_t>(~kStands);
}

void CopyGroups::relink(std::uint32_t node) noexcept {
  const std::uint32_t before = prev_[node], after = next_[node];
  next_[before] = node;
  prev_[after] = node;
  ++live_members_;
  if (is_near(node)) ++near_members_;
  if (before == after) flags_[before] |= kStands;
}

void CopyGroups::record(std::size_t changes) {
  changes_.clear();
  changes_.reserve(changes);
  recording_ = true;
}

void CopyGroups::commit_record() noexcept {
  recording_ = false;
  std::vector<Change>().swap(changes_);  // a large batch's record is not kept
}

void CopyGroups::rollback(std::size_t nodes, const ContentKeys& keys) noexcept {
  // No content is a head's and a run's at once, so the new heads' entries
  // can go before the runs' are put back.
  for (std::size_t node = nodes; node < size(); ++node) {
    const auto n = static_cast<std::uint32_t>(node);
    if (is_head(n)) by_content_.erase(n, keys);
  }
  // Each change is undone on the table as it stood just after it.
  for (std::size_t i = changes_.size(); i-- > 0;) {
    const Change c = changes_[i];
    switch (c.kind) {
      case Kind::joined:
        unlink(c.node);
        if (is_near(c.node)) {
          if (same_as_prev(c.node)) {
            shorten_run(c.node, keys);
          } else {
            by_content_.erase(c.node, keys);
          }
        }
        if (!reach_.empty()) reach_[c.head] = c.reach_before;
        break;
      case Kind::left:
        relink(c.node);
        flags_[c.node] &= static_cast<std::uint8_t>(~kRemoved);
        --removed_nodes_;
        if (is_near(c.node)) {
          if (c.head != kNoNode) {
            flags_[c.head] |= kSameAsPrev;
            by_run_.put(by_content_.find(keys.of(c.node), keys), c.node);
          }
          if (ends_run(c.node)) {
            by_content_.assign(c.node, keys);
            if (same_as_prev(c.node)) extend_run(c.node, prev_[c.node]);
          }
        }
        break;
      case Kind::head_removed:
        // Before its removal a head always stands.
        flags_[c.node] = kHead | kStands;
        --removed_nodes_;
        break;
    }
  }
  // The nodes left are exactly those before the recording: every member
  // added since has been unlinked, and a head added since is a ring of one.
  next_.resize(nodes);
  prev_.resize(nodes);
  flags_.resize(nodes);
  if (!reach_.empty()) reach_.resize(nodes);
  commit_record();
}

}  // namespace tulvo::detail

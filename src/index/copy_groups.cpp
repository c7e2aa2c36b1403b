// The rings of the graph's groups of identical vectors, and their undo.
//
// Ring operations are those of a circular doubly linked list whose anchor is
// the head: a new member goes in before the head (at the end, since members
// come in node order), a leaving member is unlinked and keeps its own links.
// Undoing the changes in reverse order restores every ring exactly: undoing a
// join unlinks a node that is, at that moment, where the join put it, and
// undoing a leave relinks a node between the two it was unlinked from, which
// are again each other's neighbours.
#include "index_order.hpp"
#include "tulvo/index.hpp"

namespace tulvo::detail {

std::uint32_t CopyGroups::head_of(std::uint32_t node) const noexcept {
  while (!is_head_[node]) node = prev_[node];
  return node;
}

void CopyGroups::reserve_more(std::size_t nodes) {
  detail::reserve_more(next_, nodes);
  detail::reserve_more(prev_, nodes);
  detail::reserve_more(is_head_, nodes);
}

void CopyGroups::add_head() noexcept {
  const auto node = static_cast<std::uint32_t>(next_.size());
  next_.push_back(node);
  prev_.push_back(node);
  is_head_.push_back(true);
}

void CopyGroups::add_member(std::uint32_t head) noexcept {
  const auto node = static_cast<std::uint32_t>(next_.size());
  next_.push_back(head);
  prev_.push_back(prev_[head]);
  is_head_.push_back(false);
  relink(node);
  if (recording_) changes_.push_back({node, true});  // room made by record()
}

void CopyGroups::leave(std::uint32_t node) noexcept {
  unlink(node);
  if (recording_) changes_.push_back({node, false});
}

void CopyGroups::unlink(std::uint32_t node) noexcept {
  next_[prev_[node]] = next_[node];
  prev_[next_[node]] = prev_[node];
  --members_;
}

void CopyGroups::relink(std::uint32_t node) noexcept {
  next_[prev_[node]] = node;
  prev_[next_[node]] = node;
  ++members_;
}

void CopyGroups::record(std::size_t changes) {
  changes_.clear();
  changes_.reserve(changes);
  recording_ = true;
}

void CopyGroups::keep() noexcept {
  recording_ = false;
  std::vector<Change>().swap(changes_);  // a large batch's record is not kept
}

void CopyGroups::undo(std::size_t nodes) noexcept {
  for (std::size_t i = changes_.size(); i-- > 0;) {
    const Change c = changes_[i];
    if (c.joined) {
      unlink(c.node);
    } else {
      relink(c.node);
    }
  }
  // The nodes left are exactly those before the recording: every member
  // added since has been unlinked, and a head added since is a ring of one.
  next_.resize(nodes);
  prev_.resize(nodes);
  is_head_.resize(nodes);
  keep();
}

}  // namespace tulvo::detail

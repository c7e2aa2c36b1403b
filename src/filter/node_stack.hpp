// A stack of node pointers for the non-recursive tree walks: a fixed inline
// buffer serves the common shallow trees without allocating, and a heap
// vector takes over only when a tree is deeper than the buffer.
#pragma once

#include <cstddef>
#include <vector>

#include "tulvo/filter.hpp"

namespace tulvo::detail {

class NodeStack {
 public:
  using Node = Filter::Node;

  bool empty() const noexcept { return size_ == 0; }

  void push(const Node* node) {
    if (size_ < kInline) {
      inline_[size_] = node;
    } else {
      spill_.push_back(node);
    }
    ++size_;
  }

  // REQUIRES: !empty()
  const Node* pop() noexcept {
    --size_;
    if (size_ < kInline) return inline_[size_];
    const Node* top = spill_.back();
    spill_.pop_back();
    return top;
  }

 private:
  static constexpr std::size_t kInline = 32;
  const Node* inline_[kInline];
  std::vector<const Node*> spill_;
  std::size_t size_ = 0;
};

}  // namespace tulvo::detail

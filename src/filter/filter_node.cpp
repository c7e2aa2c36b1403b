// Node lifetime: creation through make_node and destruction without
// recursion.
#include <atomic>
#include <memory>
#include <utility>

#include "tulvo/filter.hpp"

namespace tulvo {
namespace {

using Node = Filter::Node;
using NodePtr = std::shared_ptr<const Node>;

// Takes a subtree apart in a loop. A node is entered only while this loop
// holds its last reference (use_count 1; no weak pointers exist), so taking
// its operands is safe: nobody else can reach it. Shared subtrees are only
// released (a count drops) and stay intact for their other holders.
//
// Left operands are rotated up (the tree-to-list rotation), so the loop only
// ever follows right operands and needs no stack. Every node that actually
// dies here has already lost both operands, so its own destructor does no
// work of its own.
void release_tree(NodePtr p) noexcept {
  while (p) {
    if (p.use_count() != 1) return;  // still shared: our count drops at exit
    // use_count() is a relaxed read; the fence orders our changes after
    // every access another holder made before it released its count.
    std::atomic_thread_fence(std::memory_order_acquire);
    // make_node built the pointee as a non-const Node, and we are its last
    // holder, so changing it here is well defined.
    Node& n = const_cast<Node&>(*p);
    if (n.left && n.left.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      NodePtr l = std::move(n.left);
      Node& ln = const_cast<Node&>(*l);
      n.left = std::move(ln.right);
      ln.right = std::move(p);
      p = std::move(l);
      continue;
    }
    n.left.reset();  // empty or shared elsewhere: no subtree dies here
    NodePtr r = std::move(n.right);
    p = std::move(r);  // the old node dies with no operands left
  }
}

}  // namespace

Filter::Node::~Node() {
  release_tree(std::move(left));
  release_tree(std::move(right));
}

std::shared_ptr<const Filter::Node> Filter::make_node(Node node) {
  return std::make_shared<Node>(std::move(node));
}

}  // namespace tulvo

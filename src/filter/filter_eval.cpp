// Evaluation of a filter tree against one payload. Values are compared in
// place (nothing is copied or allocated for shallow trees), and inner nodes
// are walked with an explicit stack so that a left-deep chain of any length
// costs heap, not call stack.
#include <string>
#include <variant>

#include "node_stack.hpp"
#include "tulvo/filter.hpp"

namespace tulvo {
namespace {

using Node = Filter::Node;
using Kind = Node::Kind;

bool as_number(const PayloadValue& x, double& out) noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&x)) {
    out = static_cast<double>(*i);
    return true;
  }
  if (const auto* d = std::get_if<double>(&x)) {
    out = *d;
    return true;
  }
  return false;
}

// Three-way result of payload value p against leaf value v, or false when the
// pair is not comparable. Numbers compare as doubles, so a NaN on either side
// gives 0 (neither less nor greater).
bool three_way(const PayloadValue& p, const PayloadValue& v, int& c) noexcept {
  double pd = 0.0;
  double vd = 0.0;
  if (as_number(p, pd)) {
    if (!as_number(v, vd)) return false;
    c = pd < vd ? -1 : (pd > vd ? 1 : 0);
    return true;
  }
  if (const auto* pb = std::get_if<bool>(&p)) {
    const auto* vb = std::get_if<bool>(&v);
    if (vb == nullptr) return false;
    c = static_cast<int>(*pb) - static_cast<int>(*vb);
    return true;
  }
  const auto* ps = std::get_if<std::string>(&p);
  const auto* vs = std::get_if<std::string>(&v);
  if (ps == nullptr || vs == nullptr) return false;
  // char_traits<char>::compare orders bytes as unsigned char.
  const int r = ps->compare(*vs);
  c = r < 0 ? -1 : (r > 0 ? 1 : 0);
  return true;
}

bool holds(Comparator op, int c) noexcept {
  switch (op) {
    case Comparator::eq: return c == 0;
    case Comparator::ne: return c != 0;
    case Comparator::lt: return c < 0;
    case Comparator::le: return c <= 0;
    case Comparator::gt: return c > 0;
    case Comparator::ge: return c >= 0;
  }
  return false;  // a stored value outside the enumeration
}

bool eval_leaf(const Node& n, const Payload& payload) {
  if (n.kind != Kind::compare && n.kind != Kind::in_set &&
      n.kind != Kind::has_substring) {
    return false;  // match_none and unknown kinds
  }
  const auto it = payload.find(n.field);
  if (it == payload.end()) return false;
  const PayloadValue& p = it->second;
  int c = 0;
  switch (n.kind) {
    case Kind::compare:
      return three_way(p, n.value, c) && holds(n.op, c);
    case Kind::in_set:
      for (const PayloadValue& v : n.values) {
        if (three_way(p, v, c) && c == 0) return true;
      }
      return false;
    case Kind::has_substring: {
      const auto* hay = std::get_if<std::string>(&p);
      const auto* needle = std::get_if<std::string>(&n.value);
      if (hay == nullptr || needle == nullptr) return false;
      return hay->find(*needle) != std::string::npos;
    }
    default:
      return false;
  }
}

bool is_inner(Kind k) noexcept {
  return k == Kind::and_ || k == Kind::or_ || k == Kind::not_;
}

}  // namespace

bool Filter::eval_node(const Node& start, const Payload& payload) {
  // `pending` holds the inner nodes whose left operand is being evaluated;
  // a right operand replaces its parent (its value is the parent's value),
  // so only left depth ever accumulates.
  detail::NodeStack pending;
  const Node* n = &start;
  for (;;) {
    bool v = false;
    while (is_inner(n->kind) && n->left) {
      pending.push(n);
      n = n->left.get();
    }
    // A leaf, or an inner node missing its operand (never built by this
    // library's operations), which is false.
    v = is_inner(n->kind) ? false : eval_leaf(*n, payload);

    const Node* next = nullptr;
    while (next == nullptr && !pending.empty()) {
      const Node* p = pending.pop();
      if (p->kind == Kind::not_) {
        v = !v;
      } else if ((p->kind == Kind::and_) == v) {
        // and_ whose left held, or or_ whose left failed: the right decides.
        if (p->right) {
          next = p->right.get();
        } else {
          v = false;
        }
      }
      // Otherwise short-circuit: v is already the parent's value.
    }
    if (next == nullptr) return v;
    n = next;
  }
}

bool Filter::matches(const Payload& payload) const {
  return !root || eval_node(*root, payload);
}

}  // namespace tulvo

// Fluent members, factories and combinators. Every operation builds new
// nodes and leaves existing ones untouched, so filters sharing a tree never
// see each other's changes.
#include <utility>

#include "tulvo/filter.hpp"

namespace tulvo {
namespace {

using Node = Filter::Node;
using Kind = Node::Kind;

// For not_ the operand goes in `l` and `r` stays null, because evaluation descends through left.
// Operands are shared, not cloned.
std::shared_ptr<const Node> make_inner(Kind kind, std::shared_ptr<const Node> l,
                                       std::shared_ptr<const Node> r) {
  Node n;
  n.kind = kind;
  n.left = std::move(l);
  n.right = std::move(r);
  // The move leaves n without operands, so its destructor has no subtree to release.
  return Filter::make_node(std::move(n));
}

std::shared_ptr<const Node> make_compare(std::string field, Comparator op,
                                         PayloadValue v) {
  Node n;
  n.kind = Kind::compare;
  n.field = std::move(field);
  n.op = op;
  n.value = std::move(v);
  return Filter::make_node(std::move(n));
}

std::shared_ptr<const Node> make_in_set(std::string field,
                                        std::vector<PayloadValue> values) {
  Node n;
  n.kind = Kind::in_set;
  n.field = std::move(field);
  n.values = std::move(values);
  return Filter::make_node(std::move(n));
}

std::shared_ptr<const Node> make_substring(std::string field,
                                           std::string text) {
  Node n;
  n.kind = Kind::has_substring;
  n.field = std::move(field);
  // Kept as the string alternative of value, where eval_leaf looks for the needle. An empty text
  // is found in every string, but still fails on a missing or non-string field.
  n.value = std::move(text);
  return Filter::make_node(std::move(n));
}

// The field name lives only in the leaf; current_field is not set, so a fluent comparison chained
// onto the result needs its own field() call first.
Filter with_leaf(std::shared_ptr<const Node> leaf) {
  Filter f;
  f.and_leaf(std::move(leaf));
  return f;
}

}  // namespace

// Builds no node. The name stays in force for later leaves: field("a").ge(1).lt(5) puts both
// bounds on "a".
Filter& Filter::field(std::string name) {
  current_field = std::move(name);
  return *this;
}

Filter& Filter::equals(PayloadValue v) { return add_cmp(Comparator::eq, std::move(v)); }
// Not the same as not_ around equals: a missing field or an incomparable type makes this leaf
// false, while the negation is true.
Filter& Filter::not_equals(PayloadValue v) { return add_cmp(Comparator::ne, std::move(v)); }
Filter& Filter::lt(PayloadValue v) { return add_cmp(Comparator::lt, std::move(v)); }
Filter& Filter::le(PayloadValue v) { return add_cmp(Comparator::le, std::move(v)); }
Filter& Filter::gt(PayloadValue v) { return add_cmp(Comparator::gt, std::move(v)); }
Filter& Filter::ge(PayloadValue v) { return add_cmp(Comparator::ge, std::move(v)); }

Filter& Filter::add_cmp(Comparator op, PayloadValue v) {
  and_leaf(make_compare(current_field, op, std::move(v)));
  return *this;
}

// An empty list gives a leaf that matches nothing.
Filter& Filter::one_of(std::vector<PayloadValue> values) {
  and_leaf(make_in_set(current_field, std::move(values)));
  return *this;
}

Filter& Filter::contains(std::string text) {
  and_leaf(make_substring(current_field, std::move(text)));
  return *this;
}

// Adding a, b, c yields and_(and_(a, b), c), a left-deep chain. A null root matches everything, so
// the first leaf simply becomes the root.
void Filter::and_leaf(std::shared_ptr<const Node> leaf) {
  if (!root) {
    root = std::move(leaf);
    return;
  }
  // Built completely before root is replaced: a failed allocation leaves
  // this filter as it was.
  auto joined = make_inner(Kind::and_, root, std::move(leaf));
  root = std::move(joined);
}

Filter Filter::compare(std::string field, Comparator op, PayloadValue value) {
  return with_leaf(make_compare(std::move(field), op, std::move(value)));
}

Filter Filter::in_set(std::string field, std::vector<PayloadValue> values) {
  return with_leaf(make_in_set(std::move(field), std::move(values)));
}

Filter Filter::has_substring(std::string field, std::string text) {
  return with_leaf(make_substring(std::move(field), std::move(text)));
}

// An empty side is the identity of and_. A joined result carries over neither side's current
// field.
Filter Filter::and_(const Filter& other) const {
  if (!root) return other;
  if (!other.root) return *this;
  Filter f;
  f.root = make_inner(Kind::and_, root, other.root);
  return f;
}

Filter Filter::or_(const Filter& other) const {
  Filter f;
  // If either side is empty it matches everything, and so does the union: the result stays empty.
  if (root && other.root) f.root = make_inner(Kind::or_, root, other.root);
  return f;
}

Filter Filter::not_(const Filter& f) {
  Filter result;
  if (f.root) {
    result.root = make_inner(Kind::not_, f.root, nullptr);
  } else {
    Node n;
    // The negation of match-everything needs a real node, since a null root would match everything
    // again. Negating twice evaluates to true, as expected.
    n.kind = Kind::match_none;
    result.root = make_node(std::move(n));
  }
  return result;
}

}  // namespace tulvo

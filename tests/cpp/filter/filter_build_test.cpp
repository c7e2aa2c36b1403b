// Shapes of the trees built by the fluent members, factories and combinators.
#include <gtest/gtest.h>

#include <string>

#include "tulvo/filter.hpp"

namespace tulvo {
namespace {

using Kind = Filter::Node::Kind;

// Each new leaf becomes the right child of a fresh and-node whose left child is the previous root.
// The chain therefore reads ((a >= 1 and a <= 9) and b in {x, y}), with the newest leaf nearest
// the root.
TEST(FilterBuild, FluentChainIsLeftDeep) {
  Filter f;
  f.field("a").ge(std::int64_t{1}).le(std::int64_t{9}).field("b").one_of(
      {std::string("x"), std::string("y")});
  ASSERT_TRUE(f.root);
  // Adding a leaf does not clear the pending field, which is why ge and le above both apply to
  // "a".
  EXPECT_EQ(f.current_field, "b");
  const auto& root = *f.root;
  EXPECT_EQ(root.kind, Kind::and_);
  // The field belongs to leaves; an and-node leaves it empty.
  EXPECT_TRUE(root.field.empty());
  ASSERT_TRUE(root.left && root.right);
  EXPECT_EQ(root.right->kind, Kind::in_set);
  EXPECT_EQ(root.right->field, "b");
  EXPECT_EQ(root.right->values,
            (std::vector<PayloadValue>{std::string("x"), std::string("y")}));
  const auto& inner = *root.left;
  EXPECT_EQ(inner.kind, Kind::and_);
  EXPECT_EQ(inner.left->kind, Kind::compare);
  EXPECT_EQ(inner.left->field, "a");
  EXPECT_EQ(inner.left->op, Comparator::ge);
  EXPECT_EQ(inner.left->value, PayloadValue{std::int64_t{1}});
  EXPECT_EQ(inner.right->op, Comparator::le);
  EXPECT_EQ(inner.right->value, PayloadValue{std::int64_t{9}});
}

// Seven leaves make six and-nodes. The root holds the substring leaf, the next five hold the
// comparisons from ge back to not_equals, and the spine ends in the first leaf, equals, with no
// and-node of its own.
TEST(FilterBuild, EveryFluentComparatorAndLeafKind) {
  Filter f;
  f.field("n").equals(std::int64_t{1}).not_equals(std::int64_t{2}).lt(3.0).le(4.0).gt(
      std::int64_t{5}).ge(std::int64_t{6});
  f.contains("needle");
  // Walk down the left spine: the last leaf added is the root's right.
  const Comparator ops[] = {Comparator::ge, Comparator::gt, Comparator::le,
                            Comparator::lt, Comparator::ne};
  const Filter::Node* n = f.root.get();
  // Fatal, as is the check in the loop, because the next lines dereference children that only an
  // and-node is sure to have.
  ASSERT_EQ(n->kind, Kind::and_);
  EXPECT_EQ(n->right->kind, Kind::has_substring);
  EXPECT_EQ(n->right->value, PayloadValue{std::string("needle")});
  EXPECT_EQ(n->right->field, "n");
  n = n->left.get();
  for (Comparator op : ops) {
    ASSERT_EQ(n->kind, Kind::and_);
    EXPECT_EQ(n->right->kind, Kind::compare);
    EXPECT_EQ(n->right->op, op);
    n = n->left.get();
  }
  EXPECT_EQ(n->kind, Kind::compare);
  EXPECT_EQ(n->op, Comparator::eq);
  EXPECT_FALSE(n->left);
  EXPECT_FALSE(n->right);
}

// Without a call to field() the leaf's field stays empty and is looked up like any other payload
// key. It is neither an error nor a wildcard.
TEST(FilterBuild, LeafWithoutFieldTestsEmptyKey) {
  Filter f;
  f.equals(std::int64_t{1});
  EXPECT_EQ(f.root->field, "");
  EXPECT_TRUE(f.matches({{"", PayloadValue{std::int64_t{1}}}}));
  EXPECT_FALSE(f.matches({{"a", PayloadValue{std::int64_t{1}}}}));
}

// A copy holds the same root pointer. Extending f puts a new and-node over that root instead of
// changing it, so the earlier copy keeps its meaning and its own pending field.
TEST(FilterBuild, CopiesShareNodesAndStayIndependent) {
  Filter f;
  f.field("a").equals(std::int64_t{1});
  const Filter first = f;
  f.field("b").equals(std::int64_t{2});
  const Payload only_a{{"a", PayloadValue{std::int64_t{1}}}};
  const Payload both{{"a", PayloadValue{std::int64_t{1}}},
                     {"b", PayloadValue{std::int64_t{2}}}};
  EXPECT_TRUE(first.matches(only_a));
  EXPECT_FALSE(f.matches(only_a));
  EXPECT_TRUE(f.matches(both));
  EXPECT_EQ(first.current_field, "a");
  EXPECT_EQ(f.root->left, first.root);  // shared, not copied
}

// The field given to a factory goes into the leaf and does not become the pending field. Members
// that a leaf kind does not use keep their defaults, here eq and integer 0 for a set.
TEST(FilterBuild, FactoriesHaveEmptyPendingField) {
  const Filter c = Filter::compare("x", Comparator::lt, 1.5);
  EXPECT_EQ(c.root->kind, Kind::compare);
  EXPECT_EQ(c.root->op, Comparator::lt);
  EXPECT_TRUE(c.current_field.empty());
  const Filter s = Filter::in_set("x", {});
  EXPECT_EQ(s.root->kind, Kind::in_set);
  EXPECT_TRUE(s.root->values.empty());
  EXPECT_EQ(s.root->op, Comparator::eq);
  EXPECT_EQ(s.root->value, PayloadValue{std::int64_t{0}});
  const Filter h = Filter::has_substring("x", "t");
  EXPECT_EQ(h.root->kind, Kind::has_substring);
  EXPECT_EQ(h.root->value, PayloadValue{std::string("t")});
}

// Roots are compared as pointers, so these checks also prove that combining reuses the operands'
// nodes.
TEST(FilterBuild, CombinatorRootlessSidesAndPendingFields) {
  Filter pending_x;
  pending_x.field("x");
  Filter a = Filter::compare("a", Comparator::eq, std::int64_t{1});
  a.field("p");
  const Filter b = Filter::compare("b", Comparator::eq, std::int64_t{2});

  // and_: a rootless side yields the other side with its pending field.
  const Filter r1 = pending_x.and_(a);
  EXPECT_EQ(r1.root, a.root);
  EXPECT_EQ(r1.current_field, "p");
  const Filter r2 = a.and_(pending_x);
  EXPECT_EQ(r2.root, a.root);
  EXPECT_EQ(r2.current_field, "p");
  // With both sides rootless the right one is returned, so its pending "x" survives.
  const Filter r3 = Filter().and_(pending_x);
  EXPECT_FALSE(r3.root);
  EXPECT_EQ(r3.current_field, "x");

  const Filter both = a.and_(b);
  EXPECT_EQ(both.root->kind, Kind::and_);
  EXPECT_EQ(both.root->left, a.root);
  EXPECT_EQ(both.root->right, b.root);
  // Once two roots are joined, the pending "p" of the left side is dropped.
  EXPECT_TRUE(both.current_field.empty());

  // or_: a rootless side matches everything.
  const Filter o1 = a.or_(pending_x);
  // Anything or-ed with a match-all is a match-all, so the condition on "a" disappears along with
  // its pending field.
  EXPECT_FALSE(o1.root);
  EXPECT_TRUE(o1.current_field.empty());
  const Filter o2 = a.or_(b);
  EXPECT_EQ(o2.root->kind, Kind::or_);
  EXPECT_EQ(o2.root->left, a.root);
  EXPECT_EQ(o2.root->right, b.root);

  // The operand of a not-node sits on the left and the right child stays null; code walking the
  // tree must expect that.
  const Filter n1 = Filter::not_(a);
  EXPECT_EQ(n1.root->kind, Kind::not_);
  EXPECT_EQ(n1.root->left, a.root);
  EXPECT_FALSE(n1.root->right);
  EXPECT_TRUE(n1.current_field.empty());
  const Filter n2 = Filter::not_(pending_x);
  // The negation of match-all needs a node kind of its own, because a missing root already means
  // that everything matches.
  EXPECT_EQ(n2.root->kind, Kind::match_none);
  EXPECT_TRUE(n2.root->field.empty());
  EXPECT_TRUE(n2.current_field.empty());

  // Operands are unchanged.
  EXPECT_EQ(a.current_field, "p");
  EXPECT_EQ(a.root->kind, Kind::compare);
}

}  // namespace
}  // namespace tulvo

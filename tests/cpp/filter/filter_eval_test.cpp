// Evaluation of single leaves and of combinators, against expectations
// derived by hand from the comparison rules (numbers as doubles with NaN
// comparing equal, booleans false < true, strings bytewise unsigned, no
// cross-type comparison, absent keys failing every leaf).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tulvo/filter.hpp"

namespace tulvo {
namespace {

// Pins what Filter::matches answers when a field is present, absent or of another type than the
// filter names, from one leaf up to nested and_, or_ and not_ trees. Two tests cross a list of
// filters with a list of payloads, so an expected boolean finds its partner by position alone. The
// others pair one filter with one value, put unknown numbers into nodes built by hand, or look at
// a filter without a root. The tests do not depend on each other; they share only constants.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Both bytes of the é are above 127, so comparing them as signed chars would order this string
// differently. The escape \xA9 ends at the l, which is no hex digit; a letter from a to f there
// would be read as part of it.
const std::string kHello = "h\xC3\xA9llo";  // "héllo" in UTF-8

// One stored value set against the whole list of leaves. Its expect needs exactly as many entries
// as Leaves() returns.
struct Row {
  const char* name;
  std::optional<PayloadValue> value;  // absent: the key is missing
  // One expectation per leaf of Leaves(), in that order.
  std::vector<bool> expect;
};

// The order is a contract with the table below: a leaf added, dropped or moved here needs the same
// change in every row's expect. Operands mix integers and doubles on purpose, so the int 3 row
// also meets the doubles 2.5 and 0.0.
std::vector<Filter> Leaves() {
  return {
      Filter::compare("k", Comparator::eq, std::int64_t{3}),     // 0
      Filter::compare("k", Comparator::ne, std::int64_t{3}),     // 1
      Filter::compare("k", Comparator::lt, std::int64_t{3}),     // 2
      Filter::compare("k", Comparator::le, std::int64_t{0}),     // 3
      Filter::compare("k", Comparator::gt, 2.5),                 // 4
      Filter::compare("k", Comparator::ge, std::string("h")),    // 5
      Filter::in_set("k", {std::int64_t{0}, kHello, true}),      // 6
      Filter::has_substring("k", "\xC3\xA9"),                    // 7
      Filter::compare("k", Comparator::lt, true),                // 8
      Filter::compare("k", Comparator::eq, 0.0),                 // 9
      Filter::compare("k", Comparator::gt, std::string("hz")),   // 10: 0xC3 > 'z'
      Filter::has_substring("k", ""),                            // 11
  };
}

TEST(FilterEval, LeafTruthTable) {
  // The NaN row shows the equality rule at work: eq 3, le 0 and eq 0.0 hold because NaN counts as
  // equal to each of them, while ne 3, lt 3 and gt 2.5 fail. The set leaf holds as well, through
  // its member 0. In the rows for booleans and strings even ne 3 is 0, since a value of another
  // type fails the leaf instead of counting as different.
  const std::vector<Row> rows = {
      //                      eq3 ne3 lt3 le0 gt2.5 ge"h" in  sub lt_t eq0. gt"hz" sub""
      {"int 3", PayloadValue{std::int64_t{3}},
       {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"double 2.5", PayloadValue{2.5},
       {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"NaN", PayloadValue{kNaN},
       {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0}},
      {"-0.0", PayloadValue{-0.0},
       {0, 1, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0}},
      {"false", PayloadValue{false},
       {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"true", PayloadValue{true},
       {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"string above 127", PayloadValue{kHello},
       {0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1}},
      {"empty string", PayloadValue{std::string()},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"missing", std::nullopt,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  const auto leaves = Leaves();
  for (const Row& row : rows) {
    // The decoy field holds 3, the value leaf 0 looks for, so a lookup that ignored the field name
    // would show up in the "missing" row. That row leaves "k" out altogether rather than storing
    // some empty value.
    Payload p{{"other", PayloadValue{std::int64_t{3}}}};
    if (row.value) p["k"] = *row.value;
    // Has to stop the test, not just record a failure: the loop indexes expect without a bounds
    // check and would read past a short row.
    ASSERT_EQ(row.expect.size(), leaves.size()) << row.name;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      EXPECT_EQ(leaves[i].matches(p), row.expect[i])
          << row.name << ", leaf " << i;
      // Negation flips every leaf, absent keys and mismatched types too.
      EXPECT_EQ(Filter::not_(leaves[i]).matches(p), !row.expect[i])
          << row.name << ", not leaf " << i;
    }
  }
}

TEST(FilterEval, NumericEdgeCases) {
  struct Case {
    Filter f;
    PayloadValue v;
    bool expect;
  };
  // Strings with a zero byte are built with an explicit length, as the constructor from a plain
  // literal would stop at the zero. "a\0b" sorts below "a\0c" only by the byte after the zero, so
  // a comparison that ended there would call them equal. The empty substring against the integer 5
  // expects false: the type decides before the search does. In sets, 1.0 meets the integer 1, but
  // "01" does not meet "1".
  const std::vector<Case> cases = {
      {Filter::compare("n", Comparator::eq, std::int64_t{3}), 3.0, true},
      {Filter::compare("n", Comparator::lt, 3.5), std::int64_t{3}, true},
      // 2^53 + 1 and 2^53 become the same double.
      {Filter::compare("n", Comparator::eq, std::int64_t{9007199254740993}),
       std::int64_t{9007199254740992}, true},
      {Filter::compare("n", Comparator::gt, std::int64_t{9007199254740993}),
       std::int64_t{9007199254740992}, false},
      {Filter::compare("n", Comparator::ne, kNaN), std::int64_t{1}, false},
      {Filter::compare("n", Comparator::ge, kNaN), std::int64_t{1}, true},
      {Filter::compare("n", Comparator::lt, -std::numeric_limits<double>::infinity()),
       std::numeric_limits<double>::lowest(), false},
      {Filter::compare("flag", Comparator::eq, std::int64_t{1}), true, false},
      {Filter::compare("flag", Comparator::ne, std::int64_t{1}), true, false},
      {Filter::compare("flag", Comparator::ge, false), true, true},
      {Filter::compare("s", Comparator::eq, std::string("abc")),
       std::string("abcd"), false},
      {Filter::compare("s", Comparator::lt, std::string("abcd")),
       std::string("abc"), true},
      {Filter::compare("s", Comparator::eq, std::string("a\0b", 3)),
       std::string("a\0b", 3), true},
      {Filter::compare("s", Comparator::lt, std::string("a\0c", 3)),
       std::string("a\0b", 3), true},
      {Filter::in_set("k", {}), std::int64_t{1}, false},
      {Filter::in_set("k", {std::int64_t{1}, std::string("1"), true}), 1.0, true},
      {Filter::in_set("k", {std::int64_t{1}, std::string("1"), true}),
       std::string("1"), true},
      {Filter::in_set("k", {std::int64_t{1}, std::string("1"), true}),
       std::string("01"), false},
      {Filter::in_set("k", {std::string("x"), 2.0}), std::int64_t{2}, true},
      {Filter::has_substring("t", "lo"), std::string("hello"), true},
      {Filter::has_substring("t", "hello!"), std::string("hello"), false},
      {Filter::has_substring("t", ""), std::int64_t{5}, false},
      {Filter::has_substring("t", std::string("\0", 1)), std::string("a\0b", 3), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Filter& f = cases[i].f;
    // The payload key is read from the filter's own root node, so a case must be a single leaf. A
    // filter without a root cannot be listed here.
    Payload p{{f.root->field, cases[i].v}};
    EXPECT_EQ(f.matches(p), cases[i].expect) << "case " << i;
  }
}

TEST(FilterEval, UnknownComparatorAndKindAreFalse) {
  Filter::Node leaf;
  leaf.kind = Filter::Node::Kind::compare;
  leaf.field = "n";
  leaf.op = static_cast<Comparator>(17);
  leaf.value = std::int64_t{1};
  Filter f;
  f.root = Filter::make_node(leaf);
  // The payload holds the very value the leaf names, so eq, le and ge would all answer true. The
  // false below therefore shows that an unknown operator is not taken for one of them.
  const Payload p{{"n", PayloadValue{std::int64_t{1}}}};
  EXPECT_FALSE(f.matches(p));
  // The unknown leaf is an ordinary false to the combinators, so negating it gives true rather
  // than an error or a second false.
  EXPECT_TRUE(Filter::not_(f).matches(p));

  Filter::Node odd;
  odd.kind = static_cast<Filter::Node::Kind>(99);
  odd.field = "n";
  Filter g;
  g.root = Filter::make_node(odd);
  EXPECT_FALSE(g.matches(p));
  EXPECT_TRUE(Filter::not_(g).matches(p));
}

// Combinators with and without roots, each against three payloads.
TEST(FilterEval, CombinatorTruthTable) {
  // Both leaves test the same key for different values, so no payload satisfies the two at once:
  // the first payload meets only a, the second only b, and the empty one neither.
  const Filter a = Filter::compare("k", Comparator::eq, std::int64_t{3});
  const Filter b = Filter::compare("k", Comparator::eq, std::int64_t{4});
  // Without a root the filter accepts everything, which makes it neutral under and_ and dominant
  // under or_. Its negation is the reverse: neutral under or_, dominant under and_. The table
  // tries both operand orders where one side is such a filter.
  const Filter all;  // no root
  const Filter none = Filter::not_(all);
  const std::vector<Payload> payloads = {
      {{"k", PayloadValue{std::int64_t{3}}}},
      {{"k", PayloadValue{std::int64_t{4}}}},
      {},
  };
  struct Case {
    const char* name;
    Filter f;
    std::vector<bool> expect;  // one per payload
  };
  // The last two rows state the same condition in two ways and must agree. For the payload with 3,
  // a or b is true and its negation false; for the empty payload both leaves are false, so both
  // forms give true.
  const std::vector<Case> cases = {
      {"default", all, {1, 1, 1}},
      {"a", a, {1, 0, 0}},
      {"a and all", a.and_(all), {1, 0, 0}},
      {"all and a", all.and_(a), {1, 0, 0}},
      {"all and all", all.and_(all), {1, 1, 1}},
      {"a or all", a.or_(all), {1, 1, 1}},
      {"all or a", all.or_(a), {1, 1, 1}},
      {"not all", none, {0, 0, 0}},
      {"not a", Filter::not_(a), {0, 1, 1}},
      {"not not a", Filter::not_(Filter::not_(a)), {1, 0, 0}},
      {"a or b", a.or_(b), {1, 1, 0}},
      {"a and b", a.and_(b), {0, 0, 0}},
      {"none or a", none.or_(a), {1, 0, 0}},
      {"a or none", a.or_(none), {1, 0, 0}},
      {"none and a", none.and_(a), {0, 0, 0}},
      {"not none", Filter::not_(none), {1, 1, 1}},
      {"not (a or b)", Filter::not_(a.or_(b)), {0, 0, 1}},
      {"(not a) and (not b)", Filter::not_(a).and_(Filter::not_(b)), {0, 0, 1}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_EQ(c.f.matches(payloads[i]), c.expect[i])
          << c.name << ", payload " << i;
    }
  }
}

TEST(FilterEval, DefaultMatchesEverything) {
  const Filter f;
  EXPECT_TRUE(f.matches({}));
  EXPECT_TRUE(f.matches({{"x", PayloadValue{kNaN}}}));
  EXPECT_TRUE(f.matches_all());
  // Naming a field adds no condition until a comparison follows, so this filter still constrains
  // nothing.
  Filter pending;
  pending.field("x");
  EXPECT_TRUE(pending.matches_all());  // the pending field does not count
  EXPECT_FALSE(Filter::not_(f).matches_all());
}

}  // namespace
}  // namespace tulvo

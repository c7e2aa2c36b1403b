// Reduction of filters to exact constraints.
#include <gtest/gtest.h>

#include <string>

#include "tulvo/filter.hpp"

namespace tulvo {
namespace {

using Constraints = std::optional<std::vector<ExactConstraint>>;

// Builds a one-leaf filter that reduces to a single constraint with a single allowed value.
Filter eq(const char* f, PayloadValue v) {
  return Filter::compare(f, Comparator::eq, std::move(v));
}

// An empty list and nullopt mean different things: the first says the filter restricts nothing,
// the second that it has no exact form. An and-node joins the left list and then the right one,
// and a side without an exact form makes the whole result nullopt.
TEST(ExactConstraints, Table) {
  const PayloadValue one{std::int64_t{1}};
  const PayloadValue two{std::int64_t{2}};
  const Filter a1 = eq("a", one);
  struct Case {
    const char* name;
    Filter f;
    Constraints expect;
  };
  // Nothing is merged or simplified. A set keeps its order and duplicates, an empty set stays a
  // constraint with no allowed values, and a = 1 and a = 2 remain two entries although they
  // contradict each other.
  const std::vector<Case> cases = {
      {"no root", Filter(), std::vector<ExactConstraint>{}},
      {"eq", a1, std::vector<ExactConstraint>{{"a", {one}}}},
      {"in_set keeps order and duplicates",
       Filter::in_set("s", {two, one, two}),
       std::vector<ExactConstraint>{{"s", {two, one, two}}}},
      {"empty in_set", Filter::in_set("s", {}),
       std::vector<ExactConstraint>{{"s", {}}}},
      {"color and size",
       eq("color", std::string("red")).and_(Filter::in_set("size", {one, two})),
       std::vector<ExactConstraint>{{"color", {std::string("red")}},
                                    {"size", {one, two}}}},
      {"same field twice", a1.and_(eq("a", two)),
       std::vector<ExactConstraint>{{"a", {one}}, {"a", {two}}}},
      {"right-nested and keeps leaf order",
       eq("x", one).and_(eq("y", one).and_(eq("z", one))),
       std::vector<ExactConstraint>{{"x", {one}}, {"y", {one}}, {"z", {one}}}},
      {"ne", Filter::compare("a", Comparator::ne, one), std::nullopt},
      {"lt", Filter::compare("a", Comparator::lt, one), std::nullopt},
      {"le", Filter::compare("a", Comparator::le, one), std::nullopt},
      {"gt", Filter::compare("a", Comparator::gt, one), std::nullopt},
      {"ge", Filter::compare("a", Comparator::ge, one), std::nullopt},
      {"substring", Filter::has_substring("a", "x"), std::nullopt},
      {"or", a1.or_(eq("b", one)), std::nullopt},
      {"not", Filter::not_(a1), std::nullopt},
      {"match_none", Filter::not_(Filter()), std::nullopt},
      {"and with ne on the left",
       Filter::compare("a", Comparator::ne, one).and_(a1), std::nullopt},
      {"and with substring on the right",
       a1.and_(Filter::has_substring("t", "x")), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.f.exact_constraints(), c.expect) << c.name;
  }
}

// Each leaf takes the field named last, so the equality lands on "a" and the set on "b". The set's
// single bool shows that values need not be integers or strings.
TEST(ExactConstraints, FluentChainAndEmptyOperand) {
  Filter f;
  f.field("a").equals(std::int64_t{1}).field("b").one_of({true});
  const auto c = f.exact_constraints();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].field, "a");
  EXPECT_EQ((*c)[1].field, "b");
  EXPECT_EQ((*c)[1].values, std::vector<PayloadValue>{true});

  // A null root is treated like a filter without a root: an engaged but empty list, not nullopt.
  EXPECT_EQ(Filter::exact_constraints_of(nullptr),
            std::optional<std::vector<ExactConstraint>>(
                std::vector<ExactConstraint>{}));
}

}  // namespace
}  // namespace tulvo

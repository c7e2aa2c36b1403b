// Nesting and length of filter expressions. Only "(" and "not" nest: each
// counts one level, and one level past the cap fails with a ParseError
// however far past it the text goes. "and" and "or" chains nest nothing, so
// chains of any length parse, and the left-deep trees they build evaluate,
// reduce, copy and drop without recursion. The parser keeps no per-level
// frames on the call stack, so all of it runs on a 512 KiB stack (see
// filter/stack_helpers.hpp).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "filter/stack_helpers.hpp"
#include "tulvo/tql.hpp"

namespace tulvo::tql {
namespace {

const std::string kTooDeep = "TQL: filter expression nested deeper than 1000 levels";
constexpr int kMax = kMaxExpressionDepth;
static_assert(kMax == 1000);
constexpr int kTerms = 20000;

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string seek_where(const std::string& expr) {
  return "seek in v nearest [1] where " + expr + " yield";
}

Filter where_of(const std::string& expr) {
  return std::get<SearchStatement>(parse(seek_where(expr))).where;
}

std::string parens(int n) { return repeat("(", n) + "a = 1" + repeat(")", n); }
std::string nots(int n) { return repeat("not ", n) + "a = 1"; }
// n copies of "a = 1" joined by op.
std::string chain(const char* op, int n) {
  return "a = 1" + repeat(std::string(" ") + op + " a = 1", n - 1);
}
// term(0) op term(1) op ... op term(n - 1).
std::string join(const char* op, int n, const std::function<std::string(int)>& term) {
  std::string out = term(0);
  for (int i = 1; i < n; ++i) out.append(" ").append(op).append(" ").append(term(i));
  return out;
}

// lhs followed by v in decimal.
std::string term(const char* lhs, long long v) { return std::string(lhs).append(std::to_string(v)); }

Payload ab(std::int64_t a, std::int64_t b) {
  return {{"a", PayloadValue{a}}, {"b", PayloadValue{b}}};
}

void expect_too_deep(const std::string& text) {
  try {
    parse(text);
    ADD_FAILURE() << "parsed " << text.size() << " bytes";
  } catch (const ParseError& e) {
    EXPECT_EQ(e.what(), kTooDeep);
  }
}

TEST(ParserDepth, AtTheLimitParses) {
  test::run_with_small_stack([] {
    const Payload one{{"a", PayloadValue{std::int64_t{1}}}};
    const Payload two{{"a", PayloadValue{std::int64_t{2}}}};
    EXPECT_TRUE(where_of(parens(kMax)).matches(one));
    EXPECT_TRUE(where_of(nots(kMax)).matches(one));       // even count
    EXPECT_FALSE(where_of(nots(kMax - 1)).matches(one));  // odd count
    // "not" and "(" add up along one path.
    EXPECT_TRUE(where_of(repeat("not ", 499) + repeat("(", 501) + "a = 1" + repeat(")", 501))
                    .matches(two));
    // Groups side by side do not add up, and a chain inside the deepest
    // group adds nothing.
    EXPECT_TRUE(where_of(parens(kMax) + " and " + parens(kMax)).matches(one));
    EXPECT_TRUE(where_of(repeat("(", kMax) + chain("and", kTerms) + repeat(")", kMax))
                    .matches(one));
    EXPECT_TRUE(where_of(chain("or", kTerms) + " or " + repeat("not ", kMax - 1) + "(a = 1)")
                    .matches(two));
    // A wide but shallow tree is fine however many terms it has.
    std::string group;
    group.append("(").append(chain("and", 600)).append(")");
    std::string wide = group;
    wide.append(" or ").append(group);
    EXPECT_TRUE(where_of(wide).matches(one));
  });
}

TEST(ParserDepth, OneLevelPastTheLimitFails) {
  test::run_with_small_stack([] {
    expect_too_deep(seek_where(parens(kMax + 1)));
    expect_too_deep(seek_where(nots(kMax + 1)));
    expect_too_deep(seek_where(repeat("not ", 500) + parens(501)));
    expect_too_deep("scan in v where " + parens(kMax + 1) + " yield");
    // A long chain before or around the nesting changes nothing.
    expect_too_deep(seek_where(chain("or", kTerms) + " and " + parens(kMax + 1)));
    const std::string chain_then_nots = chain("and", kTerms) + " or " + nots(kMax);
    expect_too_deep(seek_where("(" + chain_then_nots + ")"));
  });
}

TEST(ParserDepth, FarPastTheLimitFailsCleanly) {
  test::run_with_small_stack([] {
    expect_too_deep(seek_where(nots(100000)));
    expect_too_deep(seek_where(parens(100000)));
  });
}

// Each chain is built so that its first, middle and last terms all decide
// some payload, so a tree that dropped or reordered terms would show.
TEST(ParserDepth, LongChainsParseAndEvaluate) {
  struct Case {
    const char* name;
    std::string expr;
    std::vector<Payload> match;
    std::vector<Payload> miss;
  };
  const auto eq_a = [](int i) { return term("a = ", 2 * i); };
  const auto ne_a = [](int i) { return term("a != ", 2 * i + 1); };
  const auto pair = [](int i) { return term("a = ", i).append(term(" and b = ", -i)); };
  // Groups of "or" joined by "and", inside 997 "(" and one "not (": with
  // each group's own "(" the nesting is exactly at the cap.
  const auto grouped = [](int i) {
    const std::string any_b = join("or", 4, [i](int j) { return term("b = ", 4 * i + j); });
    return std::string("(").append(any_b).append(" or a = 7)");
  };
  const std::string mixed = repeat("(", kMax - 3) + "not (" + join("and", kTerms / 4, grouped) +
                            ")" + repeat(")", kMax - 3);
  const Case cases[] = {
      {"or", join("or", kTerms, eq_a),
       {ab(0, 0), ab(kTerms, 0), ab(2 * kTerms - 2, 0)},
       {ab(1, 0), ab(2 * kTerms, 0), ab(-2, 0), {}}},
      {"and", join("and", kTerms, ne_a),
       {ab(0, 0), ab(2 * kTerms + 1, 0), ab(-1, 0)},
       {ab(1, 0), ab(kTerms + 1, 0), ab(2 * kTerms - 1, 0), {}}},
      {"and binds tighter than or", join("or", kTerms, pair),
       {ab(0, 0), ab(kTerms / 2, -kTerms / 2), ab(kTerms - 1, 1 - kTerms)},
       {ab(1, 1), ab(kTerms - 1, kTerms - 1), ab(kTerms, -kTerms)}},
      // Matches unless every group holds: a = 7 satisfies all of them.
      {"nested groups at the cap", mixed,
       {ab(0, 0), ab(8, kTerms - 1), {}},
       {ab(7, 0), ab(7, -5)}},
  };
  test::run_with_small_stack([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Filter f = where_of(c.expr);
      for (const Payload& p : c.match) EXPECT_TRUE(f.matches(p));
      for (const Payload& p : c.miss) EXPECT_FALSE(f.matches(p));
      EXPECT_FALSE(f.exact_constraints());  // none of them is an exact form
      const auto scan = std::get<ScanStatement>(parse("scan in v where " + c.expr + " yield"));
      for (const Payload& p : c.match) EXPECT_TRUE(scan.where.matches(p));
    }
  });
}

TEST(ParserDepth, LongChainsReduceCopyAndDrop) {
  test::run_with_small_stack([] {
    // An "and" chain of equalities has an exact form: one constraint a term.
    const Filter eq = where_of(join("and", kTerms, [](int) { return std::string("a = 3"); }));
    const auto constraints = eq.exact_constraints();
    ASSERT_TRUE(constraints);
    ASSERT_EQ(constraints->size(), static_cast<std::size_t>(kTerms));
    EXPECT_EQ(constraints->back(), (ExactConstraint{"a", {PayloadValue{std::int64_t{3}}}}));

    // Statements copied and dropped in either order: the shared chain dies
    // with its last holder and never before.
    Statement first = parse(seek_where(chain("or", kTerms)));
    Statement copy = first;
    first = Statement{};
    EXPECT_TRUE(std::get<SearchStatement>(copy).where.matches(ab(1, 0)));
    const Filter wider =
        std::get<SearchStatement>(copy).where.or_(Filter::compare("a", Comparator::eq, std::int64_t{2}));
    copy = Statement{};
    EXPECT_TRUE(wider.matches(ab(2, 0)));
    EXPECT_FALSE(wider.matches(ab(3, 0)));
  });
}

// A syntax error far down a long chain is reported as such: the chain's
// length neither hides it nor turns it into a depth error.
TEST(ParserDepth, ErrorsAtTheEndOfALongChain) {
  test::run_with_small_stack([] {
    const std::string long_and = chain("and", kTerms);
    const auto message = [](const std::string& text) {
      try {
        parse(text);
      } catch (const ParseError& e) {
        return std::string(e.what());
      }
      return std::string("parsed");
    };
    const std::string prefix = "seek in v nearest [1] where ";
    EXPECT_EQ(message(prefix + long_and + " and"), "TQL: expected an identifier");
    EXPECT_EQ(message(prefix + long_and), "TQL: expected 'yield'");
    EXPECT_EQ(message(seek_where("(" + long_and)), "TQL: expected ')'");
    EXPECT_EQ(message(seek_where(long_and + " or a == 1")), "TQL: unknown comparator '=='");
  });
}

}  // namespace
}  // namespace tulvo::tql

// The parser's depth limit: every "(", every "not" and every link of an
// "and"/"or" chain on the deepest path counts one level. At the limit the
// text parses; one level more fails with a ParseError, and texts far past
// the limit fail just as cleanly. The parser keeps no per-level frames on
// the call stack, so all of it runs on a 512 KiB stack (see small_stack.hpp).
#include <gtest/gtest.h>

#include <string>

#include "filter/small_stack.hpp"
#include "tulvo/tql.hpp"

namespace tulvo::tql {
namespace {

const std::string kTooDeep = "TQL: filter expression nested deeper than 1000 levels";

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string seek_where(const std::string& expr) {
  return "seek in v nearest [1] where " + expr + " yield";
}

std::string parens(int n) { return repeat("(", n) + "a = 1" + repeat(")", n); }
std::string nots(int n) { return repeat("not ", n) + "a = 1"; }
// n terms: n - 1 links.
std::string chain(const char* op, int n) {
  return "a = 1" + repeat(std::string(" ") + op + " a = 1", n - 1);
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
  constexpr int kMax = kMaxExpressionDepth;
  static_assert(kMax == 1000);
  testing::run_with_small_stack([] {
    const Payload one{{"a", PayloadValue{std::int64_t{1}}}};
    const Payload two{{"a", PayloadValue{std::int64_t{2}}}};
    auto where = [](const std::string& e) {
      return std::get<SearchStatement>(parse(seek_where(e))).where;
    };
    EXPECT_TRUE(where(parens(kMax)).matches(one));
    EXPECT_TRUE(where(nots(kMax)).matches(one));       // even count
    EXPECT_FALSE(where(nots(kMax - 1)).matches(one));  // odd count
    EXPECT_TRUE(where(chain("and", kMax + 1)).matches(one));
    EXPECT_FALSE(where(chain("and", kMax + 1)).matches(two));
    EXPECT_TRUE(where(chain("or", kMax + 1)).matches(one));
    // Levels add up along one path: 499 "not", one group, 500 links.
    EXPECT_TRUE(where(repeat("not ", 499) + "(" + chain("and", 501) + ")")
                    .matches(two));
    // A wide but shallow tree is fine however many terms it has.
    std::string group;
    group.append("(").append(chain("and", 600)).append(")");
    std::string wide = group;
    wide.append(" or ").append(group);
    EXPECT_TRUE(where(wide).matches(one));
  });
}

TEST(ParserDepth, OneLevelPastTheLimitFails) {
  constexpr int kMax = kMaxExpressionDepth;
  testing::run_with_small_stack([] {
    expect_too_deep(seek_where(parens(kMax + 1)));
    expect_too_deep(seek_where(nots(kMax + 1)));
    expect_too_deep(seek_where(chain("and", kMax + 2)));
    expect_too_deep(seek_where(chain("or", kMax + 2)));
    expect_too_deep(seek_where(repeat("not ", 500) + "(" + chain("and", 501) + ")"));
    expect_too_deep("scan in v where " + parens(kMax + 1) + " yield");
    // The right operand counts as well as the left.
    expect_too_deep(seek_where("a = 1 and (" + chain("or", kMax) + ")"));
  });
}

TEST(ParserDepth, FarPastTheLimitFailsCleanly) {
  testing::run_with_small_stack([] {
    expect_too_deep(seek_where(chain("and", 100000)));
    expect_too_deep(seek_where(chain("or", 100000)));
    expect_too_deep(seek_where(nots(100000)));
    expect_too_deep(seek_where(parens(100000)));
  });
}

}  // namespace
}  // namespace tulvo::tql

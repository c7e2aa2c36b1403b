// The tokenizer's rules, one table row per input.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "filter/locale_helpers.hpp"
#include "tulvo/tql.hpp"

namespace tulvo::tql {
namespace {

Token W(std::string t) { return {TokenKind::word, std::move(t), 0.0, false}; }
Token P(std::string t) { return {TokenKind::punct, std::move(t), 0.0, false}; }
Token S(std::string t) { return {TokenKind::string, std::move(t), 0.0, false}; }
Token I(std::string t, double v) { return {TokenKind::number, std::move(t), v, true}; }
Token D(std::string t, double v) { return {TokenKind::number, std::move(t), v, false}; }
Token E() { return {TokenKind::end, "", 0.0, false}; }

struct Case {
  std::string input;
  std::vector<Token> expect;
};

// The kind prints as its enum number and the value with six decimals, so doubles that differ only
// further down look alike in a failure message.
std::string show(const std::vector<Token>& ts) {
  std::string s;
  for (const Token& t : ts) {
    s.append("[").append(std::to_string(static_cast<int>(t.kind)));
    s.append(" '").append(t.text).append("' ");
    s.append(std::to_string(t.number)).append(t.is_integer ? " int] " : "] ");
  }
  return s;
}

TEST(Tokenizer, RuleTable) {
  // A minus directly before a digit joins the number whatever precedes it, so 5-3 gives 5 and -3
  // with no operator between. A number takes one dot, and only after a digit: 1.2.3 splits into
  // 1.2, a dot and 3. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the value is
  // one lower while the text keeps every digit.
  const std::vector<Case> cases = {
      {"", {E()}},
      {"  # only a comment", {E()}},
      {" \t\n\v\f\r", {E()}},
      {"a<=b", {W("a"), P("<="), W("b"), E()}},
      {"x==1", {W("x"), P("=="), I("1", 1.0), E()}},
      {"a>=b!=c", {W("a"), P(">="), W("b"), P("!="), W("c"), E()}},
      {"=>", {P("="), P(">"), E()}},
      {"<>", {P("<"), P(">"), E()}},
      {"!", {P("!"), E()}},
      {"= =", {P("="), P("="), E()}},
      {"-5", {I("-5", -5.0), E()}},
      {"- 5", {P("-"), I("5", 5.0), E()}},
      {"5-3", {I("5", 5.0), I("-3", -3.0), E()}},
      {"a-1", {W("a"), I("-1", -1.0), E()}},
      {"x>-5", {W("x"), P(">"), I("-5", -5.0), E()}},
      {"--1", {P("-"), I("-1", -1.0), E()}},
      {"007", {I("007", 7.0), E()}},
      {"1.", {D("1.", 1.0), E()}},
      {"-0.25", {D("-0.25", -0.25), E()}},
      {".5", {P("."), I("5", 5.0), E()}},
      {"1e5", {I("1", 1.0), W("e5"), E()}},
      {"1.2.3", {D("1.2", 1.2), P("."), I("3", 3.0), E()}},
      {"1abc", {I("1", 1.0), W("abc"), E()}},
      {"+1", {P("+"), I("1", 1.0), E()}},
      {"9007199254740993", {I("9007199254740993", 9007199254740992.0), E()}},
      {"0.1", {D("0.1", 0.1), E()}},
      {"\"a#b\"", {S("a#b"), E()}},
      {"\"\"", {S(""), E()}},
      {"\"a\\\"b", {S("a\\"), W("b"), E()}},
      {"\"line\nbreak\"", {S("line\nbreak"), E()}},
      {"a # rest\nb", {W("a"), W("b"), E()}},
      {"a # no line feed at the end", {W("a"), E()}},
      {"a#b\rc\nd", {W("a"), W("d"), E()}},  // only a line feed ends a comment
      {"$q", {P("$"), W("q"), E()}},
      {"_x1 y_2", {W("_x1"), W("y_2"), E()}},
      {"caf\xC3\xA9s", {W("caf"), P("\xC3"), P("\xA9"), W("s"), E()}},
      {"\"caf\xC3\xA9\"", {S("caf\xC3\xA9"), E()}},
      {std::string("a\0b", 3), {W("a"), P(std::string(1, '\0')), W("b"), E()}},
      {"\x01\x7F\xFF", {P("\x01"), P("\x7F"), P("\xFF"), E()}},
      {"seek SEEK and", {W("seek"), W("SEEK"), W("and"), E()}},
      {"[1,2]", {P("["), I("1", 1.0), P(","), I("2", 2.0), P("]"), E()}},
      {"yield;;", {W("yield"), P(";"), P(";"), E()}},
  };
  for (const Case& c : cases) {
    const auto got = tokenize(c.input);
    EXPECT_EQ(got, c.expect) << "input: " << c.input << "\n got: " << show(got);
  }
}

TEST(Tokenizer, UnterminatedStringIsTheRootError) {
  for (const std::string input : {"\"", "a \"b", "\"ok\" \"", "x = \"abc\\\" \""}) {
    try {
      tokenize(input);
      ADD_FAILURE() << input;
    } catch (const ParseError&) {
      ADD_FAILURE() << "must not be a ParseError: " << input;
    } catch (const TulvoError& e) {
      EXPECT_STREQ(e.what(), "TQL: unterminated string literal");
    }
  }
}

TEST(Tokenizer, NumbersOutOfDoubleRange) {
  // The first two overflow through 400 digits, the third is 1e-401, below the smallest subnormal
  // double, and the last passes the maximum of about 1.8e308 with its 309 digits.
  const std::vector<std::string> inputs = {
      std::string(400, '9'),
      "-" + std::string(400, '1'),
      "0." + std::string(400, '0') + "1",
      "x = " + std::string(309, '9') + ".5",
  };
  for (const std::string& input : inputs) {
    try {
      tokenize(input);
      ADD_FAILURE() << input.size();
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "stod");
    }
  }
  // Just inside the range: 308 digits, and zero written with many digits.
  const auto big = tokenize(std::string(308, '9'));
  EXPECT_EQ(big[0].kind, TokenKind::number);
  EXPECT_GT(big[0].number, 9.9e307);
  // Zero is the exact value here, so it must not be taken for an underflow like the 1e-401 above.
  EXPECT_EQ(tokenize("0." + std::string(400, '0'))[0].number, 0.0);
}

TEST(Tokenizer, EndTokenIsLastAndOnly) {
  for (const std::string input : {"", "a", "seek in v nearest [1] yield", "# x"}) {
    const auto ts = tokenize(input);
    // back() on an empty vector is undefined, so an empty result has to stop the test here.
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(ts.back(), Token{});
    for (std::size_t i = 0; i + 1 < ts.size(); ++i) {
      EXPECT_NE(ts[i].kind, TokenKind::end);
    }
  }
}

TEST(Tokenizer, NumbersIgnoreTheProcessLocale) {
  tulvo::test::CommaLocale comma;
  if (!comma.ok()) GTEST_SKIP() << "no locale with a decimal comma available";
  // A conversion that followed the locale would stop at the dot and read 2.5 as 2, or could take
  // 1,5 as one number.
  const auto ts = tokenize("2.5 -0.125 1,5");
  const std::vector<Token> expect = {D("2.5", 2.5), D("-0.125", -0.125),
                                     I("1", 1.0), P(","), I("5", 5.0), E()};
  EXPECT_EQ(ts, expect) << show(ts);
}

}  // namespace
}  // namespace tulvo::tql

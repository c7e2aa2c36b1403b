// The parser: statements built from text, and the exact message of every
// syntax error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "tql/filter_text_helpers.hpp"
#include "tulvo/tql.hpp"

namespace tulvo::tql {
namespace {

using tulvo::test::filter_text;

// Feeds text to parse() and checks the statement fields, filter shapes and error messages that
// come out. parse_as unwraps the Statement variant to the type a test expects, seek builds on it
// with a fixed head, and filter_text flattens a where tree so its grouping can be compared as a
// string. The later tests put tails behind whole statements, and the last drives Parser objects by
// hand, where every successful step leaves the position for the next one.
template <class T>
T parse_as(const std::string& text) {
  Statement s = parse(text);
  // An ASSERT cannot be used in a function that returns a value. On a mismatch this logs the index
  // that came out, and std::get below then throws and ends the test.
  EXPECT_TRUE(std::holds_alternative<T>(s)) << text << " gave index " << s.index();
  return std::get<T>(std::move(s));
}

// The clauses must bring their own yield, because the fixed head stops after the vector: "top 5
// yield" is parsed as "seek in v nearest [1] top 5 yield".
SearchStatement seek(const std::string& clauses) {
  return parse_as<SearchStatement>("seek in v nearest [1] " + clauses);
}

TEST(Parser, SeekExample) {
  const auto s = parse_as<SearchStatement>(
      "seek in products nearest $q top 10 where sku = \"A-1\" yield");
  EXPECT_EQ(s.vault, "products");
  // A $ reference fills binding with the name, without the $, and leaves literal empty. A written
  // vector does the reverse.
  EXPECT_EQ(s.query.binding, "q");
  EXPECT_TRUE(s.query.literal.empty());
  EXPECT_EQ(s.top, 10);
  EXPECT_EQ(filter_text(s.where), "sku='A-1'");
  EXPECT_FALSE(s.threshold);
  EXPECT_FALSE(s.rank_by);
  EXPECT_TRUE(s.projection.empty());
  // Pins seek as alternative 0 of the variant, so moving it among the statement types fails here.
  EXPECT_EQ(parse("seek in v nearest [1] yield").index(), 0u);
}

// Clauses may repeat in one statement. A second where replaces the first rather than being joined
// to it with "and", and a second top overwrites the earlier count.
TEST(Parser, SeekClausesReplaceEarlierOnes) {
  EXPECT_EQ(seek("top 5 top 7 yield").top, 7);
  EXPECT_EQ(filter_text(seek("where a = 1 where b = 2 yield").where), "b=i2");
  // The word distance stores nothing: after price the field stays price, and on its own it leaves
  // the field empty. A second field name does replace the first, as the a, b case below shows.
  EXPECT_EQ(seek("rank_by price rank_by distance yield").rank_by, "price");
  EXPECT_FALSE(seek("rank_by distance yield").rank_by);
  EXPECT_EQ(seek("rank_by a rank_by b yield").rank_by, "b");
  // The star empties the list collected so far, so an empty projection is also what a statement
  // without any project clause gives.
  EXPECT_TRUE(seek("project a, b project * yield").projection.empty());
  EXPECT_EQ(seek("project a, b, a yield").projection,
            (std::vector<std::string>{"a", "b", "a"}));
  // After project or a comma a name is due, so the first yield and where are read as field names.
  // The last yield has no comma before it and therefore ends the statement.
  EXPECT_EQ(seek("project * project yield, where yield").projection,
            (std::vector<std::string>{"yield", "where"}));
  EXPECT_EQ(seek("threshold 0.25 yield").threshold, 0.25);
  EXPECT_EQ(seek("threshold -3 yield").threshold, -3.0);
  const auto all = seek("yield");
  EXPECT_FALSE(all.top);
  EXPECT_TRUE(all.where.matches_all());
}

// A count drops its fraction toward zero and is then clamped to the int32 range. So -2.9 gives -2,
// not -3, and 2147483647.9 truncates to the maximum itself, while 3000000000 has to be clamped to
// it. Negative counts are kept as they are.
TEST(Parser, CountsTruncateAndClamp) {
  struct Case {
    const char* text;
    std::int32_t expect;
  };
  const Case cases[] = {
      {"2.9", 2},
      {"-2.9", -2},
      {"-1", -1},
      {"0", 0},
      {"2147483647", 2147483647},
      {"2147483647.9", 2147483647},
      {"3000000000", std::numeric_limits<std::int32_t>::max()},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"-3000000000", std::numeric_limits<std::int32_t>::min()},
  };
  // The same text goes through top, offset and limit, so the three clauses cannot drift apart in
  // how they convert a number.
  for (const Case& c : cases) {
    EXPECT_EQ(seek(std::string("top ") + c.text + " yield").top, c.expect) << c.text;
    const auto s = parse_as<ScanStatement>(std::string("scan in v offset ") + c.text +
                                           " limit " + c.text + " yield");
    EXPECT_EQ(s.offset, c.expect) << c.text;
    EXPECT_EQ(s.limit, c.expect) << c.text;
  }
}

TEST(Parser, VectorRefs) {
  // The $ and the name are separate tokens, which is why a space between them is accepted.
  const auto spaced = parse_as<SearchStatement>("seek in v nearest $ q yield");
  EXPECT_EQ(spaced.query.binding, "q");
  // An empty vector is legal to the parser and leaves both binding and literal empty, so an empty
  // literal alone does not mean that a binding was given.
  const auto empty = parse_as<SearchStatement>("seek in v nearest [] yield");
  EXPECT_TRUE(empty.query.binding.empty());
  EXPECT_TRUE(empty.query.literal.empty());
  const auto lit = parse_as<SearchStatement>("seek in v nearest [1, -2.5, 0.1] yield");
  EXPECT_EQ(lit.query.literal, (std::vector<float>{1.0f, -2.5f, 0.1f}));
  EXPECT_TRUE(lit.query.binding.empty());
}

// A component too large for a float is not an error: it becomes an infinity that keeps its sign.
TEST(Parser, VectorNumbersRoundToNearestFloat) {
  const float kMax = std::numeric_limits<float>::max();
  const float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    float expect;
  };
  // 2^24 + 1 ties to the even 2^24; FLT_MAX written out; 2^128 - 2^103 is
  // the midpoint between FLT_MAX and 2^128 and rounds (to even) up to
  // infinity; a value below the midpoint stays FLT_MAX.
  const Case cases[] = {
      {"16777217", 16777216.0f},
      {"340282346638528859811704183484516925440", kMax},
      {"-340282346638528859811704183484516925440", -kMax},
      {"340282356779733661637539395458142568448", kInf},
      {"-340282356779733661637539395458142568448", -kInf},
      {"340282356779733600000000000000000000000", kMax},
      {"1000000000000000000000000000000000000000000", kInf},
  };
  for (const Case& c : cases) {
    const auto s = parse_as<InsertStatement>(std::string("place in v vector [") +
                                             c.text + "]");
    // Must stop the test on failure, since the next line reads element 0.
    ASSERT_EQ(s.vector.size(), 1u);
    // Exact equality is intended: a tolerance would accept a neighbouring float, and the point is
    // which of two neighbours was chosen.
    EXPECT_EQ(s.vector[0], c.expect) << c.text;
  }
}

// A decimal point decides the type: 5 is an integer, while 5.0 and "1." are doubles. Large
// integers come out rounded to the nearest double, so 9007199254740993, which is 2^53 + 1, gives
// 2^53. Values beyond the int64 range are clamped to its ends, and -0 is plain integer 0.
TEST(Parser, ValueLiterals) {
  struct Case {
    const char* text;
    PayloadValue expect;
  };
  const Case cases[] = {
      {"5", std::int64_t{5}},
      {"5.0", 5.0},
      {"-3", std::int64_t{-3}},
      {"-0", std::int64_t{0}},
      {"1.", 1.0},
      {"true", true},
      {"false", false},
      {"\"x y\"", std::string("x y")},
      {"\"\"", std::string("")},
      {"9007199254740993", std::int64_t{9007199254740992}},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    const auto s = seek(std::string("where n = ") + c.text + " yield");
    // The root is dereferenced right after this, so a null one has to end the test.
    ASSERT_TRUE(s.where.root) << c.text;
    EXPECT_EQ(s.where.root->value, c.expect) << c.text;
    // Comparing the index as well makes a wrong type plain in the log, for example an integer 5
    // where the double 5.0 was due.
    EXPECT_EQ(s.where.root->value.index(), c.expect.index()) << c.text;
  }
}

// "not" binds tighter than "and", and "and" tighter than "or", while equal operators group to the
// left. So "a = 1 or b = 2 and c = 3" has the "and" as the right child of the "or", and three
// terms joined by "and" nest as and(and(1, 2), 3).
TEST(Parser, FilterExpressions) {
  struct Case {
    const char* text;
    const char* expect;
  };
  // Parentheses shape the tree but leave no node, so ((a = 1)) is a bare comparison. Words such as
  // and or where serve as field names when they stand where a field is due. A set keeps its order
  // and its duplicates, and may be empty.
  const Case cases[] = {
      {"a = 1 or b = 2 and c = 3", "or(a=i1, and(b=i2, c=i3))"},
      {"not a = 1 and b = 2", "and(not(a=i1), b=i2)"},
      {"(a = 1 or b = 2) and c = 3", "and(or(a=i1, b=i2), c=i3)"},
      {"a = 1 and b = 2 and c = 3", "and(and(a=i1, b=i2), c=i3)"},
      {"a = 1 or b = 2 or c = 3", "or(or(a=i1, b=i2), c=i3)"},
      {"not not a = 1", "not(not(a=i1))"},
      {"not (a = 1 or b != 2)", "not(or(a=i1, b!=i2))"},
      {"a < 1 and a <= 2 and a > 3 and a >= 4",
       "and(and(and(a<i1, a<=i2), a>i3), a>=i4)"},
      {"x in []", "x in []"},
      {"x in [1, \"s\", true, 2.5, 1]", "x in [i1,'s',true,d2.500000,i1]"},
      {"title contains \"lo\"", "title contains 'lo'"},
      {"and = 1", "and=i1"},
      {"where = \"yield\"", "where='yield'"},
      {"x>-5", "x>i-5"},
      {"((a = 1))", "a=i1"},
  };
  for (const Case& c : cases) {
    const auto s = seek(std::string("where ") + c.text + " yield");
    EXPECT_EQ(filter_text(s.where), c.expect) << c.text;
  }
}

TEST(Parser, ScanFetchPlaceErase) {
  const auto scan = parse_as<ScanStatement>("scan in v yield");
  EXPECT_EQ(scan.vault, "v");
  EXPECT_TRUE(scan.where.matches_all());
  EXPECT_FALSE(scan.offset);
  EXPECT_FALSE(scan.limit);
  // Scan clauses come in any order here, and a repeated one replaces the earlier: limit 3 gives
  // way to limit 4.
  const auto scan2 = parse_as<ScanStatement>(
      "scan in docs limit 3 where a = 1 offset 2 limit 4 yield");
  EXPECT_EQ(scan2.offset, 2);
  EXPECT_EQ(scan2.limit, 4);
  EXPECT_EQ(filter_text(scan2.where), "a=i1");

  // The id is taken as any string. Its form is not judged by the parser.
  const auto fetch = parse_as<FetchStatement>("fetch from v id \"not-an-id\" yield");
  EXPECT_EQ(fetch.vault, "v");
  EXPECT_EQ(fetch.id, "not-an-id");

  // For a repeated data key the first value wins, so "a" stays 1, unlike repeated clauses, where
  // the later one counts. An empty key is accepted, and the statement ends without a yield.
  const auto place = parse_as<InsertStatement>(
      "place in v vector [1, 2] data {\"a\": 1, \"b\": \"x\", \"a\": 2, \"\": true, "
      "\"f\": 0.5}");
  EXPECT_EQ(place.vault, "v");
  EXPECT_EQ(place.vector, (std::vector<float>{1.0f, 2.0f}));
  const Payload expect{{"a", PayloadValue{std::int64_t{1}}},
                       {"b", PayloadValue{std::string("x")}},
                       {"", PayloadValue{true}},
                       {"f", PayloadValue{0.5}}};
  EXPECT_EQ(place.data, expect);
  EXPECT_TRUE(parse_as<InsertStatement>("place in v vector [1] data {}").data.empty());
  const auto bare = parse_as<InsertStatement>("place in v vector []");
  EXPECT_TRUE(bare.vector.empty());
  EXPECT_TRUE(bare.data.empty());

  const auto erase = parse_as<DeleteStatement>("erase from v id \"x\"");
  EXPECT_EQ(erase.vault, "v");
  EXPECT_EQ(erase.id, "x");
  // Keywords may name vaults.
  EXPECT_EQ(parse_as<ScanStatement>("scan in yield yield").vault, "yield");
}

TEST(Parser, ErrorMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Ends in a space so that a clause can be appended directly. On its own it is also a case, a
  // seek cut off before yield.
  const std::string S = "seek in v nearest [1] ";
  const std::string W = S + "where ";
  const std::string pfx = "TQL: ";
  // Several messages follow from how the text splits into tokens. "==" is one token and so an
  // unknown comparator, but "=>" is read as "=" followed by ">", which is no value. "-2" is a
  // single number, so "[1 -2]" lacks a comma and the list is expected to close, while "- 1" is no
  // number at all. In "project a, yield" the yield is taken as a field name, which leaves the
  // statement without its end.
  const std::vector<Case> cases = {
      {"", "expected a statement keyword, got ''"},
      {"   # nothing", "expected a statement keyword, got ''"},
      {"SEEK in v nearest [1] yield", "expected a statement keyword, got 'SEEK'"},
      {"\"seek\" in v", "expected a statement keyword, got 'seek'"},
      {"5 seek", "expected a statement keyword, got '5'"},
      {"[", "expected a statement keyword, got '['"},
      {"seek v", "expected 'in'"},
      {"seek in 5", "expected an identifier"},
      {"seek in v near [1]", "expected 'nearest'"},
      {"seek in v nearest q yield", "expected '['"},
      {"seek in v nearest $1 yield", "expected an identifier"},
      {"seek in v nearest $", "expected an identifier"},
      {S, "expected 'yield'"},
      {S + "top 3", "expected 'yield'"},
      {S + "5 yield", "unexpected token '5' in seek"},
      {S + "bogus yield", "unexpected token 'bogus' in seek"},
      {S + "\"str\" yield", "unexpected token 'str' in seek"},
      {S + ", yield", "unexpected token ',' in seek"},
      {S + "top 3; yield", "unexpected token ';' in seek"},
      {S + "Yield", "unexpected token 'Yield' in seek"},
      {S + "top yield", "expected a number"},
      {S + "top \"3\" yield", "expected a number"},
      {S + "threshold x yield", "expected a number"},
      {S + "rank_by 5 yield", "expected an identifier"},
      {S + "project 5 yield", "expected an identifier"},
      {S + "project a, 5 yield", "expected an identifier"},
      {S + "project a, yield", "expected 'yield'"},
      {"seek in v nearest [1 -2] yield", "expected ']'"},
      {"seek in v nearest [1, 2,] yield", "expected a number"},
      {"seek in v nearest [- 1] yield", "expected a number"},
      {"seek in v nearest [x] yield", "expected a number"},
      {"seek in v nearest [1", "expected ']'"},
      {W + "flag = TRUE yield", "expected a value literal"},
      {W + "flag = True yield", "expected a value literal"},
      {W + "a == 1 yield", "unknown comparator '=='"},
      {W + "a => 1 yield", "expected a value literal"},
      {W + "a <> 1 yield", "expected a value literal"},
      {W + "a ! 1 yield", "unknown comparator '!'"},
      {W + "a ( 1 yield", "unknown comparator '('"},
      {W + "a \xC3\xA9 1 yield", "unknown comparator '\xC3'"},
      {W + "x in (1) yield", "expected '['"},
      {W + "x in [1,] yield", "expected a value literal"},
      {W + "x in [1 2] yield", "expected ']'"},
      {W + "x in [1", "expected ']'"},
      {W + "title contains 5 yield", "expected a string literal"},
      {W + "5 = x yield", "expected an identifier"},
      {W + "a = 1 and", "expected an identifier"},
      {W + "a = 1 or", "expected an identifier"},
      {W + "not = 1 yield", "expected an identifier"},
      {W + "a 5 yield", "expected a comparator"},
      {W + "a b yield", "expected a comparator"},
      {W + "a", "expected a comparator"},
      {W + "(a = 1 yield", "expected ')'"},
      {W + "in in [or] yield", "expected a value literal"},
      {"scan in v top 5 yield", "unexpected token 'top' in scan"},
      {"scan in v", "expected 'yield'"},
      {"scan in v 5", "unexpected token '5' in scan"},
      {"scan in v; yield", "unexpected token ';' in scan"},
      {"scan in v offset x yield", "expected a number"},
      {"scan in v limit yield", "expected a number"},
      {"scan v", "expected 'in'"},
      {"fetch from v id 12 yield", "expected a string literal"},
      {"fetch in v", "expected 'from'"},
      {"fetch from v \"x\" yield", "expected 'id'"},
      {"fetch from v id \"x\"", "expected 'yield'"},
      {"fetch from v id \"x\" now", "expected 'yield'"},
      {"fetch from v id \"x\";", "expected 'yield'"},
      {"place in v [1]", "expected 'vector'"},
      {"place in v vector 1", "expected '['"},
      {"place in v vector [1] data [", "expected '{'"},
      {"place in v vector [1] data {\"a\": 1,}", "expected a string literal"},
      {"place in v vector [1] data {a: 1}", "expected a string literal"},
      {"place in v vector [1] data {1: 1}", "expected a string literal"},
      {"place in v vector [1] data {\"a\" 1}", "expected ':'"},
      {"place in v vector [1] data {\"a\": x}", "expected a value literal"},
      {"place in v vector [1] data {\"a\": 1 \"b\": 2}", "expected '}'"},
      {"place in v vector [1] data {\"a\": 1", "expected '}'"},
      {"erase v", "expected 'from'"},
      {"erase from v id x", "expected a string literal"},
      {"erase from v \"x\"", "expected 'id'"},
  };
  for (const Case& c : cases) {
    try {
      parse(c.text);
      // Reached only when nothing was thrown. It records the failure and lets the loop go on to
      // the remaining cases.
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.what(), pfx + c.message) << c.text;
    }
  }
}

// What may follow a complete statement: white space, comments and one ";".
// Anything else is refused at its first token, so a clause written after
// "yield" (or after the end of an insert or delete) cannot be dropped
// unseen. Every statement kind is tried ending in each of its optional
// parts.
TEST(Parser, NothingButOneSemicolonFollowsAStatement) {
  // Every entry must parse on its own, since the loop below first parses it without a tail to
  // learn its kind.
  const std::vector<std::string> statements = {
      "seek in docs nearest [1, 0] yield",
      "seek in docs nearest $q yield",
      "seek in docs nearest [1, 0] where tenant = \"a\" yield",
      "seek in docs nearest [1, 0] where a = 1 and (b = 2 or not c in [3]) yield",
      "seek in docs nearest [1, 0] top 10 yield",
      "seek in docs nearest [1, 0] threshold 0.5 yield",
      "seek in docs nearest [1, 0] rank_by price yield",
      "seek in docs nearest [1, 0] rank_by distance yield",
      "seek in docs nearest [1, 0] project a, b yield",
      "seek in docs nearest [1, 0] project * yield",
      "seek in docs nearest [] top 3 where t contains \"x\" project a yield",
      "fetch from docs id \"x\" yield",
      "scan in docs yield",
      "scan in docs where tenant = \"a\" yield",
      "scan in docs offset 1 yield",
      "scan in docs limit 2 yield",
      "scan in docs where a = 1 offset 1 limit 2 yield",
      "place in docs vector [1, 0]",
      "place in docs vector []",
      "place in docs vector [1, 0] data {}",
      "place in docs vector [1, 0] data {\"k\": 1, \"s\": \"v\"}",
      "erase from docs id \"x\"",
  };
  // Each tail with the text of the token it is refused at; nullptr: accepted.
  // The text is the token's own, as in the parser's other messages: a string
  // without its quotes, a number as written, one byte of a split letter.
  struct Tail {
    std::string text;
    const char* refused_at;
  };
  // Tails that begin with a word start with a space or a semicolon, as they would otherwise fuse
  // with the statement's last word, for example into "yieldyield". The doubled data is refused at
  // a token reading "data" for every statement, whether at the first or the second one.
  const std::vector<Tail> tails = {
      {"", nullptr},
      {"   \t\n", nullptr},
      {" # a comment", nullptr},
      {";", nullptr},
      {" ;", nullptr},
      {" ; # a comment\n  ", nullptr},
      {"\n;\n\n", nullptr},
      {" yield", "yield"},
      {" where tenant = \"a\"", "where"},
      {" top 10", "top"},
      {" data {} data {}", "data"},  // an insert without data takes the first
      {" erase from docs id \"x\" garbage )))", "erase"},
      {" ;;", ";"},
      {" ; ;", ";"},
      {"; yield", "yield"},
      {" ; # c\n x", "x"},
      {" \"tenant\"", "tenant"},
      {" \"\"", ""},
      {" -2.50", "-2.50"},
      {" 007", "007"},
      {" ==", "=="},
      {" )", ")"},
      {" , a", ","},
      {" $q", "$"},
      {" \xC3\xA9", "\xC3"},
  };
  for (const std::string& statement : statements) {
    const std::size_t kind = parse(statement).index();
    for (const Tail& tail : tails) {
      const std::string text = statement + tail.text;
      if (tail.refused_at == nullptr) {
        // An accepted tail must leave the statement kind unchanged. The fields are not compared
        // here.
        EXPECT_EQ(parse(text).index(), kind) << text;
        // Accepted tails must not go on to the code below, which builds a std::string from
        // refused_at, and that is undefined for a null pointer.
        continue;
      }
      try {
        parse(text);
        ADD_FAILURE() << "parsed: " << text;
      } catch (const ParseError& e) {
        EXPECT_EQ(e.what(), "TQL: unexpected token '" + std::string(tail.refused_at) +
                                "' after the statement")
            << text;
      }
    }
  }
}

TEST(Parser, TokenizerFailuresKeepTheirClasses) {
  // A complete statement followed by an unterminated string still fails.
  try {
    // The statement is complete before the open quote, so this shows that text after yield is
    // still tokenized and its errors reported.
    parse("seek in v nearest [1] yield \"open");
    ADD_FAILURE();
  } catch (const ParseError&) {
    // The ParseError handler has to stand before the TulvoError one: ParseError derives from it,
    // so the base handler would otherwise catch both and hide a wrong class.
    ADD_FAILURE() << "must be TulvoError itself";
  } catch (const TulvoError& e) {
    EXPECT_STREQ(e.what(), "TQL: unterminated string literal");
  }
  // Four hundred digits exceed the range of a double, which ends near 1.8e308. The standard
  // exception reaches the caller as it is, not turned into a ParseError.
  EXPECT_THROW(parse("scan in v yield " + std::string(400, '7')), std::out_of_range);
  // Every parse error is a TulvoError.
  EXPECT_THROW(parse("nope"), TulvoError);
}

TEST(Parser, ParserStepsOnTheirOwn) {
  // parse_expression stops at the first token that cannot continue the filter, so yield is still
  // there for the next call.
  Parser p(tokenize("a = 1 and b in [2] yield"));
  EXPECT_EQ(filter_text(p.parse_expression()), "and(a=i1, b in [i2])");
  p.expect_keyword("yield");
  // At the end token no step advances: the same error repeats.
  EXPECT_THROW(p.expect_identifier(), ParseError);
  // The repeat is the point: a failed step at the end must neither move past the last token nor
  // change the outcome.
  EXPECT_THROW(p.expect_identifier(), ParseError);

  // parse_primary reads one primary and leaves what follows.
  Parser r(tokenize("not a = 1 and b = 2"));
  // "not" takes just the one comparison after it, so the "and" stays unread, where
  // parse_expression would have gone on to join both sides.
  EXPECT_EQ(filter_text(r.parse_primary()), "not(a=i1)");
  r.expect_keyword("and");
  Parser g(tokenize("(a = 1 or b = 2) and c = 3"));
  // A group counts as one primary and its closing parenthesis is consumed with it, so "and" is
  // next.
  EXPECT_EQ(filter_text(g.parse_primary()), "or(a=i1, b=i2)");
  r.expect_keyword("b");
  // The next token is "=", so asking for a keyword here fails.
  EXPECT_THROW(r.expect_keyword("x"), ParseError);
  // Still at its own "and" although r has moved on meanwhile: each Parser keeps its own position.
  g.expect_keyword("and");

  // One token list read by three different steps in turn, each of which must stop exactly where
  // the next begins. After x only the end is left, so asking for ")" fails.
  Parser q(tokenize("[1, 2] \"s\" x"));
  EXPECT_EQ(q.parse_vector_literal(), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(q.parse_value(), PayloadValue{std::string("s")});
  EXPECT_EQ(q.expect_identifier(), "x");
  try {
    q.expect_punct(')');
    ADD_FAILURE();
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "TQL: expected ')'");
  }
}

}  // namespace
}  // namespace tulvo::tql

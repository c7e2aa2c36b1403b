// The TQL parser: descent over the token list with one token of lookahead.
// Statements and clauses are read by plain member steps; filter expressions
// by an explicit-stack machine, so neither nesting nor long "and"/"or" chains
// deepen the call stack. Nesting ("(" and "not") is capped; chains are not, as
// the filter trees they build are walked and destroyed without recursion.
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "to_float.hpp"
#include "tulvo/tql.hpp"

namespace tulvo::tql {
namespace {

[[noreturn]] void fail(std::string message) { throw ParseError(message); }

// Truncation toward zero, clamped to the target's range. The tokenizer only
// yields finite numbers; a hand-built token holding NaN gives 0 rather than
// an undefined conversion.
std::int32_t to_i32(double d) noexcept {
  if (std::isnan(d)) return 0;
  constexpr double kMax = 2147483647.0;
  constexpr double kMin = -2147483648.0;
  if (d >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (d <= kMin) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

std::int64_t to_i64(double d) noexcept {
  if (std::isnan(d)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::optional<Comparator> comparator_of(const std::string& text) noexcept {
  if (text == "=") return Comparator::eq;
  if (text == "!=") return Comparator::ne;
  if (text == "<") return Comparator::lt;
  if (text == "<=") return Comparator::le;
  if (text == ">") return Comparator::gt;
  if (text == ">=") return Comparator::ge;
  return std::nullopt;
}

}  // namespace

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  // Keeps current() valid even for a hand-built list without an end token.
  if (tokens_.empty() || tokens_.back().kind != TokenKind::end) {
    tokens_.emplace_back();
  }
}

const Token& Parser::advance() noexcept {
  const Token& t = tokens_[pos_];
  if (t.kind != TokenKind::end) ++pos_;
  return t;
}

bool Parser::at_word(std::string_view text) const noexcept {
  return current().kind == TokenKind::word && current().text == text;
}

bool Parser::at_punct(std::string_view text) const noexcept {
  return current().kind == TokenKind::punct && current().text == text;
}

std::string Parser::expect_identifier() {
  if (current().kind != TokenKind::word) fail("TQL: expected an identifier");
  return advance().text;
}

void Parser::expect_keyword(std::string_view keyword) {
  if (!at_word(keyword)) {
    fail("TQL: expected '" + std::string(keyword) + "'");
  }
  advance();
}

void Parser::expect_punct(char c) {
  const char text[2] = {c, '\0'};
  if (!at_punct(std::string_view(text, 1))) {
    fail("TQL: expected '" + std::string(1, c) + "'");
  }
  advance();
}

double Parser::expect_number() {
  if (current().kind != TokenKind::number) fail("TQL: expected a number");
  return advance().number;
}

std::string Parser::expect_string() {
  if (current().kind != TokenKind::string) {
    fail("TQL: expected a string literal");
  }
  return advance().text;
}

PayloadValue Parser::parse_value() {
  const Token& t = current();
  switch (t.kind) {
    case TokenKind::string:
      return PayloadValue{advance().text};
    case TokenKind::number: {
      const Token& num = advance();
      if (num.is_integer) return PayloadValue{to_i64(num.number)};
      return PayloadValue{num.number};
    }
    case TokenKind::word:
      if (t.text == "true") {
        advance();
        return PayloadValue{true};
      }
      if (t.text == "false") {
        advance();
        return PayloadValue{false};
      }
      break;
    default:
      break;
  }
  fail("TQL: expected a value literal");
}

std::vector<float> Parser::parse_vector_literal() {
  expect_punct('[');
  std::vector<float> out;
  if (at_punct("]")) {
    advance();
    return out;
  }
  for (;;) {
    out.push_back(detail::to_float(expect_number()));
    if (at_punct(",")) {
      advance();
      continue;
    }
    if (at_punct("]")) {
      advance();
      return out;
    }
    fail("TQL: expected ']'");
  }
}

void Parser::check_depth(int depth) const {
  if (depth > kMaxExpressionDepth) {
    fail("TQL: filter expression nested deeper than " +
         std::to_string(kMaxExpressionDepth) + " levels");
  }
}

Filter Parser::parse_leaf() {
  if (current().kind != TokenKind::word) fail("TQL: expected an identifier");
  std::string field = advance().text;

  if (current().kind == TokenKind::punct) {
    // Consumed even when it is not a comparator.
    const std::string& text = advance().text;
    const auto op = comparator_of(text);
    if (!op) fail("TQL: unknown comparator '" + text + "'");
    PayloadValue value = parse_value();
    return Filter::compare(std::move(field), *op, std::move(value));
  }
  if (at_word("in")) {
    advance();
    expect_punct('[');
    std::vector<PayloadValue> values;
    if (at_punct("]")) {
      advance();
      return Filter::in_set(std::move(field), std::move(values));
    }
    for (;;) {
      values.push_back(parse_value());
      if (at_punct(",")) {
        advance();
        continue;
      }
      if (at_punct("]")) {
        advance();
        return Filter::in_set(std::move(field), std::move(values));
      }
      fail("TQL: expected ']'");
    }
  }
  if (at_word("contains")) {
    advance();
    std::string needle = expect_string();
    return Filter::has_substring(std::move(field), std::move(needle));
  }
  fail("TQL: expected a comparator");
}

namespace {

// Operators read whose right-hand side is not finished yet. "not" binds
// tighter than "and", "and" tighter than "or"; "(" is a barrier that no
// operator reaches past: only its ")" removes it.
enum class PendingOp : std::uint8_t { negate, conjoin, disjoin, group };

int precedence(PendingOp op) noexcept {
  switch (op) {
    case PendingOp::negate: return 3;
    case PendingOp::conjoin: return 2;
    case PendingOp::disjoin: return 1;
    case PendingOp::group: return 0;
  }
  return 0;
}

}  // namespace

// The grammar (expression := conjunction {"or" conjunction}, conjunction :=
// primary {"and" primary}, primary := "not" primary | "(" expression ")" |
// leaf) read with explicit operator and operand stacks instead of recursion,
// so the call stack stays flat however deep the nesting. Tokens are consumed
// and errors raised in the same order as a recursive descent would.
//
// `single_primary` stops after one primary (parse_primary); otherwise the
// whole expression is read. Nesting is checked as it opens: every "not" and
// "(" still pending around the current operand counts one level, as it would
// count one nested primary in a recursive descent. "and"/"or" links nest
// nothing: left association folds a chain into the subtree on the left as
// it is read, so a chain of any length keeps both stacks short.
//
// Each round of the outer loop reads one operand in three phases: its
// prefix of "not" and "(", its leaf, then whatever follows it (an operator,
// a ")" or the end), reducing the pending operators that bind tighter.
Filter Parser::parse_filter(bool single_primary) {
  // Finished subtrees waiting to become operands, innermost (most recent)
  // last.
  std::vector<Filter> subtrees;
  // Operators waiting for their right-hand side, innermost last.
  std::vector<PendingOp> pending;
  // The negate and group entries of `pending`: the nesting levels around
  // the operand being read.
  int wrapping_levels = 0;
  // The group entries of `pending`: "(" still waiting for their ")".
  int open_groups = 0;

  // Applies the innermost pending operator to the subtrees it takes: "not"
  // to the last one, "and"/"or" to the last two.
  auto apply_innermost = [&] {
    const PendingOp op = pending.back();
    pending.pop_back();
    if (op == PendingOp::negate) {
      --wrapping_levels;
      subtrees.back() = Filter::not_(subtrees.back());
      return;
    }
    const Filter right = std::move(subtrees.back());
    subtrees.pop_back();
    Filter& left = subtrees.back();
    left = op == PendingOp::conjoin ? left.and_(right) : left.or_(right);
  };

  for (;;) {
    // Phase 1, the operand's prefix: each "not" or "(" wraps what follows in
    // one more level, checked before it is consumed.
    for (;;) {
      const bool negation = at_word("not");
      if (!negation && !at_punct("(")) break;
      check_depth(wrapping_levels + 1);
      advance();
      pending.push_back(negation ? PendingOp::negate : PendingOp::group);
      ++wrapping_levels;
      if (!negation) ++open_groups;
    }
    // Phase 2, the operand itself: every operand ends in a leaf.
    subtrees.push_back(parse_leaf());

    // Phase 3, after the operand. A "not" takes only the operand just
    // finished, so it is applied at once; then an operator continues the
    // expression, or the expression (or the innermost group) ends here.
    for (;;) {
      while (!pending.empty() && pending.back() == PendingOp::negate) apply_innermost();
      if (single_primary && open_groups == 0) return std::move(subtrees.back());
      const bool conjunction = at_word("and");
      if (conjunction || at_word("or")) {
        advance();
        const PendingOp op = conjunction ? PendingOp::conjoin : PendingOp::disjoin;
        // Left associative: what binds at least as tightly is complete now.
        while (!pending.empty() && precedence(pending.back()) >= precedence(op)) {
          apply_innermost();
        }
        pending.push_back(op);
        break;  // the next operand follows
      }
      if (open_groups == 0) {
        // The end of the whole expression: everything pending is complete.
        while (!pending.empty()) apply_innermost();
        return std::move(subtrees.back());
      }
      // The innermost group's expression ends here: it must close, and the
      // group then stands as one finished operand of what surrounds it.
      while (pending.back() != PendingOp::group) apply_innermost();
      expect_punct(')');
      pending.pop_back();
      --wrapping_levels;
      --open_groups;
    }
  }
}

Filter Parser::parse_primary() { return parse_filter(true); }
Filter Parser::parse_expression() { return parse_filter(false); }

// The clause loop of seek and scan. Where a clause may start: the end token
// fails (the statement is missing its "yield"), "yield" ends the statement,
// "where" reads an expression into `where`, and any other word is offered to
// `read_clause`, which reads its own clauses and returns false, consuming
// nothing, for a word that starts none. A non-word, or a word that starts no
// clause, is an unexpected token of `statement`.
template <class ReadClause>
void Parser::parse_clauses(std::string_view statement, Filter& where, ReadClause read_clause) {
  for (;;) {
    const Token& t = current();
    if (t.kind == TokenKind::end) fail("TQL: expected 'yield'");
    if (t.kind == TokenKind::word) {
      if (t.text == "yield") {
        advance();
        return;
      }
      if (t.text == "where") {
        advance();
        where = parse_expression();
        continue;
      }
      if (read_clause(t.text)) continue;
    }
    fail("TQL: unexpected token '" + t.text + "' in " + std::string(statement));
  }
}

SearchStatement Parser::parse_seek() {
  SearchStatement s;
  expect_keyword("seek");
  expect_keyword("in");
  s.vault = expect_identifier();
  expect_keyword("nearest");
  if (at_punct("$")) {
    advance();
    s.query.binding = expect_identifier();
  } else {
    s.query.literal = parse_vector_literal();
  }
  parse_clauses("seek", s.where, [&](const std::string& word) {
    if (word == "top") {
      advance();
      s.top = to_i32(expect_number());
    } else if (word == "threshold") {
      advance();
      s.threshold = expect_number();
    } else if (word == "rank_by") {
      advance();
      std::string name = expect_identifier();
      // Ranking by distance is the natural order: it keeps what was set.
      if (name != "distance") s.rank_by = std::move(name);
    } else if (word == "project") {
      advance();
      if (at_punct("*")) {
        advance();
        s.projection.clear();
      } else {
        std::vector<std::string> names;
        names.push_back(expect_identifier());
        while (at_punct(",")) {
          advance();
          names.push_back(expect_identifier());
        }
        s.projection = std::move(names);
      }
    } else {
      return false;
    }
    return true;
  });
  return s;
}

FetchStatement Parser::parse_fetch() {
  FetchStatement s;
  expect_keyword("fetch");
  expect_keyword("from");
  s.vault = expect_identifier();
  expect_keyword("id");
  s.id = expect_string();
  expect_keyword("yield");
  return s;
}

ScanStatement Parser::parse_scan() {
  ScanStatement s;
  expect_keyword("scan");
  expect_keyword("in");
  s.vault = expect_identifier();
  parse_clauses("scan", s.where, [&](const std::string& word) {
    if (word == "offset") {
      advance();
      s.offset = to_i32(expect_number());
    } else if (word == "limit") {
      advance();
      s.limit = to_i32(expect_number());
    } else {
      return false;
    }
    return true;
  });
  return s;
}

Payload Parser::parse_data_object() {
  expect_punct('{');
  Payload data;
  if (at_punct("}")) {
    advance();
    return data;
  }
  for (;;) {
    std::string key = expect_string();
    expect_punct(':');
    PayloadValue value = parse_value();
    data.emplace(std::move(key), std::move(value));  // a repeated key keeps the first
    if (at_punct(",")) {
      advance();
      continue;
    }
    if (at_punct("}")) {
      advance();
      return data;
    }
    fail("TQL: expected '}'");
  }
}

InsertStatement Parser::parse_place() {
  InsertStatement s;
  expect_keyword("place");
  expect_keyword("in");
  s.vault = expect_identifier();
  expect_keyword("vector");
  s.vector = parse_vector_literal();
  if (at_word("data")) {
    advance();
    s.data = parse_data_object();
  }
  return s;
}

DeleteStatement Parser::parse_erase() {
  DeleteStatement s;
  expect_keyword("erase");
  expect_keyword("from");
  s.vault = expect_identifier();
  expect_keyword("id");
  s.id = expect_string();
  return s;
}

Statement Parser::parse_statement() {
  const Token& t = current();
  if (t.kind == TokenKind::word) {
    if (t.text == "seek") return parse_seek();
    if (t.text == "fetch") return parse_fetch();
    if (t.text == "scan") return parse_scan();
    if (t.text == "place") return parse_place();
    if (t.text == "erase") return parse_erase();
  }
  fail("TQL: expected a statement keyword, got '" + t.text + "'");
}

// A token after the statement is refused rather than skipped: a clause
// written after "yield" (a filter, a limit) would otherwise be dropped
// without a word, and the statement would run wider than the text says.
// One final ";" is let through for callers used to ending statements so.
void Parser::expect_end_of_text() {
  if (at_punct(";")) advance();
  if (current().kind != TokenKind::end) {
    fail("TQL: unexpected token '" + current().text + "' after the statement");
  }
}

Statement parse(std::string_view text) {
  Parser parser(tokenize(text));
  Statement statement = parser.parse_statement();
  parser.expect_end_of_text();
  return statement;
}

}  // namespace tulvo::tql

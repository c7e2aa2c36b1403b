// TQL, the query language: the tokenizer, the five statement records, the
// parser that turns one statement's text into a tql::Statement, and the
// executor that runs a statement against a database.
//
// Thread safety: tokenize and parse are pure functions of their input and may
// run on any number of threads at once. A Parser object is used by one thread.
// Statements are plain values; the filters inside them share immutable nodes.
// The executor keeps no state and takes no lock of its own: the database's
// vault lookup and each vault operation lock for themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tulvo/core.hpp"
#include "tulvo/filter.hpp"
#include "tulvo/storage.hpp"

namespace tulvo::tql {

// Every syntax error the parser finds. (The tokenizer raises TulvoError for
// an unterminated string and std::out_of_range for a number beyond double.)
class ParseError : public TulvoError {
 public:
  using TulvoError::TulvoError;
};

// ---------------------------------------------------------------- tokens

enum class TokenKind : std::int32_t {
  word = 0,
  number = 1,
  string = 2,
  punct = 3,
  end = 4,
};

struct Token {
  TokenKind kind = TokenKind::end;
  std::string text;        // word, number as written, string body, punctuation
  double number = 0.0;     // value of a number token, else 0
  bool is_integer = false; // number token written without '.'
  friend bool operator==(const Token&, const Token&) = default;
};

// Classifies bytes only (no keywords, no grammar). The result always ends in
// exactly one end token. Numbers are read independently of the process
// locale. Throws TulvoError "TQL: unterminated string literal" and
// std::out_of_range "stod" (a number that overflows or underflows a double).
std::vector<Token> tokenize(std::string_view text);

// ---------------------------------------------------------------- statements

// Exactly one of the two is filled by the parser, except that the literal
// "[]" leaves both empty.
struct VectorRef {
  std::vector<float> literal;
  std::string binding;  // the name after "$"
};

struct SearchStatement {
  std::string vault;
  VectorRef query;
  std::optional<std::int32_t> top;
  std::optional<double> threshold;
  Filter where;
  std::optional<std::string> rank_by;  // absent ranks by distance
  std::vector<std::string> projection; // empty: all fields
};

struct FetchStatement {
  std::string vault;
  std::string id;  // as written; parsed by the executor
};

struct ScanStatement {
  std::string vault;
  Filter where;
  std::optional<std::int32_t> offset;
  std::optional<std::int32_t> limit;
};

struct InsertStatement {
  std::string vault;
  std::vector<float> vector;
  Payload data;
};

struct DeleteStatement {
  std::string vault;
  std::string id;  // as written; parsed by the executor
};

using Statement = std::variant<SearchStatement, FetchStatement, ScanStatement,
                               InsertStatement, DeleteStatement>;

// ---------------------------------------------------------------- parser

// Filter expressions nested deeper than this fail with a ParseError. Only
// "(" and "not" nest: the levels are those open around a primary. Chains of
// "and" and "or" nest nothing and may be of any length; the left-deep trees
// they build are evaluated and destroyed without recursion (filter.hpp).
// (The parser itself reads expressions with explicit stacks and does not
// recurse.)
inline constexpr int kMaxExpressionDepth = 1000;

// One token of lookahead. No step matches the end token, so the position
// never passes it.
class Parser {
 public:
  // REQUIRES: tokens ends with the end token (as tokenize guarantees).
  explicit Parser(std::vector<Token> tokens);

  std::string expect_identifier();
  void expect_keyword(std::string_view keyword);
  void expect_punct(char c);
  PayloadValue parse_value();
  std::vector<float> parse_vector_literal();
  Filter parse_primary();
  Filter parse_expression();
  SearchStatement parse_seek();
  Statement parse_statement();
  // After a statement: nothing but one optional ";" up to the end token.
  void expect_end_of_text();

 private:
  const Token& current() const noexcept { return tokens_[pos_]; }
  const Token& advance() noexcept;  // returns the token it steps over
  bool at_word(std::string_view text) const noexcept;
  bool at_punct(std::string_view text) const noexcept;
  double expect_number();
  std::string expect_string();

  // The clause loop shared by seek and scan (see parser.cpp).
  template <class ReadClause>
  void parse_clauses(std::string_view statement, Filter& where, ReadClause read_clause);
  Filter parse_filter(bool single_primary);
  Filter parse_leaf();
  void check_depth(int depth) const;

  FetchStatement parse_fetch();
  ScanStatement parse_scan();
  InsertStatement parse_place();
  DeleteStatement parse_erase();
  Payload parse_data_object();

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// Tokenizes the whole text (its failures pass through), then parses one
// statement, which may be followed by one ";" and nothing else: any other
// token after it raises ParseError "TQL: unexpected token '<text>' after the
// statement", <text> being the token's text as the tokenizer gives it.
Statement parse(std::string_view text);

// ---------------------------------------------------------------- executor
//
// Every statement reaches its vault through TulvoInstance::vault, which
// creates a missing vault empty, so a vault named by a statement exists
// afterwards even when a later step fails (a bad id, a vector of the wrong
// dimension). Nothing is undone and no partial result is returned. Ranking
// and projection work on the seek's returned copies after the vault's lock
// has been released.

// Runs one statement: a seek's hits, the records of a fetch or scan as
// results without distance, one result carrying the new id of a place, and
// nothing for an erase. A seek whose query names a binding absent from
// `bindings` throws NotFound "TQL: unbound query vector $<name>" before any
// vault is looked up. Errors of the vault operations pass through unchanged.
std::vector<SearchResult> execute(const Statement& statement, TulvoInstance& db,
                                  const VectorBindings& bindings);

// The vault first (created when missing), then the id text (ConfigError for
// one that is not a record id), then at most one result.
std::vector<SearchResult> execute_fetch(TulvoInstance& db, const FetchStatement& statement);
// Matches in id order; a negative offset skips every match, a negative or
// absent limit means no limit.
std::vector<SearchResult> execute_scan(TulvoInstance& db, const ScanStatement& statement);
// Places the vector and data under a new id; the one result holds that id
// and defaults elsewhere (distance 0, no data, no attachments, codec none).
std::vector<SearchResult> execute_insert(TulvoInstance& db, const InsertStatement& statement);

// A fetched or scanned record as a result: id, data and attachments copied,
// distance 0 and codec none (also for a quantized record).
SearchResult to_search_result(const Record& record);

// The rank_by order on `field`: true when `a` goes before `b`. Numbers
// (integers and doubles compared as doubles) come first, ascending, then
// booleans (all alike), then strings in ascending byte order, then results
// without the field. A NaN ranks alike with every number, so this is not a
// strict weak order when NaN is present; the executor sorts with a stable
// merge that stays in bounds and keeps every result for any predicate.
bool rank_by_less(const std::string& field, const SearchResult& a, const SearchResult& b);

}  // namespace tulvo::tql

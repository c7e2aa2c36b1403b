// The TQL executor against a small in-memory database: one table of
// statements of every kind, the rank_by order on its own, inserts and erases
// that change the database, agreement with direct vault calls, and the safety
// cases (NaN in ranked values, a huge k from a negative "top", deep nesting).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/stack_helpers.hpp"
#include "storage/instance_helpers.hpp"
#include "support/allocation_helpers.hpp"
#include "support/common_helpers.hpp"
#include "tulvo/storage.hpp"
#include "tulvo/tql.hpp"

namespace tulvo::tql {
namespace {

using test::numbered_id;  // ids whose order is their number's order
using test::message_of;

PayloadValue i64(std::int64_t v) { return PayloadValue{v}; }
PayloadValue dbl(double v) { return PayloadValue{v}; }
PayloadValue str(const char* v) { return PayloadValue{std::string(v)}; }
PayloadValue boolean(bool v) { return PayloadValue{v}; }

Config small_config(IndexType index = IndexType::exact) {
  Config c;
  c.dimension = 2;
  c.metric = Metric::euclidean;
  c.index = index;
  c.auto_text_embedder = false;
  return c;
}

std::unique_ptr<TulvoInstance> memory_db(IndexType index = IndexType::exact) {
  return open(":memory:", small_config(index));
}

bool has_vault(const TulvoInstance& db, const std::string& name) {
  const std::vector<std::string> names = db.list_vaults();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Record n lies at (n, 0), so its euclidean distance from the origin is n
// exactly. Its payload exercises every rank class.
const std::map<std::uint32_t, Payload> kDocs = {
    {1, {{"price", i64(3)}, {"flag", boolean(false)}, {"name", str("b")}, {"title", str("one")}}},
    {2, {{"price", dbl(1.5)}, {"flag", boolean(true)}, {"name", str("B")}}},
    {3, {{"price", str("x")}, {"name", str("a")}}},
    {4, {{"price", boolean(true)}, {"flag", boolean(false)}, {"name", str("ab")}}},
    {5, {{"price", i64(2)}, {"name", str("\xC3\xA9")}}},  // "é": above every ASCII byte
    {6, {}},
};

void fill_docs(TulvoInstance& db) {
  Vault& docs = db.vault("docs");
  for (const auto& [n, data] : kDocs) {
    docs.place(Vector{static_cast<float>(n), 0.0f}, data, numbered_id(n));
  }
}

enum class Raises { nothing, not_found, config_error, dimension_mismatch };

struct Case {
  std::string text;
  std::vector<std::uint32_t> ids;  // expected results, in order
  Raises raises = Raises::nothing;
  std::string message = "";        // when it raises
  std::string created = "";        // a vault that exists afterwards
  std::string not_created = "";    // a vault that still does not exist
  std::vector<Payload> data = {};  // expected payloads when given
};

std::string text_id(std::uint32_t n) { return "\"" + numbered_id(n).to_string() + "\""; }

std::vector<Case> statement_table() {
  const std::string q = "seek in docs nearest $q ";
  return {
      // The query vector: bound, literal, unbound (no vault created), wrong size.
      {q + "yield", {1, 2, 3, 4, 5, 6}},
      {"seek in docs nearest [0, 0] yield", {1, 2, 3, 4, 5, 6}},
      {"seek in fresh nearest $z yield", {}, Raises::not_found,
       "TQL: unbound query vector $z", "", "fresh"},
      {"seek in docs nearest [1] yield", {}, Raises::dimension_mismatch,
       "vector dimension does not match vault"},
      {"seek in other nearest $q yield", {}, Raises::nothing, "", "other"},
      // top: absent (10 at most), positive, zero, negative (every record).
      {q + "top 2 yield", {1, 2}},
      {q + "top 0 yield", {}},
      {q + "top -1 yield", {1, 2, 3, 4, 5, 6}},
      {q + "top -2147483648 yield", {1, 2, 3, 4, 5, 6}},
      // threshold alone, with top, at the bound, and rounded to a float first:
      // 2.99999999 becomes 3.0f, which keeps the hit at distance 3.
      {q + "threshold 3.5 yield", {1, 2, 3}},
      {q + "top 2 threshold 3.5 yield", {1, 2}},
      {q + "threshold 3 yield", {1, 2, 3}},
      {q + "threshold 2.99999999 yield", {1, 2, 3}},
      {q + "threshold 0.5 yield", {}},
      // rank_by: 1.5, 2, 3, true, "x", missing.
      {q + "rank_by price yield", {2, 5, 1, 4, 3, 6}},
      // Only the hits chosen by distance are reordered: 3, 1.5, "x".
      {q + "top 3 rank_by price yield", {2, 1, 3}},
      // true and false rank alike; equals and missing keep distance order.
      {q + "rank_by flag yield", {1, 2, 4, 3, 5, 6}},
      // Bytewise: "B" < "a" < "ab" < "b" < "\xC3\xA9".
      {q + "rank_by name yield", {2, 3, 4, 1, 5, 6}},
      {q + "rank_by distance yield", {1, 2, 3, 4, 5, 6}},
      {q + "where flag = false yield", {1, 4}},
      // Projection: missing names skipped, duplicates kept once, after ranking.
      {q + "top 2 project title yield", {1, 2}, Raises::nothing, "", "", "",
       {{{"title", str("one")}}, {}}},
      {q + "top 2 project price, title, price, nothere yield", {1, 2}, Raises::nothing, "", "",
       "", {{{"price", i64(3)}, {"title", str("one")}}, {{"price", dbl(1.5)}}}},
      {q + "top 3 rank_by price project title yield", {2, 1, 3}, Raises::nothing, "", "", "",
       {{}, {{"title", str("one")}}, {}}},
      {q + "top 1 project * yield", {1}, Raises::nothing, "", "", "", {kDocs.at(1)}},
      // Scan: id order, offset and limit with negatives.
      {"scan in docs yield", {1, 2, 3, 4, 5, 6}},
      {"scan in docs limit -1 yield", {1, 2, 3, 4, 5, 6}},
      {"scan in docs offset -1 yield", {}},
      {"scan in docs offset -1 limit -1 yield", {}},
      {"scan in docs offset 2 limit 3 yield", {3, 4, 5}},
      {"scan in docs offset 5 limit 10 yield", {6}},
      {"scan in docs limit 0 yield", {}},
      {"scan in docs where flag = false yield", {1, 4}, Raises::nothing, "", "", "",
       {kDocs.at(1), kDocs.at(4)}},
      {"scan in nowhere yield", {}, Raises::nothing, "", "nowhere"},
      // Fetch: found, unknown, bad id texts (the vault is created first).
      {"fetch from docs id " + text_id(3) + " yield", {3}, Raises::nothing, "", "", "",
       {kDocs.at(3)}},
      {"fetch from docs id " + text_id(99) + " yield", {}},
      {"fetch from attic id \"zz\" yield", {}, Raises::config_error,
       "RecordID string must contain 32 hex digits", "attic"},
      {"fetch from docs id \"" + std::string(32, 'g') + "\" yield", {}, Raises::config_error,
       "invalid hex digit in RecordID"},
      // Erase of an unknown id: nothing raised, nothing returned.
      {"erase from docs id " + text_id(99), {}},
      {"erase from cellar id \"zz\"", {}, Raises::config_error,
       "RecordID string must contain 32 hex digits", "cellar"},
  };
}

std::string raised_message(Raises raises, const std::function<void()>& run) {
  switch (raises) {
    case Raises::not_found:
      return message_of<NotFound>(run);
    case Raises::config_error:
      return message_of<ConfigError>(run);
    case Raises::dimension_mismatch:
      return message_of<DimensionMismatch>(run);
    case Raises::nothing:
      break;
  }
  return {};
}

TEST(Executor, StatementTable) {
  for (const Case& c : statement_table()) {
    SCOPED_TRACE(c.text);
    const auto db = memory_db();
    fill_docs(*db);
    const VectorBindings bindings{{"q", Vector{0.0f, 0.0f}}};
    if (c.raises != Raises::nothing) {
      EXPECT_EQ(raised_message(c.raises, [&] { db->query(c.text, bindings); }), c.message);
    } else {
      const std::vector<SearchResult> results = db->query(c.text, bindings);
      std::vector<std::uint32_t> ids;
      for (const SearchResult& r : results) ids.push_back(r.id.bytes[15]);
      EXPECT_EQ(ids, c.ids);
      const bool seek = c.text.rfind("seek", 0) == 0;
      for (const SearchResult& r : results) {
        // A seek's distance is the record's number; scans and fetches have 0.
        EXPECT_EQ(r.distance, seek ? static_cast<float>(r.id.bytes[15]) : 0.0f);
        EXPECT_EQ(r.codec, quant::CodecId::none);
      }
      if (!c.data.empty()) {
        ASSERT_EQ(results.size(), c.data.size());
        for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].data, c.data[i]);
      } else if (c.text.find("project") == std::string::npos) {
        for (const SearchResult& r : results) EXPECT_EQ(r.data, kDocs.at(r.id.bytes[15]));
      }
    }
    if (!c.created.empty()) {
      EXPECT_TRUE(has_vault(*db, c.created));
    }
    if (!c.not_created.empty()) {
      EXPECT_FALSE(has_vault(*db, c.not_created));
    }
  }
}

// Every rank class against every other, from the order's own rules.
TEST(Executor, RankByLessTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::optional<PayloadValue> none;
  struct Pair {
    std::optional<PayloadValue> a, b;
    bool less;
  };
  const std::vector<Pair> pairs = {
      {i64(1), dbl(1.5), true},         {dbl(1.5), i64(1), false},
      {i64(2), i64(2), false},          {dbl(-0.0), dbl(0.0), false},
      {i64(9007199254740993), dbl(9007199254740992.0), false},  // equal as doubles
      {i64(-5), i64(3), true},          {dbl(nan), i64(1), false},
      {i64(1), dbl(nan), false},        {dbl(nan), dbl(nan), false},
      {i64(1), boolean(false), true},   {dbl(nan), boolean(true), true},
      {i64(1), str("a"), true},         {boolean(true), i64(1), false},
      {boolean(true), boolean(false), false}, {boolean(false), boolean(true), false},
      {boolean(true), str(""), true},   {str("a"), boolean(true), false},
      {str("a"), i64(1), false},        {str("a"), str("b"), true},
      {str("b"), str("a"), false},      {str("a"), str("a"), false},
      {str("a"), str("ab"), true},      {str("z"), str("\xC3\xA9"), true},
      {none, i64(1), false},            {i64(1), none, true},
      {boolean(false), none, true},     {str("a"), none, true},
      {none, none, false},
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(i);
    SearchResult a;
    SearchResult b;
    if (pairs[i].a) a.data["f"] = *pairs[i].a;
    if (pairs[i].b) b.data["f"] = *pairs[i].b;
    b.data["other"] = i64(0);  // other fields play no part
    EXPECT_EQ(rank_by_less("f", a, b), pairs[i].less);
  }
}

TEST(Executor, DispatchesStatementRecords) {
  const auto db = memory_db();
  fill_docs(*db);
  SearchStatement seek;
  seek.vault = "docs";
  seek.query.binding = "q";
  seek.top = 2;
  EXPECT_EQ(execute(seek, *db, {{"q", Vector{6.0f, 0.0f}}}).size(), 2u);
  const std::vector<SearchResult> hits = execute(seek, *db, {{"q", Vector{6.0f, 0.0f}}});
  EXPECT_EQ(hits[0].id, numbered_id(6));
  EXPECT_EQ(hits[1].id, numbered_id(5));

  FetchStatement fetch{"docs", numbered_id(2).to_string()};
  ASSERT_EQ(execute(fetch, *db, {}).size(), 1u);
  EXPECT_EQ(execute_fetch(*db, fetch)[0].data, kDocs.at(2));

  ScanStatement scan;
  scan.vault = "docs";
  scan.limit = 2;
  EXPECT_EQ(execute_scan(*db, scan).size(), 2u);
  EXPECT_EQ(execute(scan, *db, {}).size(), 2u);
}

TEST(Executor, InsertReturnsTheNewIdOnly) {
  const auto db = memory_db();
  fill_docs(*db);
  const std::vector<SearchResult> placed =
      db->query("place in docs vector [7, 0] data {\"k\": 1, \"s\": \"v\"}", {});
  ASSERT_EQ(placed.size(), 1u);
  SearchResult expected;  // all defaults except the id
  expected.id = placed[0].id;
  EXPECT_EQ(placed[0], expected);
  for (const auto& [n, data] : kDocs) EXPECT_NE(placed[0].id, numbered_id(n));  // a new id

  const std::vector<SearchResult> fetched =
      db->query("fetch from docs id \"" + placed[0].id.to_string() + "\" yield", {});
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].data, (Payload{{"k", i64(1)}, {"s", str("v")}}));
  EXPECT_EQ(db->vault("docs").fetch(placed[0].id)->vector, (std::vector<float>{7.0f, 0.0f}));

  // execute_insert on its own, into a vault that did not exist.
  InsertStatement insert{"new", {1.0f, 2.0f}, {}};
  const std::vector<SearchResult> again = execute_insert(*db, insert);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(db->vault("new").fetch(again[0].id).has_value());
  // A vector of the wrong size passes the vault's error through; the vault stays.
  EXPECT_EQ(message_of<DimensionMismatch>([&] { db->query("place in bad vector [1]", {}); }),
            "vector dimension does not match vault");
  EXPECT_TRUE(has_vault(*db, "bad"));
}

TEST(Executor, EraseRemovesTheRecord) {
  const auto db = memory_db();
  fill_docs(*db);
  EXPECT_TRUE(db->query("erase from docs id " + text_id(4) + ";", {}).empty());
  EXPECT_FALSE(db->vault("docs").fetch(numbered_id(4)).has_value());
  EXPECT_EQ(db->query("scan in docs yield", {}).size(), 5u);
}

TEST(Executor, ToSearchResultCopiesAttachmentsWithoutDistanceOrCodec) {
  Record r;
  r.id = numbered_id(9);
  r.vector = {1.0f, 2.0f};
  r.data = {{"a", i64(1)}};
  r.document = DocumentAttachment{"text", "uri", "text/markdown"};
  r.chunk = ChunkInfo{"doc", 1, 2, 3};
  r.lineage = EmbeddingLineage{"p", "m", "r", {{"x", str("y")}}};
  r.code = {1, 2};
  r.codec = quant::CodecId::sq8;
  const SearchResult out = to_search_result(r);
  SearchResult expected;
  expected.id = r.id;
  expected.data = r.data;
  expected.document = r.document;
  expected.chunk = r.chunk;
  expected.lineage = r.lineage;
  EXPECT_EQ(out, expected);
}

// A vault large enough for the index to be asked, searched through TQL and
// directly with the same arguments.
TEST(Executor, SeekAgreesWithTheVault) {
  const auto db = memory_db(IndexType::graph);
  Vault& vault = db->vault("pts");
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
  for (std::uint32_t n = 1; n <= 300; ++n) {
    vault.place(Vector{coord(rng), coord(rng)},
                {{"g", i64(n % 3)}, {"w", dbl(n * 0.5)}}, numbered_id(n));
  }
  const Vector q{1.25f, -2.5f};
  struct Seek {
    std::string clauses;
    std::uint64_t k;
    Filter where;
    std::optional<float> bound;
  };
  const std::vector<Seek> seeks = {
      {"", 10, Filter{}, std::nullopt},
      {"top 20", 20, Filter{}, std::nullopt},
      {"top 7 where g = 1", 7, Filter::compare("g", Comparator::eq, i64(1)), std::nullopt},
      {"where w > 40.0 top 5", 5, Filter::compare("w", Comparator::gt, dbl(40.0)), std::nullopt},
      {"threshold 4.5", 100000, Filter{}, 4.5f},
      {"top 3 threshold 6", 3, Filter{}, 6.0f},
      {"top -1 where g = 2", std::numeric_limits<std::uint64_t>::max(),
       Filter::compare("g", Comparator::eq, i64(2)), std::nullopt},
  };
  for (const Seek& s : seeks) {
    SCOPED_TRACE(s.clauses);
    const std::vector<SearchResult> direct = vault.seek(q, s.k, s.where, s.bound);
    EXPECT_FALSE(direct.empty());
    EXPECT_EQ(db->query("seek in pts nearest $q " + s.clauses + " yield", {{"q", q}}), direct);
    EXPECT_EQ(db->query("seek in pts nearest [1.25, -2.5] " + s.clauses + " yield", {}), direct);
  }
}

// TQL text has no literal for NaN, but a statement built by a program can
// hold one; its seek is refused like any other search's, whatever "top" and
// the vault hold, rather than keeping every hit.
TEST(Executor, NanThresholdIsRefused) {
  const auto db = memory_db();
  fill_docs(*db);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const char* vault : {"docs", "empty"}) {
    for (const std::optional<std::int32_t> top : {std::optional<std::int32_t>{}, {0}, {2}}) {
      for (const double threshold : {nan, -nan}) {
        SCOPED_TRACE(std::string(vault) + " top " + (top ? std::to_string(*top) : "none"));
        SearchStatement seek;
        seek.vault = vault;
        seek.query.literal = {0.0f, 0.0f};
        seek.top = top;
        seek.threshold = threshold;
        EXPECT_EQ(message_of<std::invalid_argument>([&] { execute(seek, *db, {}); }),
                  "threshold must not be NaN");
      }
    }
  }
}

// Ranked values with NaN among them make rank_by_less not a strict weak
// order. The ranking must still return every hit exactly once, grouped by
// class, with the classes whose order is strict sorted and stable.
TEST(Executor, RankingWithNaNKeepsEveryHit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto db = memory_db();
  Vault& vault = db->vault("v");
  const std::vector<std::optional<PayloadValue>> values = {
      dbl(nan), i64(5), str("m"), boolean(true), std::nullopt, dbl(nan), dbl(2.5), i64(-1),
      str("c"), boolean(false), dbl(nan), i64(7), str("m"), std::nullopt, dbl(0.5),
      boolean(true), i64(3), dbl(nan), str("a"), dbl(9.0), dbl(nan), i64(1), dbl(nan),
      str("z"), i64(4), dbl(nan), boolean(false), dbl(-3.0), std::nullopt, i64(8),
      dbl(nan), str("b"), dbl(6.5), dbl(nan), i64(2), str("c"), dbl(nan), i64(0), dbl(1.5),
      dbl(nan)};
  for (std::uint32_t n = 1; n <= values.size(); ++n) {
    Payload data;
    if (values[n - 1]) data["r"] = *values[n - 1];
    vault.place(Vector{static_cast<float>(n), 0.0f}, data, numbered_id(n));
  }
  const std::vector<SearchResult> ranked =
      db->query("seek in v nearest [0, 0] top -1 rank_by r yield", {});
  ASSERT_EQ(ranked.size(), values.size());

  // Expected, built from the hits in distance order (= n order): numbers in
  // any order first, then booleans, strings (stable by value) and missing.
  std::vector<std::uint32_t> numbers, booleans, strings, missing;
  for (std::uint32_t n = 1; n <= values.size(); ++n) {
    const auto& v = values[n - 1];
    if (!v) {
      missing.push_back(n);
    } else if (std::holds_alternative<bool>(*v)) {
      booleans.push_back(n);
    } else if (std::holds_alternative<std::string>(*v)) {
      strings.push_back(n);
    } else {
      numbers.push_back(n);
    }
  }
  std::stable_sort(strings.begin(), strings.end(), [&](std::uint32_t x, std::uint32_t y) {
    return std::get<std::string>(*values[x - 1]) < std::get<std::string>(*values[y - 1]);
  });
  std::vector<std::uint32_t> got;
  for (const SearchResult& r : ranked) got.push_back(r.id.bytes[15]);
  std::vector<std::uint32_t> got_numbers(got.begin(), got.begin() + numbers.size());
  std::sort(got_numbers.begin(), got_numbers.end());
  EXPECT_EQ(got_numbers, numbers);
  std::vector<std::uint32_t> rest = booleans;
  rest.insert(rest.end(), strings.begin(), strings.end());
  rest.insert(rest.end(), missing.begin(), missing.end());
  EXPECT_EQ(std::vector<std::uint32_t>(got.begin() + numbers.size(), got.end()), rest);
  for (const SearchResult& r : ranked) EXPECT_EQ(r.distance, static_cast<float>(r.id.bytes[15]));
}

// Any allocation of 1 MiB or more fails while the guard lives; a seek that
// reserved from k instead of from the vault's size would fail here.
TEST(Executor, HugeTopReservesNothingFromK) {
  const auto db = memory_db();
  fill_docs(*db);
  for (const char* top : {"-1", "-2147483648", "2147483647"}) {
    SCOPED_TRACE(top);
    std::vector<SearchResult> results;
    {
      const auto faults = test::FailAllocations::from_size(std::size_t{1} << 20);
      results = db->query(std::string("seek in docs nearest [0, 0] top ") + top +
                              " rank_by price yield",
                          {});
    }
    EXPECT_EQ(results.size(), kDocs.size());
  }
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Query text goes through the parser's depth cap: far too deep a filter is a
// ParseError, one at the cap runs; both on a small stack.
TEST(Executor, QueryTextIsParsedUnderTheDepthCap) {
  const auto db = memory_db();
  fill_docs(*db);
  test::run_with_small_stack([&] {
    const std::string deep = "scan in docs where " + repeat("not ", 200000) + "flag = true yield";
    EXPECT_EQ(message_of<ParseError>([&] { db->query(deep, {}); }),
              "TQL: filter expression nested deeper than 1000 levels");
    const std::string at_cap =
        "scan in docs where " + repeat("not ", kMaxExpressionDepth) + "flag = true yield";
    const std::vector<SearchResult> results = db->query(at_cap, {});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, numbered_id(2));
  });
  EXPECT_FALSE(has_vault(*db, "nowhere"));
}

// Long "or" and "and" chains nest nothing: 20,000 terms run as a scan and as
// a seek filter, on a small stack, and select exactly the records whose
// names the first and last terms decide.
TEST(Executor, LongChainsRunThroughQuery) {
  const auto db = memory_db();
  fill_docs(*db);
  std::string any_of = "name = \"a\"";
  std::string none_of = "name != \"x0\"";
  for (int i = 1; i < 20000; ++i) {
    const std::string name = std::to_string(i);
    any_of.append(" or name = \"x").append(name).append("\"");
    none_of.append(" and name != \"x").append(name).append("\"");
  }
  any_of += " or name = \"B\"";
  none_of += " and name != \"b\"";
  const auto ids = [](const std::vector<SearchResult>& results) {
    std::vector<RecordID> out;
    for (const SearchResult& r : results) out.push_back(r.id);
    return out;
  };
  test::run_with_small_stack([&] {
    EXPECT_EQ(ids(db->query("scan in docs where " + any_of + " yield", {})),
              (std::vector<RecordID>{numbered_id(2), numbered_id(3)}));
    EXPECT_EQ(ids(db->query("seek in docs nearest [3, 0] where " + any_of + " yield", {})),
              (std::vector<RecordID>{numbered_id(3), numbered_id(2)}));
    EXPECT_EQ(ids(db->query("scan in docs where " + none_of + " yield", {})),
              (std::vector<RecordID>{numbered_id(2), numbered_id(3), numbered_id(4),
                                     numbered_id(5)}));
  });
}

TEST(Executor, SyntaxErrorsPassThroughQuery) {
  const auto db = memory_db();
  EXPECT_EQ(message_of<ParseError>([&] { db->query("seek in v nearest [1] 5 yield", {}); }),
            "TQL: unexpected token '5' in seek");
  EXPECT_EQ(message_of<TulvoError>([&] { db->query("scan in v where a = \"open", {}); }),
            "TQL: unterminated string literal");
  EXPECT_TRUE(db->list_vaults().empty());
}

}  // namespace
}  // namespace tulvo::tql

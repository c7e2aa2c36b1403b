// Value keys and the metadata index. Expected keys were written out by hand
// and checked against Python's '%.17g' formatting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "filter/locale_helpers.hpp"
#include "tulvo/filter.hpp"

namespace tulvo {
namespace {

// Checks the text keys that encode_value makes from payload values, and the index that files
// record ids by field and key. The key table runs once under the normal locale and once under one
// with a decimal comma. The index tests insert small payloads and ask exact_candidates for
// equality and set filters joined by and_, then check that removal takes emptied entries away. The
// last test ties both halves to evaluation: on random records the candidates must be the ids that
// Filter::matches accepts.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Callers narrow their number to one byte, so 0 to 255 give distinct ids and 256 would land on 0
// again.
RecordID id_of(std::uint8_t n) {
  RecordID id;
  id.bytes[15] = n;
  return id;
}

// With an empty list this is the empty set, which the tests keep apart from a result that holds no
// set at all.
MetadataIndex::IdSet ids(std::initializer_list<int> ns) {
  MetadataIndex::IdSet s;
  for (int n : ns) s.insert(id_of(static_cast<std::uint8_t>(n)));
  return s;
}

// The key is a std::string because one expected key contains a zero byte, which a C string
// comparison would not get past.
struct KeyCase {
  PayloadValue value;
  std::string key;
};

// The prefix keeps types apart: the number 1, true and the string "1" become n:1, b:1 and s:1.
// Numbers go through double with 17 significant digits, enough to keep different doubles on
// different keys. That format turns to an exponent from 1e17 upwards and below 1e-4, hence the
// pairs on either side of each limit. The integer 9007199254740993 has no exact double and gets
// the key of 9007199254740992, just as evaluation treats the two as equal.
std::vector<KeyCase> KeyTable() {
  return {
      {std::int64_t{3}, "n:3"},
      {3.0, "n:3"},
      {std::int64_t{1000000}, "n:1000000"},
      {1000000.0, "n:1000000"},
      {0.1, "n:0.10000000000000001"},
      {2.5, "n:2.5"},
      {std::int64_t{-3}, "n:-3"},
      {1e17, "n:1e+17"},
      {1e16, "n:10000000000000000"},
      {1e-4, "n:0.0001"},
      {1e-5, "n:1.0000000000000001e-05"},
      {std::int64_t{123456789012345678}, "n:1.2345678901234568e+17"},
      {std::int64_t{9007199254740993}, "n:9007199254740992"},
      {std::numeric_limits<std::int64_t>::min(), "n:-9.2233720368547758e+18"},
      {5e-324, "n:4.9406564584124654e-324"},
      {std::numeric_limits<double>::infinity(), "n:inf"},
      {-std::numeric_limits<double>::infinity(), "n:-inf"},
      // Folded so keys agree with evaluation.
      {0.0, "n:0"},
      {-0.0, "n:0"},
      {std::int64_t{0}, "n:0"},
      {kNaN, "n:nan"},
      {-kNaN, "n:nan"},
      {true, "b:1"},
      {false, "b:0"},
      {std::string("red"), "s:red"},
      {std::string(""), "s:"},
      {std::string("a:\0\xff", 4), std::string("s:a:\0\xff", 6)},
  };
}

TEST(MetadataIndexKeys, EncodeValueTable) {
  for (const KeyCase& c : KeyTable()) {
    EXPECT_EQ(MetadataIndex::encode_value(c.value), c.key) << c.key;
  }
}

TEST(MetadataIndexKeys, IndependentOfProcessLocale) {
  // Must stay a named object up to the end of the test, since its destructor puts the old locale
  // back. Under a decimal comma, a key printed with the locale's rules would read n:2,5 and miss
  // entries filed as n:2.5.
  test::CommaLocale comma;
  if (!comma.ok()) GTEST_SKIP() << "no locale with a decimal comma available";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", 2.5);
  ASSERT_STREQ(buf, "2,5");  // the locale really is in effect
  for (const KeyCase& c : KeyTable()) {
    EXPECT_EQ(MetadataIndex::encode_value(c.value), c.key) << c.key;
  }
}

TEST(MetadataIndex, CandidatesUnionWithinIntersectAcross) {
  MetadataIndex index;
  const auto put = [&](int n, const char* color, std::int64_t size) {
    index.insert(id_of(static_cast<std::uint8_t>(n)),
                 {{"color", PayloadValue{std::string(color)}},
                  {"size", PayloadValue{size}}});
  };
  // Red has sizes 1, 2 and 3, blue has 1 and 2, so color and size each select ids that the other
  // rules out.
  put(1, "red", 1);
  put(2, "red", 2);
  put(3, "red", 3);
  put(4, "blue", 1);
  put(5, "blue", 2);
  // The color gives {1, 2, 3}. The sizes give {1, 4} and {2, 5}, together {1, 2, 4, 5}. The
  // intersection leaves {1, 2}.
  const Filter f = Filter::compare("color", Comparator::eq, std::string("red"))
                       .and_(Filter::in_set("size", {std::int64_t{1}, std::int64_t{2}}));
  EXPECT_EQ(index.exact_candidates(f), ids({1, 2}));
  // Union only: both sizes, any color.
  EXPECT_EQ(index.exact_candidates(
                Filter::in_set("size", {std::int64_t{2}, 1.0, std::int64_t{2}})),
            ids({1, 2, 4, 5}));
  // Same field twice: no single payload holds both values.
  EXPECT_EQ(index.exact_candidates(
                Filter::compare("size", Comparator::eq, std::int64_t{1})
                    .and_(Filter::compare("size", Comparator::eq, std::int64_t{2}))),
            ids({}));
  EXPECT_EQ(index.exact_candidates(Filter::in_set("size", {})), ids({}));
  // A field that was never inserted contributes an empty set, which empties the intersection
  // although red alone has three ids.
  EXPECT_EQ(index.exact_candidates(
                Filter::compare("nope", Comparator::eq, std::int64_t{1})
                    .and_(Filter::compare("color", Comparator::eq, std::string("red")))),
            ids({}));
  // An empty set does not mean here that nothing matches: this filter accepts every payload but
  // names no value to look up. A caller has to treat it separately, for instance through
  // matches_all.
  EXPECT_EQ(index.exact_candidates(Filter()), ids({}));
  // For a range or a negation the result holds no set, which says that the index cannot answer.
  // Reading that as an empty set would lose records, as sizes 1, 2 and 3 all satisfy this filter.
  EXPECT_FALSE(index.exact_candidates(
      Filter::compare("size", Comparator::ge, std::int64_t{1})));
  EXPECT_FALSE(index.exact_candidates(Filter::not_(Filter())));
  EXPECT_EQ(index.exact_candidate_count(f), 2u);
  EXPECT_EQ(index.exact_candidate_count(Filter::compare("nope", Comparator::eq, std::int64_t{1})),
            0u);
  // The count keeps the same distinction: 0 for a value that is not there, no number at all for a
  // filter the index cannot answer.
  EXPECT_FALSE(index.exact_candidate_count(
      Filter::compare("size", Comparator::ge, std::int64_t{1})));
}

TEST(MetadataIndex, NumbersMeetAcrossIntegerAndDouble) {
  MetadataIndex index;
  index.insert(id_of(1), {{"n", PayloadValue{std::int64_t{1000000}}}});
  index.insert(id_of(2), {{"n", PayloadValue{1000000.0}}});
  // Printed with six significant digits, 1234567 and 1234568 would both become 1.23457e+06 and
  // share a key; the query for 1234567 must return id 3 alone.
  index.insert(id_of(3), {{"n", PayloadValue{std::int64_t{1234567}}}});
  index.insert(id_of(4), {{"n", PayloadValue{std::int64_t{1234568}}}});
  index.insert(id_of(5), {{"n", PayloadValue{true}}});
  index.insert(id_of(6), {{"n", PayloadValue{std::int64_t{1}}}});
  EXPECT_EQ(index.exact_candidates(Filter::compare("n", Comparator::eq, 1000000.0)),
            ids({1, 2}));
  EXPECT_EQ(index.exact_candidates(
                Filter::compare("n", Comparator::eq, std::int64_t{1000000})),
            ids({1, 2}));
  EXPECT_EQ(index.exact_candidates(
                Filter::compare("n", Comparator::eq, std::int64_t{1234567})),
            ids({3}));
  // A boolean never meets the integer 1.
  EXPECT_EQ(index.exact_candidates(Filter::compare("n", Comparator::eq, true)),
            ids({5}));
  EXPECT_EQ(index.exact_candidates(
                Filter::compare("n", Comparator::eq, std::int64_t{1})),
            ids({6}));
}

TEST(MetadataIndex, RemoveKeepsNoEmptyMaps) {
  MetadataIndex index;
  const Payload p1{{"a", PayloadValue{std::int64_t{1}}},
                   {"f", PayloadValue{std::string("x")}}};
  const Payload p2{{"a", PayloadValue{std::int64_t{1}}}};
  index.insert(id_of(1), p1);
  index.insert(id_of(1), p1);  // an id already there stays once
  index.insert(id_of(2), p2);
  EXPECT_EQ(index.fields().at("a").at("n:1"), ids({1, 2}));

  // Never inserted, or inserted under other values: nothing changes.
  index.remove(id_of(3), p1);
  // Removal finds entries through the payload it is given, so it needs the values the id was
  // inserted with. Here a has no entry for 2 and zz does not exist, and neither may be created or
  // disturb the entry for 1.
  index.remove(id_of(1), {{"a", PayloadValue{std::int64_t{2}}},
                          {"zz", PayloadValue{true}}});
  EXPECT_EQ(index.fields().at("a").at("n:1"), ids({1, 2}));
  EXPECT_EQ(index.fields().at("f").at("s:x"), ids({1}));

  // Id 1 was the only one under s:x, so that key goes and then the field f with it, while a stays
  // for id 2.
  index.remove(id_of(1), p1);
  EXPECT_EQ(index.fields().count("f"), 0u);
  EXPECT_EQ(index.fields().at("a").at("n:1"), ids({2}));
  index.remove(id_of(2), p2);
  EXPECT_TRUE(index.fields().empty());
}

// Whatever plan a seek takes, it must return the same records: for every
// exact-form filter the candidates are exactly the records that match.
// Values include NaN, -0.0 and integers beyond 2^53, which evaluation
// compares as doubles.
TEST(MetadataIndex, CandidatesEqualMatchesForExactFilters) {
  // Several entries are meant to collide, such as the three zeros, or to stay apart despite
  // looking alike, such as 0 and "0" or 1 and true.
  const std::vector<PayloadValue> pool = {
      std::int64_t{0}, 0.0,  -0.0, kNaN, -kNaN, std::int64_t{1}, 1.0, 2.5,
      std::int64_t{9007199254740992}, std::int64_t{9007199254740993},
      true, false, std::string("0"), std::string(""), std::string("\xff"),
      std::numeric_limits<double>::infinity(),
  };
  // With a fixed seed and a plain remainder instead of a library distribution, a failing trial
  // number names the same filter on every run.
  std::mt19937 rng(12345);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* fields[] = {"a", "b"};

  MetadataIndex index;
  std::vector<std::pair<RecordID, Payload>> records;
  for (int r = 0; r < 60; ++r) {
    Payload p;
    for (const char* f : fields) {
      // Leaves each field out about one time in four, so that absent keys are covered too.
      if (pick(4) != 0) p[f] = pool[pick(pool.size())];
    }
    records.emplace_back(id_of(static_cast<std::uint8_t>(r)), p);
    index.insert(records.back().first, p);
  }
  for (int t = 0; t < 400; ++t) {
    Filter f;
    // At least one leaf is needed: without any, the filter would match every record while the
    // index returns an empty set. Up to three leaves over two fields also means that a field is
    // often constrained twice.
    const std::size_t leaves = 1 + pick(3);
    for (std::size_t l = 0; l < leaves; ++l) {
      f.field(fields[pick(2)]);
      if (pick(2) == 0) {
        f.equals(pool[pick(pool.size())]);
      } else {
        std::vector<PayloadValue> vs;
        // Draws zero to three values, so empty sets, which match nothing, and repeated values both
        // occur.
        for (std::size_t k = pick(4); k > 0; --k) vs.push_back(pool[pick(pool.size())]);
        f.one_of(vs);
      }
    }
    MetadataIndex::IdSet expect;
    for (const auto& [id, p] : records) {
      if (f.matches(p)) expect.insert(id);
    }
    // NaN makes this more than a lookup by key. Evaluation holds it equal to every number, so a
    // filter for 1 must also return records filed under n:nan, and a filter for NaN must return
    // every record with a number in that field.
    const auto got = index.exact_candidates(f);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expect) << "trial " << t;
    // The count must not add an id twice when several values of a set lead to the same record, as
    // 1 and NaN do for one that holds 1.
    EXPECT_EQ(index.exact_candidate_count(f), expect.size()) << "trial " << t;
  }
}

}  // namespace
}  // namespace tulvo

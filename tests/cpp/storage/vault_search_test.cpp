// Search planning and execution: the plan boundaries, thresholds, the
// widening filtered index search against exact scoring, NaN distances, and
// the record reads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/vault_helpers.hpp"
#include "support/common_helpers.hpp"
#include "vault_access.hpp"

namespace tulvo {
namespace {

using test::message_of;

// n records of dimension 2 on a line, record i with payload {"i": i} plus
// {"g": its group}, groups sized as given (the rest in group "rest").
void fill(Vault& v, std::size_t n, const std::vector<std::size_t>& groups = {}) {
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = "rest";
    std::size_t end = 0;
    // end is the running total of the sizes, so with {160, 161} the records 0 to 159 get "g0" and
    // 160 to 320 get "g1". An index past the last total keeps "rest".
    for (std::size_t g = 0; g < groups.size(); ++g) {
      end += groups[g];
      if (i < end) {
        name = std::string("g").append(std::to_string(g));
        break;
      }
    }
    v.place(Vector{static_cast<float>(i), 0.5f},
            {{"i", static_cast<std::int64_t>(i)}, {"g", name}});
  }
}

// Matches the names that fill writes, so the two must build the same string. A number with no size
// in fill's list matches no record.
Filter group(std::size_t g) {
  return Filter::compare("g", Comparator::eq, std::string("g").append(std::to_string(g)));
}

TEST(VaultPlan, BoundaryTable) {
  const Vector q{1.0f, 0.5f};
  Vault v128("a", test::vault_config(2));
  fill(v128, 128);
  Vault v129("b", test::vault_config(2));
  fill(v129, 129);
  // Group sizes 160, 161, 128, 129 among 2000 records.
  Vault big("c", test::vault_config(2));
  // For k = 20 the limit is 8 * 20 = 160, so the group of 160 is still scored exactly and the one
  // of 161 goes to the index. For k = 1, 8k is only 8 and the floor of 128 decides, which splits
  // 128 from 129 in the same way.
  fill(big, 2000, {160, 161, 128, 129});
  // Five records match, yet the plans below expect 2000 candidates: an ordering comparison gets no
  // candidate set, so the plan counts the whole vault.
  const Filter range = Filter::compare("i", Comparator::lt, std::int64_t{5});
  const auto s = [](QueryStrategy x) { return x; };
  // candidates is the size of the candidate set when the metadata index supplies one, and
  // otherwise the number of records in the vault; accelerated tells the two apart. An empty set
  // still counts as accelerated, as the "none" row shows.
  struct Case {
    const Vault* vault;
    std::uint64_t k;
    Filter filter;
    std::optional<float> max_distance;
    QueryStrategy strategy;
    std::uint64_t candidates;
    bool accelerated;
  };
  const Case cases[] = {
      {&v128, 1, {}, {}, s(QueryStrategy::full_scan), 128, false},
      {&v129, 63, {}, {}, s(QueryStrategy::ann_index), 129, false},
      {&v129, 64, {}, {}, s(QueryStrategy::full_scan), 129, false},
      {&v129, 1, {}, 100.0f, s(QueryStrategy::full_scan), 129, false},
      {&v129, 0, {}, {}, s(QueryStrategy::full_scan), 129, false},
      // Candidate sets against max(8k, 128).
      {&big, 20, group(0), {}, s(QueryStrategy::exact_candidates), 160, true},
      {&big, 20, group(1), {}, s(QueryStrategy::ann_index), 161, true},
      {&big, 1, group(2), {}, s(QueryStrategy::exact_candidates), 128, true},
      {&big, 1, group(3), {}, s(QueryStrategy::ann_index), 129, true},
      {&big, 1, group(3), 1e30f, s(QueryStrategy::exact_candidates), 129, true},
      {&big, 1, Filter::compare("g", Comparator::eq, std::string("none")), {},
       s(QueryStrategy::exact_candidates), 0, true},
      // No exact form: no candidate set.
      {&big, 1, range, {}, s(QueryStrategy::ann_index), 2000, false},
      {&big, 1, range, 1.0f, s(QueryStrategy::full_scan), 2000, false},
  };
  for (const Case& c : cases) {
    const QueryPlan p = c.vault->explain_seek(q, c.k, c.filter, c.max_distance);
    EXPECT_EQ(p.strategy, c.strategy) << "k=" << c.k << " n=" << c.vault->info().count;
    EXPECT_EQ(p.candidate_count, c.candidates);
    EXPECT_EQ(p.metadata_accelerated, c.accelerated);
    // ann_index names the route through the index and not an approximate result: rows planned that
    // way still report an index of type "exact".
    EXPECT_EQ(p.index_type, "exact");
    EXPECT_FALSE(p.gpu_index);
    EXPECT_EQ(p.codec, quant::CodecId::none);
    // A hybrid plan reports fusion for every non-trivial case.
    const QueryPlan h = c.vault->explain_seek(q, c.k, c.filter, c.max_distance, true);
    EXPECT_EQ(h.strategy, c.k == 0 ? QueryStrategy::text_probe : QueryStrategy::hybrid_fusion);
    // Asking for a hybrid plan changes the strategy but not the candidate count.
    EXPECT_EQ(h.candidate_count, c.candidates);
  }
}

TEST(VaultPlan, WithoutAccelerationNoCandidateSetIsPlanned) {
  Config c = test::vault_config(2, Metric::euclidean, IndexType::graph);
  // With acceleration on, a group of ten would be far below the limit of 128 and be scored
  // exactly. Turned off, the same query has no candidate set and the plan counts all 300 records.
  c.metadata_acceleration = false;
  Vault v("v", c);
  fill(v, 300, {10});
  const QueryPlan p = v.explain_seek(Vector{0.0f, 0.0f}, 1, group(0));
  EXPECT_EQ(p.strategy, QueryStrategy::ann_index);
  EXPECT_FALSE(p.metadata_accelerated);
  EXPECT_EQ(p.candidate_count, 300u);
  EXPECT_EQ(p.index_type, "graph");
  EXPECT_EQ(v.explain_seek(Vector{0.0f, 0.0f}, 1, group(0), 5.0f).strategy,
            QueryStrategy::full_scan);
  // The filter is still applied on the index path.
  const auto hits = v.seek(Vector{0.0f, 0.0f}, 20, group(0));
  // k is 20 but only ten records match. An index path that ignored the filter could return more
  // than ten, and one that stopped widening too early would return fewer.
  EXPECT_EQ(hits.size(), 10u);
}

TEST(VaultPlan, EmptyVaultAndZeroK) {
  Vault v("v", test::vault_config(2));
  const Vector wrong{1.0f, 2.0f, 3.0f};
  // An empty vault answers before the query's dimension is looked at, so three components against
  // dimension 2 raise nothing. explain_seek does check it, even here.
  EXPECT_TRUE(v.seek(wrong, 5).empty());
  EXPECT_EQ(message_of<DimensionMismatch>([&] { v.explain_seek(wrong, 5); }),
            "vector dimension does not match vault");
  const QueryPlan p = v.explain_seek(Vector{1.0f, 2.0f}, 5);
  EXPECT_EQ(p.strategy, QueryStrategy::full_scan);
  EXPECT_EQ(p.candidate_count, 0u);
  EXPECT_EQ(v.explain_seek(Vector{1.0f, 2.0f}, 5, {}, {}, true).strategy,
            QueryStrategy::text_probe);
  // With a record in place the vault no longer answers early for being empty, so the next seek
  // shows that k = 0 alone skips the dimension check, and the one after it that k = 1 does not.
  v.place(Vector{1.0f, 2.0f}, {});
  EXPECT_TRUE(v.seek(wrong, 0).empty());
  EXPECT_EQ(message_of<DimensionMismatch>([&] { v.seek(wrong, 1); }),
            "vector dimension does not match vault");
  EXPECT_EQ(message_of<InvalidVector>(
                [&] { v.seek(Vector{std::numeric_limits<float>::quiet_NaN(), 1.0f}, 1); }),
            "vector contains NaN or Inf");
}

TEST(VaultSeek, ThresholdKeepsExactlyTheBoundary) {
  Vault v("v", test::vault_config(1));
  for (float x : {0.0f, 1.0f, 2.0f}) v.place(Vector{x}, {{"x", static_cast<double>(x)}});
  const auto at = v.seek(Vector{0.0f}, 10, {}, 1.0f);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0].distance, 0.0f);
  EXPECT_EQ(at[1].distance, 1.0f);
  // nextafter gives the largest float below 1, so the record at distance exactly 1 drops out. The
  // threshold is inclusive and has no tolerance.
  EXPECT_EQ(v.seek(Vector{0.0f}, 10, {}, std::nextafter(1.0f, 0.0f)).size(), 1u);
  // Exact scoring still takes the k smallest.
  EXPECT_EQ(v.seek(Vector{2.0f}, 1, {}, 5.0f).at(0).distance, 0.0f);
}

TEST(VaultSeek, FilteredIndexSearchFindsTheTrueTopK) {
  std::mt19937 rng(5);
  // Without acceleration neither filter gets a candidate set, so both have to go through the graph
  // index.
  for (bool acceleration : {true, false}) {
    Config c = test::vault_config(8, Metric::euclidean, IndexType::graph);
    c.metadata_acceleration = acceleration;
    Vault v("v", c);
    for (int i = 0; i < 3000; ++i) {
      v.place(test::random_vector(rng, 8), {{"i", std::int64_t{i}}, {"rare", i % 100 == 0}});
    }
    // Both filters pass 30 of the 3000 records, one in a hundred, so the ten nearest matches
    // usually lie far beyond the ten nearest records and the index search has to widen to reach
    // them.
    const Filter range = Filter::compare("i", Comparator::lt, std::int64_t{30});
    const Filter rare = Filter::compare("rare", Comparator::eq, true);
    for (const Filter& f : {range, rare}) {
      const Vector q = test::random_vector(rng, 8);
      if (!acceleration || &f == &range) {
        ASSERT_EQ(v.explain_seek(q, 10, f).strategy, QueryStrategy::ann_index);
      }
      const auto approx = v.seek(q, 10, f);
      // A threshold no distance exceeds forces exact scoring of every record.
      const auto exact = v.seek(q, 10, f, std::numeric_limits<float>::max());
      // Thirty records match, so a full ten must come back; the comparison below then never passes
      // on two short lists.
      ASSERT_EQ(exact.size(), 10u);
      EXPECT_EQ(test::ids_of(approx), test::ids_of(exact));
    }
  }
}

// The index path resolves hits in blocks; whatever the block boundaries, a
// seek is its index's hits in the index's order, each the full copy of its
// stored record at the index's distance, for widths of one to several blocks.
TEST(VaultSeek, IndexSeekIsTheIndexHitsWithTheirRecords) {
  std::mt19937 rng(9);
  Vault v("v", test::vault_config(8, Metric::cosine, IndexType::graph));
  for (int i = 0; i < 400; ++i) {
    std::optional<DocumentAttachment> doc;
    std::optional<ChunkInfo> chunk;
    // Documents go to multiples of 3 and chunks to multiples of 5, so records with neither, with
    // one and with both (0, 15, 30) all occur.
    if (i % 3 == 0) doc = DocumentAttachment{"text " + std::to_string(i), "u", "m"};
    if (i % 5 == 0) chunk = ChunkInfo{"k", std::uint32_t(i), 1, 2};
    v.place(test::random_vector(rng, 8), {{"i", std::int64_t{i}}, {"s", std::string(i % 40, 'x')}},
            std::nullopt, doc, chunk);
  }
  for (std::uint64_t k : {1, 10, 16, 17, 40, 150}) {
    const Vector q = test::random_vector(rng, 8);
    // A k too large for the vault's size would turn the plan into a full scan, and the comparison
    // with the index's own hits would then test another route.
    ASSERT_EQ(v.explain_seek(q, k).strategy, QueryStrategy::ann_index) << k;
    const std::vector<SearchResult> got = v.seek(q, k);
    // seek takes the raw query, but the index is called directly here and needs the prepared one:
    // a cosine vault stores (3, 4) as (0.6, 0.8).
    const std::vector<IndexHit> hits = VaultAccess::index_locked(v).search(v.prepare(q).view(), k);
    ASSERT_EQ(got.size(), hits.size()) << k;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const Record* r = v.store_locked().find(hits[i].id);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(got[i], Vault::to_search_result(*r, hits[i].distance)) << k << " " << i;
    }
  }
}

TEST(VaultSeek, NanDistancesSortLastWithoutDuplicates) {
  // Dot product of (3e38, 3e38, 0, 0) with (3e38, -3e38, 0, 0): inf + -inf.
  Vault v("v", test::vault_config(4, Metric::dot_product));
  for (std::uint8_t i = 0; i < 40; ++i) {
    // Rows 0, 3, up to 39 give NaN, 14 in all. The other 26 stay finite: the largest product is
    // 0.038 * 3e38, about 1.1e37, which a float holds.
    const bool nan_row = i % 3 == 0;
    const Vector row = nan_row ? Vector{3e38f, 3e38f, 0, 0}
                               : Vector{static_cast<float>(i) * 1e-3f, 0, 0, 0};
    v.place(row, {{"odd", i % 2 == 1}, {"i", std::int64_t{i}}}, test::leading_id(i));
  }
  const Vector q{3e38f, -3e38f, 0, 0};
  // Guards the premise: if this distance were a number, the ordering checks below would pass
  // without meeting a NaN.
  ASSERT_TRUE(std::isnan(distance(Metric::dot_product, q.view(), Vector{3e38f, 3e38f, 0, 0}.view())));
  const Filter some = Filter::compare("i", Comparator::ge, std::int64_t{4});
  const Filter odd = Filter::compare("odd", Comparator::eq, true);
  for (const Filter& f : {Filter{}, some, odd}) {
    // With no filter the 26 finite rows can fill k = 20, but 39 has to reach into the NaN rows.
    // The odd filter matches 20 rows, 7 of them NaN, so there k = 20 already takes them all.
    for (std::uint64_t k : {1u, 5u, 20u, 39u, 40u, 100u}) {
      for (std::optional<float> t : {std::optional<float>{}, std::optional<float>{1e30f}}) {
        const auto res = v.seek(q, k, f, t);
        std::set<RecordID> seen;
        bool nan_seen = false;
        for (std::size_t i = 0; i < res.size(); ++i) {
          EXPECT_TRUE(seen.insert(res[i].id).second);
          const bool is_nan = std::isnan(res[i].distance);
          EXPECT_FALSE(nan_seen && !is_nan);  // NaN only after every number
          nan_seen = nan_seen || is_nan;
          // A number at i has only numbers before it, by the check above, so the comparison with
          // its predecessor is meaningful; against NaN it would fail.
          if (i > 0 && !is_nan) {
            EXPECT_LE(res[i - 1].distance, res[i].distance);
          }
        }
        // scan counts the matches without using distances. The expected size is the same with the
        // threshold of 1e30, so a NaN distance must not be dropped by it.
        const std::size_t matching = static_cast<std::size_t>(v.scan(f, 0, UINT64_MAX).size());
        EXPECT_EQ(res.size(), std::min<std::size_t>(k, matching));
      }
    }
  }
}

TEST(VaultRead, ScanFetchAndRecords) {
  Vault v("v", test::vault_config(1));
  for (std::uint8_t i = 0; i < 10; ++i) {
    v.place(Vector{static_cast<float>(i)}, {{"even", i % 2 == 0}}, test::leading_id(i));
  }
  const Filter even = Filter::compare("even", Comparator::eq, true);
  // The offset counts matches and not records: of 0, 2, 4, 6, 8 it skips 0 and 2, and the limit of
  // three takes 4, 6 and 8.
  const auto page = v.scan(even, 2, 3);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].id, test::leading_id(4));
  EXPECT_EQ(page[2].id, test::leading_id(8));
  // Offset 5 is just past the last of the five matches, which gives an empty page and no error.
  EXPECT_TRUE(v.scan(even, 5, 10).empty());
  EXPECT_TRUE(v.scan({}, 0, 0).empty());
  EXPECT_EQ(v.scan({}, 0, UINT64_MAX).size(), 10u);
  EXPECT_EQ(v.fetch(test::leading_id(3))->vector, (std::vector<float>{3.0f}));
  EXPECT_FALSE(v.fetch(test::leading_id(99)));
  EXPECT_EQ(v.records().size(), 10u);
  EXPECT_EQ(v.records().begin()->first, test::leading_id(0));
}

TEST(VaultRead, SearchResultCopiesEveryField) {
  // The fields that the result takes from the record are set here, so one that the conversion
  // forgot shows up in the comparison.
  Record r;
  r.id = test::leading_id(1);
  r.data = {{"a", std::int64_t{1}}};
  r.document = DocumentAttachment{"t", "u", "m"};
  r.chunk = ChunkInfo{"k", 1, 2, 3};
  r.lineage = EmbeddingLineage{"p", "m", "r", {}};
  r.codec = quant::CodecId::sq8;
  const SearchResult s = Vault::to_search_result(r, 0.25f);
  const SearchResult expected{r.id, 0.25f, r.data, r.document, r.chunk, r.lineage,
                              quant::CodecId::sq8};
  EXPECT_EQ(s, expected);
}

}  // namespace
}  // namespace tulvo

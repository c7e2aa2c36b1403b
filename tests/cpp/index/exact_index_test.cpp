/*
 * Drives the exact index through insertions, removals, searches and snapshots, and compares what
 * comes back with results worked out by hand or by a plain list. Records carry small numbers
 * turned into ids by marked_id and read back with number_of, so one comparison of number lists
 * checks membership, order and duplicates together. Exported snapshots serve as the view of the
 * stored state: they show which entry a removal took and that a refused call left nothing behind.
 * Some tests use a small codec to run the quantized mode, and can make its encoding fail on
 * demand. No test shares state with another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "index/index_helpers.hpp"
#include "tulvo/index.hpp"

namespace tulvo {
namespace {

using test::marked_id;
using test::number_of;
using test::TinyCodec;

// Keeps the order and the repeats of the hits, so a comparison with a literal list also checks
// ranking and duplicate ids.
std::vector<std::uint32_t> numbers(const std::vector<IndexHit>& hits) {
  std::vector<std::uint32_t> out;
  for (const IndexHit& h : hits) out.push_back(number_of(h.id));
  return out;
}

std::vector<std::uint32_t> numbers(const std::vector<RecordID>& ids) {
  std::vector<std::uint32_t> out;
  for (const RecordID& id : ids) out.push_back(number_of(id));
  return out;
}

TEST(CheckDimension, MessageNamesWhatAndComparesWholeLength) {
  EXPECT_NO_THROW(check_dimension(4, 4, "vector"));
  try {
    // 65540 cut to 16 bits is 4, the index's own dimension, so this throws only if the length is
    // compared before any narrowing.
    check_dimension(4 + 65536, 4, "vector");
    FAIL() << "no throw";
  } catch (const DimensionMismatch& e) {
    EXPECT_STREQ(e.what(), "vector dimension does not match index");
  }
  try {
    // The third argument becomes the first word of the message, which lets one check serve both
    // insertions and searches.
    check_dimension(3, 4, "query");
    FAIL() << "no throw";
  } catch (const DimensionMismatch& e) {
    EXPECT_STREQ(e.what(), "query dimension does not match index");
  }
}

TEST(ExactIndex, EmptyIndex) {
  ExactIndex index(Metric::euclidean, 2, nullptr);
  const float q[] = {1, 2};
  // Asking for 5 from nothing gives an empty list, not padded or placeholder hits.
  EXPECT_TRUE(index.search(q, 5).empty());
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.type_name(), "exact");
  EXPECT_EQ(index.pending_removals(), 0u);
}

// Hand-computed distances: points on a line at x = 0, 3, 1, 7 from (0, 0)
// under euclidean are 0, 3, 1, 7; (3, 4) is at 5.
TEST(ExactIndex, ReturnsNearestFirstWithExactDistances) {
  ExactIndex index(Metric::euclidean, 2, nullptr);
  const std::vector<std::vector<float>> pts = {{0, 0}, {3, 0}, {1, 0}, {7, 0}, {3, 4}};
  for (std::uint32_t i = 0; i < pts.size(); ++i) index.insert(marked_id(i), pts[i]);
  const float q[] = {0, 0};
  const auto hits = index.search(q, 3);
  ASSERT_EQ(hits.size(), 3u);
  // The distances by number are 0, 3, 1, 7 and 5, so the three smallest belong to 0, 2 and 1, in
  // that order.
  EXPECT_EQ(numbers(hits), (std::vector<std::uint32_t>{0, 2, 1}));
  EXPECT_EQ(hits[0].distance, 0.0f);
  EXPECT_EQ(hits[1].distance, 1.0f);
  EXPECT_EQ(hits[2].distance, 3.0f);

  const auto all = index.search(q, 100);  // k above n: every entry, ascending
  EXPECT_EQ(numbers(all), (std::vector<std::uint32_t>{0, 2, 1, 4, 3}));
  EXPECT_EQ(all[3].distance, 5.0f);
  EXPECT_TRUE(index.search(q, 0).empty());
}

// cosine is 1 - dot and dot_product is -dot, without normalising.
TEST(ExactIndex, MetricsFinishTheDotProduct) {
  struct Case {
    Metric metric;
    float expected_a;  // to (2, 0)
    float expected_b;  // to (0, 1)
  };
  // query (1, 0): dot with (2, 0) is 2, with (0, 1) is 0.
  const Case cases[] = {{Metric::cosine, -1.0f, 1.0f}, {Metric::dot_product, -2.0f, -0.0f}};
  // Under cosine the expected values are 1 - 2 = -1 and 1 - 0 = 1. The -1 shows that the stored
  // length of 2 is not divided out: a normalised (2, 0) would be at 0.
  for (const Case& c : cases) {
    ExactIndex index(c.metric, 2, nullptr);
    index.insert(marked_id(1), std::vector<float>{2, 0});
    index.insert(marked_id(2), std::vector<float>{0, 1});
    const float q[] = {1, 0};
    const auto hits = index.search(q, 2);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(number_of(hits[0].id), 1u);
    EXPECT_EQ(hits[0].distance, c.expected_a);
    // Float equality treats -0 and 0 as the same, so the sign of the zero under dot_product is not
    // checked here.
    EXPECT_EQ(hits[1].distance, c.expected_b);
  }
}

TEST(ExactIndex, WrongLengthsAreRefusedAndChangeNothing) {
  ExactIndex index(Metric::euclidean, 3, nullptr);
  index.insert(marked_id(1), std::vector<float>{1, 2, 3});
  // 65539 floats: cut to 16 bits the length would read 3 and pass for a match.
  std::vector<float> long_vector(3 + 65536, 0.0f);
  try {
    index.insert(marked_id(2), long_vector);
    FAIL() << "no throw";
  } catch (const DimensionMismatch& e) {
    EXPECT_STREQ(e.what(), "vector dimension does not match index");
  }
  EXPECT_EQ(index.size(), 1u);
  // The size alone would miss floats appended before the throw; the exported vectors show that the
  // storage did not grow either.
  EXPECT_EQ(index.export_snapshot().value().vectors, (std::vector<float>{1, 2, 3}));
  const float q[] = {1, 2};
  EXPECT_THROW(index.search(q, 1), DimensionMismatch);
}

TEST(ExactIndex, DuplicateIdsAndRemovalOfTheFirst) {
  ExactIndex index(Metric::euclidean, 1, nullptr);
  index.insert(marked_id(7), std::vector<float>{1});
  index.insert(marked_id(8), std::vector<float>{2});
  index.insert(marked_id(7), std::vector<float>{3});
  EXPECT_EQ(index.size(), 3u);
  const float q[] = {0};
  EXPECT_EQ(numbers(index.search(q, 3)), (std::vector<std::uint32_t>{7, 8, 7}));

  // If the later 7 had gone instead, the snapshot would read ids 7, 8 with values 1, 2. Values 2,
  // 3 prove that the entry holding 1 was taken.
  index.remove(marked_id(7));  // the entry inserted first
  const auto snap = index.export_snapshot().value();
  EXPECT_EQ(numbers(snap.ids), (std::vector<std::uint32_t>{8, 7}));
  EXPECT_EQ(snap.vectors, (std::vector<float>{2, 3}));

  index.remove(marked_id(99));  // unknown: nothing happens
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.export_snapshot().value(), snap);
}

TEST(ExactIndex, RemovalFromTheMiddleKeepsOrder) {
  ExactIndex index(Metric::euclidean, 2, nullptr);
  for (std::uint32_t i = 0; i < 5; ++i)
    index.insert(marked_id(i), std::vector<float>{float(i), float(10 * i)});
  // Entry 2 owns floats 4 and 5 of the flat storage, the pair (2, 20). Both must go, and the rows
  // behind must move up by a whole row, or ids and vectors would no longer line up.
  index.remove(marked_id(2));
  const auto snap = index.export_snapshot().value();
  EXPECT_EQ(numbers(snap.ids), (std::vector<std::uint32_t>{0, 1, 3, 4}));
  EXPECT_EQ(snap.vectors, (std::vector<float>{0, 0, 1, 10, 3, 30, 4, 40}));
}

// Random inserts, removals, replacements (prepare, remove, commit) and
// cancelled insertions over a small pool of ids, so that duplicates, emptied
// chains and many compactions occur, against a plain list that erases the
// first match. Values are few, so distance ties are everywhere.
TEST(ExactIndex, RemovalsMatchAPlainListModel) {
  for (const bool quantized : {false, true}) {
    auto codec = quantized ? std::make_shared<TinyCodec>(Metric::euclidean, 1) : nullptr;
    ExactIndex index(Metric::euclidean, 1, codec);
    std::vector<std::pair<std::uint32_t, float>> model;  // (id, value) in entry order
    // Seeded afresh for each mode, so the plain and the quantized index go through the same
    // sequence of operations.
    std::mt19937 rng(11);
    // Values the test codec holds exactly (code / 127).
    auto value = [&] { return static_cast<float>(rng() % 8) / 127.0f; };
    // Does nothing when the id is absent, as the index must when it removes an unknown id.
    auto erase_first = [&](std::uint32_t id) {
      for (auto it = model.begin(); it != model.end(); ++it) {
        if (it->first == id) {
          model.erase(it);
          return;
        }
      }
    };
    for (int step = 0; step < 3000; ++step) {
      const std::uint32_t id = rng() % 12;
      // Six operations in ten attempt a removal and five add an entry, which keeps the list short
      // and often leaves an id with no entries.
      const std::uint32_t op = rng() % 10;
      if (op < 4) {
        const float x = value();
        index.insert(marked_id(id), std::vector<float>{x});
        model.emplace_back(id, x);
      } else if (op < 8) {
        index.remove(marked_id(id));
        erase_first(id);
      } else if (op == 8) {
        const float x = value();
        // The removal runs while the new vector is prepared but not committed, so it must take an
        // older entry of the same id, never the pending one. The commit then appends at the end,
        // even if there was nothing to remove.
        index.prepare_insert(marked_id(id), std::vector<float>{x});
        index.remove(marked_id(id));
        index.commit_insert();
        erase_first(id);
        model.emplace_back(id, x);
      } else {
        // Cancelling drops only the prepared vector; the removal made in between stands, so the
        // model loses an entry and gains none.
        index.prepare_insert(marked_id(id), std::vector<float>{value()});
        index.remove(marked_id(id));
        index.cancel_insert();
        erase_first(id);
      }
      ASSERT_EQ(index.size(), model.size()) << step;
      // The size is checked after every step, the costlier snapshot and search only on every
      // seventh.
      if (step % 7 != 0) continue;
      const auto snap = index.export_snapshot().value();
      std::vector<std::uint32_t> ids;
      std::vector<float> values;
      for (const auto& [i, x] : model) {
        ids.push_back(i);
        values.push_back(x);
      }
      ASSERT_EQ(numbers(snap.ids), ids) << step;
      ASSERT_EQ(snap.vectors, values) << step;
      // Nearest first, equal distances in entry order.
      const float q[] = {value()};
      // Pairs each distance with its entry position. The sort below compares distances alone and
      // is stable, so ties stay in entry order.
      std::vector<std::pair<float, std::size_t>> order;
      for (std::size_t e = 0; e < model.size(); ++e)
        order.emplace_back(
            distance(Metric::euclidean, q, std::span<const float>(&model[e].second, 1)), e);
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // k runs from 0 to 5 and can exceed the number of entries, hence the clamp in the loop
      // below.
      const std::size_t k = rng() % 6;
      std::vector<std::uint32_t> want;
      for (std::size_t r = 0; r < std::min(k, order.size()); ++r)
        want.push_back(model[order[r].second].first);
      ASSERT_EQ(numbers(index.search(q, k)), want) << step;
    }
  }
}

// Ties at the cut keep the earlier entries and come out in insertion order.
TEST(ExactIndex, TiesKeepInsertionOrder) {
  ExactIndex index(Metric::euclidean, 1, nullptr);
  for (std::uint32_t i = 0; i < 6; ++i) index.insert(marked_id(i), std::vector<float>{1});
  const float q[] = {0};
  // All six entries are at distance 1, so the cut at 4 must drop the last two inserted.
  EXPECT_EQ(numbers(index.search(q, 4)), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

// Dot products of huge finite vectors overflow to inf - inf = NaN. The search
// must still return well-formed results, NaN distances last.
TEST(ExactIndex, NaNDistancesSortLast) {
  const float big = std::numeric_limits<float>::max();
  ExactIndex index(Metric::dot_product, 4, nullptr);
  // Multiples of 3 from 0 to 39 make 14 NaN entries, leaving 26 finite ones at distance -2i.
  // Number 39 is among the NaN ones, so 38 comes first.
  for (std::uint32_t i = 0; i < 40; ++i) {
    if (i % 3 == 0) {
      index.insert(marked_id(i), std::vector<float>{big, -big, big, -big});  // NaN
    } else {
      index.insert(marked_id(i), std::vector<float>{float(i), 0, 0, 0});
    }
  }
  const float q[] = {2, 2, 2, 2};  // big * 2 overflows: inf + -inf
  const auto hits = index.search(q, 40);
  ASSERT_EQ(hits.size(), 40u);
  EXPECT_FALSE(std::isnan(hits[0].distance));
  EXPECT_EQ(number_of(hits[0].id), 38u);  // -76 is the smallest
  for (std::size_t i = 0; i < 26; ++i) EXPECT_FALSE(std::isnan(hits[i].distance)) << i;
  for (std::size_t i = 26; i < 40; ++i) EXPECT_TRUE(std::isnan(hits[i].distance)) << i;
  // A comparison with NaN is false both ways, so a cut using a bare less-than could keep NaN
  // entries. The right five skip 36 and 33, which are NaN.
  const auto top = index.search(q, 5);
  EXPECT_EQ(numbers(top), (std::vector<std::uint32_t>{38, 37, 35, 34, 32}));
}

TEST(ExactIndex, QuantizedModeKeepsCodesAndUsesTableDistances) {
  auto codec = std::make_shared<TinyCodec>(Metric::euclidean, 2);
  ExactIndex index(Metric::euclidean, 2, codec);
  EXPECT_EQ(index.type_name(), "exact_quantized");
  // 0.5 encodes to round(63.5) = 64, decoded 64/127; 0.1 to 13, i.e. 13/127.
  index.insert(marked_id(1), std::vector<float>{0.5f, 0.0f});
  index.insert(marked_id(2), std::vector<float>{0.1f, 0.0f});
  const float q[] = {0.0f, 0.0f};
  const auto hits = index.search(q, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(number_of(hits[0].id), 2u);
  // The distance comes from the stored code, so it is 13/127 and not the 0.1 that was inserted.
  EXPECT_EQ(hits[0].distance, 13.0f / 127.0f);
  EXPECT_EQ(hits[1].distance, 64.0f / 127.0f);

  const auto snap = index.export_snapshot().value();
  EXPECT_EQ(snap.kind, IndexSnapshotKind::exact);
  // The snapshot's vectors are the decoded codes, not the floats passed to insert.
  EXPECT_EQ(snap.vectors, (std::vector<float>{64.0f / 127.0f, 0.0f, 13.0f / 127.0f, 0.0f}));
  ASSERT_TRUE(snap.pq.has_value());
  EXPECT_EQ(snap.pq->codec, quant::CodecId::sq8);
  EXPECT_EQ(snap.pq->pq_dim, 2u);
  EXPECT_EQ(snap.pq->pq_bits, 0u);
  EXPECT_TRUE(snap.pq->codebook.empty());
  // One byte per component, row after row in entry order: two rows of two.
  EXPECT_EQ(snap.pq->codes, (std::vector<std::uint8_t>{64, 0, 13, 0}));
}

TEST(ExactIndex, FailedEncodingLeavesTheIndexAsItWas) {
  auto codec = std::make_shared<TinyCodec>(Metric::euclidean, 2);
  ExactIndex index(Metric::euclidean, 2, codec);
  index.insert(marked_id(1), std::vector<float>{0.5f, 0.5f});
  const auto before = index.export_snapshot().value();

  // The argument is how many encodings still succeed, so with 0 the very next one throws.
  codec->fail_encode_after(0);
  EXPECT_THROW(index.insert(marked_id(2), std::vector<float>{0.1f, 0.1f}), std::runtime_error);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.export_snapshot().value(), before);

  IndexSnapshot s = before;
  s.ids = {marked_id(3), marked_id(4), marked_id(5)};
  s.vectors = {0, 0, 0.1f, 0.1f, 0.2f, 0.2f};
  // Two rows encode before the throw, so an import that replaced entries as it went would have
  // lost the old contents by then.
  codec->fail_encode_after(2);  // the third row fails
  EXPECT_THROW((void)index.import_snapshot(s), std::runtime_error);
  EXPECT_EQ(index.export_snapshot().value(), before);
}

TEST(MakeIndex, ChoosesByIndexTypeAndQuantizer) {
  Config config;
  config.metric = Metric::euclidean;
  struct Case {
    IndexType type;
    bool quantized;
    const char* name;
  };
  // The last case builds a type from the bare number 7 and expects the exact index, so a choice
  // that fell through to the graph would fail here.
  const Case cases[] = {{IndexType::graph, false, "graph"},
                        {IndexType::graph, true, "graph_quantized"},
                        {IndexType::exact, false, "exact"},
                        {IndexType::exact, true, "exact_quantized"},
                        {static_cast<IndexType>(7), false, "exact"}};
  for (const Case& c : cases) {
    config.index = c.type;
    config.quantizer = c.quantized ? std::make_shared<TinyCodec>(Metric::euclidean, 3) : nullptr;
    const auto index = make_index(config, 3);
    EXPECT_EQ(index->type_name(), c.name);
    // Checks the class actually built as well, since the name alone is just a string the index
    // reports.
    const bool is_graph = dynamic_cast<HierarchicalGraphIndex*>(index.get()) != nullptr;
    EXPECT_EQ(is_graph, c.type == IndexType::graph);
  }
}

}  // namespace
}  // namespace tulvo

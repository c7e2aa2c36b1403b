// Graph removal: tombstones, the automatic compaction at the configured
// ratio, vacuum, and searches among tombstones.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "graph_core.hpp"
#include "index/index_helpers.hpp"
#include "tulvo/index.hpp"

namespace tulvo {
namespace {

using test::clustered;
using test::GraphState;
using test::marked_id;
using test::number_of;
using test::numbers;
using test::ratio;
using test::row;
using test::state_of;

// Ten points on a line, x = 0 .. 9.
void fill_line(HierarchicalGraphIndex& g, std::uint32_t count) {
  // Each record's number equals its coordinate, so the numbers of the hits say directly which
  // points of the line came back.
  for (std::uint32_t i = 0; i < count; ++i) g.insert(marked_id(i), std::vector<float>{float(i)});
}

// One dead node of ten, a share of 0.1, stays pending. The second brings the share to 2/10 and
// remove() itself compacts, which is why the pending count drops to 0 with no vacuum() call.
TEST(GraphRemoval, DefaultRatioCompactsAtTwoOfTen) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, GraphParams{}, nullptr);
  fill_line(g, 10);
  g.remove(marked_id(3));
  EXPECT_EQ(g.pending_removals(), 1u);
  EXPECT_EQ(g.size(), 9u);
  g.remove(marked_id(6));
  EXPECT_EQ(g.pending_removals(), 0u);
  EXPECT_EQ(g.size(), 8u);
  // size() would be 8 with or without compaction. node_count() also counts tombstones, so only
  // this check shows that the two dead nodes have left the graph.
  EXPECT_EQ(detail::core_of(g).node_count(), 8u);
  const float q[] = {4.2f};
  // Asking for 10 with 8 live records must return all 8, so a survivor that the compaction left
  // unreachable would show up here.
  EXPECT_EQ(numbers(g.search(q, 10)), (std::set<std::uint32_t>{0, 1, 2, 4, 5, 7, 8, 9}));
}

// Removal finds each id's newest node through many growths of the id table:
// of an id inserted twice, only the second node is removed.
TEST(GraphRemoval, RemovesTheNewestNodeOfEachId) {
  // Ratio 0 keeps the tombstones in place, so node numbers stay in insertion order: 0 to 2999 for
  // the first pass, 3000 to 3999 for the repeated ids.
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(0.0f), nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  for (std::uint32_t i = 0; i < 3000; ++i) g.insert(marked_id(i), std::vector<float>{float(i)});
  // Inserting an id again adds a second node and does not replace the first, so the graph now
  // holds 4000 nodes for 3000 ids.
  for (std::uint32_t i = 0; i < 3000; i += 3) g.insert(marked_id(i), std::vector<float>{float(i)});
  // One removal per id takes 3000 of the 4000 nodes, and the older nodes of the 1000 repeated ids
  // stay live.
  for (std::uint32_t i = 0; i < 3000; ++i) g.remove(marked_id(i));
  EXPECT_EQ(g.pending_removals(), 3000u);
  EXPECT_EQ(g.size(), 1000u);
  // Id 3 has nodes 3 and 3001: node 3 must still be live and node 3001 dead. Ids that are not
  // multiples of 3 have a single node, which must be dead.
  for (std::uint32_t n = 0; n < core.node_count(); ++n)
    EXPECT_EQ(core.is_tombstone(n), !(n < 3000 && number_of(core.node_id(n)) % 3 == 0)) << n;
}

// With five nodes the first removal already makes a share of 1/5, the same 0.2 that takes two
// removals among ten.
TEST(GraphRemoval, FiveNodesCompactOnTheFirstRemoval) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, GraphParams{}, nullptr);
  fill_line(g, 5);
  g.remove(marked_id(0));
  EXPECT_EQ(g.pending_removals(), 0u);
  EXPECT_EQ(detail::core_of(g).node_count(), 4u);
}

TEST(GraphRemoval, RatioZeroDefersUntilVacuum) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(0.0f), nullptr);
  // The reference is read again after vacuum(), so it depends on the index keeping the same core
  // object and rebuilding its contents in place.
  const detail::GraphCore& core = detail::core_of(g);
  fill_line(g, 10);
  // Six dead of ten is well past the share that compacts under the default parameters, so it is
  // ratio 0 that holds the compaction back.
  for (std::uint32_t i : {1u, 2u, 3u, 4u, 5u, 6u}) g.remove(marked_id(i));
  EXPECT_EQ(g.pending_removals(), 6u);
  EXPECT_EQ(g.size(), 4u);
  EXPECT_EQ(core.node_count(), 10u);
  // The query lies inside the dead stretch 1 to 6, so the search has to get past tombstones on
  // both sides to reach 0 and 7, 8, 9.
  const float q[] = {3.0f};
  const auto hits = g.search(q, 10);
  EXPECT_EQ(numbers(hits), (std::set<std::uint32_t>{0, 7, 8, 9}));
  // An explicit vacuum() compacts even at ratio 0, which switches off only the compaction started
  // by remove().
  g.vacuum();
  EXPECT_EQ(g.pending_removals(), 0u);
  EXPECT_EQ(g.size(), 4u);
  EXPECT_EQ(core.node_count(), 4u);
  EXPECT_EQ(numbers(g.search(q, 10)), (std::set<std::uint32_t>{0, 7, 8, 9}));
}

// The second removal of id 2 finds no live node and id 77 was never inserted. Both calls must
// return quietly and leave the counts at one dead and three live.
TEST(GraphRemoval, RemovingTwiceOrUnknownCountsOnce) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(0.0f), nullptr);
  fill_line(g, 4);
  g.remove(marked_id(2));
  g.remove(marked_id(2));
  g.remove(marked_id(77));
  EXPECT_EQ(g.pending_removals(), 1u);
  EXPECT_EQ(g.size(), 3u);
}

TEST(GraphRemoval, VacuumWithoutTombstonesChangesNothing) {
  HierarchicalGraphIndex g(Metric::euclidean, 2, GraphParams{}, nullptr);
  const auto data = clustered(200, 2, 4, 9, false);
  for (std::uint32_t i = 0; i < 200; ++i) g.insert(marked_id(i), row(data, 2, i));
  // The state holds levels, neighbour lists, entry point and exported vectors, so a vacuum() that
  // relinked the nodes differently would fail the comparison even if searches still gave the same
  // hits.
  const GraphState before = state_of(g);
  g.vacuum();
  EXPECT_EQ(state_of(g), before);
}

TEST(GraphRemoval, TombstonedEntryPointStillStartsSearches) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(0.0f), nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  fill_line(g, 30);
  // The entry point is signed because -1 stands for an empty graph. With 30 nodes inserted it is a
  // real node number, so the casts below are valid.
  const std::int32_t entry = core.entry_point();
  const std::uint32_t entry_record = number_of(core.node_id(static_cast<std::uint32_t>(entry)));
  g.remove(core.node_id(static_cast<std::uint32_t>(entry)));
  EXPECT_EQ(core.entry_point(), entry);
  EXPECT_TRUE(core.is_tombstone(static_cast<std::uint32_t>(entry)));
  // The query sits exactly on the removed record, which would be the best hit if it were not dead.
  // Asking for 29, the number of live records, checks that every other record is still reached
  // from the dead entry point.
  const float q[] = {float(entry_record)};
  const auto hits = g.search(q, 29);
  EXPECT_EQ(hits.size(), 29u);
  EXPECT_EQ(numbers(hits).count(entry_record), 0u);
}

TEST(GraphRemoval, RemovingEverythingThenVacuumGivesAnEmptyGraph) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(0.0f), nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  fill_line(g, 6);
  for (std::uint32_t i = 0; i < 6; ++i) g.remove(marked_id(i));
  EXPECT_EQ(g.size(), 0u);
  const float q[] = {1.0f};
  // All six nodes are still in the graph as tombstones here, so this is a walk that finds nothing
  // to return, not a search of an empty graph.
  EXPECT_TRUE(g.search(q, 3).empty());
  g.vacuum();
  EXPECT_EQ(core.node_count(), 0u);
  EXPECT_EQ(core.entry_point(), -1);
  EXPECT_EQ(core.max_level(), -1);
  // The emptied graph has no entry point, so this insertion has to set one as the very first
  // insertion does.
  g.insert(marked_id(40), std::vector<float>{2.0f});
  EXPECT_EQ(numbers(g.search(q, 3)), (std::set<std::uint32_t>{40}));
}

// The share is taken over all nodes, dead ones included, and reaching the ratio is enough: 2/3
// stays below 1, while 3/3 equals it and compacts.
TEST(GraphRemoval, RatioOneCompactsOnlyWhenEverythingIsDead) {
  HierarchicalGraphIndex g(Metric::euclidean, 1, ratio(1.0f), nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  fill_line(g, 3);
  g.remove(marked_id(0));
  g.remove(marked_id(1));
  EXPECT_EQ(g.pending_removals(), 2u);
  g.remove(marked_id(2));
  EXPECT_EQ(g.pending_removals(), 0u);
  EXPECT_EQ(core.node_count(), 0u);
  EXPECT_EQ(core.entry_point(), -1);
}

// After a compaction the graph answers for the same live records, and new
// insertions link into the rebuilt graph.
TEST(GraphRemoval, CompactionKeepsSearchResults) {
  const std::size_t dim = 8;
  const auto data = clustered(600, dim, 6, 21, false);
  HierarchicalGraphIndex g(Metric::euclidean, dim, ratio(0.0f), nullptr);
  ExactIndex exact(Metric::euclidean, dim, nullptr);
  for (std::uint32_t i = 0; i < 500; ++i) {
    g.insert(marked_id(i), row(data, dim, i));
    exact.insert(marked_id(i), row(data, dim, i));
  }
  // This removes 167 of the 500 records, leaving 333; the 100 inserted after the vacuum bring both
  // indexes to 433.
  for (std::uint32_t i = 0; i < 500; i += 3) {
    g.remove(marked_id(i));
    exact.remove(marked_id(i));
  }
  g.vacuum();
  for (std::uint32_t i = 500; i < 600; ++i) {
    g.insert(marked_id(i), row(data, dim, i));
    exact.insert(marked_id(i), row(data, dim, i));
  }
  EXPECT_EQ(g.size(), exact.size());
  std::size_t found = 0;
  for (std::size_t q = 0; q < 40; ++q) {
    // The queries are rows 1 to 508 in steps of 13. Some of them, such as row 27, belong to
    // removed records, so a query's own record is not always there to be found.
    const auto query = row(data, dim, q * 13 + 1);
    const auto truth = numbers(exact.search(query, 10));
    for (std::uint32_t n : numbers(g.search(query, 10))) found += truth.count(n);
  }
  EXPECT_GE(found, 380u);  // recall 0.95 of 400
}

// Tombstones walked but never counted: with the 150 nodes nearest a query
// removed (too few to compact), the search still fills its k from the live
// nodes beyond them.
TEST(GraphRemoval, TombstonesAroundTheQueryCostNoResults) {
  GraphParams p = ratio(0.0f);
  HierarchicalGraphIndex g(Metric::euclidean, 4, p, nullptr);
  ExactIndex exact(Metric::euclidean, 4, nullptr);
  // All rows share one cluster, and the last one is never inserted so that it can serve as the
  // query.
  const auto data = clustered(1001, 4, 1, 12, false);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    g.insert(marked_id(i), row(data, 4, i));
    exact.insert(marked_id(i), row(data, 4, i));
  }
  const auto query = row(data, 4, 1000);
  // The exact index chooses the records to remove, so they are truly the 150 nearest and not the
  // graph's approximation of them.
  for (const IndexHit& h : exact.search(query, 150)) {
    g.remove(h.id);
    exact.remove(h.id);
  }
  ASSERT_EQ(g.pending_removals(), 150u);
  const auto hits = g.search(query, 10);
  ASSERT_EQ(hits.size(), 10u);
  const auto truth = numbers(exact.search(query, 10));
  std::size_t found = 0;
  for (std::uint32_t n : numbers(hits)) found += truth.count(n);
  // The number of hits must be exact, but one of the ten may differ from the true neighbours
  // because the graph search is approximate.
  EXPECT_GE(found, 9u);
}

}  // namespace
}  // namespace tulvo

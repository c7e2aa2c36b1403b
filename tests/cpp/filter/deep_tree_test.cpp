// Trees far deeper than any call stack could recurse through: evaluation,
// reduction and destruction must loop, not recurse along the long side.
// Everything runs on a 512 KiB stack (see filter/stack_helpers.hpp).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "filter/stack_helpers.hpp"
#include "tulvo/filter.hpp"

namespace tulvo {
namespace {

constexpr int kTerms = 100000;

Payload with_a(std::int64_t v) { return {{"a", PayloadValue{v}}}; }

TEST(DeepTree, LeftDeepAndChain) {
  test::run_with_small_stack([] {
    Filter f;
    f.field("a");
    for (int i = 0; i < kTerms - 1; ++i) f.ge(std::int64_t{0});
    f.lt(std::int64_t{5});
    EXPECT_TRUE(f.matches(with_a(3)));
    EXPECT_FALSE(f.matches(with_a(7)));   // only the last term fails
    EXPECT_FALSE(f.matches(with_a(-1)));  // the first term fails
    EXPECT_FALSE(f.matches({}));
    EXPECT_TRUE(Filter::not_(f).matches(with_a(7)));
    EXPECT_FALSE(f.exact_constraints());  // ge has no exact form
  });
}

TEST(DeepTree, LeftDeepEqualsChainReducesAndFindsCandidates) {
  test::run_with_small_stack([] {
    Filter f;
    f.field("a");
    for (int i = 0; i < kTerms; ++i) f.equals(std::int64_t{3});
    const auto c = f.exact_constraints();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), static_cast<std::size_t>(kTerms));
    EXPECT_EQ(c->front(), (ExactConstraint{"a", {PayloadValue{std::int64_t{3}}}}));
    EXPECT_EQ(c->back(), c->front());

    MetadataIndex index;
    RecordID one, two;
    one.bytes[0] = 1;
    two.bytes[0] = 2;
    index.insert(one, with_a(3));
    index.insert(two, with_a(4));
    EXPECT_EQ(index.exact_candidates(f), MetadataIndex::IdSet{one});
  });
}

TEST(DeepTree, LeftDeepOrChain) {
  test::run_with_small_stack([] {
    Filter f = Filter::compare("a", Comparator::eq, std::int64_t{0});
    for (int i = 1; i < kTerms; ++i) {
      f = f.or_(Filter::compare("a", Comparator::eq, std::int64_t{i}));
    }
    EXPECT_TRUE(f.matches(with_a(0)));
    EXPECT_TRUE(f.matches(with_a(kTerms - 1)));
    EXPECT_FALSE(f.matches(with_a(-1)));
    EXPECT_FALSE(f.exact_constraints());
  });
}

TEST(DeepTree, RightDeepAndChain) {
  test::run_with_small_stack([] {
    Filter f = Filter::compare("a", Comparator::lt, std::int64_t{5});
    for (int i = 0; i < kTerms; ++i) {
      f = Filter::compare("a", Comparator::ge, std::int64_t{0}).and_(f);
    }
    EXPECT_TRUE(f.matches(with_a(3)));
    EXPECT_FALSE(f.matches(with_a(7)));
    EXPECT_FALSE(f.exact_constraints());
  });
}

TEST(DeepTree, DeepNotChain) {
  test::run_with_small_stack([] {
    const Filter leaf = Filter::compare("a", Comparator::eq, std::int64_t{1});
    Filter f = leaf;
    for (int i = 0; i < kTerms; ++i) f = Filter::not_(f);  // even: same sense
    EXPECT_TRUE(f.matches(with_a(1)));
    EXPECT_FALSE(f.matches(with_a(2)));
    EXPECT_FALSE(Filter::not_(f).matches(with_a(1)));
    EXPECT_FALSE(f.exact_constraints());
  });
}

TEST(DeepTree, ZigZagTree) {
  // Alternating sides: left depth and right depth both grow.
  test::run_with_small_stack([] {
    Filter f = Filter::compare("a", Comparator::ge, std::int64_t{0});
    for (int i = 0; i < kTerms; ++i) {
      const Filter leaf = Filter::compare("a", Comparator::ne, std::int64_t{-5 - i});
      f = (i % 2 == 0) ? f.and_(leaf) : leaf.and_(f);
    }
    EXPECT_TRUE(f.matches(with_a(1)));
    EXPECT_FALSE(f.matches(with_a(-1)));
  });
}

TEST(DeepTree, SharedSubtreesSurviveTheirOtherHolders) {
  test::run_with_small_stack([] {
    Filter keep;
    {
      Filter f;
      f.field("a");
      for (int i = 0; i < kTerms; ++i) {
        f.ge(std::int64_t{0});
        if (i == kTerms / 2) keep = f;  // shares the lower half of the chain
      }
      EXPECT_TRUE(f.matches(with_a(1)));
    }  // f's upper half dies here; the shared lower half must stay intact
    EXPECT_TRUE(keep.matches(with_a(1)));
    EXPECT_FALSE(keep.matches(with_a(-1)));
  });
}

TEST(DeepTree, ConcurrentCopiesAndReleases) {
  Filter shared;
  shared.field("a");
  for (int i = 0; i < 20000; ++i) shared.ge(std::int64_t{0});
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = shared, &hits]() mutable {
      for (int k = 0; k < 3; ++k) {
        if (copy.matches(with_a(1))) ++hits;
        Filter extended = copy.and_(Filter::compare("a", Comparator::lt, std::int64_t{9}));
        if (extended.matches(with_a(1))) ++hits;
      }
      copy = Filter();  // drops this thread's holds while others still evaluate
    });
  }
  shared = Filter();
  for (auto& th : threads) th.join();
  EXPECT_EQ(hits.load(), 4 * 3 * 2);
}

}  // namespace
}  // namespace tulvo

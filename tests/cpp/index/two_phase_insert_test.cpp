// Two-phase insertion through IndexPort, for every index kind and mode: a
// prepared insertion is invisible until its commit, a cancel or a failed
// prepare leaves the index as it was, and a replacement may remove the old
// entry between prepare and commit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "graph_core.hpp"
#include "index/index_helpers.hpp"
#include "tulvo/index.hpp"

namespace tulvo {
namespace {

using test::clustered;
using test::marked_id;
using test::number_of;
using test::row;
using test::TinyCodec;

constexpr std::uint16_t kDim = 4;
constexpr std::uint32_t kCount = 60;

struct Kind {
  const char* name;
  bool graph;
  bool quantized;
};

class TwoPhase : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam().quantized) codec_ = std::make_shared<TinyCodec>(Metric::euclidean, kDim);
    GraphParams p;
    p.compaction_ratio = 0.0f;
    if (GetParam().graph) {
      index_ = std::make_unique<HierarchicalGraphIndex>(Metric::euclidean, kDim, p, codec_);
    } else {
      index_ = std::make_unique<ExactIndex>(Metric::euclidean, kDim, codec_);
    }
    data_ = clustered(kCount + 10, kDim, 3, 5, true);
    for (std::uint32_t i = 0; i < kCount; ++i) index_->insert(marked_id(i), row(data_, kDim, i));
  }

  IndexSnapshot snapshot() const {
    return dynamic_cast<const IndexTransferPort&>(*index_).export_snapshot().value();
  }
  std::vector<IndexHit> nearest(std::uint32_t row_number) const {
    return index_->search(row(data_, kDim, row_number), 5);
  }

  std::shared_ptr<TinyCodec> codec_;
  std::unique_ptr<IndexPort> index_;
  std::vector<float> data_;
};

TEST_P(TwoPhase, PreparedInsertionIsInvisibleUntilCommitted) {
  const IndexSnapshot before = snapshot();
  const auto hits_before = nearest(kCount);
  index_->prepare_insert(marked_id(900), row(data_, kDim, kCount));
  EXPECT_EQ(index_->size(), kCount);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(nearest(kCount), hits_before);

  index_->commit_insert();
  EXPECT_EQ(index_->size(), kCount + 1);
  const IndexSnapshot after = snapshot();
  ASSERT_EQ(after.ids.size(), kCount + 1);
  EXPECT_EQ(after.ids.back(), marked_id(900));
  EXPECT_EQ(std::vector<RecordID>(after.ids.begin(), after.ids.end() - 1), before.ids);
  EXPECT_EQ(number_of(nearest(kCount).front().id), 900u);

  // A second commit has nothing left to do.
  index_->commit_insert();
  EXPECT_EQ(index_->size(), kCount + 1);
}

TEST_P(TwoPhase, CancelAndFailedPrepareChangeNothing) {
  const IndexSnapshot before = snapshot();
  index_->prepare_insert(marked_id(900), row(data_, kDim, kCount));
  index_->cancel_insert();
  index_->commit_insert();
  EXPECT_EQ(snapshot(), before);

  // Wrong length, and (quantized) a failing encoder: the throw leaves nothing
  // pending either, even over an earlier preparation.
  std::vector<std::function<void()>> failures = {
      [&] { index_->prepare_insert(marked_id(901), std::vector<float>(kDim + 1, 0.0f)); }};
  if (codec_) {
    failures.push_back([&] {
      codec_->fail_encode_after(0);
      index_->prepare_insert(marked_id(902), row(data_, kDim, kCount + 1));
    });
  }
  for (const auto& fail : failures) {
    index_->prepare_insert(marked_id(903), row(data_, kDim, kCount + 2));
    EXPECT_ANY_THROW(fail());
    if (codec_) codec_->fail_encode_after(-1);
    index_->commit_insert();
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_P(TwoPhase, ReplacementRemovesBetweenPrepareAndCommit) {
  // The record of row 7 moves to the vector of row kCount + 3.
  index_->prepare_insert(marked_id(7), row(data_, kDim, kCount + 3));
  index_->remove(marked_id(7));
  EXPECT_EQ(index_->size(), kCount - 1);
  index_->commit_insert();
  EXPECT_EQ(index_->size(), kCount);

  const IndexSnapshot after = snapshot();
  EXPECT_EQ(std::count(after.ids.begin(), after.ids.end(), marked_id(7)), 1);
  EXPECT_EQ(after.ids.back(), marked_id(7));
  const auto hits = nearest(kCount + 3);
  EXPECT_EQ(number_of(hits.front().id), 7u);
  // The old vector is gone: the nearest hit to it is not record 7 at distance 0.
  for (const IndexHit& h : nearest(7)) EXPECT_FALSE(number_of(h.id) == 7u && h.distance == 0.0f);
  // A later removal takes the replacement out.
  index_->remove(marked_id(7));
  EXPECT_EQ(index_->size(), kCount - 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwoPhase,
                         ::testing::Values(Kind{"exact", false, false},
                                           Kind{"exact_quantized", false, true},
                                           Kind{"graph", true, false},
                                           Kind{"graph_quantized", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A removal that reaches the compaction ratio while an insertion is prepared
// waits for the commit (the compaction would void the plan), then runs.
TEST(TwoPhaseGraph, CompactionWaitsForTheCommit) {
  GraphParams p;
  p.compaction_ratio = 0.2f;
  HierarchicalGraphIndex g(Metric::euclidean, 1, p, nullptr);
  const detail::GraphCore& core = detail::core_of(g);
  for (std::uint32_t i = 0; i < 10; ++i) g.insert(marked_id(i), std::vector<float>{float(i)});
  g.remove(marked_id(3));
  g.prepare_insert(marked_id(20), std::vector<float>{20.0f});
  g.remove(marked_id(4));
  EXPECT_EQ(g.pending_removals(), 2u);
  EXPECT_EQ(core.node_count(), 10u);
  g.commit_insert();
  EXPECT_EQ(g.pending_removals(), 0u);
  EXPECT_EQ(core.node_count(), 9u);
  const float q[] = {19.0f};
  EXPECT_EQ(number_of(g.search(q, 1).front().id), 20u);

  // An explicit vacuum drops a prepared insertion.
  g.remove(marked_id(5));
  g.prepare_insert(marked_id(21), std::vector<float>{21.0f});
  g.vacuum();
  g.commit_insert();
  EXPECT_EQ(core.node_count(), 8u);
  EXPECT_EQ(g.size(), 8u);
}

}  // namespace
}  // namespace tulvo

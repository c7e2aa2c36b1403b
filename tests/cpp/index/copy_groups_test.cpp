// The rings of groups of copies against a plain model (per node: its head,
// whether it is a near-copy, the reach it joined with and whether it was
// removed), through random joins
// and removals, and their rollback: rolling back a recorded run restores
// every ring, flag and content entry exactly, whatever mix of changes it
// held, and committing it changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "copy_groups.hpp"

namespace tulvo {
namespace {

using detail::ContentKeys;
using detail::CopyGroups;
using detail::kNoNode;

// Every node's content is its own number, so that each head has a content
// of its own to be found by.
std::vector<std::uint32_t> numbers_as_content() {
  std::vector<std::uint32_t> c(4096);
  for (std::uint32_t n = 0; n < c.size(); ++n) c[n] = n;
  return c;
}
const std::vector<std::uint32_t> kContent = numbers_as_content();
const ContentKeys kKeys{reinterpret_cast<const std::uint8_t*>(kContent.data()), 4, false};

struct Model {
  std::vector<std::uint32_t> head;  // per node
  std::vector<bool> near;           // per node
  std::vector<bool> removed;        // per node
  std::vector<float> reach;         // per node: the reach a near-copy joined with, else 0

  // The ring of a head as it must be: the head, then its group's copies
  // that have not left, in node order, then its near-copies that have not
  // left, in node order.
  std::vector<std::uint32_t> ring(std::uint32_t h) const {
    std::vector<std::uint32_t> r{h};
    for (const bool near_ones : {false, true})
      for (std::uint32_t n = h + 1; n < head.size(); ++n)
        if (head[n] == h && !removed[n] && near[n] == near_ones) r.push_back(n);
    return r;
  }
  // The largest reach any near-copy of the group joined with, left or not.
  float group_reach(std::uint32_t h) const {
    float r = 0.0f;
    for (std::uint32_t n = h + 1; n < head.size(); ++n)
      if (head[n] == h) r = std::max(r, reach[n]);
    return r;
  }
  std::size_t members(bool near_only = false) const {
    std::size_t m = 0;
    for (std::uint32_t n = 0; n < head.size(); ++n)
      m += head[n] != n && !removed[n] && (!near_only || near[n]);
    return m;
  }
};

// Every ring walked both ways, the member counts, every node's head, flags
// and content entry.
void expect_matches(const CopyGroups& groups, const Model& model, int step) {
  ASSERT_EQ(groups.size(), model.head.size()) << step;
  EXPECT_EQ(groups.live_members(), model.members()) << step;
  EXPECT_EQ(groups.near_members(), model.members(true)) << step;
  for (std::uint32_t n = 0; n < kContent.size(); ++n) {
    const bool head = n < model.head.size() && model.head[n] == n;
    ASSERT_EQ(groups.head_with(kKeys.of(n), kKeys), head ? n : kNoNode) << step << " node " << n;
  }
  for (std::uint32_t n = 0; n < model.head.size(); ++n) {
    ASSERT_EQ(groups.is_head(n), model.head[n] == n) << step << " node " << n;
    ASSERT_EQ(groups.head_of(n), model.head[n]) << step << " node " << n;
    ASSERT_EQ(groups.is_near(n), model.near[n]) << step << " node " << n;
    ASSERT_EQ(groups.removed(n), model.removed[n]) << step << " node " << n;
    if (!groups.is_head(n)) continue;
    std::vector<std::uint32_t> forward{n}, backward;
    for (std::uint32_t m = groups.next(n); m != n; m = groups.next(m)) forward.push_back(m);
    for (std::uint32_t m = groups.prev(n); m != n; m = groups.prev(m)) backward.push_back(m);
    backward.push_back(n);
    const std::vector<std::uint32_t> want = model.ring(n);
    ASSERT_EQ(forward, want) << step << " head " << n;
    ASSERT_EQ(std::vector<std::uint32_t>(backward.rbegin(), backward.rend()), want)
        << step << " head " << n;
    EXPECT_EQ(groups.stands(n), !model.removed[n] || want.size() > 1) << step << " head " << n;
    ASSERT_EQ(groups.reach(n), model.group_reach(n)) << step << " head " << n;
    ASSERT_EQ(groups.has_near(n), model.group_reach(n) > 0.0f) << step << " head " << n;
  }
}

// One random change: a new head, a new member of a random head, or the
// removal of a random node not removed yet (a head now and then, mostly
// members).
void random_change(CopyGroups& groups, Model& model, std::mt19937& rng) {
  const auto nodes = static_cast<std::uint32_t>(model.head.size());
  std::vector<std::uint32_t> heads, in_rings;
  for (std::uint32_t n = 0; n < nodes; ++n) {
    if (model.head[n] == n) heads.push_back(n);
    if (!model.removed[n] && (model.head[n] != n || rng() % 4 == 0)) in_rings.push_back(n);
  }
  const unsigned pick = rng() % 10;
  groups.reserve_more(1, kKeys);
  if (heads.empty() || pick < 2) {
    groups.add_head(kKeys);
    model.head.push_back(nodes);
    model.near.push_back(false);
    model.removed.push_back(false);
    model.reach.push_back(0.0f);
  } else if (in_rings.empty() || pick < 7) {
    // Few heads take most members, so rings grow long.
    const std::uint32_t h = heads[rng() % 3 == 0 ? rng() % heads.size() : 0];
    // Near-copies come with reaches that rise and fall, so that a group's
    // reach is the largest of them.
    const bool near = rng() % 2 == 0;
    const float reach = near ? static_cast<float>(1 + rng() % 50) * 0x1p-20f : 0.0f;
    if (near) groups.reserve_near();
    groups.add_member(h, near, reach);
    model.head.push_back(h);
    model.near.push_back(near);
    model.removed.push_back(false);
    model.reach.push_back(reach);
  } else {
    const std::uint32_t m = in_rings[rng() % in_rings.size()];
    groups.leave(m);
    model.removed[m] = true;
  }
}

TEST(CopyGroups, RingsFollowJoinsAndRemovals) {
  CopyGroups groups;
  Model model;
  std::mt19937 rng(3);
  for (int step = 0; step < 600; ++step) {
    random_change(groups, model, rng);
    expect_matches(groups, model, step);
  }
}

TEST(CopyGroups, RollbackRestoresEveryRingAndCommitChangesNothing) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    CopyGroups groups;
    Model model;
    const int before = static_cast<int>(rng() % 60);
    for (int i = 0; i < before; ++i) random_change(groups, model, rng);
    const Model start = model;
    const int changes = 1 + static_cast<int>(rng() % 80);
    groups.record(static_cast<std::size_t>(changes));
    for (int i = 0; i < changes; ++i) random_change(groups, model, rng);
    if (round % 4 == 3) {
      groups.commit_record();
      expect_matches(groups, model, round);
      continue;
    }
    groups.rollback(start.head.size(), kKeys);
    expect_matches(groups, start, round);
    // Recording has stopped: later changes stay.
    model = start;
    random_change(groups, model, rng);
    expect_matches(groups, model, round);
  }
}

}  // namespace
}  // namespace tulvo

// The rings of groups of copies against a plain model (per node: its head,
// whether it is a near-copy, its content, the run it joined, the reach it
// joined with and whether it was removed), through random joins and
// removals, and their rollback: rolling back a recorded run restores every
// ring, flag, content entry and run entry exactly, whatever mix of changes
// it held, and committing it changes nothing.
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

constexpr std::size_t kMaxNodes = 4096;

struct Model {
  // Contents are numbers: a new head's or a new run's is its own node
  // number, a copy's that of the node it copies. Room for every node is
  // made up front, so the keys stay valid as the model grows.
  Model() { content.reserve(kMaxNodes); }
  Model(const Model& other) : Model() { *this = other; }
  Model& operator=(const Model& other) {
    head = other.head;
    near = other.near;
    removed = other.removed;
    reach = other.reach;
    run = other.run;
    content.assign(other.content.begin(), other.content.end());
    return *this;
  }

  std::vector<std::uint32_t> head;     // per node
  std::vector<bool> near;              // per node
  std::vector<bool> removed;           // per node
  std::vector<float> reach;            // per node: the reach a near-copy joined with, else 0
  std::vector<std::uint32_t> run;      // per near-copy: the node that began its run
  std::vector<std::uint32_t> content;  // per node

  ContentKeys keys() const {
    return {reinterpret_cast<const std::uint8_t*>(content.data()), 4, false};
  }
  // The live near-copy of a content that a new one joins, or kNoNode.
  std::uint32_t run_member(std::uint32_t value) const {
    for (std::uint32_t n = 0; n < head.size(); ++n)
      if (near[n] && !removed[n] && content[n] == value) return n;
    return kNoNode;
  }
  // The ring of a head as it must be: the head, then its group's copies
  // that have not left, in node order, then its near-copies that have not
  // left, by the run they are in (in the order the runs began), then in
  // node order.
  std::vector<std::uint32_t> ring(std::uint32_t h) const {
    std::vector<std::uint32_t> r{h}, near_ones;
    for (std::uint32_t n = h + 1; n < head.size(); ++n) {
      if (head[n] != h || removed[n]) continue;
      if (near[n]) near_ones.push_back(n);
      else r.push_back(n);
    }
    std::stable_sort(near_ones.begin(), near_ones.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return run[a] < run[b]; });
    r.insert(r.end(), near_ones.begin(), near_ones.end());
    return r;
  }
  // What the content table names: the head with the content, else the
  // newest live near-copy with it.
  std::uint32_t with_content(std::uint32_t value) const {
    std::uint32_t found = kNoNode;
    for (std::uint32_t n = 0; n < head.size(); ++n) {
      if (content[n] != value) continue;
      if (head[n] == n) return n;
      if (near[n] && !removed[n]) found = n;
    }
    return found;
  }
  // The first live near-copy of the content in node order, when there are
  // two or more of them (the run table's entry, under the newest), else
  // kNoNode.
  std::uint32_t run_first(std::uint32_t value) const {
    std::uint32_t first = kNoNode;
    for (std::uint32_t n = 0; n < head.size(); ++n) {
      if (!near[n] || removed[n] || content[n] != value) continue;
      if (first != kNoNode) return first;
      first = n;
    }
    return kNoNode;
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
  void add(std::uint32_t h, bool is_near, float r, std::uint32_t value, std::uint32_t run_of) {
    head.push_back(h);
    near.push_back(is_near);
    removed.push_back(false);
    reach.push_back(r);
    run.push_back(run_of);
    content.push_back(value);
  }
};

// Every ring walked both ways, the member counts, every node's head, flags,
// content entry and run entry.
void expect_matches(const CopyGroups& groups, const Model& model, int step) {
  ASSERT_EQ(groups.size(), model.head.size()) << step;
  EXPECT_EQ(groups.live_members(), model.members()) << step;
  EXPECT_EQ(groups.near_members(), model.members(true)) << step;
  const ContentKeys keys = model.keys();
  std::size_t long_runs = 0;
  for (std::uint32_t v = 0; v < model.head.size(); ++v) {
    const std::uint32_t first = model.run_first(v);
    long_runs += first != kNoNode;
    // The newest member of a run leads to its first.
    std::uint32_t newest = kNoNode;
    for (std::uint32_t n = 0; n < model.head.size(); ++n)
      if (model.near[n] && !model.removed[n] && model.content[n] == v) newest = n;
    if (newest != kNoNode) {
      ASSERT_EQ(groups.run_first(newest), first == kNoNode ? newest : first) << step << " " << v;
    }
    const std::span<const std::uint8_t> value(reinterpret_cast<const std::uint8_t*>(&v), 4);
    ASSERT_EQ(groups.with_content(value, keys), model.with_content(v)) << step << " content " << v;
  }
  EXPECT_EQ(groups.long_runs(), long_runs) << step;
  for (std::uint32_t n = 0; n < model.head.size(); ++n) {
    ASSERT_EQ(groups.is_head(n), model.head[n] == n) << step << " node " << n;
    ASSERT_EQ(groups.head_of(n), model.head[n]) << step << " node " << n;
    ASSERT_EQ(groups.is_near(n), model.near[n]) << step << " node " << n;
    ASSERT_EQ(groups.removed(n), model.removed[n]) << step << " node " << n;
    if (model.near[n] && !model.removed[n]) {
      ASSERT_EQ(groups.same_as_prev(n), model.run_member(model.content[n]) != n)
          << step << " node " << n;
    }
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

// One random change: a new head, a new member of a random head, a copy of
// a random near-copy's content (now and then of a removed one's, as when a
// removal ends the run between an insertion's plan and its commit), or the
// removal of a random node not removed yet (a head now and then, mostly
// members).
void random_change(CopyGroups& groups, Model& model, std::mt19937& rng) {
  const auto nodes = static_cast<std::uint32_t>(model.head.size());
  std::vector<std::uint32_t> heads, in_rings, near_ones, left_near;
  for (std::uint32_t n = 0; n < nodes; ++n) {
    if (model.head[n] == n) heads.push_back(n);
    if (!model.removed[n] && (model.head[n] != n || rng() % 4 == 0)) in_rings.push_back(n);
    if (model.near[n]) {
      if (model.removed[n]) left_near.push_back(n);
      else near_ones.push_back(n);
    }
  }
  const unsigned pick = rng() % 12;
  const bool copy = pick >= 6 && pick < 9 && !(near_ones.empty() && left_near.empty());
  const bool removal = pick >= 9 && !in_rings.empty();
  groups.reserve_more(1, model.keys());
  if (heads.empty() || pick < 2) {
    model.add(nodes, false, 0.0f, nodes, kNoNode);
    groups.add_head(model.keys());
  } else if (!copy && !removal) {
    // Few heads take most members, so rings grow long.
    const std::uint32_t h = heads[rng() % 3 == 0 ? rng() % heads.size() : 0];
    // Near-copies come with reaches that rise and fall, so that a group's
    // reach is the largest of them.
    const bool near = rng() % 2 == 0;
    const float reach = near ? static_cast<float>(1 + rng() % 50) * 0x1p-20f : 0.0f;
    if (near) groups.reserve_near();
    model.add(h, near, reach, near ? nodes : model.content[h], near ? nodes : kNoNode);
    groups.add_member(h, near, reach, model.keys());
  } else if (copy) {
    // Few contents take most copies, so runs grow long.
    const bool left = near_ones.empty() || (!left_near.empty() && rng() % 4 == 0);
    const std::vector<std::uint32_t>& from = left ? left_near : near_ones;
    const std::uint32_t m = from[rng() % 2 == 0 ? 0 : rng() % from.size()];
    const std::uint32_t joins = model.run_member(model.content[m]);
    model.add(model.head[m], true, 0.0f, model.content[m],
              joins == kNoNode ? nodes : model.run[joins]);
    groups.reserve_near();
    groups.add_member(m, true, 0.0f, model.keys());
  } else {
    const std::uint32_t m = in_rings[rng() % in_rings.size()];
    groups.leave(m, model.keys());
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
    groups.rollback(start.head.size(), model.keys());
    expect_matches(groups, start, round);
    // Recording has stopped: later changes stay.
    model = start;
    random_change(groups, model, rng);
    expect_matches(groups, model, round);
  }
}

}  // namespace
}  // namespace tulvo

// Graph index insertion in two phases (plan_insert, commit_planned), which
// are also IndexPort's prepare_insert and commit_insert. The planning phase
// reads the graph: it finds the new node's group of copies, if any, or
// descends the layers, runs the layer searches, selects the new node's
// neighbours and works out every reverse list that overflows and must be
// pruned, then reserves the storage. The commit phase appends the node into
// that storage and writes the planned lists; it cannot throw. Planning first
// is equivalent to linking layer by layer because a layer search reads only
// the lists of its own layer, and linking on one layer writes only that layer.
#include <stdexcept>

#include "graph_probe.hpp"
#include "index_order.hpp"
#include "near_copy.hpp"

namespace tulvo::detail {

std::uint32_t GraphCore::find_group(const Graph& g, const InsertPlan& plan) const noexcept {
  std::span<const std::uint8_t> content;
  if (quantizer_) {
    content = plan.code;
  } else {
    content = {reinterpret_cast<const std::uint8_t*>(plan.row.data()),
               plan.row.size() * sizeof(float)};
  }
  return g.groups.with_content(content, content_keys(g));
}

std::uint32_t GraphCore::find_near_copy(const Graph& g, std::span<const float> vector,
                                        const std::vector<Candidate>& found,
                                        float& reach) const noexcept {
  // Only heads are linked, so every node found heads a group. Found is
  // nearest first: past the reach of the test nothing passes.
  const NearCopyProbe probe = near_copy_probe(metric_, vector);
  for (const Candidate& c : found) {
    if (static_cast<double>(c.distance) - probe.self > probe.reach) break;
    const std::span<const float> head = vector_of(g, c.node);
    if (!detail::is_near_copy(probe, vector, head, c.distance)) continue;
    reach = member_reach(metric_, dimension_, separation(vector, head), vector_length(head));
    return c.node;
  }
  return kNoNode;
}

void GraphCore::plan_insert(Graph& g, std::mt19937& rng, const RecordID& id,
                            std::span<const float> vector, InsertPlan& plan) const {
  if (g.node_count() >= HierarchicalGraphIndex::kMaxNodes)
    throw std::length_error("graph index node limit reached");
  plan.id = id;
  plan.node = static_cast<std::uint32_t>(g.node_count());
  plan.layers.clear();
  plan.pruned.clear();
  plan.uncovered.clear();
  plan.pending_table.clear();
  if (quantizer_) {
    plan.code.assign(code_width_, 0);
    quantizer_->encode(vector, plan.code);
  } else {
    plan.row.assign(vector.begin(), vector.end());
  }

  // The level generator is restored on failure, so a failed insertion leaves
  // no trace. A copy draws its level too, so that the levels of the other
  // nodes do not depend on whether earlier vectors had copies.
  plan.rng_before = rng;
  plan.level = random_level(rng);
  plan.head_to_join = find_group(g, plan);
  // The content of a run of near-copies joins the run as a copy of a head
  // joins its head: without a search.
  plan.near = plan.head_to_join != kNoNode && !g.groups.is_head(plan.head_to_join);
  try {
    if (plan.head_to_join == kNoNode && g.entry_point >= 0) {
      const Probe probe(*this, g, vector);
      plan_links(g, probe, vector, plan.code, plan.level, plan);
    }
    if (plan.head_to_join != kNoNode) {
      // A copy joins its group's head and is not linked: its layer-0 list
      // stays empty and it never becomes the entry point.
      plan.level = 0;
    }
    reserve_for_insert(g, plan.level);
    if (plan.near) g.groups.reserve_near();
    // Room for the id's entry, so that the commit's assignment cannot
    // allocate (an id already mapped just takes the new node).
    g.node_of.reserve(g.node_of.size() + 1, RecordKeys{g.ids});
  } catch (...) {
    rng = plan.rng_before;
    throw;
  }
}

void GraphCore::commit_planned(Graph& g, InsertPlan& plan) const noexcept {
  // No allocation and nothing that can throw from here on: every append fits
  // the capacity plan_insert reserved.
  const std::uint32_t node = plan.node;
  const std::int32_t level = plan.level;
  if (quantizer_) {
    g.codes.insert(g.codes.end(), plan.code.begin(), plan.code.end());
  } else {
    g.rows.insert(g.rows.end(), plan.row.begin(), plan.row.end());
  }
  g.ids.push_back(plan.id);
  g.levels.push_back(level);
  g.level0.resize(g.level0.size() + g.cap0 + 1, 0);
  g.upper_at.push_back(g.upper.size());
  g.upper.resize(g.upper.size() + static_cast<std::size_t>(level) * (g.capU + 1), 0);

  // A near-copy keeps no list; the lists it plans take its head.
  const std::uint32_t listed = plan.near ? plan.head_to_join : node;
  if (metric_ == Metric::dot_product) g.uncovered_tail.push_back(0);
  for (const InsertPlan::Layer& pl : plan.layers) {
    if (!plan.near) {
      std::uint32_t* own = g.list(node, pl.layer);
      own[0] = static_cast<std::uint32_t>(pl.selected.size());
      std::copy(pl.selected.begin(), pl.selected.end(), own + 1);
    }
    for (std::size_t i = 0; i < pl.pruned_at.size(); ++i) {
      if (pl.pruned_at[i] == InsertPlan::kNoLink) continue;
      if (pl.layer == 0) g.forget_uncovered(pl.selected[i]);
      std::uint32_t* l = g.list(pl.selected[i], pl.layer);
      if (pl.pruned_at[i] == InsertPlan::kAppend) {
        l[1 + l[0]] = listed;
        ++l[0];
      } else {
        const std::uint32_t* from = plan.pruned.data() + pl.pruned_at[i];
        l[0] = from[0];
        std::copy(from + 1, from + 1 + from[0], l + 1);
      }
    }
  }
  for (std::size_t i = 0; i < plan.uncovered.size(); i += 2)
    g.uncovered_tail[plan.uncovered[i]] = static_cast<std::uint8_t>(plan.uncovered[i + 1]);
  g.node_of.assign(node, RecordKeys{g.ids});
  if (plan.head_to_join == kNoNode) {
    g.groups.add_head(content_keys(g));
  } else {
    g.groups.add_member(plan.head_to_join, plan.near, plan.reach, content_keys(g));
  }
  if (g.entry_point < 0 || level > g.max_level) {
    g.entry_point = static_cast<std::int32_t>(node);
    g.max_level = level;
  }
}

void GraphCore::insert_unchecked(Graph& g, std::mt19937& rng, const RecordID& id,
                                 std::span<const float> vector, ProbeTableCache* tables) const {
  thread_local InsertPlan plan;
  plan.tables = tables;
  plan_insert(g, rng, id, vector, plan);
  plan.tables = nullptr;
  commit_planned(g, plan);
}

void GraphCore::prepare_insert(const RecordID& id, std::span<const float> vector) {
  cancel_insert();
  // The rows array trusts every vector to hold exactly `dimension` floats.
  check_dimension(vector.size(), dimension_, "vector");
  if (!prepared_) prepared_ = std::make_unique<InsertPlan>();
  prepared_->tables = bulk_tables_.get();
  plan_insert(graph_, rng_, id, vector, *prepared_);
  prepared_active_ = true;
  if (!batch_) return;
  try {
    save_lists_of(*prepared_);
  } catch (...) {
    drop_prepared();
    throw;
  }
}

void GraphCore::commit_insert() noexcept {
  if (!prepared_active_) return;
  prepared_active_ = false;
  note_insert(prepared_->id);  // before the id names its new node
  commit_planned(graph_, *prepared_);
  if (compaction_deferred_) compact_best_effort();
}

void GraphCore::cancel_insert() noexcept {
  drop_prepared();
  if (compaction_deferred_) compact_best_effort();
}

void GraphCore::drop_prepared() noexcept {
  if (!prepared_active_) return;
  prepared_active_ = false;
  rng_ = prepared_->rng_before;
}

}  // namespace tulvo::detail

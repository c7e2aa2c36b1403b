// HierarchicalGraphIndex, the public face of the graph index: construction
// and the forwarding of every operation to its GraphCore, and detail::core_of
// for the tests and diagnostics that read the core; the core's own
// construction, level draw and introspection; and the pure level and
// compaction arithmetic.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "graph_core.hpp"
#include "tulvo/index.hpp"

namespace tulvo {

// ---------------------------------------------------------------- pure helpers

std::int32_t graph_level_from_draws(std::uint32_t a, std::uint32_t b, double level_mult) noexcept {
  // The second draw supplies the high 32 bits and the first the low 32, scaled by 2^-64 into a
  // fraction: a = 0 and b = 2^31 give exactly 0.5.
  double u = (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) * 0x1p-64;
  if (u >= 1.0) {
    // A double holds 53 significant bits, so draws with nearly all bits set round up to 1.0; the
    // largest double below 1 stands in.
    u = 1.0 - 0x1p-53;
  } else if (u <= 0.0) {
    // Two zero draws would make the logarithm infinite, and casting that to an integer is
    // undefined. The smallest normal double caps -log(u) at about 708, so with 16 connections the
    // level stays near 255.
    u = 0x1p-1022;
  }
  // Truncation gives each level 1/M the chance of the one below. With M = 16 the multiplier is
  // about 0.361: u = 0.5 gives 0.25, level 0, and u = 0.05 gives 1.08, level 1.
  return static_cast<std::int32_t>(-std::log(u) * level_mult);
}

double graph_level_mult(std::size_t max_connections) noexcept {
  // Fewer than 2 connections count as 2, because log(1) is zero and would divide by zero.
  return 1.0 / std::log(static_cast<double>(std::max<std::size_t>(max_connections, 2)));
}

bool graph_should_compact(float ratio, std::size_t removals, std::size_t nodes) noexcept {
  // The negated test turns away NaN along with zero and negative ratios, and an empty graph must
  // leave before the division.
  if (!(ratio > 0.0f) || nodes == 0) return false;
  const float share = static_cast<float>(removals) / static_cast<float>(nodes);
  // The bound is inclusive: at ratio 0.25, 25 removals among 100 nodes compact and 24 do not.
  return ratio <= share;
}

// ---------------------------------------------------------------- public face

HierarchicalGraphIndex::HierarchicalGraphIndex(Metric metric, std::uint16_t dimension,
                                               GraphParams params,
                                               std::shared_ptr<const quant::Quantizer> quantizer)
    : core_(std::make_unique<detail::GraphCore>(metric, dimension, params, std::move(quantizer))) {}

HierarchicalGraphIndex::~HierarchicalGraphIndex() = default;

void HierarchicalGraphIndex::remove(const RecordID& id) noexcept {
  core_->remove(id);
}

std::vector<IndexHit> HierarchicalGraphIndex::search(std::span<const float> query,
                                                     std::size_t k) const {
  return core_->search(query, k);
}

std::size_t HierarchicalGraphIndex::size() const {
  return core_->size();
}
std::string_view HierarchicalGraphIndex::type_name() const {
  return core_->type_name();
}
void HierarchicalGraphIndex::vacuum() {
  core_->vacuum();
}
std::size_t HierarchicalGraphIndex::pending_removals() const {
  return core_->pending_removals();
}

// Preparing again first cancels an insertion still pending. A vector of the wrong dimension
// throws, and no node is visible until the commit.
void HierarchicalGraphIndex::prepare_insert(const RecordID& id, std::span<const float> vector) {
  core_->prepare_insert(id, vector);
}

// Does nothing unless an insertion is prepared; a compaction deferred meanwhile runs after the
// node is in.
void HierarchicalGraphIndex::commit_insert() noexcept {
  core_->commit_insert();
}
// Puts the level generator back to its state before the prepared draw, so later levels come out as
// if the insertion had never been tried.
void HierarchicalGraphIndex::cancel_insert() noexcept {
  core_->cancel_insert();
}
// Creates a probe table cache only for the opq codec, and keeps one that already exists.
void HierarchicalGraphIndex::begin_bulk_insert() {
  core_->begin_bulk_insert();
}
void HierarchicalGraphIndex::end_bulk_insert() noexcept {
  core_->end_bulk_insert();
}
void HierarchicalGraphIndex::begin_batch(std::size_t operations) {
  core_->begin_batch(operations);
}
void HierarchicalGraphIndex::end_batch() noexcept {
  core_->end_batch();
}
void HierarchicalGraphIndex::rollback_batch() noexcept {
  core_->rollback_batch();
}

ExportResult HierarchicalGraphIndex::export_snapshot() const {
  return core_->export_snapshot();
}

ImportResult HierarchicalGraphIndex::import_snapshot(const IndexSnapshot& snapshot) {
  return core_->import_snapshot(snapshot);
}

namespace detail {
// The reference is borrowed from the index and must not outlive it.
const GraphCore& core_of(const HierarchicalGraphIndex& index) noexcept {
  return *index.core_;
}
}  // namespace detail

// ---------------------------------------------------------------- the core

namespace detail {

// The parameter is moved from, so the code width has to read the member quantizer_, which must
// therefore be initialised before it.
GraphCore::GraphCore(Metric metric, std::uint16_t dimension, GraphParams params,
                     std::shared_ptr<const quant::Quantizer> quantizer)
    : metric_(metric),
      dimension_(dimension),
      params_(params),
      quantizer_(std::move(quantizer)),
      code_width_(quantizer_ ? quantizer_->code_bytes() : dimension),
      level_mult_(graph_level_mult(params.max_connections)),
      rng_(static_cast<std::uint32_t>(detail::entropy_seed())) {
  // Sets the slot widths from the connection limit, so params_ must already be in place.
  reset_layout(graph_);
}

GraphCore::~GraphCore() = default;

std::int32_t GraphCore::random_level(std::mt19937& rng) const {
  // Separate statements fix the order of the draws, which argument evaluation would leave open.
  const std::uint32_t a = static_cast<std::uint32_t>(rng());
  const std::uint32_t b = static_cast<std::uint32_t>(rng());
  return graph_level_from_draws(a, b, level_mult_);
}

std::size_t GraphCore::size() const noexcept {
  // Removed nodes still occupy their numbers, so they are subtracted.
  return graph_.node_count() - graph_.removals();
}

std::string_view GraphCore::type_name() const noexcept {
  return quantizer_ ? "graph_quantized" : "graph";
}

bool GraphCore::is_tombstone(std::uint32_t node) const {
  if (node >= graph_.node_count()) throw std::out_of_range("no such node");
  return graph_.groups.removed(node);
}

std::uint32_t GraphCore::group_head(std::uint32_t node) const {
  if (node >= graph_.node_count()) throw std::out_of_range("no such node");
  return graph_.groups.head_of(node);
}

bool GraphCore::is_near_copy(std::uint32_t node) const {
  if (node >= graph_.node_count()) throw std::out_of_range("no such node");
  return graph_.groups.is_near(node);
}

std::vector<std::uint32_t> GraphCore::group_ring(std::uint32_t head) const {
  // The range test comes first because is_head may only be asked about an existing node.
  if (head >= graph_.node_count() || !graph_.groups.is_head(head))
    throw std::out_of_range("no such group head");
  std::vector<std::uint32_t> ring{head};
  // The links form a circle, so the walk ends back at the head; a head without copies yields just
  // itself.
  for (std::uint32_t m = graph_.groups.next(head); m != head; m = graph_.groups.next(m))
    ring.push_back(m);
  return ring;
}

std::vector<std::uint32_t> GraphCore::neighbours(std::uint32_t node, std::int32_t layer) const {
  // The node is checked before its level is read, and a node has lists for layers 0 up to its
  // level inclusive.
  if (node >= graph_.node_count() || layer < 0 || layer > graph_.levels[node])
    throw std::out_of_range("no such node or layer");
  const std::uint32_t* l = graph_.list(node, layer);
  // A slot holds its count first and the entries after it: with l[0] = 2 the result is l[1] and
  // l[2], and unused capacity is left out.
  return std::vector<std::uint32_t>(l + 1, l + 1 + l[0]);
}

}  // namespace detail
}  // namespace tulvo

// Reads of a vault: the choice of a search strategy, vector search through
// the index or by exact scoring, and the record reads (scan, fetch, records)
// with decoding of quantized records.
#include <algorithm>
#include <array>
#include <shared_mutex>
#include <span>

#include "top_k.hpp"
#include "tulvo/storage.hpp"

namespace tulvo {

using SharedHold = std::shared_lock<detail::FairSharedMutex>;

namespace {

// Above this many records the index can pay off.
constexpr std::uint64_t kIndexMinRecords = 128;
// A metadata candidate set is scored exactly unless it holds more than
// max(kCandidateFactor * k, kIndexMinRecords) ids.
constexpr std::uint64_t kCandidateFactor = 8;
// A filtered index search first asks for max(20k, 64) hits, then grows
// fourfold.
constexpr std::uint64_t kFilteredOversample = 20;
constexpr std::uint64_t kFilteredMinRequest = 64;
constexpr std::uint64_t kGrowth = 4;
// Records scored per batched distance call.
constexpr std::size_t kScoreBlock = 32;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

bool begins_with_gpu(std::string_view type_name) noexcept {
  return type_name.substr(0, 4) == "gpu_";
}

// Index hits are turned into records this many at a time.
constexpr std::size_t kResolveBlock = detail::RecordStore::kBatch;

// The last byte of a member: where an optional keeps its engaged flag, and
// where a member that straddles two cache lines ends.
template <class T>
const void* last_byte(const T& member) {
  return reinterpret_cast<const char*>(&member) + sizeof(T) - 1;
}

// Requests the cache lines of a record that to_search_result reads: the id,
// the payload's header and the engaged flags of the attachments and the
// codec, which lie far apart in the record.
void prefetch_result_fields(const Record& r) {
  __builtin_prefetch(&r.id);
  __builtin_prefetch(last_byte(r.data));
  __builtin_prefetch(last_byte(r.document));
  __builtin_prefetch(last_byte(r.chunk));
  __builtin_prefetch(last_byte(r.lineage));
  __builtin_prefetch(&r.codec);
}

// Stored records lie scattered over the heap and are seldom cached when a
// search names them: the table slot, the record and its payload nodes are
// three dependent misses per hit. Requesting each level for the whole block
// before reading any of it makes the block wait on memory about three times
// instead of three times per hit. Fills out[i] with the record of hits[i], or
// null when the store has none.
void resolve_block(const detail::RecordStore& store, std::span<const IndexHit> hits,
                   std::array<const Record*, kResolveBlock>& out) {
  store.find_batch(hits.size(), [&](std::size_t i) -> const RecordID& { return hits[i].id; },
                   out.data());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (const Record* const r = out[i]) prefetch_result_fields(*r);
  }
  // The payload's first and last nodes: in the small payloads records
  // usually carry, one of them is the root, where a copy starts.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (!out[i] || out[i]->data.empty()) continue;
    __builtin_prefetch(&*out[i]->data.begin());
    __builtin_prefetch(&*out[i]->data.rbegin());
  }
}

}  // namespace

// The plan together with the candidate set of a plan that scores candidates
// exactly; a plan sending the filter to the index only counts them.
struct Vault::PlanDetail {
  QueryPlan plan;
  std::optional<MetadataIndex::IdSet> candidates;
};

Vault::PlanDetail Vault::plan_detail_locked(std::uint64_t k, const Filter& filter,
                                            std::optional<float> max_distance, bool hybrid,
                                            bool want_candidates) const {
  const std::uint64_t n = records_.size();
  PlanDetail out;
  QueryPlan& plan = out.plan;
  plan.index_type = std::string(index_->type_name());
  plan.gpu_index = begins_with_gpu(plan.index_type);
  plan.candidate_count = n;
  plan.codec = config_.quantizer ? config_.quantizer->codec() : quant::CodecId::none;
  if (n == 0 || k == 0) {
    plan.strategy = hybrid ? QueryStrategy::text_probe : QueryStrategy::full_scan;
    return out;
  }
  const bool index_eligible = !max_distance && n > kIndexMinRecords && k < n / 2;
  const QueryStrategy unfiltered = index_eligible ? QueryStrategy::ann_index
                                                  : QueryStrategy::full_scan;
  plan.strategy = unfiltered;
  if (config_.metadata_acceleration && !filter.matches_all()) {
    // Counted first: a set large enough to go to the index is never built.
    const std::optional<std::size_t> count = metadata_index_.exact_candidate_count(filter);
    if (count) {
      plan.candidate_count = *count;
      plan.metadata_accelerated = true;
      const std::uint64_t large = std::max(saturating_mul(kCandidateFactor, k), kIndexMinRecords);
      plan.strategy = index_eligible && *count > large ? QueryStrategy::ann_index
                                                       : QueryStrategy::exact_candidates;
      if (plan.strategy == QueryStrategy::exact_candidates && want_candidates) {
        out.candidates = metadata_index_.exact_candidates(filter);
      }
    }
  }
  if (hybrid) plan.strategy = QueryStrategy::hybrid_fusion;
  return out;
}

QueryPlan Vault::plan_seek(const Vector& /*prepared*/, std::uint64_t k, const Filter& filter,
                           std::optional<float> max_distance, bool hybrid) const {
  return plan_detail_locked(k, filter, max_distance, hybrid, false).plan;
}

QueryPlan Vault::explain_seek(const Vector& vector, std::uint64_t k, const Filter& filter,
                              std::optional<float> max_distance, bool hybrid) const {
  detail::check_max_distance(max_distance);
  SharedHold hold(mutex_);
  const Vector q = prepare(vector);  // validated even when the vault is empty
  return plan_seek(q, k, filter, max_distance, hybrid);
}

std::vector<SearchResult> Vault::seek(const Vector& vector, std::uint64_t k,
                                      const Filter& filter,
                                      std::optional<float> max_distance) const {
  detail::check_max_distance(max_distance);
  SharedHold hold(mutex_);
  return seek_locked(vector, k, filter, max_distance);
}

std::vector<SearchResult> Vault::seek_locked(const Vector& vector, std::uint64_t k,
                                             const Filter& filter,
                                             std::optional<float> max_distance) const {
  if (k == 0 || records_.empty()) return {};
  const Vector q = prepare(vector);
  const PlanDetail detail = plan_detail_locked(k, filter, max_distance, false, true);
  switch (detail.plan.strategy) {
    case QueryStrategy::exact_candidates: {
      if (!detail.candidates || detail.candidates->empty()) return {};
      CandidateList list;
      list.reserve(detail.candidates->size());
      for (const RecordID& id : *detail.candidates) {
        if (const Record* r = records_.find(id)) list.push_back(r);
      }
      return search_records(q, k, filter, max_distance, &list);
    }
    case QueryStrategy::ann_index:
      return seek_index_locked(q, k, filter);
    default:
      return search_records(q, k, filter, max_distance, nullptr);
  }
}

std::vector<SearchResult> Vault::seek_index_locked(const Vector& q, std::uint64_t k,
                                                   const Filter& filter) const {
  const std::uint64_t n = records_.size();
  const bool filtered = !filter.matches_all();
  std::uint64_t request =
      filtered ? std::min(n, std::max(saturating_mul(kFilteredOversample, k), kFilteredMinRequest))
               : std::max<std::uint64_t>(k, 1);
  std::vector<SearchResult> results;
  std::array<const Record*, kResolveBlock> block{};
  for (;;) {
    const std::vector<IndexHit> hits = index_->search(q.view(), request);
    // Each pass collects afresh from its own, larger hit list.
    results.clear();
    results.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, hits.size())));
    for (std::size_t at = 0; at < hits.size() && results.size() < k; at += kResolveBlock) {
      const std::size_t m = std::min(kResolveBlock, hits.size() - at);
      resolve_block(records_, std::span(hits).subspan(at, m), block);
      for (std::size_t i = 0; i < m; ++i) {
        const Record* const r = block[i];
        if (!r) continue;
        if (filtered && !filter.matches(r->data)) continue;
        results.push_back(to_search_result(*r, hits[at + i].distance));
        if (results.size() == k) break;
      }
    }
    if (request >= n || hits.size() < request || results.size() >= k) break;
    request = std::min(saturating_mul(kGrowth, request), n);
  }
  return results;
}

std::vector<SearchResult> Vault::search_records(const Vector& prepared, std::uint64_t k,
                                                const Filter& filter,
                                                std::optional<float> max_distance,
                                                const CandidateList* candidates) const {
  if (k == 0) return {};
  const auto& quantizer = config_.quantizer;
  std::vector<float> table;
  if (quantizer) table = quantizer->make_lut(prepared.view());
  const bool filtered = !filter.matches_all();

  // Only (distance, record) pairs compete; results with their payload and
  // attachment copies are built for the winners alone.
  detail::TopK best(static_cast<std::size_t>(std::min<std::uint64_t>(k, SIZE_MAX)));
  best.reserve(candidates ? candidates->size() : records_.size());

  // Records are scored in blocks through the batched kernels, whose results
  // equal the single-pair ones bit for bit.
  std::array<const Record*, kScoreBlock> floats_block{};
  std::array<const float*, kScoreBlock> rows{};
  std::array<const Record*, kScoreBlock> coded_block{};
  std::array<const std::uint8_t*, kScoreBlock> codes{};
  std::array<float, kScoreBlock> dist{};
  std::size_t n_floats = 0;
  std::size_t n_coded = 0;
  const auto keep = [&](const Record* r, float d) {
    // A NaN distance is not "greater" than a threshold: it stays.
    if (max_distance && d > *max_distance) return;
    best.offer(d, r);
  };
  const auto flush_floats = [&] {
    distance_batch(config_.metric, prepared.view(), rows.data(), n_floats, dist.data());
    for (std::size_t i = 0; i < n_floats; ++i) keep(floats_block[i], dist[i]);
    n_floats = 0;
  };
  const auto flush_coded = [&] {
    quantizer->lut_distance_batch(table, codes.data(), n_coded, dist.data());
    for (std::size_t i = 0; i < n_coded; ++i) keep(coded_block[i], dist[i]);
    n_coded = 0;
  };
  const auto visit = [&](const Record* r) {
    if (filtered && !filter.matches(r->data)) return;
    if (!r->code.empty()) {
      if (!quantizer) {
        throw StorageError("record is quantized but the vault has no matching codebook");
      }
      coded_block[n_coded] = r;
      codes[n_coded] = r->code.data();
      if (++n_coded == kScoreBlock) flush_coded();
    } else {
      floats_block[n_floats] = r;
      rows[n_floats] = r->vector.data();
      if (++n_floats == kScoreBlock) flush_floats();
    }
  };
  if (candidates) {
    for (const Record* r : *candidates) {
      if (r) visit(r);
    }
  } else {
    for (const auto& [id, r] : records_) visit(&r);
  }
  if (n_floats > 0) flush_floats();
  if (n_coded > 0) flush_coded();

  const std::vector<detail::ScoredRecord> winners = std::move(best).take_sorted();
  std::vector<SearchResult> results;
  results.reserve(winners.size());
  for (const detail::ScoredRecord& w : winners) {
    results.push_back(to_search_result(*w.record, w.distance));
  }
  return results;
}

SearchResult Vault::to_search_result(const Record& record, float distance) {
  SearchResult out;
  out.id = record.id;
  out.distance = distance;
  out.data = record.data;
  out.document = record.document;
  out.chunk = record.chunk;
  out.lineage = record.lineage;
  out.codec = record.codec;
  return out;
}

Record Vault::hydrate(const Record& record) const {
  Record out = record;
  if (!record.code.empty()) out.vector = reconstruct(record);
  return out;
}

std::vector<Record> Vault::scan(const Filter& filter, std::uint64_t offset,
                                std::uint64_t limit) const {
  SharedHold hold(mutex_);
  std::vector<Record> out;
  if (limit == 0) return out;
  std::uint64_t matched = 0;
  for (const auto& [id, r] : records_) {
    if (!filter.matches(r.data)) continue;
    if (matched++ < offset) continue;
    if (out.size() >= limit) break;
    out.push_back(hydrate(r));
  }
  return out;
}

std::optional<Record> Vault::fetch(const RecordID& id) const {
  SharedHold hold(mutex_);
  const Record* const r = records_.find(id);
  if (!r) return std::nullopt;
  return hydrate(*r);
}

Vault::RecordMap Vault::records() const {
  SharedHold hold(mutex_);
  return records_.map();
}

}  // namespace tulvo

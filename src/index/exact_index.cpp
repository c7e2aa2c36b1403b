// Brute-force index: one contiguous row (or code) array in insertion order,
// every search scores every entry and keeps the k nearest in a bounded heap.
// Removals mark entries dead and unlink them from their id's chain; an
// order-keeping compaction drops the dead ones in bulk.
#include <algorithm>
#include <cmath>
#include <string>

#include "index_order.hpp"
#include "tulvo/index.hpp"

namespace tulvo {

void check_dimension(std::size_t length, std::uint16_t dimension, std::string_view what) {
  if (length != dimension) {
    std::string message(what);
    message += " dimension does not match index";
    throw DimensionMismatch(message);
  }
}

ExactIndex::ExactIndex(Metric metric, std::uint16_t dimension,
                       std::shared_ptr<const quant::Quantizer> quantizer)
    : metric_(metric),
      dimension_(dimension),
      quantizer_(std::move(quantizer)),
      code_width_(quantizer_ ? quantizer_->code_bytes() : dimension) {}

void ExactIndex::prepare_insert(const RecordID& id, std::span<const float> vector) {
  cancel_insert();
  check_dimension(vector.size(), dimension_, "vector");
  // Encode and reserve into the pending buffers before touching any entry, so
  // a codec error or an allocation failure leaves the index as it was and the
  // commit's appends cannot throw.
  if (quantizer_) {
    pending_code_.assign(code_width_, 0);
    quantizer_->encode(vector, pending_code_);
    detail::reserve_more(codes_, code_width_);
  } else {
    pending_row_.assign(vector.begin(), vector.end());
    detail::reserve_more(rows_, vector.size());
  }
  detail::reserve_more(ids_, 1);
  detail::reserve_more(dead_, 1);
  detail::reserve_more(next_same_, 1);
  pending_chain_ = {};
  if (chains_.find(id) == chains_.end()) {
    // Room for the entry first, so linking it in at the commit cannot rehash.
    chains_.reserve(chains_.size() + 1);
    pending_chain_ = chains_.extract(chains_.try_emplace(id).first);
  }
  pending_id_ = id;
  pending_ = true;
}

void ExactIndex::commit_insert() noexcept {
  if (!pending_) return;
  pending_ = false;
  const std::size_t entry = ids_.size();
  ids_.push_back(pending_id_);
  if (quantizer_) {
    codes_.insert(codes_.end(), pending_code_.begin(), pending_code_.end());
  } else {
    rows_.insert(rows_.end(), pending_row_.begin(), pending_row_.end());
  }
  dead_.push_back(0);
  next_same_.push_back(kNoEntry);
  // The id had no map entry at the prepare (so none now: only a compaction
  // erases entries, and none runs while an insertion is pending), or still
  // has the one it had then.
  Chain* chain = nullptr;
  if (pending_chain_) {
    note_chain(pending_id_, nullptr);
    chain = &chains_.insert(std::move(pending_chain_)).position->second;
  } else {
    chain = &chains_.find(pending_id_)->second;
    note_chain(pending_id_, chain);
  }
  if (chain->head == kNoEntry) {
    chain->head = entry;
  } else {
    next_same_[chain->tail] = entry;
  }
  chain->tail = entry;
  compact_unless_batched();
}

void ExactIndex::cancel_insert() noexcept {
  if (!pending_) return;
  pending_ = false;
  pending_chain_ = {};
  compact_unless_batched();
}

void ExactIndex::remove(const RecordID& id) noexcept {
  const auto it = chains_.find(id);
  if (it == chains_.end() || it->second.head == kNoEntry) return;
  Chain& chain = it->second;
  const std::size_t entry = chain.head;
  note_chain(id, &chain);
  if (batch_) batch_->killed.push_back(entry);  // room reserved by begin_batch
  dead_[entry] = 1;
  ++dead_count_;
  chain.head = next_same_[entry];
  if (chain.head == kNoEntry) chain.tail = kNoEntry;
  // A compaction renumbers entries and erases emptied chains, which a pending
  // insertion may rely on: it waits for the commit or cancel.
  if (!pending_) compact_unless_batched();
}

bool ExactIndex::compaction_due() const noexcept {
  return dead_count_ > 0 && dead_count_ * 4 >= ids_.size();
}

// A batch's records name entries by number and rely on emptied chains
// keeping their map entries, so its compactions wait for its end.
void ExactIndex::compact_unless_batched() noexcept {
  if (!batch_ && compaction_due()) compact();
}

void ExactIndex::compact() noexcept {
  const std::size_t n = ids_.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (dead_[i]) continue;
    // Live entries move down (kept <= i), so every slot written has been read.
    if (kept != i) {
      ids_[kept] = ids_[i];
      if (quantizer_) {
        std::copy_n(codes_.begin() + static_cast<std::ptrdiff_t>(i * code_width_), code_width_,
                    codes_.begin() + static_cast<std::ptrdiff_t>(kept * code_width_));
      } else {
        std::copy_n(rows_.begin() + static_cast<std::ptrdiff_t>(i * dimension_), dimension_,
                    rows_.begin() + static_cast<std::ptrdiff_t>(kept * dimension_));
      }
    }
    // Rebuild the chain with new numbers. The chain's head is still the old
    // number of its earliest live entry until that entry is met; every later
    // entry of the id links behind the tail, already renumbered (< kept).
    Chain& chain = chains_.find(ids_[kept])->second;
    if (chain.head == i) {
      chain.head = kept;
    } else {
      next_same_[chain.tail] = kept;
    }
    chain.tail = kept;
    next_same_[kept] = kNoEntry;
    ++kept;
  }
  ids_.resize(kept);
  if (quantizer_) {
    codes_.resize(kept * code_width_);
  } else {
    rows_.resize(kept * dimension_);
  }
  dead_.assign(kept, 0);
  next_same_.resize(kept);
  dead_count_ = 0;
  for (auto it = chains_.begin(); it != chains_.end();) {
    if (it->second.head == kNoEntry) {
      it = chains_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<IndexHit> ExactIndex::search(std::span<const float> query, std::size_t k) const {
  check_dimension(query.size(), dimension_, "query");
  const std::size_t n = ids_.size();
  const std::size_t m = std::min(k, n - dead_count_);
  std::vector<IndexHit> hits;
  if (m == 0) return hits;

  // Bounded max-heap of (distance, entry) under the NaN-safe order. A later
  // entry replaces the top only when its distance is strictly smaller, since
  // its entry number is larger than every kept one: the selection of a
  // heap-based partial sort, with ties resolved toward earlier entries.
  std::vector<detail::Scored> heap;
  heap.reserve(m);
  auto offer = [&](float d, std::size_t i) {
    const detail::Scored s{d, i};
    if (heap.size() < m) {
      heap.push_back(s);
      std::push_heap(heap.begin(), heap.end(), detail::scored_less);
    } else if (detail::dist_less(d, heap.front().distance)) {
      std::pop_heap(heap.begin(), heap.end(), detail::scored_less);
      heap.back() = s;
      std::push_heap(heap.begin(), heap.end(), detail::scored_less);
    }
  };

  auto offer_block = [&](const float* dist, std::size_t start, std::size_t count) {
    if (dead_count_ == 0) {
      for (std::size_t j = 0; j < count; ++j) offer(dist[j], start + j);
    } else {
      for (std::size_t j = 0; j < count; ++j)
        if (!dead_[start + j]) offer(dist[j], start + j);
    }
  };

  // Dead entries are scored with their group and skipped when offered.
  if (quantizer_) {
    // Blocks of codes through the codec's batched table scorer.
    constexpr std::size_t kBlock = 256;
    float dist[kBlock];
    const std::uint8_t* code_ptrs[kBlock];
    const std::vector<float> table = quantizer_->make_lut(query);
    for (std::size_t start = 0; start < n; start += kBlock) {
      const std::size_t count = std::min(kBlock, n - start);
      for (std::size_t j = 0; j < count; ++j)
        code_ptrs[j] = codes_.data() + (start + j) * code_width_;
      quantizer_->lut_distance_batch(table, code_ptrs, count, dist);
      offer_block(dist, start, count);
    }
  } else {
    // The scan is bound by memory: rows are scored a kernel group (eight) at a
    // time while the rows about kPrefetchBytes ahead are requested line by
    // line, so that a steady stream of lines is in flight rather than the
    // bursts a whole block's worth of prefetches would make.
    constexpr std::size_t kGroup = 8;
    constexpr std::size_t kPrefetchBytes = std::size_t{32} << 10;
    const std::size_t row_bytes = std::size_t{dimension_} * sizeof(float);
    const std::size_t ahead =
        row_bytes == 0 ? 0 : std::max(kGroup, kPrefetchBytes / row_bytes) / kGroup * kGroup;
    const char* base = reinterpret_cast<const char*>(rows_.data());
    float dist[kGroup];
    const float* ptrs[kGroup];
    for (std::size_t start = 0; start < n; start += kGroup) {
      const std::size_t count = std::min(kGroup, n - start);
      const std::size_t fetch_from = std::min(n, start + ahead);
      const std::size_t fetch_to = std::min(n, fetch_from + kGroup);
      for (std::size_t at = fetch_from * row_bytes; at < fetch_to * row_bytes; at += 64)
        __builtin_prefetch(base + at);
      for (std::size_t j = 0; j < count; ++j) ptrs[j] = rows_.data() + (start + j) * dimension_;
      distance_batch(metric_, query, ptrs, count, dist);
      offer_block(dist, start, count);
    }
  }

  std::sort_heap(heap.begin(), heap.end(), detail::scored_less);
  hits.reserve(heap.size());
  for (const detail::Scored& s : heap) hits.push_back(IndexHit{ids_[s.entry], s.distance});
  return hits;
}

std::string_view ExactIndex::type_name() const {
  return quantizer_ ? "exact_quantized" : "exact";
}

ExportResult ExactIndex::export_snapshot() const {
  IndexSnapshot s;
  s.kind = IndexSnapshotKind::exact;
  s.metric = metric_;
  s.dimension = dimension_;
  const std::size_t live = size();
  s.ids.reserve(live);
  s.vectors.reserve(live * dimension_);
  std::vector<std::uint8_t> codes;
  if (quantizer_) codes.reserve(live * code_width_);
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (dead_[i]) continue;
    s.ids.push_back(ids_[i]);
    if (quantizer_) {
      const std::span<const std::uint8_t> code(codes_.data() + i * code_width_, code_width_);
      codes.insert(codes.end(), code.begin(), code.end());
      s.vectors.resize(s.vectors.size() + dimension_);
      quantizer_->decode(code, std::span<float>(s.vectors.end() - dimension_, s.vectors.end()));
    } else {
      s.vectors.insert(s.vectors.end(), rows_.begin() + static_cast<std::ptrdiff_t>(i * dimension_),
                       rows_.begin() + static_cast<std::ptrdiff_t>((i + 1) * dimension_));
    }
  }
  if (quantizer_) {
    PqSnapshot pq;
    pq.codec = quantizer_->codec();
    pq.pq_dim = static_cast<std::uint32_t>(quantizer_->code_bytes());
    pq.pq_bits = 0;
    pq.codes = std::move(codes);
    s.pq = std::move(pq);
  }
  return ExportResult::success(std::move(s));
}

ImportResult ExactIndex::import_snapshot(const IndexSnapshot& s) {
  if (s.dimension != dimension_)
    return ImportResult::failure("snapshot dimension does not match ExactIndex");
  if (s.metric != metric_)
    return ImportResult::failure("snapshot metric does not match ExactIndex");
  if (!detail::row_major_shape(s.vectors.size(), s.dimension, s.ids.size()))
    return ImportResult::failure("snapshot vector payload is not row-major exact data");

  cancel_insert();
  // Built aside and swapped in, so an encoding failure changes nothing.
  std::vector<RecordID> ids = s.ids;
  detail::AlignedVector<float> rows;
  std::vector<std::uint8_t> codes;
  if (quantizer_) {
    const std::size_t n = s.ids.size();
    codes.assign(n * code_width_, 0);
    for (std::size_t i = 0; i < n; ++i) {
      quantizer_->encode(
          std::span<const float>(s.vectors.data() + i * dimension_, dimension_),
          std::span<std::uint8_t>(codes.data() + i * code_width_, code_width_));
    }
  } else {
    rows.assign(s.vectors.begin(), s.vectors.end());
  }
  const std::size_t n = ids.size();
  std::vector<std::uint8_t> dead(n, 0);
  std::vector<std::size_t> next_same(n, kNoEntry);
  ChainMap chains;
  chains.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto [it, fresh] = chains.try_emplace(ids[i], Chain{i, i});
    if (!fresh) {
      next_same[it->second.tail] = i;
      it->second.tail = i;
    }
  }
  ids_.swap(ids);
  rows_.swap(rows);
  codes_.swap(codes);
  dead_.swap(dead);
  next_same_.swap(next_same);
  chains_.swap(chains);
  dead_count_ = 0;
  return ImportResult::success();
}

}  // namespace tulvo

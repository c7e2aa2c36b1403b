// Brute-force index: one contiguous row (or code) array in insertion order,
// every search scores every entry and keeps the k nearest in a bounded heap.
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
  pending_id_ = id;
  pending_ = true;
}

void ExactIndex::commit_insert() noexcept {
  if (!pending_) return;
  pending_ = false;
  ids_.push_back(pending_id_);
  if (quantizer_) {
    codes_.insert(codes_.end(), pending_code_.begin(), pending_code_.end());
  } else {
    rows_.insert(rows_.end(), pending_row_.begin(), pending_row_.end());
  }
}

void ExactIndex::cancel_insert() noexcept { pending_ = false; }

void ExactIndex::remove(const RecordID& id) noexcept {
  const auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it == ids_.end()) return;
  const auto i = static_cast<std::size_t>(it - ids_.begin());
  ids_.erase(it);
  if (quantizer_) {
    const auto at = codes_.begin() + static_cast<std::ptrdiff_t>(i * code_width_);
    codes_.erase(at, at + static_cast<std::ptrdiff_t>(code_width_));
  } else {
    const auto at = rows_.begin() + static_cast<std::ptrdiff_t>(i * dimension_);
    rows_.erase(at, at + static_cast<std::ptrdiff_t>(dimension_));
  }
}

std::vector<IndexHit> ExactIndex::search(std::span<const float> query, std::size_t k) const {
  check_dimension(query.size(), dimension_, "query");
  const std::size_t n = ids_.size();
  const std::size_t m = std::min(k, n);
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

  constexpr std::size_t kBlock = 256;
  float dist[kBlock];
  if (quantizer_) {
    const std::vector<float> table = quantizer_->make_lut(query);
    for (std::size_t i = 0; i < n; ++i) {
      const std::span<const std::uint8_t> code(codes_.data() + i * code_width_, code_width_);
      offer(quantizer_->lut_distance(table, code), i);
    }
  } else {
    for (std::size_t start = 0; start < n; start += kBlock) {
      const std::size_t count = std::min(kBlock, n - start);
      distance_strided(metric_, query, rows_.data() + start * dimension_, dimension_, count,
                       dist);
      for (std::size_t j = 0; j < count; ++j) offer(dist[j], start + j);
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
  s.ids = ids_;
  if (quantizer_) {
    const std::size_t n = ids_.size();
    s.vectors.assign(n * dimension_, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      quantizer_->decode(
          std::span<const std::uint8_t>(codes_.data() + i * code_width_, code_width_),
          std::span<float>(s.vectors.data() + i * dimension_, dimension_));
    }
    PqSnapshot pq;
    pq.codec = quantizer_->codec();
    pq.pq_dim = static_cast<std::uint32_t>(quantizer_->code_bytes());
    pq.pq_bits = 0;
    pq.codes = codes_;
    s.pq = std::move(pq);
  } else {
    s.vectors.assign(rows_.begin(), rows_.end());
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
  ids_.swap(ids);
  rows_.swap(rows);
  codes_.swap(codes);
  return ImportResult::success();
}

}  // namespace tulvo

// Maintenance of a vault: quantization in place, installing a persisted
// quantizer, index rebuilds and vacuuming. Each builds its new state aside
// (codes, vector index, metadata index) and swaps it in only once everything
// succeeded, so a failure leaves searches, fetches and a later checkpoint
// exactly as they were.
#include <algorithm>
#include <shared_mutex>

#include "tulvo/storage.hpp"

namespace tulvo {

using SharedHold = std::shared_lock<detail::FairSharedMutex>;
using ExclusiveHold = std::unique_lock<detail::FairSharedMutex>;

namespace {
// Training cost follows the codec, not the vault: at most this many vectors.
constexpr std::size_t kMaxTrainingSample = 100000;
}  // namespace

struct Vault::Rebuilt {
  std::unique_ptr<IndexPort> index;
  MetadataIndex metadata;
};

Vault::Rebuilt Vault::build_indexes_locked(
    const Config& config, const std::vector<std::vector<std::uint8_t>>* codes) const {
  Rebuilt out;
  out.index = make_index(config, config.dimension);
  out.index->begin_bulk_insert();
  const auto& q = config.quantizer;
  std::vector<float> decoded;
  std::size_t i = 0;
  for (const auto& [id, r] : records_) {
    const std::vector<std::uint8_t>* code = codes ? &(*codes)[i++] : &r.code;
    std::span<const float> vector = r.vector;
    if (!code->empty()) {
      if (!q) throw StorageError("record is quantized but the vault has no matching codebook");
      // A code that does not belong to this codebook would be decoded out
      // of bounds.
      if (code->size() != q->code_bytes() || !q->is_valid_code(*code) ||
          (!codes && r.codec != q->codec())) {
        throw StorageError("quantized record does not match the vault codebook");
      }
      decoded.assign(q->dimension(), 0.0f);
      q->decode(*code, decoded);
      vector = decoded;
    }
    out.index->insert(id, vector);
    if (config.metadata_acceleration) out.metadata.insert(id, r.data);
  }
  out.index->end_bulk_insert();
  return out;
}

void Vault::swap_in_locked(Rebuilt& rebuilt) noexcept {
  index_.swap(rebuilt.index);
  std::swap(metadata_index_, rebuilt.metadata);
}

void Vault::quantize() {
  ExclusiveHold hold(mutex_);
  ensure_writable();
  if (!config_.has_quantization()) {
    throw ConfigError(
        "vault has no quantization codec configured; set one via Config::quantization() before "
        "calling quantize()");
  }
  if (config_.quantizer) throw ConfigError("vault is already quantized");
  if (records_.empty()) {
    throw ConfigError(
        "cannot train a codebook on an empty vault: quantization needs representative data");
  }
  quant::validate(config_.quantization, config_.dimension);

  // The sample: every s-th record in id order, at most kMaxTrainingSample.
  const std::size_t n = records_.size();
  const std::size_t wanted = std::min(n, kMaxTrainingSample);
  const std::size_t stride = std::max<std::size_t>(n / wanted, 1);
  std::vector<float> sample;
  sample.reserve(wanted * config_.dimension);
  std::size_t selected = 0;
  std::size_t position = 0;
  for (const auto& [id, r] : records_) {
    if (selected == wanted) break;
    if (position++ % stride != 0) continue;
    sample.insert(sample.end(), r.vector.begin(), r.vector.end());
    ++selected;
  }
  const std::shared_ptr<const quant::Quantizer> q =
      quant::train(config_.quantization, config_.metric, config_.dimension, sample, selected);

  // Codes go into a side array; the records change only once every code,
  // the new index and the new metadata index exist.
  std::vector<std::vector<std::uint8_t>> codes(n);
  std::size_t i = 0;
  for (const auto& [id, r] : records_) {
    codes[i].assign(q->code_bytes(), 0);
    q->encode(r.vector, codes[i]);
    ++i;
  }
  Config next = config_;
  next.quantizer = q;
  Rebuilt rebuilt = build_indexes_locked(next, &codes);

  i = 0;
  // Contents change in place (same ids, same nodes): the store's table
  // stays valid.
  records_.for_each_mutable([&](Record& r) {
    r.code.swap(codes[i++]);
    r.codec = q->codec();
    std::vector<float>().swap(r.vector);  // a quantized vault keeps codes only
  });
  config_.quantizer = q;
  swap_in_locked(rebuilt);
}

void Vault::install_quantizer(std::shared_ptr<const quant::Quantizer> quantizer) {
  ExclusiveHold hold(mutex_);
  if (quantizer && quantizer->dimension() != config_.dimension) {
    throw StorageError("persisted codebook dimension does not match the vault");
  }
  Config next = config_;
  next.quantizer = quantizer;
  if (records_.empty()) {
    std::unique_ptr<IndexPort> fresh = make_index(next, next.dimension);
    config_.quantizer = std::move(quantizer);
    index_.swap(fresh);
    return;
  }
  ensure_writable();
  Rebuilt rebuilt = build_indexes_locked(next, nullptr);
  config_.quantizer = std::move(quantizer);
  swap_in_locked(rebuilt);
}

void Vault::rebuild_index() {
  ExclusiveHold hold(mutex_);
  rebuild_index_locked();
}

void Vault::rebuild_index_locked() {
  ensure_writable();
  Rebuilt rebuilt = build_indexes_locked(config_, nullptr);
  swap_in_locked(rebuilt);
}

void Vault::vacuum() {
  ExclusiveHold hold(mutex_);
  ensure_writable();
  index_->vacuum();
}

void Vault::bulk_load(bool on) {
  ExclusiveHold hold(mutex_);
  if (on) {
    index_->begin_bulk_insert();
  } else {
    index_->end_bulk_insert();
  }
}

std::uint64_t Vault::pending_removals() const {
  SharedHold hold(mutex_);
  return index_->pending_removals();
}

}  // namespace tulvo

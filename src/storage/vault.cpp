// The vault object: construction, its read-only and sealed states, the
// summary record, and the two vector transforms every path shares
// (preparing an incoming vector, reconstructing a stored one).
#include <cmath>
#include <limits>
#include <shared_mutex>

#include "tulvo/storage.hpp"

namespace tulvo {

using SharedHold = std::shared_lock<detail::FairSharedMutex>;
using ExclusiveHold = std::unique_lock<detail::FairSharedMutex>;

Vault::Vault(std::string name, const Config& config)
    : name_(std::move(name)), config_(config), index_(make_index(config_, config_.dimension)) {}

Vault::~Vault() = default;

void Vault::set_wal(WAL* wal) {
  ExclusiveHold hold(mutex_);
  wal_ = wal;
}

void Vault::bind_to_process(long pid) {
  ExclusiveHold hold(mutex_);
  owner_process_ = pid;
}

void Vault::ensure_writable() const {
  // Sealed first: a closed database must say so even when it was read-only.
  if (sealed_) throw StorageError("database is closed: this write would never be persisted");
  if (read_only_) throw StorageError("vault is opened in read-only mode");
  // A forked copy: its log records would interleave with the owner's, and
  // without a log its write could never reach the directory.
  detail::ensure_owning_process(owner_process_);
}

void Vault::set_read_only(bool value) {
  ExclusiveHold hold(mutex_);
  read_only_ = value;
}

bool Vault::read_only() const {
  SharedHold hold(mutex_);
  return read_only_;
}

bool Vault::sealed() const {
  SharedHold hold(mutex_);
  return sealed_;
}

void Vault::seal() {
  ExclusiveHold hold(mutex_);
  sealed_ = true;
}

bool Vault::quantized() const {
  SharedHold hold(mutex_);
  return config_.quantizer != nullptr;
}

quant::CodecId Vault::codec() const {
  SharedHold hold(mutex_);
  return config_.quantizer ? config_.quantizer->codec() : quant::CodecId::none;
}

VaultInfo Vault::info() const {
  SharedHold hold(mutex_);
  VaultInfo out;
  out.count = records_.size();
  out.dimension = config_.dimension;
  out.metric = config_.metric;
  if (config_.quantizer) {
    out.codec = config_.quantizer->codec();
    out.code_bytes = config_.quantizer->code_bytes();
  }
  return out;
}

namespace {

enum class VectorFault { none, dimension, not_finite };

// The whole vector is checked before any arithmetic: a NaN or infinity must
// never reach the sum of squares or the log.
VectorFault fault_of(const Vector& vector, std::size_t dimension) {
  if (vector.size() != dimension) return VectorFault::dimension;
  constexpr float kMaxFinite = std::numeric_limits<float>::max();
  for (const float x : vector) {
    if (std::isnan(x) || std::fabs(x) > kMaxFinite) return VectorFault::not_finite;
  }
  return VectorFault::none;
}

}  // namespace

Vector Vault::prepare(const Vector& vector) const {
  switch (fault_of(vector, config_.dimension)) {
    case VectorFault::dimension:
      throw DimensionMismatch("vector dimension does not match vault");
    case VectorFault::not_finite:
      throw InvalidVector("vector contains NaN or Inf");
    case VectorFault::none:
      break;
  }
  Vector out = vector;
  // Queries go through here as well as stored vectors, so both sides of a
  // cosine distance are normalised by the same arithmetic (a fixed order of
  // rounding: stored vectors must come out identical on every replay).
  if (requires_normalization(config_.metric)) normalize_in_place(out.mutable_view());
  return out;
}

Vector Vault::check_stored(const Vector& vector) const {
  switch (fault_of(vector, config_.dimension)) {
    case VectorFault::dimension:
      throw StorageError("stored vector dimension does not match vault");
    case VectorFault::not_finite:
      throw StorageError("stored vector contains NaN or Inf");
    case VectorFault::none:
      break;
  }
  return vector;
}

std::vector<float> Vault::reconstruct(const Record& record) const {
  if (record.code.empty()) return record.vector;
  if (!config_.quantizer) {
    throw StorageError("record is quantized but the vault has no matching codebook");
  }
  std::vector<float> out(config_.quantizer->dimension(), 0.0f);
  config_.quantizer->decode(record.code, out);
  return out;
}

}  // namespace tulvo

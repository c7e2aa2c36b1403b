// Product quantizer (codecs pq and opq): training with the optional learned
// rotation, encoding, decoding, lookup-table distances and serialization.
//
// Table distances and codes are stored and compared, so every sum keeps the
// fixed order of the training numerics (running block sums, sequential table
// sums); nothing here may be reordered for speed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <istream>
#include <ostream>

#include "quant_internal.hpp"
#include "tulvo/encoding.hpp"
#include "tulvo/quant.hpp"

namespace tulvo::quant {
namespace {

constexpr std::uint32_t kMaxPqBits = 8;
constexpr std::uint32_t kMinPqBits = 4;

// Concatenates each sample's chosen centroids into an n x d reconstruction.
void reconstruct_all(std::span<const std::uint8_t> codes, std::span<const float> codebook,
                     std::size_t n, std::size_t d, std::size_t m, std::size_t ksub,
                     std::span<float> out) {
  const std::size_t dsub = d / m;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t s = 0; s < m; ++s) {
      const float* centroid = codebook.data() + (s * ksub + codes[i * m + s]) * dsub;
      std::memcpy(out.data() + i * d + s * dsub, centroid, dsub * sizeof(float));
    }
  }
}

// s plus the sum of (a[t] - b[t])^2 over t < count, accumulated in double in
// element order. Misfits only decide whether a rotation update is kept; in
// double they do not flip on the rounding of a long float sum when two
// rotations fit almost equally well.
double add_squared_differences(const float* a, const float* b, std::size_t count, double s) {
  for (std::size_t t = 0; t < count; ++t) {
    const double diff = static_cast<double>(a[t]) - static_cast<double>(b[t]);
    s += diff * diff;
  }
  return s;
}

// Sum over the samples of |R x_i - y_i|^2, with R x_i rounded exactly as
// training rotates it and summed in the order of add_squared_differences over
// the whole n x d matrix. One sample is rotated at a time, so no second
// n x d matrix is held.
double rotation_misfit(std::span<const float> r, std::span<const float> samples,
                       std::span<const float> targets, std::size_t n, std::size_t d) {
  std::vector<float> rotated(d);
  const std::vector<float> columns = detail::transpose_matrix(r, d);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    detail::apply_matrix_columns(columns, samples.subspan(i * d, d), rotated, d);
    s = add_squared_differences(rotated.data(), targets.data() + i * d, d, s);
  }
  return s;
}

}  // namespace

ProductQuantizer::ProductQuantizer(Metric metric, std::uint16_t dimension, std::uint32_t m,
                                   std::uint32_t pq_bits, std::vector<float> codebook,
                                   std::vector<float> rotation)
    : metric_(metric),
      dimension_(dimension),
      code_bytes_(m),
      pq_bits_(pq_bits),
      codebook_(std::move(codebook)),
      rotation_(std::move(rotation)) {
  if (rotation_.size() == std::size_t{dimension} * dimension)
    rotation_columns_ = detail::transpose_matrix(rotation_, dimension);
  if (m == 0 || dimension % m != 0 || pq_bits > kMaxPqBits ||
      codebook_.size() != (std::size_t{dimension} << pq_bits)) {
    return;
  }
  const std::size_t dsub_count = dimension / m;
  const std::size_t k = ksub();
  const std::size_t block = internal::lane_stride(k) * dsub_count;
  encode_lanes_.resize(m * block);
  for (std::size_t s = 0; s < m; ++s) {
    internal::transpose_centroids(codebook_.data() + s * k * dsub_count, dsub_count, k,
                                  encode_lanes_.data() + s * block);
  }
}

std::unique_ptr<ProductQuantizer> ProductQuantizer::train(Metric metric, std::uint16_t dimension,
                                                          std::uint32_t m, std::uint32_t pq_bits,
                                                          std::uint32_t train_iters,
                                                          std::uint32_t opq_iters,
                                                          std::span<const float> data,
                                                          std::size_t n) {
  // Tested before shifting: a shift by 32 or more would be undefined.
  if (pq_bits > kMaxPqBits) throw ConfigError("pq_bits above 8 would not fit a byte-wide code");
  const std::size_t d = dimension;
  const std::size_t ksub = std::size_t{1} << pq_bits;
  const std::size_t dsub = d / m;
  std::vector<float> codebook(m * ksub * dsub, 0.0f);
  const std::span<const float> samples = data.first(n * d);

  std::vector<float> rotation;
  if (opq_iters == 0) {
    detail::train_pq_codebook(samples, n, d, m, ksub, train_iters, codebook);
  } else {
    std::vector<float> r = detail::identity_matrix(d);
    std::vector<float> rotated(n * d);
    std::vector<float> reconstructed(n * d);
    std::vector<std::uint8_t> codes(n * m);
    for (std::uint32_t round = 1;; ++round) {
      const std::vector<float> columns = detail::transpose_matrix(r, d);
      for (std::size_t i = 0; i < n; ++i) {
        detail::apply_matrix_columns(columns, samples.subspan(i * d, d),
                                     std::span(rotated).subspan(i * d, d), d);
      }
      std::fill(codebook.begin(), codebook.end(), 0.0f);
      detail::train_pq_codebook(rotated, n, d, m, ksub, train_iters, codebook);
      detail::encode_pq(rotated, codebook, n, d, m, ksub, codes);
      reconstruct_all(codes, codebook, n, d, m, ksub, reconstructed);
      // The codebook is kept together with the rotation it was trained under.
      if (round == opq_iters) break;
      std::vector<float> update = detail::solve_procrustes(samples, reconstructed, n, d);
      // The update must map the samples onto this round's reconstructions at
      // least as well as the rotation they were made under (a NaN misfit
      // counts as worse); otherwise the rotation, and with it this codebook,
      // stays. Every later round would then repeat this one exactly, training
      // being deterministic, so the loop stops.
      const double current_misfit =
          add_squared_differences(rotated.data(), reconstructed.data(), n * d, 0.0);
      if (!(rotation_misfit(update, samples, reconstructed, n, d) <= current_misfit)) {
        break;
      }
      r = std::move(update);
    }
    rotation = std::move(r);
  }
  // A codebook that overflowed (cluster sums beyond the float range) would be
  // refused when the quantizer is read back, after the vault had been
  // checkpointed with it; refuse it here instead.
  if (!detail::all_finite(codebook)) {
    throw InvalidVector("training data overflows the product quantizer codebook");
  }
  return std::make_unique<ProductQuantizer>(metric, dimension, m, pq_bits, std::move(codebook),
                                            std::move(rotation));
}

CodecId ProductQuantizer::codec() const { return rotation_.empty() ? CodecId::pq : CodecId::opq; }
std::size_t ProductQuantizer::code_bytes() const { return code_bytes_; }
std::uint16_t ProductQuantizer::dimension() const { return dimension_; }
Metric ProductQuantizer::metric() const { return metric_; }

void ProductQuantizer::rotate(std::span<const float> in, std::span<float> out) const {
  if (rotation_.empty()) {
    std::copy_n(in.begin(), dimension_, out.begin());
  } else if (!rotation_columns_.empty()) {
    detail::apply_matrix_columns(rotation_columns_, in, out, dimension_);
  } else {
    detail::apply_matrix(rotation_, in, out, dimension_);
  }
}

void ProductQuantizer::unrotate(std::span<const float> in, std::span<float> out) const {
  if (rotation_.empty()) {
    std::copy_n(in.begin(), dimension_, out.begin());
  } else {
    detail::apply_matrix_transposed(rotation_, in, out, dimension_);
  }
}

void ProductQuantizer::encode_rotated(std::span<const float> rotated,
                                      std::span<std::uint8_t> code) const {
  const std::size_t dsub_count = dsub();
  const std::size_t k = ksub();
  if (!encode_lanes_.empty()) {
    const std::size_t block = internal::lane_stride(k) * dsub_count;
    for (std::size_t s = 0; s < code_bytes_; ++s) {
      code[s] = static_cast<std::uint8_t>(internal::nearest_in_lanes(
          rotated.data() + s * dsub_count, encode_lanes_.data() + s * block, dsub_count, k));
    }
    return;
  }
  for (std::size_t s = 0; s < code_bytes_; ++s) {
    code[s] = detail::nearest_centroid(rotated.subspan(s * dsub_count, dsub_count),
                                       std::span(codebook_).subspan(s * k * dsub_count),
                                       dsub_count, k);
  }
}

void ProductQuantizer::encode(std::span<const float> vector, std::span<std::uint8_t> code) const {
  if (vector.size() != dimension_) {
    throw DimensionMismatch("vector dimension does not match quantizer");
  }
  if (code.size() < code_bytes_) throw InvalidVector("code buffer is smaller than the code width");
  if (rotation_.empty()) {
    encode_rotated(vector, code);
    return;
  }
  std::vector<float> rotated(dimension_);
  rotate(vector, rotated);
  encode_rotated(rotated, code);
}

bool ProductQuantizer::is_valid_code(std::span<const std::uint8_t> code) const {
  if (code.size() < code_bytes_) return false;
  const std::size_t k = ksub();
  for (std::size_t s = 0; s < code_bytes_; ++s) {
    if (code[s] >= k) return false;
  }
  return true;
}

void ProductQuantizer::decode(std::span<const std::uint8_t> code, std::span<float> out) const {
  if (code.size() < code_bytes_) throw InvalidVector("code is shorter than the code width");
  if (out.size() < dimension_) {
    throw DimensionMismatch("output buffer is smaller than the dimension");
  }
  // Decoding is off the scoring path, so a damaged byte is refused here rather
  // than read past its codebook block.
  if (!is_valid_code(code)) throw InvalidVector("code byte is outside the codebook");
  const std::size_t dsub_count = dsub();
  const std::size_t k = ksub();
  std::vector<float> rotated;
  float* target = out.data();
  if (!rotation_.empty()) {
    rotated.resize(dimension_);
    target = rotated.data();
  }
  for (std::size_t s = 0; s < code_bytes_; ++s) {
    const float* centroid = codebook_.data() + (s * k + code[s]) * dsub_count;
    std::memcpy(target + s * dsub_count, centroid, dsub_count * sizeof(float));
  }
  if (!rotation_.empty()) detail::apply_matrix_transposed(rotation_, rotated, out, dimension_);
}

// The query as both table forms read it: rotated for opq, as it is for pq.
std::vector<float> ProductQuantizer::make_partial_lut(std::span<const float> query) const {
  if (query.size() != dimension_) {
    throw DimensionMismatch("query dimension does not match quantizer");
  }
  if (rotation_.empty()) return std::vector<float>(query.begin(), query.end());
  std::vector<float> rotated(dimension_);
  rotate(query, rotated);
  return rotated;
}

// Entry c of subspace s: the running block sum of the squared differences
// (euclidean) or the negated products between the query's subvector and
// centroid c of s.
float ProductQuantizer::table_entry(std::span<const float> q, std::size_t s,
                                    std::size_t c) const noexcept {
  const std::size_t dsub_count = dsub();
  const std::span<const float> sub = q.subspan(s * dsub_count, dsub_count);
  const std::span<const float> centroid(codebook_.data() + (s * ksub() + c) * dsub_count,
                                        dsub_count);
  return metric_ == Metric::euclidean ? detail::squared_distance_blocked(sub, centroid)
                                      : -detail::dot_blocked(sub, centroid);
}

std::vector<float> ProductQuantizer::make_lut(std::span<const float> query) const {
  const std::vector<float> q = make_partial_lut(query);
  const std::size_t k = ksub();
  std::vector<float> table(code_bytes_ * k);
  for (std::size_t s = 0; s < code_bytes_; ++s)
    for (std::size_t c = 0; c < k; ++c) table[s * k + c] = table_entry(q, s, c);
  return table;
}

void ProductQuantizer::partial_lut_distance_batch(std::span<const float> partial,
                                                  const std::uint8_t* const* codes,
                                                  std::size_t count, float* out) const {
  // The entries a code picks, summed over s = 0, 1, ... as table_sum does.
  for (std::size_t i = 0; i < count; ++i) {
    float sum = 0.0f;
    for (std::size_t s = 0; s < code_bytes_; ++s) sum = sum + table_entry(partial, s, codes[i][s]);
    out[i] = internal::finish_table_sum(metric_, sum);
  }
}

float ProductQuantizer::lut_distance(std::span<const float> table,
                                     std::span<const std::uint8_t> code) const {
  // Unchecked on purpose: this is the scoring loop. Codes are checked where
  // they enter (is_valid_code), and encode never writes a byte >= ksub.
  return internal::finish_table_sum(
      metric_, internal::table_sum(table.data(), ksub(), code_bytes_, code.data()));
}

void ProductQuantizer::lut_distance_batch(std::span<const float> table,
                                          const std::uint8_t* const* codes, std::size_t count,
                                          float* out) const {
  internal::table_sums_batch(table.data(), ksub(), code_bytes_, codes, count, metric_, out);
}

void ProductQuantizer::serialize(std::ostream& out) const {
  write_quantizer_header(out, QuantizerHeader{codec(), metric_, dimension_});
  tulvo::detail::put_u32(out, code_bytes_);
  tulvo::detail::put_u32(out, pq_bits_);
  tulvo::detail::put_u32(out, tulvo::detail::checked_length(codebook_.size(), 0xFFFFFFFFu));
  tulvo::detail::put_f32_array(out, codebook_);
  tulvo::detail::put_u32(out, tulvo::detail::checked_length(rotation_.size(), 0xFFFFFFFFu));
  tulvo::detail::put_f32_array(out, rotation_);
}

std::unique_ptr<ProductQuantizer> ProductQuantizer::deserialize(std::istream& in, CodecId tag) {
  const auto metric = static_cast<Metric>(tulvo::detail::get_u8(in));
  const std::uint16_t d = tulvo::detail::get_u16(in);
  const std::uint32_t m = tulvo::detail::get_u32(in);
  const std::uint32_t pq_bits = tulvo::detail::get_u32(in);
  if (d == 0 || m == 0 || pq_bits < kMinPqBits || pq_bits > kMaxPqBits || d % m != 0) {
    throw StorageError("corrupt product quantizer header");
  }
  // Sizes in 64 bits: d * d reaches 2^32 - 2^17 and 4 * N or 4 * r beyond.
  const std::uint64_t expected_codebook =
      std::uint64_t{d / m} * (std::uint64_t{m} << pq_bits);
  const std::uint32_t codebook_count = tulvo::detail::get_u32(in);
  if (codebook_count != expected_codebook) {
    throw StorageError("product quantizer codebook size mismatch");
  }
  tulvo::detail::check_length(in, std::size_t{codebook_count} * sizeof(float));
  std::vector<float> codebook(codebook_count);
  tulvo::detail::get_f32_array(in, codebook);

  std::vector<float> rotation;
  const std::uint32_t rotation_count = tulvo::detail::get_u32(in);
  if (rotation_count != 0) {
    if (rotation_count != std::uint64_t{d} * d) {
      throw StorageError("product quantizer rotation size mismatch");
    }
    tulvo::detail::check_length(in, std::size_t{rotation_count} * sizeof(float));
    rotation.resize(rotation_count);
    tulvo::detail::get_f32_array(in, rotation);
  }
  if (in.fail()) throw StorageError("truncated product quantizer");
  if ((tag == CodecId::opq && rotation.empty()) || (tag == CodecId::pq && !rotation.empty())) {
    throw StorageError("product quantizer codec does not match its rotation");
  }
  // A NaN or infinity here would reach every table distance and every sort of
  // them; the blob is damaged (training never writes one).
  if (!detail::all_finite(codebook) || !detail::all_finite(rotation)) {
    throw StorageError("product quantizer holds non-finite values");
  }
  return std::make_unique<ProductQuantizer>(metric, d, m, pq_bits, std::move(codebook),
                                            std::move(rotation));
}

}  // namespace tulvo::quant

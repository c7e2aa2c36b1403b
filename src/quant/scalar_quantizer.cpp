// 8-bit scalar quantizer (codec sq8): per-component minimum and step, one
// byte per component, 256-entry tables per component for query distances.
#include <cfloat>
#include <cmath>
#include <istream>
#include <ostream>

#include "quant_internal.hpp"
#include "tulvo/encoding.hpp"
#include "tulvo/quant.hpp"

namespace tulvo::quant {
namespace {

constexpr std::size_t kLevels = 256;
constexpr float kTopLevel = 255.0f;

// The step between two levels of a component seen between lo and hi.
float level_step(float lo, float hi) {
  const float range = hi - lo;
  if (!(range > 0.0f)) return 1.0f;  // never varies (or never seen)
  float step = range / kTopLevel;
  // A range beyond the float range (both ends near FLT_MAX) would give an
  // infinite step and NaN levels (0 * inf); split the division instead.
  if (!std::isfinite(step)) step = hi / kTopLevel - lo / kTopLevel;
  // A range of a few subnormals divides to 0, which cannot be encoded against
  // and would be refused when read back; such a component is constant.
  if (!(step > 0.0f)) return 1.0f;
  return step;
}

// ---- table entries
//
// Entry `level` of component i against query component y: the level's value
// v = fma(level, step, lo), then (y - v)^2 for euclidean and -(v * y) for the
// dot metrics. The table builder and the partial scorer below share this
// arithmetic, and each is compiled twice: portably, where std::fma is a
// library call, and for processors with an FMA instruction. A fused
// multiply-add rounds once either way, so every variant gives the same bits.

template <bool kEuclidean>
[[gnu::always_inline]] inline float entry(float level, float step, float lo, float y) noexcept {
  const float v = std::fma(level, step, lo);
  if constexpr (kEuclidean) {
    const float diff = y - v;
    return diff * diff;
  } else {
    return -(v * y);
  }
}

template <bool kEuclidean>
[[gnu::always_inline]] inline void fill_table_body(const float* mins, const float* scales,
                                                   const float* query, std::size_t d,
                                                   float* table) noexcept {
  for (std::size_t i = 0; i < d; ++i) {
    float* entries = table + i * kLevels;
    for (std::size_t q = 0; q < kLevels; ++q)
      entries[q] = entry<kEuclidean>(static_cast<float>(q), scales[i], mins[i], query[i]);
  }
}

// The table sums of `count` codes with each entry computed on the way.
template <bool kEuclidean>
[[gnu::always_inline]] inline void partial_sums_body(const float* mins, const float* scales,
                                                     const float* query, std::size_t d,
                                                     const std::uint8_t* const* codes,
                                                     std::size_t count, float* sums) noexcept {
  internal::code_sums(
      d, codes, count,
      [=](std::size_t j, std::uint8_t b) __attribute__((always_inline)) {
        return entry<kEuclidean>(static_cast<float>(b), scales[j], mins[j], query[j]);
      },
      sums);
}

void fill_table_portable(bool euclidean, const float* mins, const float* scales,
                         const float* query, std::size_t d, float* table) noexcept {
  if (euclidean) {
    fill_table_body<true>(mins, scales, query, d, table);
  } else {
    fill_table_body<false>(mins, scales, query, d, table);
  }
}

__attribute__((target("avx2,fma"))) void fill_table_fma(bool euclidean, const float* mins,
                                                        const float* scales, const float* query,
                                                        std::size_t d, float* table) noexcept {
  if (euclidean) {
    fill_table_body<true>(mins, scales, query, d, table);
  } else {
    fill_table_body<false>(mins, scales, query, d, table);
  }
}

void partial_sums_portable(bool euclidean, const float* mins, const float* scales,
                           const float* query, std::size_t d, const std::uint8_t* const* codes,
                           std::size_t count, float* sums) noexcept {
  if (euclidean) {
    partial_sums_body<true>(mins, scales, query, d, codes, count, sums);
  } else {
    partial_sums_body<false>(mins, scales, query, d, codes, count, sums);
  }
}

__attribute__((target("avx2,fma"))) void partial_sums_fma(bool euclidean, const float* mins,
                                                          const float* scales, const float* query,
                                                          std::size_t d,
                                                          const std::uint8_t* const* codes,
                                                          std::size_t count,
                                                          float* sums) noexcept {
  if (euclidean) {
    partial_sums_body<true>(mins, scales, query, d, codes, count, sums);
  } else {
    partial_sums_body<false>(mins, scales, query, d, codes, count, sums);
  }
}

bool have_fma() noexcept {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
}

}  // namespace

ScalarQuantizer::ScalarQuantizer(Metric metric, std::uint16_t dimension, std::vector<float> mins,
                                 std::vector<float> scales)
    : metric_(metric), dimension_(dimension), mins_(std::move(mins)), scales_(std::move(scales)) {}

std::unique_ptr<ScalarQuantizer> ScalarQuantizer::train(Metric metric, std::uint16_t dimension,
                                                        std::span<const float> data,
                                                        std::size_t n) {
  const std::size_t d = dimension;
  std::vector<float> mins(d, FLT_MAX);
  std::vector<float> maxs(d, -FLT_MAX);
  for (std::size_t row = 0; row < n; ++row) {
    const float* x = data.data() + row * d;
    for (std::size_t i = 0; i < d; ++i) {
      // Comparisons with NaN are false: a NaN value changes nothing.
      if (x[i] < mins[i]) mins[i] = x[i];
      if (x[i] > maxs[i]) maxs[i] = x[i];
    }
  }
  std::vector<float> scales(d);
  for (std::size_t i = 0; i < d; ++i) scales[i] = level_step(mins[i], maxs[i]);
  // Only infinite samples get here; a quantizer holding them would be refused
  // when read back, after the vault had been checkpointed with it.
  if (!detail::all_finite(mins) || !detail::all_finite(scales)) {
    throw InvalidVector("training data overflows the scalar quantizer range");
  }
  return std::make_unique<ScalarQuantizer>(metric, dimension, std::move(mins), std::move(scales));
}

CodecId ScalarQuantizer::codec() const { return CodecId::sq8; }
std::size_t ScalarQuantizer::code_bytes() const { return dimension_; }
std::uint16_t ScalarQuantizer::dimension() const { return dimension_; }
Metric ScalarQuantizer::metric() const { return metric_; }

void ScalarQuantizer::encode(std::span<const float> vector, std::span<std::uint8_t> code) const {
  if (vector.size() != dimension_) {
    throw DimensionMismatch("vector dimension does not match quantizer");
  }
  if (code.size() < dimension_) throw InvalidVector("code buffer is smaller than the code width");
  for (std::size_t i = 0; i < dimension_; ++i) {
    float t = (vector[i] - mins_[i]) / scales_[i];
    if (t < 0.0f) t = 0.0f;
    if (t > kTopLevel) t = kTopLevel;
    // Halves away from zero (lroundf), not to even and not floor(t + 0.5),
    // which rounds 0.49999997 up.
    code[i] = static_cast<std::uint8_t>(std::lroundf(t));
  }
}

void ScalarQuantizer::decode(std::span<const std::uint8_t> code, std::span<float> out) const {
  if (code.size() < dimension_) throw InvalidVector("code is shorter than the code width");
  if (out.size() < dimension_) {
    throw DimensionMismatch("output buffer is smaller than the dimension");
  }
  for (std::size_t i = 0; i < dimension_; ++i) {
    out[i] = std::fma(static_cast<float>(code[i]), scales_[i], mins_[i]);
  }
}

std::vector<float> ScalarQuantizer::make_lut(std::span<const float> query) const {
  if (query.size() != dimension_) {
    throw DimensionMismatch("query dimension does not match quantizer");
  }
  std::vector<float> table(std::size_t{dimension_} * kLevels);
  const bool euclidean = metric_ == Metric::euclidean;
  (have_fma() ? fill_table_fma : fill_table_portable)(euclidean, mins_.data(), scales_.data(),
                                                      query.data(), dimension_, table.data());
  return table;
}

std::vector<float> ScalarQuantizer::make_partial_lut(std::span<const float> query) const {
  if (query.size() != dimension_) {
    throw DimensionMismatch("query dimension does not match quantizer");
  }
  return std::vector<float>(query.begin(), query.end());
}

void ScalarQuantizer::partial_lut_distance_batch(std::span<const float> partial,
                                                 const std::uint8_t* const* codes,
                                                 std::size_t count, float* out) const {
  const bool euclidean = metric_ == Metric::euclidean;
  (have_fma() ? partial_sums_fma : partial_sums_portable)(euclidean, mins_.data(),
                                                          scales_.data(), partial.data(),
                                                          dimension_, codes, count, out);
  for (std::size_t i = 0; i < count; ++i) out[i] = internal::finish_table_sum(metric_, out[i]);
}

float ScalarQuantizer::lut_distance(std::span<const float> table,
                                    std::span<const std::uint8_t> code) const {
  // A byte never exceeds 255, so every lookup stays inside its component's
  // 256 entries; the spans themselves are the caller's to size.
  return internal::finish_table_sum(
      metric_, internal::table_sum(table.data(), kLevels, dimension_, code.data()));
}

void ScalarQuantizer::lut_distance_batch(std::span<const float> table,
                                         const std::uint8_t* const* codes, std::size_t count,
                                         float* out) const {
  internal::table_sums_batch(table.data(), kLevels, dimension_, codes, count, metric_, out);
}

void ScalarQuantizer::serialize(std::ostream& out) const {
  write_quantizer_header(out, QuantizerHeader{CodecId::sq8, metric_, dimension_});
  tulvo::detail::put_f32_array(out, mins_);
  tulvo::detail::put_f32_array(out, scales_);
}

std::unique_ptr<ScalarQuantizer> ScalarQuantizer::deserialize(std::istream& in) {
  const auto metric = static_cast<Metric>(tulvo::detail::get_u8(in));
  const std::uint16_t d = tulvo::detail::get_u16(in);
  if (d == 0) throw StorageError("corrupt scalar quantizer header");
  tulvo::detail::check_length(in, std::size_t{d} * 2 * sizeof(float));
  std::vector<float> mins(d);
  std::vector<float> scales(d);
  tulvo::detail::get_f32_array(in, mins);
  tulvo::detail::get_f32_array(in, scales);
  if (in.fail()) throw StorageError("truncated scalar quantizer");
  // Non-finite levels would put NaN into table distances and their sorts; a
  // step that is not positive cannot be encoded against. Training never writes
  // either, so the blob is damaged.
  if (!detail::all_finite(mins) || !detail::all_finite(scales)) {
    throw StorageError("scalar quantizer holds non-finite values");
  }
  for (const float step : scales) {
    if (!(step > 0.0f)) throw StorageError("scalar quantizer scale is not positive");
  }
  return std::make_unique<ScalarQuantizer>(metric, d, std::move(mins), std::move(scales));
}

}  // namespace tulvo::quant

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
  for (std::size_t i = 0; i < dimension_; ++i) {
    const float y = query[i];
    float* entries = table.data() + i * kLevels;
    for (std::size_t q = 0; q < kLevels; ++q) {
      const float v = std::fma(static_cast<float>(q), scales_[i], mins_[i]);
      if (euclidean) {
        const float diff = y - v;
        entries[q] = diff * diff;
      } else {
        entries[q] = -(v * y);
      }
    }
  }
  return table;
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

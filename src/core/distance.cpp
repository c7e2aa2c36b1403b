// Metric names and the finishing of kernel sums into ordering-normalised
// distances (smaller is nearer under every metric).
#include <cmath>

#include "tulvo/core.hpp"

namespace tulvo {

// A cosine sum of 0.75 becomes 0.25, a euclidean sum of 25 becomes 5, and a dot product of 3
// becomes -3, so larger products sort first.
float finish_distance(Metric metric, float raw) noexcept {
  switch (metric) {
    case Metric::cosine:
      return 1.0f - raw;
    case Metric::euclidean:
      return std::sqrt(raw);
    case Metric::dot_product:
      return -raw;
  }
  return 0.0f;
}

namespace {
// Callers check this before `kernel_index` picks a table entry, so a value outside the enum yields
// zeros instead.
bool known_metric(Metric metric) noexcept {
  return metric == Metric::cosine || metric == Metric::euclidean ||
         metric == Metric::dot_product;
}
}  // namespace

float distance(Metric metric, std::span<const float> a, std::span<const float> b) noexcept {
  if (!known_metric(metric)) return 0.0f;
  // Only the length of `a` is passed, so `b` must hold at least as many floats.
  const float raw = kernel_table().single[kernel_index(metric)](a.data(), b.data(), a.size());
  return finish_distance(metric, raw);
}

void distance_batch(Metric metric, std::span<const float> query, const float* const* rows,
                    std::size_t count, float* out) noexcept {
  if (!known_metric(metric)) {
    for (std::size_t i = 0; i < count; ++i) out[i] = 0.0f;
    return;
  }
  // `out` first receives the raw sums and is then finished in place, so it needs room for `count`
  // floats.
  kernel_table().batch[kernel_index(metric)](query.data(), rows, count, query.size(), out);
  for (std::size_t i = 0; i < count; ++i) out[i] = finish_distance(metric, out[i]);
}

void distance_strided(Metric metric, std::span<const float> query, const float* rows,
                      std::size_t stride, std::size_t count, float* out) noexcept {
  if (!known_metric(metric)) {
    for (std::size_t i = 0; i < count; ++i) out[i] = 0.0f;
    return;
  }
  kernel_table().strided[kernel_index(metric)](query.data(), rows, stride, count,
                                               query.size(), out);
  for (std::size_t i = 0; i < count; ++i) out[i] = finish_distance(metric, out[i]);
}

// One minus the dot product equals the cosine distance only for vectors of unit length.
bool requires_normalization(Metric metric) noexcept { return metric == Metric::cosine; }

std::string_view to_string(Metric metric) noexcept {
  switch (metric) {
    case Metric::euclidean:
      return "euclidean";
    case Metric::dot_product:
      return "dot_product";
    // Covers cosine and also any value outside the enum.
    default:
      return "cosine";
  }
}

// Matching is exact, so "Cosine" or an empty name throws.
Metric metric_from_string(std::string_view name) {
  if (name == "cosine") return Metric::cosine;
  if (name == "euclidean") return Metric::euclidean;
  if (name == "dot_product") return Metric::dot_product;
  throw ConfigError("unknown metric name");
}

}  // namespace tulvo

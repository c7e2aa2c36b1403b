// Orders and small helpers shared by the index implementations.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tulvo::detail {

// Strict weak order on distances that stays valid with NaN present: NaN after
// every number, all NaNs equivalent. Heaps and sorts built on plain `<` would
// read out of bounds once a NaN distance (an overflowed dot product) appears.
inline bool dist_less(float a, float b) noexcept {
  if (a < b) return true;
  if (a >= b) return false;
  return std::isnan(b) && !std::isnan(a);  // unordered: only here can a NaN be
}

// An exact-index candidate: distance, then entry position.
struct Scored {
  float distance;
  std::size_t entry;
};

inline bool scored_less(const Scored& x, const Scored& y) noexcept {
  if (dist_less(x.distance, y.distance)) return true;
  if (dist_less(y.distance, x.distance)) return false;
  return x.entry < y.entry;
}

// Makes room for `extra` more elements with geometric growth, so that a later
// push_back or insert of that many cannot throw and repeated calls stay
// amortised O(1). Small arrays grow by half; from kGentleGrowthBytes on an
// array grows by a sixteenth, so that the unused tail of the large row, code
// and link arrays stays under about 6% of what they hold (growth by half
// leaves up to a third of the allocation unused), at the price of copying
// each element about sixteen times over the array's life instead of twice.
inline constexpr std::size_t kGentleGrowthBytes = std::size_t{4} << 20;

template <class V>
void reserve_more(V& v, std::size_t extra) {
  if (v.capacity() - v.size() >= extra) return;
  const std::size_t cap = v.capacity();
  const std::size_t bytes = cap * sizeof(typename V::value_type);
  const std::size_t step = bytes < kGentleGrowthBytes ? cap / 2 : cap / 16;
  v.reserve(std::max(v.size() + extra, cap + step));
}

// Whether `floats` is exactly dimension x rows, without overflowing.
inline bool row_major_shape(std::size_t floats, std::uint16_t dimension,
                            std::size_t rows) noexcept {
  if (dimension == 0) return floats == 0;
  return floats % dimension == 0 && floats / dimension == rows;
}

}  // namespace tulvo::detail

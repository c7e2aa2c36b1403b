// Bounded selection of the k nearest scored records, in an order that stays
// strict with NaN distances present: NaN after every number, equal distances
// by record id, so a selection never reads out of bounds and never holds one
// record twice. Also the one check of a search's distance bound, which every
// search entry makes before anything else.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tulvo/core.hpp"

namespace tulvo::detail {

// A NaN bound would keep every hit, as no distance is greater than it, so a
// caller asking for a bound would silently get none. Refused like a NaN hybrid
// weight, whose refusal reaches Python as ValueError too; infinities are
// bounds (all or nothing) and pass.
inline void check_max_distance(std::optional<float> max_distance) {
  if (max_distance && std::isnan(*max_distance)) {
    throw std::invalid_argument("threshold must not be NaN");
  }
}

// NaN after every number; two NaNs are equivalent.
inline bool nan_last_less(float a, float b) noexcept {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

struct ScoredRecord {
  float distance;
  const Record* record;
};

inline bool scored_before(const ScoredRecord& a, const ScoredRecord& b) noexcept {
  if (nan_last_less(a.distance, b.distance)) return true;
  if (nan_last_less(b.distance, a.distance)) return false;
  return a.record->id < b.record->id;
}

// Keeps the k best offers; the worst kept one sits on top of a max-heap.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) {}
  void reserve(std::size_t n) { heap_.reserve(std::min(n, k_)); }

  void offer(float distance, const Record* record) {
    const ScoredRecord s{distance, record};
    if (heap_.size() < k_) {
      heap_.push_back(s);
      std::push_heap(heap_.begin(), heap_.end(), scored_before);
    } else if (k_ > 0 && scored_before(s, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), scored_before);
      heap_.back() = s;
      std::push_heap(heap_.begin(), heap_.end(), scored_before);
    }
  }

  // Best first.
  std::vector<ScoredRecord> take_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), scored_before);
    return std::move(heap_);
  }

 private:
  std::size_t k_;
  std::vector<ScoredRecord> heap_;
};

}  // namespace tulvo::detail

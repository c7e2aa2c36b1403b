// The rank_by order and the stable merge sort that applies it.
#include "executor_rank.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tulvo/tql.hpp"

namespace tulvo::tql {
namespace {

// Numbers, then booleans, then strings.
int rank_class(const PayloadValue& v) noexcept {
  if (std::holds_alternative<bool>(v)) return 1;
  if (std::holds_alternative<std::string>(v)) return 2;
  return 0;
}

double as_double(const PayloadValue& v) noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}

}  // namespace

bool rank_by_less(const std::string& field, const SearchResult& a, const SearchResult& b) {
  const auto fa = a.data.find(field);
  if (fa == a.data.end()) return false;
  const auto fb = b.data.find(field);
  if (fb == b.data.end()) return true;
  const PayloadValue& va = fa->second;
  const PayloadValue& vb = fb->second;
  const int ca = rank_class(va);
  const int cb = rank_class(vb);
  if (ca != cb) return ca < cb;
  if (ca == 0) return as_double(va) < as_double(vb);  // false whenever a NaN takes part
  if (ca == 1) return false;                          // true and false rank alike
  return std::get<std::string>(va) < std::get<std::string>(vb);
}

namespace detail {
namespace {

// Bottom-up merge sort of positions: `order` holds each result's position;
// on equal rank the earlier run wins, which keeps the sort stable.
std::vector<std::size_t> ranked_order(const std::vector<SearchResult>& results,
                                      const std::string& field) {
  const std::size_t n = results.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::size_t> merged(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(mid + width, n);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t out = lo;
      while (i < mid && j < hi) {
        const bool right_first = rank_by_less(field, results[order[j]], results[order[i]]);
        merged[out++] = right_first ? order[j++] : order[i++];
      }
      while (i < mid) merged[out++] = order[i++];
      while (j < hi) merged[out++] = order[j++];
    }
    order.swap(merged);
  }
  return order;
}

}  // namespace

void rank_stable(std::vector<SearchResult>& results, const std::string& field) {
  std::vector<std::size_t> order = ranked_order(results, field);
  // Apply the permutation in place, one cycle at a time: position p takes
  // the result that was at order[p].
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    SearchResult held = std::move(results[start]);
    std::size_t p = start;
    while (order[p] != start) {
      const std::size_t from = order[p];
      results[p] = std::move(results[from]);
      order[p] = p;
      p = from;
    }
    results[p] = std::move(held);
    order[p] = p;
  }
}

}  // namespace detail
}  // namespace tulvo::tql

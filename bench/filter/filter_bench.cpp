// Filter evaluation throughput and metadata-index candidate lookups.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTULVO_BUILD_BENCH=ON
//     -DTULVO_BUILD_TESTS=OFF -DTULVO_BUILD_PYTHON=OFF  (one line)
//   cmake --build build-bench --target bench_filter_filter_bench
//   build-bench/bench/filter/bench_filter_filter_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tulvo/filter.hpp"

namespace tulvo {
namespace {

// One record with string, integer, boolean and floating-point values. The filters below depend on
// color, price and year, so changing those can change which leaves hold.
Payload ten_key_payload() {
  Payload p;
  p["brand"] = std::string("acme");
  p["color"] = std::string("red");
  p["count"] = std::int64_t{42};
  p["in_stock"] = true;
  p["price"] = 19.5;
  p["rating"] = 4.25;
  p["sku"] = std::string("A-1001");
  p["title"] = std::string("a reasonably long product title for testing");
  p["weight"] = std::int64_t{1200};
  p["year"] = std::int64_t{2024};
  return p;
}

// Three leaves that all hold, so every leaf is evaluated.
void BM_Matches3Leaf10Key(benchmark::State& state) {
  // Payload and filter are built before the loop, so only matches() is timed.
  const Payload p = ten_key_payload();
  Filter f;
  // All three hold for the payload: red equals red, 19.5 is below 25, and 2024 is the second entry
  // of the set.
  f.field("color").equals(std::string("red")).field("price").lt(25.0).field(
      "year").one_of({std::int64_t{2023}, std::int64_t{2024}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.matches(p));
  }
  // An item is one whole matches() call, not one leaf.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Matches3Leaf10Key);

// The first leaf fails: the short-circuit path.
void BM_Matches3LeafFirstFails(benchmark::State& state) {
  const Payload p = ten_key_payload();
  Filter f;
  // Only the color differs from the filter above: blue against the payload's red. The price and
  // year leaves would still hold, so the gap between the two benchmarks comes from the leaves
  // after the first.
  f.field("color").equals(std::string("blue")).field("price").lt(25.0).field(
      "year").one_of({std::int64_t{2023}, std::int64_t{2024}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.matches(p));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Matches3LeafFirstFails);

constexpr std::uint32_t kRecords = 1000000;

// 1,000,000 records: color one of 10 values, size one of 100, independent.
const MetadataIndex& big_index() {
  // The million inserts run once, on the first call, and both candidate benchmarks share the
  // result. They fetch it before their loops, which keeps the build out of the timings.
  static const MetadataIndex index = [] {
    MetadataIndex idx;
    static const char* const colors[] = {"red",  "green", "blue", "black", "white",
                                         "gray", "pink",  "teal", "gold",  "plum"};
    for (std::uint32_t i = 0; i < kRecords; ++i) {
      RecordID id;
      for (int b = 0; b < 4; ++b) {
        // Writes i big-endian into bytes 12 to 15, so each record gets its own id: i = 258 gives
        // 0, 0, 1, 2.
        id.bytes[12 + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
      }
      // The last decimal digit of i picks the color and the next two digits the size: i = 1234
      // gives white and 23. Each pair therefore occurs once per 1,000 records, which fixes the hit
      // counts quoted below.
      idx.insert(id, {{"color", PayloadValue{std::string(colors[i % 10])}},
                      {"size", PayloadValue{std::int64_t{(i / 10) % 100}}}});
    }
    return idx;
  }();
  return index;
}

// color = "red" (100,000 ids) and size in [1, 2, 3] (30,000 ids): 3,000 hits.
void BM_ExactCandidates2Constraints(benchmark::State& state) {
  const MetadataIndex& index = big_index();
  const Filter f = Filter::compare("color", Comparator::eq, std::string("red"))
                       .and_(Filter::in_set("size", {std::int64_t{1}, std::int64_t{2},
                                                     std::int64_t{3}}));
  std::size_t hits = 0;
  for (auto _ : state) {
    auto c = index.exact_candidates(f);
    // Overwritten on every pass, so the counter reports the last result, 3,000 for this data. A
    // different number means the data or the filter changed, and the times no longer compare.
    hits = c->size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["candidates"] = static_cast<double>(hits);
  state.counters["records"] = kRecords;
}
BENCHMARK(BM_ExactCandidates2Constraints)->Unit(benchmark::kMillisecond);

// The selective constraint first: size = 7 (10,000 ids), then color = "red".
void BM_ExactCandidatesSelectiveFirst(benchmark::State& state) {
  const MetadataIndex& index = big_index();
  // Records 70, 1070, 2070 and so on satisfy both constraints, which makes 1,000 hits.
  const Filter f = Filter::compare("size", Comparator::eq, std::int64_t{7})
                       .and_(Filter::compare("color", Comparator::eq, std::string("red")));
  std::size_t hits = 0;
  for (auto _ : state) {
    auto c = index.exact_candidates(f);
    hits = c->size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["candidates"] = static_cast<double>(hits);
}
// Sets only the unit in which times are printed.
BENCHMARK(BM_ExactCandidatesSelectiveFirst)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tulvo

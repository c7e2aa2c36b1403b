// Training time and lookup-table scoring throughput of the codecs.
//
//   bench_quant_quant_bench --benchmark_filter=Train   (n = 10,000, d = 128)
//   bench_quant_quant_bench --benchmark_filter=Score   (codes per second)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "tulvo/quant.hpp"

namespace {

using tulvo::Metric;
using namespace tulvo::quant;

// Deterministic source of test data: the state depends only on the seed, so runs with the same
// seed measure the same vectors.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  float next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the top 24 bits, 0 to 16777215, which a float holds exactly. Dividing by
    // 2^23 and subtracting 1 maps them to [-1, 1): 0 gives -1, 8388608 gives 0.
    return static_cast<float>(static_cast<std::uint32_t>(state_ >> 40)) / 8388608.0f - 1.0f;
  }

 private:
  std::uint64_t state_;
};

// 256 clusters with a falling per-component spread, like embeddings whose
// variance concentrates in a few directions.
std::vector<float> sample(std::size_t n, std::size_t d, std::uint64_t seed) {
  // One stream supplies the centres first and the noise after, so another seed changes the
  // clusters too, not just the points around them.
  Lcg rng(seed);
  std::vector<float> centres(256 * d);
  // The spread shrinks with the component index t: the factor is 2 at t = 0, 1 at t = 16 and 0.25
  // at t = 112.
  for (std::size_t k = 0; k < 256; ++k)
    for (std::size_t t = 0; t < d; ++t)
      centres[k * d + t] = rng.next() * 2.0f / (1.0f + static_cast<float>(t) / 16.0f);
  std::vector<float> data(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    // The multiplier is odd, so 256 consecutive rows visit each cluster once, in scattered order:
    // rows 0, 1, 2 take clusters 0, 177, 98.
    const std::size_t k = (i * 2654435761u) % 256;
    for (std::size_t t = 0; t < d; ++t) data[i * d + t] = centres[k * d + t] + 0.1f * rng.next();
  }
  return data;
}

constexpr std::size_t kTrainN = 10000;
constexpr std::uint16_t kDim = 128;

void train_codec(benchmark::State& state, CodecId codec) {
  // Built before the loop, so generating the data is not timed.
  const std::vector<float> data = sample(kTrainN, kDim, 1);
  QuantParams p;
  p.codec = codec;  // defaults: pq_dim 0 (16 at d = 128), pq_bits 8, 10 + 4 iterations
  for (auto _ : state) {
    auto q = train(p, Metric::euclidean, kDim, data, kTrainN);
    benchmark::DoNotOptimize(q);
  }
  // Items are training vectors, so the reported rate is vectors trained on per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTrainN));
}

void BM_TrainPq(benchmark::State& state) { train_codec(state, CodecId::pq); }
void BM_TrainOpq(benchmark::State& state) { train_codec(state, CodecId::opq); }
void BM_TrainSq8(benchmark::State& state) { train_codec(state, CodecId::sq8); }
BENCHMARK(BM_TrainPq)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TrainOpq)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TrainSq8)->Unit(benchmark::kMillisecond);

// Codes stored back to back, scored one call per code or, batched, 64 codes
// per call.
void score_codes(benchmark::State& state, CodecId codec, bool batched) {
  constexpr std::size_t kCodes = 100000;
  // Seed 2 here and seed 3 for the stored vectors give different clusters: the codec encodes data
  // it was not trained on.
  const std::vector<float> train_data = sample(2000, kDim, 2);
  QuantParams p;
  p.codec = codec;
  p.train_iters = 4;
  const auto q = train(p, Metric::euclidean, kDim, train_data, 2000);
  const std::vector<float> stored = sample(kCodes, kDim, 3);
  const std::size_t w = q->code_bytes();
  std::vector<std::uint8_t> codes(kCodes * w);
  for (std::size_t i = 0; i < kCodes; ++i) {
    q->encode(std::span(stored).subspan(i * kDim, kDim), std::span(codes).subspan(i * w, w));
  }
  // The first stored vector serves as the query. Its table is built once, ahead of the loop, so
  // the timing covers scoring alone.
  const std::vector<float> table = q->make_lut(std::span(stored).first(kDim));
  constexpr std::size_t kChunk = 64;
  const std::uint8_t* ptrs[kChunk];
  float out[kChunk];
  for (auto _ : state) {
    float acc = 0.0f;
    if (batched) {
      for (std::size_t start = 0; start < kCodes; start += kChunk) {
        // 100,000 is not a multiple of 64: after 1,562 full chunks the last one holds 32 codes,
        // and without the min its pointers would run past the buffer.
        const std::size_t count = std::min(kChunk, kCodes - start);
        for (std::size_t j = 0; j < count; ++j) ptrs[j] = codes.data() + (start + j) * w;
        q->lut_distance_batch(table, ptrs, count, out);
        // The sum is only a sink that keeps the results in use; it is not comparable with the
        // unbatched one, which adds every distance.
        acc += out[0];
      }
    } else {
      for (std::size_t i = 0; i < kCodes; ++i) {
        acc += q->lut_distance(table, std::span(codes).subspan(i * w, w));
      }
    }
    benchmark::DoNotOptimize(acc);
  }
  // Both modes count codes, not calls, so their rates compare directly.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCodes));
  state.counters["code_bytes"] = static_cast<double>(w);
}

void BM_ScorePq16(benchmark::State& state) { score_codes(state, CodecId::pq, false); }
void BM_ScorePq16Batch(benchmark::State& state) { score_codes(state, CodecId::pq, true); }
void BM_ScoreSq8(benchmark::State& state) { score_codes(state, CodecId::sq8, false); }
void BM_ScoreSq8Batch(benchmark::State& state) { score_codes(state, CodecId::sq8, true); }
BENCHMARK(BM_ScorePq16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScorePq16Batch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScoreSq8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScoreSq8Batch)->Unit(benchmark::kMicrosecond);

void encode_codes(benchmark::State& state, CodecId codec) {
  const std::vector<float> data = sample(2000, kDim, 4);
  QuantParams p;
  p.codec = codec;
  p.train_iters = 4;
  p.opq_iters = 2;
  const auto q = train(p, Metric::euclidean, kDim, data, 2000);
  // One buffer, overwritten by each encode, keeps allocation out of the timing.
  std::vector<std::uint8_t> code(q->code_bytes());
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through the 2,000 training vectors, returning to row 0 after row 1999, however many
    // iterations the library chooses.
    q->encode(std::span(data).subspan((i++ % 2000) * kDim, kDim), code);
    benchmark::DoNotOptimize(code.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_EncodePq16(benchmark::State& state) { encode_codes(state, CodecId::pq); }
void BM_EncodeOpq16(benchmark::State& state) { encode_codes(state, CodecId::opq); }
void BM_EncodeSq8(benchmark::State& state) { encode_codes(state, CodecId::sq8); }
BENCHMARK(BM_EncodePq16);
BENCHMARK(BM_EncodeOpq16);
BENCHMARK(BM_EncodeSq8);

}  // namespace

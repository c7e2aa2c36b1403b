// Partial tables: scoring codes with only the table entries they pick must
// give the whole table's distances bit for bit, for every codec and metric;
// and the scalar quantizer's table (whichever builder this processor runs)
// holds exactly the entries its levels define.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tulvo/quant.hpp"

namespace tulvo::quant {
namespace {

constexpr std::uint16_t kDim = 32;

std::vector<float> gaussian(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> out(n * kDim);
  for (float& x : out) x = g(rng);
  return out;
}

struct Case {
  CodecId codec;
  std::uint32_t pq_dim;
  Metric metric;
};

TEST(PartialTable, MatchesTheWholeTableBitForBit) {
  const Case cases[] = {{CodecId::sq8, 0, Metric::euclidean},
                        {CodecId::sq8, 0, Metric::cosine},
                        {CodecId::sq8, 0, Metric::dot_product},
                        {CodecId::pq, 8, Metric::euclidean},
                        {CodecId::pq, 16, Metric::cosine},
                        {CodecId::opq, 4, Metric::dot_product},
                        {CodecId::opq, 8, Metric::euclidean}};
  const std::vector<float> data = gaussian(400, 1);
  const std::vector<float> queries = gaussian(5, 2);
  for (const Case& c : cases) {
    QuantParams p;
    p.codec = c.codec;
    p.pq_dim = c.pq_dim;
    p.train_iters = 3;
    p.opq_iters = 2;
    const auto q = train(p, c.metric, kDim, data, 400);
    const std::size_t w = q->code_bytes();
    // Codes of real vectors and of random valid bytes, scored in batches of
    // every size from 1 to 9 (the four-wide groups and their remainders).
    std::vector<std::uint8_t> codes(45 * w);
    for (std::size_t i = 0; i < 20; ++i)
      q->encode(std::span(data).subspan(i * kDim, kDim), std::span(codes).subspan(i * w, w));
    std::mt19937 rng(3);
    for (std::size_t b = 20 * w; b < codes.size(); ++b)
      codes[b] = static_cast<std::uint8_t>(rng() % 256);  // 8-bit codes: every byte is valid
    for (std::size_t qi = 0; qi < 5; ++qi) {
      const std::span<const float> query = std::span(queries).subspan(qi * kDim, kDim);
      const std::vector<float> table = q->make_lut(query);
      const std::vector<float> partial = q->make_partial_lut(query);
      std::size_t at = 0;
      for (std::size_t count = 1; count <= 9; ++count) {
        std::vector<const std::uint8_t*> ptrs;
        for (std::size_t i = 0; i < count; ++i) ptrs.push_back(codes.data() + (at + i) * w);
        std::vector<float> got(count);
        q->partial_lut_distance_batch(partial, ptrs.data(), count, got.data());
        for (std::size_t i = 0; i < count; ++i) {
          const float want = q->lut_distance(table, {ptrs[i], w});
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want))
              << to_string(c.codec) << " metric " << static_cast<int>(c.metric) << " query "
              << qi << " code " << at + i;
        }
        at += count;
      }
    }
  }
}

TEST(PartialTable, ScalarTableEntriesAreTheLevelArithmetic) {
  const std::vector<float> data = gaussian(300, 4);
  const std::vector<float> query = gaussian(1, 5);
  for (const Metric metric : {Metric::euclidean, Metric::dot_product}) {
    const auto q = ScalarQuantizer::train(metric, kDim, data, 300);
    const std::vector<float> table = q->make_lut(query);
    for (std::size_t i = 0; i < kDim; ++i) {
      for (std::size_t level = 0; level < 256; ++level) {
        const float v = std::fma(static_cast<float>(level), q->scales()[i], q->mins()[i]);
        const float want = metric == Metric::euclidean ? (query[i] - v) * (query[i] - v)
                                                       : -(v * query[i]);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(table[i * 256 + level]),
                  std::bit_cast<std::uint32_t>(want))
            << "component " << i << " level " << level;
      }
    }
  }
}

}  // namespace
}  // namespace tulvo::quant

/*
 * Exercises the two codec-independent entry points, train and load, and the scoring calls on what
 * they return. Training through train is compared byte for byte with calling the concrete
 * quantizer directly, which shows how parameters and defaults are passed on and relies on training
 * being deterministic. Loading is checked by serializing again and by comparing codes, tables and
 * distances. The last two tests compare batched scoring with single-code scoring, and use from
 * four threads with use from one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quant/quant_helpers.hpp"
#include "tulvo/quant.hpp"

namespace tulvo::quant {
namespace {

using test::bytes_of;
using test::expect_error;

// Sets the codec alone; the other fields keep the defaults of QuantParams, which several tests
// below depend on.
QuantParams params(CodecId codec) {
  QuantParams p;
  p.codec = codec;
  return p;
}

TEST(QuantTrain, RefusalsInOrder) {
  const std::vector<float> data(64, 1.0f);
  struct Case {
    const char* name;
    QuantParams p;
    std::uint16_t d;
    std::size_t n;
    std::string message;
  };
  QuantParams bad_bits = params(CodecId::pq);
  bad_bits.pq_bits = 3;
  QuantParams bad_dim = params(CodecId::opq);
  bad_dim.pq_dim = 3;
  // The data holds 64 floats and 4 rows of 8 need 32, so its size is not what gets refused. The
  // row with dimension 0 also has bad bits, which fixes the order of those two checks.
  const Case config_cases[] = {
      // Validation passes codec none before it looks at the dimension.
      {"none, dimension 0", params(CodecId::none), 0, 4, "cannot train a quantizer with codec none"},
      {"none", params(CodecId::none), 8, 4, "cannot train a quantizer with codec none"},
      {"pq, dimension 0", bad_bits, 0, 4, "quantization requires a non-zero dimension"},
      {"pq_bits 3", bad_bits, 8, 4, "pq_bits must be between 4 and 8"},
      {"pq_dim 3 of 8", bad_dim, 8, 4, "pq_dim must divide the vector dimension"},
      {"no vectors", params(CodecId::sq8), 8, 0, "quantizer training requires at least one vector"},
  };
  for (const Case& c : config_cases) {
    SCOPED_TRACE(c.name);
    expect_error<ConfigError>([&] { train(c.p, Metric::cosine, c.d, data, c.n); }, c.message);
  }
}

TEST(QuantTrain, DataMustHoldNRows) {
  const std::vector<float> floats(13, 0.5f);
  for (CodecId codec : {CodecId::pq, CodecId::opq, CodecId::sq8}) {
    // 3 rows of 4 need 12 floats, so 11 is one short.
    expect_error<InvalidVector>(
        [&] { train(params(codec), Metric::euclidean, 4, std::span(floats).first(11), 3); },
        "training data is smaller than n * dimension");
    // Exactly 12 floats are enough. Three rows are also far fewer than the 16 centroids of even
    // the smallest pq_bits, and training must still succeed.
    EXPECT_NE(train(params(codec), Metric::euclidean, 4, std::span(floats).first(12), 3), nullptr);
  }
  // A count whose product with the dimension would wrap is still too large.
  expect_error<InvalidVector>(
      [&] {
        train(params(CodecId::sq8), Metric::euclidean, 4, floats,
              std::numeric_limits<std::size_t>::max() / 2);
      },
      "training data is smaller than n * dimension");
}

TEST(QuantTrain, ExtraFloatsAreIgnored) {
  std::vector<float> floats(13);
  // The values are 0 to 12 and the rows use 0 to 11. Were the last float read as part of column 0,
  // that column's maximum would rise from 8 to 12 and its step would change.
  for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i);
  const auto a = train(params(CodecId::sq8), Metric::euclidean, 4, floats, 3);
  const auto b = ScalarQuantizer::train(Metric::euclidean, 4, std::span(floats).first(12), 3);
  EXPECT_EQ(bytes_of(*a), bytes_of(*b));
}

TEST(QuantTrain, PqDefaultsToSixteenSubspacesAt128) {
  const std::vector<float> data = test::clustered_data(24, 128, 6, 0.2f, 21);
  QuantParams p = params(CodecId::pq);
  p.train_iters = 2;
  const auto q = train(p, Metric::dot_product, 128, data, 24);
  EXPECT_EQ(q->codec(), CodecId::pq);
  EXPECT_EQ(q->code_bytes(), 16u);
  EXPECT_EQ(q->dimension(), 128u);
  EXPECT_EQ(q->metric(), Metric::dot_product);
  // Spells out what the defaults resolve to: 16 subspaces (128 / 8), 8 bits, the 2 iterations set
  // above and 0 rotation rounds.
  const auto direct = ProductQuantizer::train(Metric::dot_product, 128, 16, 8, 2, 0, data, 24);
  EXPECT_EQ(bytes_of(*q), bytes_of(*direct));
}

TEST(QuantTrain, ZeroIterationCountsAreTakenAsOne) {
  const std::vector<float> data = test::clustered_data(80, 16, 20, 0.5f, 22);
  QuantParams p = params(CodecId::pq);
  p.pq_bits = 4;
  p.train_iters = 0;
  p.opq_iters = 0;  // ignored for pq
  const auto pq = train(p, Metric::euclidean, 16, data, 80);
  EXPECT_EQ(bytes_of(*pq),
            bytes_of(*ProductQuantizer::train(Metric::euclidean, 16, 2, 4, 1, 0, data, 80)));
  // The counterpart with 5 iterations must differ; otherwise the match above would say nothing
  // about the iteration count.
  EXPECT_NE(bytes_of(*pq),
            bytes_of(*ProductQuantizer::train(Metric::euclidean, 16, 2, 4, 5, 0, data, 80)));

  // Both iteration counts are still 0, and for this codec the rotation rounds matter too.
  p.codec = CodecId::opq;
  const auto opq = train(p, Metric::euclidean, 16, data, 80);
  const auto* product = dynamic_cast<const ProductQuantizer*>(opq.get());
  ASSERT_NE(product, nullptr);
  // The codec is still opq although the rotation changes nothing: having a rotation matrix is what
  // counts, not its contents.
  EXPECT_EQ(opq->codec(), CodecId::opq);
  // One rotation round: the identity, no Procrustes update.
  EXPECT_EQ(product->rotation(), detail::identity_matrix(16));
}

TEST(QuantTrain, OpqPassesItsRoundsAndPqDimThrough) {
  const std::vector<float> data = test::clustered_data(60, 16, 9, 0.5f, 23);
  QuantParams p = params(CodecId::opq);
  p.pq_dim = 4;
  p.pq_bits = 5;
  p.train_iters = 3;
  p.opq_iters = 2;
  const auto q = train(p, Metric::cosine, 16, data, 60);
  // The explicit pq_dim of 4 wins over the 16 / 8 = 2 that would be derived. Each subspace takes a
  // whole byte even at 5 bits; packed, the 20 bits would fit in 3 bytes.
  EXPECT_EQ(q->code_bytes(), 4u);
  EXPECT_EQ(bytes_of(*q),
            bytes_of(*ProductQuantizer::train(Metric::cosine, 16, 4, 5, 3, 2, data, 60)));
}

TEST(QuantTrain, OutOfRangeCodecIsRefused) {
  const std::vector<float> data(16, 1.0f);
  expect_error<ConfigError>(
      [&] { train(params(static_cast<CodecId>(7)), Metric::cosine, 4, data, 4); },
      "unknown quantization codec name");
}

TEST(QuantLoad, TagByte) {
  std::istringstream empty("");
  expect_error<StorageError>([&] { load(empty); }, "truncated quantizer");
  for (int tag : {0, 4, 255}) {
    // The 64 bytes after the tag keep the input from being merely too short, so the tag itself has
    // to be the reason for the error.
    std::istringstream in(std::string(1, static_cast<char>(tag)) + std::string(64, '\0'));
    expect_error<StorageError>([&] { load(in); }, "unknown quantizer codec tag");
  }
}

TEST(QuantLoad, EveryCodecRoundTrips) {
  const std::vector<float> data = test::clustered_data(90, 16, 12, 0.4f, 24);
  for (CodecId codec : {CodecId::pq, CodecId::opq, CodecId::sq8}) {
    for (Metric metric : {Metric::cosine, Metric::euclidean, Metric::dot_product}) {
      QuantParams p = params(codec);
      p.pq_bits = 6;
      p.train_iters = 3;
      p.opq_iters = 2;
      const auto q = train(p, metric, 16, data, 90);
      const std::string bytes = bytes_of(*q);
      std::istringstream in(bytes);
      const auto back = load(in);
      EXPECT_EQ(back->codec(), codec);
      EXPECT_EQ(back->metric(), metric);
      EXPECT_EQ(back->dimension(), 16u);
      EXPECT_EQ(back->code_bytes(), q->code_bytes());
      EXPECT_EQ(bytes_of(*back), bytes);
      std::vector<std::uint8_t> a(q->code_bytes()), b(q->code_bytes());
      // The second row of the data serves as the query.
      const std::vector<float> query(data.begin() + 16, data.begin() + 32);
      const std::vector<float> table_a = q->make_lut(query), table_b = back->make_lut(query);
      // Exact equality is fair here: the floats are stored bit for bit, so both quantizers compute
      // from identical numbers.
      EXPECT_EQ(table_a, table_b);
      for (std::size_t i = 0; i < 90; ++i) {
        const std::span<const float> x(data.data() + i * 16, 16);
        q->encode(x, a);
        back->encode(x, b);
        EXPECT_EQ(a, b);
        EXPECT_EQ(q->lut_distance(table_a, a), back->lut_distance(table_b, b));
      }
    }
  }
}

}  // namespace
}  // namespace tulvo::quant

namespace tulvo::quant {
namespace {

// Batched table scoring against the one-code form, bit for bit, for every
// remainder of the groups of four and with sums whose order matters.
TEST(QuantScoring, BatchMatchesSingleCodes) {
  const std::vector<float> data = test::clustered_data(120, 16, 30, 0.5f, 25);
  test::Lcg rng(26);
  for (CodecId codec : {CodecId::pq, CodecId::sq8}) {
    for (Metric metric : {Metric::cosine, Metric::euclidean, Metric::dot_product}) {
      QuantParams p = params(codec);
      p.pq_bits = 4;
      // Codes are 8 bytes wide for pq and 16 for sq8, so two widths are covered.
      p.pq_dim = 8;
      p.train_iters = 2;
      const auto q = train(p, metric, 16, data, 120);
      const std::size_t w = q->code_bytes();
      std::vector<float> query(16);
      // Components near 1e6 next to ones near 0.01 make float sums depend on the order of the
      // additions. A batch that added table entries in another order could then differ in the last
      // bits.
      for (std::size_t t = 0; t < 16; ++t) query[t] = rng.next() * (t % 3 == 0 ? 1e6f : 1e-2f);
      const std::vector<float> table = q->make_lut(query);
      std::vector<std::uint8_t> codes(11 * w);
      for (std::size_t i = 0; i < 11; ++i) {
        q->encode(std::span(data).subspan(i * 16, 16), std::span(codes).subspan(i * w, w));
      }
      std::vector<const std::uint8_t*> ptrs;
      // 7 and 11 share no factor, so this visits each code once, in the order 0, 7, 3, 10, 6, and
      // so on. The batch call has to follow the pointers and cannot assume neighbouring codes.
      for (std::size_t i = 0; i < 11; ++i) ptrs.push_back(codes.data() + ((i * 7) % 11) * w);
      // 0 to 11 covers the empty batch, remainders 0 to 3, and up to two full groups of four.
      for (std::size_t count = 0; count <= 11; ++count) {
        // The slot past the end keeps its -42 unless the batch writes more than count results.
        std::vector<float> out(count + 1, -42.0f);
        q->lut_distance_batch(table, ptrs.data(), count, out.data());
        for (std::size_t i = 0; i < count; ++i) {
          const float single = q->lut_distance(table, std::span(ptrs[i], w));
          // Comparing bytes is stricter than ==, which would accept 0 and -0 as equal.
          EXPECT_EQ(std::memcmp(&out[i], &single, sizeof(float)), 0) << count << " " << i;
        }
        EXPECT_EQ(out[count], -42.0f);
      }
    }
  }
}

}  // namespace
}  // namespace tulvo::quant

namespace tulvo::quant {
namespace {

// One shared quantizer used from several threads gives what one thread gets.
TEST(QuantSharing, ConcurrentUseMatchesSequentialUse) {
  const std::vector<float> data = test::clustered_data(64, 16, 10, 0.5f, 61);
  for (CodecId codec : {CodecId::opq, CodecId::sq8}) {
    QuantParams p = params(codec);
    p.pq_bits = 4;
    p.train_iters = 2;
    p.opq_iters = 2;
    const auto q = train(p, Metric::euclidean, 16, data, 64);
    const std::size_t w = q->code_bytes();
    // The quantizer is the shared object; table, decode buffer and the two result vectors belong
    // to one call, so calls do not write to common memory.
    auto run = [&](std::vector<std::uint8_t>& codes, std::vector<float>& dists) {
      codes.assign(64 * w, 0);
      dists.assign(64, 0.0f);
      const std::vector<float> table = q->make_lut(std::span(data).first(16));
      std::vector<float> decoded(16);
      for (std::size_t i = 0; i < 64; ++i) {
        const std::span<std::uint8_t> code(codes.data() + i * w, w);
        q->encode(std::span(data).subspan(i * 16, 16), code);
        q->decode(code, decoded);
        // Adding one decoded component lets a single number cover decode as well. Over 64 rows, i
        // % 16 visits each component four times.
        dists[i] = q->lut_distance(table, code) + decoded[i % 16];
      }
    };
    std::vector<std::uint8_t> want_codes;
    std::vector<float> want_dists;
    // The reference run finishes before the first thread starts.
    run(want_codes, want_dists);
    // Sized before the threads start, so the outer vectors never reallocate under them, and each
    // thread changes its own element.
    std::vector<std::vector<std::uint8_t>> codes(4);
    std::vector<std::vector<float>> dists(4);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while threads are already running.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { run(codes[t], dists[t]); });
    // All threads must be done before their results are read; a thread destroyed without being
    // joined would end the program.
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 4; ++t) {
      EXPECT_EQ(codes[t], want_codes);
      EXPECT_EQ(dists[t], want_dists);
    }
  }
}

}  // namespace
}  // namespace tulvo::quant

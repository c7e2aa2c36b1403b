/*
 * Pins down the scalar quantizer, which stores each component as one byte counting steps above a
 * per-component minimum. The cases follow a vector through training, encoding, decoding and table
 * distances, then through the serialized bytes and back. Values are chosen so that results are
 * exact in float, which lets the checks use equality instead of tolerances. The load cases feed
 * hand-built blobs to both a seekable stream and a pipe, because the two can fail with different
 * messages.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "quant/quant_helpers.hpp"
#include "tulvo/quant.hpp"

namespace tulvo::quant {
namespace {

using test::Blob;
using test::PipeStream;

using test::bytes_of;
using test::expect_error;

// Column 0 is always 5, column 1 spans 0..255, column 2 spans 0..1.
std::unique_ptr<ScalarQuantizer> three_columns(Metric metric = Metric::euclidean) {
  // Stored row by row: (5, 0, 0), (5, 255, 1), (5, 100, 0.5). The middle column has step 255 / 255
  // = 1 and minimum 0, so its code is simply the rounded value.
  const std::vector<float> rows = {5, 0, 0, 5, 255, 1, 5, 100, 0.5f};
  return ScalarQuantizer::train(metric, 3, rows, 3);
}

TEST(ScalarQuantizer, TrainsMinimaAndSteps) {
  const auto q = three_columns();
  EXPECT_EQ(q->codec(), CodecId::sq8);
  EXPECT_EQ(q->code_bytes(), 3u);
  EXPECT_EQ(q->dimension(), 3u);
  EXPECT_EQ(q->mins(), (std::vector<float>{5, 0, 0}));
  // A constant column gets step 1; 1 / 255 rounds to 0.0039215689 in float.
  EXPECT_EQ(q->scales(), (std::vector<float>{1, 1, 0.003921568859368563f}));
}

TEST(ScalarQuantizer, EncodingRoundsHalvesAwayFromZeroAndClamps) {
  const auto q = three_columns();
  struct Case {
    std::vector<float> x;
    std::vector<std::uint8_t> want;
  };
  // A code is (x - min) / step, rounded and held to 0..255. In column 0, with minimum 5 and step
  // 1, 5.4 gives 0.4 and code 0, 5.5 gives 0.5 and code 1, and 300 gives 295 and code 255.
  const Case cases[] = {
      // 0.5 / 0.0039215689 = 127.49999: 127.
      {{5, 2.5f, 0.5f}, {0, 3, 127}},            // 2.5 goes up, not to the even 2
      {{5.4f, 0.49999997f, 1}, {0, 0, 255}},     // floor(t + 0.5) would round 0.49999997 up
      {{5.5f, 255, 0}, {1, 255, 0}},
      {{300, 300, -1}, {255, 255, 0}},           // clamped at both ends
      {{4, -3, 2}, {0, 0, 255}},
  };
  std::vector<std::uint8_t> code(3);
  for (const Case& c : cases) {
    q->encode(c.x, code);
    EXPECT_EQ(code, c.want) << c.x[0] << " " << c.x[1] << " " << c.x[2];
  }
}

TEST(ScalarQuantizer, UnitLevelsDecodeToThemselvesAndBack) {
  // Minimum 0 and step 1 make level and value the same number, and the integers 0 to 255 are exact
  // in float, so the round trip must be exact too.
  const ScalarQuantizer q(Metric::cosine, 1, {0.0f}, {1.0f});
  std::vector<float> value(1);
  std::vector<std::uint8_t> code(1);
  for (int level = 0; level < 256; ++level) {
    const std::vector<std::uint8_t> in = {static_cast<std::uint8_t>(level)};
    q.decode(in, value);
    EXPECT_EQ(value[0], static_cast<float>(level));
    q.encode(value, code);
    EXPECT_EQ(code[0], level);
  }
}

TEST(ScalarQuantizer, DecodeUsesOneFusedRounding) {
  // 13 * 0.1f + 0.2f is 1.5 when rounded once (worked out exactly by hand);
  // rounding the product first gives 1.50000012.
  const ScalarQuantizer q(Metric::euclidean, 1, {0.2f}, {0.1f});
  // One slot more than the dimension: the second -1 must survive, since decode may write only as
  // many floats as the quantizer has components.
  std::vector<float> out(2, -1.0f);
  q.decode(std::vector<std::uint8_t>{13}, out);
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_EQ(out[1], -1.0f);
  // A Euclidean entry is the squared gap between query component and level, so it is exactly 0
  // only if level 13 comes out as 1.5 here as well.
  const std::vector<float> table = q.make_lut(std::vector<float>{1.5f});
  EXPECT_EQ(table[13], 0.0f);  // table levels use the same fused rounding
}

TEST(ScalarQuantizer, TableDistancesByMetric) {
  // Levels: v = (1 + 4 * 0.5, -2 + 3 * 2) = (3, 4); query y = (2, -1).
  const std::vector<float> mins = {1, -2}, scales = {0.5f, 2};
  const std::vector<std::uint8_t> code = {4, 3};
  const std::vector<float> query = {2, -1};
  const ScalarQuantizer dot(Metric::dot_product, 2, mins, scales);
  const std::vector<float> table = dot.make_lut(query);
  // Each of the 2 components owns 256 consecutive entries, one per code value, so component t with
  // code c sits at t * 256 + c.
  ASSERT_EQ(table.size(), 512u);
  EXPECT_EQ(table[4], -6.0f);
  EXPECT_EQ(table[256 + 3], 4.0f);
  EXPECT_EQ(dot.lut_distance(table, code), -2.0f);  // -(3*2) + -(4*-1)
  const ScalarQuantizer cosine(Metric::cosine, 2, mins, scales);
  // Cosine adds 1 to the negated dot product: 1 + (-6 + 4) = -1. The query is used as given,
  // without being scaled to unit length.
  EXPECT_EQ(cosine.lut_distance(cosine.make_lut(query), code), -1.0f);
  const ScalarQuantizer l2(Metric::euclidean, 2, mins, scales);
  const std::vector<float> l2_table = l2.make_lut(query);
  // (4 - (-1))^2 = 25. Entries stay squared, and the root is taken once, after the sum.
  EXPECT_EQ(l2_table[256 + 3], 25.0f);
  EXPECT_EQ(l2.lut_distance(l2_table, code), std::sqrt(26.0f));  // 1 + 25
  EXPECT_EQ(l2.lut_distance(l2.make_lut(std::vector<float>{3, 4}), code), 0.0f);
}

TEST(ScalarQuantizer, ArgumentChecksComeFirstAndWriteNothing) {
  const auto q = three_columns();
  std::vector<std::uint8_t> code(3, 0xAA);
  expect_error<DimensionMismatch>([&] { q->encode(std::vector<float>(2), code); },
                                  "vector dimension does not match quantizer");
  // Both arguments are wrong here; the vector dimension has to be the one reported.
  expect_error<DimensionMismatch>([&] { q->encode(std::vector<float>(4), std::span(code).first(1)); },
                                  "vector dimension does not match quantizer");
  expect_error<InvalidVector>([&] { q->encode(std::vector<float>(3), std::span(code).first(2)); },
                              "code buffer is smaller than the code width");
  EXPECT_EQ(code, std::vector<std::uint8_t>(3, 0xAA));
  std::vector<float> out(3, -1.0f);
  // Code and output are both too short, and the code is reported first.
  expect_error<InvalidVector>([&] { q->decode(std::span(code).first(2), std::span(out).first(1)); },
                              "code is shorter than the code width");
  expect_error<DimensionMismatch>([&] { q->decode(code, std::span(out).first(2)); },
                                  "output buffer is smaller than the dimension");
  EXPECT_EQ(out, std::vector<float>(3, -1.0f));
  expect_error<DimensionMismatch>([&] { q->make_lut(std::vector<float>(4)); },
                                  "query dimension does not match quantizer");
  // Every byte value is a level of this codec, so a code of full width is valid whatever it holds,
  // and a shorter one is not.
  EXPECT_TRUE(q->is_valid_code(code));
  EXPECT_FALSE(q->is_valid_code(std::span(code).first(2)));
}

TEST(ScalarQuantizer, TrainingSkipsNaNValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two rows, (NaN, 1) and (3, NaN). Each column is left with a single usable value, which becomes
  // its minimum, and a column without spread gets step 1.
  const std::vector<float> rows = {nan, 1, 3, nan};
  const auto q = ScalarQuantizer::train(Metric::euclidean, 2, rows, 2);
  EXPECT_EQ(q->mins()[0], 3.0f);
  EXPECT_EQ(q->scales()[0], 1.0f);
  EXPECT_EQ(q->mins()[1], 1.0f);
  EXPECT_EQ(q->scales()[1], 1.0f);
}

TEST(ScalarQuantizer, ExtremeRangesStillGiveUsableSteps) {
  // A range of ten subnormal steps divides to 0 in float: treated as constant.
  const float tiny = 10 * std::numeric_limits<float>::denorm_min();
  const std::vector<float> narrow = {0, tiny};
  const auto a = ScalarQuantizer::train(Metric::euclidean, 1, narrow, 2);
  EXPECT_EQ(a->scales()[0], 1.0f);
  // -3e38 .. 3e38 overflows the subtraction; the step is taken from the two
  // ends divided separately.
  const std::vector<float> wide = {-3e38f, 3e38f};
  const auto b = ScalarQuantizer::train(Metric::euclidean, 1, wide, 2);
  // The full range of 6e38 is above the largest float, about 3.4e38. Divided first, each end is
  // about 1.18e36 in size, and their difference of about 2.35e36 fits.
  EXPECT_EQ(b->scales()[0], 3e38f / 255.0f - -3e38f / 255.0f);
  EXPECT_TRUE(std::isfinite(b->scales()[0]));
  // load refuses steps that are not finite or not positive, so reloading shows that both edge
  // cases train to something that can be stored and read again.
  for (const auto* q : {a.get(), b.get()}) {
    std::istringstream in(bytes_of(*q));
    EXPECT_EQ(bytes_of(*load(in)), bytes_of(*q));
  }
}

TEST(ScalarQuantizer, InfiniteTrainingDataIsRefused) {
  // Dividing the ends separately does not help here: infinity / 255 is still infinite, so no
  // finite step exists.
  const std::vector<float> rows = {1, std::numeric_limits<float>::infinity()};
  expect_error<InvalidVector>([&] { ScalarQuantizer::train(Metric::euclidean, 1, rows, 2); },
                              "training data overflows the scalar quantizer range");
}

TEST(ScalarQuantizer, SerializedLayoutAndRoundTrip) {
  const auto q = three_columns(Metric::dot_product);
  const std::string bytes = bytes_of(*q);
  ASSERT_EQ(bytes.size(), 4u + 8u * 3u);
  Blob want;
  // Codec tag 3, metric 2, the dimension in two bytes, then all minima before all steps: 4 + 3 * 4
  // + 3 * 4 = 28 bytes.
  want.u8(3).u8(2).u16(3).floats(q->mins()).floats(q->scales());
  EXPECT_EQ(bytes, want.str());
  // The extra byte must still be unread after load, so that a quantizer can be followed by other
  // data in the same stream.
  std::istringstream in(bytes + "!");
  const auto back = load(in);
  EXPECT_EQ(in.get(), '!');
  EXPECT_EQ(back->codec(), CodecId::sq8);
  EXPECT_EQ(back->metric(), Metric::dot_product);
  EXPECT_EQ(bytes_of(*back), bytes);
}

TEST(ScalarQuantizerLoad, DamagedBlobs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::string blob;
    // A seekable stream can tell how much input is left, so a short payload is refused by its
    // length. A pipe cannot, and the shortage shows only when a read runs dry. Dimension 4 needs 8
    // floats, or 32 bytes.
    const char* seekable_message;
    const char* pipe_message;
  };
  const char* header = "corrupt scalar quantizer header";
  const char* remaining = "length prefix exceeds remaining input";
  const char* truncated = "truncated scalar quantizer";
  const char* finite = "scalar quantizer holds non-finite values";
  const char* positive = "scalar quantizer scale is not positive";
  const Case cases[] = {
      {"dimension 0", Blob().u8(3).u8(0).u16(0).str(), header, header},
      {"no header", Blob().u8(3).str(), header, header},
      {"31 of 32 bytes", Blob().u8(3).u8(1).u16(4).floats(8, 1.0f).cut(1), remaining, truncated},
      {"mins only", Blob().u8(3).u8(1).u16(4).floats(4, 1.0f).str(), remaining, truncated},
      {"NaN minimum", Blob().u8(3).u8(1).u16(2).f32(nan).f32(0).floats(2, 1.0f).str(), finite,
       finite},
      {"infinite scale", Blob().u8(3).u8(1).u16(2).floats(2, 0.0f).f32(1).f32(inf).str(), finite,
       finite},
      {"zero scale", Blob().u8(3).u8(1).u16(2).floats(2, 0.0f).f32(1).f32(0).str(), positive,
       positive},
      {"negative zero scale", Blob().u8(3).u8(1).u16(2).floats(2, 0.0f).f32(-0.0f).f32(1).str(),
       positive, positive},
      {"negative scale", Blob().u8(3).u8(1).u16(2).floats(2, 0.0f).f32(1).f32(-2).str(), positive,
       positive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream seekable(c.blob);
    expect_error<StorageError>([&] { load(seekable); }, c.seekable_message);
    // load consumes its input, so the same blob goes into a fresh stream.
    PipeStream pipe(c.blob);
    expect_error<StorageError>([&] { load(pipe); }, c.pipe_message);
  }
}

TEST(ScalarQuantizerLoad, MetricByteIsKeptUnchecked) {
  // Metric 7 is none of the values the other cases store, yet it must come back and be written out
  // again unchanged.
  const std::string blob = Blob().u8(3).u8(7).u16(1).f32(-1).f32(0.5f).str();
  std::istringstream in(blob);
  const auto q = load(in);
  EXPECT_EQ(static_cast<int>(q->metric()), 7);
  EXPECT_EQ(bytes_of(*q), blob);
}

}  // namespace
}  // namespace tulvo::quant

/*
 * Pins down the product quantizer in three ways: hand-built codebooks whose codes and distances
 * can be worked out on paper, trained quantizers judged by determinism and reconstruction error,
 * and serialized blobs assembled field by field, many of them damaged. Small helpers encode a
 * whole data set, measure its reconstruction error and match an exception by type and exact
 * message. The load tests feed the same blob through a seekable stream and a pipe, because the two
 * can notice a short input at different points. The quality tests rely on training being
 * repeatable: they follow the rotation from round to round by training again with one more round
 * each time.
 */
#include <gtest/gtest.h>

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

// Packs the codes back to back, so vector i owns bytes i * w to (i + 1) * w - 1. The data must
// hold at least n * d floats; anything after them is ignored.
std::vector<std::uint8_t> encode_all(const Quantizer& q, std::span<const float> data,
                                     std::size_t n) {
  const std::size_t d = q.dimension(), w = q.code_bytes();
  std::vector<std::uint8_t> codes(n * w);
  for (std::size_t i = 0; i < n; ++i) {
    q.encode(data.subspan(i * d, d), std::span(codes).subspan(i * w, w));
  }
  return codes;
}

// Goes through the public encode and decode, so for a rotated quantizer the error is measured in
// the space of the original vectors and includes the rounding of rotating there and back.
double reconstruction_mse(const Quantizer& q, std::span<const float> data, std::size_t n) {
  const std::size_t d = q.dimension();
  const std::vector<std::uint8_t> codes = encode_all(q, data, n);
  std::vector<float> decoded(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    q.decode(std::span(codes).subspan(i * q.code_bytes(), q.code_bytes()),
             std::span(decoded).subspan(i * d, d));
  }
  return test::mean_squared_error(data.first(n * d), decoded);
}

// Runs fn and requires a TulvoError with exactly this message. An exception of another family is
// not caught here and reaches the test framework, which reports it as a failure of the test.
template <class Fn>
void expect_error(Fn&& fn, const char* type, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no exception, wanted " << message;
  } catch (const TulvoError& e) {
    EXPECT_EQ(std::string(e.what()), message);
    // The wanted type is given by name, so a name outside these four leaves type_ok false and the
    // check fails. dynamic_cast also accepts a class derived from the named one.
    const bool type_ok =
        (std::string(type) == "StorageError" && dynamic_cast<const StorageError*>(&e)) ||
        (std::string(type) == "ConfigError" && dynamic_cast<const ConfigError*>(&e)) ||
        (std::string(type) == "InvalidVector" && dynamic_cast<const InvalidVector*>(&e)) ||
        (std::string(type) == "DimensionMismatch" && dynamic_cast<const DimensionMismatch*>(&e));
    EXPECT_TRUE(type_ok) << message << " wanted " << type;
  }
}

// d = 4, m = 2, pq_bits 4: centroid c of subspace s is (c, s).
ProductQuantizer hand_quantizer(Metric metric) {
  // Floats are ordered by subspace, then centroid, then component, 2 * 16 * 2 = 64 in all.
  // Centroid 5 of subspace 1 starts at (16 + 5) * 2 = 42 and holds (5, 1). The empty rotation
  // makes this plain pq.
  std::vector<float> codebook;
  for (int s = 0; s < 2; ++s) {
    for (int c = 0; c < 16; ++c) {
      codebook.push_back(static_cast<float>(c));
      codebook.push_back(static_cast<float>(s));
    }
  }
  return ProductQuantizer(metric, 4, 2, 4, std::move(codebook), {});
}

TEST(ProductQuantizer, SmallShapeAndSerializedLayout) {
  const std::vector<float> data = test::clustered_data(40, 8, 5, 0.5f, 1);
  const auto q = ProductQuantizer::train(Metric::euclidean, 8, 2, 4, 10, 0, data, 40);
  EXPECT_EQ(q->codec(), CodecId::pq);
  EXPECT_EQ(q->code_bytes(), 2u);
  EXPECT_EQ(q->dimension(), 8u);
  EXPECT_EQ(q->metric(), Metric::euclidean);
  // Two subspaces of 16 centroids with 4 components each: 2 * 16 * 4 = 128 floats.
  EXPECT_EQ(q->codebook().size(), 128u);
  EXPECT_TRUE(q->rotation().empty());
  // A 4-bit index still takes a whole byte, so two subspaces give two code bytes and the upper
  // half of each stays zero.
  for (std::uint8_t byte : encode_all(*q, data, 40)) EXPECT_LT(byte, 16);

  const std::string bytes = bytes_of(*q);
  // The terms are tag, metric and 16-bit dimension (4 bytes), then m, pq_bits and the codebook
  // count (12), then 128 floats (512), then the rotation count (4), which is written as zero even
  // when there is no rotation.
  ASSERT_EQ(bytes.size(), 4u + 12u + 512u + 4u);  // 532
  Blob want;
  want.u8(1).u8(1).u16(8).u32(2).u32(4).u32(128).floats(q->codebook()).u32(0);
  EXPECT_EQ(bytes, want.str());
}

TEST(ProductQuantizer, OpqWithOneRoundIsPqUnderTheIdentity) {
  const std::vector<float> data = test::clustered_data(60, 8, 7, 0.5f, 2);
  // The two calls differ in opq_iters alone. One round trains its codebook before any rotation
  // update is kept, so both must reach the same centroids, and multiplying by the identity must
  // not disturb a single code.
  const auto pq = ProductQuantizer::train(Metric::cosine, 8, 2, 4, 5, 0, data, 60);
  const auto opq = ProductQuantizer::train(Metric::cosine, 8, 2, 4, 5, 1, data, 60);
  EXPECT_EQ(opq->codec(), CodecId::opq);
  EXPECT_EQ(opq->rotation(), detail::identity_matrix(8));
  EXPECT_EQ(opq->codebook(), pq->codebook());
  EXPECT_EQ(encode_all(*opq, data, 60), encode_all(*pq, data, 60));
  const std::string bytes = bytes_of(*opq);
  ASSERT_EQ(bytes.size(), 532u + 64u * 4u);
  EXPECT_EQ(bytes[0], 2);
  // The rotation count sits after the 4 + 12 + 512 = 528 bytes that both codecs share; 64 is 8 *
  // 8, a full square matrix.
  EXPECT_EQ(bytes.substr(528, 4), Blob().u32(64).str());
}

TEST(ProductQuantizer, TrainingIsDeterministic) {
  const std::vector<float> data = test::clustered_data(200, 16, 9, 0.4f, 3);
  const auto a = ProductQuantizer::train(Metric::euclidean, 16, 4, 4, 6, 3, data, 200);
  const auto b = ProductQuantizer::train(Metric::euclidean, 16, 4, 4, 6, 3, data, 200);
  // Comparing serialized bytes covers the header, codebook and rotation at once, and is stricter
  // than comparing floats by value, which would let 0 equal -0.
  EXPECT_EQ(bytes_of(*a), bytes_of(*b));
  EXPECT_EQ(a->rotation().size(), 256u);
}

TEST(ProductQuantizer, EncodeDecodeEncodeKeepsTheCode) {
  const std::vector<float> data = test::clustered_data(300, 16, 40, 0.5f, 4);
  for (std::uint32_t opq_iters : {0u, 3u}) {
    const auto q = ProductQuantizer::train(Metric::euclidean, 16, 4, 4, 8, opq_iters, data, 300);
    const std::vector<std::uint8_t> codes = encode_all(*q, data, 300);
    std::vector<float> decoded(16);
    std::vector<std::uint8_t> again(4);
    // Matches are counted instead of asserted one by one, so that the rotated case can allow up to
    // three of the 300 codes to change.
    std::size_t same = 0;
    for (std::size_t i = 0; i < 300; ++i) {
      const std::span<const std::uint8_t> code(codes.data() + i * 4, 4);
      q->decode(code, decoded);
      q->encode(decoded, again);
      same += std::equal(again.begin(), again.end(), code.begin()) ? 1 : 0;
    }
    if (opq_iters == 0) {
      // Without a rotation a decoded vector is exactly one centroid per subspace.
      EXPECT_EQ(same, 300u);
    } else {
      // R^T then R is the identity only up to rounding, which may tip a
      // near-tie between two centroids.
      EXPECT_GE(same, 297u);
    }
  }
}

TEST(ProductQuantizer, EqualCentroidsReencodeToTheLowerIndex) {
  std::vector<float> codebook(64, 0.0f);
  // The loop runs over both subspaces as one list: entries 0 to 15 belong to subspace 0 and 16 to
  // 31 to subspace 1. Centroid 3 of subspace 1 is therefore (19, 0), the second half of the
  // decoded vector below.
  for (int c = 0; c < 32; ++c) codebook[c * 2] = static_cast<float>(c);
  codebook[2 * 9] = 5.0f;  // centroid 9 of subspace 0 equals centroid 5
  const ProductQuantizer q(Metric::euclidean, 4, 2, 4, codebook, {});
  std::vector<float> decoded(4);
  const std::vector<std::uint8_t> code = {9, 3};
  q.decode(code, decoded);
  EXPECT_EQ(decoded, (std::vector<float>{5, 0, 19, 0}));
  std::vector<std::uint8_t> again(2);
  // The value 5 is at distance zero from both centroid 5 and centroid 9. The tie must go to the
  // lower index, so code 9 comes back as 5: a decoded vector does not always return to the code it
  // came from.
  q.encode(decoded, again);
  EXPECT_EQ(again, (std::vector<std::uint8_t>{5, 3}));
}

TEST(ProductQuantizer, TableDistancesByMetric) {
  // q = (1, 0 | 2, 1); code (3, 2) decodes to (3, 0, 2, 1).
  const std::vector<float> query = {1, 0, 2, 1};
  const std::vector<std::uint8_t> code = {3, 2};
  const ProductQuantizer l2 = hand_quantizer(Metric::euclidean);
  const std::vector<float> table = l2.make_lut(query);
  // One entry per subspace and centroid, at s * 16 + c, giving 2 * 16 = 32.
  ASSERT_EQ(table.size(), 32u);
  EXPECT_EQ(table[3], 4.0f);        // (1-3)^2 + (0-0)^2
  EXPECT_EQ(table[16 + 2], 0.0f);   // (2-2)^2 + (1-1)^2
  EXPECT_EQ(table[16 + 5], 9.0f);
  // Entries 3 and 18 sum to 4 + 0, and euclidean finishes with a square root: 2. The table itself
  // holds squared distances, which is why they can be added across subspaces.
  EXPECT_EQ(l2.lut_distance(table, code), 2.0f);
  // A zero table sum finishes to 0 under euclidean.
  EXPECT_EQ(l2.lut_distance(table, std::vector<std::uint8_t>{1, 2}), 0.0f);

  // -dot per subspace: -(1*3 + 0*0) - (2*2 + 1*1) = -8.
  const ProductQuantizer dot = hand_quantizer(Metric::dot_product);
  EXPECT_EQ(dot.lut_distance(dot.make_lut(query), code), -8.0f);
  const ProductQuantizer cosine = hand_quantizer(Metric::cosine);
  // Cosine uses the same negated dot products and finishes with 1 + sum, here 1 - 8 = -7. A value
  // outside the usual cosine range shows that the vectors are not normalized at this point.
  EXPECT_EQ(cosine.lut_distance(cosine.make_lut(query), code), -7.0f);
  // A zero sum under cosine is 1 + 0.
  EXPECT_EQ(cosine.lut_distance(cosine.make_lut(std::vector<float>(4, 0.0f)), code), 1.0f);
}

TEST(ProductQuantizer, RotationAppliesToEncodeTablesAndDecode) {
  // d = 2, m = 2: centroid c is c in subspace 0 and 10c in subspace 1; the
  // rotation swaps the two components.
  std::vector<float> codebook(32);
  for (int c = 0; c < 16; ++c) {
    // With one component per subspace, centroid c of subspace s is the single float at s * 16 + c.
    codebook[c] = static_cast<float>(c);
    codebook[16 + c] = 10.0f * c;
  }
  const ProductQuantizer q(Metric::euclidean, 2, 2, 4, codebook, {0, 1, 1, 0});
  EXPECT_EQ(q.codec(), CodecId::opq);
  const std::vector<float> x = {30, 2};
  std::vector<std::uint8_t> code(2);
  // x = (30, 2) is rotated to (2, 30) first. Subspace 0 sees 2 and picks centroid 2; subspace 1
  // sees 30 and picks centroid 3, whose value is 10 * 3. Without the rotation 30 would fall in
  // subspace 0, whose largest centroid is 15.
  q.encode(x, code);
  EXPECT_EQ(code, (std::vector<std::uint8_t>{2, 3}));
  std::vector<float> out(3, -1.0f);
  q.decode(code, out);
  EXPECT_EQ(out, (std::vector<float>{30, 2, -1}));  // only d floats are written
  EXPECT_EQ(q.lut_distance(q.make_lut(x), code), 0.0f);
  EXPECT_EQ(q.lut_distance(q.make_lut(std::vector<float>{33, 6}), code), 5.0f);  // (6-2, 33-30)

  // The separate steps must agree with the combined ones: rotating and then calling encode_rotated
  // gives the same code as encode, which rotates by itself.
  std::vector<float> rotated(2), back(2);
  q.rotate(x, rotated);
  EXPECT_EQ(rotated, (std::vector<float>{2, 30}));
  q.unrotate(rotated, back);
  EXPECT_EQ(back, x);
  std::vector<std::uint8_t> direct(2);
  q.encode_rotated(rotated, direct);
  EXPECT_EQ(direct, code);
}

TEST(ProductQuantizer, ArgumentChecksComeFirstAndWriteNothing) {
  const ProductQuantizer q = hand_quantizer(Metric::euclidean);
  // The buffers are filled with recognizable values, 0xAA here and -1 below, so that a write
  // before the checks have passed shows up in the comparison after the calls. Being longer than
  // the two bytes needed is allowed.
  std::vector<std::uint8_t> code(4, 0xAA);
  expect_error([&] { q.encode(std::vector<float>(5), code); }, "DimensionMismatch",
               "vector dimension does not match quantizer");
  // The dimension is checked before the code width.
  expect_error([&] { q.encode(std::vector<float>(3), std::span(code).first(1)); },
               "DimensionMismatch", "vector dimension does not match quantizer");
  expect_error([&] { q.encode(std::vector<float>(4), std::span(code).first(1)); },
               "InvalidVector", "code buffer is smaller than the code width");
  EXPECT_EQ(code, std::vector<std::uint8_t>(4, 0xAA));

  std::vector<float> out(4, -1.0f);
  const std::vector<std::uint8_t> good = {1, 2};
  expect_error([&] { q.decode(std::span(good).first(1), out); }, "InvalidVector",
               "code is shorter than the code width");
  // Both arguments are too short here, and decode must complain about the code before the output.
  // Encode has its own order: dimension first, then code width.
  expect_error([&] { q.decode(std::span(good).first(1), std::span(out).first(3)); },
               "InvalidVector", "code is shorter than the code width");
  expect_error([&] { q.decode(good, std::span(out).first(3)); }, "DimensionMismatch",
               "output buffer is smaller than the dimension");
  expect_error([&] { q.make_lut(std::vector<float>(3)); }, "DimensionMismatch",
               "query dimension does not match quantizer");
  EXPECT_EQ(out, std::vector<float>(4, -1.0f));
}

TEST(ProductQuantizer, CodeBytesBeyondTheCodebookAreCaught) {
  const ProductQuantizer q = hand_quantizer(Metric::euclidean);  // ksub 16
  struct Case {
    std::vector<std::uint8_t> code;
    bool valid;
  };
  // With 16 centroids the highest valid byte is 15. Only the first two bytes count, so the
  // trailing 200 is ignored, while a code of one byte or none is invalid.
  const Case cases[] = {{{0, 15}, true},   {{15, 0, 200}, true}, {{16, 0}, false},
                        {{0, 255}, false}, {{3}, false},         {{}, false}};
  for (const Case& c : cases) EXPECT_EQ(q.is_valid_code(c.code), c.valid);
  std::vector<float> out(4, -1.0f);
  // The first byte is good and the second is not, yet the output must stay untouched, so the whole
  // code has to be checked before anything is written. In subspace 1, index 16 would lie past the
  // end of the codebook; in subspace 0 it would land on the first centroid of subspace 1.
  expect_error([&] { q.decode(std::vector<std::uint8_t>{3, 16}, out); }, "InvalidVector",
               "code byte is outside the codebook");
  EXPECT_EQ(out, std::vector<float>(4, -1.0f));
}

TEST(ProductQuantizer, TrainingRefusesMoreThanEightBits) {
  const std::vector<float> data(32, 1.0f);
  // Nine bits is the first refused size: 512 centroids need indices up to 511, and a byte ends at
  // 255. The larger counts must be refused with the same message.
  for (std::uint32_t bits : {9u, 32u, 40u}) {
    expect_error([&] { ProductQuantizer::train(Metric::cosine, 8, 2, bits, 1, 0, data, 4); },
                 "ConfigError", "pq_bits above 8 would not fit a byte-wide code");
  }
}

TEST(ProductQuantizer, TrainingRefusesAnOverflowingCodebook) {
  // Each component sums to beyond the float range inside its one cluster.
  const std::vector<float> data(4 * 8, 3e38f);
  // Each input is finite, since the largest float is about 3.4e38, but two of them already add up
  // to 6e38. The error must therefore come from the result of training and not from a check on
  // single values.
  expect_error([&] { ProductQuantizer::train(Metric::euclidean, 8, 2, 4, 2, 0, data, 4); },
               "InvalidVector", "training data overflows the product quantizer codebook");
}

// ---- deserialization, through quant::load so that the tag byte is included

Blob pq_blob(std::uint8_t tag, std::uint16_t d, std::uint32_t m, std::uint32_t bits,
             std::uint32_t n_floats) {
  // Writes the 16 header bytes exactly as given, without checking that they fit together, so that
  // a case can contradict itself. It stops after the codebook count; the caller appends the
  // floats, the rotation count and the rotation.
  Blob b;
  b.u8(tag).u8(1).u16(d).u32(m).u32(bits).u32(n_floats);
  return b;
}

// One damaged blob with the message each kind of stream must give. They differ where the input
// ends inside an array: a seekable stream can compare the announced length with what is left,
// while a pipe finds out when the bytes run out.
struct LoadCase {
  const char* name;
  std::string blob;
  const char* seekable_message;
  const char* pipe_message;
};

void run_load_cases(const std::vector<LoadCase>& cases) {
  for (const LoadCase& c : cases) {
    // Names the case in a failure, since all cases share the same two checks below.
    SCOPED_TRACE(c.name);
    std::istringstream seekable(c.blob);
    expect_error([&] { load(seekable); }, "StorageError", c.seekable_message);
    PipeStream pipe(c.blob);
    expect_error([&] { load(pipe); }, "StorageError", c.pipe_message);
  }
}

TEST(ProductQuantizerLoad, DamagedBlobsInCheckOrder) {
  const char* header = "corrupt product quantizer header";
  const char* size = "product quantizer codebook size mismatch";
  const char* rot_size = "product quantizer rotation size mismatch";
  const char* remaining = "length prefix exceeds remaining input";
  const char* truncated = "truncated product quantizer";
  const char* codec = "product quantizer codec does not match its rotation";
  const char* finite = "product quantizer holds non-finite values";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  // The valid shape is d 8, m 2 and 4 bits, with 128 codebook floats and a rotation count of 0 or
  // 64. The expected messages fix the order of checks: header, codebook count, codebook data,
  // rotation count, rotation data, codec against rotation, finite values. Where the header is the
  // subject, the count often still fits it, as with 9 bits, where 512 * 8 = 4096, so the bit count
  // alone is at fault.
  std::vector<LoadCase> cases = {
      {"dimension 0", pq_blob(1, 0, 2, 4, 0).u32(0).str(), header, header},
      {"m 0", pq_blob(1, 8, 0, 4, 128).str(), header, header},
      {"m 3 of 8", pq_blob(1, 8, 3, 4, 128).str(), header, header},
      {"pq_bits 3", pq_blob(1, 8, 2, 3, 64).str(), header, header},
      {"pq_bits 9", pq_blob(1, 8, 2, 9, 4096).str(), header, header},
      {"header cut", Blob().u8(1).u8(1).u16(8).u32(2).str(), header, header},
      {"count 127", pq_blob(1, 8, 2, 4, 127).floats(127, 0.5f).u32(0).str(), size, size},
      {"count 129", pq_blob(1, 8, 2, 4, 129).floats(129, 0.5f).u32(0).str(), size, size},
      {"count wrong and cut", pq_blob(1, 8, 2, 4, 129).str(), size, size},
      {"cut in codebook", pq_blob(1, 8, 2, 4, 128).floats(127, 0.5f).str(), remaining, truncated},
      {"cut one byte short", pq_blob(1, 8, 2, 4, 128).floats(128, 0.5f).cut(1), remaining,
       truncated},
      {"no rotation count", pq_blob(1, 8, 2, 4, 128).floats(128, 0.5f).str(), truncated,
       truncated},
      {"rotation count 5", pq_blob(2, 8, 2, 4, 128).floats(128, 0.5f).u32(5).floats(5, 0).str(),
       rot_size, rot_size},
      {"rotation count 65",
       pq_blob(2, 8, 2, 4, 128).floats(128, 0.5f).u32(65).floats(65, 0).str(), rot_size,
       rot_size},
      {"cut in rotation", pq_blob(2, 8, 2, 4, 128).floats(128, 0.5f).u32(64).floats(63, 0).str(),
       remaining, truncated},
      {"opq without rotation", pq_blob(2, 8, 2, 4, 128).floats(128, 0.5f).u32(0).str(), codec,
       codec},
      {"pq with rotation", pq_blob(1, 8, 2, 4, 128).floats(128, 0.5f).u32(64).floats(64, 0).str(),
       codec, codec},
      // Earlier checks win over later ones.
      {"pq, rotation count 5", pq_blob(1, 8, 2, 4, 128).floats(128, 0.5f).u32(5).str(), rot_size,
       rot_size},
      {"opq, rotation cut",
       pq_blob(2, 8, 2, 4, 128).floats(128, 0.5f).u32(64).floats(10, 0).str(), remaining,
       truncated},
      {"pq with rotation holding NaN",
       pq_blob(1, 8, 2, 4, 128).floats(128, nan).u32(64).floats(64, 0).str(), codec, codec},
      {"NaN in codebook",
       pq_blob(1, 8, 2, 4, 128).floats(5, 0.5f).f32(nan).floats(122, 0.5f).u32(0).str(), finite,
       finite},
      {"infinity in rotation",
       pq_blob(2, 8, 2, 4, 128).floats(128, 0.5f).u32(64).floats(63, 0).f32(-inf).str(), finite,
       finite},
  };
  run_load_cases(cases);
}

TEST(ProductQuantizerLoad, RotationBeyondTheFieldCapOnAPipe) {
  // d = 4098: the codebook is 4098 * 16 floats, the rotation 4098^2 floats,
  // whose 67,174,416 bytes exceed the 64 MiB a pipe may claim.
  const std::string blob = pq_blob(2, 4098, 2, 4, 4098 * 16)
                               .floats(4098 * 16, 0.25f)
                               .u32(4098u * 4098u)
                               .str();
  PipeStream pipe(blob);
  // The pipe must refuse the claim from its length alone. Dimension 4096 would need exactly 64
  // MiB, and 4097 does not divide into two subspaces, so 4098 is the first dimension above the cap
  // that gets past the header check.
  expect_error([&] { load(pipe); }, "StorageError", "length prefix exceeds maximum field size");
  std::istringstream seekable(blob);
  // The blob ends right after the rotation count. A seekable stream sees that nothing is left for
  // the rotation and reports that instead of the cap.
  expect_error([&] { load(seekable); }, "StorageError", "length prefix exceeds remaining input");
}

TEST(ProductQuantizerLoad, DeserializeTakesTheTagFromItsCaller) {
  // The blob after its tag byte: an opq body read as pq is refused.
  const std::string body = pq_blob(0, 8, 2, 4, 128).floats(128, 0.5f).u32(64).floats(
      64, 0.0f).str().substr(1);
  // The same bytes are read twice and the codec argument alone decides the outcome, because the
  // body no longer carries a tag.
  std::istringstream as_pq(body);
  expect_error([&] { ProductQuantizer::deserialize(as_pq, CodecId::pq); }, "StorageError",
               "product quantizer codec does not match its rotation");
  std::istringstream as_opq(body);
  const auto q = ProductQuantizer::deserialize(as_opq, CodecId::opq);
  EXPECT_EQ(q->codec(), CodecId::opq);
  EXPECT_EQ(q->metric(), Metric::euclidean);
}

TEST(ProductQuantizerLoad, RoundTripIsByteIdentical) {
  const std::vector<float> data = test::clustered_data(150, 16, 11, 0.3f, 6);
  for (std::uint32_t opq_iters : {0u, 2u}) {
    for (Metric metric : {Metric::cosine, Metric::euclidean, Metric::dot_product}) {
      const auto q = ProductQuantizer::train(metric, 16, 4, 5, 4, opq_iters, data, 150);
      const std::string bytes = bytes_of(*q);
      // Bytes after the quantizer stand for whatever a container stores next; load must neither
      // consume them nor object to them.
      std::istringstream in(bytes + "tail");
      const auto back = load(in);
      EXPECT_EQ(in.get(), 't');  // the position is left right after the quantizer
      EXPECT_EQ(back->codec(), q->codec());
      EXPECT_EQ(back->metric(), metric);
      EXPECT_EQ(back->dimension(), 16u);
      EXPECT_EQ(back->code_bytes(), 4u);
      EXPECT_EQ(bytes_of(*back), bytes);
      // Equal bytes show that the stored fields survived. Comparing codes also covers what encode
      // uses beyond them, such as its rearranged copy of the codebook, which the blob does not
      // contain and loading has to rebuild.
      EXPECT_EQ(encode_all(*back, data, 150), encode_all(*q, data, 150));
    }
  }
}

// ---- quality

TEST(ProductQuantizerQuality, MoreSubspacesReconstructBetter) {
  // 64 clusters but only 16 centroids per subspace: finer subspaces help.
  const std::size_t n = 512, d = 16;
  const std::vector<float> data = test::clustered_data(n, d, 64, 0.3f, 8);
  for (std::uint32_t opq_iters : {0u, 2u}) {
    // Starts far above any error this data can give, so m 1 passes its comparison and sets the
    // mark for m 2. From there each doubling of m doubles the code, from 4 to 32 bits, and must
    // strictly lower the error.
    double previous = 1e30;
    for (std::uint32_t m : {1u, 2u, 4u, 8u}) {
      const auto q = ProductQuantizer::train(Metric::euclidean, d, m, 4, 10, opq_iters, data, n);
      const double mse = reconstruction_mse(*q, data, n);
      EXPECT_LT(mse, previous) << "m " << m << " opq_iters " << opq_iters;
      previous = mse;
    }
  }
}

TEST(ProductQuantizerQuality, OpqIsNotWorseOnCorrelatedData) {
  // Variance falling off by component, then mixed by a fixed orthogonal
  // matrix, so that it is spread unevenly and correlated across subspaces.
  const std::size_t n = 1000, d = 16;
  // One generator supplies first the matrix and then the samples, so changing the order or number
  // of draws changes the data behind the comparison.
  test::Lcg rng(9);
  std::vector<float> mix(d * d);
  for (float& v : mix) v = rng.next();
  detail::orthonormalize_rows(mix, d);
  std::vector<float> data(n * d), z(d);
  for (std::size_t i = 0; i < n; ++i) {
    // Component 0 spans about 4 to either side of zero and component 15 only 0.25. The mixing
    // below then spreads the strong directions over all components, which leaves a rotation
    // something to undo.
    for (std::size_t t = 0; t < d; ++t) z[t] = rng.next() * 4.0f / static_cast<float>(1 + t);
    detail::apply_matrix(mix, z, std::span(data).subspan(i * d, d), d);
  }
  const auto pq = ProductQuantizer::train(Metric::euclidean, d, 4, 4, 10, 0, data, n);
  const auto opq = ProductQuantizer::train(Metric::euclidean, d, 4, 4, 10, 4, data, n);
  const double pq_mse = reconstruction_mse(*pq, data, n);
  const double opq_mse = reconstruction_mse(*opq, data, n);
  EXPECT_LE(opq_mse, pq_mse);
  // Stored in the test report, so the margin between the two errors can be read even when the test
  // passes.
  RecordProperty("pq_mse", std::to_string(pq_mse));
  RecordProperty("opq_mse", std::to_string(opq_mse));
}

// n points around `clusters` centres, each component perturbed uniformly by
// at most `noise`. A centre's components follow a first-order autoregression
// with coefficient `corr` over uniform values in [-4, 4) (corr 0: the values
// themselves), so neighbouring components are correlated.
std::vector<float> correlated_clusters(std::size_t n, std::size_t d, std::size_t clusters,
                                       float corr, float noise, std::uint64_t seed) {
  test::Lcg rng(seed);
  // Keeps the variance of the components equal along the vector: with corr 0.9 the old value
  // contributes 0.81 of it and the fresh one 0.19. Without this factor later components would
  // spread wider than the first.
  const float innovation = std::sqrt(1.0f - corr * corr);
  std::vector<float> centres(clusters * d);
  for (std::size_t k = 0; k < clusters; ++k) {
    for (std::size_t t = 0; t < d; ++t) {
      const float fresh = 4.0f * rng.next();
      centres[k * d + t] = t == 0 ? fresh : corr * centres[k * d + t - 1] + innovation * fresh;
    }
  }
  std::vector<float> data(n * d);
  // Points are dealt to the centres in turn, so cluster sizes differ by at most one: 1000 points
  // over 9 clusters give one cluster of 112 and eight of 111.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t t = 0; t < d; ++t)
      data[i * d + t] = centres[(i % clusters) * d + t] + noise * rng.next();
  return data;
}

// Each sample, rotated by q's rotation, replaced by its chosen centroids: the
// reconstructions that the next rotation update of training is fitted to.
std::vector<float> rotated_reconstructions(const ProductQuantizer& q, std::span<const float> data,
                                           std::size_t n) {
  // The code width doubles as the number of subspaces, since each index takes one byte.
  const std::size_t d = q.dimension(), m = q.code_bytes(), dsub = d / m;
  const std::size_t ksub = std::size_t{1} << q.pq_bits();
  std::vector<float> rotated(d), out(n * d);
  std::vector<std::uint8_t> code(m);
  for (std::size_t i = 0; i < n; ++i) {
    q.rotate(data.subspan(i * d, d), rotated);
    // The sample is already rotated; encode would rotate it a second time and choose other
    // centroids.
    q.encode_rotated(rotated, code);
    // Copies the chosen centroids without rotating back, unlike decode, because the rotation is
    // fitted against targets in rotated space. With ksub 16 and dsub 8, code 3 in subspace 1
    // starts at float (16 + 3) * 8 = 152 of the codebook and fills components 8 to 15 of the
    // sample.
    for (std::size_t s = 0; s < m; ++s)
      for (std::size_t t = 0; t < dsub; ++t)
        out[i * d + s * dsub + t] = q.codebook()[(s * ksub + code[s]) * dsub + t];
  }
  return out;
}

// Training with opq_iters k + 1 keeps the codebook of round k + 1 with the
// rotation kept after round k, so the rotations of opq_iters 1, 2, ... are
// the rotations kept round after round, starting from the identity. Each must
// be orthogonal and must map the samples onto the previous round's
// reconstructions no worse than the rotation before it.
TEST(ProductQuantizerQuality, OpqNeverKeepsARotationThatFitsWorse) {
  struct Case {
    const char* name;
    std::size_t n, d, m, clusters;
    float corr, noise;
    bool updates_help;  // else every update fits worse and the identity stays
  };
  // Nine centres span at most nine directions, fewer than the 32 or 16 dimensions, so the noise
  // alone fills the rest. The two cases differ in how much of it there is: 0.5 against 0.01.
  const Case cases[] = {
      {"correlated", 1000, 32, 4, 9, 0.9f, 0.5f, true},
      // Clusters so tight that B^T A is numerically rank-deficient: the
      // iteration converges, but the directions it leaves undetermined are
      // completed in a way that fits worse than the identity.
      {"tight", 1000, 16, 2, 9, 0.0f, 0.01f, false},
  };
  constexpr std::uint32_t kBits = 4, kIters = 10, kRounds = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.n, d = c.d;
    const auto dim = static_cast<std::uint16_t>(d);
    const auto m = static_cast<std::uint32_t>(c.m);
    const std::vector<float> data = correlated_clusters(n, d, c.clusters, c.corr, c.noise, 21);
    auto previous = ProductQuantizer::train(Metric::euclidean, dim, m, kBits, kIters, 1, data, n);
    ASSERT_EQ(previous->rotation(), detail::identity_matrix(d));
    double best_ratio = 1.0;
    // Each pass trains from scratch with one more round. This stands for one continued training
    // run only because training is deterministic and the earlier rounds do not depend on how many
    // follow.
    for (std::uint32_t rounds = 2; rounds <= kRounds; ++rounds) {
      auto next =
          ProductQuantizer::train(Metric::euclidean, dim, m, kBits, kIters, rounds, data, n);
      EXPECT_LT(test::orthogonality_error(next->rotation(), d), 1e-5) << rounds;
      // Both rotations are measured against the same target, built from the previous quantizer's
      // codebook and codes. A target taken from the new quantizer would compare them on a
      // different problem.
      const std::vector<float> target = rotated_reconstructions(*previous, data, n);
      const double before = test::rotation_misfit(previous->rotation(), data, target, n, d);
      const double after = test::rotation_misfit(next->rotation(), data, target, n, d);
      // Slack for the float rounding of the rotated samples training compares.
      EXPECT_LE(after, before * (1 + 1e-6)) << rounds;
      best_ratio = std::min(best_ratio, after / before);
      // Checked while the previous rotation is still the identity, so the misfit before is the
      // identity's own. Solving for the update directly shows that training had a worse candidate
      // to turn down, not that it found nothing to do.
      if (rounds == 2 && !c.updates_help) {
        // The update itself fits worse than the identity...
        const std::vector<float> update = detail::solve_procrustes(data, target, n, d);
        EXPECT_GT(test::rotation_misfit(update, data, target, n, d), before);
      }
      previous = std::move(next);
    }
    const auto pq = ProductQuantizer::train(Metric::euclidean, dim, m, kBits, kIters, 0, data, n);
    EXPECT_LE(reconstruction_mse(*previous, data, n), reconstruction_mse(*pq, data, n));
    if (c.updates_help) {
      // At least one update must cut the misfit by more than 0.1 percent; otherwise a trainer that
      // kept the identity for good would pass the checks above.
      EXPECT_LT(best_ratio, 0.999);
    } else {
      // ...so it is not kept, and opq is pq under the identity.
      EXPECT_EQ(previous->rotation(), detail::identity_matrix(d));
      EXPECT_EQ(previous->codebook(), pq->codebook());
    }
  }
}

}  // namespace
}  // namespace tulvo::quant

namespace tulvo::quant {
namespace {

// encode searches a component-major copy of the codebook; it must pick what
// the plain one-centroid-at-a-time search picks, ties and all.
TEST(ProductQuantizer, EncodeAgreesWithThePlainCentroidSearch) {
  const std::vector<float> data = test::clustered_data(200, 24, 50, 0.5f, 41);
  // Only m 4 trains a rotation; for the other widths the comparison holds only if rotate hands the
  // vector back unchanged.
  for (std::uint32_t m : {2u, 3u, 4u, 6u, 8u, 12u}) {  // widths 12, 8, 6, 4, 3, 2
    const auto q = ProductQuantizer::train(Metric::euclidean, 24, m, 5, 3, m == 4 ? 2 : 0,
                                           data, 200);
    const std::size_t dsub = 24 / m, k = 32;
    std::vector<float> rotated(24);
    std::vector<std::uint8_t> code(m);
    for (std::size_t i = 0; i < 200; ++i) {
      const std::span<const float> x(data.data() + i * 24, 24);
      q->encode(x, code);
      q->rotate(x, rotated);
      for (std::size_t s = 0; s < m; ++s) {
        // The codebook span runs from this subspace to the end, and k limits the search to its 32
        // centroids. With m 4, subspace 2 starts at float 2 * 32 * 6 = 384.
        ASSERT_EQ(code[s], detail::nearest_centroid(std::span(rotated).subspan(s * dsub, dsub),
                                                    std::span(q->codebook()).subspan(s * k * dsub),
                                                    dsub, k));
      }
    }
  }
}

TEST(ProductQuantizer, InconsistentCodebookStillEncodes) {
  // The constructor checks nothing: a codebook with a spare block is not
  // copied for the fast search, and encode reads the codebook itself.
  std::vector<float> codebook(2 * 16 * 2 + 2, 0.0f);
  // The 32 centroids fill the first 64 of 66 floats and the last two stay zero. Centroid 5 of
  // subspace 1 is (21, 0), the nearest to 20.7, and 6.2 is nearest to centroid 6 of subspace 0.
  for (int c = 0; c < 32; ++c) codebook[c * 2] = static_cast<float>(c);
  const ProductQuantizer q(Metric::euclidean, 4, 2, 4, codebook, {});
  std::vector<std::uint8_t> code(2);
  q.encode(std::vector<float>{6.2f, 0, 20.7f, 0}, code);
  EXPECT_EQ(code, (std::vector<std::uint8_t>{6, 5}));
}

}  // namespace
}  // namespace tulvo::quant

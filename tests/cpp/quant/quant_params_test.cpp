/*
 * Checks the parameter layer in front of the codecs: turning names into codec ids and back,
 * picking a subspace count, validating parameters, sizing codes and writing the four header bytes.
 * The cases call free functions on literal values, so no quantizer is trained here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tulvo/quant.hpp"

namespace tulvo::quant {
namespace {

TEST(CodecNames, BothWays) {
  EXPECT_EQ(codec_from_string("none"), CodecId::none);
  EXPECT_EQ(codec_from_string("pq"), CodecId::pq);
  EXPECT_EQ(codec_from_string("opq"), CodecId::opq);
  EXPECT_EQ(codec_from_string("sq8"), CodecId::sq8);
  EXPECT_EQ(codec_from_string("sq"), CodecId::sq8);
  EXPECT_STREQ(to_string(CodecId::sq8), "sq8");
  EXPECT_STREQ(to_string(CodecId::pq), "pq");
  EXPECT_STREQ(to_string(CodecId::opq), "opq");
  EXPECT_STREQ(to_string(CodecId::none), "none");
  // A value outside the named codecs prints as none, while the parser below throws for a name it
  // does not know, null included.
  EXPECT_STREQ(to_string(static_cast<CodecId>(9)), "none");
  for (const char* bad : {"PQ", "sq 8", "", static_cast<const char*>(nullptr)}) {
    try {
      codec_from_string(bad);
      ADD_FAILURE();
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), "unknown quantization codec name");
    }
  }
}

TEST(ChoosePqDim, Table) {
  struct Case {
    std::uint16_t d;
    std::uint32_t p;
    std::uint32_t want;
  };
  // The wanted values fit one rule: p if it divides d, else the largest divisor of d not above d /
  // 8, and at least 1. For d = 100 the limit is 12; 12 and 11 do not divide, so 10. Dimension 0
  // gives 1 even with p = 5.
  const Case cases[] = {{0, 5, 1},    {12, 0, 1},  {12, 4, 4},   {12, 5, 1},
                        {16, 0, 2},   {64, 0, 8},  {768, 0, 96}, {17, 0, 1},
                        {30, 0, 3},   {384, 0, 48}, {100, 0, 10}, {128, 0, 16}};
  for (const auto& c : cases) EXPECT_EQ(choose_pq_dim(c.d, c.p), c.want) << c.d << "," << c.p;
}

TEST(Validate, OrderOfChecks) {
  auto message = [](QuantParams p, std::uint16_t d) -> std::string {
    try {
      validate(p, d);
      return "";
    } catch (const ConfigError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(message({CodecId::none, 7, 99, 0, 0}, 0), "");
  // Bits 3 is out of range as well, so the message shows that the dimension is looked at first.
  EXPECT_EQ(message({CodecId::pq, 0, 3, 10, 4}, 0), "quantization requires a non-zero dimension");
  // The 7 and 99 would both be refused for pq; sq8 uses neither.
  EXPECT_EQ(message({CodecId::sq8, 7, 99, 10, 4}, 16), "");
  EXPECT_EQ(message({CodecId::pq, 0, 3, 10, 4}, 16), "pq_bits must be between 4 and 8");
  EXPECT_EQ(message({CodecId::opq, 0, 9, 10, 4}, 16), "pq_bits must be between 4 and 8");
  EXPECT_EQ(message({CodecId::pq, 0, 4, 10, 4}, 16), "");
  EXPECT_EQ(message({CodecId::pq, 0, 8, 10, 4}, 16), "");
  EXPECT_EQ(message({CodecId::pq, 5, 8, 10, 4}, 16), "pq_dim must divide the vector dimension");
}

TEST(CodeBytes, PerCodec) {
  EXPECT_EQ(code_bytes_for({CodecId::opq, 0, 8, 10, 4}, 128), 16u);
  EXPECT_EQ(code_bytes_for({CodecId::pq, 5, 8, 10, 4}, 128), 16u);  // falls back, no validation
  EXPECT_EQ(code_bytes_for({CodecId::sq8, 0, 8, 10, 4}, 128), 128u);
  EXPECT_EQ(code_bytes_for({CodecId::none, 0, 8, 10, 4}, 128), 0u);
}

TEST(QuantizerHeader, FourLittleEndianBytes) {
  std::ostringstream out;
  // The two bytes of 0x0180 differ, so a swapped order would show: 0x80 comes first, then 0x01.
  write_quantizer_header(out, {CodecId::opq, Metric::dot_product, 0x0180});
  EXPECT_EQ(out.str(), std::string("\x02\x02\x80\x01", 4));
}

}  // namespace
}  // namespace tulvo::quant

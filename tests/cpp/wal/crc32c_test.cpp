// CRC-32C against published check values, and the fast form against the
// table form on every length and alignment that matters.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tulvo/wal.hpp"

namespace tulvo {
namespace {

// Checks detail::crc32c against known checksums, then against detail::crc32c_bytewise on
// pseudo-random data. The known values are tested on both functions, since agreement between the
// two alone would not reveal an error they share.
struct Vector32 {
  const char* name;
  std::vector<std::uint8_t> data;
  std::uint32_t crc;
};

// The cast wraps modulo 256; iota(31, -1) runs from 31 down to 0.
std::vector<std::uint8_t> iota(int from, int step) {
  std::vector<std::uint8_t> v(32);
  for (int i = 0; i < 32; ++i) v[i] = static_cast<std::uint8_t>(from + step * i);
  return v;
}

TEST(Crc32c, CheckValue) {
  EXPECT_EQ(detail::crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(detail::crc32c_bytewise("123456789", 9), 0xE3069283u);
  EXPECT_EQ(detail::crc32c("", 0), 0u);
}

TEST(Crc32c, Rfc3720Vectors) {
  const Vector32 cases[] = {
      {"zeros", std::vector<std::uint8_t>(32, 0x00), 0x8A9136AAu},
      {"ones", std::vector<std::uint8_t>(32, 0xFF), 0x62A8AB43u},
      {"incrementing", iota(0, 1), 0x46DD794Eu},
      {"decrementing", iota(31, -1), 0x113FDB5Cu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::crc32c(c.data.data(), c.data.size()), c.crc);
    EXPECT_EQ(detail::crc32c_bytewise(c.data.data(), c.data.size()), c.crc);
  }
}

TEST(Crc32c, FastFormMatchesTableFormBitForBit) {
  std::mt19937 rng(12345);
  // 600 bytes cover the furthest read, offset 8 plus length 500.
  std::vector<std::uint8_t> buf(600);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  // Eight consecutive offsets meet every alignment modulo 8, wherever the buffer starts.
  for (std::size_t offset = 0; offset < 9; ++offset) {
    for (std::size_t len : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 127u,
                            128u, 129u, 500u}) {
      // Lengths stay below 1000, so the trace reads back as both values: 3065 is offset 3, length
      // 65.
      SCOPED_TRACE(offset * 1000 + len);
      EXPECT_EQ(detail::crc32c(buf.data() + offset, len),
                detail::crc32c_bytewise(buf.data() + offset, len));
    }
  }
}

}  // namespace
}  // namespace tulvo

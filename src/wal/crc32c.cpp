// CRC-32C of log records. The table is a compile-time constant (no static
// initialiser); on x86 processors with SSE4.2 the CRC32 instruction computes
// the same reflected Castagnoli CRC eight bytes at a time.
#include <array>
#include <cstring>

#include "tulvo/wal.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define TULVO_CRC32C_X86 1
#endif

namespace tulvo::detail {
namespace {

// Bit-reversed form of 0x1EDC6F41: the lowest bit stands for the highest power, so all shifts here
// go right.
constexpr std::uint32_t kReflectedPoly = 0x82F63B78u;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    // One step per bit of the index. For i = 128, seven plain shifts leave 1 and the eighth yields
    // the polynomial itself, so table[128] is 0x82F63B78.
    for (int k = 0; k < 8; ++k) r = (r & 1u) ? (r >> 1) ^ kReflectedPoly : (r >> 1);
    table[i] = r;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = make_table();
static_assert(kTable[1] == 0xF26B8303u);

// Takes and returns the raw register; both inversions are left to the callers.
std::uint32_t update_bytewise(std::uint32_t crc, const unsigned char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

#ifdef TULVO_CRC32C_X86
// The attribute enables SSE4.2 for this function alone, so call it only after have_hw_crc()
// returns true.
__attribute__((target("sse4.2"))) std::uint32_t update_hw(std::uint32_t crc,
                                                          const unsigned char* p,
                                                          std::size_t n) noexcept {
#if defined(__x86_64__)
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t word;
    // Little-endian loading puts the first byte in the low bits, which the instruction consumes
    // first.
    std::memcpy(&word, p, 8);  // unaligned load without undefined behaviour
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  crc = static_cast<std::uint32_t>(c);
#endif
  // The tail on x86-64 (20 bytes: two words, then four single steps), the whole input on 32-bit
  // x86.
  while (n > 0) {
    crc = _mm_crc32_u8(crc, *p);
    ++p;
    --n;
  }
  return crc;
}

bool have_hw_crc() noexcept {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

std::uint32_t crc32c_bytewise(const void* data, std::size_t size) noexcept {
  return ~update_bytewise(0xFFFFFFFFu, static_cast<const unsigned char*>(data), size);
}

// Both paths share start value and final inversion, so the result doesn't depend on the processor;
// empty input gives 0.
std::uint32_t crc32c(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
#ifdef TULVO_CRC32C_X86
  if (have_hw_crc()) return ~update_hw(0xFFFFFFFFu, p, size);
#endif
  return ~update_bytewise(0xFFFFFFFFu, p, size);
}

}  // namespace tulvo::detail

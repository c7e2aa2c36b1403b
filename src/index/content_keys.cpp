// Content keys of the copy groups: hashing and comparing stored rows and
// codes as the distances see them.
#include <algorithm>
#include <cstring>

#include "copy_groups.hpp"

namespace tulvo::detail {

namespace {

constexpr std::uint32_t kNegativeZero = 0x80000000u;

// The bits of a float with -0 read as +0.
std::uint32_t zero_as_positive(std::uint32_t bits) noexcept {
  return bits == kNegativeZero ? 0u : bits;
}

// Both 32-bit halves of a little-endian pair of floats, -0 read as +0.
std::uint64_t zeros_as_positive(std::uint64_t word) noexcept {
  const std::uint64_t lo = zero_as_positive(static_cast<std::uint32_t>(word));
  const std::uint64_t hi = zero_as_positive(static_cast<std::uint32_t>(word >> 32));
  return lo | (hi << 32);
}

}  // namespace

// Two contents group together exactly when every distance ties: codes when
// they are bitwise equal, raw rows when they are bitwise equal but for the
// signs of zeros. A zero of either sign adds a zero term to a lane, and every
// lane starts from +0 and so never holds -0: the sums, and the distances, of
// two such rows are the same bits for any query. Eight bytes a step, each
// multiplied through, so every bit reaches the table's slot choice; a row
// without -0 hashes as its bytes do.
std::uint64_t ContentKeys::hash(std::span<const std::uint8_t> content) const noexcept {
  std::uint64_t h = 0x243F6A8885A308D3ull ^ content.size();
  std::size_t at = 0;
  for (; at + 8 <= content.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, content.data() + at, 8);
    if (rows) word = zeros_as_positive(word);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (rows && at < content.size()) {
    // An odd dimension leaves one float.
    std::uint32_t last;
    std::memcpy(&last, content.data() + at, 4);
    last = zero_as_positive(last);
    for (int b = 0; b < 4; ++b) h = (h ^ ((last >> (8 * b)) & 0xFFu)) * 0x100000001B3ull;
    return h ^ (h >> 29);
  }
  for (; at < content.size(); ++at) h = (h ^ content[at]) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

bool ContentKeys::equal(std::uint32_t node, std::span<const std::uint8_t> content) const noexcept {
  const std::span<const std::uint8_t> mine = of(node);
  if (mine.size() != content.size()) return false;
  if (!rows) return std::equal(mine.begin(), mine.end(), content.begin());
  for (std::size_t at = 0; at < mine.size(); at += 4) {
    std::uint32_t a, b;
    std::memcpy(&a, mine.data() + at, 4);
    std::memcpy(&b, content.data() + at, 4);
    if (zero_as_positive(a) != zero_as_positive(b)) return false;
  }
  return true;
}

}  // namespace tulvo::detail

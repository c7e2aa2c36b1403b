// Record ids: UUID version 7 layout from a per-thread MT19937-64, the text form
// both ways, and the entropy seed shared with the graph index's level draws.
#include <chrono>
#include <random>
#include <thread>

#include "tulvo/core.hpp"

namespace tulvo {

namespace detail {

std::uint64_t entropy_seed() {
  auto t = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  try {
    std::random_device device("default");
    // One draw from the device is 32 bits wide, so two draws fill the upper and lower halves of
    // the 64-bit value mixed into the clock.
    const std::uint64_t hi = device();
    const std::uint64_t lo = device();
    t ^= (hi << 32) | (lo & 0xFFFFFFFFULL);
  } catch (...) {
    // No random device: the clock and the thread id still differ per thread.
  }
  return t ^ static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

}  // namespace detail

std::uint64_t next_random_u64() {
  // Seeded once per thread, on that thread's first call; later calls only advance the thread's own
  // state, so no lock is needed.
  thread_local std::mt19937_64 generator(detail::entropy_seed());
  return generator();
}

RecordID RecordID::generate() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const auto ms = static_cast<std::uint64_t>(ns / 1000000);
  const std::uint64_t r1 = next_random_u64();
  const std::uint64_t r2 = next_random_u64();
  RecordID id;
  auto& b = id.bytes;
  // The low 48 bits of the millisecond count, highest byte first (shifts 40, 32, down to 0), so
  // comparing ids byte by byte orders them by creation millisecond. Within one millisecond the
  // order is random.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // The high nibble is the fixed version 7; bits 4 to 7 of r1 go unused.
  b[6] = static_cast<std::uint8_t>(0x70 | (r1 & 0x0F));
  b[7] = static_cast<std::uint8_t>(r1 >> 8);
  // The top two bits are fixed to binary 10, the UUID variant, so this byte lies in 0x80 to 0xBF.
  b[8] = static_cast<std::uint8_t>(0x80 | ((r1 >> 16) & 0x3F));
  b[9] = static_cast<std::uint8_t>(r1 >> 24);
  b[10] = static_cast<std::uint8_t>(r1 >> 32);
  for (int i = 0; i < 5; ++i) b[11 + i] = static_cast<std::uint8_t>(r2 >> (8 * i));
  return id;
}

// Writes 32 digits and 4 dashes, 36 characters in the 8-4-4-4-12 grouping, with no terminating
// null; the caller provides the room.
void RecordID::write_text(char* out) const noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 0x0F];
  }
}

std::string RecordID::to_string() const {
  std::string text(kTextLength, '\0');
  write_text(text.data());
  return text;
}

namespace {
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Dashes are dropped wherever they stand and either letter case is accepted; version and variant
// bits are not checked.
RecordID RecordID::from_string(const std::string& text) {
  std::string digits;
  digits.reserve(32);
  for (char c : text)
    if (c != '-') digits.push_back(c);
  // Checked first, so the loop's indexes, up to 31, stay in range.
  if (digits.size() != 32) throw ConfigError("RecordID string must contain 32 hex digits");
  RecordID id;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    if (hi < 0) throw ConfigError("invalid hex digit in RecordID");
    const int lo = hex_value(digits[2 * i + 1]);
    if (lo < 0) throw ConfigError("invalid hex digit in RecordID");
    id.bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return id;
}

}  // namespace tulvo

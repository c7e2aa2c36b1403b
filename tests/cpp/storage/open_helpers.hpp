// Helpers of the open suites: log records built byte by byte from their
// layout, beside the database helpers (among them a reader of what a
// database holds).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/format_bytes_helpers.hpp"
#include "storage/instance_helpers.hpp"
#include "tulvo/wal.hpp"

namespace tulvo::test {

namespace fs = std::filesystem;

// One log record: magic, op, vault, id, then for an insert the float count,
// the floats and the payload; CRC-32C of everything before it.
inline std::string log_record(std::uint8_t op, const std::string& vault, const RecordID& id,
                              const std::vector<float>& vector = {}, const Payload& data = {}) {
  const std::string none;
  FormatBytes b;
  b.u32(WAL::kMagic, none).u8(op, none).str(vault);
  for (std::uint8_t byte : id.bytes) b.u8(byte, none);
  if (op == 1) {
    b.u16(static_cast<std::uint16_t>(vector.size()), none);
    for (float f : vector) b.f32(f, none);
    b.payload(data);
  }
  const std::uint32_t crc = detail::crc32c(b.bytes().data(), b.size());
  b.u32(crc, none);
  return b.bytes();
}

inline std::string insert_record(const std::string& vault, std::uint32_t id, float v,
                                 std::int64_t n, std::uint16_t dimension = 4) {
  return log_record(1, vault, numbered_id(id), vec(dimension, v).values(), tag(n));
}

}  // namespace tulvo::test

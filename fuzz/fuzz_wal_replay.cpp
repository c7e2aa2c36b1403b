// Log replay over arbitrary bytes: it never throws for damage, stops at the
// first bad record, and its clean prefix never runs past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tulvo/wal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tulvo::WAL::ReplayResult result =
      tulvo::WAL::replay_bytes(std::span<const std::uint8_t>(data, size));
  if (result.clean_end > size || result.file_size != size) std::abort();
  for (const auto& entry : result.entries) {
    if (entry.op == tulvo::WAL::Op::txn_begin || entry.op == tulvo::WAL::Op::txn_commit) {
      std::abort();  // markers are consumed, never returned
    }
  }
  return 0;
}

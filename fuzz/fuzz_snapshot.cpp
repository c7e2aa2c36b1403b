// Snapshot reader: every vault block, then loaded into vaults as open does.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "load_vault.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = tulvo::fuzz::scratch_dir() / "tulvo.snapshot";
  tulvo::fuzz::write_bytes(path, data, size);
  try {
    for (auto& vault : tulvo::read_snapshot(path)) tulvo::fuzz::load_vault(std::move(vault));
  } catch (const tulvo::TulvoError&) {
  }
  return 0;
}

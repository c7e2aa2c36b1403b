// IDENTITY reader: an identity or StorageError "corrupt IDENTITY".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = tulvo::fuzz::scratch_dir() / "IDENTITY";
  tulvo::fuzz::write_bytes(path, data, size);
  try {
    (void)tulvo::read_identity(path);
    if (size != 12) std::abort();  // only a whole 12-byte file is an identity
  } catch (const tulvo::StorageError& e) {
    if (std::string(e.what()) != "corrupt IDENTITY") std::abort();
  }
  return 0;
}

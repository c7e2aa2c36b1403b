// tulvo.manifest reader: entries or StorageError; every entry names a plain
// file inside segments/.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = tulvo::fuzz::scratch_dir() / "tulvo.manifest";
  tulvo::fuzz::write_bytes(path, data, size);
  try {
    for (const auto& entry : tulvo::read_manifest(path)) {
      if (!tulvo::detail::is_plain_segment_name(entry.file)) std::abort();
    }
  } catch (const tulvo::StorageError&) {
  }
  return 0;
}

// IDENTITY reader: an identity, StorageError "corrupt IDENTITY", or, for a
// whole file whose metric or index type byte is outside its set, "IDENTITY
// holds an unknown metric: <path>" or "... unknown index type: <path>".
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
    const std::string message = e.what();
    if (message == "corrupt IDENTITY") return 0;
    if (size != 12) std::abort();
    if (message != "IDENTITY holds an unknown metric: " + path.string() &&
        message != "IDENTITY holds an unknown index type: " + path.string())
      std::abort();
  }
  return 0;
}

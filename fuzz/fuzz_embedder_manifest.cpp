// TEXT_EMBEDDER.manifest reader: a description or StorageError.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = tulvo::fuzz::scratch_dir() / "TEXT_EMBEDDER.manifest";
  tulvo::fuzz::write_bytes(path, data, size);
  try {
    const auto persisted = tulvo::read_text_embedder_manifest(path);
    if (persisted) {
      // The stored path is resolved the way open resolves it; one that leaves
      // the directory is a ConfigError, never a path outside it.
      (void)tulvo::resolve_embedder_storage_path(tulvo::fuzz::scratch_dir(), *persisted);
    }
  } catch (const tulvo::TulvoError&) {
  }
  return 0;
}

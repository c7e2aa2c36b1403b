// Built-in embedder artifact: the validity check and the lazy load of an
// embedder whose artifact path holds the input. A bad artifact is a
// StorageError at load; a good one embeds.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tulvo/embed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = tulvo::fuzz::scratch_dir() / "default_v1_8.localembed";
  tulvo::fuzz::write_bytes(path, data, size);
  (void)tulvo::detail::is_valid_local_embedder_artifact(path.string());
  tulvo::LocalTextEmbedderOptions options;
  options.dimension = 8;
  options.storage_path = path.string();
  try {
    // The file exists, so the constructor leaves it alone.
    tulvo::LocalTextEmbedder embedder(options);
    (void)embedder.embed("fuzzed text artifact");
  } catch (const tulvo::TulvoError&) {
  }
  return 0;
}

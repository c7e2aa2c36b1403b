// Segment reader (codebook section and record layout included). A segment
// that reads back is handed to a vault the way open loads it, so quantized
// records must agree with the codebook or be refused.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "load_vault.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto dir = [] {
    const auto d = tulvo::fuzz::scratch_dir() / "segment-db";
    std::filesystem::create_directories(d / "segments");
    return d;
  }();
  tulvo::fuzz::write_bytes(dir / "segments" / "f.segment", data, size);
  try {
    tulvo::fuzz::load_vault(tulvo::read_segment(dir, {"v", "f.segment"}));
  } catch (const tulvo::TulvoError&) {
  }
  return 0;
}

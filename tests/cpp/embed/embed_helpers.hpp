// Helpers shared by the built-in embedder tests: embedder options and a count
// of stray files (with the common helpers: scratch directories, whole-file
// reads and writes, the bits of vectors and exact error checks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/common_helpers.hpp"
#include "tulvo/embed.hpp"

namespace tulvo::test {

namespace fs = std::filesystem;

inline LocalTextEmbedderOptions options_for(std::string model, std::uint16_t dimension,
                                            std::string path) {
  LocalTextEmbedderOptions o;
  o.model = std::move(model);
  o.revision = "v1";
  o.dimension = dimension;
  o.storage_path = std::move(path);
  return o;
}

// Files in a directory whose name contains `needle` (for stray temporaries).
inline int count_entries_containing(const fs::path& dir, const std::string& needle) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace tulvo::test

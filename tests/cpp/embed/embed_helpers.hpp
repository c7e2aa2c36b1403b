// Helpers shared by the built-in embedder tests: private scratch directories,
// whole-file reads and writes, and exact error checks.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/common_helpers.hpp"
#include "tulvo/embed.hpp"

namespace tulvo::test {

namespace fs = std::filesystem;

// A private scratch directory for one test.
class ScratchDir : public TempDir {
 public:
  ScratchDir() : TempDir("tulvo-embed-test") {}
};

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out) << path;
}

inline std::vector<std::uint32_t> bits_of(const Vector& v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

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

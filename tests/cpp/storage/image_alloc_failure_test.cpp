// Directory file images assembled in memory (the codebook section with its
// serialized quantizer, the manifest) must come out whole or not at all when
// an allocation on the way is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/format_records_helpers.hpp"
#include "support/allocation_helpers.hpp"
#include "support/common_helpers.hpp"
#include "tulvo/encoding.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

std::string codebook_bytes(const std::shared_ptr<const quant::Quantizer>& q) {
  return detail::encode_to_string([&](std::ostream& out) { detail::put_codebook(out, q); });
}

TEST(ImageAllocation, CodebookSectionIsWholeOrRefused) {
  for (const auto& q : {test::sample_sq8(), test::sample_pq()}) {
    SCOPED_TRACE(int(q->codec()));
    const std::string whole = codebook_bytes(q);
    std::string got;
    const auto attempts = test::refuse_each_allocation_in_turn(
        [&] { got = codebook_bytes(q); },
        [&](bool failed) {
          if (!failed) {
            EXPECT_EQ(got, whole);
          }
        });
    EXPECT_GT(attempts, 1u);
  }
}

TEST(ImageAllocation, ManifestIsWholeOrAbsent) {
  test::TempDir dir;
  const fs::path path = dir.path() / "tulvo.manifest";
  const std::vector<ManifestEntry> entries = {
      {"alpha", "alpha-000001.seg"}, {"beta", "beta-000001.seg"}, {"gamma", "gamma-000001.seg"}};
  const auto attempts = test::refuse_each_allocation_in_turn(
      [&] {
        fs::remove(path);
        write_manifest(path, 8, Metric::cosine, entries);
      },
      [&](bool failed) {
        if (failed && !fs::exists(path)) return;
        EXPECT_EQ(read_manifest(path), entries);
      });
  EXPECT_GT(attempts, 1u);
}

}  // namespace
}  // namespace tulvo

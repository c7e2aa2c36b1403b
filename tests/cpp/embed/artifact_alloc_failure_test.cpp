// The artifact's bytes are assembled in memory before they are written: a
// refused allocation anywhere on the way must fail the write, never leave a
// short artifact that passes for a whole one.
#include <gtest/gtest.h>

#include <new>

#include "embed/embed_helpers.hpp"
#include "support/allocation_helpers.hpp"

namespace tulvo {
namespace {

using namespace test;

TEST(ArtifactAllocation, EveryRefusedAllocationFailsTheEncodingOrLeavesItWhole) {
  const LocalModelSpec& spec = find_local_model("default", "v1");
  const std::string whole = detail::encode_local_embedder_artifact(spec, 384);
  ASSERT_EQ(whole.size(), 90u);
  std::string got;
  const auto attempts = test::refuse_each_allocation_in_turn(
      [&] { got = detail::encode_local_embedder_artifact(spec, 384); },
      [&](bool failed) {
        if (!failed) {
          EXPECT_EQ(got, whole);
        }
      });
  EXPECT_GT(attempts, 1u);
}

TEST(ArtifactAllocation, EveryRefusedAllocationLeavesNoShortFile) {
  TempDir dir;
  const std::string path = dir.file("a.localembed");
  const std::string whole = detail::encode_local_embedder_artifact(
      find_local_model("compact", "v1"), 16);
  const auto attempts = test::refuse_each_allocation_in_turn(
      [&] {
        fs::remove(path);
        write_local_embedder_artifact("compact", "v1", path, 16);
      },
      [&](bool failed) {
        if (failed) {
          EXPECT_TRUE(!fs::exists(path) || read_file(path) == whole);
        } else {
          EXPECT_EQ(read_file(path), whole);
        }
      });
  EXPECT_GT(attempts, 1u);
}

}  // namespace
}  // namespace tulvo

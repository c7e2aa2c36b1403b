// The artifact's bytes are assembled in memory before they are written: a
// refused allocation anywhere on the way must fail the write, never leave a
// short artifact that passes for a whole one.
#include <gtest/gtest.h>

#include <new>

#include "embed/embed_test_util.hpp"
#include "support/failing_allocator.hpp"

namespace tulvo {
namespace {

using namespace embed_test;
using test::FailAllocations;

TEST(ArtifactAllocation, EveryRefusedAllocationFailsTheEncodingOrLeavesItWhole) {
  const LocalModelSpec& spec = find_local_model("default", "v1");
  const std::string whole = detail::encode_local_embedder_artifact(spec, 384);
  ASSERT_EQ(whole.size(), 90u);
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::string got;
    bool threw = false;
    bool spent = false;
    {
      const auto faults = FailAllocations::nth(n);
      try {
        got = detail::encode_local_embedder_artifact(spec, 384);
      } catch (const std::bad_alloc&) {
        threw = true;
      } catch (const StorageError&) {
        threw = true;
      }
      spent = FailAllocations::countdown_spent();
    }
    if (!threw) {
      EXPECT_EQ(got, whole);
    }
    if (!spent) break;
    ASSERT_LT(n, 100u);
  }
}

TEST(ArtifactAllocation, EveryRefusedAllocationLeavesNoShortFile) {
  ScratchDir dir;
  const std::string path = dir.file("a.localembed");
  const std::string whole = detail::encode_local_embedder_artifact(
      find_local_model("compact", "v1"), 16);
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    fs::remove(path);
    bool spent = false;
    {
      const auto faults = FailAllocations::nth(n);
      try {
        write_local_embedder_artifact("compact", "v1", path, 16);
      } catch (const std::exception&) {
      }
      spent = FailAllocations::countdown_spent();
    }
    if (fs::exists(path)) {
      EXPECT_EQ(read_bytes(path), whole);
    }
    if (!spent) {
      EXPECT_EQ(read_bytes(path), whole);
      break;
    }
    ASSERT_LT(n, 200u);
  }
}

}  // namespace
}  // namespace tulvo

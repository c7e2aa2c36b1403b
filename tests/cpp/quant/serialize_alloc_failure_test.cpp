// Serializing into a growing in-memory stream whose growth fails must not
// hand back a prefix as the whole quantizer: the field writers report the
// stream that dropped bytes.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <sstream>

#include "quant/quant_test_util.hpp"
#include "support/failing_allocator.hpp"

namespace tulvo::quant {
namespace {

using test::FailAllocations;

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.25f * static_cast<float>(i);
  return v;
}

TEST(SerializeAllocation, EveryRefusedAllocationFailsOrGivesTheWholeBytes) {
  // d = 8, m = 2, 4 bits: 2 * 16 centroids of 4 floats; the rotation makes it opq.
  const std::unique_ptr<Quantizer> quantizers[] = {
      std::make_unique<ProductQuantizer>(Metric::euclidean, 8, 2, 4, ramp(128), std::vector<float>{}),
      std::make_unique<ProductQuantizer>(Metric::cosine, 8, 2, 4, ramp(128), ramp(64)),
      std::make_unique<ScalarQuantizer>(Metric::dot_product, 8, ramp(8), ramp(8)),
  };
  for (const auto& q : quantizers) {
    SCOPED_TRACE(int(q->codec()));
    const std::string whole = testing::bytes_of(*q);
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      bool threw = false;
      bool spent = false;
      std::string got;
      {
        const auto faults = FailAllocations::nth(n);
        try {
          std::ostringstream out;
          q->serialize(out);
          got = out.str();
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
}

}  // namespace
}  // namespace tulvo::quant

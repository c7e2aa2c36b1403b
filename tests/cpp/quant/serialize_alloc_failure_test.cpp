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
    std::string got;
    const auto attempts = test::refuse_each_allocation_in_turn(
        [&] {
          std::ostringstream out;
          q->serialize(out);
          got = out.str();
        },
        [&](bool failed) {
          if (!failed) {
            EXPECT_EQ(got, whole);
          }
        });
    EXPECT_GT(attempts, 1u);
  }
}

}  // namespace
}  // namespace tulvo::quant

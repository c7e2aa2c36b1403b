/*
 * Pins the results of distance() and the metric name conversions by exact comparison, including
 * signs of zero, empty input and a metric value outside the named ones. Each test builds its own
 * vectors and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tulvo/core.hpp"

namespace tulvo {
namespace {

TEST(Distance, MetricsOnSmallVectors) {
  const std::vector<float> x = {0.6f, 0.8f, 0.0f};
  const std::vector<float> y = {0.0f, 0.0f, 1.0f};
  const std::vector<float> zero = {0.0f, 0.0f, 0.0f};
  // 0.6*0.6 = 0.36 and 0.8*0.8 = 0.64 in float, fused in order from 0.
  const float xx = std::fma(0.8f, 0.8f, std::fma(0.6f, 0.6f, 0.0f));
  // Cosine distance is 1 minus the plain dot product, with no division by the lengths, so even x
  // against itself gives 1 minus the rounded xx.
  EXPECT_EQ(distance(Metric::cosine, x, x), 1.0f - xx);
  EXPECT_EQ(distance(Metric::cosine, zero, x), 1.0f);
  EXPECT_EQ(distance(Metric::cosine, x, y), 1.0f);
  const float d = distance(Metric::dot_product, x, y);
  EXPECT_EQ(d, 0.0f);
  EXPECT_TRUE(std::signbit(d));  // orthogonal vectors give a negative zero
  EXPECT_EQ(distance(Metric::euclidean, x, x), 0.0f);
  EXPECT_EQ(distance(Metric::euclidean, y, zero), 1.0f);
  // An unnamed metric measures 0, although to_string below calls it "cosine".
  EXPECT_EQ(distance(Metric{7}, x, y), 0.0f);
}

TEST(Distance, EmptyVectors) {
  const std::vector<float> e;
  EXPECT_EQ(distance(Metric::cosine, e, e), 1.0f);
  EXPECT_EQ(distance(Metric::euclidean, e, e), 0.0f);
  const float d = distance(Metric::dot_product, e, e);
  EXPECT_EQ(d, 0.0f);
  // Needed beside EXPECT_EQ, because -0.0f == 0.0f.
  EXPECT_TRUE(std::signbit(d));
}

TEST(Distance, UsesLengthOfFirstArgument) {
  const std::vector<float> a = {1.0f, 2.0f};
  const std::vector<float> b = {3.0f, 4.0f, 100.0f};
  // -(1*3 + 2*4) = -11; the 100 has no partner in a.
  EXPECT_EQ(distance(Metric::dot_product, a, b), -11.0f);
}

TEST(Distance, NamesBothWays) {
  EXPECT_TRUE(requires_normalization(Metric::cosine));
  EXPECT_FALSE(requires_normalization(Metric::euclidean));
  EXPECT_FALSE(requires_normalization(Metric::dot_product));
  EXPECT_EQ(to_string(Metric::cosine), "cosine");
  EXPECT_EQ(to_string(Metric::euclidean), "euclidean");
  EXPECT_EQ(to_string(Metric::dot_product), "dot_product");
  EXPECT_EQ(to_string(Metric{7}), "cosine");
  EXPECT_EQ(metric_from_string("cosine"), Metric::cosine);
  EXPECT_EQ(metric_from_string("euclidean"), Metric::euclidean);
  EXPECT_EQ(metric_from_string("dot_product"), Metric::dot_product);
  // Matching is exact: case, shortened names and a trailing space all count.
  for (const char* bad : {"Cosine", "dot", "", "euclidean "}) {
    try {
      metric_from_string(bad);
      ADD_FAILURE() << bad;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), "unknown metric name");
    }
  }
}

}  // namespace
}  // namespace tulvo

// Vector preparation: the check order, normalisation bit for bit against an
// independent sequential fused-multiply-add reference, and vectors whose sum
// of squares leaves the float range stored and sought at unit length.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "storage/vault_helpers.hpp"
#include "support/common_helpers.hpp"

namespace tulvo {
namespace {

using test::bits_of;
using test::message_of;

// The reference: s = fma(x, x, s) in index order in floats, n = sqrtf(s),
// each component x / n; a zero norm leaves the vector as it is.
std::vector<float> reference_normalise(const std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s = std::fma(x, x, s);
  const float n = std::sqrt(s);
  std::vector<float> out = v;
  if (n != 0.0f) {
    for (float& x : out) x = x / n;
  }
  return out;
}

TEST(VaultPrepare, CosineMatchesSequentialFmaReferenceBitForBit) {
  const float denorm = std::numeric_limits<float>::denorm_min();
  const std::vector<std::vector<float>> cases = {
      {3.0f, 4.0f},
      // Sum of squares exactly 1 - 2^-24, whose root is not 1: the division
      // must still happen.
      {0.25f, std::bit_cast<float>(0x3f77def5u)},
      {denorm, 1.0f},                   // a subnormal beside a normal component
      {1e-40f, 1.0f, -1e-40f},          // subnormal components beside a normal one
      {0.0f, 0.0f},                     // zero vector: unchanged
      {1e8f, 1e-3f, -7.5f, 0.1f, 3.3e-5f, -2e7f, 1.0f},
      {1.8e19f, 1.0f},                  // a square near the top of the range
  };
  for (const auto& values : cases) {
    Vault v("v", test::vault_config(static_cast<std::uint16_t>(values.size()), Metric::cosine));
    const Vector got = v.prepare(Vector(values));
    EXPECT_EQ(bits_of(got.values()), bits_of(reference_normalise(values)));
  }
  // The 1 - 2^-24 case really has that sum and root.
  float s = std::fma(0.25f, 0.25f, 0.0f);
  s = std::fma(std::bit_cast<float>(0x3f77def5u), std::bit_cast<float>(0x3f77def5u), s);
  EXPECT_EQ(s, 1.0f - 0x1p-24f);
  EXPECT_EQ(std::sqrt(s), 1.0f - 0x1p-24f);
}

// Under cosine a vector whose squares overflow (or all vanish) is stored,
// and as a query compared, as the unit vector it points along.
TEST(VaultPrepare, SumsOfSquaresOutOfRangeStillNormaliseOnBothSides) {
  for (IndexType type : {IndexType::exact, IndexType::graph}) {
    Vault v("v", test::vault_config(4, Metric::cosine, type));
    const RecordID huge = test::leading_id(1);
    const RecordID tiny = test::leading_id(2);
    const RecordID other = test::leading_id(3);
    v.place(Vector{1e20f, 0.0f, 0.0f, 0.0f}, {}, huge);
    v.place(Vector{1e-23f, 0.0f, 0.0f, 0.0f}, {}, tiny);
    v.place(Vector{0.0f, 1.0f, 0.0f, 0.0f}, {}, other);
    const std::vector<float> unit = {1.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(v.fetch(huge)->vector, unit);
    EXPECT_EQ(v.fetch(tiny)->vector, unit);
    for (const Vector& query : {Vector{1.0f, 0.0f, 0.0f, 0.0f}, Vector{3e38f, 0.0f, 0.0f, 0.0f},
                                Vector{1e-30f, 0.0f, 0.0f, 0.0f}}) {
      const auto hits = v.seek(query, 3);
      ASSERT_EQ(hits.size(), 3u);
      EXPECT_EQ(hits[0].distance, 0.0f);
      EXPECT_EQ(hits[1].distance, 0.0f);
      EXPECT_EQ(hits[2].id, other);
      EXPECT_EQ(hits[2].distance, 1.0f);
    }
  }
}

TEST(VaultPrepare, HandValuesAndOtherMetricsUnchanged) {
  Vault cos("c", test::vault_config(2, Metric::cosine));
  EXPECT_EQ(cos.prepare(Vector{3.0f, 4.0f}), (Vector{0.6f, 0.8f}));
  EXPECT_EQ(cos.prepare(Vector{0.0f, 0.0f}), (Vector{0.0f, 0.0f}));
  // Subnormal squares: their float sum is not 0 but has lost bits, so the
  // vector is scaled to (1, 1) first and comes out at 1/sqrt(2) rounded.
  EXPECT_EQ(cos.prepare(Vector{1e-20f, 1e-20f}), (Vector{0x1.6a09e6p-1f, 0x1.6a09e6p-1f}));
  for (Metric m : {Metric::euclidean, Metric::dot_product}) {
    Vault v("v", test::vault_config(2, m));
    EXPECT_EQ(v.prepare(Vector{3.0f, 4.0f}), (Vector{3.0f, 4.0f}));
  }
}

TEST(VaultPrepare, CheckOrderAndMessages) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  struct Case {
    Vector vector;
    const char* expected;  // null: passes
  };
  const Case cases[] = {
      {Vector{1.0f, 2.0f, 3.0f}, nullptr},
      {Vector{big, -big, 0.0f}, nullptr},
      {Vector{1.0f, 2.0f}, "vector dimension does not match vault"},
      {Vector{1.0f, 2.0f, 3.0f, 4.0f}, "vector dimension does not match vault"},
      // The length is checked before the values.
      {Vector{nan, 2.0f}, "vector dimension does not match vault"},
      {Vector{nan, 1.0f, 1.0f}, "vector contains NaN or Inf"},
      {Vector{1.0f, 1.0f, inf}, "vector contains NaN or Inf"},
      {Vector{1.0f, -inf, 1.0f}, "vector contains NaN or Inf"},
  };
  Vault v("v", test::vault_config(3, Metric::cosine));
  for (const Case& c : cases) {
    const auto run = [&] { (void)v.prepare(c.vector); };
    if (c.expected == nullptr) {
      EXPECT_NO_THROW(run());
    } else if (std::string(c.expected).starts_with("vector dimension")) {
      EXPECT_EQ(message_of<DimensionMismatch>(run), c.expected);
    } else {
      EXPECT_EQ(message_of<InvalidVector>(run), c.expected);
    }
  }
}

TEST(VaultState, SealedIsReportedBeforeReadOnly) {
  Vault v("v", test::vault_config(2));
  const auto place = [&] { v.place(Vector{1.0f, 2.0f}, {}); };
  const auto bad_place = [&] { v.place(Vector{1.0f}, {}); };
  v.set_read_only(true);
  EXPECT_EQ(message_of<StorageError>(place), "vault is opened in read-only mode");
  // Writability is checked before the vector.
  EXPECT_EQ(message_of<StorageError>(bad_place), "vault is opened in read-only mode");
  v.seal();
  EXPECT_EQ(message_of<StorageError>(place),
            "database is closed: this write would never be persisted");
  v.set_read_only(false);
  EXPECT_TRUE(v.sealed());
  EXPECT_EQ(message_of<StorageError>(place),
            "database is closed: this write would never be persisted");
  EXPECT_EQ(message_of<StorageError>([&] { v.erase(test::leading_id(9)); }),
            "database is closed: this write would never be persisted");
  EXPECT_EQ(v.info().count, 0u);
}

}  // namespace
}  // namespace tulvo

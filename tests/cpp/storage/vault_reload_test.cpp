// Stored vectors come back bit for bit: records loaded from segments, from a
// snapshot or from the log keep the floats they were stored with, and a
// damaged stored vector is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/instance_helpers.hpp"

namespace tulvo::test {
namespace {

constexpr std::uint16_t kDim = 8;

// Cosine preparation written out here: one sequential fused sum of squares
// in float, its root, a true division per component.
std::vector<float> normalised(const std::vector<float>& v) {
  float s = 0.0f;
  for (const float x : v) s = std::fma(x, x, s);
  const float n = std::sqrt(s);
  std::vector<float> out(v);
  for (float& x : out) x /= n;
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Vectors whose normalised form moves when normalised once more, so a load
// that prepares again would show.
std::vector<std::vector<float>> drifting_vectors(std::size_t count) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<float>> out;
  while (out.size() < count) {
    std::vector<float> v(kDim);
    for (float& x : v) x = u(rng);
    const std::vector<float> once = normalised(v);
    if (!same_bits(once, normalised(once))) out.push_back(v);
  }
  return out;
}

Config cosine_config(bool segmented) {
  Config c = test_config(kDim, Metric::cosine);
  c.segmented_storage = segmented;
  return c;
}

enum class Persisted { segments, snapshot, log_only };

class VaultReload : public ::testing::TestWithParam<Persisted> {};

TEST_P(VaultReload, StoredCosineVectorsComeBackBitForBit) {
  const Persisted how = GetParam();
  const bool checkpoint = how != Persisted::log_only;
  const Config config = cosine_config(how != Persisted::snapshot);
  const std::vector<std::vector<float>> inputs = drifting_vectors(6);
  TempDir dir;
  {
    auto db = open_database(dir.path(), config);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      db->vault("v").place(Vector(inputs[i]), tag(std::int64_t(i)), numbered_id(std::uint32_t(i)));
    }
    if (checkpoint) db->checkpoint();
    db->abandon();
  }
  // Twice: the second open loads what the first one checkpointed (or
  // replays the same log again).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto db = open_database(dir.path(), config);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const auto got = db->vault("v").fetch(numbered_id(std::uint32_t(i)));
      ASSERT_TRUE(got);
      EXPECT_TRUE(same_bits(got->vector, normalised(inputs[i]))) << "record " << i;
    }
    if (checkpoint) db->checkpoint();
    db->abandon();
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, VaultReload,
                         ::testing::Values(Persisted::segments, Persisted::snapshot,
                                           Persisted::log_only));

TEST(VaultReloadRecord, KeepsStoredBitsAndRefusesADamagedVector) {
  Vault v("v", cosine_config(true));
  const std::vector<float> unit = normalised(drifting_vectors(1)[0]);
  Record r;
  r.id = numbered_id(1);
  r.vector = unit;
  v.place_record(r);
  EXPECT_TRUE(same_bits(v.fetch(r.id)->vector, unit));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> vector;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::vector<float>(kDim - 1, 0.5f), "stored vector dimension does not match vault"},
      {std::vector<float>(kDim + 1, 0.5f), "stored vector dimension does not match vault"},
      {{0, 0, 0, 0, 0, 0, 0, nan}, "stored vector contains NaN or Inf"},
      {{-inf, 0, 0, 0, 0, 0, 0, 0}, "stored vector contains NaN or Inf"},
  };
  for (const Case& c : cases) {
    Record bad;
    bad.id = numbered_id(2);
    bad.vector = c.vector;
    try {
      v.place_record(bad);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const StorageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(v.info().count, 1u);
  EXPECT_FALSE(v.fetch(numbered_id(2)));
}

TEST(VaultReloadRecord, CallerPlacesAreStillPrepared) {
  Vault v("v", cosine_config(true));
  const std::vector<float> raw = drifting_vectors(1)[0];
  const RecordID id = v.place(Vector(raw), {});
  EXPECT_TRUE(same_bits(v.fetch(id)->vector, normalised(raw)));
}

}  // namespace
}  // namespace tulvo::test

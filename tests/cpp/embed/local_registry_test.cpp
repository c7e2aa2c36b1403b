// The model registry, model lookup and the fingerprint. Expected fingerprints
// come from golden_local_embedder.py beside this file.
#include <gtest/gtest.h>

#include <string>

#include "tulvo/embed.hpp"

namespace tulvo {
namespace {

TEST(LocalModelRegistry, HoldsExactlyTheTwoModelsInOrder) {
  const auto& registry = local_model_registry();
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry[0], (LocalModelSpec{"default", "v1", 0x6a09e667f3bcc909ULL, 3, 5, 4, true}));
  EXPECT_EQ(registry[1], (LocalModelSpec{"compact", "v1", 0xbb67ae8584caa73bULL, 3, 4, 2, true}));
  EXPECT_EQ(&local_model_registry(), &registry);  // built once
}

TEST(LocalModelRegistry, FindsByModelAndRevision) {
  EXPECT_EQ(&find_local_model("default", "v1"), &local_model_registry()[0]);
  EXPECT_EQ(&find_local_model("compact", "v1"), &local_model_registry()[1]);
}

TEST(LocalModelRegistry, UnknownModelOrRevisionIsAConfigError) {
  struct Case {
    std::string model, revision, message;
  };
  const Case cases[] = {
      {"default", "v2", "unknown local text embedder model 'default@v2'"},
      {"Default", "v1", "unknown local text embedder model 'Default@v1'"},
      {"", "", "unknown local text embedder model '@'"},
      {"large", "v1", "unknown local text embedder model 'large@v1'"},
  };
  for (const auto& c : cases) {
    try {
      find_local_model(c.model, c.revision);
      ADD_FAILURE() << "no error for " << c.model << "@" << c.revision;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(LocalEmbedderFingerprint, MatchesIndependentDerivation) {
  // The canonical texts hashed, e.g. for default at 384:
  // "tulvo-local|default|v1|builtin-hash|384|7640891576956012809|3|5|4|1".
  struct Case {
    const char* model;
    std::uint16_t dimension;
    const char* fingerprint;
  };
  const Case cases[] = {
      {"default", 8, "11c11fef241fa5c5"},
      {"default", 384, "bc6e00056daa95dc"},
      {"compact", 8, "c8d61b5ff1f9514b"},
      {"compact", 384, "fed73de227f4ade4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_embedder_fingerprint(find_local_model(c.model, "v1"), c.dimension),
              c.fingerprint)
        << c.model << " " << c.dimension;
  }
}

TEST(LocalEmbedderFingerprint, WritesSmallFieldsAsNumbersAndBigramsAsDigit) {
  // A hand-built entry whose 8-bit fields would be control characters if
  // written raw. FNV-1a of
  // "tulvo-local|m|r|builtin-hash|0|0|1|2|3|0" with the project basis.
  const LocalModelSpec spec{"m", "r", 0, 1, 2, 3, false};
  EXPECT_EQ(local_embedder_fingerprint(spec, 0), "fe7cc22670013f62");
  const LocalModelSpec with_pairs{"m", "r", 0, 1, 2, 3, true};
  EXPECT_NE(local_embedder_fingerprint(with_pairs, 0), local_embedder_fingerprint(spec, 0));
}

}  // namespace
}  // namespace tulvo

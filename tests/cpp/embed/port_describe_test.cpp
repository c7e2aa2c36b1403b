/*
 * Checks what TextEmbedderPort supplies to an implementation that overrides neither embed_batch
 * nor set_output_dimension, and the description that describe_text_embedder gathers from the
 * getters. A fake with fixed answers counts its embed calls, which shows that a batch reaches
 * embed once per text and that an empty batch never does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tulvo/embed.hpp"

namespace tulvo {
namespace {

class FakeEmbedder final : public TextEmbedderPort {
 public:
  // Mutable because embed is const and still has to count.
  mutable int calls = 0;
  Vector embed(std::string_view text) const override {
    ++calls;
    // The only component is the byte count, so "bbb" yields 3.0 and its place in the batch can be
    // checked.
    return Vector{static_cast<float>(text.size())};
  }
  std::string_view provider_name() const override { return "prov"; }
  std::string_view model_name() const override { return "mod"; }
  std::string_view revision_name() const override { return "rev"; }
  std::string_view backend_name() const override { return "back"; }
  TextEmbedderKind kind() const override { return TextEmbedderKind::external; }
  std::uint16_t output_dimension() const override { return 1; }
  bool rehydratable() const override { return false; }
  bool loaded() const override { return true; }
  void unload() override {}
  std::string fingerprint() const override { return "fp"; }
  std::string storage_path() const override { return "/p"; }
};

TEST(TextEmbedderPortDefaults, BatchAndDescribe) {
  FakeEmbedder e;
  EXPECT_TRUE(e.embed_batch({}).empty());
  EXPECT_EQ(e.calls, 0);
  const auto out = e.embed_batch({"a", "bbb", "cc"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], Vector{3.0f});
  EXPECT_EQ(e.calls, 3);
  e.set_output_dimension(9);
  EXPECT_EQ(e.output_dimension(), 1);
  TextEmbedderInfo a = describe_text_embedder(e, true);
  const TextEmbedderInfo b = describe_text_embedder(e, false);
  EXPECT_EQ(a.provider, "prov");
  EXPECT_EQ(a.backend, "back");
  EXPECT_EQ(a.storage_path, "/p");
  EXPECT_TRUE(a.loaded);
  EXPECT_TRUE(a.auto_attached);
  // The flag comes from the argument alone; once it is levelled, both descriptions must agree in
  // every compared field.
  a.auto_attached = false;
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace tulvo

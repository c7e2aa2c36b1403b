// Construction, embedding and description of the built-in embedder. Golden
// vectors come from golden_local_embedder.py beside this file.
#include <gtest/gtest.h>

#include <type_traits>

#include "embed/embed_helpers.hpp"

namespace tulvo {
namespace {

using namespace test;
using Bits = std::vector<std::uint32_t>;

// An embedder is shared through its shared_ptr and never duplicated. The pointer must also convert
// to one of the port type, so that it can go wherever a TextEmbedderPort is expected.
static_assert(!std::is_copy_constructible_v<LocalTextEmbedder>);
static_assert(!std::is_copy_assignable_v<LocalTextEmbedder>);
static_assert(std::is_convertible_v<std::shared_ptr<LocalTextEmbedder>,
                                    std::shared_ptr<TextEmbedderPort>>);

class LocalEmbedderTest : public ::testing::Test {
 protected:
  // The file name carries model and dimension, so default at 32 uses default_32.localembed and
  // compact at 32 uses compact_32.localembed. With one common name, the second embedder would find
  // the first one's artifact and refuse it when loading.
  std::shared_ptr<LocalTextEmbedder> make(const std::string& model, std::uint16_t dim) {
    return make_local_text_embedder(
        options_for(model, dim, dir.file(model + "_" + std::to_string(dim) + ".localembed")));
  }
  // Belongs to the fixture, so it outlives the embedders that the test bodies hold. They need that
  // because the artifact is read at the first embed, not at construction.
  TempDir dir;
};

// Vectors are compared as raw float bits, without a tolerance: 0x3f800000 is 1.0 and 0xc0600000 is
// -3.5. The value 0x40800001 is the float just above 4.0, so even a rounding change in the last
// bit fails the test.
TEST_F(LocalEmbedderTest, GoldenVectorsAtDimensionEight) {
  struct Case {
    const char* model;
    const char* text;
    Bits bits;
  };
  const Case cases[] = {
      {"default", "Hello, World!",
       {0xbfa00001, 0x405aaaab, 0x00000000, 0x3f155554, 0xbf000000, 0xbfcaaaaa, 0x3feaaaac,
        0xbff55554}},
      {"default", "red apple red",
       {0x402aaaab, 0x3fbfffff, 0xbf8aaaaa, 0x00000000, 0xc0455556, 0xbfaaaaaa, 0x40a2aaaa,
        0x40800001}},
      {"compact", "Hello, World!",
       {0x3f800000, 0x40000000, 0x40000000, 0xbf000000, 0x3fc00000, 0xbf800000, 0x00000000,
        0xbf000000}},
      {"compact", "red apple red",
       {0xc0600000, 0x40a00000, 0xc0900000, 0xc0000000, 0x40200000, 0x40000000, 0xc0400000,
        0x40200000}},
  };
  for (const auto& c : cases) {
    const auto e = make(c.model, 8);
    EXPECT_EQ(bits_of(e->embed(c.text)), c.bits) << c.model << " '" << c.text << "'";
  }
}

// With one dimension, the contributions all land in the same float. The expected bits are about
// -1.583333, two steps away from 0xbfcaaaab, the float nearest to -19/12. That leftover rounding
// error depends on the order of the additions, so reordering them can break this test while the
// eight-dimension vectors still pass.
TEST_F(LocalEmbedderTest, DimensionOneSumsEveryContributionInOrder) {
  const auto e = make("default", 1);
  EXPECT_EQ(bits_of(e->embed("hello")), (Bits{0xbfcaaaad}));
}

// Case, punctuation and non-ASCII bytes leave no trace in the result: the two bytes of the
// accented letter drop out, so that text equals "CAF". Word order and repetition do count, as the
// two inequalities at the end show.
TEST_F(LocalEmbedderTest, EquivalentTextsGiveIdenticalBits) {
  const auto e = make("default", 64);
  EXPECT_EQ(bits_of(e->embed("Hello, World!")), bits_of(e->embed("hello world")));
  EXPECT_EQ(bits_of(e->embed("ab-cd")), bits_of(e->embed("ab cd")));
  EXPECT_EQ(bits_of(e->embed("caf\xc3\xa9")), bits_of(e->embed("CAF")));
  EXPECT_EQ(bits_of(e->embed("some text")), bits_of(e->embed("some text")));
  EXPECT_NE(bits_of(e->embed("red apple")), bits_of(e->embed("apple red")));
  EXPECT_NE(bits_of(e->embed("red")), bits_of(e->embed("red red")));
}

// Text with no ASCII letters or digits is valid input, including the lone byte 0xff, which is not
// valid UTF-8. The result keeps its full length, and the bit comparison demands positive zeros,
// since -0.0 would read 0x80000000.
TEST_F(LocalEmbedderTest, TextsWithoutWordsGiveZeros) {
  const auto e = make("compact", 16);
  for (const char* text : {"", "   ", "?!,.", "\xc3\xa9\xc3\xa8\xff"}) {
    const Vector v = e->embed(text);
    ASSERT_EQ(v.size(), 16u);
    EXPECT_EQ(bits_of(v), Bits(16, 0u)) << text;
  }
}

// Both embedders use 32 dimensions, so the vectors have equal length and the inequality can come
// only from their values.
TEST_F(LocalEmbedderTest, ModelsDifferAtOneDimension) {
  EXPECT_NE(bits_of(make("default", 32)->embed("vector database")),
            bits_of(make("compact", 32)->embed("vector database")));
}

// An empty batch gives an empty result. In a filled one, results keep the order of the inputs, and
// an empty text still takes its own slot instead of being skipped.
TEST_F(LocalEmbedderTest, BatchEqualsSeparateCalls) {
  const auto e = make("default", 8);
  EXPECT_TRUE(e->embed_batch({}).empty());
  const auto out = e->embed_batch({"one", "two words", ""});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(bits_of(out[0]), bits_of(e->embed("one")));
  EXPECT_EQ(bits_of(out[1]), bits_of(e->embed("two words")));
  EXPECT_EQ(bits_of(out[2]), bits_of(e->embed("")));
}

TEST_F(LocalEmbedderTest, Accessors) {
  const auto e = make("compact", 12);
  EXPECT_EQ(e->provider_name(), "tulvo-local");
  EXPECT_EQ(e->model_name(), "compact");
  EXPECT_EQ(e->revision_name(), "v1");
  EXPECT_EQ(e->backend_name(), "builtin-hash");
  EXPECT_EQ(e->kind(), TextEmbedderKind::local_builtin);
  EXPECT_EQ(e->output_dimension(), 12);
  EXPECT_TRUE(e->rehydratable());
  // The fingerprint is derived from the model's specification and the dimension, so it can be
  // computed without an embedder.
  EXPECT_EQ(e->fingerprint(),
            local_embedder_fingerprint(find_local_model("compact", "v1"), 12));
  EXPECT_EQ(e->storage_path(), dir.file("compact_12.localembed"));
  e->set_output_dimension(99);  // the built-in dimension never changes
  EXPECT_EQ(e->output_dimension(), 12);
  EXPECT_EQ(e->embed("x").size(), 12u);
}

TEST_F(LocalEmbedderTest, ConstructionErrors) {
  struct Case {
    std::string model, revision;
    std::uint16_t dimension;
    std::string message;
  };
  const Case cases[] = {
      {"default", "v1", 0, "local text embedder requires a non-zero dimension"},
      // The dimension is checked before the model is looked up.
      {"nope", "v1", 0, "local text embedder requires a non-zero dimension"},
      {"nope", "v1", 8, "unknown local text embedder model 'nope@v1'"},
      {"compact", "v0", 8, "unknown local text embedder model 'compact@v0'"},
  };
  for (const auto& c : cases) {
    LocalTextEmbedderOptions o = options_for(c.model, c.dimension, dir.file("e.localembed"));
    // options_for fixes the revision at v1, so the case's own revision has to be put in
    // afterwards.
    o.revision = c.revision;
    // The factory and the constructor must give the same message, and neither may leave a file
    // behind: the options are checked before the artifact is written.
    EXPECT_EQ(message_of<ConfigError>([&] { make_local_text_embedder(o); }), c.message);
    EXPECT_EQ(message_of<ConfigError>([&] { LocalTextEmbedder e(o); }), c.message);
    EXPECT_FALSE(fs::exists(dir.file("e.localembed")));
  }
}

TEST_F(LocalEmbedderTest, DefaultFactoryUsesDefaultModel) {
  const auto e = make_default_local_text_embedder(384, dir.file("d.localembed"));
  EXPECT_EQ(e->model_name(), "default");
  EXPECT_EQ(e->revision_name(), "v1");
  EXPECT_EQ(e->fingerprint(), "bc6e00056daa95dc");
  EXPECT_EQ(e->storage_path(), dir.file("d.localembed"));
  // Nothing has been embedded yet, so the file must come from construction alone.
  EXPECT_EQ(fs::file_size(dir.file("d.localembed")), 90u);
}

// Only the storage path differs between a and b, and it enters neither the fingerprint nor the
// artifact's bytes. Going from 8 to 9 dimensions is enough to change the fingerprint.
TEST_F(LocalEmbedderTest, EqualOptionsGiveEqualFingerprintsAndDimensionChangesIt) {
  const auto a = make_local_text_embedder(options_for("default", 8, dir.file("a.localembed")));
  const auto b = make_local_text_embedder(options_for("default", 8, dir.file("b.localembed")));
  const auto c = make_local_text_embedder(options_for("default", 9, dir.file("c.localembed")));
  EXPECT_EQ(a->fingerprint(), b->fingerprint());
  EXPECT_NE(a->fingerprint(), c->fingerprint());
  EXPECT_EQ(read_file(a->storage_path()), read_file(b->storage_path()));
}

TEST_F(LocalEmbedderTest, DescribeTracksLoadingAndNothingElse) {
  const auto e = make("default", 8);
  // Taken before the first embed. Describing an embedder must not load its parameters, which the
  // check on loaded() below confirms.
  const TextEmbedderInfo fresh = describe_text_embedder(*e, false);
  EXPECT_FALSE(fresh.loaded);
  EXPECT_FALSE(e->loaded());
  e->embed("load me");
  TextEmbedderInfo after = describe_text_embedder(*e, false);
  EXPECT_TRUE(after.loaded);
  // Resetting the one field that may differ lets the whole-object comparison prove that loading
  // changed nothing else.
  after.loaded = false;
  EXPECT_EQ(after, fresh);
  e->unload();
  EXPECT_EQ(describe_text_embedder(*e, false), fresh);
  e->ensure_loaded();
  EXPECT_TRUE(e->loaded());

  // loaded and auto_attached are left at their defaults here, so the comparison also needs those
  // defaults to be false.
  TextEmbedderInfo expected;
  expected.kind = TextEmbedderKind::local_builtin;
  expected.provider = "tulvo-local";
  expected.model = "default";
  expected.revision = "v1";
  expected.backend = "builtin-hash";
  expected.dimension = 8;
  expected.fingerprint = "11c11fef241fa5c5";
  expected.storage_path = dir.file("default_8.localembed");
  expected.rehydratable = true;
  EXPECT_EQ(fresh, expected);
}

TEST(DescribeLocalTextEmbedder, FromOptionsWithoutBuildingAnything) {
  struct Case {
    LocalTextEmbedderOptions options;
    std::uint16_t fallback;
    bool auto_attached;
    std::uint16_t dimension;
    std::string fingerprint;
  };
  // A non-zero dimension in the options wins over the fallback: 384 with fallback 8 stays 384,
  // while 0 with fallback 8 becomes 8. If both are 0, the dimension stays 0 and the fingerprint is
  // empty, with no error.
  const Case cases[] = {
      {options_for("default", 384, ""), 8, true, 384, "bc6e00056daa95dc"},
      {options_for("default", 0, ""), 8, false, 8, "11c11fef241fa5c5"},
      {options_for("compact", 0, "/nowhere/x.localembed"), 384, false, 384, "fed73de227f4ade4"},
      {options_for("compact", 8, "rel/path"), 0, true, 8, "c8d61b5ff1f9514b"},
      {options_for("default", 0, ""), 0, false, 0, ""},
  };
  for (const auto& c : cases) {
    const TextEmbedderInfo info =
        describe_local_text_embedder(c.options, c.fallback, c.auto_attached);
    EXPECT_EQ(info.kind, TextEmbedderKind::local_builtin);
    EXPECT_EQ(info.provider, "tulvo-local");
    EXPECT_EQ(info.model, c.options.model);
    EXPECT_EQ(info.revision, "v1");
    EXPECT_EQ(info.backend, "builtin-hash");
    EXPECT_EQ(info.dimension, c.dimension);
    EXPECT_EQ(info.fingerprint, c.fingerprint);
    EXPECT_EQ(info.storage_path, c.options.storage_path);  // empty stays empty
    EXPECT_TRUE(info.rehydratable);
    EXPECT_FALSE(info.loaded);
    EXPECT_EQ(info.auto_attached, c.auto_attached);
  }
  EXPECT_FALSE(fs::exists("/nowhere/x.localembed"));
  // An unknown model is still an error here even when no dimension is known. Construction differs:
  // it reports the zero dimension first.
  EXPECT_EQ(message_of<ConfigError>(
                [] { describe_local_text_embedder(options_for("x", 0, ""), 0, false); }),
            "unknown local text embedder model 'x@v1'");
}

TEST_F(LocalEmbedderTest, DescriptionMatchesTheBuiltEmbedder) {
  const auto options = options_for("compact", 0, dir.file("m.localembed"));
  TextEmbedderInfo described = describe_local_text_embedder(options, 16, true);
  auto built_options = options;
  // Construction refuses dimension 0, so the fallback of 16 that the description used is set by
  // hand.
  built_options.dimension = 16;
  const auto e = make_local_text_embedder(built_options);
  // The embedder must not embed before this comparison: loading would set its loaded flag, while a
  // description made from options has it false.
  EXPECT_EQ(describe_text_embedder(*e, true), described);
}

}  // namespace
}  // namespace tulvo

// Text operations of a vault: document placement with its default chunk and
// lineage, text seek, hybrid seek against scores worked out by hand, the
// word splitter, the missing-embedder messages, failures of the embedder
// leaving vault and log untouched, and no vault lock held while embedding.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <set>

#include "storage/vault_helpers.hpp"
#include "support/common_helpers.hpp"
#include "tulvo/embed.hpp"

namespace tulvo {
namespace {

using test::message_of;

// An external embedder whose output is a function the test chooses.
class FakeEmbedder final : public TextEmbedderPort {
 public:
  explicit FakeEmbedder(std::function<Vector(std::string_view)> fn) : fn_(std::move(fn)) {}
  Vector embed(std::string_view text) const override {
    ++calls;
    return fn_(text);
  }
  std::string_view provider_name() const override { return "acme"; }
  std::string_view model_name() const override { return "m1"; }
  std::string_view revision_name() const override { return "r7"; }
  std::string_view backend_name() const override { return ""; }
  TextEmbedderKind kind() const override { return TextEmbedderKind::external; }
  std::uint16_t output_dimension() const override { return 2; }
  bool rehydratable() const override { return false; }
  bool loaded() const override { return true; }
  void unload() override {}
  std::string fingerprint() const override { return ""; }
  std::string storage_path() const override { return ""; }

  mutable std::atomic<int> calls{0};

 private:
  std::function<Vector(std::string_view)> fn_;
};

Config with_embedder(Config c, std::shared_ptr<TextEmbedderPort> embedder) {
  c.text_embedder = std::move(embedder);
  return c;
}

class Text : public ::testing::Test {
 protected:
  test::TempDir dir{"tulvo_text"};
};

TEST_F(Text, DocumentGetsItsDefaultChunkAndTheEmbeddersLineage) {
  const std::string artifact = dir.file("default.localembed");
  auto embedder = make_default_local_text_embedder(8, artifact);
  Vault v("docs", with_embedder(test::vault_config(8), embedder));
  const RecordID id = v.place_document("Hello world", {});

  const std::optional<Record> r = v.fetch(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->document, (DocumentAttachment{"Hello world", "", "text/plain"}));
  EXPECT_EQ(r->chunk, (ChunkInfo{id.to_string(), 0, 0, 0}));
  EmbeddingLineage lineage{"tulvo-local", "default", "v1", {}};
  lineage.attributes["backend"] = std::string("builtin-hash");
  lineage.attributes["fingerprint"] =
      local_embedder_fingerprint(find_local_model("default", "v1"), 8);
  EXPECT_EQ(r->lineage, lineage);
  // Euclidean: the stored vector is the embedder's output itself.
  EXPECT_EQ(r->vector, embedder->embed("Hello world").values());
}

TEST_F(Text, GivenIdChunkAndLineageAreKeptAnEmptyChunkKeyGetsTheId) {
  auto embedder = std::make_shared<FakeEmbedder>([](std::string_view) {
    return Vector{1.0f, 2.0f};
  });
  Vault v("docs", with_embedder(test::vault_config(2), embedder));
  const RecordID id = test::leading_id(9);
  const EmbeddingLineage given{"p", "m", "r", {{"k", std::int64_t{4}}}};
  EXPECT_EQ(v.place_document("a", {{"n", std::int64_t{1}}}, id, ChunkInfo{"", 3, 10, 20}, given),
            id);
  const std::optional<Record> r = v.fetch(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunk, (ChunkInfo{id.to_string(), 3, 10, 20}));
  EXPECT_EQ(r->lineage, given);
  EXPECT_EQ(r->data, (Payload{{"n", std::int64_t{1}}}));

  // A chunk with a key is kept whole; an embedder without backend and
  // fingerprint gives a lineage without attributes.
  const RecordID other = v.place_document("b", {}, std::nullopt, ChunkInfo{"doc-7", 1, 2, 3});
  const std::optional<Record> o = v.fetch(other);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->chunk, (ChunkInfo{"doc-7", 1, 2, 3}));
  EXPECT_EQ(o->lineage, (EmbeddingLineage{"acme", "m1", "r7", {}}));
}

TEST_F(Text, SeekTextEmbedsOnlyWhenThereIsSomethingToFind) {
  Vault bare("v", test::vault_config(2));
  EXPECT_EQ(message_of<ConfigError>([&] { bare.seek_text("x", 0); }),
            text_embedder_missing_message(bare.config()));
  EXPECT_EQ(message_of<ConfigError>([&] { bare.place_document("x", {}); }),
            text_embedder_missing_message(bare.config()));

  auto embedder = std::make_shared<FakeEmbedder>([](std::string_view t) {
    return Vector{static_cast<float>(t.size()), 0.0f};
  });
  Vault v("v", with_embedder(test::vault_config(2), embedder));
  v.place(Vector{1.0f, 0.0f}, {}, test::leading_id(1));
  v.place(Vector{3.0f, 0.0f}, {}, test::leading_id(3));
  EXPECT_TRUE(v.seek_text("abc", 0).empty());
  EXPECT_EQ(embedder->calls, 0);
  // "abc" embeds to (3, 0): the record at 3 first, at distance 0.
  const std::vector<SearchResult> hits = v.seek_text("abc", 5);
  EXPECT_EQ(embedder->calls, 1);
  EXPECT_EQ(test::ids_of(hits), (std::vector<RecordID>{test::leading_id(3), test::leading_id(1)}));
  EXPECT_EQ(hits[0].distance, 0.0f);
  EXPECT_EQ(hits[1].distance, 2.0f);
}

TEST(TextMessages, EachConfigurationGetsItsText) {
  const std::string none =
      "text embedder is not configured. Configure a local text embedder first, or use "
      "vector-first APIs such as place() and seek().";
  const std::string rehydrate =
      "text embedder is not configured. Configure a local text embedder or reopen with "
      "automatic text embedding enabled, or use vector-first APIs such as place() and seek().";
  const std::string expects =
      "text embedder is not configured. This database expects 'p/m' but it cannot be "
      "rehydrated automatically. Reopen with a matching embedder, configure a local embedder, "
      "or use vector-first APIs such as place() and seek().";

  Config plain;
  plain.dimension = 4;
  Config pending = plain;
  pending.local_text_embedder = LocalTextEmbedderOptions{};
  Config stored_builtin = plain;
  stored_builtin.text_embedder_info = TextEmbedderInfo{};
  stored_builtin.text_embedder_info->rehydratable = true;
  Config stored_external = plain;
  stored_external.text_embedder_info = TextEmbedderInfo{};
  stored_external.text_embedder_info->provider = "p";
  stored_external.text_embedder_info->model = "m";
  // Pending options win over a stored description.
  Config both = stored_external;
  both.local_text_embedder = LocalTextEmbedderOptions{};

  const struct {
    const Config& config;
    const std::string& expected;
  } cases[] = {{plain, none},
               {pending, rehydrate},
               {stored_builtin, rehydrate},
               {stored_external, expects},
               {both, rehydrate}};
  for (const auto& c : cases) EXPECT_EQ(text_embedder_missing_message(c.config), c.expected);
}

TEST(TextWords, SplitOnEveryByteButAsciiLettersAndDigits) {
  using W = std::vector<std::string>;
  EXPECT_EQ(tokenize_words("Hello, WORLD-42!"), (W{"hello", "world", "42"}));
  EXPECT_EQ(tokenize_words("caf\xC3\xA9 na\xC3\xAFve"), (W{"caf", "na", "ve"}));
  EXPECT_EQ(tokenize_words("cat cat  dog"), (W{"cat", "cat", "dog"}));
  EXPECT_EQ(tokenize_words(" ,.;"), W{});
  EXPECT_EQ(tokenize_words(""), W{});
}

// Records on a line, one coordinate each: under euclidean the distance from
// the origin is the coordinate itself, exactly.
class Hybrid : public ::testing::Test {
 protected:
  struct Row {
    std::uint8_t id;
    float x;
    std::optional<std::string> document;
  };

  void fill(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      std::optional<DocumentAttachment> doc;
      if (r.document) doc = DocumentAttachment{*r.document, "", "text/plain"};
      vault.place(Vector{r.x}, {}, test::leading_id(r.id), doc);
    }
  }

  Vault vault{"h", test::vault_config(1)};
  const Vector origin{0.0f};
};

TEST_F(Hybrid, FusedScoresMatchAHandComputation) {
  // Q = {cat, dog, bird, fish}; alpha 0.5: score = x / 2 + (1 - overlap) / 2.
  fill({{1, 0.25f, "cat"},                 // overlap 1/4: 0.125 + 0.375
        {2, 0.5f, "dog bird fish cat!"},   // overlap 1:   0.25 + 0
        {3, 0.75f, std::nullopt},          // no document: 0.375 + 0.5
        {4, 1.5f, "fish and chips"},       // overlap 1/4: 0.75 + 0.375
        {5, 0.125f, "nothing here"},       // overlap 0:   0.0625 + 0.5
        {6, 2.0f, "CAT dog"},              // overlap 1/2: 1 + 0.25
        {7, 0.2f, "cats dog, bird"}});     // overlap 2/4: the worked example 0.35
  const std::vector<SearchResult> hits =
      vault.seek_hybrid(origin, "Cat, dog; BIRD fish cat", 7, Filter{}, std::nullopt, 0.5f);
  const std::vector<std::pair<std::uint8_t, float>> expected = {
      {2, 0.25f}, {7, 0.35f}, {1, 0.5f}, {5, 0.5625f}, {3, 0.875f}, {4, 1.125f}, {6, 1.25f}};
  ASSERT_EQ(hits.size(), expected.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].id, test::leading_id(expected[i].first)) << i;
    EXPECT_EQ(hits[i].distance, expected[i].second) << i;
  }
  // The k smallest of the 5k nearest: B is third by vector distance.
  EXPECT_EQ(test::ids_of(vault.seek_hybrid(origin, "cat dog bird fish", 1, Filter{},
                                           std::nullopt, 0.5f)),
            (std::vector<RecordID>{test::leading_id(2)}));
}

TEST_F(Hybrid, AlphaOneRanksByOverlapAloneWithinTheOversampledHits) {
  // Five near records holding one of four words, a sixth far one holding all.
  fill({{1, 0.1f, "a"}, {2, 0.2f, "a"}, {3, 0.3f, "a"}, {4, 0.4f, "a"}, {5, 0.5f, std::nullopt},
        {6, 9.0f, "a b c d"}});
  const std::vector<SearchResult> two =
      vault.seek_hybrid(origin, "a b c d", 2, Filter{}, std::nullopt, 1.0f);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, test::leading_id(6));
  EXPECT_EQ(two[0].distance, 0.0f);
  EXPECT_EQ(two[1].distance, 0.75f);
  // k = 1 looks at the 5 nearest only: the far record is not among them.
  const std::vector<SearchResult> one =
      vault.seek_hybrid(origin, "a b c d", 1, Filter{}, std::nullopt, 1.0f);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one[0].id, test::leading_id(6));
  EXPECT_EQ(one[0].distance, 0.75f);
  // Above 1 counts as 1; the record without a document scores 1.
  const std::vector<SearchResult> all =
      vault.seek_hybrid(origin, "a b c d", 6, Filter{}, std::nullopt, 1.0f);
  EXPECT_EQ(vault.seek_hybrid(origin, "a b c d", 6, Filter{}, std::nullopt, 2.0f), all);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back().id, test::leading_id(5));
  EXPECT_EQ(all.back().distance, 1.0f);
}

TEST_F(Hybrid, NoTextWeightIsAPlainSeek) {
  fill({{1, 0.5f, "x"}, {2, 0.25f, std::nullopt}, {3, 1.0f, "y z"}});
  const Filter some;
  for (const std::optional<float> threshold : {std::optional<float>{}, std::optional<float>{0.6f}}) {
    const std::vector<SearchResult> plain = vault.seek(origin, 2, some, threshold);
    EXPECT_EQ(vault.seek_hybrid(origin, "x y", 2, some, threshold, 0.0f), plain);
    EXPECT_EQ(vault.seek_hybrid(origin, "x y", 2, some, threshold, -0.5f), plain);
    EXPECT_EQ(vault.seek_hybrid(origin, "", 2, some, threshold, 0.7f), plain);
  }
  // k = 0 and an empty vault look at nothing, not even the vector.
  EXPECT_TRUE(vault.seek_hybrid(Vector{1.0f, 2.0f}, "x", 0, Filter{}, std::nullopt, 0.5f).empty());
  Vault empty("e", test::vault_config(1));
  EXPECT_TRUE(empty.seek_hybrid(Vector{1.0f, 2.0f}, "x", 3, Filter{}, std::nullopt, 0.5f).empty());
  EXPECT_THROW(vault.seek_hybrid(Vector{1.0f, 2.0f}, "x", 1, Filter{}, std::nullopt, 0.5f),
               DimensionMismatch);
}

TEST_F(Hybrid, WordlessQueriesAndRepeatedWords) {
  fill({{1, 0.5f, "cat"}, {2, 1.0f, "cat and dog"}});
  // Punctuation only: every documented hit has overlap 0.
  const std::vector<SearchResult> none =
      vault.seek_hybrid(origin, "?!", 2, Filter{}, std::nullopt, 0.25f);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].distance, std::fmaf(0.75f, 0.5f, 0.25f));
  EXPECT_EQ(none[1].distance, std::fmaf(0.75f, 1.0f, 0.25f));
  // "cat cat dog" has two distinct words; "cat" holds one of them.
  const std::vector<SearchResult> rep =
      vault.seek_hybrid(origin, "cat cat dog", 2, Filter{}, std::nullopt, 1.0f);
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_EQ(rep[0].id, test::leading_id(2));
  EXPECT_EQ(rep[0].distance, 0.0f);
  EXPECT_EQ(rep[1].distance, 0.5f);
}

TEST_F(Hybrid, NanAlphaGivesTheNearestHitsOnceEachWithNanScores) {
  fill({{1, 0.5f, "a"}, {2, 0.25f, std::nullopt}, {3, 1.0f, "a b"}, {4, 2.0f, "b"},
        {5, 0.75f, "c"}});
  const std::vector<SearchResult> hits =
      vault.seek_hybrid(origin, "a b", 3, Filter{}, std::nullopt, std::nanf(""));
  EXPECT_EQ(test::ids_of(hits), test::ids_of(vault.seek(origin, 3)));
  for (const SearchResult& h : hits) EXPECT_TRUE(std::isnan(h.distance));
}

TEST_F(Text, AFailingEmbedderOrABadVectorLeavesVaultAndLogUntouched) {
  const std::string log = dir.file("wal.log");
  WAL wal(log, true);
  const struct {
    std::function<Vector(std::string_view)> fn;
    std::string expected;
  } cases[] = {
      {[](std::string_view) -> Vector { throw std::runtime_error("embedder down"); },
       "<other exception: embedder down>"},
      {[](std::string_view) { return Vector{1.0f, 2.0f, 3.0f}; },
       "vector dimension does not match vault"},
      {[](std::string_view) { return Vector{std::nanf(""), 0.0f}; }, "vector contains NaN or Inf"},
  };
  for (const auto& c : cases) {
    Vault v("v", with_embedder(test::vault_config(2), std::make_shared<FakeEmbedder>(c.fn)));
    v.set_wal(&wal);
    EXPECT_EQ(message_of<TulvoError>([&] { v.place_document("text", {}, test::leading_id(1)); }),
              c.expected);
    EXPECT_EQ(v.info().count, 0u);
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
  }
}

// In a child with an alarm, so that a vault lock held around the embedder
// (which would deadlock the embedder's own exclusive write) fails the test
// instead of hanging it.
TEST_F(Text, TheEmbedderRunsWithNoVaultLockHeld) {
  const int code = test::in_child([] {
    ::alarm(20);
    Vault* target = nullptr;
    auto embedder = std::make_shared<FakeEmbedder>([&target](std::string_view) {
      target->set_read_only(false);  // takes the vault's exclusive lock
      return Vector{1.0f, 0.0f};
    });
    Vault v("v", with_embedder(test::vault_config(2), embedder));
    target = &v;
    v.place_document("doc", {});
    const std::vector<SearchResult> hits = v.seek_text("doc", 1);
    return hits.size() == 1 && embedder->calls == 2 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tulvo

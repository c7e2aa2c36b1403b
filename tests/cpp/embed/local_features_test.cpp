// Tokenizer and feature list of the built-in embedder, and the equivalence of
// the streamed accumulation with hashing the feature strings one by one.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "tulvo/embed.hpp"

namespace tulvo {
namespace {

using Strings = std::vector<std::string>;

// The fields are filled by position, so this list must follow the member order of
// LocalEmbedderParams. The spec's model and revision strings play no part in feature extraction
// and are dropped.
LocalEmbedderParams params_of(const LocalModelSpec& spec, std::uint16_t dimension) {
  return {dimension, spec.seed, spec.min_n, spec.max_n, spec.probes, spec.bigrams};
}

// Tokens are maximal runs of ASCII letters and digits, with letters lowered. Bytes from 0x80 up
// separate tokens just as punctuation does, so a UTF-8 letter inside a word splits it:
// "na\xc3\xafve" gives "na" and "ve". Repeated words stay separate tokens, and text without a word
// byte gives an empty list.
TEST(LocalTokenizer, SplitsOnEveryNonAlphanumericAsciiByte) {
  struct Case {
    std::string text;
    Strings tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"   ,.;!?-_", {}},
      {"\x80\xff\xc3\xa9", {}},
      {"Hello, World!", {"hello", "world"}},
      {"hello world", {"hello", "world"}},
      {"ab-cd", {"ab", "cd"}},
      {"ab_cd", {"ab", "cd"}},  // '_' is no word byte
      {"caf\xc3\xa9", {"caf"}},
      {"na\xc3\xafve", {"na", "ve"}},
      {"MiXeD42 x9Y", {"mixed42", "x9y"}},
      {"  lead and trail  ", {"lead", "and", "trail"}},
      {"tab\tnew\nline", {"tab", "new", "line"}},
      {"@[`{", {}},  // the neighbours of the letter and digit ranges
      {"/09:AZ@", {"09", "az"}},
      {"red red red", {"red", "red", "red"}},
      {std::string("a\0b", 3), {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::tokenize_local_text(c.text), c.tokens) << c.text;
  }
}

// N-grams are cut from the token wrapped as "^token$", shortest length first and left to right
// within a length. "^a$" has three bytes, so it holds one 3-gram and nothing longer. "^hello$" has
// seven, which gives 5 + 4 + 3 grams of lengths 3 to 5, after the bare token.
TEST(LocalFeatures, OneLetterAndFiveLetterTokensUnderDefault) {
  const auto p = params_of(find_local_model("default", "v1"), 8);
  EXPECT_EQ(detail::local_text_features({"a"}, p), (Strings{"a", "^a$"}));
  EXPECT_EQ(detail::local_text_features({"hello"}, p),
            (Strings{"hello", "^he", "hel", "ell", "llo", "lo$", "^hel", "hell", "ello", "llo$",
                     "^hell", "hello", "ello$"}));
}

// A pair is emitted right after its first token and before that token's n-grams. "red" appears
// twice in the list because the bare token and the middle 3-gram of "^red$" are separate features
// with the same text.
TEST(LocalFeatures, PairsFollowEachTokenButTheLast) {
  const auto p = params_of(find_local_model("default", "v1"), 8);
  EXPECT_EQ(detail::local_text_features(detail::tokenize_local_text("red apple"), p),
            (Strings{"red", "red_apple", "^re", "red", "ed$", "^red", "red$", "^red$",
                     "apple", "^ap", "app", "ppl", "ple", "le$", "^app", "appl", "pple",
                     "ple$", "^appl", "apple", "pple$"}));
}

TEST(LocalFeatures, CompactStopsAtFourGramsAndRepeatsAreKept) {
  const auto p = params_of(find_local_model("compact", "v1"), 8);
  EXPECT_EQ(detail::local_text_features({"ab", "ab"}, p),
            (Strings{"ab", "ab_ab", "^ab", "ab$", "^ab$", "ab", "^ab", "ab$", "^ab$"}));
}

TEST(LocalFeatures, ParameterEdges) {
  // Positional again: dimension 8, seed 0, min_n 4, max_n 3, one probe, no pairs. Whole tokens are
  // still emitted when the n-gram range is empty.
  LocalEmbedderParams p{8, 0, 4, 3, 1, false};  // min_n above max_n: no n-grams
  EXPECT_EQ(detail::local_text_features({"abc", "d"}, p), (Strings{"abc", "d"}));
  p.min_n = 0;
  p.max_n = 1;  // the empty gram at every start 0..3 of "^x$", then the bytes
  EXPECT_EQ(detail::local_text_features({"x"}, p),
            (Strings{"x", "", "", "", "", "^", "x", "$"}));
}

// Reference: hash every feature string in order.
std::vector<float> reference_embedding(std::string_view text, const LocalEmbedderParams& p) {
  std::vector<float> out(p.dimension, 0.0f);
  // Features are added in list order, since float sums can depend on the order of addition and the
  // results are compared bit for bit.
  for (const auto& f : detail::local_text_features(detail::tokenize_local_text(text), p)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(f.data());
    detail::add_local_feature(fnv1a_64({bytes, f.size()}), p, out);
  }
  return out;
}

std::vector<float> streamed_embedding(std::string_view text, const LocalEmbedderParams& p) {
  // The accumulator writes into the caller's vector, which is therefore sized to the dimension and
  // zeroed first, just as in the reference.
  std::vector<float> out(p.dimension, 0.0f);
  detail::accumulate_local_embedding(text, p, out);
  return out;
}

// Comparing bit patterns is stricter than comparing floats: 0.0f and -0.0f count as different, and
// a NaN equals an identical NaN.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

TEST(LocalFeatures, StreamedAccumulationEqualsFeatureByFeatureHashing) {
  // The fixed seed and the plain remainders below give the same texts on every standard library.
  // The output of std::uniform_int_distribution is not specified, so it could differ between them.
  std::mt19937_64 rng(12345);
  // Characters are drawn byte by byte, so the two bytes of the UTF-8 letter also turn up alone or
  // in the wrong order.
  const std::string alphabet = "abcXYZ019 ,.-\xc3\xa9\t";
  std::vector<LocalEmbedderParams> param_sets;
  for (const auto& spec : local_model_registry()) {
    // These run from a single slot, where every feature lands together, to 65535, the largest
    // value of the 16-bit field, with powers of two and other sizes between.
    for (std::uint16_t dim : {1, 2, 7, 384, 1000, 4096, 65535}) {
      param_sets.push_back(params_of(spec, dim));
    }
  }
  // Empty n-grams are included here and pairs are off. The next set has min_n above max_n, so it
  // leaves only tokens and pairs.
  param_sets.push_back({16, 99, 0, 2, 3, false});
  param_sets.push_back({16, 99, 5, 2, 1, true});
  param_sets.push_back({16, 99, 1, 9, 0, true});  // no probes: all zeros
  for (int round = 0; round < 40; ++round) {
    std::string text;
    // Lengths run from 0 to 119, so empty text can occur as well.
    const auto len = static_cast<std::size_t>(rng() % 120);
    for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    for (const auto& p : param_sets) {
      ASSERT_EQ(bits(streamed_embedding(text, p)), bits(reference_embedding(text, p)))
          << "text '" << text << "' dim " << p.dimension << " min " << int(p.min_n);
    }
  }
}

}  // namespace
}  // namespace tulvo

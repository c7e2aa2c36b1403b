// Tokenization, feature hashing and accumulation of the built-in embedder.
//
// The result is a contract: features are applied in list order and, within a
// feature, probes in increasing k, each as one float32 addition. Float
// addition is not associative, so any reordering changes stored vectors.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tulvo/embed.hpp"

namespace tulvo::detail {
namespace {

constexpr std::uint64_t kProbeIncrement = 0x9e3779b97f4a7c15ULL;

__extension__ typedef unsigned __int128 u128;

// z % d by multiplication (Lemire, Kaser and Kurz, "Faster remainder by
// direct computation"): with 128 fractional bits the result is exact for
// every 64-bit z and divisor, so it is interchangeable with `%`; a 64-bit
// division per probe would otherwise dominate the hashing.
class FastModulo {
 public:
  explicit FastModulo(std::uint64_t d) noexcept : m_(~u128{0} / d + 1), d_(d) {}
  std::uint64_t operator()(std::uint64_t z) const noexcept {
    const u128 low = m_ * z;  // fractional part of z / d, modulo 2^128
    const u128 bottom = (static_cast<u128>(static_cast<std::uint64_t>(low)) * d_) >> 64;
    const u128 top = static_cast<u128>(static_cast<std::uint64_t>(low >> 64)) * d_;
    return static_cast<std::uint64_t>((bottom + top) >> 64);
  }

 private:
  u128 m_;
  std::uint64_t d_;
};

inline std::uint64_t mix_probe(std::uint64_t s) noexcept {
  std::uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline bool is_word_byte(unsigned char b) noexcept {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

inline unsigned char lower(unsigned char b) noexcept {
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

inline std::uint64_t fnv_step(std::uint64_t h, unsigned char b) noexcept {
  h ^= b;
  h *= kFnvPrime;
  return h;
}

inline std::uint64_t fnv_bytes(std::string_view bytes,
                               std::uint64_t h = kFnvOffsetBasis) noexcept {
  for (char c : bytes) h = fnv_step(h, static_cast<unsigned char>(c));
  return h;
}

// The words of a text as spans of one buffer of lower-cased bytes, so that
// tokenizing costs one allocation however many words there are.
struct TokenSpan {
  std::size_t begin;
  std::size_t size;
};

void split_words(std::string_view text, std::string& bytes, std::vector<TokenSpan>& spans) {
  bytes.clear();
  spans.clear();
  bytes.reserve(text.size());
  std::size_t start = 0;
  bool in_word = false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (is_word_byte(b)) {
      if (!in_word) {
        start = bytes.size();
        in_word = true;
      }
      bytes.push_back(static_cast<char>(lower(b)));
    } else if (in_word) {
      spans.push_back({start, bytes.size() - start});
      in_word = false;
    }
  }
  if (in_word) spans.push_back({start, bytes.size() - start});
}

}  // namespace

std::vector<std::string> tokenize_local_text(std::string_view text) {
  std::string bytes;
  std::vector<TokenSpan> spans;
  split_words(text, bytes, spans);
  std::vector<std::string> tokens;
  tokens.reserve(spans.size());
  for (const auto& s : spans) tokens.emplace_back(bytes, s.begin, s.size);
  return tokens;
}

std::vector<std::string> local_text_features(const std::vector<std::string>& tokens,
                                             const LocalEmbedderParams& params) {
  std::vector<std::string> features;
  features.reserve(tokens.size() * 4);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    features.push_back(t);
    if (params.bigrams && i + 1 < tokens.size()) features.push_back(t + "_" + tokens[i + 1]);
    const std::string m = "^" + t + "$";
    for (unsigned n = params.min_n; n <= params.max_n; ++n) {
      for (std::size_t p = 0; p + n <= m.size(); ++p) features.push_back(m.substr(p, n));
    }
  }
  return features;
}

void add_local_feature(std::uint64_t feature_hash, const LocalEmbedderParams& params,
                       std::span<float> out) noexcept {
  if (params.dimension == 0 || out.size() < params.dimension) return;
  std::uint64_t s = feature_hash ^ params.seed;
  for (unsigned k = 1; k <= params.probes; ++k) {
    s += kProbeIncrement;
    const std::uint64_t z = mix_probe(s);
    const std::size_t index = static_cast<std::size_t>(z % params.dimension);
    // The quotient is a float32 division; -1/k equals -(1/k) exactly.
    const float weight = 1.0f / static_cast<float>(k);
    out[index] += (z >> 63) != 0 ? weight : -weight;
  }
}

namespace {

// add_local_feature with the modulo by multiplication and the probe weights
// computed once per text; the same float additions in the same order.
class FeatureAdder {
 public:
  FeatureAdder(const LocalEmbedderParams& params, std::span<float> out)
      : seed_(params.seed), probes_(params.probes), modulo_(params.dimension), out_(out.data()) {
    for (unsigned k = 1; k <= probes_; ++k) weights_[k] = 1.0f / static_cast<float>(k);
  }
  void operator()(std::uint64_t feature_hash) const noexcept {
    std::uint64_t s = feature_hash ^ seed_;
    for (unsigned k = 1; k <= probes_; ++k) {
      s += kProbeIncrement;
      const std::uint64_t z = mix_probe(s);
      const float w = weights_[k];
      out_[modulo_(z)] += (z >> 63) != 0 ? w : -w;
    }
  }

 private:
  std::uint64_t seed_;
  unsigned probes_;
  FastModulo modulo_;
  float* out_;
  float weights_[256] = {};
};

}  // namespace

void accumulate_local_embedding(std::string_view text, const LocalEmbedderParams& params,
                                std::span<float> out) {
  if (params.dimension == 0 || out.size() < params.dimension) return;
  const FeatureAdder add(params, out);
  std::string bytes;
  std::vector<TokenSpan> spans;
  split_words(text, bytes, spans);
  if (spans.empty()) return;

  // n-gram hashes of one marked token, row (n - min_n), column start p: all
  // n-grams starting at p share one FNV pass, then they are applied in the
  // list order (n outer, p inner).
  std::string marked;
  std::vector<std::uint64_t> grams;
  const unsigned min_n = params.min_n;
  const unsigned max_n = params.max_n;
  const bool has_grams = min_n <= max_n;
  const std::size_t rows = has_grams ? max_n - min_n + 1 : 0;

  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::string_view token(bytes.data() + spans[i].begin, spans[i].size);
    const std::uint64_t token_hash = fnv_bytes(token);
    add(token_hash);

    if (params.bigrams && i + 1 < spans.size()) {
      const std::string_view next(bytes.data() + spans[i + 1].begin, spans[i + 1].size);
      add(fnv_bytes(next, fnv_step(token_hash, '_')));
    }

    if (!has_grams) continue;
    marked.assign(1, '^');
    marked.append(token);
    marked.push_back('$');
    const std::size_t len = marked.size();
    const std::size_t row = len + 1;  // starts 0..len (len only for n = 0)
    grams.resize(rows * row);
    for (std::size_t p = 0; p <= len; ++p) {
      std::uint64_t h = kFnvOffsetBasis;
      if (min_n == 0) grams[p] = h;
      for (unsigned n = 1; n <= max_n && p + n <= len; ++n) {
        h = fnv_step(h, static_cast<unsigned char>(marked[p + n - 1]));
        if (n >= min_n) grams[(n - min_n) * row + p] = h;
      }
    }
    for (unsigned n = min_n; n <= max_n && n <= len; ++n) {
      const std::uint64_t* line = grams.data() + (n - min_n) * row;
      for (std::size_t p = 0; p + n <= len; ++p) add(line[p]);
    }
  }
}

}  // namespace tulvo::detail

// The text operations of a vault: placing a document through the database's
// text embedder, seeking by text, and hybrid seek, which re-ranks vector hits
// by the share of the query's words that each hit's document holds.
//
// The embedder runs before any vault lock is taken: a caller-supplied
// embedder may block on another lock (the Python one takes the interpreter
// lock), and it must never wait while this thread holds a vault. The vault's
// text-embedder fields are fixed when the vault is built, so reading them
// needs no lock.
#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include "top_k.hpp"
#include "tulvo/embed.hpp"
#include "tulvo/storage.hpp"

namespace tulvo {

using SharedHold = std::shared_lock<detail::FairSharedMutex>;

namespace {

// Hybrid seek scores this many vector hits per requested result.
constexpr std::uint64_t kHybridOversample = 5;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

EmbeddingLineage lineage_of(const TextEmbedderPort& embedder) {
  const TextEmbedderInfo info = describe_text_embedder(embedder, false);
  EmbeddingLineage lineage;
  lineage.provider = info.provider;
  lineage.model = info.model;
  lineage.revision = info.revision;
  if (!info.backend.empty()) lineage.attributes["backend"] = PayloadValue(info.backend);
  if (!info.fingerprint.empty()) {
    lineage.attributes["fingerprint"] = PayloadValue(info.fingerprint);
  }
  return lineage;
}

// The distinct words of a query text, and the share of them a document holds.
class QueryWords {
 public:
  explicit QueryWords(std::string_view text) : words_(tokenize_words(text)) {
    std::sort(words_.begin(), words_.end());
    words_.erase(std::unique(words_.begin(), words_.end()), words_.end());
  }

  // |Q ∩ D| / |Q| over distinct words, in 32-bit floats; 0 when either side
  // has no word.
  float overlap(std::string_view document) const {
    if (words_.empty()) return 0.0f;
    std::vector<bool> seen(words_.size(), false);
    std::size_t shared = 0;
    for (const std::string& w : tokenize_words(document)) {
      const auto it = std::lower_bound(words_.begin(), words_.end(), w);
      if (it == words_.end() || *it != w) continue;
      const auto i = static_cast<std::size_t>(it - words_.begin());
      if (!seen[i]) {
        seen[i] = true;
        ++shared;
      }
    }
    return static_cast<float>(shared) / static_cast<float>(words_.size());
  }

 private:
  std::vector<std::string> words_;  // sorted, distinct
};

}  // namespace

RecordID Vault::place_document(std::string text, Payload data, std::optional<RecordID> id,
                               std::optional<ChunkInfo> chunk,
                               std::optional<EmbeddingLineage> lineage) {
  const std::shared_ptr<TextEmbedderPort> embedder = config_.text_embedder;
  if (!embedder) throw ConfigError(text_embedder_missing_message(config_));
  const RecordID record_id = id ? *id : RecordID::generate();
  if (!chunk) {
    chunk = ChunkInfo{record_id.to_string(), 0, 0, 0};
  } else if (chunk->document_key.empty()) {
    chunk->document_key = record_id.to_string();
  }
  if (!lineage) lineage = lineage_of(*embedder);
  // No lock is held here; place takes the exclusive one and checks the
  // embedder's output like any other vector.
  const Vector vector = embedder->embed(text);
  const DocumentAttachment document{std::move(text), "", "text/plain"};
  return place(vector, std::move(data), record_id, document, chunk, lineage);
}

std::vector<SearchResult> Vault::seek_text(std::string_view text, std::uint64_t k,
                                           const Filter& filter,
                                           std::optional<float> max_distance) const {
  detail::check_max_distance(max_distance);  // before the text is embedded
  const std::shared_ptr<TextEmbedderPort> embedder = config_.text_embedder;
  if (!embedder) throw ConfigError(text_embedder_missing_message(config_));
  if (k == 0) return {};
  const Vector vector = embedder->embed(text);
  return seek(vector, k, filter, max_distance);
}

std::vector<SearchResult> Vault::seek_hybrid(const Vector& vector, std::string_view text,
                                             std::uint64_t k, const Filter& filter,
                                             std::optional<float> max_distance,
                                             float alpha) const {
  detail::check_max_distance(max_distance);
  SharedHold hold(mutex_);
  if (k == 0 || records_.empty()) return {};
  if (alpha < 0.0f || text.empty() || alpha == 0.0f) {
    return seek_locked(vector, k, filter, max_distance);
  }
  if (alpha > 1.0f) alpha = 1.0f;
  const std::uint64_t n = records_.size();
  std::vector<SearchResult> hits =
      seek_locked(vector, std::min(n, saturating_mul(kHybridOversample, k)), filter, max_distance);
  const QueryWords query(text);
  for (SearchResult& hit : hits) {
    // A hit carries a copy of its record's document, taken under this hold.
    const float lexical =
        hit.document ? (1.0f - query.overlap(hit.document->text)) * alpha : alpha;
    hit.distance = std::fmaf(1.0f - alpha, hit.distance, lexical);
  }
  // NaN scores (a NaN alpha makes every score NaN, a NaN vector distance
  // one) sort after every number and tie with each other; the stable sort
  // keeps tied hits in vector-distance order.
  std::stable_sort(hits.begin(), hits.end(), [](const SearchResult& a, const SearchResult& b) {
    return detail::nan_last_less(a.distance, b.distance);
  });
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

std::vector<std::string> tokenize_words(std::string_view text) {
  // The same words the built-in embedder hashes: ASCII letters lower-cased
  // and digits, every other byte a separator.
  return detail::tokenize_local_text(text);
}

std::string text_embedder_missing_message(const Config& config) {
  std::optional<TextEmbedderInfo> description;
  if (config.local_text_embedder) {
    description = describe_local_text_embedder(*config.local_text_embedder, config.dimension,
                                               false);
  } else if (config.text_embedder_info) {
    description = config.text_embedder_info;
  }
  const std::string head = "text embedder is not configured.";
  if (!description) {
    return head +
           " Configure a local text embedder first, or use vector-first APIs such as place() "
           "and seek().";
  }
  if (description->rehydratable) {
    return head +
           " Configure a local text embedder or reopen with automatic text embedding enabled, "
           "or use vector-first APIs such as place() and seek().";
  }
  return head + " This database expects '" + description->provider + "/" + description->model +
         "' but it cannot be rehydrated automatically. Reopen with a matching embedder, "
         "configure a local embedder, or use vector-first APIs such as place() and seek().";
}

}  // namespace tulvo

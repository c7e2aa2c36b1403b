// Texts per second of the built-in embedder on 200-byte texts at dimension
// 384, through the streamed path that `embed` uses and through a reference
// that builds every feature string first (the plain reading of the
// algorithm), plus the threaded case to show embeds do not serialise.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tulvo/embed.hpp"

namespace {

namespace fs = std::filesystem;

// Joins randomly picked words and separators until a text holds at least the requested bytes, then
// cuts it to exactly that length. The fixed seed gives every run the same texts, so timings can be
// compared.
std::vector<std::string> make_texts(std::size_t count, std::size_t bytes) {
  static const char* words[] = {"vector", "database", "embedded", "local", "search", "Query",
                                "nearest", "neighbour", "graph", "index", "payload", "record",
                                "text", "hash", "model", "float", "the", "a", "of", "and",
                                "caf\xc3\xa9", "2024", "x86", "quantize", "filter", "metric"};
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    while (t.size() < bytes) {
      t += words[rng() % (sizeof words / sizeof *words)];
      t += (rng() % 7 == 0) ? ", " : " ";
    }
    // The loop ends at or past the target, so this only shortens. The cut may fall inside a word
    // or inside the two-byte character.
    t.resize(bytes);
    texts.push_back(std::move(t));
  }
  return texts;
}

// Built on the first call and shared afterwards. BM_Embed repeats the 200 in its byte count, so
// change both together.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = make_texts(256, 200);
  return t;
}

struct BenchDir {
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "tulvo-embed-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, hence the mutable string.
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~BenchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::shared_ptr<tulvo::LocalTextEmbedder> embedder(const std::string& model) {
  // One directory serves both models, each with its own file. It is constructed before the static
  // embedders in BM_Embed are, so it is destroyed after them.
  static BenchDir dir;
  tulvo::LocalTextEmbedderOptions o;
  o.model = model;
  o.dimension = 384;
  o.storage_path = (dir.path / (model + ".localembed")).string();
  return tulvo::make_local_text_embedder(o);
}

void BM_Embed(benchmark::State& state, const std::string& model) {
  // Both embedders are made on the first call, before timing starts, and all threads of the
  // four-thread run share them.
  static auto e_default = embedder("default");
  static auto e_compact = embedder("compact");
  const auto& e = model == "default" ? e_default : e_compact;
  const auto& t = texts();
  // Local to each thread, so every thread starts at text 0 and wraps after 256.
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(e->embed(t[i++ % t.size()]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200);
}

void BM_ReferenceFeatureStrings(benchmark::State& state) {
  const auto& spec = tulvo::find_local_model("default", "v1");
  // Dimension 384 and the default model's parameters match what embedder("default") is asked for.
  const tulvo::LocalEmbedderParams p{384, spec.seed, spec.min_n, spec.max_n, spec.probes,
                                     spec.bigrams};
  const auto& t = texts();
  std::size_t i = 0;
  for (auto _ : state) {
    // A fresh zeroed vector per text keeps features from carrying over; its allocation is part of
    // the measured time.
    std::vector<float> out(p.dimension, 0.0f);
    const auto features =
        tulvo::detail::local_text_features(tulvo::detail::tokenize_local_text(t[i++ % t.size()]), p);
    for (const auto& f : features) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(f.data());
      tulvo::detail::add_local_feature(tulvo::fnv1a_64({b, f.size()}), p, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Embed, default_384, std::string("default"));
BENCHMARK_CAPTURE(BM_Embed, compact_384, std::string("compact"));
// Wall time is the base for the rate here, so items per second is the combined throughput of the
// four threads.
BENCHMARK_CAPTURE(BM_Embed, default_384, std::string("default"))->Threads(4)->UseRealTime();
BENCHMARK(BM_ReferenceFeatureStrings);

// Open (recovery) time of a database on disk, beside the cost of building
// the same graph from scratch, and the text operations' rates.
//
//   BM_OpenFromSegments: 100,000 records of 384 floats, checkpointed into one
//   segment; a read-only open (loads the segment, builds the graph).
//   BM_OpenFromLog: the same records only in wal.log (no checkpoint); a
//   read-only open replays them.
//   BM_BuildGraph: the same records placed into a fresh graph vault without a
//   log: the floor that open cannot go below.
//   BM_ParseSegment / BM_ParseLog: reading the files alone, without placing
//   anything (goal: under 10% of BM_BuildGraph).
//   BM_PlaceDocument / BM_SeekText: documents of about 30 words through the
//   built-in embedder at 384 dimensions (items per second).
//
// The databases live under the system temporary directory, written once per
// run; each open is timed once (the graph build dominates and varies little).
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "directory_format.hpp"
#include "tulvo/storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tulvo;

constexpr std::uint16_t kDim = 384;
constexpr std::size_t kRecords = 100000;

fs::path scratch_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

Config bench_config() {
  Config c;
  c.dimension = kDim;
  c.metric = Metric::euclidean;
  c.index = IndexType::graph;
  c.durability = Durability::relaxed;  // the build is not what is measured
  c.auto_text_embedder = false;
  return c;
}

Config read_only_config() {
  Config c = bench_config();
  c.dimension = 0;
  c.access_mode = AccessMode::read_only;
  return c;
}

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> all = [] {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<Vector> out;
    out.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      Vector v(kDim);
      for (std::uint16_t d = 0; d < kDim; ++d) v[d] = g(rng);
      out.push_back(std::move(v));
    }
    return out;
  }();
  return all;
}

void fill(Vault& vault) {
  std::int64_t n = 0;
  for (const Vector& v : vectors()) vault.place(v, Payload{{"n", PayloadValue(n++)}});
}


// Two databases holding the same records, written straight through the file
// writers (no graph is built to make them): one with a segment, one with
// everything in its log. Removed at exit.
struct Databases {
  fs::path segments = scratch_dir("tulvo_openbench_seg");
  fs::path log = scratch_dir("tulvo_openbench_log");
  Databases() {
    const DatabaseIdentity identity{3, kDim, bench_config().metric, IndexType::graph};
    std::map<RecordID, Record> records;
    std::int64_t n = 0;
    for (const Vector& v : vectors()) {
      Record r;
      r.id = RecordID::generate();
      r.vector = v.values();
      r.data = Payload{{"n", PayloadValue(n++)}};
      records.emplace(r.id, std::move(r));
    }
    write_identity(segments / "IDENTITY", identity);
    fs::create_directories(segments / "segments");
    const std::string name = "v";
    const std::shared_ptr<const quant::Quantizer> none;
    write_segment(segments / "segments" / "vault_0_1.segment", VaultImage{name, none, records});
    write_manifest(segments / "tulvo.manifest", kDim, identity.metric,
                   {ManifestEntry{name, "vault_0_1.segment"}});

    write_identity(log / "IDENTITY", identity);
    WAL wal(log / "wal.log", false);
    for (const auto& [id, r] : records) {
      wal.append_insert(name, id, r.vector, r.data, std::nullopt, std::nullopt, std::nullopt);
    }
    wal.sync();
  }
  ~Databases() {
    std::error_code ec;
    fs::remove_all(segments, ec);
    fs::remove_all(log, ec);
  }
};

Databases& databases() {
  static Databases d;
  return d;
}

void open_read_only(benchmark::State& state, const fs::path& dir) {
  for (auto _ : state) {
    auto db = open(dir.string(), read_only_config());
    benchmark::DoNotOptimize(db->vault("v").info().count);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(kRecords);
}

void BM_OpenFromSegments(benchmark::State& state) {
  open_read_only(state, databases().segments);
}
BENCHMARK(BM_OpenFromSegments)->Unit(benchmark::kSecond)->Iterations(1);

void BM_OpenFromLog(benchmark::State& state) { open_read_only(state, databases().log); }
BENCHMARK(BM_OpenFromLog)->Unit(benchmark::kSecond)->Iterations(1);

void BM_BuildGraph(benchmark::State& state) {
  vectors();
  for (auto _ : state) {
    auto vault = std::make_unique<Vault>("v", bench_config());
    fill(*vault);
    benchmark::DoNotOptimize(vault->info().count);
    state.PauseTiming();
    vault.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildGraph)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ParseSegment(benchmark::State& state) {
  const fs::path dir = databases().segments;
  for (auto _ : state) {
    for (const ManifestEntry& e : read_manifest(dir / "tulvo.manifest")) {
      benchmark::DoNotOptimize(read_segment(dir, e).records.size());
    }
  }
}
BENCHMARK(BM_ParseSegment)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseLog(benchmark::State& state) {
  const fs::path log = databases().log / "wal.log";
  for (auto _ : state) benchmark::DoNotOptimize(WAL::replay(log).size());
}
BENCHMARK(BM_ParseLog)->Unit(benchmark::kMillisecond)->Iterations(3);

// About thirty words drawn from a small vocabulary.
std::string sentence(std::mt19937& rng) {
  static const char* const words[] = {
      "vector", "index",  "graph", "search", "query", "record", "vault",  "text",
      "embed",  "recall", "near",  "far",    "fast",  "slow",   "durable", "log",
      "segment", "open",  "close", "write",  "read",  "apple",  "river",  "stone"};
  std::string s;
  for (int i = 0; i < 30; ++i) {
    if (i) s += ' ';
    s += words[rng() % (sizeof words / sizeof words[0])];
  }
  return s;
}

void BM_PlaceDocument(benchmark::State& state) {
  Config c = bench_config();
  c.auto_text_embedder = true;
  c.index = IndexType::exact;
  auto db = open(":memory:", c);
  Vault& vault = db->vault("t");
  std::mt19937 rng(3);
  for (auto _ : state) benchmark::DoNotOptimize(vault.place_document(sentence(rng), {}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlaceDocument)->Unit(benchmark::kMicrosecond);

void BM_SeekText(benchmark::State& state) {
  Config c = bench_config();
  c.auto_text_embedder = true;
  auto db = open(":memory:", c);
  Vault& vault = db->vault("t");
  std::mt19937 rng(5);
  for (int i = 0; i < 10000; ++i) vault.place_document(sentence(rng), {});
  for (auto _ : state) benchmark::DoNotOptimize(vault.seek_text(sentence(rng), 10));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeekText)->Unit(benchmark::kMicrosecond);

}  // namespace

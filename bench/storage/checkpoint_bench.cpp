// Checkpoint and commit costs of a database on disk.
//
//   BM_Checkpoint/<vaults>: 100,000 records of 384 floats (payload of three
//   fields), in one vault or spread over ten; time per checkpoint, bytes
//   written (counter bytes_written), and the process's resident-memory peak
//   above its level before the checkpoint (peak_extra_MB): the checkpoint
//   serialises from the live records, so the goal is no second copy of them
//   (the records alone are records_MB).
//   BM_Commit1000/<segmented>: one transaction of 1,000 places of 384 floats
//   at standard durability; counter syncs_per_commit (goal: one data flush).
//
// The database lives under the system temporary directory, so the flush cost
// is that file system's.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "tulvo/encoding.hpp"
#include "tulvo/storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tulvo;

constexpr std::uint16_t kDim = 384;
constexpr std::size_t kRecords = 100000;

fs::path scratch_dir() {
  std::string tmpl = (fs::temp_directory_path() / "tulvo_ckptbench_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

Config bench_config() {
  Config c;
  c.dimension = kDim;
  c.metric = Metric::euclidean;
  c.index = IndexType::exact;
  c.auto_text_embedder = false;
  return c;
}

std::unique_ptr<TulvoInstance> make_database(const fs::path& dir, const Config& config,
                                             bool with_log) {
  LockManager lock((dir / "LOCK").string(), LockMode::exclusive);
  auto db = std::make_unique<TulvoInstance>(dir.string(), config, true, std::move(lock));
  if (with_log) db->attach_wal(std::make_unique<WAL>(dir / "wal.log", true));
  return db;
}

Vector random_vector(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Vector v(kDim);
  for (std::size_t i = 0; i < kDim; ++i) v[i] = u(rng);
  return v;
}

Payload payload(std::size_t i) {
  return Payload{{"category", std::string(i % 2 ? "news" : "blog")},
                 {"rank", std::int64_t(i)},
                 {"score", double(i) * 0.5}};
}

// kB from a "Name:   123 kB" line of /proc/self/status.
double status_kb(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size());
  }
  return 0;
}

// Lets VmHWM start again from the current resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::uintmax_t bytes_on_disk(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

void BM_Checkpoint(benchmark::State& state) {
  const std::size_t vaults = static_cast<std::size_t>(state.range(0));
  const fs::path dir = scratch_dir();
  double peak_extra_mb = 0;
  {
    // No log: loading the records is not what is measured.
    auto db = make_database(dir, bench_config(), false);
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < kRecords; ++i) {
      db->vault("vault_" + std::to_string(i % vaults)).place(random_vector(rng), payload(i));
    }
    for (auto _ : state) {
      reset_peak();
      const double before = status_kb("VmRSS");
      db->checkpoint();
      peak_extra_mb = std::max(peak_extra_mb, (status_kb("VmHWM") - before) / 1024.0);
    }
    state.counters["bytes_written"] =
        benchmark::Counter(double(bytes_on_disk(dir / "segments") +
                                  fs::file_size(dir / "tulvo.manifest")));
    state.counters["peak_extra_MB"] = peak_extra_mb;
    state.counters["records_MB"] = double(kRecords * kDim * sizeof(float)) / (1024.0 * 1024.0);
    db->abandon();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Checkpoint)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Commit1000(benchmark::State& state) {
  const fs::path dir = scratch_dir();
  {
    auto db = make_database(dir, bench_config(), true);
    std::mt19937 rng(11);
    std::vector<Vector> vectors;
    std::vector<RecordID> ids;
    for (std::size_t i = 0; i < 1000; ++i) {
      vectors.push_back(random_vector(rng));
      ids.push_back(RecordID::generate());
    }
    std::uint64_t syncs = 0;
    for (auto _ : state) {
      state.PauseTiming();
      Transaction txn = db->begin_transaction();
      for (std::size_t i = 0; i < vectors.size(); ++i) {
        // The same ids every time: the vaults stay at 1,000 records.
        TransactionVault{&txn, i % 2 ? "a" : "b"}.place(vectors[i], payload(i), ids[i]);
      }
      const std::uint64_t before = detail::sync_probe().sync_calls.load();
      state.ResumeTiming();
      txn.commit();
      state.PauseTiming();
      syncs += detail::sync_probe().sync_calls.load() - before;
      db->checkpoint();  // keeps the log from growing without end
      state.ResumeTiming();
    }
    state.counters["syncs_per_commit"] = double(syncs) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * 1000);
    db->abandon();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Commit1000)->Unit(benchmark::kMillisecond);

}  // namespace

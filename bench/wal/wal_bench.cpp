// Log throughput: appends of a 384-float record with and without the data
// flush, replay of a log file in MB/s (file read once, parsed from memory),
// and the checksum alone.
//
//   bench_wal_wal_bench --benchmark_filter=. [--benchmark_min_time=1s]
// TULVO_BENCH_DIR is not read; the log lives under the system temporary
// directory, so the flush cost is that file system's.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "tulvo/wal.hpp"

namespace {

namespace fs = std::filesystem;
using tulvo::WAL;

fs::path scratch_dir() {
  std::string tmpl = (fs::temp_directory_path() / "tulvo_walbench_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::vector<float> make_vector(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

const tulvo::Payload kPayload{{"category", std::string("news")},
                              {"rank", std::int64_t{17}},
                              {"score", 0.75}};

void BM_AppendInsert384(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const fs::path dir = scratch_dir();
  const auto v = make_vector(384, 1);
  const tulvo::RecordID id = tulvo::RecordID::generate();
  {
    WAL wal(dir / "wal.log", sync);
    std::size_t since_reset = 0;
    for (auto _ : state) {
      wal.append_insert("bench", id, v, kPayload, std::nullopt, std::nullopt, std::nullopt);
      if (++since_reset == 20000) {  // keep the file small; not timed
        state.PauseTiming();
        wal.reset();
        since_reset = 0;
        state.ResumeTiming();
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_AppendInsert384)->ArgName("sync")->Arg(0)->Arg(1)->UseRealTime();

// A log of `records` inserts of 384 floats (about 1.6 KiB each).
fs::path make_log(const fs::path& dir, std::size_t records) {
  const fs::path path = dir / "wal.log";
  WAL wal(path, false);
  for (std::size_t i = 0; i < records; ++i) {
    const auto v = make_vector(384, unsigned(i));
    wal.append_insert("bench", tulvo::RecordID::generate(), v, kPayload, std::nullopt,
                      std::nullopt, std::nullopt);
  }
  return path;
}

void BM_ReplayFile(benchmark::State& state) {
  const fs::path dir = scratch_dir();
  const fs::path path = make_log(dir, std::size_t(state.range(0)));
  const auto size = fs::file_size(path);
  for (auto _ : state) {
    auto entries = WAL::replay(path);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * size));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_ReplayFile)->ArgName("records")->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_Crc32c(benchmark::State& state) {
  const bool hw = state.range(0) != 0;
  std::vector<std::uint8_t> buf(4096);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = std::uint8_t(i * 131);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hw ? tulvo::detail::crc32c(buf.data(), buf.size())
                                : tulvo::detail::crc32c_bytewise(buf.data(), buf.size()));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * buf.size()));
}
BENCHMARK(BM_Crc32c)->ArgName("fast")->Arg(0)->Arg(1);

}  // namespace

// Memory held by replay: a log of 1,000,000 erase records (and one with
// transaction windows) replayed once; reports the peak of live heap bytes
// during the call against the size of the entries it returns, and the
// replaying process's peak resident set.
//
//   bench_wal_replay_memory_bench [--benchmark_filter=.]
//
// Counters: log_MB (file size), entries_MB (the entries returned: their
// count times sizeof(Entry); erase entries own no heap), peak_heap_MB (most heap
// bytes live at once during replay, above what was live before it),
// peak_over_entries (their ratio), child_maxrss_MB (peak resident set of a
// forked process that only replays).
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tulvo/wal.hpp"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_allocation(std::size_t n) {
  const std::int64_t live = g_live.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

// Counting replacements of the plain forms; malloc_usable_size gives the
// size back at release, so sized and unsized deletes agree.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(malloc_usable_size(p));
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

namespace fs = std::filesystem;
using tulvo::WAL;

fs::path scratch_dir() {
  std::string tmpl = (fs::temp_directory_path() / "tulvo_walmem_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

tulvo::RecordID id_of(std::uint64_t i) {
  tulvo::RecordID id;
  for (int b = 0; b < 8; ++b) id.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return id;
}

// `records` erases in vault "v"; with `window` > 0, every `window` records
// are bracketed by a begin and a commit marker.
fs::path make_erase_log(const fs::path& dir, std::size_t records, std::size_t window) {
  const fs::path path = dir / "wal.log";
  WAL wal(path, false);
  for (std::size_t i = 0; i < records; ++i) {
    if (window != 0 && i % window == 0) wal.append_txn_begin();
    wal.append_erase("v", id_of(i));
    if (window != 0 && (i % window == window - 1 || i + 1 == records)) wal.append_txn_commit();
  }
  return path;
}

double mb(double bytes) { return bytes / (1024.0 * 1024.0); }

// Peak resident set (KiB) of a child that only replays `path`.
long child_maxrss_kib(const fs::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto entries = WAL::replay(path);
    ::_exit(entries.empty() ? 1 : 0);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  return usage.ru_maxrss;
}

void BM_ReplayEraseMemory(benchmark::State& state) {
  const std::size_t records = static_cast<std::size_t>(state.range(0));
  const std::size_t window = static_cast<std::size_t>(state.range(1));
  const fs::path dir = scratch_dir();
  const fs::path path = make_erase_log(dir, records, window);
  double entries_bytes = 0;
  double peak_bytes = 0;
  for (auto _ : state) {
    const std::int64_t before = g_live.load();
    g_peak.store(before);
    auto entries = WAL::replay(path);
    peak_bytes = static_cast<double>(g_peak.load() - before);
    entries_bytes = static_cast<double>(entries.size() * sizeof(WAL::Entry));
    benchmark::DoNotOptimize(entries.data());
    if (entries.size() != records) state.SkipWithError("wrong entry count");
  }
  state.counters["log_MB"] = mb(static_cast<double>(fs::file_size(path)));
  state.counters["entries_MB"] = mb(entries_bytes);
  state.counters["peak_heap_MB"] = mb(peak_bytes);
  state.counters["peak_over_entries"] = peak_bytes / entries_bytes;
  state.counters["child_maxrss_MB"] = static_cast<double>(child_maxrss_kib(path)) / 1024.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_ReplayEraseMemory)
    ->ArgNames({"records", "window"})
    ->Args({1000000, 0})
    ->Args({1000000, 1000})
    ->Args({1048577, 0})  // one past a power of two: the result vector's worst growth step
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

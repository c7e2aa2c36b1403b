// Vault costs on sentence-like 384-dimensional cosine records, the log in a
// scratch directory under the system temporary directory at standard
// durability (a data flush per log write):
//   1. writes: place one record at a time, then place_many batches of 10,000,
//      with the number of data flushes each took (from the sync probe);
//   2. seeks (top 10) at search widths 10 and 50 on the index path, beside
//      that vault's own graph searched directly with the same prepared
//      queries (the ratio is the cost of the path above the index); with
//      filters matching 10% and 1% (and one small enough for the metadata
//      candidates), and with a threshold (full scan); each figure the mean
//      over the queries of each one's fastest of R passes;
//   3. fairness: seek latency alone and while another thread places, and
//      place latency alone and while another thread seeks.
//
//   bench_storage_vault [--records N] [--single M] [--queries Q] [--rounds R]
//                       [--seeks-only]
// --seeks-only fills the vaults in memory and times only the seeks (for
// profiling the seek path).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "index/data.hpp"
#include "tulvo/encoding.hpp"
#include "tulvo/storage.hpp"
#include "vault_access.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using tulvo::Vault;
using tulvo::Vector;

constexpr std::size_t kDim = 384;
constexpr std::size_t kBatch = 10000;
constexpr std::size_t kTop = 10;

fs::path scratch_dir() {
  std::string tmpl = (fs::temp_directory_path() / "tulvo_vaultbench_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::uint64_t syncs() { return tulvo::detail::sync_probe().sync_calls.load(); }

tulvo::Config config(tulvo::IndexType index, std::size_t ef_search = 50) {
  tulvo::Config c;
  c.dimension = kDim;
  c.metric = tulvo::Metric::cosine;
  c.index = index;
  c.graph_params.ef_search = ef_search;
  return c;
}

Vector row(const std::vector<float>& data, std::size_t i) {
  return Vector(std::span<const float>(data.data() + i * kDim, kDim));
}

// 1% of the records share bucket 0 of 100; 0.1% are "rare".
tulvo::Payload payload(std::size_t i) {
  return {{"bucket", static_cast<std::int64_t>(i % 100)}, {"rare", i % 1000 == 0}};
}

std::vector<tulvo::Record> batch(const std::vector<float>& data, std::size_t from,
                                 std::size_t count) {
  std::vector<tulvo::Record> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i].id = bench::id_of(from + i);
    out[i].vector.assign(data.begin() + (from + i) * kDim, data.begin() + (from + i + 1) * kDim);
    out[i].data = payload(from + i);
  }
  return out;
}

struct WriteRates {
  double single_rate = 0, single_syncs = 0, many_rate = 0, many_syncs_per_batch = 0;
};

// Places `single` records one at a time, then the rest of `n` in batches.
WriteRates fill(Vault& v, const std::vector<float>& data, std::size_t n, std::size_t single) {
  WriteRates w;
  std::uint64_t s0 = syncs();
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < single; ++i) v.place(row(data, i), payload(i), bench::id_of(i));
  w.single_rate = double(single) / seconds_since(t0);
  w.single_syncs = double(syncs() - s0) / double(single);
  std::size_t batches = 0;
  double seconds = 0;
  s0 = syncs();
  for (std::size_t at = single; at < n; at += kBatch) {
    const std::vector<tulvo::Record> b = batch(data, at, std::min(kBatch, n - at));
    t0 = Clock::now();
    v.place_many(b);
    seconds += seconds_since(t0);
    ++batches;
  }
  w.many_rate = double(n - single) / seconds;
  w.many_syncs_per_batch = double(syncs() - s0) / double(batches);
  return w;
}

void print_writes(const char* what, const WriteRates& w) {
  std::printf("%-22s place: %9.0f rec/s (%.2f flushes/record)   place_many(10000): %9.0f rec/s "
              "(%.0f flush/batch)   ratio %.1fx\n",
              what, w.single_rate, w.single_syncs, w.many_rate, w.many_syncs_per_batch,
              w.many_rate / w.single_rate);
}

template <class Fn>
double qps(std::size_t queries, Fn&& fn) {
  const auto t0 = Clock::now();
  for (std::size_t q = 0; q < queries; ++q) fn(q);
  return double(queries) / seconds_since(t0);
}

// Each query's fastest time over several passes, kept per query. On a
// shared machine any pass can land on a busy moment; the minimum of every
// query over a few passes does not, so the mean of these minimums is stable
// to a few tenths of a microsecond where the mean of one pass moves by
// several.
class FastestPerQuery {
 public:
  explicit FastestPerQuery(std::size_t queries) : best_(queries, 1e300) {}
  template <class Fn>
  void pass(Fn&& fn) {
    for (std::size_t q = 0; q < best_.size(); ++q) {
      const auto t0 = Clock::now();
      fn(q);
      best_[q] = std::min(best_[q], seconds_since(t0) * 1e6);
    }
  }
  double mean_us() const {
    double sum = 0;
    for (const double b : best_) sum += b;
    return sum / double(best_.size());
  }

 private:
  std::vector<double> best_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 100000, single = 1000, nq = 1000;
  int rounds = 5;
  bool seeks_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--records") n = std::stoul(bench::option_value(argc, argv, i));
    else if (a == "--single") single = std::stoul(bench::option_value(argc, argv, i));
    else if (a == "--queries") nq = std::stoul(bench::option_value(argc, argv, i));
    else if (a == "--rounds") rounds = std::stoi(bench::option_value(argc, argv, i));
    else if (a == "--seeks-only") seeks_only = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--records N] [--single M] [--queries Q] [--rounds R] "
                   "[--seeks-only]\n",
                   argv[0]);
      return 2;
    }
  }
  std::vector<float> data, queries;
  bench::sentence_like(n + 2000, kDim, 11, data);
  bench::sentence_like(nq, kDim, 12, queries);
  const fs::path dir = scratch_dir();
  std::printf("%zu x %zu cosine records, log in %s (flush after every write)\n", n, kDim,
              dir.c_str());

  // 1. Writes. The exact index makes the log's cost visible; the graph vault
  //    is the one searched below. With --seeks-only both vaults are filled in
  //    memory and only the seeks are timed.
  if (!seeks_only) {
    tulvo::WAL wal(dir / "exact.log", true);
    Vault v("exact", config(tulvo::IndexType::exact));
    v.set_wal(&wal);
    print_writes("exact index vault", fill(v, data, std::min<std::size_t>(n, 5 * kBatch) + single,
                                           single));
  }
  tulvo::WAL wal(dir / "graph.log", true);
  Vault v("graph", config(tulvo::IndexType::graph));
  auto t0 = Clock::now();
  if (seeks_only) {
    for (std::size_t at = 0; at < n; at += kBatch)
      v.place_many(batch(data, at, std::min(kBatch, n - at)));
  } else {
    v.set_wal(&wal);
    print_writes("graph index vault", fill(v, data, n, single));
  }
  std::printf("graph vault of %zu records filled in %.1f s\n", n, seconds_since(t0));

  // 2. Seeks at two search widths. Each width has its own vault (ef_search
  //    is fixed when an index is made): the write benchmark's vault for ef
  //    50, one filled in memory for ef 10. "bare" is that same vault's own
  //    graph searched directly with the prepared query, so vault and bare
  //    differ only in the path above the index.
  std::vector<Vector> qs;
  for (std::size_t q = 0; q < nq; ++q) qs.push_back(row(queries, q));
  std::vector<Vector> prepared;
  for (const Vector& q : qs) prepared.push_back(v.prepare(q));
  const tulvo::Filter ten_percent =
      tulvo::Filter::compare("bucket", tulvo::Comparator::lt, std::int64_t{10});
  const tulvo::Filter one_percent =
      tulvo::Filter::compare("bucket", tulvo::Comparator::eq, std::int64_t{0});
  const tulvo::Filter rare = tulvo::Filter::compare("rare", tulvo::Comparator::eq, true);
  Vault narrow("graph_ef10", config(tulvo::IndexType::graph, 10));
  t0 = Clock::now();
  for (std::size_t at = 0; at < n; at += kBatch)
    narrow.place_many(batch(data, at, std::min(kBatch, n - at)));
  std::printf("graph vault (ef_search 10) of %zu records filled in memory in %.1f s\n", n,
              seconds_since(t0));
  for (const auto& [ef, sv] : {std::pair<std::size_t, const Vault*>{10, &narrow}, {50, &v}}) {
    const Vault& s = *sv;
    const tulvo::IndexPort& bare = tulvo::VaultAccess::index_locked(s);  // no writer runs meanwhile
    // Passes alternate between the two sides, so both see the same moments
    // of the machine.
    FastestPerQuery bare_us(nq), vault_us(nq);
    for (int round = 0; round < rounds; ++round) {
      bare_us.pass([&](std::size_t q) { (void)bare.search(prepared[q].view(), kTop); });
      vault_us.pass([&](std::size_t q) { (void)s.seek(qs[q], kTop); });
    }
    const double b = bare_us.mean_us(), w = vault_us.mean_us();
    std::printf("\nseek top %zu, ef %-3zu     plan               QPS       us/seek\n", kTop, ef);
    std::printf("bare graph index        -          %10.0f %10.2f\n", 1e6 / b, b);
    std::printf("vault, no filter        %-16s %10.0f %10.2f   vault/bare time %.3f (+%.2f us)\n",
                "ann_index", 1e6 / w, w, w / b, w - b);
    const auto plan_name = [&](const tulvo::Filter& f, std::optional<float> t) {
      switch (s.explain_seek(qs[0], kTop, f, t).strategy) {
        case tulvo::QueryStrategy::ann_index: return "ann_index";
        case tulvo::QueryStrategy::exact_candidates: return "exact_candidates";
        default: return "full_scan";
      }
    };
    // Filtered seeks are slow (the 1% one widens its index request until
    // enough hits pass): a quarter of the queries.
    const std::size_t filtered_queries = std::max<std::size_t>(nq / 4, 1);
    using Labelled = std::pair<const char*, const tulvo::Filter*>;
    for (const auto& [label, f] : {Labelled{"10%", &ten_percent}, Labelled{"1%", &one_percent},
                                   Labelled{"0.1%", &rare}}) {
      FastestPerQuery us(filtered_queries);
      for (int round = 0; round < rounds; ++round)
        us.pass([&](std::size_t q) { (void)s.seek(qs[q], kTop, *f); });
      std::printf("vault, %-4s filter      %-16s %10.0f %10.2f\n", label, plan_name(*f, {}),
                  1e6 / us.mean_us(), us.mean_us());
    }
    if (seeks_only) continue;
    const std::size_t nscan = std::max<std::size_t>(nq / 20, 10);
    const double scan_qps = qps(nscan, [&](std::size_t q) { (void)s.seek(qs[q], kTop, {}, 0.5f); });
    std::printf("vault, threshold        %-16s %10.0f %10.2f\n", plan_name({}, 0.5f), scan_qps,
                1e6 / scan_qps);
  }
  if (seeks_only) return 0;

  // 3. Fairness: one reader thread seeking, one writer thread placing.
  const auto seek_latencies = [&](std::atomic<bool>& stop, std::vector<double>& out) {
    for (std::size_t q = 0; !stop && q < 1000000; ++q) {
      const auto s = Clock::now();
      (void)v.seek(qs[q % nq], kTop);
      out.push_back(seconds_since(s) * 1e6);
    }
  };
  const auto place_latencies = [&](std::atomic<bool>& stop, std::vector<double>& out,
                                   std::size_t from) {
    for (std::size_t i = from; !stop && i < from + 1000; ++i) {
      const auto s = Clock::now();
      v.place(row(data, i), payload(i), bench::id_of(i));
      out.push_back(seconds_since(s) * 1e6);
    }
  };
  std::vector<double> seek_alone, seek_shared, place_alone, place_shared;
  {
    std::atomic<bool> stop{false};
    std::thread r([&] { seek_latencies(stop, seek_alone); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    r.join();
  }
  {
    std::atomic<bool> stop{false};
    place_latencies(stop, place_alone, n);
  }
  {
    std::atomic<bool> stop_reader{false}, stop_writer{false};
    std::thread r([&] { seek_latencies(stop_reader, seek_shared); });
    std::thread w([&] { place_latencies(stop_writer, place_shared, n + 1000); });
    w.join();
    stop_reader = true;
    r.join();
  }
  std::printf("\nlatency (us)            p50        p99       count\n");
  std::printf("seek alone        %9.0f  %9.0f  %10zu\n", percentile(seek_alone, 0.5),
              percentile(seek_alone, 0.99), seek_alone.size());
  std::printf("seek with writer  %9.0f  %9.0f  %10zu\n", percentile(seek_shared, 0.5),
              percentile(seek_shared, 0.99), seek_shared.size());
  std::printf("place alone       %9.0f  %9.0f  %10zu\n", percentile(place_alone, 0.5),
              percentile(place_alone, 0.99), place_alone.size());
  std::printf("place with reader %9.0f  %9.0f  %10zu\n", percentile(place_shared, 0.5),
              percentile(place_shared, 0.99), place_shared.size());

  v.set_wal(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

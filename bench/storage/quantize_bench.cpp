// Quantized graph vaults beside a raw one, on the same records: the raw build
// (place_many), quantize() of the graph vault, a reopen (which rebuilds the
// graph from the codes), and the erase that crosses the compaction ratio
// (which rebuilds it in place), for sq8, pq and opq.
//
// Each reopen is also made once more in a fresh process of this program,
// which reports its peak resident size (getrusage's ru_maxrss) and that peak
// above its size before the open: what opening the database costs in memory,
// not counting the records the writing process still holds.
//
//   bench_storage_quantize [--n N] [--dim D] [--codecs sq8,pq,opq]
//   bench_storage_quantize --case NxD:codecs [--case NxD:codecs ...]
//
// --case (repeatable) runs one table per case, e.g. --case 40000x256:sq8,pq.
//
// Data: unit vectors like sentence embeddings (bench/index/data.hpp), cosine,
// the default graph and codec parameters, relaxed durability (the flushes are
// not what is measured). Each step is timed once.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/data.hpp"
#include "tulvo/storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tulvo;
using bench::Clock;
using bench::seconds_since;

fs::path scratch_dir() {
  std::string tmpl = (fs::temp_directory_path() / "tulvo_quantize_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

Config config_for(std::uint16_t dim, quant::CodecId codec) {
  Config c;
  c.dimension = dim;
  c.metric = Metric::cosine;
  c.durability = Durability::relaxed;
  c.auto_text_embedder = false;
  c.quantization.codec = codec;
  return c;
}

struct Row {
  std::string codec;
  double build = 0, quantize = 0, train = 0, reopen = 0, compaction = 0;
  double fresh_reopen = 0, peak_mb = 0, peak_above_mb = 0;  // the fresh process's
};

double resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  return 0;
}

// The fresh process: opens the database, prints the open's time, its peak
// resident size and its size before the open, and leaves without a
// checkpoint.
int reopen_child(const std::string& dir, std::uint16_t dim, quant::CodecId codec) {
  const double before_kb = resident_kb();
  const auto t0 = Clock::now();
  auto db = open(dir, config_for(dim, codec));
  const double took = seconds_since(t0);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %ld %.0f\n", took, usage.ru_maxrss, before_kb);
  db->abandon();
  return 0;
}

// Runs reopen_child in a new process of this program (same processor
// affinity) and reads its figures into `row`.
void reopen_fresh(const fs::path& dir, std::uint16_t dim, quant::CodecId codec, Row& row) {
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) std::abort();
  self[len] = 0;
  const std::string codec_name =
      codec == quant::CodecId::none ? "none" : std::string(quant::to_string(codec));
  const std::string cmd = std::string(self) + " --reopen-child " + dir.string() + " --dim " +
                          std::to_string(dim) + " --codec " + codec_name;
  FILE* child = ::popen(cmd.c_str(), "r");
  if (child == nullptr) std::abort();
  double took = 0, before_kb = 0;
  long peak_kb = 0;
  const int got = std::fscanf(child, "%lf %ld %lf", &took, &peak_kb, &before_kb);
  if (::pclose(child) != 0 || got != 3) {
    std::fprintf(stderr, "the fresh reopen failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  row.fresh_reopen = took;
  row.peak_mb = double(peak_kb) / 1024.0;
  row.peak_above_mb = (double(peak_kb) - before_kb) / 1024.0;
}

Row run(const std::vector<Record>& records, std::uint16_t dim, quant::CodecId codec) {
  Row row;
  row.codec = codec == quant::CodecId::none ? "raw" : std::string(quant::to_string(codec));
  const fs::path dir = scratch_dir();
  const Config config = config_for(dim, codec);
  {
    auto db = open(dir.string(), config);
    Vault& v = db->vault("v");
    auto t0 = Clock::now();
    v.place_many(records);
    row.build = seconds_since(t0);
    if (codec != quant::CodecId::none) {
      t0 = Clock::now();
      v.quantize();
      row.quantize = seconds_since(t0);
      // Training alone, on the sample quantize() takes (every record up to
      // 100,000, in id order, which here is placement order).
      std::vector<float> sample;
      for (const Record& r : records) sample.insert(sample.end(), r.vector.begin(), r.vector.end());
      t0 = Clock::now();
      quant::train(config.quantization, config.metric, dim, sample, records.size());
      row.train = seconds_since(t0);
    }
    db->close();
  }
  reopen_fresh(dir, dim, codec, row);
  {
    const auto t0 = Clock::now();
    auto db = open(dir.string(), config);
    row.reopen = seconds_since(t0);
    Vault& v = db->vault("v");
    // Erase until the graph compacts (a fifth of the records at the default
    // ratio): the erase that does pays for the rebuild.
    for (const Record& r : records) {
      const auto t1 = Clock::now();
      v.erase(r.id);
      const double took = seconds_since(t1);
      if (v.pending_removals() == 0) {
        row.compaction = took;
        break;
      }
    }
    db->abandon();
  }
  fs::remove_all(dir);
  return row;
}

void run_case(std::size_t n, std::size_t dim, const std::vector<quant::CodecId>& codecs) {
  std::vector<float> data;
  bench::sentence_like(n, dim, 42, data);
  std::vector<Record> records(n);
  for (std::size_t i = 0; i < n; ++i) {
    records[i].id = bench::id_of(i + 1);  // an all-zero id would be replaced
    records[i].vector.assign(data.begin() + static_cast<std::ptrdiff_t>(i * dim),
                             data.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
  }
  std::printf("== %zu x %zu sentence-like, cosine, M 16, ef_construction 200, one thread\n", n,
              dim);
  std::printf("%-6s %10s %12s %10s %10s %14s %14s\n", "codec", "build s", "quantize s",
              "(train s)", "reopen s", "compaction s", "x raw build");
  const Row raw = run(records, static_cast<std::uint16_t>(dim), quant::CodecId::none);
  std::printf("%-6s %10.2f %12s %10s %10.2f %14.2f %14s\n", raw.codec.c_str(), raw.build, "-",
              "-", raw.reopen, raw.compaction, "-");
  std::vector<Row> rows = {raw};
  for (quant::CodecId codec : codecs) {
    const Row r = run(records, static_cast<std::uint16_t>(dim), codec);
    std::printf("%-6s %10.2f %12.2f %10.2f %10.2f %14.2f  q %.2f, reopen %.2f, compaction %.2f\n",
                r.codec.c_str(), r.build, r.quantize, r.train, r.reopen, r.compaction,
                r.quantize / raw.build, r.reopen / raw.build, r.compaction / raw.build);
    rows.push_back(r);
  }
  std::printf("reopen in a fresh process (raw vectors alone %.1f MB):\n",
              double(n) * double(dim) * 4.0 / (1024.0 * 1024.0));
  std::printf("%-6s %10s %14s %14s %14s\n", "codec", "reopen s", "x raw build", "peak RSS MB",
              "above start MB");
  for (const Row& r : rows)
    std::printf("%-6s %10.2f %14.2f %14.1f %14.1f\n", r.codec.c_str(), r.fresh_reopen,
                r.fresh_reopen / raw.build, r.peak_mb, r.peak_above_mb);
}

std::vector<quant::CodecId> parse_codecs(const std::string& list) {
  std::vector<quant::CodecId> codecs;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    codecs.push_back(quant::codec_from_string(list.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  return codecs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 5000;
  std::size_t dim = 384;
  std::vector<quant::CodecId> codecs = {quant::CodecId::sq8, quant::CodecId::pq,
                                        quant::CodecId::opq};
  struct Case {
    std::size_t n, dim;
    std::vector<quant::CodecId> codecs;
  };
  std::vector<Case> cases;
  std::string child_dir, child_codec;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return bench::option_value(argc, argv, i); };
    if (a == "--n") {
      n = std::stoul(next());
    } else if (a == "--dim") {
      dim = std::stoul(next());
    } else if (a == "--codecs") {
      codecs = parse_codecs(next());
    } else if (a == "--case") {
      const std::string c = next();
      const std::size_t x = c.find('x'), colon = c.find(':');
      if (x == std::string::npos || colon == std::string::npos || colon < x) {
        std::fprintf(stderr, "--case wants NxD:codecs, e.g. 40000x256:sq8,pq\n");
        return 2;
      }
      cases.push_back({std::stoul(c.substr(0, x)), std::stoul(c.substr(x + 1, colon - x - 1)),
                       parse_codecs(c.substr(colon + 1))});
    } else if (a == "--reopen-child") {
      child_dir = next();
    } else if (a == "--codec") {
      child_codec = next();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!child_dir.empty()) {
    const quant::CodecId codec =
        child_codec == "none" ? quant::CodecId::none : quant::codec_from_string(child_codec.c_str());
    return reopen_child(child_dir, static_cast<std::uint16_t>(dim), codec);
  }
  if (cases.empty()) cases.push_back({n, dim, codecs});
  for (std::size_t c = 0; c < cases.size(); ++c) {
    if (c) std::printf("\n");
    run_case(cases[c].n, cases[c].dim, cases[c].codecs);
  }
  return 0;
}

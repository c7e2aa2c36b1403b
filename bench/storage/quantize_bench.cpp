// Quantized graph vaults beside a raw one, on the same records: the raw build
// (place_many), quantize() of the graph vault, a reopen (which rebuilds the
// graph from the codes), and the erase that crosses the compaction ratio
// (which rebuilds it in place), for sq8, pq and opq.
//
//   bench_storage_quantize [--n N] [--dim D] [--codecs sq8,pq,opq]
//
// Data: unit vectors like sentence embeddings (bench/index/data.hpp), cosine,
// the default graph and codec parameters, relaxed durability (the flushes are
// not what is measured). Each step is timed once.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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
};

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

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 5000;
  std::size_t dim = 384;
  std::vector<quant::CodecId> codecs = {quant::CodecId::sq8, quant::CodecId::pq,
                                        quant::CodecId::opq};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return bench::option_value(argc, argv, i); };
    if (a == "--n") {
      n = std::stoul(next());
    } else if (a == "--dim") {
      dim = std::stoul(next());
    } else if (a == "--codecs") {
      codecs.clear();
      std::string list = next();
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        codecs.push_back(quant::codec_from_string(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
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
  for (quant::CodecId codec : codecs) {
    const Row r = run(records, static_cast<std::uint16_t>(dim), codec);
    std::printf("%-6s %10.2f %12.2f %10.2f %10.2f %14.2f  q %.2f, reopen %.2f, compaction %.2f\n",
                r.codec.c_str(), r.build, r.quantize, r.train, r.reopen, r.compaction,
                r.quantize / raw.build, r.reopen / raw.build, r.compaction / raw.build);
  }
  return 0;
}

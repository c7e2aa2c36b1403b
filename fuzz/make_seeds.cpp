// Writes the seed corpora of the fuzz targets with the engine's own writers:
// fuzz_make_seeds <corpus dir>  ->  <corpus dir>/<target>/<name>.
// Run by `make fuzz-seeds`; the output is committed under fuzz/corpus/.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tulvo/embed.hpp"
#include "tulvo/quant.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"
#include "tulvo/wal.hpp"

namespace fs = std::filesystem;
using namespace tulvo;

namespace {

// Set once by main before a seed function runs; put builds its output paths under it.
fs::path root;

// The target directory is created on demand, and opening the stream truncates an existing file, so
// a rerun replaces a seed instead of extending it. The temporary stream closes at the end of the
// statement. Binary mode keeps the bytes exactly as the writers produced them.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary) << bytes;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the last two of the 32 hex digits depend on n, so id_of(3) ends in "03" after thirty zeros.
// Ids are fixed rather than generated, which keeps them the same from run to run.
RecordID id_of(std::uint8_t n) {
  std::string hex(32, '0');
  hex[30] = "0123456789abcdef"[n >> 4];
  hex[31] = "0123456789abcdef"[n & 15];
  return RecordID::from_string(hex);
}

// Row-major, 32 rows of 4 floats, each a whole number from -5 to 5. For i = 1, j = 2 the value is
// (7 + 6) % 11 - 5 = -3. A formula instead of a random source gives the same training input each
// time.
std::vector<float> training_rows() {
  std::vector<float> rows;
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 4; ++j) rows.push_back(static_cast<float>((i * 7 + j * 3) % 11) - 5.f);
  }
  return rows;
}

// The literal 4 and 32 passed to train must match the shape training_rows builds (128 floats);
// change them together.
std::shared_ptr<const quant::Quantizer> trained(quant::CodecId codec) {
  quant::QuantParams params;
  params.codec = codec;
  params.pq_dim = 2;
  params.pq_bits = 4;
  params.train_iters = 2;
  params.opq_iters = 1;
  const std::vector<float> rows = training_rows();
  return quant::train(params, Metric::euclidean, 4, rows, 32);
}

// One record leaves its document, chunk and lineage empty and the other fills all three, so files
// written from this map hold both the absent and the present form. Between them the payloads carry
// an integer, a string, a double and a bool.
std::map<RecordID, Record> float_records() {
  std::map<RecordID, Record> records;
  Record a{id_of(1), {1.f, 0.f, 0.f, 0.f}, {{"k", std::int64_t{3}}, {"s", std::string("x")}},
           std::nullopt, std::nullopt, std::nullopt, {}, quant::CodecId::none};
  Record b{id_of(2), {0.f, 2.f, 0.f, 1.f}, {{"f", 0.5}, {"b", true}},
           DocumentAttachment{"a long document", "file:///d", "text/plain"},
           ChunkInfo{"doc", 1, 0, 5},
           EmbeddingLineage{"p", "m", "r", {{"x", std::int64_t{1}}}}, {}, quant::CodecId::none};
  records.emplace(a.id, a);
  records.emplace(b.id, b);
  return records;
}

std::map<RecordID, Record> coded_records(const quant::Quantizer& q) {
  std::map<RecordID, Record> records = float_records();
  for (auto& [id, record] : records) {
    // The code buffer gets its full size before encode fills it, and the floats are cleared only
    // afterwards because encode reads them. The result carries a code and its codec in place of a
    // vector.
    record.code.resize(q.code_bytes());
    q.encode(record.vector, record.code);
    record.codec = q.codec();
    record.vector.clear();
  }
  return records;
}

void tql_seeds() {
  const char* statements[] = {
      "seek in products nearest $q top 10 where sku = \"A-1\" yield",
      ("seek in v nearest [1, 2.5, -3] top 3 within 0.5 where a >= 1 and not (b != \"x\" or c "
       "in [1, 2, \"z\"]) rank by a yield a, b"),
      "scan in docs where title contains \"ab\" and n < -2 offset 2 limit 4 yield",
      "fetch from v id \"0190a5f2-7c3e-7000-8000-000000000001\" yield",
      "place in v vector [1, 0, 0, 1] data {\"a\": 1, \"b\": \"x\", \"c\": true, \"d\": 1.5}",
      "erase from v id \"0190a5f2-7c3e-7000-8000-000000000001\"",
      "# comment\nscan in v where ((a = 1) or (b = 2)) and c <= 3e2 yield",
      "seek in v nearest $q top 2 where a = 1 or b = \"x\" yield",
      "seek in v nearest [0, 1, 0, 0] top 5 yield",
  };
  int i = 0;
  // Seeds are named by position, so a statement inserted mid-list renames those after it; append
  // new ones at the end.
  for (const char* s : statements) put("tql", "stmt" + std::to_string(i++), s);
}

void wal_seeds(const fs::path& scratch) {
  const fs::path log = scratch / "wal.log";
  fs::remove(log);
  {
    WAL wal(log, false);
    wal.append_insert("v", id_of(1), std::vector<float>{1.f, 0.f, 0.f, 0.f},
                      {{"k", std::int64_t{1}}}, std::nullopt, std::nullopt, std::nullopt);
    wal.append_insert("v", id_of(2), std::vector<float>{0.f, 1.f, 0.f, 0.f}, {{"s", 2.5}},
                      DocumentAttachment{"doc", "u", "text/plain"}, ChunkInfo{"d", 0, 0, 3},
                      EmbeddingLineage{"p", "m", "r", {}});
    wal.append_txn_begin();
    wal.append_erase("v", id_of(1));
    wal.append_insert_quantized("w", id_of(3), std::vector<std::uint8_t>{1, 2, 3, 4},
                                quant::CodecId::sq8, {}, std::nullopt, std::nullopt,
                                std::nullopt);
    wal.append_txn_commit();
    // This second window gets no commit, so the seed ends inside an open transaction, next to the
    // committed one above.
    wal.append_txn_begin();
    wal.append_erase("v", id_of(2));
  }
  put("wal_replay", "mixed", slurp(log));
}

// Scratch files are reused under the same name, so each slurp and put must run before the next
// write to that path.
void file_seeds(const fs::path& scratch) {
  write_identity(scratch / "IDENTITY", {3, 4, Metric::euclidean, IndexType::exact});
  put("identity", "identity", slurp(scratch / "IDENTITY"));

  write_manifest(scratch / "tulvo.manifest", 4, Metric::cosine,
                 {{"a", "vault_0_1.segment"}, {"b", "vault_1_1.segment"}});
  put("manifest", "two", slurp(scratch / "tulvo.manifest"));
  write_manifest(scratch / "tulvo.manifest", 4, Metric::cosine, {});
  put("manifest", "empty", slurp(scratch / "tulvo.manifest"));

  const std::string name = "v";
  const std::shared_ptr<const quant::Quantizer> none;
  const auto floats = float_records();
  const auto sq8 = trained(quant::CodecId::sq8);
  const auto pq = trained(quant::CodecId::pq);
  // Codes must come from the same quantizer that is stored beside them in the image, since they
  // only have meaning against it.
  const auto sq8_records = coded_records(*sq8);
  const auto pq_records = coded_records(*pq);
  std::shared_ptr<const quant::Quantizer> sq8_shared = sq8, pq_shared = pq;
  write_segment(scratch / "s.segment", VaultImage{name, none, floats});
  put("segment", "floats", slurp(scratch / "s.segment"));
  write_segment(scratch / "s.segment", VaultImage{name, sq8_shared, sq8_records});
  put("segment", "sq8", slurp(scratch / "s.segment"));
  write_segment(scratch / "s.segment", VaultImage{name, pq_shared, pq_records});
  put("segment", "pq", slurp(scratch / "s.segment"));

  const std::string other = "w";
  const VaultImage images[] = {VaultImage{name, none, floats},
                               VaultImage{other, sq8_shared, sq8_records}};
  write_snapshot(scratch / "tulvo.snapshot", 4, Metric::euclidean, images);
  put("snapshot", "two", slurp(scratch / "tulvo.snapshot"));

  PersistedTextEmbedder persisted;
  persisted.info = describe_local_text_embedder(
      LocalTextEmbedderOptions{"default", "v1", "text_embedder/default_v1_8.localembed", 8}, 8,
      true);
  persisted.storage_path_relative = true;
  write_text_embedder_manifest(scratch / "TEXT_EMBEDDER.manifest", persisted);
  put("embedder_manifest", "local", slurp(scratch / "TEXT_EMBEDDER.manifest"));

  for (auto codec : {quant::CodecId::pq, quant::CodecId::opq, quant::CodecId::sq8}) {
    std::ostringstream out(std::ios::binary);
    trained(codec)->serialize(out);
    put("quant_load", "codec" + std::to_string(static_cast<int>(codec)), out.str());
  }

  // Built in memory, with no scratch file. The 8 matches the dimension the artifact's fuzz target
  // sets in its options.
  put("embed_artifact", "default8",
      detail::encode_local_embedder_artifact(find_local_model("default", "v1"), 8));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_make_seeds <corpus dir>\n";
    return 2;
  }
  root = argv[1];
  const fs::path scratch = fs::temp_directory_path() / "tulvo-fuzz-seeds";
  // A run that died left its files: the log would be appended to.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  tql_seeds();
  wal_seeds(scratch);
  file_seeds(scratch);
  fs::remove_all(scratch);
  return 0;
}

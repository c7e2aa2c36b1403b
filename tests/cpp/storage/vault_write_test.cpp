// The write path: what each write kind logs, replacement, batches and their
// flush count, coded records, and failures before, during and after the log
// append leaving memory in agreement with the log.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

// The suite's allocation functions are replaced in another of its files.
#define TULVO_ALLOCATION_HELPERS_ONLY
#include "storage/vault_helpers.hpp"
#include "support/allocation_helpers.hpp"
#include "support/common_helpers.hpp"

namespace tulvo {
namespace {

using test::message_of;

// Enough turns for every allocation of one write.
constexpr std::uint64_t kAttempts = 100000;

class VaultWrite : public test::SyncProbeTest {
 protected:
  test::TempDir dir{"tulvo_vault"};
  std::string log_path = dir.file("wal.log");

  std::vector<WAL::Entry> logged() const { return WAL::replay(log_path); }
};

WAL::Entry insert_entry(WAL::Op op, const std::string& vault, const RecordID& id,
                        std::vector<float> vector, Payload data) {
  WAL::Entry e;
  e.op = op;
  e.vault = vault;
  e.id = id;
  e.vector = std::move(vector);
  e.data = std::move(data);
  return e;
}

TEST_F(VaultWrite, EachWriteKindLogsItsRecordAndErasingUnknownLogsNothing) {
  WAL wal(log_path, true);
  Vault v("docs", test::vault_config(2, Metric::cosine));
  v.set_wal(&wal);
  const RecordID a = test::leading_id(1);
  const RecordID b = test::leading_id(2);
  v.place(Vector{3.0f, 4.0f}, {{"k", std::int64_t{1}}}, a);
  const DocumentAttachment doc{"hello", "u", "text/plain"};
  v.place(Vector{0.0f, 2.0f}, {}, b, doc);
  EXPECT_FALSE(v.erase(test::leading_id(77)));
  EXPECT_TRUE(v.erase(a));

  std::vector<WAL::Entry> expected;
  expected.push_back(insert_entry(WAL::Op::insert, "docs", a, {0.6f, 0.8f},
                                  {{"k", std::int64_t{1}}}));
  expected.push_back(insert_entry(WAL::Op::insert_ex, "docs", b, {0.0f, 1.0f}, {}));
  expected.back().document = doc;
  WAL::Entry erase;
  erase.op = WAL::Op::erase;
  erase.vault = "docs";
  erase.id = a;
  expected.push_back(erase);
  EXPECT_EQ(logged(), expected);

  // Replaying the log into a fresh vault rebuilds the same store.
  Vault again("docs", test::vault_config(2, Metric::cosine));
  for (const WAL::Entry& e : logged()) {
    if (e.op == WAL::Op::erase) {
      again.erase(e.id);
    } else {
      again.place(Vector(e.vector), e.data, e.id, e.document, e.chunk, e.lineage);
    }
  }
  EXPECT_EQ(again.records(), v.records());
}

TEST_F(VaultWrite, ReplacementDropsOldAttachmentsAndPayloadKeys) {
  Vault v("v", test::vault_config(2));
  const RecordID id = test::leading_id(5);
  v.place(Vector{1.0f, 0.0f}, {{"color", std::string("red")}, {"n", std::int64_t{3}}}, id,
          DocumentAttachment{"old", "", "text/plain"});
  v.place(Vector{0.0f, 1.0f}, {{"color", std::string("blue")}, {"n", 3.0}}, id);
  const auto r = v.fetch(id);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->document);
  EXPECT_EQ(r->vector, (std::vector<float>{0.0f, 1.0f}));
  const Filter red = Filter::compare("color", Comparator::eq, std::string("red"));
  const Filter blue = Filter::compare("color", Comparator::eq, std::string("blue"));
  const Filter three = Filter::compare("n", Comparator::eq, std::int64_t{3});
  EXPECT_EQ(v.explain_seek(Vector{0.0f, 1.0f}, 1, red).candidate_count, 0u);
  EXPECT_EQ(v.explain_seek(Vector{0.0f, 1.0f}, 1, blue).candidate_count, 1u);
  // 3 and 3.0 share a key: the key the new payload keeps stays entered.
  EXPECT_EQ(v.explain_seek(Vector{0.0f, 1.0f}, 1, three).candidate_count, 1u);
  EXPECT_EQ(v.info().count, 1u);
}

TEST_F(VaultWrite, PlaceManyWritesOnceFlushesOnceAndKeepsRecordsBeforeAFailure) {
  WAL wal(log_path, true);
  Vault v("v", test::vault_config(2));
  v.set_wal(&wal);
  std::vector<Record> batch(100);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].id = test::leading_id(static_cast<std::uint8_t>(i + 1));
    batch[i].vector = {static_cast<float>(i), 1.0f};
    batch[i].data = {{"i", static_cast<std::int64_t>(i)}};
  }
  batch[7].id = RecordID{};  // absent: a fresh id is drawn
  const std::uint64_t before = sync_calls();
  v.place_many(batch);
  EXPECT_EQ(sync_calls() - before, 1u);
  EXPECT_EQ(v.info().count, 100u);
  EXPECT_EQ(logged().size(), 100u);
  EXPECT_FALSE(v.fetch(RecordID{}));
  EXPECT_NE(logged()[7].id, RecordID{});

  // A failing record stops the batch; those before it stay placed and logged.
  std::vector<Record> bad(3);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    bad[i].id = test::leading_id(200, static_cast<std::uint8_t>(i));
    bad[i].vector = {1.0f, 2.0f};
  }
  bad[1].vector = {1.0f};
  EXPECT_EQ(message_of<DimensionMismatch>([&] { v.place_many(bad); }),
            "vector dimension does not match vault");
  EXPECT_TRUE(v.fetch(bad[0].id));
  EXPECT_FALSE(v.fetch(bad[2].id));
  EXPECT_EQ(logged().size(), 101u);

  // A failed write of the batch places none of it.
  detail::sync_probe().fail_next.store(true);
  std::vector<Record> more(2);
  more[0].id = test::leading_id(210);
  more[1].id = test::leading_id(211);
  more[0].vector = more[1].vector = {1.0f, 1.0f};
  EXPECT_THROW(v.place_many(more), std::exception);
  EXPECT_FALSE(v.fetch(more[0].id));
  EXPECT_FALSE(v.fetch(more[1].id));
  EXPECT_EQ(v.info().count, 101u);

  // An empty batch still checks writability.
  v.set_read_only(true);
  EXPECT_EQ(message_of<StorageError>([&] { v.place_many({}); }),
            "vault is opened in read-only mode");
}

// A batch that places one id several times leaves the metadata index as
// placing the records one by one does: the last payload's keys, none else.
TEST_F(VaultWrite, PlaceManyWithAnIdTwiceKeepsTheLastPayloadsKeys) {
  Vault v("v", test::vault_config(2));
  const RecordID id = test::leading_id(1);
  v.place(Vector{1.0f, 0.0f}, {{"a", std::int64_t{1}}, {"c", std::int64_t{1}}}, id);
  std::vector<Record> batch(3);
  for (Record& r : batch) {
    r.id = id;
    r.vector = {1.0f, 0.0f};
  }
  batch[0].data = {{"b", std::int64_t{1}}};
  batch[1].data = {{"a", std::int64_t{1}}, {"b", std::int64_t{2}}};
  batch[2].data = {{"a", std::int64_t{1}}, {"d", std::int64_t{1}}};
  v.place_many(batch);
  EXPECT_EQ(v.fetch(id)->data, batch[2].data);
  const auto candidates = [&](const char* field, std::int64_t value) {
    return v.explain_seek(Vector{1.0f, 0.0f}, 1, Filter::compare(field, Comparator::eq, value))
        .candidate_count;
  };
  EXPECT_EQ(candidates("a", 1), 1u);
  EXPECT_EQ(candidates("d", 1), 1u);
  EXPECT_EQ(candidates("b", 1), 0u);
  EXPECT_EQ(candidates("b", 2), 0u);
  EXPECT_EQ(candidates("c", 1), 0u);
  EXPECT_EQ(test::ids_of(v.seek(Vector{1.0f, 0.0f}, 1,
                                Filter::compare("a", Comparator::eq, std::int64_t{1}))),
            std::vector<RecordID>{id});
}

TEST_F(VaultWrite, PlaceRecordKeepsTheZeroIdAndChecksCodes) {
  Config c = test::vault_config(8);
  c.quantization.codec = quant::CodecId::pq;
  c.quantization.pq_dim = 2;
  c.quantization.pq_bits = 4;
  Vault v("v", c);
  std::mt19937 rng(7);
  for (int i = 0; i < 64; ++i) v.place(test::random_vector(rng, 8), {});
  v.quantize();
  WAL wal(log_path, true);
  v.set_wal(&wal);

  Record zero;
  zero.vector = {1, 2, 3, 4, 5, 6, 7, 8};
  v.place_record(zero);
  EXPECT_TRUE(v.fetch(RecordID{}));

  Record coded;
  coded.id = test::leading_id(3);
  coded.code = {1, 15};
  coded.codec = quant::CodecId::pq;
  v.place_record(coded);
  ASSERT_EQ(logged().size(), 2u);
  EXPECT_EQ(logged()[1].op, WAL::Op::insert_quantized);
  EXPECT_EQ(logged()[1].code, coded.code);
  EXPECT_EQ(v.records().at(coded.id).code, coded.code);
  EXPECT_TRUE(v.records().at(coded.id).vector.empty());

  struct Case {
    std::vector<std::uint8_t> code;
    quant::CodecId codec;
  };
  const Case refused[] = {
      {{1, 2, 3}, quant::CodecId::pq},   // one byte too long
      {{1}, quant::CodecId::pq},         // too short
      {{1, 16}, quant::CodecId::pq},     // names no entry of a 16-entry table
      {{1, 2}, quant::CodecId::sq8},     // another codec
  };
  for (const Case& r : refused) {
    Record bad = coded;
    bad.id = test::leading_id(4);
    bad.code = r.code;
    bad.codec = r.codec;
    EXPECT_EQ(message_of<StorageError>([&] { v.place_record(bad); }),
              "quantized record does not match the vault codebook");
  }
  EXPECT_EQ(logged().size(), 2u);
  EXPECT_FALSE(v.fetch(test::leading_id(4)));

  Vault plain("p", test::vault_config(2));
  EXPECT_EQ(message_of<StorageError>([&] { plain.place_record(coded); }),
            "quantized record does not match the vault codebook");
}

// Whether the record is wholly present (store, index and metadata index) or
// wholly absent, and the count matches.
void expect_whole_or_absent(const Vault& v, const RecordID& id, const Vector& vector,
                            const Filter& tag, std::size_t count_without) {
  const bool stored = v.fetch(id).has_value();
  const auto hits = v.seek(vector, 1);
  const bool indexed = !hits.empty() && hits[0].id == id;
  const bool tagged = v.explain_seek(vector, 1, tag).candidate_count == 1;
  EXPECT_EQ(stored, indexed);
  EXPECT_EQ(stored, tagged);
  EXPECT_EQ(v.info().count, count_without + (stored ? 1 : 0));
  EXPECT_TRUE(v.store_locked().consistent());
}

TEST_F(VaultWrite, FailedLogAppendLeavesTheVaultAsItWas) {
  WAL wal(log_path, true);
  for (IndexType type : {IndexType::exact, IndexType::graph}) {
    Vault v("v", test::vault_config(4, Metric::euclidean, type));
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) v.place(test::random_vector(rng, 4), {});
    v.set_wal(&wal);
    const Vector x{9.0f, 9.0f, 9.0f, 9.0f};
    const RecordID id = test::leading_id(250);
    const Filter tag = Filter::compare("tag", Comparator::eq, std::string("x"));
    detail::sync_probe().fail_next.store(true);
    EXPECT_THROW(v.place(x, {{"tag", std::string("x")}}, id), StorageError);
    expect_whole_or_absent(v, id, x, tag, 200);
    EXPECT_FALSE(v.fetch(id));
  }
}

// Payload strings short enough to be copied without allocating (a string
// alternative whose copy fails inside std::variant's copy constructor trips
// a fault of the standard library under the sanitizers), long enough that
// their metadata keys ("s:" + value) do allocate.
constexpr const char* kTagValue = "tag value 14ch";
constexpr const char* kOtherValue = "other value 14";

TEST_F(VaultWrite, AllocationFailureAnywhereLeavesEachRecordWholeOrAbsent) {
  for (IndexType type : {IndexType::exact, IndexType::graph}) {
    Vault v("v", test::vault_config(4, Metric::euclidean, type));
    std::mt19937 rng(11);
    for (int i = 0; i < 200; ++i) v.place(test::random_vector(rng, 4), {});
    const Filter tag = Filter::compare("tag", Comparator::eq, std::string(kTagValue));
    const Vector x{9.0f, 9.0f, 9.0f, 9.0f};
    const RecordID id = test::leading_id(250);
    const Payload data{{"tag", std::string(kTagValue)}, {"n", 1.5}};
    const std::uint64_t attempts = test::refuse_each_allocation_in_turn(
        [&] { v.place(x, data, id, DocumentAttachment{std::string(100, 'd'), "", "t"}); },
        [&](bool) { expect_whole_or_absent(v, id, x, tag, 200); }, kAttempts);
    EXPECT_GT(attempts, 5u);
    // The replacement of an existing record, failing anywhere, keeps either
    // the old or the new record whole. (A failure in the best-effort removal
    // of the old payload's keys, after the log append, may leave an old key
    // behind: a wider candidate set, which every plan filters again.)
    const Vector y{-9.0f, -9.0f, -9.0f, -9.0f};
    const Filter other = Filter::compare("tag", Comparator::eq, std::string(kOtherValue));
    const auto whole = [&] {
      const auto r = v.fetch(id);
      ASSERT_TRUE(r);
      const bool replaced = r->vector == y.values();
      if (!replaced) {
        EXPECT_EQ(r->vector, x.values());
      }
      const Vector& mine = replaced ? y : x;
      EXPECT_EQ(v.seek(mine, 1).at(0).id, id);
      EXPECT_EQ(v.explain_seek(mine, 1, replaced ? other : tag).candidate_count, 1u);
      if (!replaced) {
        EXPECT_EQ(v.explain_seek(x, 1, other).candidate_count, 0u);
      }
      EXPECT_EQ(v.seek(x, 1, other).size(), replaced ? 1u : 0u);
      EXPECT_EQ(v.seek(x, 1, tag).size(), replaced ? 0u : 1u);
      EXPECT_TRUE(v.store_locked().consistent());
    };
    EXPECT_GT(test::refuse_each_allocation_in_turn(
                  [&] { v.place(y, {{"tag", std::string(kOtherValue)}}, id); },
                  [&](bool) { whole(); }, kAttempts),
              5u);
    whole();
    EXPECT_EQ(v.fetch(id)->vector, y.values());
  }
}

// Applies the log records appended since the last call to a replica, as
// open's replay does, so that the replica is what a replay of the whole log
// builds. (Only the new bytes are read: the log holds no transaction windows
// here, so every record stands alone.)
class Replay {
 public:
  Replay(std::string path, const Config& config) : path_(std::move(path)), replica_("r", config) {}

  // The log records appended since the last call.
  std::vector<WAL::Entry> advance() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    const std::vector<std::uint8_t> tail((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    WAL::ReplayResult added = WAL::replay_bytes(tail);
    EXPECT_EQ(added.clean_end, tail.size());
    read_ += tail.size();
    for (const WAL::Entry& e : added.entries) {
      if (e.op == WAL::Op::erase) {
        replica_.erase(e.id);
      } else {
        replica_.place(Vector(e.vector), e.data, e.id, e.document, e.chunk, e.lineage);
      }
    }
    return std::move(added.entries);
  }
  const Vault& replica() const { return replica_; }

 private:
  std::string path_;
  Vault replica_;
  std::uint64_t read_ = 0;
};

// Names the first record that differs (the maps print unreadably).
::testing::AssertionResult same_records(const Vault::RecordMap& got,
                                        const Vault::RecordMap& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << got.size() << " records in memory, " << want.size() << " in the replay";
  }
  for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w) {
    if (g->first != w->first || !(g->second == w->second)) {
      return ::testing::AssertionFailure() << "record " << g->first.to_string() << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(VaultWrite, PlaceManyFailingAtAnyAllocationLeavesMemoryMatchingTheLog) {
  for (IndexType type : {IndexType::exact, IndexType::graph}) {
    const std::string path = dir.file(type == IndexType::graph ? "graph.log" : "exact.log");
    const Config config = test::vault_config(4, Metric::euclidean, type);
    WAL wal(path, false);  // the file's contents matter here, not their flush
    Vault v("v", config);
    v.set_wal(&wal);
    Replay replay(path, test::vault_config(4));
    std::mt19937 rng(17);
    for (std::uint8_t i = 0; i < 60; ++i) {
      v.place(test::random_vector(rng, 4), {}, test::leading_id(1, i));
    }
    replay.advance();

    // New ids, one that replaces a record placed before, one that the batch
    // itself places twice; then the same ids again with new vectors.
    std::vector<Record> batch(24);
    for (std::uint8_t i = 0; i < batch.size(); ++i) batch[i].id = test::leading_id(2, i);
    batch[3].id = test::leading_id(1, 7);
    batch[9].id = batch[2].id;
    for (int round = 0; round < 2; ++round) {
      for (Record& r : batch) {
        r.vector = test::random_vector(rng, 4).values();
        r.data = {{"tag", std::string(round == 0 ? kTagValue : kOtherValue)}};
      }
      const std::uint64_t attempts = test::refuse_each_allocation_in_turn(
          [&] { v.place_many(batch); },
          [&](bool failed) {
            // The log holds a prefix of the batch: the records before one
            // that failed its staging, and otherwise nothing or all of it.
            const std::vector<WAL::Entry> added = replay.advance();
            ASSERT_LE(added.size(), batch.size());
            for (std::size_t i = 0; i < added.size(); ++i) EXPECT_EQ(added[i].id, batch[i].id);
            if (!failed) {
              EXPECT_EQ(added.size(), batch.size());
            }
            // Memory is what a replay of the log builds, and every stored
            // record is found in the index.
            const Vault::RecordMap stored = v.records();
            ASSERT_TRUE(same_records(stored, replay.replica().records()));
            for (const auto& [id, r] : stored) {
              const auto hits = v.seek(Vector(r.vector), 1);
              ASSERT_EQ(hits.size(), 1u);
              EXPECT_EQ(hits[0].id, id);
            }
            EXPECT_TRUE(v.store_locked().consistent());
          },
          kAttempts);
      EXPECT_GT(attempts, batch.size());
    }
  }
}

TEST_F(VaultWrite, EraseRemovesFromStoreIndexAndMetadata) {
  Vault v("v", test::vault_config(2));
  const RecordID id = test::leading_id(1);
  v.place(Vector{1.0f, 1.0f}, {{"t", true}}, id);
  EXPECT_TRUE(v.erase(id));
  EXPECT_FALSE(v.erase(id));
  EXPECT_FALSE(v.fetch(id));
  EXPECT_TRUE(v.seek(Vector{1.0f, 1.0f}, 5).empty());
  EXPECT_EQ(v.explain_seek(Vector{1.0f, 1.0f}, 1, Filter::compare("t", Comparator::eq, true))
                .candidate_count,
            0u);
}

}  // namespace
}  // namespace tulvo

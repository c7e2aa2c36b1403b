// Quantization and index maintenance: the check order, a quantized vault's
// reads, installing quantizers, and failures that leave the vault exactly as
// it was.
#include <gtest/gtest.h>

#include <random>

// The suite's allocation functions are replaced in another of its files.
#define TULVO_ALLOCATION_HELPERS_ONLY
#include "storage/vault_helpers.hpp"
#include "support/allocation_helpers.hpp"
#include "support/common_helpers.hpp"

namespace tulvo {
namespace {

using test::message_of;

// Enough turns for every allocation of one maintenance operation.
constexpr std::uint64_t kAttempts = 1000000;

// Names the codec without applying it: a vault built from this keeps raw vectors until quantize()
// runs.
Config sq8_config(std::uint16_t dimension, IndexType index = IndexType::exact) {
  Config c = test::vault_config(dimension, Metric::euclidean, index);
  c.quantization.codec = quant::CodecId::sq8;
  return c;
}

void fill_random(Vault& v, std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < n; ++i) {
    v.place(test::random_vector(rng, v.info().dimension),
            {{"i", static_cast<std::int64_t>(i)}, {"odd", i % 2 == 1}});
  }
}

TEST(VaultQuantize, ChecksInOrder) {
  // This vault is empty as well as lacking a codec, so the message shows that the codec is checked
  // before the record count.
  Vault none("n", test::vault_config(8));
  EXPECT_EQ(message_of<ConfigError>([&] { none.quantize(); }),
            "vault has no quantization codec configured; set one via Config::quantization() "
            "before calling quantize()");
  Vault empty("e", sq8_config(8));
  EXPECT_EQ(message_of<ConfigError>([&] { empty.quantize(); }),
            "cannot train a codebook on an empty vault: quantization needs representative data");
  Config bad = sq8_config(8);
  bad.quantization.codec = quant::CodecId::pq;
  bad.quantization.pq_dim = 3;  // does not divide 8
  Vault invalid("i", bad);
  // Records are needed to get past the empty-vault check, so that the ConfigError comes from the
  // pq_dim setting.
  fill_random(invalid, 4, 1);
  EXPECT_THROW(invalid.quantize(), ConfigError);
  EXPECT_FALSE(invalid.quantized());
  Vault v("v", sq8_config(8));
  fill_random(v, 16, 1);
  v.quantize();
  EXPECT_EQ(message_of<ConfigError>([&] { v.quantize(); }), "vault is already quantized");
  // Now both refusals apply, and the read-only one must win over the already-quantized one.
  v.set_read_only(true);
  EXPECT_EQ(message_of<StorageError>([&] { v.quantize(); }), "vault is opened in read-only mode");
}

TEST(VaultQuantize, QuantizedVaultReadsDecodedApproximations) {
  Vault v("v", sq8_config(8));
  std::mt19937 rng(2);
  std::vector<Vector> placed;
  for (std::uint8_t i = 0; i < 50; ++i) {
    placed.push_back(test::random_vector(rng, 8));
    v.place(placed.back(), {{"odd", i % 2 == 1}}, test::leading_id(i));
  }
  v.quantize();
  EXPECT_TRUE(v.quantized());
  EXPECT_EQ(v.codec(), quant::CodecId::sq8);
  EXPECT_EQ(v.info(), (VaultInfo{50, 8, Metric::euclidean, quant::CodecId::sq8, 8}));
  // Quantizing replaces the floats with codes of one byte per component, hence 8 bytes for
  // dimension 8.
  for (const auto& [id, r] : v.records()) {
    EXPECT_TRUE(r.vector.empty());
    EXPECT_EQ(r.code.size(), 8u);
    EXPECT_EQ(r.codec, quant::CodecId::sq8);
  }
  const auto f = v.fetch(test::leading_id(7));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->vector.size(), 8u);
  EXPECT_EQ(f->codec, quant::CodecId::sq8);
  // Components lie in [-1, 1), so a trained range spans at most 2; cut into 255 steps, one step is
  // about 0.0078, which is the error allowed here.
  for (std::size_t d = 0; d < 8; ++d) EXPECT_NEAR(f->vector[d], placed[7][d], 2.0 / 255);
  EXPECT_EQ(v.scan({}, 7, 1).at(0).vector, f->vector);
  // A record placed afterwards is stored as a code; seek finds it and reports
  // the codec; reconstruct decodes without a codebook error.
  const RecordID late = test::leading_id(200);
  v.place(placed[3], {}, late);
  EXPECT_TRUE(v.records().at(late).vector.empty());
  const auto hits = v.seek(placed[3], 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].codec, quant::CodecId::sq8);
  // late was placed with the same input as record 3, so the two tie; comparing as a set leaves
  // their order open.
  const std::set<RecordID> top{hits[0].id, hits[1].id};
  EXPECT_EQ(top, (std::set<RecordID>{late, test::leading_id(3)}));
  EXPECT_EQ(v.reconstruct(v.records().at(late)), v.fetch(late)->vector);
  // 25 of the first 50 records are odd and late has no such field, so five matches exist without
  // it.
  const auto odd = v.seek(placed[3], 5, Filter::compare("odd", Comparator::eq, true));
  EXPECT_EQ(odd.size(), 5u);
  EXPECT_EQ(v.explain_seek(placed[3], 1).codec, quant::CodecId::sq8);
  EXPECT_EQ(v.explain_seek(placed[3], 1).index_type, "exact_quantized");
}

TEST(VaultQuantize, ReconstructWithoutCodebookFails) {
  Vault v("v", test::vault_config(2));
  Record r;
  r.code = {1, 2};
  EXPECT_EQ(message_of<StorageError>([&] { v.reconstruct(r); }),
            "record is quantized but the vault has no matching codebook");
}

// What a caller can observe of a vault, gathered so that the defaulted equality catches a change
// in records, info, search results, plan or store consistency in one comparison.
struct Snapshot {
  Vault::RecordMap records;
  VaultInfo info;
  std::vector<SearchResult> seek;
  std::vector<SearchResult> filtered;
  QueryPlan plan;
  bool store_consistent = false;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const Vault& v) {
  // Fixed so that two snapshots differ through the vault alone; its eight components limit this
  // helper to vaults of dimension 8.
  const Vector q{0.1f, -0.2f, 0.3f, 0.0f, 0.5f, -0.5f, 0.25f, 0.75f};
  const Filter odd = Filter::compare("odd", Comparator::eq, true);
  return Snapshot{v.records(),        v.info(),
                  v.seek(q, 5),       v.seek(q, 5, odd),
                  v.explain_seek(q, 5, odd), v.store_locked().consistent()};
}

TEST(VaultQuantize, FailureAnywhereLeavesTheVaultExactlyAsItWas) {
  for (IndexType type : {IndexType::exact, IndexType::graph}) {
    Vault v("v", sq8_config(8, type));
    fill_random(v, 30, 4);
    const Snapshot before = snapshot(v);
    EXPECT_TRUE(before.store_consistent);
    // The attempts share one vault, so a failed run that left it quantized would also make the
    // next one stop at the already-quantized check.
    const std::uint64_t attempts = test::refuse_each_allocation_in_turn(
        [&] { v.quantize(); },
        [&](bool failed) {
          // The successful run is meant to change the records and codec, so the comparison is for
          // failed runs.
          if (failed) {
            EXPECT_FALSE(v.quantized());
            EXPECT_EQ(snapshot(v), before);
          }
        },
        kAttempts);
    // Guards against passing without having refused more than a handful of allocations.
    EXPECT_GT(attempts, 10u);
    EXPECT_TRUE(v.quantized());
  }
}

TEST(VaultRebuild, FailureAnywhereLeavesTheVaultExactlyAsItWas) {
  for (bool quantized : {false, true}) {
    Vault v("v", sq8_config(8, IndexType::graph));
    fill_random(v, 40, 9);
    if (quantized) v.quantize();
    // Six erasures leave 34 of the 40 records, so the rebuild works on an index that has seen
    // removals.
    for (std::uint8_t i = 0; i < 6; ++i) v.erase(v.records().begin()->first);
    const Snapshot before = snapshot(v);
    EXPECT_TRUE(before.store_consistent);
    // Unlike quantizing, a rebuild must leave the snapshot equal on success too, so the callback
    // ignores its flag.
    const std::uint64_t attempts = test::refuse_each_allocation_in_turn(
        [&] { v.rebuild_index(); }, [&](bool) { EXPECT_EQ(snapshot(v), before); }, kAttempts);
    EXPECT_GT(attempts, 10u);
    EXPECT_EQ(v.pending_removals(), 0u);
    EXPECT_EQ(snapshot(v).records, before.records);
  }
}

TEST(VaultRebuild, RefusedOnReadOnlyAndSealedVaults) {
  Vault v("v", test::vault_config(2));
  v.place(Vector{1.0f, 2.0f}, {});
  v.set_read_only(true);
  EXPECT_EQ(message_of<StorageError>([&] { v.rebuild_index(); }),
            "vault is opened in read-only mode");
  EXPECT_EQ(message_of<StorageError>([&] { v.vacuum(); }), "vault is opened in read-only mode");
  // The vault is still read-only here, so the changed message shows that sealing is checked first.
  v.seal();
  EXPECT_EQ(message_of<StorageError>([&] { v.rebuild_index(); }),
            "database is closed: this write would never be persisted");
}

TEST(VaultInstall, DimensionMismatchAndEmptyVault) {
  Vault source("s", sq8_config(8));
  fill_random(source, 32, 3);
  source.quantize();
  Vault other("o", sq8_config(4));
  fill_random(other, 8, 3);
  const Snapshot before = snapshot(source);
  // A quantizer trained elsewhere, of another dimension.
  other.quantize();
  std::shared_ptr<const quant::Quantizer> q4 = other.config().quantizer;
  std::shared_ptr<const quant::Quantizer> q8 = source.config().quantizer;
  EXPECT_EQ(message_of<StorageError>([&] { source.install_quantizer(q4); }),
            "persisted codebook dimension does not match the vault");
  EXPECT_EQ(snapshot(source), before);
  EXPECT_TRUE(source.quantized());

  // On an empty vault only the index is replaced: later records are encoded.
  Vault empty("e", test::vault_config(8));
  empty.set_read_only(true);
  empty.install_quantizer(q8);  // no writability check without records
  empty.set_read_only(false);
  EXPECT_EQ(empty.codec(), quant::CodecId::sq8);
  std::mt19937 rng(1);
  const RecordID id = empty.place(test::random_vector(rng, 8), {});
  EXPECT_EQ(empty.records().at(id).code.size(), 8u);
  EXPECT_EQ(empty.explain_seek(Vector(8), 1).index_type, "exact_quantized");

  // Clearing the quantizer of a vault holding codes would leave them
  // undecodable: refused, nothing changed.
  EXPECT_EQ(message_of<StorageError>([&] { source.install_quantizer(nullptr); }),
            "record is quantized but the vault has no matching codebook");
  EXPECT_EQ(snapshot(source), before);
}

TEST(VaultVacuum, ExactIndexHasNoRemovalsGraphReclaimsThem) {
  Vault exact("x", test::vault_config(2));
  Config gc = test::vault_config(2, Metric::euclidean, IndexType::graph);
  gc.graph_params.compaction_ratio = 0.0f;  // keep tombstones until vacuum
  Vault graph("g", gc);
  for (Vault* v : {&exact, &graph}) {
    for (std::uint8_t i = 0; i < 10; ++i) v->place(Vector{float(i), 0.0f}, {}, test::leading_id(i));
    v->erase(test::leading_id(3));
    v->erase(test::leading_id(4));
  }
  EXPECT_EQ(exact.pending_removals(), 0u);
  EXPECT_EQ(graph.pending_removals(), 2u);
  // With 3 and 4 gone, point 2 is nearest at distance 1, and points 1 and 5 tie at distance 2.
  const auto before = exact.seek(Vector{3.0f, 0.0f}, 3);
  exact.vacuum();
  graph.vacuum();
  EXPECT_EQ(exact.seek(Vector{3.0f, 0.0f}, 3), before);
  EXPECT_EQ(graph.pending_removals(), 0u);
  EXPECT_EQ(graph.seek(Vector{3.0f, 0.0f}, 3).size(), 3u);
}

}  // namespace
}  // namespace tulvo

namespace tulvo {
namespace {

RecordID numbered(std::size_t n) {
  RecordID id;
  // Writes n big-endian into the last eight bytes, so that bytewise id order equals numeric order:
  // 300 gives byte 14 = 1 and byte 15 = 44.
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

// The 8-bit scalar codec clamps to the range it was trained on, so the
// decoded value of a record tells whether the sample reached values like it.
TEST(VaultQuantize, SampleTakesEveryStrideThRecordInIdOrderUpToOneHundredThousand) {
  struct Case {
    std::size_t records;
    // Value of the record at position p in id order; only the positions the
    // sample should select lie in [0, 1).
    float (*value)(std::size_t p);
  };
  // 150000 records give stride 150000 / 100000 = 1, so the sample is positions 0 to 99999. 250000
  // give stride 2, so it is the even positions 0 to 199998, again 100000 of them. Rounding the
  // stride up would bring values outside [0, 1) into the sample.
  const Case cases[] = {
      {150000, [](std::size_t p) { return p < 100000 ? float(p) / 100000.0f : 5.0f; }},
      {250000, [](std::size_t p) {
         if (p >= 200000) return 9.0f;
         return p % 2 == 0 ? float(p) / 200000.0f : 7.0f;
       }},
  };
  for (const Case& c : cases) {
    Config cfg = sq8_config(1);
    cfg.metadata_acceleration = false;
    Vault v("v", cfg);
    std::vector<Record> batch(c.records);
    for (std::size_t p = 0; p < c.records; ++p) {
      batch[p].id = numbered(p + 1);
      batch[p].vector = {c.value(p)};
    }
    v.place_many(batch);
    v.quantize();
    // Mixes sampled and skipped positions: 100000 is skipped in the first case (5.0) and sampled
    // in the second (0.5), 99999 the reverse, and the last record is skipped in both.
    for (std::size_t p : {std::size_t{0}, std::size_t{1}, std::size_t{99998}, std::size_t{99999},
                          std::size_t{100000}, c.records - 1}) {
      const float decoded = v.fetch(numbered(p + 1))->vector.at(0);
      // Had a 5, 7 or 9 entered the sample, the trained range would stretch to it and that value
      // would decode near itself, failing the upper bound.
      EXPECT_GE(decoded, 0.0f) << p;
      EXPECT_LT(decoded, 1.0f) << p;  // out-of-sample values are clamped into the sample's range
    }
  }
}

}  // namespace
}  // namespace tulvo

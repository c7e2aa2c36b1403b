// Transactions: queueing, commit in queue order, the writability pre-check,
// undo after a failure at every point of the batch (with the batch cut out of
// the log), the single flush per commit, and a log that refuses writes when a
// failed batch cannot be cut out.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cfloat>
#include <csignal>
#include <cmath>
#include <limits>

#include "storage/instance_helpers.hpp"

namespace tulvo::test {
namespace {

Filter n_equals(std::int64_t n) { return Filter().field("n").equals(PayloadValue(n)); }

std::unique_ptr<TulvoInstance> memory_database(const Config& config) {
  return std::make_unique<TulvoInstance>(":memory:", config, false, std::nullopt);
}

TEST(Transaction, PlaceReturnsItsIdAtQueueTimeAndCommitStoresThePreparedVector) {
  auto db = memory_database(test_config(2, Metric::cosine));
  Transaction txn = db->begin_transaction();
  EXPECT_EQ(txn.owner, db.get());
  EXPECT_FALSE(txn.finished);
  TransactionVault tv{&txn, "v"};
  const RecordID given = numbered_id(7);
  EXPECT_EQ(tv.place(Vector{1.0f, 0.0f}, tag(1), given), given);
  const RecordID drawn = tv.place(Vector{3.0f, 4.0f}, tag(2));
  EXPECT_NE(drawn, given);
  EXPECT_EQ(txn.pending.size(), 2u);
  EXPECT_TRUE(db->list_vaults().empty());  // nothing applied before commit

  txn.commit();
  EXPECT_TRUE(txn.finished);
  EXPECT_TRUE(txn.pending.empty());
  const auto got = db->vault("v").fetch(drawn);
  ASSERT_TRUE(got.has_value());
  // Cosine stores the unit vector: (3, 4) / 5, one division per component.
  EXPECT_EQ(got->vector, (std::vector<float>{3.0f / 5.0f, 4.0f / 5.0f}));
  EXPECT_EQ(got->data, tag(2));
  EXPECT_TRUE(db->vault("v").fetch(given).has_value());
}

TEST(Transaction, OperationsApplyInQueueOrder) {
  struct Case {
    const char* name;
    std::vector<bool> erases;  // per operation on the one id: erase or place
    bool present;
    std::int64_t last_tag;
  };
  const std::vector<Case> cases = {
      {"place then erase", {false, true}, false, 0},
      {"erase then place", {true, false}, true, 1},
      {"place twice", {false, false}, true, 1},
      {"erase an absent id", {true}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = memory_database(test_config());
    Transaction txn = db->begin_transaction();
    TransactionVault tv{&txn, "v"};
    for (std::size_t i = 0; i < c.erases.size(); ++i) {
      if (c.erases[i]) {
        tv.erase(numbered_id(1));
      } else {
        tv.place(vec(4, float(i)), tag(std::int64_t(i)), numbered_id(1));
      }
    }
    txn.commit();
    const auto got = db->vault("v").fetch(numbered_id(1));
    ASSERT_EQ(got.has_value(), c.present);
    if (got) {
      EXPECT_EQ(got->data, tag(c.last_tag));
    }
  }
}

TEST(Transaction, EnqueueRefusesBadVectorsAtOnce) {
  auto db = memory_database(test_config(3));
  Transaction txn = db->begin_transaction();
  TransactionVault tv{&txn, "v"};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(test::message_of<DimensionMismatch>([&] { tv.place(Vector{1, 2}, {}); }),
            "vector dimension does not match database");
  EXPECT_EQ(test::message_of<DimensionMismatch>([&] { tv.place(Vector{1, 2, 3, 4}, {}); }),
            "vector dimension does not match database");
  for (const float bad : {nan, inf, -inf}) {
    EXPECT_EQ(test::message_of<InvalidVector>([&] { tv.place(Vector{0, bad, 0}, {}); }),
              "vector contains NaN or Inf");
  }
  EXPECT_TRUE(txn.pending.empty());
  tv.place(Vector{FLT_MAX, -FLT_MAX, 0}, {});  // the largest finite value passes
  EXPECT_EQ(txn.pending.size(), 1u);
}

TEST(Transaction, PrecheckRefusesBeforeAnythingIsLoggedAndCreatesEarlierVaults) {
  struct Case {
    const char* name;
    bool seal;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"read-only", false, "vault is opened in read-only mode"},
      {"sealed", true, "database is closed: this write would never be persisted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_database(dir.path(), test_config());
    db->vault("locked").place(vec(4, 1), tag(1), numbered_id(1));
    if (c.seal) {
      db->vault("locked").seal();
    } else {
      db->vault("locked").set_read_only(true);
    }
    const auto log_before = read_file_bytes(dir.path() / "wal.log");
    Transaction txn = db->begin_transaction();
    TransactionVault{&txn, "fresh"}.place(vec(4, 2), tag(2), numbered_id(2));
    TransactionVault{&txn, "locked"}.erase(numbered_id(1));
    EXPECT_EQ(test::message_of<StorageError>([&] { txn.commit(); }), c.message);
    EXPECT_EQ(db->list_vaults(), (std::vector<std::string>{"fresh", "locked"}));
    EXPECT_EQ(db->vault("fresh").info().count, 0u);
    EXPECT_TRUE(db->vault("locked").fetch(numbered_id(1)).has_value());
    EXPECT_EQ(read_file_bytes(dir.path() / "wal.log"), log_before);
    EXPECT_EQ(txn.pending.size(), 2u);
    EXPECT_FALSE(txn.finished);
  }
}

TEST(Transaction, EmptyBatchLogsExactlyABeginAndACommitMarker) {
  TempDir dir;
  auto db = open_database(dir.path(), test_config());
  Transaction txn = db->begin_transaction();
  txn.commit();
  EXPECT_TRUE(txn.finished);
  // Each marker: magic 0x5C0B7A01 little-endian, the op byte, a zero name
  // length, sixteen zero id bytes, then the CRC-32C of those 25 bytes.
  std::vector<std::uint8_t> want;
  for (const std::uint8_t op : {5, 6}) {
    std::vector<std::uint8_t> m = {0x01, 0x7A, 0x0B, 0x5C, op};
    m.resize(25, 0);
    const std::uint32_t crc = detail::crc32c_bytewise(m.data(), m.size());
    for (int i = 0; i < 4; ++i) m.push_back(std::uint8_t(crc >> (8 * i)));
    want.insert(want.end(), m.begin(), m.end());
  }
  EXPECT_EQ(read_file_bytes(dir.path() / "wal.log"), want);
  EXPECT_TRUE(db->list_vaults().empty());
}

TEST(Transaction, DestroyedUncommittedTransactionChangesNothing) {
  TempDir dir;
  auto db = open_database(dir.path(), test_config());
  {
    Transaction txn = db->begin_transaction();
    TransactionVault{&txn, "v"}.place(vec(4, 1), {});
  }
  EXPECT_TRUE(db->list_vaults().empty());
  EXPECT_EQ(fs::file_size(dir.path() / "wal.log"), 0u);
}

TEST(Transaction, CommitsAgainAfterSuccess) {
  auto db = memory_database(test_config());
  Transaction txn = db->begin_transaction();
  TransactionVault tv{&txn, "v"};
  tv.place(vec(4, 1), tag(1), numbered_id(1));
  txn.commit();
  tv.place(vec(4, 2), tag(2), numbered_id(2));
  txn.commit();
  EXPECT_EQ(db->vault("v").info().count, 2u);
}

class TransactionSyncTest : public test::SyncProbeTest {};

// One data flush for the whole batch (after the commit marker), none at all
// when the log does not flush its appends or no log is attached.
TEST_F(TransactionSyncTest, OneFlushPerCommit) {
  struct Case {
    Durability durability;
    std::uint64_t flushes;
  };
  for (const Case c : {Case{Durability::standard, 1}, Case{Durability::paranoid, 1},
                       Case{Durability::relaxed, 0}, Case{Durability::ephemeral, 0}}) {
    SCOPED_TRACE(int(c.durability));
    TempDir dir;
    Config config = test_config();
    config.durability = c.durability;
    auto db = open_database(dir.path(), config);
    db->vault("a").place(vec(4, 0), tag(0), numbered_id(100));
    Transaction txn = db->begin_transaction();
    for (std::uint32_t i = 0; i < 40; ++i) {
      TransactionVault{&txn, i % 2 ? "a" : "b"}.place(vec(4, float(i)), tag(i), numbered_id(i));
    }
    TransactionVault{&txn, "a"}.erase(numbered_id(100));
    const std::uint64_t before = sync_calls();
    txn.commit();
    EXPECT_EQ(sync_calls() - before, c.flushes);
    EXPECT_EQ(db->vault("a").info().count + db->vault("b").info().count, 40u);
  }
}

// Makes writes to files fail once they would pass `limit` bytes (EFBIG),
// for the lifetime of the guard.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t limit) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    small.rlim_cur = static_cast<rlim_t>(limit);
    ok_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

// A batch of three (replace X, create W, erase X) fails at each point after
// its begin marker: the applied operations are undone in reverse order, the
// batch is cut out of the log (the file is byte for byte what it was), the
// queue is kept, and a retry applies all three.
TEST_F(TransactionSyncTest, FailureAfterTheBeginMarkerUndoesAndCutsTheBatchOut) {
  // Record sizes in vault "a" (4 floats, payload {"n": int}): a marker is 29
  // bytes; an insert 29 + 1 (name) + 2 + 16 + (4 + 4 + 1 + 1 + 8) = 66; an
  // erase 30.
  constexpr std::uintmax_t kMarker = 29, kInsert = 66, kErase = 30;
  struct Case {
    const char* name;
    std::uintmax_t room;  // bytes the log may still grow by; 0: no limit
    bool fail_flush;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"second insert cannot be written", kMarker + kInsert + 10, false, "WAL append failed"},
      {"erase cannot be written", kMarker + 2 * kInsert + 5, false, "WAL append failed"},
      {"commit marker cannot be written", kMarker + 2 * kInsert + kErase + 3, false,
       "WAL append failed"},
      {"commit flush fails", 0, true, "fsync failed (injected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_database(dir.path(), test_config());
    Vault& a = db->vault("a");
    a.place(vec(4, 1), tag(1), numbered_id(1));  // X
    const auto log_before = read_file_bytes(dir.path() / "wal.log");
    const State state_before = stored_state(*db);

    Transaction txn = db->begin_transaction();
    TransactionVault tv{&txn, "a"};
    tv.place(vec(4, 2), tag(2), numbered_id(1));
    tv.place(vec(4, 3), tag(3), numbered_id(2));  // W
    tv.erase(numbered_id(1));
    std::string message;
    {
      std::optional<FileSizeLimit> limit;
      if (c.room != 0) {
        limit.emplace(log_before.size() + c.room);
        ASSERT_TRUE(limit->ok());
      }
      if (c.fail_flush) detail::sync_probe().fail_next.store(true);
      message = test::message_of<StorageError>([&] { txn.commit(); });
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(stored_state(*db), state_before);
    EXPECT_EQ(read_file_bytes(dir.path() / "wal.log"), log_before);
    // X's payload answers metadata lookups again; the replaced one does not.
    const auto hits = a.seek(vec(4, 1), 10, n_equals(1));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, numbered_id(1));
    EXPECT_TRUE(a.seek(vec(4, 1), 10, n_equals(2)).empty());
    EXPECT_EQ(txn.pending.size(), 3u);
    EXPECT_FALSE(txn.finished);

    txn.commit();
    EXPECT_FALSE(a.fetch(numbered_id(1)).has_value());
    EXPECT_EQ(a.fetch(numbered_id(2))->data, tag(3));
    EXPECT_EQ(reload(dir.path()), stored_state(*db));
  }
}

// When the failed batch cannot be cut out durably either, nothing may be
// written behind it: the log refuses every write until a checkpoint has
// written the state and emptied it.
TEST_F(TransactionSyncTest, LogRefusesWritesWhenAFailedBatchCannotBeCutOut) {
  TempDir dir;
  auto db = open_database(dir.path(), test_config());
  db->vault("a").place(vec(4, 1), tag(1), numbered_id(1));
  Transaction txn = db->begin_transaction();
  TransactionVault{&txn, "a"}.place(vec(4, 2), tag(2), numbered_id(2));
  detail::sync_probe().fail_next.store(true);    // the commit's flush
  detail::sync_probe().fail_countdown.store(1);  // then the flush of the cut
  EXPECT_EQ(test::message_of<StorageError>([&] { txn.commit(); }), "fsync failed (injected)");
  EXPECT_FALSE(db->vault("a").fetch(numbered_id(2)).has_value());
  EXPECT_EQ(test::message_of<StorageError>(
                [&] { db->vault("b").place(vec(4, 3), tag(3), numbered_id(3)); }),
            "WAL append failed");
  EXPECT_FALSE(db->vault("b").fetch(numbered_id(3)).has_value());

  db->checkpoint();
  db->vault("b").place(vec(4, 3), tag(3), numbered_id(3));
  txn.commit();
  EXPECT_EQ(reload(dir.path()), stored_state(*db));
  EXPECT_EQ(stored_state(*db).at("a").size(), 2u);
}

// Undoing into a vault sealed or made read-only meanwhile still works: the
// restore bypasses the writability check.
TEST(Transaction, RestoreForUndoIgnoresWritability) {
  auto db = memory_database(test_config());
  Vault& v = db->vault("v");
  v.place(vec(4, 1), tag(1), numbered_id(1));
  const auto prior = v.fetch(numbered_id(1));
  v.place(vec(4, 2), tag(2), numbered_id(1));
  v.place(vec(4, 3), tag(3), numbered_id(2));
  v.set_read_only(true);
  v.seal();
  v.restore_for_undo(numbered_id(1), prior);
  v.restore_for_undo(numbered_id(2), std::nullopt);
  EXPECT_EQ(v.fetch(numbered_id(1)), prior);
  EXPECT_FALSE(v.fetch(numbered_id(2)).has_value());
  EXPECT_EQ(v.info().count, 1u);
  EXPECT_EQ(v.seek(vec(4, 1), 5, n_equals(1)).size(), 1u);
  EXPECT_TRUE(v.seek(vec(4, 1), 5, n_equals(2)).empty());
}

}  // namespace
}  // namespace tulvo::test

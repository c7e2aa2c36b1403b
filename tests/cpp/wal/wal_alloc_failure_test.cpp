// An append whose record cannot be assembled in memory must fail before it
// writes anything, and leave the log able to take (and replay) the next one.
#include <new>
#include <string>
#include <vector>

#include "support/allocation_helpers.hpp"
#include "wal/wal_helpers.hpp"

namespace tulvo {
namespace {

using namespace test;
using test::FailAllocations;

class WalAllocationTest : public test::SyncProbeTest {
 protected:
  fs::path log_path() const { return dir_.path() / "wal.log"; }
  TempDir dir_;
};

WAL::Entry document_entry(std::uint8_t id, std::size_t text_bytes) {
  WAL::Entry e = insert_entry("docs", id, {0.5f, -1.0f, 2.0f}, {{"k", std::string("value")}});
  e.op = WAL::Op::insert_ex;  // as replay reports a record with an attachment
  e.document = DocumentAttachment{std::string(text_bytes, 'd'), "file:///d", "text/plain"};
  return e;
}

// The failure seen in the field: a multi-megabyte document under an allocator
// that refuses 1 MiB and more. The append must report it, write nothing, and
// the next append must come back at replay.
TEST_F(WalAllocationTest, DocumentThatCannotBeAssembledIsRefusedWhole) {
  WAL w(log_path(), true);
  w.append(erase_entry("docs", 1));
  const auto before = read_file_bytes(log_path());
  const WAL::Entry big = document_entry(2, 3 << 20);
  {
    const auto faults = FailAllocations::from_size(1 << 20);
    EXPECT_THROW(w.append(big), std::bad_alloc);
    EXPECT_EQ(read_file_bytes(log_path()), before);
    w.append(erase_entry("docs", 3));
  }
  expect_same_entries(WAL::replay(log_path()), {erase_entry("docs", 1), erase_entry("docs", 3)});
}

// Every allocation an append makes, refused in turn: each attempt either
// fails with the file as it was, or succeeds with the whole record.
TEST_F(WalAllocationTest, EveryRefusedAllocationLeavesTheFileWholeOrUntouched) {
  WAL::Entry quantized;
  quantized.op = WAL::Op::insert_quantized;
  quantized.vault = "q";
  quantized.id = filled_id(9);
  quantized.code = {1, 2, 3, 4};
  quantized.codec = quant::CodecId::pq;
  quantized.data = {{"a", std::int64_t{1}}, {"b", 2.5}};
  quantized.lineage = EmbeddingLineage{"p", "m", "r", {{"attr", true}}};
  const WAL::Entry cases[] = {document_entry(4, 500), quantized, erase_entry("e", 5)};
  for (const WAL::Entry& entry : cases) {
    SCOPED_TRACE(int(entry.op));
    fs::remove(log_path());
    WAL w(log_path(), false);
    std::vector<WAL::Entry> accepted;
    const auto attempts = test::refuse_each_allocation_in_turn(
        [&] { w.append(entry); },
        [&](bool failed) {
          if (!failed) accepted.push_back(entry);
          expect_same_entries(WAL::replay(log_path()), accepted);
        });
    EXPECT_GT(attempts, 1u);
    EXPECT_EQ(accepted.size(), 1u);  // only the attempt that met no fault
  }
}

}  // namespace
}  // namespace tulvo

// The corruption sweep: a small database directory (segments or snapshot,
// and a log holding plain writes and transactions) is damaged one way at a
// time, each file cut at every offset and every bit flipped (every bit in
// the long form, a spread sample otherwise), and opened. Open either
// succeeds, with a state that a second open finds again and that takes new
// writes, or raises an engine error (StorageError for damage the readers
// find) and leaves the directory exactly as it was. Any other exception, a
// crash or a hang (the test's timeout) is a fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/instance_helpers.hpp"

namespace tulvo::test {
namespace {

using Image = std::map<std::string, std::vector<std::uint8_t>>;

// Dimension 0 when reopening: the stored identity decides, so a damaged
// identity meets the stored records instead of a conflict with the caller.
Config sweep_config(bool segmented, std::uint16_t dimension = 0) {
  Config config = test_config(dimension);
  config.segmented_storage = segmented;
  config.durability = Durability::relaxed;
  return config;
}

// A checkpoint of two vaults (one record with every attachment), then a log
// with an erase, a committed transaction over two vaults and a plain write.
Image build_database(const fs::path& dir, bool segmented) {
  auto db = open_database(dir, sweep_config(segmented, 4));
  db->vault("a").place(vec(4, 1), tag(1), numbered_id(1));
  db->vault("a").place(vec(4, 2), Payload{{"s", PayloadValue(std::string("text"))}}, numbered_id(2),
                       DocumentAttachment{"a document", "file:///d", "text/plain"},
                       ChunkInfo{"d", 1, 0, 4},
                       EmbeddingLineage{"p", "m", "r", {{"x", PayloadValue(2.5)}}});
  db->vault("b").place(vec(4, 3), tag(3), numbered_id(3));
  db->checkpoint();
  db->vault("a").erase(numbered_id(1));
  Transaction txn = db->begin_transaction();
  TransactionVault{&txn, "b"}.place(vec(4, 4), tag(4), numbered_id(4));
  TransactionVault{&txn, "c"}.place(vec(4, 5), tag(5), numbered_id(5));
  txn.commit();
  db->vault("b").place(vec(4, 6), tag(6), numbered_id(6));
  db->abandon();
  db.reset();
  return tree_image(dir);
}

void write_image(const fs::path& dir, const Image& image) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [rel, bytes] : image) {
    if (!rel.empty() && rel.back() == '/') {
      fs::create_directories(dir / rel);
      continue;
    }
    std::ofstream out(dir / rel, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
}

struct Tally {
  std::uint64_t tried = 0;
  std::uint64_t opened = 0;
  std::uint64_t refused = 0;
};

// Opens the damaged directory and checks the outcome; returns what went
// wrong, empty when nothing did.
std::string open_damaged(const fs::path& dir, const Image& damaged, bool segmented,
                         Tally& tally) {
  write_image(dir, damaged);
  ++tally.tried;
  State first;
  try {
    auto db = open_database(dir, sweep_config(segmented));
    first = stored_state(*db);
    db->abandon();
  } catch (const TulvoError&) {
    // StorageError from the readers; a damaged identity or record can also
    // meet the vault's own checks on the way in (DimensionMismatch,
    // InvalidVector), which open passes through unchanged.
    ++tally.refused;
    if (tree_image(dir) != damaged) return "a failed open changed the directory";
    return "";
  } catch (const std::exception& e) {
    return std::string("open raised a non-engine error: ") + e.what();
  }
  ++tally.opened;
  try {
    auto db = open_database(dir, sweep_config(segmented));
    if (stored_state(*db) != first) return "a second open finds another state";
    // The identity may have changed (a flipped metric byte normalises the
    // new vector): the write is expected back as memory holds it.
    db->vault("z").place(vec(db->config().dimension, 9), tag(9), numbered_id(9));
    first = stored_state(*db);
    db->abandon();
    db.reset();
    auto again = open_database(dir, sweep_config(segmented));
    if (stored_state(*again) != first) return "a write after the damaged open is lost";
    again->abandon();
  } catch (const std::exception& e) {
    return std::string("reopening a database that opened failed: ") + e.what();
  }
  return "";
}

// A scratch directory on a tmpfs when there is one: the sweep opens
// thousands of directories.
fs::path scratch_root() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

class CorruptionSweep : public ::testing::TestWithParam<bool> {};

TEST_P(CorruptionSweep, EveryCutAndEveryBitFlipOpensOrIsRefusedCleanly) {
  const bool long_form = std::getenv("TULVO_RELIABILITY_LONG") != nullptr;
  const bool segmented = GetParam();
  TempDir source;
  const Image image = build_database(source.path(), segmented);
  std::string root = (scratch_root() / "tulvo_sweep_XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const fs::path dir = fs::path(root) / "db";
  Tally tally;
  for (const auto& [rel, bytes] : image) {
    if (rel.back() == '/' || rel == "LOCK") continue;
    // Cuts: every length from 0 to one byte short, sampled in the short form
    // for files beyond a few hundred bytes (the ends are always cut).
    const std::size_t cut_step = long_form ? 1 : std::max<std::size_t>(1, bytes.size() / 160);
    for (std::size_t len = 0; len < bytes.size(); len += cut_step) {
      Image damaged = image;
      damaged[rel].resize(len);
      const std::string problem = open_damaged(dir, damaged, segmented, tally);
      ASSERT_EQ(problem, "") << rel << " cut to " << len << " bytes";
    }
    // Bit flips: every bit in the long form, a stride coprime to 8 otherwise
    // so that every bit position within a byte is hit across the file.
    const std::size_t bits = bytes.size() * 8;
    const std::size_t flip_step = long_form ? 1 : std::max<std::size_t>(1, bits / 400) | 1;
    for (std::size_t bit = 0; bit < bits; bit += flip_step) {
      Image damaged = image;
      damaged[rel][bit / 8] ^= std::uint8_t(1u << (bit % 8));
      const std::string problem = open_damaged(dir, damaged, segmented, tally);
      ASSERT_EQ(problem, "") << rel << " with bit " << bit << " flipped";
    }
  }
  fs::remove_all(root);
  std::printf("corrupt inputs tried: %llu (opened %llu, refused %llu)\n",
              static_cast<unsigned long long>(tally.tried),
              static_cast<unsigned long long>(tally.opened),
              static_cast<unsigned long long>(tally.refused));
}

INSTANTIATE_TEST_SUITE_P(Modes, CorruptionSweep, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "segments" : "snapshot"; });

}  // namespace
}  // namespace tulvo::test

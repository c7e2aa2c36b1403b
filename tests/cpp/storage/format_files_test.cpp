// Golden bytes of every directory file: what the writers produce must equal
// the hand-built bytes, and the readers must read hand-built files of every
// version.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>

#include <sys/resource.h>

#include "format_io.hpp"
#include "storage/format_files_helpers.hpp"
#include "tulvo/encoding.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using test::FormatBytes;
using test::message_of;
using test::read_file;
using test::write_file;

class FormatFiles : public test::SyncProbeTest {
 protected:
  test::TempDir dir_{"tulvo_format"};
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  // Names in the directory, so a test sees that no .tmp was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

void expect_same_vault(const VaultContents& got, const test::SampleVault& want,
                       std::uint32_t version, bool attachments) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.version, version);
  EXPECT_EQ(got.records, test::stored_records(want, version, attachments));
  if (version >= 3 && want.quantizer) {
    ASSERT_TRUE(got.quantizer);
    EXPECT_EQ(test::bytes_of(*got.quantizer),
              test::bytes_of(*want.quantizer));
  } else {
    EXPECT_EQ(got.quantizer, nullptr);
  }
}

TEST_F(FormatFiles, IdentityGoldenBytesAndAnyVersionAccepted) {
  write_identity(at("IDENTITY"), DatabaseIdentity{7, 384, Metric::euclidean, IndexType::exact});
  // The writer always writes version 3, whatever the record says.
  EXPECT_EQ(read_file(at("IDENTITY")), test::identity_bytes(3, 384, 1, 1).bytes());

  write_file(at("IDENTITY"), test::identity_bytes(99, 12, 2, 0).bytes());
  EXPECT_EQ(read_identity(at("IDENTITY")),
            (DatabaseIdentity{99, 12, Metric::dot_product, IndexType::graph}));
}

TEST_F(FormatFiles, ManifestGoldenBytesAndEveryVersionRead) {
  const std::vector<ManifestEntry> entries = {{"", "vault_0_5.segment"},
                                              {"alpha", "vault_1_5.segment"}};
  write_manifest(at("tulvo.manifest"), 8, Metric::dot_product, entries);
  EXPECT_EQ(read_file(at("tulvo.manifest")), test::manifest_bytes(3, 8, 2, entries).bytes());
  EXPECT_EQ(names(), std::vector<std::string>{"tulvo.manifest"});
  for (std::uint32_t version : {0u, 1u, 2u, 3u}) {
    write_file(at("m"), test::manifest_bytes(version, 8, 2, entries).bytes());
    EXPECT_EQ(read_manifest(at("m")), entries) << version;
  }
  write_file(at("m"), test::manifest_bytes(3, 8, 2, {}).bytes());
  EXPECT_TRUE(read_manifest(at("m")).empty());
}

TEST_F(FormatFiles, SegmentGoldenBytesAndEveryVersionRead) {
  fs::create_directory(at("segments"));
  for (const auto& vault : test::sample_vaults()) {
    write_segment(at("segments") / "s.segment", vault.image());
    EXPECT_EQ(read_file(at("segments") / "s.segment"),
              test::segment_bytes(3, vault).bytes()) << vault.name;
    for (std::uint32_t version : {0u, 1u, 2u, 3u}) {
      write_file(at("segments") / "v.segment", test::segment_bytes(version, vault).bytes());
      // Segments of every version carry attachment blocks.
      expect_same_vault(read_segment(dir_.path(), {vault.name, "v.segment"}), vault, version, true);
    }
  }
}

TEST_F(FormatFiles, SnapshotGoldenBytesOfTwoVaultsAndEveryVersionRead) {
  const auto vaults = test::sample_vaults();
  const std::vector<VaultImage> images = {vaults[0].image(), vaults[1].image()};
  write_snapshot(at("tulvo.snapshot"), 4, Metric::euclidean, images);
  EXPECT_EQ(read_file(at("tulvo.snapshot")),
            test::snapshot_bytes(3, 4, 1, vaults).bytes());
  EXPECT_EQ(names(), std::vector<std::string>{"tulvo.snapshot"});
  for (std::uint32_t version : {0u, 1u, 2u, 3u}) {
    write_file(at("s"), test::snapshot_bytes(version, 4, 1, vaults).bytes());
    const auto got = read_snapshot(at("s"));
    ASSERT_EQ(got.size(), 2u);
    // Versions 0 and 1 have no attachment blocks.
    for (std::size_t i = 0; i < 2; ++i) expect_same_vault(got[i], vaults[i], version, version >= 2);
  }
  write_file(at("s"), test::snapshot_bytes(3, 4, 1, {}).bytes());
  EXPECT_TRUE(read_snapshot(at("s")).empty());
}

TEST_F(FormatFiles, TextEmbedderManifestGoldenBytesAndLoadedReadsFalse) {
  PersistedTextEmbedder p = test::sample_persisted_embedder();
  p.info.loaded = true;  // never stored
  p.info.storage_path = "elsewhere.localembed";  // no artifact there: nothing to flush
  write_text_embedder_manifest(at("TEXT_EMBEDDER.manifest"), p);
  EXPECT_EQ(read_file(at("TEXT_EMBEDDER.manifest")),
            test::embedder_manifest_bytes(3, p).bytes());
  PersistedTextEmbedder expected = p;
  expected.info.loaded = false;
  EXPECT_EQ(read_text_embedder_manifest(at("TEXT_EMBEDDER.manifest")), expected);

  // Flags are true for any non-zero byte; versions 0 to 3 are read.
  FormatBytes b = test::embedder_manifest_bytes(0, expected);
  std::string raw = b.bytes();
  raw[9] = 5;
  raw[10] = 2;
  write_file(at("e"), raw);
  EXPECT_EQ(read_text_embedder_manifest(at("e")), expected);
  EXPECT_EQ(read_text_embedder_manifest(at("absent")), std::nullopt);
}

TEST_F(FormatFiles, WritersRefuseLengthsTheirFieldsCannotHoldBeforeCreatingAnything) {
  auto vaults = test::sample_vaults();
  Record wide;
  wide.id = test::patterned_id(0xEE, 0xEE);
  wide.vector.assign(0x10000, 1.0f);
  vaults[1].records[wide.id] = wide;
  const std::vector<VaultImage> images = {vaults[0].image(), vaults[1].image()};
  const std::string too_long = "field length exceeds its length prefix";
  EXPECT_EQ(message_of<StorageError>([&] { write_segment(at("x.segment"), vaults[1].image()); }),
            too_long);
  EXPECT_EQ(message_of<StorageError>(
                [&] { write_snapshot(at("tulvo.snapshot"), 4, Metric::cosine, images); }),
            too_long);
  EXPECT_EQ(message_of<StorageError>([&] {
              write_manifest(at("tulvo.manifest"), 4, Metric::cosine, {{"a", "../x"}});
            }),
            "invalid segment file name in manifest: ../x");
  EXPECT_TRUE(names().empty());
}

TEST_F(FormatFiles, FailedSyncLeavesTheOldFileInPlace) {
  write_manifest(at("tulvo.manifest"), 4, Metric::cosine, {});
  const std::string old = read_file(at("tulvo.manifest"));
  detail::sync_probe().fail_next.store(true);
  EXPECT_EQ(message_of<StorageError>([&] {
              write_manifest(at("tulvo.manifest"), 4, Metric::cosine, {{"a", "f"}});
            }),
            "fsync failed (injected)");
  EXPECT_EQ(read_file(at("tulvo.manifest")), old);
}

TEST_F(FormatFiles, WriterOpenFailuresHaveTheirMessages) {
  const auto vaults = test::sample_vaults();
  const fs::path missing = at("no_such_dir");
  const std::vector<VaultImage> images = {vaults[1].image()};
  EXPECT_EQ(message_of<StorageError>([&] { write_identity(missing / "IDENTITY", {}); }),
            "cannot write IDENTITY");
  EXPECT_EQ(message_of<StorageError>(
                [&] { write_manifest(missing / "tulvo.manifest", 1, Metric::cosine, {}); }),
            "cannot open manifest for writing");
  EXPECT_EQ(message_of<StorageError>([&] { write_segment(missing / "s", vaults[1].image()); }),
            "cannot write vault segment");
  EXPECT_EQ(message_of<StorageError>(
                [&] { write_snapshot(missing / "tulvo.snapshot", 1, Metric::cosine, images); }),
            "cannot open snapshot for writing");
  EXPECT_EQ(message_of<StorageError>([&] {
              write_text_embedder_manifest(missing / "TEXT_EMBEDDER.manifest", {});
            }),
            "cannot open text embedder manifest for writing");
}

// Makes every file this process writes stop growing at `bytes` (writes beyond
// fail with EFBIG instead of raising SIGXFSZ) until destroyed: a full disk
// for the writers, without a link to /dev/full that a writer would have to
// follow.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
};

// Each writer, the name it creates first (its temporary), and the messages of
// a failed open and a failed write.
struct Writer {
  std::string created;
  std::string open_message;
  std::string write_message;
  std::function<void(const fs::path& dir)> write;
};

std::vector<Writer> writers(const std::vector<test::SampleVault>& vaults) {
  return {
      {"IDENTITY.tmp", "cannot write IDENTITY", "error while writing IDENTITY",
       [](const fs::path& d) { write_identity(d / "IDENTITY", {}); }},
      {"s.tmp", "cannot write vault segment", "error while writing vault segment",
       [&vaults](const fs::path& d) { write_segment(d / "s", vaults[0].image()); }},
      {"tulvo.manifest.tmp", "cannot open manifest for writing", "error while writing manifest",
       [](const fs::path& d) {
         write_manifest(d / "tulvo.manifest", 1, Metric::cosine, {{"a", "b"}});
       }},
      {"tulvo.snapshot.tmp", "cannot open snapshot for writing", "error while writing snapshot",
       [&vaults](const fs::path& d) {
         const std::vector<VaultImage> images = {vaults[0].image()};
         write_snapshot(d / "tulvo.snapshot", 1, Metric::cosine, images);
       }},
      {"TEXT_EMBEDDER.manifest.tmp", "cannot open text embedder manifest for writing",
       "error while writing text embedder manifest",
       [](const fs::path& d) { write_text_embedder_manifest(d / "TEXT_EMBEDDER.manifest", {}); }},
  };
}

TEST_F(FormatFiles, WriteErrorsHaveTheirMessagesAndLeaveNoFileBehind) {
  auto vaults = test::sample_vaults();
  // Larger than any stream buffer, so writes fail before the final flush.
  for (std::uint32_t i = 0; i < 4000; ++i) {
    Record r;
    r.id = test::patterned_id(0x80, 0);
    std::memcpy(r.id.bytes.data() + 4, &i, sizeof i);
    r.vector = {1, 2, 3, 4};
    vaults[0].records[r.id] = r;
  }
  for (const Writer& w : writers(vaults)) {
    std::string message;
    {
      const FileSizeLimit full(0);
      message = message_of<StorageError>([&] { w.write(dir_.path()); });
    }
    EXPECT_EQ(message, w.write_message) << w.created;
    // The file it created is gone, and nothing else was made.
    EXPECT_TRUE(names().empty()) << w.created;
  }
}

// A link planted at the name a writer creates is never written through: the
// temporary's is removed and the file made fresh in its place. The link's
// target, a file outside or nothing, stays as it was, and no name the writer
// leaves behind is a link.
TEST_F(FormatFiles, WritersNeverWriteThroughAPlantedLink) {
  const auto vaults = test::sample_vaults();
  test::TempDir outside{"tulvo_outside"};
  const fs::path target = outside.path() / "target";
  for (const bool dangling : {false, true}) {
    for (const Writer& w : writers(vaults)) {
      fs::remove_all(dir_.path());
      fs::create_directory(dir_.path());
      fs::remove(target);
      if (!dangling) write_file(target, "outside");
      const auto outside_before = test::tree_image(outside.path());
      fs::create_symlink(target, dir_.path() / w.created);
      const std::string message = message_of<StorageError>([&] { w.write(dir_.path()); });
      EXPECT_EQ(test::tree_image(outside.path()), outside_before) << w.created << dangling;
      EXPECT_EQ(message, "<no exception>") << w.created << dangling;
      const std::string written = w.created.substr(0, w.created.size() - 4);
      EXPECT_EQ(names(), std::vector<std::string>{written}) << w.created << dangling;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_.path() / written)))
          << w.created << dangling;
    }
  }
}

// Anything else at a writer's first name that is not a leftover file (here a
// directory) is refused with the writer's open message and left alone.
TEST_F(FormatFiles, WritersRefuseADirectoryAtTheirName) {
  const auto vaults = test::sample_vaults();
  for (const Writer& w : writers(vaults)) {
    fs::create_directory(dir_.path() / w.created);
    write_file(dir_.path() / w.created / "inside", "kept");
    EXPECT_EQ(message_of<StorageError>([&] { w.write(dir_.path()); }), w.open_message)
        << w.created;
    EXPECT_EQ(names(), std::vector<std::string>{w.created});
    EXPECT_EQ(read_file(dir_.path() / w.created / "inside"), "kept");
    fs::remove_all(dir_.path() / w.created);
  }
}

// The file a writer writes is always one it creates: a regular file already
// at the name is refused with the open message and keeps every byte, a
// longer one included (written over in place, its tail would outlive the
// new content).
TEST_F(FormatFiles, CreatingOverAnExistingFileIsRefusedAndLeavesIt) {
  const std::string old = "an older file, longer than what is written now";
  write_file(at("f"), old);
  EXPECT_EQ(message_of<StorageError>([&] {
              detail::write_file(at("f"), "open refused", "write failed",
                                 [](std::ostream& out) { out << "new"; });
            }),
            "open refused");
  EXPECT_EQ(read_file(at("f")), old);
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

// A regular file left under a temporary name (a writer that crashed) is
// replaced by the new content, as before.
TEST_F(FormatFiles, ALeftoverTemporaryFileIsReplaced) {
  write_file(at("tulvo.manifest.tmp"), std::string(100, 'x'));
  const std::vector<ManifestEntry> entries = {{"a", "b"}};
  write_manifest(at("tulvo.manifest"), 8, Metric::dot_product, entries);
  EXPECT_EQ(read_file(at("tulvo.manifest")), test::manifest_bytes(3, 8, 2, entries).bytes());
  EXPECT_EQ(names(), std::vector<std::string>{"tulvo.manifest"});
}

}  // namespace
}  // namespace tulvo

// Golden bytes of every directory file: what the writers produce must equal
// the hand-built bytes, and the readers must read hand-built files of every
// version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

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

TEST_F(FormatFiles, WriteErrorsHaveTheirMessages) {
  // /dev/full accepts the open and fails every write.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto vaults = test::sample_vaults();
  // Larger than any stream buffer, so writes fail before the final flush.
  for (std::uint32_t i = 0; i < 4000; ++i) {
    Record r;
    r.id = test::patterned_id(0x80, 0);
    std::memcpy(r.id.bytes.data() + 4, &i, sizeof i);
    r.vector = {1, 2, 3, 4};
    vaults[0].records[r.id] = r;
  }
  fs::create_symlink("/dev/full", at("IDENTITY"));
  EXPECT_EQ(message_of<StorageError>([&] { write_identity(at("IDENTITY"), {}); }),
            "error while writing IDENTITY");
  fs::create_symlink("/dev/full", at("s.tmp"));
  EXPECT_EQ(message_of<StorageError>([&] { write_segment(at("s"), vaults[0].image()); }),
            "error while writing vault segment");
  fs::create_symlink("/dev/full", at("tulvo.manifest.tmp"));
  EXPECT_EQ(message_of<StorageError>([&] {
              write_manifest(at("tulvo.manifest"), 1, Metric::cosine, {{"a", "b"}});
            }),
            "error while writing manifest");
  fs::create_symlink("/dev/full", at("tulvo.snapshot.tmp"));
  const std::vector<VaultImage> images = {vaults[0].image()};
  EXPECT_EQ(message_of<StorageError>(
                [&] { write_snapshot(at("tulvo.snapshot"), 1, Metric::cosine, images); }),
            "error while writing snapshot");
  fs::create_symlink("/dev/full", at("TEXT_EMBEDDER.manifest.tmp"));
  EXPECT_EQ(message_of<StorageError>([&] {
              write_text_embedder_manifest(at("TEXT_EMBEDDER.manifest"), {});
            }),
            "error while writing text embedder manifest");
}

}  // namespace
}  // namespace tulvo

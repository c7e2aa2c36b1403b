// Damaged directory files: every reader refuses each damage with its own
// StorageError and leaves every file of the directory byte-identical.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "storage/format_files_helpers.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using test::FormatBytes;
using test::message_of;
using test::write_file;

// The alpha and beta segment samples share this one name, so writing either sample replaces the
// other on disk. The vault named in the entry, not the file name, is what tells them apart.
const std::string kSegmentFile = "vault_0_1.segment";

// One file kind: where it lives in the directory and how it is read.
struct FileKind {
  // Also the key into the table of expected messages in TrailingBytesAreRefused, which looks it up
  // with at(): a new or renamed kind needs its row there, or that test throws.
  std::string name;
  fs::path relative;
  // Takes the directory rather than the file, because read_segment needs the directory and an
  // entry. What the reader returns is dropped; for these tests only the exception counts.
  std::function<void(const fs::path& dir)> read;
};

FileKind identity_kind() {
  return {"IDENTITY", "IDENTITY", [](const fs::path& d) { read_identity(d / "IDENTITY"); }};
}
FileKind manifest_kind() {
  return {"manifest", "tulvo.manifest",
          [](const fs::path& d) { read_manifest(d / "tulvo.manifest"); }};
}
// `vault` is the name that the manifest entry claims. The reader compares it with the name stored
// in the file, so it must match the vault whose bytes are written. The lambda captures it by value
// because it outlives the parameter.
FileKind segment_kind(const std::string& vault) {
  return {"segment of " + vault, fs::path("segments") / kSegmentFile,
          [vault](const fs::path& d) { read_segment(d, {vault, kSegmentFile}); }};
}
FileKind snapshot_kind() {
  return {"snapshot", "tulvo.snapshot",
          [](const fs::path& d) { read_snapshot(d / "tulvo.snapshot"); }};
}
// This reader answers a missing file with std::nullopt and no exception, so silence proves a good
// read only because refusal() has just written the file.
FileKind embedder_kind() {
  return {"text embedder manifest", "TEXT_EMBEDDER.manifest", [](const fs::path& d) {
            read_text_embedder_manifest(d / "TEXT_EMBEDDER.manifest");
          }};
}

class FormatCorrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    // refusal() writes segment samples under this directory without creating it, so it must exist
    // first.
    fs::create_directory(dir_.path() / "segments");
    // Neighbours that must stay untouched by every read.
    write_file(dir_.path() / "wal.log", "log bytes");
    write_file(dir_.path() / "segments" / "other.segment", "other");
  }

  // The reader's StorageError message for `bytes` stored as `kind`; the
  // directory must be byte-identical afterwards.
  std::string refusal(const FileKind& kind, const std::string& bytes) {
    write_file(dir_.path() / kind.relative, bytes);
    // Taken after the damaged bytes are written, so any difference found later comes from the
    // reader alone.
    const auto before = test::tree_image(dir_.path());
    // message_of gives "<no exception>" when nothing is thrown, which lets the same helper check
    // the reads that must succeed.
    std::string message = message_of<StorageError>([&] { kind.read(dir_.path()); });
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value;
    // the message still goes back to the caller when the directory changed.
    EXPECT_EQ(test::tree_image(dir_.path()), before) << kind.name;
    return message;
  }

  test::TempDir dir_{"tulvo_corrupt"};
};

struct Sample {
  FileKind kind;
  FormatBytes bytes;
};

// Well-formed bytes for the five kinds of file, with older versions for segments and snapshots.
// The tests damage these, so a sample must read cleanly as it stands.
// TruncationAtEveryOffsetIsRefused writes and reads one file for each byte here, so a larger
// sample makes that test slower in proportion.
std::vector<Sample> samples() {
  const auto vaults = test::sample_vaults();
  const auto& alpha = vaults[0];
  // The second manifest entry has an empty vault name on purpose: that is accepted, while an empty
  // segment file name is refused (see ManifestNamingAnythingButAPlainFileIsRefused).
  return {
      {identity_kind(), test::identity_bytes(3, 4, 1, 0)},
      {manifest_kind(), test::manifest_bytes(3, 4, 1, {{"alpha", "a.segment"}, {"", "b"}})},
      {segment_kind("alpha"), test::segment_bytes(3, alpha)},
      {segment_kind("alpha"), test::segment_bytes(1, alpha)},
      {segment_kind("beta"), test::segment_bytes(3, vaults[1])},
      {snapshot_kind(), test::snapshot_bytes(3, 4, 1, vaults)},
      {snapshot_kind(), test::snapshot_bytes(2, 4, 1, vaults)},
      {snapshot_kind(), test::snapshot_bytes(1, 4, 1, vaults)},
      {embedder_kind(), test::embedder_manifest_bytes(3, test::sample_persisted_embedder())},
  };
}

// The baseline for the other tests: once the untouched samples read, a refusal elsewhere comes
// from the damage and not from a mistake in the builder.
TEST_F(FormatCorrupt, IntactSamplesRead) {
  for (const auto& s : samples()) {
    EXPECT_EQ(refusal(s.kind, s.bytes.bytes()), "<no exception>") << s.kind.name;
  }
}

TEST_F(FormatCorrupt, TruncationAtEveryOffsetIsRefused) {
  for (const auto& s : samples()) {
    // Starts at the empty file and stops one short of the full size, which is no cut at all.
    // cut_message also has no entry for the full length, as the builder stores one message per
    // byte written.
    for (std::size_t k = 0; k < s.bytes.size(); ++k) {
      // Example for a string "abc" whose prefix starts at offset 10. Cut to 10 bytes, no prefix
      // byte is left, so the string is truncated. Cut to 11, the partial prefix already reads 3
      // and fails the length guard. Cut to 14 through 16, the prefix is whole but the body is
      // short, and the same guard refuses it.
      EXPECT_EQ(refusal(s.kind, s.bytes.bytes().substr(0, k)), s.bytes.cut_message(k))
          << s.kind.name << " cut to " << k << " of " << s.bytes.size() << " bytes";
    }
  }
}

TEST_F(FormatCorrupt, TrailingBytesAreRefused) {
  // Keyed by kind name, so the versions of one kind share a row and must give the same message.
  // IDENTITY has no message of its own for trailing bytes.
  const std::map<std::string, std::string> expected = {
      {"IDENTITY", "corrupt IDENTITY"},
      {"manifest", "trailing bytes in manifest"},
      {"segment of alpha", "trailing bytes in vault segment"},
      {"segment of beta", "trailing bytes in vault segment"},
      {"snapshot", "trailing bytes in snapshot"},
      {"text embedder manifest", "trailing bytes in text embedder manifest"},
  };
  for (const auto& s : samples()) {
    // The one-character std::string carries the zero byte. A plain "\0" literal would append
    // nothing, because it is read only up to its first NUL.
    EXPECT_EQ(refusal(s.kind, s.bytes.bytes() + std::string(1, '\0')), expected.at(s.kind.name))
        << s.kind.name;
  }
}

TEST_F(FormatCorrupt, BadMagicAndVersionFour) {
  struct Row {
    FileKind kind;
    FormatBytes bytes;
    // The message expected once a byte of the magic is changed.
    std::string magic;
    std::string version4;  // "<no exception>" where the version is never checked
  };
  const auto vaults = test::sample_vaults();
  const Row rows[] = {
      {identity_kind(), test::identity_bytes(3, 4, 1, 0), "corrupt IDENTITY", "<no exception>"},
      {manifest_kind(), test::manifest_bytes(3, 4, 1, {}), "manifest magic mismatch",
       "unsupported manifest version"},
      {segment_kind("beta"), test::segment_bytes(3, vaults[1]), "segment magic mismatch",
       "unsupported segment version"},
      {snapshot_kind(), test::snapshot_bytes(3, 4, 1, vaults), "snapshot magic mismatch",
       "unsupported snapshot version"},
      {embedder_kind(), test::embedder_manifest_bytes(3, test::sample_persisted_embedder()),
       "text embedder manifest magic mismatch", "unsupported text embedder manifest version"},
  };
  for (const Row& row : rows) {
    // Both damages start from a fresh copy; a bad magic left in place would be reported before the
    // version is looked at.
    FormatBytes magic = row.bytes;
    // Offset 3 is the last of the four bytes ahead of the version, so a reader that compared only
    // the start of the magic would miss this change.
    magic.patch_u8(3, 0x5D);
    EXPECT_EQ(refusal(row.kind, magic.bytes()), row.magic) << row.kind.name;
    FormatBytes version = row.bytes;
    // The version is a 32-bit field at offset 4, stored here as the bytes 4, 0, 0, 0. Version 3 is
    // the highest one the samples use.
    version.patch_u32(4, 4);
    EXPECT_EQ(refusal(row.kind, version.bytes()), row.version4) << row.kind.name;
  }
}

TEST_F(FormatCorrupt, CountsOneOffAreRefused) {
  const auto vaults = test::sample_vaults();
  struct Row {
    FileKind kind;
    FormatBytes bytes;
    // A mark set by the builder; offset() throws for an unknown one. The count must govern the
    // last entries in the file. One off in an earlier vault would make the reader take the next
    // vault's bytes for a record, or the reverse, and the message would then depend on what those
    // bytes hold.
    std::string mark;  // the count field
    // One too many: the reader runs into the end of the file while looking for an entry that is
    // not there.
    std::string plus_one;
    // One too few: the reader finishes early and the last entry's bytes are left over.
    std::string minus_one;
  };
  const Row rows[] = {
      {manifest_kind(), test::manifest_bytes(3, 4, 1, {{"a", "b"}, {"c", "d"}}), "count",
       "truncated manifest", "trailing bytes in manifest"},
      {segment_kind("alpha"), test::segment_bytes(3, vaults[0]), "count",
       "truncated vault segment", "trailing bytes in vault segment"},
      {snapshot_kind(), test::snapshot_bytes(3, 4, 1, vaults), "count", "truncated snapshot",
       "trailing bytes in snapshot"},
      // The last vault's record count.
      {snapshot_kind(), test::snapshot_bytes(3, 4, 1, vaults), "count1", "truncated snapshot",
       "trailing bytes in snapshot"},
  };
  for (const Row& row : rows) {
    const std::size_t at = row.bytes.offset(row.mark);
    const std::uint32_t count = row.bytes.read_u32(at);
    FormatBytes plus = row.bytes;
    plus.patch_u32(at, count + 1);
    EXPECT_EQ(refusal(row.kind, plus.bytes()), row.plus_one) << row.kind.name << " " << row.mark;
    FormatBytes minus = row.bytes;
    // The count must be at least 1. From 0 the unsigned subtraction wraps to 0xFFFFFFFF, and the
    // reader would report truncation instead of trailing bytes.
    minus.patch_u32(at, count - 1);
    EXPECT_EQ(refusal(row.kind, minus.bytes()), row.minus_one) << row.kind.name << " " << row.mark;
  }
  // A huge count is refused at the first record that is not there, with
  // nothing reserved for it.
  FormatBytes huge = test::segment_bytes(3, vaults[1]);
  huge.patch_u32(huge.offset("count"), 0xFFFFFFFF);
  EXPECT_EQ(refusal(segment_kind("beta"), huge.bytes()), "truncated vault segment");
}

TEST_F(FormatCorrupt, CodecAndCodebookTagsAndCodebookLength) {
  const auto vaults = test::sample_vaults();
  FormatBytes seg = test::segment_bytes(3, vaults[0]);
  // Steps back from the record count over the serialized quantizer and the 5 bytes before it, a
  // one-byte tag and a four-byte length. With a count at 200 and a quantizer of 100 bytes, the tag
  // is at 95, the length at 96 to 99 and the body at 100 to 199.
  const std::size_t codebook_at = seg.offset("count") - 5 -
                                  test::bytes_of(*vaults[0].quantizer).size();
  // The count takes four bytes and the first record follows directly.
  const std::size_t first_record = seg.offset("count") + 4;

  FormatBytes codebook_tag = seg;
  codebook_tag.patch_u8(codebook_at, 4);
  EXPECT_EQ(refusal(segment_kind("alpha"), codebook_tag.bytes()), "unknown codebook codec tag");

  FormatBytes codebook_length = seg;
  // The smallest length that cannot fit. In a file of 500 bytes with the tag at 95, 400 bytes
  // follow the length field, so 401 is written. A smaller wrong length would pass this guard,
  // since enough bytes remain.
  codebook_length.patch_u32(codebook_at + 1,
                            static_cast<std::uint32_t>(seg.size() - codebook_at - 5 + 1));
  EXPECT_EQ(refusal(segment_kind("alpha"), codebook_length.bytes()),
            "length prefix exceeds remaining input");

  FormatBytes record_tag = seg;
  // A record opens with its 16 id bytes, and the codec tag comes next in the layouts that store
  // one.
  record_tag.patch_u8(first_record + 16, 4);
  EXPECT_EQ(refusal(segment_kind("alpha"), record_tag.bytes()), "unknown record codec tag");

  FormatBytes snap = test::snapshot_bytes(3, 4, 1, vaults);
  // `count1` belongs to the second vault, so the reader has to get through the whole first vault
  // before it meets the bad tag.
  const std::size_t beta_record = snap.offset("count1") + 4;
  snap.patch_u8(beta_record + 16, 4);
  EXPECT_EQ(refusal(snapshot_kind(), snap.bytes()), "unknown record codec tag");
}

// One byte of an enumeration set outside its set: refused naming the file,
// where taken as it is it would compute nonsense (a metric no kernel knows)
// or describe nothing. The largest value of each set still reads.
TEST_F(FormatCorrupt, EnumerationBytesOutsideTheirSetsAreRefusedNamingTheFile) {
  const auto vaults = test::sample_vaults();
  const FormatBytes seg = test::segment_bytes(3, vaults[0]);
  const FormatBytes snap = test::snapshot_bytes(3, 4, 1, vaults);
  const std::size_t quantizer_size = test::bytes_of(*vaults[0].quantizer).size();
  // The serialized quantizer opens with its codec tag, then its metric.
  const std::size_t seg_metric = seg.offset("count") - quantizer_size + 1;
  // `count0` is the record count of alpha, the vault whose quantizer was measured above.
  const std::size_t snap_metric = snap.offset("count0") - quantizer_size + 1;
  const fs::path d = dir_.path();
  // The messages quote the path the reader was given, so the expected paths are built the same
  // way, from the test's own directory.
  const std::string identity = (d / "IDENTITY").string();
  const std::string embedder = (d / "TEXT_EMBEDDER.manifest").string();
  const std::string segment = (d / "segments" / kSegmentFile).string();
  struct Row {
    FileKind kind;
    FormatBytes bytes;
    // Offset of the one byte to change, counted from the start of the file.
    std::size_t at;
    std::uint8_t largest;  // the largest value of the set: still read
    std::string refused;
  };
  // The header offsets 8, 10 and 11 are literal, so a field added ahead of them in the builder
  // moves them. Offset 8 is the byte right after the version. The codebook offsets are computed,
  // because they depend on what comes before.
  const Row rows[] = {
      {identity_kind(), test::identity_bytes(3, 4, 1, 0), 10, 2,
       "IDENTITY holds an unknown metric: " + identity},
      {identity_kind(), test::identity_bytes(3, 4, 1, 0), 11, 1,
       "IDENTITY holds an unknown index type: " + identity},
      {embedder_kind(), test::embedder_manifest_bytes(3, test::sample_persisted_embedder()), 8, 1,
       "text embedder manifest holds an unknown embedder kind: " + embedder},
      {segment_kind("alpha"), seg, seg_metric, 2,
       "vault segment holds an unknown codebook metric: " + segment},
      {snapshot_kind(), snap, snap_metric, 2,
       "snapshot holds an unknown codebook metric: " + (d / "tulvo.snapshot").string()},
  };
  for (const Row& row : rows) {
    FormatBytes largest = row.bytes;
    largest.patch_u8(row.at, row.largest);
    EXPECT_EQ(refusal(row.kind, largest.bytes()), "<no exception>") << row.kind.name;
    // The first value beyond the set finds a bound that is one off. 200 and 255 have the high bit
    // set: read as a signed byte they would be -56 and -1, and would slip under a check of the
    // upper bound alone.
    for (const int bad : {row.largest + 1, 200, 255}) {
      FormatBytes damaged = row.bytes;
      damaged.patch_u8(row.at, static_cast<std::uint8_t>(bad));
      EXPECT_EQ(refusal(row.kind, damaged.bytes()), row.refused) << row.kind.name << " " << bad;
    }
  }
}

TEST_F(FormatCorrupt, SegmentNamesAndEntries) {
  const auto vaults = test::sample_vaults();
  // Written once and read under different entries; here the entry varies while the bytes stay
  // good.
  write_file(dir_.path() / "segments" / kSegmentFile, test::segment_bytes(3, vaults[1]).bytes());
  const auto before = test::tree_image(dir_.path());
  const auto read = [&](const std::string& vault, const std::string& file) {
    return message_of<StorageError>([&] { read_segment(dir_.path(), {vault, file}); });
  };
  EXPECT_EQ(read("beta", kSegmentFile), "<no exception>");
  // The file stores "beta", so an entry claiming "alpha" is refused although the file itself is
  // intact.
  EXPECT_EQ(read("alpha", kSegmentFile), "segment vault mismatch for " + kSegmentFile);
  EXPECT_EQ(read("beta", "vault_9_9.segment"), "missing vault segment: vault_9_9.segment");
  // Names that hold a slash, are empty, or stand for a directory. The message is the one for a bad
  // name and not for a missing file, so the name is judged before the file is looked for.
  for (const std::string name : {"../x", "/etc/passwd", "", ".", "..", "a/b"}) {
    EXPECT_EQ(read("beta", name), "invalid segment file name in manifest: " + name);
  }
  // An ASSERT, because without the FIFO the next check would meet a missing file and fail for the
  // wrong reason.
  ASSERT_EQ(::mkfifo((dir_.path() / "segments" / "fifo.segment").c_str(), 0600), 0);
  EXPECT_EQ(read("beta", "fifo.segment"), "vault segment is not a regular file: fifo.segment");
  // The link leads to the valid beta segment, so only the link itself can be the reason for the
  // refusal.
  fs::create_symlink(dir_.path() / "segments" / kSegmentFile,
                     dir_.path() / "segments" / "link.segment");
  EXPECT_EQ(read("beta", "link.segment"), "vault segment is not a regular file: link.segment");
  fs::create_directory(dir_.path() / "segments" / "sub.segment");
  EXPECT_EQ(read("beta", "sub.segment"), "vault segment is not a regular file: sub.segment");
  // `before` was taken without these three entries, so they must go before the trees are compared.
  fs::remove(dir_.path() / "segments" / "fifo.segment");
  fs::remove(dir_.path() / "segments" / "link.segment");
  fs::remove(dir_.path() / "segments" / "sub.segment");
  EXPECT_EQ(test::tree_image(dir_.path()), before);
}

TEST_F(FormatCorrupt, ManifestNamingAnythingButAPlainFileIsRefused) {
  // read_manifest refuses the name by itself, with the same message as read_segment, so such a
  // manifest fails before any segment is opened.
  for (const std::string name : {"../x", "/etc/passwd", ""}) {
    EXPECT_EQ(refusal(manifest_kind(), test::manifest_bytes(3, 4, 1, {{"v", name}}).bytes()),
              "invalid segment file name in manifest: " + name);
  }
}

TEST_F(FormatCorrupt, SegmentsDirectoryThatIsALinkOrAFileIsRefused) {
  const auto vaults = test::sample_vaults();
  test::TempDir elsewhere{"tulvo_elsewhere"};
  // A valid segment waits behind the link: a reader that followed it would succeed, and the test
  // would see "<no exception>".
  write_file(elsewhere.path() / kSegmentFile, test::segment_bytes(3, vaults[1]).bytes());
  const fs::path segments = dir_.path() / "segments";
  // Clears what SetUp placed there, since the link needs the name to be free.
  fs::remove_all(segments);
  fs::create_directory_symlink(elsewhere.path(), segments);
  const std::string refused = "segments is a symbolic link or not a directory: " + segments.string();
  EXPECT_EQ(message_of<StorageError>([&] { read_segment(dir_.path(), {"beta", kSegmentFile}); }),
            refused);
  // The check also refuses when called directly, not only by way of a segment read.
  EXPECT_EQ(message_of<StorageError>([&] { detail::check_segments_directory(dir_.path()); }),
            refused);
  // Removes the link and not the directory it points to.
  fs::remove(segments);
  write_file(segments, "not a directory");
  EXPECT_EQ(message_of<StorageError>([&] { read_segment(dir_.path(), {"beta", kSegmentFile}); }),
            refused);
  fs::remove(segments);
  // An absent directory is no error for the check, which returns false. The read that follows then
  // reports the segment as missing.
  EXPECT_FALSE(detail::check_segments_directory(dir_.path()));
  EXPECT_EQ(message_of<StorageError>([&] { read_segment(dir_.path(), {"beta", kSegmentFile}); }),
            "missing vault segment: " + kSegmentFile);
}

// These files carry no checksum: a changed byte inside a stored text reaches
// the reader intact, and only the UTF-8 rule finds it. Each text of the full
// sample record, and each vault name the snapshot stores, damaged in turn.
TEST_F(FormatCorrupt, TextThatIsNotUtf8IsRefusedNamingTheFile) {
  // The lead byte and the two that follow have the right shape for a three-byte sequence, so a
  // check of the shape alone would let this pass.
  const std::string bad = "\xED\xA0\x80";  // an encoded surrogate
  // Each entry damages one text of the record before the bytes are built. Lengths and counts are
  // therefore written to match the damaged text, and only the UTF-8 rule is left to refuse it.
  const std::vector<std::pair<std::string, void (*)(Record&, const std::string&)>> damages = {
      {"payload key", [](Record& r, const std::string& s) { r.data[s] = std::int64_t{1}; }},
      {"payload value", [](Record& r, const std::string& s) { r.data["d"] = s; }},
      {"document text", [](Record& r, const std::string& s) { r.document->text = s; }},
      {"document uri", [](Record& r, const std::string& s) { r.document->uri = s; }},
      {"document mime type", [](Record& r, const std::string& s) { r.document->mime_type = s; }},
      {"chunk key", [](Record& r, const std::string& s) { r.chunk->document_key = s; }},
      {"lineage provider", [](Record& r, const std::string& s) { r.lineage->provider = s; }},
      {"lineage model", [](Record& r, const std::string& s) { r.lineage->model = s; }},
      {"lineage revision", [](Record& r, const std::string& s) { r.lineage->revision = s; }},
      {"lineage attribute key",
       [](Record& r, const std::string& s) { r.lineage->attributes[s] = true; }},
      {"lineage attribute value",
       [](Record& r, const std::string& s) { r.lineage->attributes["n"] = s; }},
  };
  const fs::path segment = dir_.path() / "segments" / kSegmentFile;
  const fs::path snapshot = dir_.path() / "tulvo.snapshot";
  for (const auto& [field, damage] : damages) {
    // Rebuilt on each round so that damages do not pile up; otherwise a later field could pass on
    // the strength of an earlier one.
    auto vaults = test::sample_vaults();
    Record& full = vaults[0].records.begin()->second;
    // The damages reach through these three members without checking them, so a sample record that
    // lacks one must stop the test here.
    ASSERT_TRUE(full.document && full.chunk && full.lineage);
    damage(full, bad);
    EXPECT_EQ(refusal(segment_kind("alpha"), test::segment_bytes(3, vaults[0]).bytes()),
              "vault segment holds text that is not UTF-8: " + segment.string())
        << field;
    EXPECT_EQ(refusal(snapshot_kind(), test::snapshot_bytes(3, 4, 1, vaults).bytes()),
              "snapshot holds text that is not UTF-8: " + snapshot.string())
        << field;
  }
  auto vaults = test::sample_vaults();
  // The escape ends at the `t`, which is no hex digit, so the name is four bytes. The records stay
  // valid; the vault name is the only bad text in this snapshot.
  vaults[1].name = "b\xFFta";
  EXPECT_EQ(refusal(snapshot_kind(), test::snapshot_bytes(3, 4, 1, vaults).bytes()),
            "snapshot holds text that is not UTF-8: " + snapshot.string());
  // A segment's vault name is the manifest's; a name that is not UTF-8 on
  // both sides still does not pass.
  EXPECT_EQ(refusal(segment_kind("b\xFFta"), test::segment_bytes(3, vaults[1]).bytes()),
            "vault segment holds text that is not UTF-8: " + segment.string());
  // Older versions go through the same reader.
  vaults = test::sample_vaults();
  // 0xC0 can start no valid UTF-8 sequence, so this is a different fault from the surrogate used
  // above.
  vaults[1].records.begin()->second.data["tag"] = std::string("\xC0\xAF");
  EXPECT_EQ(refusal(segment_kind("beta"), test::segment_bytes(1, vaults[1]).bytes()),
            "vault segment holds text that is not UTF-8: " + segment.string());
  EXPECT_EQ(refusal(snapshot_kind(), test::snapshot_bytes(1, 4, 1, vaults).bytes()),
            "snapshot holds text that is not UTF-8: " + snapshot.string());
}

// The stored embedder description's names reach Python as the database's
// embedder; its storage path is refused where the artifact is looked up.
TEST_F(FormatCorrupt, EmbedderNamesThatAreNotUtf8AreRefused) {
  const fs::path manifest = dir_.path() / "TEXT_EMBEDDER.manifest";
  // Walks over pointers to members, so one loop body damages each of the five names in turn. A
  // text field added to the description has to be added here to be covered.
  for (std::string TextEmbedderInfo::*field :
       {&TextEmbedderInfo::provider, &TextEmbedderInfo::model, &TextEmbedderInfo::revision,
        &TextEmbedderInfo::backend, &TextEmbedderInfo::fingerprint}) {
    // A fresh copy keeps the damage to one field. The byte 0xFF, which never occurs in UTF-8,
    // replaces the first character and leaves the length as it was, so the sample must hold a
    // non-empty text in each of these fields.
    PersistedTextEmbedder p = test::sample_persisted_embedder();
    (p.info.*field)[0] = '\xFF';
    EXPECT_EQ(refusal(embedder_kind(), test::embedder_manifest_bytes(3, p).bytes()),
              "text embedder manifest holds text that is not UTF-8: " + manifest.string());
  }
}

TEST_F(FormatCorrupt, MissingAndNonRegularFiles) {
  const fs::path d = dir_.path();
  const auto fail = [](const std::function<void()>& fn) { return message_of<StorageError>(fn); };
  // IDENTITY gives this one message whether the file is missing, damaged or not a regular file.
  EXPECT_EQ(fail([&] { read_identity(d / "IDENTITY"); }), "corrupt IDENTITY");
  EXPECT_EQ(fail([&] { read_manifest(d / "tulvo.manifest"); }), "cannot open manifest for reading");
  EXPECT_EQ(fail([&] { read_snapshot(d / "tulvo.snapshot"); }), "cannot open snapshot for reading");
  // A directory without this file is a normal state, not damage, so the reader returns an empty
  // result where the other three throw.
  EXPECT_EQ(read_text_embedder_manifest(d / "TEXT_EMBEDDER.manifest"), std::nullopt);
  // Must come after the checks for missing files: it takes up the same four names, and mkfifo
  // fails if a name already exists.
  for (const char* name : {"IDENTITY", "tulvo.manifest", "tulvo.snapshot", "TEXT_EMBEDDER.manifest"}) {
    ASSERT_EQ(::mkfifo((d / name).c_str(), 0600), 0) << name;
  }
  // A FIFO is refused without waiting for a writer.
  EXPECT_EQ(fail([&] { read_identity(d / "IDENTITY"); }), "corrupt IDENTITY");
  EXPECT_EQ(fail([&] { read_manifest(d / "tulvo.manifest"); }), "cannot open manifest for reading");
  EXPECT_EQ(fail([&] { read_snapshot(d / "tulvo.snapshot"); }), "cannot open snapshot for reading");
  // Present but not a regular file is an error here, unlike the absent file above: an empty result
  // would hide that something stands in the manifest's place.
  EXPECT_EQ(fail([&] { read_text_embedder_manifest(d / "TEXT_EMBEDDER.manifest"); }),
            "cannot open text embedder manifest for reading");
}

}  // namespace
}  // namespace tulvo

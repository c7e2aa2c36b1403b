// The formats of a database directory, private to the storage engine (its
// tests, fuzz targets and benchmarks include it from src/storage): the files
// the engine writes and reads itself, IDENTITY, tulvo.snapshot,
// tulvo.manifest, segments/*.segment (each with its codebook section and the
// record layout that snapshot and segments share) and TEXT_EMBEDDER.manifest,
// and the reconciliation of the stored text embedder at open.
//
// Every reader takes the whole file into memory first and parses it there, so
// no length guard or field read ever turns into a seek on a file. A reader
// checks the structure and the names: the magic, a version of at most 3, a
// header that is all there, every length and count against the bytes that
// remain and no bytes left behind, a segment's vault name against its
// manifest entry, plain segment file names, stored text that is UTF-8, and
// every enumeration byte that is used (IDENTITY's metric and index type, the
// embedder kind, codec and payload type tags, a codebook's metric) within its
// set. A failed check is StorageError and nothing partial is returned. These
// files carry no checksum (only the log's records do), so damage that leaves
// the structure whole is not found: a changed float, integer, flag or id
// byte, a changed enumeration byte that is still in its set, or a changed
// byte inside a text that is still UTF-8, reads as another value.
// Every writer writes version 3, checks that every count and length fits its
// field before it writes its first byte, and replaces its target durably
// (`<name>.tmp`, flushed, renamed, directory flushed), IDENTITY included, so
// that a cut write never leaves a short file under the real name. Every file
// a writer writes is one it has just created, never one reached through a
// link planted at the name, and a writer that fails removes the file it
// created before it reports the failure. No reader follows a symbolic link
// at its file's name: a link reads as a file that is not a regular one.
//
// Thread safety: the functions keep no state. The writers of segments and
// snapshots read the vault contents they are given in place: the caller holds
// each vault's shared lock while its image is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tulvo/core.hpp"
#include "tulvo/embed.hpp"
#include "tulvo/quant.hpp"

namespace tulvo {

namespace detail {

inline constexpr std::uint32_t kIdentityMagic = 0x5C7D0001;
// The same value opens every write-ahead log record (WAL::kMagic).
inline constexpr std::uint32_t kSnapshotMagic = 0x5C0B7A01;
inline constexpr std::uint32_t kManifestMagic = 0x5C0B7A02;
inline constexpr std::uint32_t kSegmentMagic = 0x5C0B7A03;
inline constexpr std::uint32_t kTextEmbedderManifestMagic = 0x5C7D0002;
// The version every writer writes; readers accept 0 to 3.
inline constexpr std::uint32_t kFormatVersion = 3;

// Names inside the database directory.
inline constexpr const char* kIdentityFileName = "IDENTITY";
inline constexpr const char* kSnapshotFileName = "tulvo.snapshot";
inline constexpr const char* kManifestFileName = "tulvo.manifest";
inline constexpr const char* kSegmentsDirName = "segments";
inline constexpr const char* kTextEmbedderManifestFileName = "TEXT_EMBEDDER.manifest";

// ---- records and codebook sections (streams positioned at the field)

// The version-3 record layout: id, codec tag, then the code (uint16 length)
// or the floats (uint16 count), the payload and the three attachment blocks.
// Every length is checked before the first byte is written: StorageError
// "field length exceeds its length prefix" leaves `out` untouched.
void put_record(std::ostream& out, const Record& record);
// with_codec: the codec tag is present (version 3); with_attachments: the
// attachment blocks follow the payload. StorageError "unknown record codec
// tag", "truncated or corrupt record payload", or the field readers' errors.
Record get_record(std::istream& in, bool with_attachments, bool with_codec);

// A single 0 byte without a quantizer; otherwise its codec tag, the uint32
// length of its serialized form, and that form.
void put_codebook(std::ostream& out, const std::shared_ptr<const quant::Quantizer>& quantizer);
// Empty for tag 0. StorageError "unknown codebook codec tag", "truncated
// codebook section", the length guard's messages and those of quant::load.
std::shared_ptr<const quant::Quantizer> get_codebook(std::istream& in);

// Which parts a file of a given version carries.
enum class StoredFile { snapshot, segment };
struct RecordLayout {
  bool with_codec = false;        // records carry a codec tag
  bool with_attachments = false;  // records carry the three attachment blocks
  bool codebook = false;          // each vault carries a codebook section
  friend bool operator==(const RecordLayout&, const RecordLayout&) = default;
};
// REQUIRES: version <= 3 (readers refuse higher versions first).
RecordLayout record_layout(StoredFile file, std::uint32_t version) noexcept;

// A segment file name as a manifest may give it: not empty, not "." or "..",
// no '/' and no NUL byte, so that it names an entry of `segments/` itself.
bool is_plain_segment_name(std::string_view name) noexcept;

// Refuses a `segments` entry of `database_dir` that is a symbolic link or not
// a directory (StorageError "segments is a symbolic link or not a directory:
// <path>"); returns whether it exists. Everything read, written or deleted
// through `segments/` is checked with this first, so nothing outside the
// database is ever reached through it.
bool check_segments_directory(const std::filesystem::path& database_dir);

}  // namespace detail

// ---- IDENTITY (12 bytes, the last file written when a database is created)

struct DatabaseIdentity {
  std::uint32_t version = detail::kFormatVersion;  // never checked when read
  std::uint16_t dimension = 0;
  Metric metric = Metric::cosine;
  IndexType index = IndexType::graph;
  friend bool operator==(const DatabaseIdentity&, const DatabaseIdentity&) = default;
};

// StorageError "corrupt IDENTITY" when the file cannot be opened, is not a
// regular file (a symbolic link included), has another magic, or is not
// exactly 12 bytes long;
// "IDENTITY holds an unknown metric: <path>" or "IDENTITY holds an unknown
// index type: <path>" for a byte outside its enumeration.
DatabaseIdentity read_identity(const std::filesystem::path& path);
// Durable replacement of `path` through `<path>.tmp` with version 3 and the
// given dimension, metric and index type. Open calls it only for a directory
// without IDENTITY, under its lock, so nothing is ever replaced. StorageError
// "cannot write IDENTITY" (open of the temporary) or "error while writing
// IDENTITY" (write, close), or the sync errors.
void write_identity(const std::filesystem::path& path, const DatabaseIdentity& identity);

// ---- tulvo.manifest

struct ManifestEntry {
  std::string vault;
  std::string file;  // a plain name inside segments/
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// Entries in file order. StorageError "cannot open manifest for reading"
// (also for a symbolic link or anything but a regular file at the name),
// "manifest magic mismatch", "unsupported manifest version", "truncated
// manifest", "trailing bytes in manifest", "invalid segment file name in
// manifest: <name>", or the string reader's errors.
std::vector<ManifestEntry> read_manifest(const std::filesystem::path& path);
// Durable replacement of `path` through `<path>.tmp`. StorageError "cannot
// open manifest for writing", "error while writing manifest", "invalid
// segment file name in manifest: <name>", "field length exceeds its length
// prefix" (nothing written), or the sync errors.
void write_manifest(const std::filesystem::path& path, std::uint16_t dimension, Metric metric,
                    const std::vector<ManifestEntry>& entries);

// ---- vault contents: segments and the snapshot

// One live vault as a checkpoint writes it, borrowed rather than copied. The
// caller holds the vault's shared lock while the image is in use.
struct VaultImage {
  const std::string& name;
  const std::shared_ptr<const quant::Quantizer>& quantizer;  // may be empty
  const std::map<RecordID, Record>& records;  // Vault::RecordMap, written in id order
};

// One vault as a reader hands it over, complete: codebook (empty when the
// file has none or names none) and records in file order.
struct VaultContents {
  std::string name;
  std::shared_ptr<const quant::Quantizer> quantizer;
  std::vector<Record> records;
  std::uint32_t version = 0;  // of the file it came from
};

// Durable replacement of `path` (for example segments/vault_0_812.segment)
// through `<path>.tmp`. Every length and count of the image is checked before
// the file is opened. StorageError "cannot write vault segment", "error while
// writing vault segment", "field length exceeds its length prefix", or the
// sync errors.
void write_segment(const std::filesystem::path& path, const VaultImage& vault);
// Reads `<database_dir>/segments/<file>` for the manifest entry (vault, file).
// StorageError "invalid segment file name in manifest: <file>", "segments is
// a symbolic link or not a directory: <path>", "missing vault segment:
// <file>", "vault segment is not a regular file: <file>", "segment magic
// mismatch", "unsupported segment version", "truncated vault segment",
// "segment vault mismatch for <file>", "trailing bytes in vault segment",
// "vault segment holds text that is not UTF-8: <path>", "vault segment holds
// an unknown codebook metric: <path>", and the record and codebook readers'
// errors.
VaultContents read_segment(const std::filesystem::path& database_dir, const ManifestEntry& entry);

// Durable replacement of `path` through `<path>.tmp`; the vaults are written
// in the order given (the caller passes them in name order). StorageError
// "cannot open snapshot for writing", "error while writing snapshot", "field
// length exceeds its length prefix" (nothing written), or the sync errors.
void write_snapshot(const std::filesystem::path& path, std::uint16_t dimension, Metric metric,
                    std::span<const VaultImage> vaults);
// Every vault block in file order. StorageError "cannot open snapshot for
// reading" (also for a symbolic link or anything but a regular file at the
// name), "snapshot magic mismatch", "unsupported snapshot version",
// "truncated snapshot", "trailing bytes in snapshot", "snapshot holds text
// that is not UTF-8: <path>", "snapshot holds an unknown codebook metric:
// <path>", and the record and codebook readers' errors.
std::vector<VaultContents> read_snapshot(const std::filesystem::path& path);

// ---- TEXT_EMBEDDER.manifest

struct PersistedTextEmbedder {
  TextEmbedderInfo info;               // `loaded` is never stored
  bool storage_path_relative = false;  // storage_path is relative to the database directory
  friend bool operator==(const PersistedTextEmbedder&, const PersistedTextEmbedder&) = default;
};

// Nothing when the file does not exist. StorageError "cannot open text
// embedder manifest for reading" (exists but cannot be opened, or is not a
// regular file, a symbolic link included), "text embedder manifest magic
// mismatch", "unsupported text embedder manifest version", "trailing bytes
// in text embedder manifest", "text embedder manifest holds text that is not
// UTF-8: <path>" (a name or the fingerprint), "text embedder manifest holds
// an unknown embedder kind: <path>", or the string reader's errors.
std::optional<PersistedTextEmbedder> read_text_embedder_manifest(const std::filesystem::path& path);
// Durable replacement of `path` through `<path>.tmp`. A built-in embedder's
// artifact that the description names is flushed to disk (file and
// directory) first, so the manifest never becomes durable before the file it
// names. StorageError "cannot open text embedder manifest for writing",
// "error while writing text embedder manifest", "field length exceeds its
// length prefix", or the sync errors.
void write_text_embedder_manifest(const std::filesystem::path& path,
                                  const PersistedTextEmbedder& persisted);
// Removes, durably, a TEXT_EMBEDDER.manifest that a creation cut short left
// in a directory that holds no IDENTITY, so that it can never describe the
// database created there now (one created without an embedder would read it
// at its next open). Only a regular file is such a leftover: anything else
// at the name (a symbolic link, a directory) is refused with StorageError
// "cannot open text embedder manifest for reading", as the reader refuses
// it, and left alone. StorageError "cannot remove text embedder manifest:
// <path>", or the directory flush's errors.
void discard_text_embedder_manifest(const std::filesystem::path& path);

// ---- segment file names

namespace detail {
// A checkpoint's segment file name: "vault_<position>_<clock>.segment".
std::string segment_file_name(std::size_t position, std::uint64_t clock);
// `reading`, or a later steady-clock value when any of the `count` names a
// checkpoint at `reading` would write already exists in `segments` (the clock
// restarts with the machine, so an older segment can carry the same value).
std::uint64_t free_segment_clock(const std::filesystem::path& segments, std::size_t count,
                                 std::uint64_t reading);
}  // namespace detail

// ---- stream forms of the writers (the file forms above use these)
namespace detail {
void put_identity(std::ostream& out, const DatabaseIdentity& identity);
void put_manifest(std::ostream& out, std::uint16_t dimension, Metric metric,
                  const std::vector<ManifestEntry>& entries);
void put_segment(std::ostream& out, const VaultImage& vault);
void put_snapshot(std::ostream& out, std::uint16_t dimension, Metric metric,
                  std::span<const VaultImage> vaults);
void put_text_embedder_manifest(std::ostream& out, const PersistedTextEmbedder& persisted);
}  // namespace detail

// ---- text embedder reconciliation at open

// Reconciles the embedder configured in `config` (a runtime embedder, pending
// built-in options, or nothing) with the description stored in
// `<directory>/TEXT_EMBEDDER.manifest` (read only when `persistent`), and
// leaves the outcome in config's text-embedder fields. Returns the
// description that open is to write to TEXT_EMBEDDER.manifest, if any.
// `directory` is empty for ":memory:"; `is_new` says IDENTITY did not exist,
// and then no stored description is read: what a directory without IDENTITY
// holds is left by a creation cut short. An artifact inside the directory is
// reached by its rule (no link at it or on the way down: StorageError "<name>
// is a symbolic link or not a directory: <path>", and a link at the
// artifact's own name is no artifact).
std::optional<PersistedTextEmbedder> resolve_text_embedder(const std::filesystem::path& directory,
                                                           bool persistent, bool is_new,
                                                           Config& config);
// Same kind, dimension, provider, model and revision, and equal fingerprints
// when both are non-empty.
bool same_text_embedder(const TextEmbedderInfo& a, const TextEmbedderInfo& b);
// The usable storage path of a stored description: empty, the directory
// joined with the stored relative path, or the stored path as it is. A
// relative one that is absolute or climbs out of the directory is refused:
// ConfigError "text embedder storage path escapes the database directory:
// <path>".
std::string resolve_embedder_storage_path(const std::filesystem::path& directory,
                                          const PersistedTextEmbedder& persisted);
// The description ready to be stored: `loaded` false, and a storage path
// inside the directory made relative to it (flag set). Inside is decided by
// detail::path_inside, by name, as for how the artifact is written and
// flushed: a path that reaches the directory through a link is kept as given.
PersistedTextEmbedder relativize_embedder_info(const std::filesystem::path& directory,
                                               const TextEmbedderInfo& info);
// `<directory>/text_embedder/<model>_<revision>_<dimension>.localembed`.
std::string default_local_embedder_path(const std::filesystem::path& directory,
                                        const std::string& model, const std::string& revision,
                                        std::uint16_t dimension);

}  // namespace tulvo

// Segment files: one vault each, under segments/, named by the manifest.
// Only plain names of regular files inside segments/ are read, and only
// through a segments directory that is a real directory of the database.
#include <istream>
#include <ostream>
#include <sstream>

#include "format_io.hpp"

namespace tulvo {
namespace detail {

bool check_segments_directory(const std::filesystem::path& database_dir) {
  return inside_directories(database_dir, kSegmentsDirName);
}

namespace {

// Shared by put_segment and write_segment, so both give the same bytes. `prepared` must come from
// prepare_vault on this same, unchanged vault: the count written is prepared.record_count, while
// the records come from vault.records. With a count of 2 and three records, read_segment would
// stop after two and refuse the rest as trailing bytes.
void put_prepared_segment(std::ostream& out, const VaultImage& vault,
                          const PreparedVault& prepared) {
  put_u32(out, kSegmentMagic);
  put_u32(out, kFormatVersion);
  put_string(out, vault.name);
  put_vault_body(out, vault, prepared);
}

}  // namespace

void put_segment(std::ostream& out, const VaultImage& vault) {
  put_prepared_segment(out, vault, prepare_vault(vault));
}

}  // namespace detail

void write_segment(const std::filesystem::path& path, const VaultImage& vault) {
  // Every length is checked before the file exists.
  const detail::PreparedVault prepared = detail::prepare_vault(vault);
  detail::replace_file(path, "cannot write vault segment", "error while writing vault segment",
                       [&](std::ostream& out) { detail::put_prepared_segment(out, vault, prepared); });
}

VaultContents read_segment(const std::filesystem::path& database_dir, const ManifestEntry& entry) {
  const std::string& file = entry.file;
  // Checked before the name is joined to a path: "..", or a name with a slash such as "../x",
  // would lead out of the segments directory.
  if (!detail::is_plain_segment_name(file)) {
    throw StorageError("invalid segment file name in manifest: " + file);
  }
  if (!detail::check_segments_directory(database_dir)) {
    throw StorageError("missing vault segment: " + file);
  }
  const std::filesystem::path path = database_dir / detail::kSegmentsDirName / file;
  detail::WholeFile read =
      detail::read_whole_file(path, detail::Links::refuse, detail::Blocking::never_block);
  detail::raise_if_read_failed(read, path);
  // A file that is there but not regular gets its own message; each remaining status is reported
  // as a missing segment.
  switch (read.status) {
    case detail::FileStatus::ok: break;
    case detail::FileStatus::not_regular:
      throw StorageError("vault segment is not a regular file: " + file);
    default: throw StorageError("missing vault segment: " + file);
  }
  detail::ByteParser parser(std::move(read.bytes));
  std::istream& in = parser.in();
  if (detail::get_u32(in) != detail::kSegmentMagic || in.fail()) {
    throw StorageError("segment magic mismatch");
  }
  VaultContents vault;
  vault.version = detail::get_u32(in);
  if (in.fail()) throw StorageError("truncated vault segment");
  // Only newer versions are refused; record_layout adapts to older ones. A version 2 segment, for
  // example, has attachments but neither codebook nor codec tags.
  if (vault.version > detail::kFormatVersion) throw StorageError("unsupported segment version");
  vault.name = detail::get_string(in);
  // The file repeats its vault's name, so a segment listed under the wrong vault is refused
  // instead of loading its records there.
  if (vault.name != entry.vault) throw StorageError("segment vault mismatch for " + file);
  const std::string not_utf8 = detail::text_not_utf8("vault segment", path);
  if (!detail::is_utf8(vault.name)) throw StorageError(not_utf8);
  const auto layout = detail::record_layout(detail::StoredFile::segment, vault.version);
  detail::get_vault_body(parser, layout, "truncated vault segment", "vault segment", path, vault);
  // A stored count lower than the records present ends the loop early and is caught here.
  if (parser.remaining() != 0) throw StorageError("trailing bytes in vault segment");
  return vault;
}

}  // namespace tulvo

// tulvo.manifest: the list of (vault name, segment file name) pairs of the
// last segmented checkpoint. A manifest that cannot be read whole is refused:
// taken as empty, it would make the next checkpoint delete every segment.
#include <istream>
#include <ostream>

#include "format_io.hpp"

namespace tulvo {
namespace {

[[noreturn]] void invalid_name(const std::string& name) {
  throw StorageError("invalid segment file name in manifest: " + name);
}

}  // namespace

namespace detail {

bool is_plain_segment_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void put_manifest(std::ostream& out, std::uint16_t dimension, Metric metric,
                  const std::vector<ManifestEntry>& entries) {
  const std::uint32_t count = checked_length(entries.size(), 0xFFFFFFFFu);
  for (const auto& entry : entries) {
    if (!is_plain_segment_name(entry.file)) invalid_name(entry.file);
    checked_length(entry.vault.size(), 0xFFFFFFFFu);
  }
  put_u32(out, kManifestMagic);
  put_u32(out, kFormatVersion);
  put_u16(out, dimension);
  put_u8(out, static_cast<std::uint8_t>(metric));
  put_u32(out, count);
  for (const auto& entry : entries) {
    put_string(out, entry.vault);
    put_string(out, entry.file);
  }
}

}  // namespace detail

std::vector<ManifestEntry> read_manifest(const std::filesystem::path& path) {
  detail::WholeFile read =
      detail::read_whole_file(path, detail::Links::refuse, detail::Blocking::never_block);
  detail::raise_if_read_failed(read, path);
  if (read.status != detail::FileStatus::ok) throw StorageError("cannot open manifest for reading");
  detail::ByteParser parser(std::move(read.bytes));
  std::istream& in = parser.in();
  if (detail::get_u32(in) != detail::kManifestMagic || in.fail()) {
    throw StorageError("manifest magic mismatch");
  }
  const std::uint32_t version = detail::get_u32(in);
  if (version > detail::kFormatVersion) throw StorageError("unsupported manifest version");
  detail::get_u16(in);  // dimension and metric of the database: not used
  detail::get_u8(in);
  const std::uint32_t count = detail::get_u32(in);
  if (in.fail()) throw StorageError("truncated manifest");
  std::vector<ManifestEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (parser.remaining() == 0) throw StorageError("truncated manifest");
    ManifestEntry entry;
    entry.vault = detail::get_string(in);
    entry.file = detail::get_string(in);
    if (!detail::is_plain_segment_name(entry.file)) invalid_name(entry.file);
    entries.push_back(std::move(entry));
  }
  if (parser.remaining() != 0) throw StorageError("trailing bytes in manifest");
  return entries;
}

void write_manifest(const std::filesystem::path& path, std::uint16_t dimension, Metric metric,
                    const std::vector<ManifestEntry>& entries) {
  // Formed in memory first: every check runs before the file is opened.
  const std::string content = detail::encode_to_string(
      [&](std::ostream& out) { detail::put_manifest(out, dimension, metric, entries); });
  detail::replace_file(path, "cannot open manifest for writing", "error while writing manifest",
                       [&](std::ostream& out) {
                         detail::put_bytes(out, content.data(), content.size());
                       });
}

}  // namespace tulvo

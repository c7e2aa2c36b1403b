// TEXT_EMBEDDER.manifest: the description of the text embedder a database
// was used with, written once and compared at every later open.
#include <cerrno>
#include <istream>
#include <ostream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "format_io.hpp"

namespace tulvo {
namespace {

void check_info_fits(const TextEmbedderInfo& info) {
  for (const std::string* s : {&info.provider, &info.model, &info.revision, &info.backend,
                               &info.fingerprint, &info.storage_path}) {
    detail::checked_length(s->size(), 0xFFFFFFFFu);
  }
}

// The artifact a built-in embedder's description names must be on disk
// before a manifest that names it is: a crash in between would otherwise
// leave a database that refuses to open for a missing artifact. Its own
// directory entry is flushed, and for an artifact inside the database every
// directory between it and the database too (text_embedder/ of a new
// database is itself new).
void flush_named_artifact(const std::filesystem::path& manifest_path,
                          const PersistedTextEmbedder& persisted) {
  const TextEmbedderInfo& info = persisted.info;
  if (info.kind != TextEmbedderKind::local_builtin || info.storage_path.empty()) return;
  const std::filesystem::path stored(info.storage_path);
  const std::filesystem::path database = manifest_path.parent_path();
  const std::filesystem::path artifact =
      persisted.storage_path_relative ? database / stored : stored;
  // Inside the database the artifact is never reached through a link. The
  // same predicate as the one that decided how the artifact was written.
  const std::optional<std::filesystem::path> below = detail::path_inside(database, artifact);
  const bool inside = below.has_value();
  std::error_code ec;
  const std::filesystem::file_status status = inside
                                                  ? std::filesystem::symlink_status(artifact, ec)
                                                  : std::filesystem::status(artifact, ec);
  if (!std::filesystem::is_regular_file(status)) return;
  detail::sync_file_path(artifact, inside ? detail::Links::refuse : detail::Links::follow);
  if (!inside) {
    const std::filesystem::path dir = artifact.parent_path();
    detail::sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
    return;
  }
  for (std::filesystem::path rel = below->parent_path(); !rel.empty() && rel != rel.parent_path();
       rel = rel.parent_path()) {
    detail::sync_directory(database / rel);
  }
  detail::sync_directory(database.empty() ? std::filesystem::path(".") : database);
}

}  // namespace

namespace detail {

void put_text_embedder_manifest(std::ostream& out, const PersistedTextEmbedder& persisted) {
  const TextEmbedderInfo& info = persisted.info;
  check_info_fits(info);
  put_u32(out, kTextEmbedderManifestMagic);
  put_u32(out, kFormatVersion);
  put_u8(out, static_cast<std::uint8_t>(info.kind));
  put_u8(out, persisted.storage_path_relative ? 1 : 0);
  put_u8(out, info.rehydratable ? 1 : 0);
  put_u8(out, info.auto_attached ? 1 : 0);
  put_u16(out, info.dimension);
  put_string(out, info.provider);
  put_string(out, info.model);
  put_string(out, info.revision);
  put_string(out, info.backend);
  put_string(out, info.fingerprint);
  put_string(out, info.storage_path);
}

}  // namespace detail

std::optional<PersistedTextEmbedder> read_text_embedder_manifest(
    const std::filesystem::path& path) {
  detail::WholeFile read =
      detail::read_whole_file(path, detail::Links::refuse, detail::Blocking::never_block);
  detail::raise_if_read_failed(read, path);
  switch (read.status) {
    case detail::FileStatus::ok: break;
    case detail::FileStatus::missing: return std::nullopt;
    // Present but unreadable is not "no description": taken as absent, the
    // next open could write a new manifest over the stored one.
    default: throw StorageError("cannot open text embedder manifest for reading");
  }
  detail::ByteParser parser(std::move(read.bytes));
  std::istream& in = parser.in();
  if (detail::get_u32(in) != detail::kTextEmbedderManifestMagic || in.fail()) {
    throw StorageError("text embedder manifest magic mismatch");
  }
  if (detail::get_u32(in) > detail::kFormatVersion) {
    throw StorageError("unsupported text embedder manifest version");
  }
  PersistedTextEmbedder persisted;
  TextEmbedderInfo& info = persisted.info;
  const std::uint8_t kind = detail::get_u8(in);
  persisted.storage_path_relative = detail::get_u8(in) != 0;
  info.rehydratable = detail::get_u8(in) != 0;
  info.auto_attached = detail::get_u8(in) != 0;
  info.dimension = detail::get_u16(in);
  // A file that ends inside the fixed fields fails in the first string read.
  info.provider = detail::get_string(in);
  info.model = detail::get_string(in);
  info.revision = detail::get_string(in);
  info.backend = detail::get_string(in);
  info.fingerprint = detail::get_string(in);
  info.storage_path = detail::get_string(in);
  info.loaded = false;
  if (parser.remaining() != 0) throw StorageError("trailing bytes in text embedder manifest");
  // A kind outside its set would be compared and described as neither kind.
  if (kind > static_cast<std::uint8_t>(TextEmbedderKind::local_builtin)) {
    throw StorageError(detail::unknown_value("text embedder manifest", "embedder kind", path));
  }
  info.kind = static_cast<TextEmbedderKind>(kind);
  // The names come back to Python as the database's embedder description.
  // The storage path is left to the artifact lookup, which refuses a damaged
  // one as a missing artifact and shows its bytes.
  for (const std::string* text :
       {&info.provider, &info.model, &info.revision, &info.backend, &info.fingerprint}) {
    if (!detail::is_utf8(*text)) {
      throw StorageError(detail::text_not_utf8("text embedder manifest", path));
    }
  }
  return persisted;
}

void discard_text_embedder_manifest(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return;
  // Only a file is what a creation leaves; anything else is refused as the
  // reader refuses it, and left alone.
  if (ec || !std::filesystem::is_regular_file(status)) {
    throw StorageError("cannot open text embedder manifest for reading");
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw StorageError("cannot remove text embedder manifest: " + path.string());
  }
  // Gone for good before IDENTITY can exist beside it.
  const std::filesystem::path dir = path.parent_path();
  detail::sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

void write_text_embedder_manifest(const std::filesystem::path& path,
                                  const PersistedTextEmbedder& persisted) {
  check_info_fits(persisted.info);
  flush_named_artifact(path, persisted);
  detail::replace_file(path, "cannot open text embedder manifest for writing",
                       "error while writing text embedder manifest",
                       [&](std::ostream& out) { detail::put_text_embedder_manifest(out, persisted); });
}

}  // namespace tulvo

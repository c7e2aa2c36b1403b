// The artifact file of the built-in embedder: its encoding, its safe writer
// and its reader.
//
// Layout (little-endian, no padding, no checksum): magic u32, version u32,
// provider, model, revision and backend as u32-length strings, dimension u16,
// seed u64, min_n u8, max_n u8, probes u8, bigrams u8, fingerprint string.
// The content is a pure function of (model, revision, dimension).
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tulvo/embed.hpp"
#include "tulvo/encoding.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProvider = "tulvo-local";
constexpr const char* kBackend = "builtin-hash";

[[noreturn]] void storage_fail(const char* prefix, const std::string& path) {
  throw StorageError(std::string(prefix) + path);
}

// Everything an artifact holds, as read, before any comparison.
struct ArtifactFields {
  std::string provider;
  std::string model;
  std::string revision;
  std::string backend;
  LocalEmbedderParams params;
  std::string fingerprint;
};

// Reads fields 1 to 13 in order. The fixed-width fields carry no check of
// their own: a file that ends among them leaves the stream failed, which the
// fingerprint's string read then reports.
ArtifactFields read_artifact_fields(std::istream& in, const std::string& path) {
  if (detail::get_u32(in) != detail::kLocalArtifactMagic) {
    storage_fail("local text embedder artifact magic mismatch: ", path);
  }
  if (detail::get_u32(in) != detail::kLocalArtifactVersion) {
    storage_fail("unsupported local text embedder artifact version: ", path);
  }
  ArtifactFields f;
  f.provider = detail::get_string(in);
  f.model = detail::get_string(in);
  f.revision = detail::get_string(in);
  f.backend = detail::get_string(in);
  f.params.dimension = detail::get_u16(in);
  f.params.seed = detail::get_u64(in);
  f.params.min_n = detail::get_u8(in);
  f.params.max_n = detail::get_u8(in);
  f.params.probes = detail::get_u8(in);
  f.params.bigrams = detail::get_u8(in) != 0;
  f.fingerprint = detail::get_string(in);
  return f;
}

// The whole content of the artifact at `path`, or nothing when it cannot be
// opened as a regular file or read. Never blocking: a FIFO or device planted
// at the name would otherwise block the open (and every read) for good, with
// the embedder's mutex held.
std::optional<std::string> read_artifact_bytes(const std::string& path, detail::Links links) {
  detail::WholeFile file = detail::read_whole_file(path, links, detail::Blocking::never_block);
  if (file.status != detail::FileStatus::ok) return std::nullopt;
  return std::move(file.bytes);
}

bool same_model_params(const LocalEmbedderParams& p, const LocalModelSpec& spec) {
  return p.seed == spec.seed && p.min_n == spec.min_n && p.max_n == spec.max_n &&
         p.probes == spec.probes && p.bigrams == spec.bigrams;
}

fs::path directory_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool sync_directory_of(const fs::path& path) {
  try {
    detail::sync_directory(directory_of(path));
    return true;
  } catch (const StorageError&) {
    return false;
  }
}

// Outside a database directory another process may write the same artifact
// at the same time, and both use `<name>.tmp`: without this lock one could
// rename the other's half-written temporary into place. The lock is on the
// artifact's directory, held by the descriptor, so a writer that dies lets
// go of it. Where the file system has no such locks the writers go on
// unserialised, as before.
class DirectoryWriteLock {
 public:
  explicit DirectoryWriteLock(const fs::path& artifact)
      : fd_(::open(directory_of(artifact).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) return;
    int rc;
    do {
      rc = ::flock(fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
  }

 private:
  detail::FileDescriptor fd_;
};

}  // namespace

namespace detail {

std::string encode_local_embedder_artifact(const LocalModelSpec& spec, std::uint16_t dimension) {
  // Assembled by a stream that lets a failed allocation through, so a short
  // artifact can never be written as if it were whole.
  return encode_to_string([&](std::ostream& out) {
    put_u32(out, kLocalArtifactMagic);
    put_u32(out, kLocalArtifactVersion);
    put_string(out, kProvider);
    put_string(out, spec.model);
    put_string(out, spec.revision);
    put_string(out, kBackend);
    put_u16(out, dimension);
    put_u64(out, spec.seed);
    put_u8(out, spec.min_n);
    put_u8(out, spec.max_n);
    put_u8(out, spec.probes);
    put_u8(out, spec.bigrams ? 1 : 0);
    put_string(out, local_embedder_fingerprint(spec, dimension));
  });
}

void replace_local_embedder_artifact(const LocalModelSpec& spec, std::uint16_t dimension,
                                     const std::string& storage_path, ArtifactPlace place) {
  const std::string bytes = encode_local_embedder_artifact(spec, dimension);

  // Elsewhere than in a database directory (whose lock makes this process
  // its only writer) writers of one artifact are kept apart by a lock on
  // its directory. One that finds, once it holds the lock, that another made
  // the artifact meanwhile leaves it: at a chosen path whatever is there, in
  // the shared directory a valid artifact (a damaged one is what a repair
  // replaces).
  std::optional<DirectoryWriteLock> serialised;
  if (place != ArtifactPlace::database_directory) {
    serialised.emplace(fs::path(storage_path));
    struct stat st{};
    if (::lstat(storage_path.c_str(), &st) == 0 &&
        (place == ArtifactPlace::chosen_path ||
         detail::is_valid_local_embedder_artifact(storage_path))) {
      return;
    }
  }

  // `<name>.tmp` in the artifact's own directory (so the rename stays on one
  // file system): whatever a cut write left there goes first (a link itself,
  // never its target), so a kill leaves at most this one temporary, which
  // the next write replaces. Created exclusively and without following
  // links: nothing planted under its name can redirect the write.
  const std::string temp = storage_path + ".tmp";
  ::unlink(temp.c_str());
  const int created =
      detail::open_file(temp, O_WRONLY | O_CREAT | O_EXCL, detail::Links::refuse, 0644);
  if (created < 0) storage_fail("cannot write local text embedder artifact: ", storage_path);
  detail::FileDescriptor fd(created);

  // Written whole and synced before it gets its name, so the path never
  // shows a short or empty artifact, even after a crash. The close is
  // checked: it may be the first to report a lost write. Whatever goes
  // wrong before the rename, an exception included, takes the temporary
  // away again.
  bool ok = false;
  try {
    ok = detail::write_fully(fd.get(), bytes.data(), bytes.size());
    if (ok) detail::sync_descriptor(fd.get());
  } catch (const StorageError&) {
    ok = false;
  } catch (...) {
    fd.close();
    ::unlink(temp.c_str());
    throw;
  }
  ok = fd.close() && ok;
  if (ok && ::rename(temp.c_str(), storage_path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    storage_fail("error while writing local text embedder artifact: ", storage_path);
  }
  if (!sync_directory_of(fs::path(storage_path))) {
    storage_fail("error while writing local text embedder artifact: ", storage_path);
  }
}

bool is_valid_local_embedder_artifact(const std::string& storage_path) {
  const std::optional<std::string> bytes = read_artifact_bytes(storage_path, detail::Links::refuse);
  if (!bytes) return false;
  std::istringstream in(*bytes, std::ios::binary);
  try {
    const ArtifactFields f = read_artifact_fields(in, storage_path);
    if (f.provider != kProvider || f.backend != kBackend || f.params.dimension == 0) return false;
    const LocalModelSpec* spec = nullptr;
    for (const auto& entry : local_model_registry()) {
      if (entry.model == f.model && entry.revision == f.revision) spec = &entry;
    }
    return spec != nullptr && same_model_params(f.params, *spec) &&
           f.fingerprint == local_embedder_fingerprint(*spec, f.params.dimension);
  } catch (const StorageError&) {
    return false;
  }
}

}  // namespace detail

void write_local_embedder_artifact(const std::string& model, const std::string& revision,
                                   const std::string& storage_path, std::uint16_t dimension,
                                   ArtifactPlace place) {
  const LocalModelSpec& spec = find_local_model(model, revision);
  const fs::path path(storage_path);
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) storage_fail("cannot create local text embedder directory: ", parent.string());
  }
  // A link at the name is never written through (a dangling one would
  // have the artifact land wherever it points) and, in a database
  // directory, never taken for the artifact either.
  std::error_code lec;
  const bool link = fs::symlink_status(path, lec).type() == fs::file_type::symlink;
  if (link && place == ArtifactPlace::database_directory) {
    storage_fail("cannot write local text embedder artifact: ", storage_path);
  }
  // Anything else at the path (following links) is left alone: an existing
  // artifact is never overwritten here. A status that cannot be read is not
  // taken as existence; the exclusive create below settles it.
  std::error_code ec;
  if (fs::exists(fs::status(path, ec))) return;
  if (link) storage_fail("cannot write local text embedder artifact: ", storage_path);
  detail::replace_local_embedder_artifact(spec, dimension, storage_path, place);
}

void LocalTextEmbedder::ensure_loaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  load_locked();
}

void LocalTextEmbedder::load_locked() const {
  if (params_) return;
  // At a path the caller chose a link at the artifact's name is followed;
  // in the shared directory and in a database directory it is not.
  const std::optional<std::string> bytes = read_artifact_bytes(
      storage_path_,
      place_ == ArtifactPlace::chosen_path ? detail::Links::follow : detail::Links::refuse);
  if (!bytes) storage_fail("local text embedder artifact is missing: ", storage_path_);
  std::istringstream in(*bytes, std::ios::binary);
  const ArtifactFields f = read_artifact_fields(in, storage_path_);
  if (f.provider != kProvider || f.backend != kBackend || f.model != model_ ||
      f.revision != revision_ || f.params.dimension != dimension_) {
    storage_fail("local text embedder artifact metadata mismatch: ", storage_path_);
  }
  if (!same_model_params(f.params, find_local_model(model_, revision_))) {
    storage_fail("local text embedder artifact parameters are corrupt: ", storage_path_);
  }
  if (f.fingerprint != fingerprint_) {
    storage_fail("local text embedder artifact fingerprint mismatch: ", storage_path_);
  }
  // Installed only now: any failure above leaves the embedder unloaded.
  params_ = std::make_unique<LocalEmbedderParams>(f.params);
}

}  // namespace tulvo

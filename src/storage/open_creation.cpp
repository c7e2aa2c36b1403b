// What a directory without IDENTITY must be before a database is created in
// it, and what a creation cut short left there that the new one removes.
//
// A creation writes the embedder's artifact, TEXT_EMBEDDER.manifest and then
// IDENTITY, and nothing else: the log, the checkpoint files and segments/
// only ever come after IDENTITY. A directory that holds one of them without
// IDENTITY is therefore a database whose IDENTITY was lost (deleted by hand,
// a restore that missed one file), never a cut creation; creating a new
// IDENTITY from the configuration would load the old records under another
// metric, index and embedder for good. And whatever at those names the open
// would refuse once IDENTITY exists (a link, a FIFO, a directory, a log with
// a second name) is refused here, so that a refused first open leaves no
// database behind.
#include <cerrno>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "open_steps.hpp"
#include "tulvo/encoding.hpp"

namespace tulvo::detail {
namespace fs = std::filesystem;

namespace {

// lstat of `path`: a link is seen as the link it is. False when nothing is
// there; other failures of the query throw, as entry_exists does.
bool look_at(const fs::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw fs::filesystem_error("cannot query file type", path,
                             std::error_code(errno, std::generic_category()));
}

[[noreturn]] void refuse_lost_identity(const fs::path& dir) {
  throw StorageError("IDENTITY is missing from a database directory: " +
                     (dir / kIdentityFileName).string());
}

// A stored file: refused as its reader would refuse it when it is not a
// regular file, else evidence of a database.
void check_stored_file(const fs::path& dir, const char* name, const char* not_regular) {
  struct stat st{};
  if (!look_at(dir / name, st)) return;
  if (!S_ISREG(st.st_mode)) throw StorageError(not_regular);
  refuse_lost_identity(dir);
}

// A temporary that replacement cannot remove first (a directory: unlink
// leaves it) would fail its writer half way through the creation.
void check_temporary(const fs::path& path, const char* refusal) {
  struct stat st{};
  if (look_at(path, st) && S_ISDIR(st.st_mode)) throw StorageError(refusal);
}

// What a creation writes in text_embedder/ is a regular file, an artifact
// or its temporary. A link planted at an artifact's name is not that and is
// left for the embedder to refuse; one at a temporary's name goes, as every
// writer removes one at its temporary.
bool left_by_a_creation(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().native();
  if (name.ends_with(".localembed.tmp")) return entry.is_symlink() || entry.is_regular_file();
  return name.ends_with(".localembed") && !entry.is_symlink() && entry.is_regular_file();
}

}  // namespace

void check_log_file(const fs::path& log, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    throw StorageError("WAL is a symbolic link or not a regular file: " + log.string());
  }
  // The log is the one file changed in place: cut back, appended to and
  // emptied by checkpoints, which a second name would see happen to it.
  if (st.st_nlink > 1) {
    throw StorageError("WAL has more than one hard link: " + log.string());
  }
}

void check_new_directory(const fs::path& dir) {
  const fs::path log = dir / "wal.log";
  struct stat st{};
  if (look_at(log, st)) {
    check_log_file(log, st);
    refuse_lost_identity(dir);
  }
  check_stored_file(dir, kManifestFileName, "cannot open manifest for reading");
  check_stored_file(dir, kSnapshotFileName, "cannot open snapshot for reading");
  if (check_segments_directory(dir)) refuse_lost_identity(dir);
  check_temporary(dir / (std::string(kIdentityFileName) + ".tmp"), "cannot write IDENTITY");
  check_temporary(dir / (std::string(kTextEmbedderManifestFileName) + ".tmp"),
                  "cannot open text embedder manifest for writing");
}

void clear_cut_creation(const fs::path& dir) {
  discard_text_embedder_manifest(dir / kTextEmbedderManifestFileName);
  // A link or a file at text_embedder is left alone: only an embedder that
  // is to live there refuses it, and its artifact is never reached through
  // it.
  const fs::path artifacts = dir / "text_embedder";
  struct stat st{};
  if (!look_at(artifacts, st) || !S_ISDIR(st.st_mode)) return;
  bool removed = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(artifacts)) {
    // unlink removes a link itself, never its target.
    if (!left_by_a_creation(entry)) continue;
    if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) {
      throw StorageError("cannot remove local text embedder artifact: " + entry.path().string());
    }
    removed = true;
  }
  if (removed) sync_directory(artifacts);
}

}  // namespace tulvo::detail

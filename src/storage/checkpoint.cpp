// The checkpoint: every vault written to new files (one segment per vault
// and a manifest, or one snapshot), then the log emptied.
//
// Ordering is what keeps acknowledged writes: each vault's shared lock is
// taken when that vault is written and held until the log has been reset, so
// a write that lands in a vault before its lock is in the new files, and one
// that waits for the lock lands in the emptied log. Every file is complete
// and flushed under a temporary name before it replaces its target, every
// replacement's directory flush is checked, and nothing old (segments, the
// other mode's files, the log) is removed before the new state is durable.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "tulvo/encoding.hpp"
#include "directory_format.hpp"
#include "tulvo/storage.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

using SharedHolds = std::vector<std::shared_lock<detail::FairSharedMutex>>;

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::uint64_t steady_nanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Regular files of segments/ (a link is followed to find out) that the new
// manifest does not list: earlier checkpoints' segments, those of a failed
// checkpoint, leftover temporary files. Best effort: a file left behind is
// removed by a later checkpoint.
void delete_stale_segments(const fs::path& segments, const std::vector<ManifestEntry>& entries) {
  std::set<std::string> keep;
  for (const ManifestEntry& entry : entries) keep.insert(entry.file);
  std::error_code ec;
  fs::directory_iterator it(segments, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& file = it->path();
    std::error_code type_ec;
    if (!fs::is_regular_file(fs::status(file, type_ec))) continue;
    if (keep.count(file.filename().string()) != 0) continue;
    std::error_code remove_ec;
    fs::remove(file, remove_ec);
  }
}

// A stale manifest must not outlive the log that would replay the writes
// made after its segments: open prefers a manifest to the snapshot. Its
// removal is therefore an error when it fails and is made durable before the
// log is emptied.
void remove_manifest_durably(const fs::path& dir) {
  const fs::path manifest = dir / detail::kManifestFileName;
  std::error_code ec;
  const bool removed = fs::remove(manifest, ec);
  if (ec) throw StorageError("cannot remove manifest: " + manifest.string());
  if (removed) detail::sync_directory(dir);
}

// Removes segments/ after a snapshot checkpoint, but only a real directory:
// a link there is left alone so nothing outside the database is deleted.
void remove_segments_directory(const fs::path& dir) {
  const fs::path segments = dir / detail::kSegmentsDirName;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(segments, ec);
  if (ec || !fs::is_directory(status)) return;
  fs::remove_all(segments, ec);
}

// Without an attached log (ephemeral durability) a log left from an earlier
// open is still replayed by the next open, on top of the files just written:
// it would undo every erase made since. Emptied durably once the files hold
// the state.
void empty_unattached_log(const fs::path& dir) {
  const fs::path log = dir / "wal.log";
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log, ec);
  if (ec || size == 0) return;
  WAL(log, false).reset();
}

}  // namespace

namespace detail {

std::string segment_file_name(std::size_t position, std::uint64_t clock) {
  return "vault_" + std::to_string(position) + "_" + std::to_string(clock) + ".segment";
}

std::uint64_t free_segment_clock(const fs::path& segments, std::size_t count,
                                 std::uint64_t reading) {
  std::uint64_t clock = reading;
  for (;;) {
    bool taken = false;
    for (std::size_t i = 0; i < count && !taken; ++i) {
      taken = entry_exists(segments / segment_file_name(i, clock));
    }
    if (!taken) return clock;
    clock = std::max(steady_nanoseconds(), clock + 1);
  }
}

}  // namespace detail

void TulvoInstance::checkpoint_locked() {
  if (!persistent_ || read_only()) return;
  // After close the lock file is released and the directory may belong to
  // another process; close already wrote everything, and every later write
  // is refused, so there is nothing to write.
  if (!lock_) return;
  // A forked copy's vaults are stale; the owner's log would be emptied under it.
  detail::ensure_owning_process(owner_process_);

  const fs::path& dir = directory_;
  fs::create_directories(dir);

  SharedHolds held;
  held.reserve(vaults_.size());
  if (config_.segmented_storage) {
    detail::check_segments_directory(dir);
    const fs::path segments = dir / detail::kSegmentsDirName;
    fs::create_directories(segments);
    const std::uint64_t clock =
        detail::free_segment_clock(segments, vaults_.size(), steady_nanoseconds());
    std::vector<ManifestEntry> entries;
    entries.reserve(vaults_.size());
    std::size_t position = 0;
    for (auto& [name, vault] : vaults_) {
      held.emplace_back(vault->mutex());
      const std::string file = detail::segment_file_name(position++, clock);
      write_segment(segments / file,
                    VaultImage{vault->name(), vault->config().quantizer, vault->records_locked()});
      entries.push_back(ManifestEntry{name, file});
    }
    write_manifest(dir / detail::kManifestFileName, config_.dimension, config_.metric, entries);
    delete_stale_segments(segments, entries);
    std::error_code ec;
    fs::remove(dir / detail::kSnapshotFileName, ec);  // never read while a manifest exists
  } else {
    std::vector<VaultImage> images;
    images.reserve(vaults_.size());
    for (auto& [name, vault] : vaults_) {
      held.emplace_back(vault->mutex());
      images.push_back(VaultImage{vault->name(), vault->config().quantizer, vault->records_locked()});
    }
    write_snapshot(dir / detail::kSnapshotFileName, config_.dimension, config_.metric, images);
    remove_manifest_durably(dir);
    remove_segments_directory(dir);
  }

  // The reset takes the log's mutex, after the vault locks held above.
  if (wal_) {
    wal_->reset();
  } else {
    empty_unattached_log(dir);
  }
}

}  // namespace tulvo

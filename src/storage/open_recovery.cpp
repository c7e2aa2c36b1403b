// Bringing a database's stored state back at open: the last checkpoint
// (manifest and segments, or the snapshot), then the log replayed over it
// through the vaults' ordinary writes, then the log cut back to the end of
// what replay accepted. No log is attached while this runs, so nothing is
// logged twice.
#include <cerrno>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format_io.hpp"
#include "open_steps.hpp"
#include "tulvo/encoding.hpp"

namespace tulvo::detail {
namespace fs = std::filesystem;

namespace {

// Loading and replay write into every vault they touch, also under
// read-only access (open applies it again at the end).
Vault& writable_vault(TulvoInstance& db, const std::string& name) {
  Vault& vault = db.vault(name);
  vault.set_read_only(false);
  return vault;
}

// Keeps vaults in bulk-load mode while a load or a replay writes into them,
// and ends it however the writing ends.
class BulkLoads {
 public:
  BulkLoads() = default;
  BulkLoads(const BulkLoads&) = delete;
  BulkLoads& operator=(const BulkLoads&) = delete;
  ~BulkLoads() {
    for (Vault* v : vaults_) {
      try {
        v->bulk_load(false);
      } catch (...) {
        // A lock failure here loses only the scratch's early release.
      }
    }
  }
  Vault& add(Vault& vault) {
    vaults_.reserve(vaults_.size() + 1);
    vault.bulk_load(true);
    vaults_.push_back(&vault);
    return vault;
  }

 private:
  std::vector<Vault*> vaults_;
};

void load_vault(TulvoInstance& db, const VaultContents& contents, StoredFile file) {
  Vault& vault = writable_vault(db, contents.name);
  if (record_layout(file, contents.version).codebook) vault.install_quantizer(contents.quantizer);
  BulkLoads bulk;
  bulk.add(vault);
  for (const Record& record : contents.records) vault.place_record(record);
}

// Open must not go past a log that replay read only in part for a reason
// other than a torn or damaged tail: the log would then be cut back to what
// was read and new records appended there, and every acknowledged record
// behind that point would be lost. That is a log found as something other
// than a regular file (a link, whose target a checkpoint would truncate; a
// FIFO; a device), a file with a second name (a hard link, whose other name
// would lose its bytes the same way), one that cannot be opened, and one
// holding an intact record whose text is not UTF-8. Nothing has been written
// when it is refused.
void refuse_unreplayable_log(const WAL::ReplayResult& replayed, const fs::path& log) {
  switch (replayed.file) {
    case FileStatus::ok: {
      // A second name would see the cut, every append and the checkpoint's
      // emptying happen to its file.
      struct stat st{};
      if (::lstat(log.c_str(), &st) != 0) {
        throw StorageError("cannot open WAL for reading: " + log.string());
      }
      check_log_file(log, st);
      break;
    }
    case FileStatus::missing: break;
    case FileStatus::not_regular:
      throw StorageError("WAL is a symbolic link or not a regular file: " + log.string());
    default: throw StorageError("cannot open WAL for reading: " + log.string());
  }
  if (replayed.not_utf8_at) {
    throw StorageError(
        text_not_utf8("WAL record at offset " + std::to_string(*replayed.not_utf8_at), log));
  }
}

}  // namespace

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("cannot query file type", path, ec);
  }
  return fs::exists(status);
}

void load_checkpoint(TulvoInstance& db, const fs::path& dir) {
  if (entry_exists(dir / kManifestFileName)) {
    // One segment in memory at a time; a manifest without entries loads
    // nothing and the snapshot is not read.
    for (const ManifestEntry& entry : read_manifest(dir / kManifestFileName)) {
      load_vault(db, read_segment(dir, entry), StoredFile::segment);
    }
  } else if (entry_exists(dir / kSnapshotFileName)) {
    for (const VaultContents& contents : read_snapshot(dir / kSnapshotFileName)) {
      load_vault(db, contents, StoredFile::snapshot);
    }
  }
}

std::uint64_t replay_log(TulvoInstance& db, const fs::path& dir) {
  const fs::path log = dir / "wal.log";
  const WAL::ReplayResult replayed = WAL::replay_with_end(log);
  refuse_unreplayable_log(replayed, log);
  // Vaults already made writable, so consecutive entries of one vault do not
  // take the instance mutex and the vault lock again just for that.
  std::map<std::string, Vault*, std::less<>> touched;
  BulkLoads bulk;
  for (const WAL::Entry& e : replayed.entries) {
    auto it = touched.find(e.vault);
    if (it == touched.end())
      it = touched.emplace(e.vault, &bulk.add(writable_vault(db, e.vault))).first;
    Vault& vault = *it->second;
    switch (e.op) {
      case WAL::Op::insert:
      case WAL::Op::insert_ex:
        // Logged floats were prepared when placed: kept bit for bit.
        vault.place_record(Record{e.id, e.vector, e.data, e.document, e.chunk, e.lineage, {},
                                  quant::CodecId::none});
        break;
      case WAL::Op::insert_quantized:
        vault.place_record(Record{e.id, {}, e.data, e.document, e.chunk, e.lineage, e.code,
                                  e.codec});
        break;
      default:
        // Erases, and ops this build does not know (replay gives them no
        // body): an id that is not present is ignored.
        vault.erase(e.id);
        break;
    }
  }
  return replayed.clean_end;
}

void cut_log_to_clean_end(const fs::path& log, std::uint64_t clean_end) {
  // One descriptor, opened without following a link, for the size, the cut
  // and its flush: the log is never measured or cut through one.
  FileDescriptor fd(open_file(log, O_WRONLY, Links::refuse));
  if (fd.get() < 0) {
    if (errno == ENOENT && clean_end == 0) return;  // no log yet
    throw StorageError("cannot truncate WAL");
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw StorageError("cannot truncate WAL");
  check_log_file(log, st);
  if (static_cast<std::uint64_t>(st.st_size) <= clean_end) return;
  int rc;
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(clean_end));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw StorageError("cannot truncate WAL");
  sync_descriptor(fd.get());
}

}  // namespace tulvo::detail

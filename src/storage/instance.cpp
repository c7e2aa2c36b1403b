// The database instance: the vault map, the log and the lock file, and the
// operations that span vaults (vault creation, listing, compaction,
// vacuuming, quantization, close). Each takes the instance mutex first and a
// vault's lock second. The checkpoint is in checkpoint.cpp. Also here: the
// process that owns a database on disk (the one that opened it), which a
// forked child's copy of the handle compares itself against.
#include <mutex>

#include <unistd.h>

#include "tulvo/storage.hpp"

namespace tulvo {
namespace detail {

// Asked of the kernel at every check, never cached: a cache refreshed by a
// fork handler is stale in a child made without the handlers (glibc's _Fork,
// a raw fork or clone system call), which would then pass for the owner and
// write into the owner's log.
long current_process() noexcept { return static_cast<long>(::getpid()); }

void ensure_owning_process(long owner) {
  if (owner != 0 && owner != current_process()) {
    throw StorageError("database was opened by another process: a forked copy cannot write to it");
  }
}

}  // namespace detail

TulvoInstance::TulvoInstance(std::string path, Config config, bool persistent,
                             std::optional<LockManager> lock, std::filesystem::path directory)
    : path_(std::move(path)),
      directory_(std::move(directory)),
      config_(std::move(config)),
      persistent_(persistent),
      owner_process_(persistent ? detail::current_process() : 0),
      lock_(std::move(lock)) {
  if (persistent_ && directory_.empty()) directory_ = std::filesystem::absolute(path_);
}

TulvoInstance::~TulvoInstance() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // A forked copy's state is stale: its checkpoint would overwrite what the
  // owner acknowledged since the fork and empty the owner's log.
  if (persistent_ && !closed_ && !read_only() && !forked_copy()) {
    try {
      checkpoint_locked();
    } catch (...) {
      // A destructor cannot report; every acknowledged write is still in the
      // previous files or in the log.
    }
  }
  // The vaults point at the log: they go first, while the mutex is held.
  vaults_.clear();
}

bool TulvoInstance::closed() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return closed_;
}

Vault& TulvoInstance::vault_locked(const std::string& name) {
  const auto found = vaults_.find(name);
  if (found != vaults_.end()) return *found->second;
  auto created = std::make_unique<Vault>(name, config_);
  created->bind_to_process(owner_process_);
  created->set_wal(wal_.get());
  if (read_only()) created->set_read_only(true);
  if (closed_) created->seal();
  return *vaults_.emplace(name, std::move(created)).first->second;
}

Vault& TulvoInstance::vault(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return vault_locked(name);
}

Vault& TulvoInstance::adopt_vault(std::unique_ptr<Vault> vault) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  vault->bind_to_process(owner_process_);
  vault->set_wal(wal_.get());
  if (read_only()) vault->set_read_only(true);
  const std::string name = vault->name();
  auto& slot = vaults_[name];
  slot = std::move(vault);
  return *slot;
}

std::vector<std::string> TulvoInstance::list_vaults() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  std::vector<std::string> names;
  names.reserve(vaults_.size());
  for (const auto& entry : vaults_) names.push_back(entry.first);
  return names;
}

void TulvoInstance::attach_wal(std::unique_ptr<WAL> wal) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Every vault is pointed at the new log before the old one is destroyed.
  for (auto& entry : vaults_) entry.second->set_wal(wal.get());
  wal_.swap(wal);
}

void TulvoInstance::checkpoint() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  checkpoint_locked();
}

void TulvoInstance::compact() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Without the lock file the directory may belong to another process; the
  // closed database's state was fully written by close.
  if (!persistent_ || read_only() || !lock_) return;
  detail::ensure_owning_process(owner_process_);  // refused before any rebuild
  for (auto& entry : vaults_) entry.second->rebuild_index();
  checkpoint_locked();
}

void TulvoInstance::vacuum() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (read_only()) return;
  for (auto& entry : vaults_) entry.second->vacuum();
}

void TulvoInstance::quantize(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (closed_) throw StorageError("database is closed");
  vault_locked(name).quantize();
  if (persistent_) checkpoint_locked();
}

void TulvoInstance::quantize_all() {
  for (const std::string& name : list_vaults()) quantize(name);
}

void TulvoInstance::close() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (closed_) return;
  // A forked copy has nothing of its own to checkpoint: its writes are all
  // refused, and every record it holds the owner holds as well (in its
  // files, its log or, without a log, its memory). Its log and lock
  // descriptors are closed below without a truncation or an unlock.
  if (!forked_copy()) checkpoint_locked();
  // Sealing first: from here on a write of the vault fails as sealed, and a
  // write already running finished with the log it started with.
  for (auto& entry : vaults_) {
    entry.second->seal();
    entry.second->set_wal(nullptr);
  }
  wal_.reset();
  lock_.reset();
  closed_ = true;
}

void TulvoInstance::abandon() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  closed_ = true;
}

Transaction TulvoInstance::begin_transaction() { return Transaction(this); }

}  // namespace tulvo

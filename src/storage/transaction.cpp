// Transactions: operations queued across vaults and applied together.
//
// A commit holds, for its whole batch, the instance mutex, the exclusive
// locks of every vault it targets (taken in name order) and the log's
// window. The vault locks keep plain writes of those vaults out, so an undo
// never overwrites a write acknowledged meanwhile; the window keeps plain
// writes of every other vault from landing between the begin and the commit
// marker, where replay would apply or drop them with the batch. A batch that
// fails is undone in memory and cut out of the log, so memory, the log and a
// later replay agree, and later writes never fall into an open window.
#include <algorithm>
#include <functional>

#include "tulvo/quant.hpp"
#include "tulvo/storage.hpp"

namespace tulvo {
namespace {

// The distinct vaults of a batch in name order: the order their locks are
// taken in (bytewise, like the instance's vault map).
std::vector<Vault*> lock_order(std::vector<Vault*> vaults) {
  std::sort(vaults.begin(), vaults.end(),
            [](const Vault* a, const Vault* b) { return a->name() < b->name(); });
  vaults.erase(std::unique(vaults.begin(), vaults.end()), vaults.end());
  return vaults;
}

// The writability refusal of a vault as a transaction reports it, from the
// flags alone (the vault's own lock is taken by each query).
void precheck_writable(const Vault& vault) {
  if (vault.sealed()) {
    throw StorageError("database is closed: this write would never be persisted");
  }
  if (vault.read_only()) throw StorageError("vault is opened in read-only mode");
}

}  // namespace

Transaction::~Transaction() {
  // Queued operations are dropped unapplied; nothing was logged for them.
  finished = true;
}

void Transaction::enqueue_place(const std::string& vault, const Vector& vector, Payload data,
                                std::optional<RecordID> id) {
  if (vector.size() != owner->config().dimension) {
    throw DimensionMismatch("vector dimension does not match database");
  }
  if (!quant::detail::all_finite(vector.view())) {
    throw InvalidVector("vector contains NaN or Inf");
  }
  pending.push_back(PendingOp{false, vault, vector.values(), std::move(data), id});
}

void Transaction::enqueue_erase(const std::string& vault, const RecordID& id) {
  pending.push_back(PendingOp{true, vault, {}, {}, id});
}

void Transaction::commit() {
  std::lock_guard<std::recursive_mutex> db(owner->mutex());

  // Every target vault exists (created now if missing) and takes writes
  // before anything is logged or applied.
  std::vector<Vault*> targets;
  targets.reserve(pending.size());
  for (const PendingOp& op : pending) {
    Vault& vault = owner->vault_locked(op.vault);
    precheck_writable(vault);
    targets.push_back(&vault);
  }

  std::vector<std::unique_lock<detail::FairSharedMutex>> locks;
  const std::vector<Vault*> ordered = lock_order(targets);
  locks.reserve(ordered.size());
  for (Vault* vault : ordered) locks.emplace_back(vault->mutex());
  // Another thread may have made a vault read-only between the check above
  // and its lock; under the locks the answer can no longer change.
  for (const Vault* vault : targets) vault->ensure_writable();

  std::optional<WAL::Window> window;
  if (WAL* wal = owner->wal_locked()) window.emplace(*wal);

  std::vector<UndoEntry> undo_list;
  undo_list.reserve(pending.size());
  try {
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const PendingOp& op = pending[i];
      Vault& vault = *targets[i];
      const RecordID id = op.id ? *op.id : RecordID::generate();
      std::optional<Record> prior;
      const auto found = vault.records_locked().find(id);
      if (found != vault.records_locked().end()) prior = vault.hydrate(found->second);
      // Recorded before the operation runs, so a failing operation is
      // undone as well.
      undo_list.push_back(UndoEntry{op.vault, id, std::move(prior)});
      if (op.is_erase) {
        vault.erase_locked(id);  // an absent id is no failure
      } else {
        vault.place_locked(Vector(std::span<const float>(op.vector)), op.data, id);
      }
    }
    if (window) window->commit();
  } catch (...) {
    undo(undo_list);
    if (window) window->drop();
    throw;
  }
  pending.clear();
  finished = true;
}

void Transaction::undo(const std::vector<UndoEntry>& entries) noexcept {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    try {
      owner->vault_locked(it->vault).restore_for_undo_locked(it->id, it->prior);
    } catch (...) {
      // Best effort: the remaining entries are still restored.
    }
  }
}

RecordID TransactionVault::place(const Vector& vector, Payload data, std::optional<RecordID> id) {
  const RecordID chosen = id ? *id : RecordID::generate();
  transaction->enqueue_place(vault, vector, std::move(data), chosen);
  return chosen;
}

void TransactionVault::erase(const RecordID& id) { transaction->enqueue_erase(vault, id); }

}  // namespace tulvo

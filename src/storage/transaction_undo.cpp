// Putting one record of a vault back to its state before a transaction's
// operation: no writability check (the undo must also run on a vault sealed
// meanwhile) and no log record (the failed batch is cut out of the log, so
// the log already describes the restored state).
#include <mutex>

#include "tulvo/storage.hpp"

namespace tulvo {

void Vault::restore_for_undo(const RecordID& id, const std::optional<Record>& prior) {
  std::unique_lock<detail::FairSharedMutex> hold(mutex_);
  restore_for_undo_locked(id, prior);
}

void Vault::restore_for_undo_locked(const RecordID& id, const std::optional<Record>& prior) {
  // Everything that can fail for the prior record (its copy, its decoded
  // floats, the map node) is made before the current record is touched.
  RecordMap node_holder;
  std::vector<float> floats;
  if (prior) {
    Record stored = *prior;
    // A quantized vault keeps only the code.
    if (!stored.code.empty()) stored.vector.clear();
    floats = reconstruct(*prior);
    node_holder.emplace(id, std::move(stored));
  }
  records_.reserve(1);

  if (const Record* current = records_.find(id)) {
    if (config_.metadata_acceleration) metadata_index_.remove(id, current->data);
    index_->remove(id);
    records_.erase(id);
  }
  if (!prior) return;

  // Until the index insertion commits, a failure leaves the id absent from
  // the records, the index and the metadata index alike.
  index_->prepare_insert(id, floats);
  if (config_.metadata_acceleration) {
    try {
      metadata_index_.insert(id, prior->data);
    } catch (...) {
      index_->cancel_insert();
      throw;
    }
  }
  index_->commit_insert();
  records_.insert(node_holder.extract(node_holder.begin()));
}

}  // namespace tulvo

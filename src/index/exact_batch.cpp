// Undoable batches of the exact index. Entries are only appended, marked dead
// or linked into their id's chain while a batch is open (its compactions wait
// for its end), so taking the batch back is: every chain as it was, the dead
// marks cleared, the appended entries cut off.
#include <memory>

#include "tulvo/index.hpp"

namespace tulvo {

void ExactIndex::begin_batch(std::size_t operations) {
  cancel_insert();
  auto batch = std::make_unique<Batch>();
  batch->entries = ids_.size();
  batch->dead_count = dead_count_;
  // An insertion changes one chain and so does a removal.
  batch->chains.reserve(2 * operations);
  batch->killed.reserve(operations);
  batch_ = std::move(batch);
}

void ExactIndex::note_chain(const RecordID& id, const Chain* chain) noexcept {
  if (!batch_) return;
  Batch::ChainBefore before{id, chain != nullptr, chain ? *chain : Chain{}};
  batch_->chains.push_back(before);  // room reserved by begin_batch
}

void ExactIndex::end_batch() noexcept {
  batch_.reset();
  if (!pending_) compact_unless_batched();
}

void ExactIndex::rollback_batch() noexcept {
  if (!batch_) return;
  pending_ = false;
  pending_chain_ = {};
  const Batch& b = *batch_;
  // Newest change first, so each chain ends as it was before its first one.
  for (auto it = b.chains.rbegin(); it != b.chains.rend(); ++it) {
    if (!it->mapped) {
      chains_.erase(it->id);
      continue;
    }
    chains_.find(it->id)->second = it->chain;
    // An older tail was linked on to a new entry: it ends its chain again.
    if (it->chain.tail != kNoEntry && it->chain.tail < b.entries) {
      next_same_[it->chain.tail] = kNoEntry;
    }
  }
  for (const std::size_t entry : b.killed) dead_[entry] = 0;
  dead_count_ = b.dead_count;
  ids_.resize(b.entries);
  if (quantizer_) {
    codes_.resize(b.entries * code_width_);
  } else {
    rows_.resize(b.entries * dimension_);
  }
  dead_.resize(b.entries);
  next_same_.resize(b.entries);
  batch_.reset();
}

}  // namespace tulvo

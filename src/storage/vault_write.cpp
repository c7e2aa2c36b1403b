// The write path. Every write runs in three steps: stage (validate, prepare,
// draw the id, encode, allocate the store node, prepare the index insertion:
// everything that can fail), append the log record, then commit (nothing
// after the append can fail), so memory always matches what a replay of the
// log rebuilds. A failure before or during the append leaves the vault as it
// was.
#include <algorithm>
#include <exception>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "tulvo/storage.hpp"

namespace tulvo {

using ExclusiveHold = std::unique_lock<detail::FairSharedMutex>;

struct Vault::Staged {
  // What the log receives and what the stored record is made of: for a float
  // write the prepared floats (the stored record keeps only a code when the
  // vault is quantized), for a coded write the code.
  WAL::Entry entry;
  // The floats the index receives for a coded write (decoded); float writes
  // give the index entry.vector.
  std::vector<float> decoded;
  // The store's node, allocated with the id and (for a quantized vault) the
  // code, filled from `entry` at commit.
  RecordMap::node_type node;

  std::span<const float> index_vector() const {
    return entry.op == WAL::Op::insert_quantized ? std::span<const float>(decoded)
                                                 : std::span<const float>(entry.vector);
  }
};

struct Vault::StagedBatch {
  std::vector<Staged> staged;
  // The failure of the record that ended the batch early, if one did.
  std::exception_ptr failure;
};

namespace {

Vault::RecordMap::node_type allocate_node(const RecordID& id) {
  Vault::RecordMap scratch;
  return scratch.extract(scratch.emplace(id, Record{}).first);
}

[[noreturn]] void codebook_mismatch() {
  throw StorageError("quantized record does not match the vault codebook");
}

}  // namespace

Vault::Staged Vault::stage_vector_locked(const Vector& vector, VectorSource source,
                                         Payload data, std::optional<RecordID> id,
                                         const std::optional<DocumentAttachment>& document,
                                         const std::optional<ChunkInfo>& chunk,
                                         const std::optional<EmbeddingLineage>& lineage) const {
  ensure_writable();
  // A stored vector was prepared when it was first placed. Preparing it
  // again would move its last bits on every reopen (normalising a unit
  // vector in float is not idempotent), so it is only checked.
  Vector prepared = source == VectorSource::caller ? prepare(vector) : check_stored(vector);
  Staged s;
  s.entry.op = WAL::Op::insert;
  s.entry.vault = name_;
  s.entry.id = id ? *id : RecordID::generate();
  s.entry.vector = std::move(prepared).release();
  s.entry.data = std::move(data);
  s.entry.document = document;
  s.entry.chunk = chunk;
  s.entry.lineage = lineage;
  s.node = allocate_node(s.entry.id);
  if (config_.quantizer) {
    Record& r = s.node.mapped();
    r.code.assign(config_.quantizer->code_bytes(), 0);
    config_.quantizer->encode(s.entry.vector, r.code);
    r.codec = config_.quantizer->codec();
  }
  return s;
}

Vault::Staged Vault::stage_code_locked(const Record& record) const {
  ensure_writable();
  const auto& q = config_.quantizer;
  if (!q || q->code_bytes() != record.code.size()) codebook_mismatch();
  // Codes come from files and the log: a code of another codec, or one whose
  // bytes name entries the codebook lacks, would be decoded and scored out
  // of bounds later.
  if (record.codec != q->codec() || !q->is_valid_code(record.code)) codebook_mismatch();
  Staged s;
  s.entry.op = WAL::Op::insert_quantized;
  s.entry.vault = name_;
  s.entry.id = record.id;
  s.entry.code = record.code;
  s.entry.codec = record.codec;
  s.entry.data = record.data;
  s.entry.document = record.document;
  s.entry.chunk = record.chunk;
  s.entry.lineage = record.lineage;
  s.decoded = reconstruct(record);
  s.node = allocate_node(record.id);
  s.node.mapped().code = record.code;
  s.node.mapped().codec = record.codec;
  return s;
}

void Vault::enter_metadata_locked(const Staged& staged) {
  if (config_.metadata_acceleration) metadata_index_.insert(staged.entry.id, staged.entry.data);
}

void Vault::withdraw_metadata_locked(const Staged& staged) noexcept {
  if (!config_.metadata_acceleration) return;
  try {
    // Removing the staged payload also removes keys that the stored record
    // shares with it; entering the stored payload again puts those back.
    metadata_index_.remove(staged.entry.id, staged.entry.data);
    if (const Record* stored = records_.find(staged.entry.id)) {
      metadata_index_.insert(staged.entry.id, stored->data);
    }
  } catch (...) {
    // Only memory exhaustion gets here; what is left over can only widen a
    // candidate set, and every plan checks candidates against the filter.
  }
}

void Vault::append_staged_locked(const Staged& staged) {
  if (!wal_) return;
  const WAL::Entry& e = staged.entry;
  if (e.op == WAL::Op::insert_quantized) {
    wal_->append_insert_quantized(name_, e.id, e.code, e.codec, e.data, e.document, e.chunk,
                                  e.lineage);
  } else {
    wal_->append_insert(name_, e.id, e.vector, e.data, e.document, e.chunk, e.lineage);
  }
}

void Vault::drop_stale_metadata_locked(const RecordID& id, const Payload& before,
                                       const Payload& after) noexcept {
  if (!config_.metadata_acceleration) return;
  try {
    Payload stale;
    for (const auto& [field, value] : before) {
      const auto kept = after.find(field);
      if (kept != after.end() &&
          MetadataIndex::encode_value(kept->second) == MetadataIndex::encode_value(value)) {
        continue;
      }
      stale.emplace(field, value);
    }
    metadata_index_.remove(id, stale);
  } catch (...) {
    // Memory exhaustion only: a stale entry left behind only widens a
    // candidate set, which every plan checks against the filter again.
  }
}

void Vault::commit_staged_locked(Staged& staged) noexcept {
  if (records_.find(staged.entry.id)) index_->remove(staged.entry.id);
  index_->commit_insert();
  store_staged_locked(staged, nullptr);
}

void Vault::store_staged_locked(Staged& staged, const Payload* final_data) noexcept {
  Record& r = staged.node.mapped();
  r.id = staged.entry.id;
  if (staged.entry.op != WAL::Op::insert_quantized && !config_.quantizer) {
    r.vector = std::move(staged.entry.vector);
  }
  r.data = std::move(staged.entry.data);
  r.document = std::move(staged.entry.document);
  r.chunk = std::move(staged.entry.chunk);
  r.lineage = std::move(staged.entry.lineage);
  Record* const stored = records_.find(r.id);
  if (!stored) {
    records_.insert(std::move(staged.node));  // room reserved before the log append
    return;
  }
  // A replacement: every field of the old record goes, attachments included.
  // The record changes in place, so the store's table keeps its pointer.
  drop_stale_metadata_locked(r.id, stored->data, final_data ? *final_data : r.data);
  *stored = std::move(r);
}

void Vault::log_and_commit_locked(Staged& s) {
  records_.reserve(1);  // the commit's insert into the store cannot fail
  index_->prepare_insert(s.entry.id, s.index_vector());
  try {
    enter_metadata_locked(s);
    append_staged_locked(s);
  } catch (...) {
    withdraw_metadata_locked(s);
    index_->cancel_insert();
    throw;
  }
  commit_staged_locked(s);
}

RecordID Vault::place(const Vector& vector, Payload data, std::optional<RecordID> id,
                      const std::optional<DocumentAttachment>& document,
                      const std::optional<ChunkInfo>& chunk,
                      const std::optional<EmbeddingLineage>& lineage) {
  ExclusiveHold hold(mutex_);
  return place_locked(vector, std::move(data), id, document, chunk, lineage);
}

RecordID Vault::place_locked(const Vector& vector, Payload data, std::optional<RecordID> id,
                             const std::optional<DocumentAttachment>& document,
                             const std::optional<ChunkInfo>& chunk,
                             const std::optional<EmbeddingLineage>& lineage) {
  Staged s = stage_vector_locked(vector, VectorSource::caller, std::move(data), id, document,
                                 chunk, lineage);
  const RecordID placed = s.entry.id;
  log_and_commit_locked(s);
  return placed;
}

void Vault::place_record(const Record& record) {
  ExclusiveHold hold(mutex_);
  place_record_locked(record);
}

void Vault::place_record_locked(const Record& record) {
  Staged s = record.code.empty()
                 ? stage_vector_locked(Vector(record.vector), VectorSource::stored, record.data,
                                       record.id, record.document, record.chunk, record.lineage)
                 : stage_code_locked(record);
  log_and_commit_locked(s);
}

void Vault::place_many(const std::vector<Record>& records) {
  ExclusiveHold hold(mutex_);
  ensure_writable();  // also for an empty batch
  StagedBatch batch = stage_batch_locked(records);
  std::vector<Staged>& staged = batch.staged;
  // The store's room is taken before anything changes, so that the commits
  // after the log write cannot fail.
  records_.reserve(staged.size());
  const std::vector<std::size_t> last = last_payload_positions(staged);
  apply_and_log_batch_locked(staged);
  // The batch is in the log: the index keeps it.
  index_->end_batch();
  store_batch_locked(staged, last);
  if (batch.failure) std::rethrow_exception(batch.failure);
}

Vault::StagedBatch Vault::stage_batch_locked(const std::vector<Record>& records) const {
  const RecordID absent{};
  StagedBatch batch;
  batch.staged.reserve(records.size());
  for (const Record& r : records) {
    try {
      batch.staged.push_back(stage_vector_locked(
          Vector(r.vector), VectorSource::caller, r.data,
          r.id == absent ? std::nullopt : std::optional(r.id), r.document, r.chunk, r.lineage));
    } catch (...) {
      batch.failure = std::current_exception();
      break;
    }
  }
  return batch;
}

std::vector<std::size_t> Vault::last_payload_positions(const std::vector<Staged>& staged) {
  std::vector<std::pair<RecordID, std::size_t>> sorted;
  sorted.reserve(staged.size());
  for (std::size_t i = 0; i < staged.size(); ++i) sorted.emplace_back(staged[i].entry.id, i);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::size_t> last(staged.size());
  for (std::size_t at = 0; at < sorted.size();) {
    std::size_t end = at + 1;
    while (end < sorted.size() && sorted[end].first == sorted[at].first) ++end;
    for (std::size_t j = at; j < end; ++j) last[sorted[j].second] = sorted[end - 1].second;
    at = end;
  }
  return last;
}

void Vault::apply_and_log_batch_locked(const std::vector<Staged>& staged) {
  // The last steps that can fail, all before the store changes: the
  // metadata entries, the index insertions (applied in full, since each
  // record's planning reads the index as the one before left it, as a batch
  // the index can take back) and the log write. A failure in any of them
  // takes the first two back, so none of the batch is placed.
  std::size_t entered = 0;
  bool indexed = false;
  try {
    for (; entered < staged.size(); ++entered) enter_metadata_locked(staged[entered]);
    index_staged_locked(staged);
    indexed = true;
    // One write and one flush for the whole batch: every record is in the
    // file, or (the log cuts a failed write back) none is.
    if (wal_ && !staged.empty()) {
      std::vector<const WAL::Entry*> entries;
      entries.reserve(staged.size());
      for (const Staged& s : staged) entries.push_back(&s.entry);
      wal_->append_many(entries);
    }
  } catch (...) {
    if (indexed) index_->rollback_batch();
    while (entered > 0) withdraw_metadata_locked(staged[--entered]);
    throw;
  }
}

void Vault::store_batch_locked(std::vector<Staged>& staged,
                               const std::vector<std::size_t>& last) noexcept {
  // The metadata index already holds every payload of the batch. When the
  // batch names an id more than once, each replacement of it must therefore
  // remove only the old keys that the id's last payload lacks: the others
  // belong to the payload the id ends with. That payload is not stored yet,
  // so it is still in its staged entry.
  for (std::size_t i = 0; i < staged.size(); ++i) {
    store_staged_locked(staged[i], last[i] == i ? nullptr : &staged[last[i]].entry.data);
  }
}

void Vault::index_staged_locked(const std::vector<Staged>& staged) {
  index_->begin_batch(staged.size());
  struct EndBulk {
    IndexPort& index;
    ~EndBulk() { index.end_bulk_insert(); }
  } end_bulk{*index_};
  try {
    // The index weighs the same nodes again for record after record of the
    // batch; a graph over a rotated codec (opq) keeps their probe tables
    // until the batch is done, and every other index ignores the hint.
    if (staged.size() > 1) index_->begin_bulk_insert();
    for (const Staged& s : staged) {
      // The same steps as a single write's, in the same order: the removal
      // of the entry the record replaces (one placed before, or earlier in
      // this batch) comes between the prepare and the commit. Removing an id
      // the index does not hold does nothing.
      index_->prepare_insert(s.entry.id, s.index_vector());
      index_->remove(s.entry.id);
      index_->commit_insert();
    }
  } catch (...) {
    index_->rollback_batch();
    throw;
  }
}

bool Vault::erase(const RecordID& id) {
  ExclusiveHold hold(mutex_);
  return erase_locked(id);
}

bool Vault::erase_locked(const RecordID& id) {
  ensure_writable();  // also for an unknown id
  const Record* const stored = records_.find(id);
  if (!stored) return false;
  if (wal_) wal_->append_erase(name_, id);
  if (config_.metadata_acceleration) {
    try {
      metadata_index_.remove(id, stored->data);
    } catch (...) {
      // Memory exhaustion only: a leftover entry names an id the store no
      // longer holds, which every candidate lookup skips.
    }
  }
  index_->remove(id);
  records_.erase(id);
  return true;
}

}  // namespace tulvo

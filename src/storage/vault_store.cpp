// The vault's record store: the id-ordered map and the id table beside it.
// The table is linear-probed and kept at most half full, and erasure shifts
// the following run back instead of leaving markers, so a lookup stops at
// the first empty slot. Growing happens only in reserve (which may fail);
// insert and erase then cannot, which lets a write commit after its log
// append without a fallible step.
#include <utility>

#include "tulvo/storage.hpp"

namespace tulvo::detail {

std::size_t RecordStore::home(const RecordID& id) const noexcept {
  return RecordIDHash{}(id) & (slots_.size() - 1);
}

void RecordStore::place_slot(const RecordID& id, Record* record) noexcept {
  std::size_t i = home(id);
  while (slots_[i].record) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = Slot{id, record};
}

const Record* RecordStore::find(const RecordID& id) const noexcept {
  if (slots_.empty()) return nullptr;
  return find_from(home(id), id);
}

const Record* RecordStore::find_from(std::size_t from, const RecordID& id) const noexcept {
  for (std::size_t i = from;; i = (i + 1) & (slots_.size() - 1)) {
    const Slot& s = slots_[i];
    if (!s.record) return nullptr;
    if (s.id == id) return s.record;
  }
}

void RecordStore::reserve(std::size_t more) {
  const std::size_t wanted = map_.size() + more;
  if (wanted <= slots_.size() / 2) return;
  std::size_t capacity = slots_.empty() ? 16 : slots_.size();
  while (capacity / 2 < wanted) capacity *= 2;
  std::vector<Slot> grown(capacity);  // the only allocation; the rest cannot fail
  slots_.swap(grown);
  for (auto& [id, r] : map_) place_slot(id, &r);
}

void RecordStore::insert(Map::node_type&& node) noexcept {
  const auto inserted = map_.insert(std::move(node));
  place_slot(inserted.position->first, &inserted.position->second);
}

bool RecordStore::erase(const RecordID& id) noexcept {
  const auto it = map_.find(id);
  if (it == map_.end()) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = home(id);
  while (slots_[hole].record != &it->second) hole = (hole + 1) & mask;
  map_.erase(it);
  // Move back every later entry of the run whose home does not lie
  // (cyclically) after the hole, so no lookup meets an empty slot early.
  for (std::size_t next = (hole + 1) & mask; slots_[next].record; next = (next + 1) & mask) {
    const std::size_t h = home(slots_[next].id);
    const bool stays = hole <= next ? (hole < h && h <= next) : (hole < h || h <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot{};
  return true;
}

bool RecordStore::consistent() const {
  std::size_t filled = 0;
  for (const Slot& s : slots_) {
    if (!s.record) continue;
    ++filled;
    const auto it = map_.find(s.id);
    if (it == map_.end() || &it->second != s.record) return false;
  }
  if (filled != map_.size() || (filled > 0 && filled > slots_.size() / 2)) return false;
  for (const auto& [id, r] : map_) {
    if (find(id) != &r) return false;
  }
  return true;
}

}  // namespace tulvo::detail

// The in-memory metadata index: (field, value key) -> record ids.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>
#include <variant>

#include "tulvo/filter.hpp"

namespace tulvo {
namespace {

constexpr std::string_view kNumberPrefix = "n:";
// Every NaN, whatever its sign or payload bits, shares this key.
constexpr std::string_view kNanKey = "n:nan";

std::string encode_number(double d) {
  if (std::isnan(d)) return std::string(kNanKey);
  // Evaluation counts -0 equal to 0; one key keeps every plan in agreement.
  if (d == 0.0) d = 0.0;
  // to_chars with a precision behaves as "%.17g" in the "C" locale, whatever
  // locale the process has set.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d,
                               std::chars_format::general, 17);
  std::string key(kNumberPrefix);
  key.append(buf, r.ptr);
  return key;
}

bool numeric_value(const PayloadValue& v, double& out) noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out = static_cast<double>(*i);
    return true;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    out = *d;
    return true;
  }
  return false;
}

using IdSet = MetadataIndex::IdSet;
using KeyMap = MetadataIndex::KeyMap;

void add_key(const KeyMap& keys, const std::string& key,
             std::vector<const IdSet*>& out) {
  const auto it = keys.find(key);
  if (it != keys.end()) out.push_back(&it->second);
}

// The id sets whose union holds every record that satisfies one constraint.
// Numbers follow evaluation: a NaN equals every number, so a numeric value
// also takes the NaN key, and a NaN value takes every numeric key.
std::vector<const IdSet*> sets_for(const KeyMap& keys,
                                   const std::vector<PayloadValue>& values) {
  std::vector<const IdSet*> out;
  for (const PayloadValue& v : values) {
    double d = 0.0;
    if (!numeric_value(v, d)) {
      add_key(keys, MetadataIndex::encode_value(v), out);
    } else if (std::isnan(d)) {
      // "n:" up to (not including) "n;", the next prefix in byte order.
      auto it = keys.lower_bound(std::string(kNumberPrefix));
      for (; it != keys.end() && it->first.starts_with(kNumberPrefix); ++it) {
        out.push_back(&it->second);
      }
    } else {
      add_key(keys, encode_number(d), out);
      add_key(keys, std::string(kNanKey), out);
    }
  }
  // Duplicate values (kept in the constraint) must not be counted twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool in_any(const std::vector<const IdSet*>& sets, const RecordID& id) {
  for (const IdSet* s : sets) {
    if (s->contains(id)) return true;
  }
  return false;
}

// The running set is a sorted vector: contiguous, one allocation, and cheap
// to narrow in place. Only the final answer becomes an ordered set.
using IdRun = std::vector<RecordID>;

void sort_unique(IdRun& run) {
  std::sort(run.begin(), run.end());
  run.erase(std::unique(run.begin(), run.end()), run.end());
}

IdRun union_of(const std::vector<const IdSet*>& sets) {
  IdRun run;
  if (sets.size() == 1) return IdRun(sets.front()->begin(), sets.front()->end());
  for (const IdSet* s : sets) run.insert(run.end(), s->begin(), s->end());
  sort_unique(run);
  return run;
}

// run := run ∩ (∪ sets), probing from whichever side is smaller so the cost
// follows the smaller of the two.
void intersect(IdRun& run, const std::vector<const IdSet*>& sets) {
  std::size_t union_bound = 0;
  for (const IdSet* s : sets) union_bound += s->size();
  if (run.size() <= union_bound) {
    run.erase(std::remove_if(run.begin(), run.end(),
                             [&](const RecordID& id) { return !in_any(sets, id); }),
              run.end());
    return;
  }
  IdRun kept;
  for (const IdSet* s : sets) {
    for (const RecordID& id : *s) {
      if (std::binary_search(run.begin(), run.end(), id)) kept.push_back(id);
    }
  }
  if (sets.size() > 1) sort_unique(kept);  // one set is already sorted
  run.swap(kept);
}

}  // namespace

std::string MetadataIndex::encode_value(const PayloadValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "b:1" : "b:0";
  if (const auto* s = std::get_if<std::string>(&value)) {
    std::string key = "s:";
    key += *s;
    return key;
  }
  double d = 0.0;
  numeric_value(value, d);
  return encode_number(d);
}

void MetadataIndex::insert(const RecordID& id, const Payload& payload) {
  for (const auto& [field, value] : payload) {
    fields_[field][encode_value(value)].insert(id);
  }
}

void MetadataIndex::remove(const RecordID& id, const Payload& payload) {
  for (const auto& [field, value] : payload) {
    const auto f = fields_.find(field);
    if (f == fields_.end()) continue;
    const auto k = f->second.find(encode_value(value));
    if (k == f->second.end()) continue;
    k->second.erase(id);
    if (!k->second.empty()) continue;
    f->second.erase(k);
    if (f->second.empty()) fields_.erase(f);
  }
}

namespace {

// The ids satisfying every constraint: the union of each constraint's sets,
// intersected across constraints, as a sorted run.
IdRun candidate_run(const MetadataIndex::FieldMap& fields,
                    const std::vector<ExactConstraint>& constraints) {
  IdRun acc;
  bool first = true;
  for (const ExactConstraint& c : constraints) {
    std::vector<const IdSet*> sets;
    const auto f = fields.find(c.field);
    if (f != fields.end()) sets = sets_for(f->second, c.values);
    if (first) {
      acc = union_of(sets);
      first = false;
    } else {
      intersect(acc, sets);
    }
    // Nothing can survive later intersections: skip their lookups.
    if (acc.empty()) break;
  }
  return acc;
}

}  // namespace

std::optional<MetadataIndex::IdSet> MetadataIndex::exact_candidates(
    const Filter& filter) const {
  const auto constraints = filter.exact_constraints();
  if (!constraints) return std::nullopt;
  const IdRun run = candidate_run(fields_, *constraints);
  return IdSet(run.begin(), run.end());  // sorted input: linear
}

std::optional<std::size_t> MetadataIndex::exact_candidate_count(const Filter& filter) const {
  const auto constraints = filter.exact_constraints();
  if (!constraints) return std::nullopt;
  if (constraints->size() != 1) return candidate_run(fields_, *constraints).size();
  // One constraint: a payload holds one value per field, so the id sets of
  // distinct keys of that field are disjoint and their sizes add up.
  const ExactConstraint& c = constraints->front();
  const auto f = fields_.find(c.field);
  if (f == fields_.end()) return 0;
  std::size_t total = 0;
  for (const IdSet* s : sets_for(f->second, c.values)) total += s->size();
  return total;
}

}  // namespace tulvo

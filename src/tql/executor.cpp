// The TQL executor: runs one statement against a database through the
// database's vault lookup and the vault's own operations, then ranks and
// projects a seek's hits on the returned copies.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "executor_rank.hpp"
#include "to_float.hpp"
#include "tulvo/storage.hpp"
#include "tulvo/tql.hpp"

namespace tulvo::tql {
namespace {

// Results of a seek without "top": with a threshold, room for every hit
// within it up to this many; otherwise a short list.
constexpr std::uint64_t kThresholdHits = 100000;
constexpr std::uint64_t kDefaultHits = 10;

// Sign extension: a negative count asks for more than any vault holds.
std::uint64_t widen(std::int32_t n) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
}

// Resolved before any vault is looked up, so a missing binding creates none.
Vector query_vector(const VectorRef& query, const VectorBindings& bindings) {
  if (query.binding.empty()) return Vector(query.literal);
  const auto found = bindings.find(query.binding);
  if (found == bindings.end()) {
    throw NotFound("TQL: unbound query vector $" + query.binding);
  }
  return found->second;
}

std::uint64_t hit_count(const SearchStatement& statement) noexcept {
  if (statement.top) return widen(*statement.top);
  return statement.threshold ? kThresholdHits : kDefaultHits;
}

// Keeps, for each listed name the payload has, that entry (a name listed
// twice is kept once); the rest of the payload is dropped.
void project(Payload& data, const std::vector<std::string>& names) {
  Payload kept;
  for (const std::string& name : names) {
    const auto found = data.find(name);
    // try_emplace leaves the value alone when the name is already kept.
    if (found != data.end()) kept.try_emplace(name, std::move(found->second));
  }
  data = std::move(kept);
}

std::vector<SearchResult> execute_seek(TulvoInstance& db, const SearchStatement& statement,
                                       const VectorBindings& bindings) {
  const Vector vector = query_vector(statement.query, bindings);
  const std::uint64_t k = hit_count(statement);
  std::optional<float> bound;
  if (statement.threshold) bound = detail::to_float(*statement.threshold);
  Vault& vault = db.vault(statement.vault);
  // The vault bounds what it reserves by its own size, so a huge k from a
  // negative "top" costs nothing beyond the hits themselves.
  std::vector<SearchResult> results = vault.seek(vector, k, statement.where, bound);
  if (statement.rank_by) detail::rank_stable(results, *statement.rank_by);
  if (!statement.projection.empty()) {
    for (SearchResult& r : results) project(r.data, statement.projection);
  }
  return results;
}

std::vector<SearchResult> execute_erase(TulvoInstance& db, const DeleteStatement& statement) {
  Vault& vault = db.vault(statement.vault);
  vault.erase(RecordID::from_string(statement.id));  // whether it existed is not reported
  return {};
}

}  // namespace

std::vector<SearchResult> execute(const Statement& statement, TulvoInstance& db,
                                  const VectorBindings& bindings) {
  switch (statement.index()) {
    case 0:
      return execute_seek(db, std::get<SearchStatement>(statement), bindings);
    case 1:
      return execute_fetch(db, std::get<FetchStatement>(statement));
    case 2:
      return execute_scan(db, std::get<ScanStatement>(statement));
    case 3:
      return execute_insert(db, std::get<InsertStatement>(statement));
    default:
      return execute_erase(db, std::get<DeleteStatement>(statement));
  }
}

std::vector<SearchResult> execute_fetch(TulvoInstance& db, const FetchStatement& statement) {
  // Looked up before the id is parsed: a bad id text still leaves the vault.
  Vault& vault = db.vault(statement.vault);
  const RecordID id = RecordID::from_string(statement.id);
  std::vector<SearchResult> results;
  if (const std::optional<Record> record = vault.fetch(id)) {
    results.push_back(to_search_result(*record));
  }
  return results;
}

std::vector<SearchResult> execute_scan(TulvoInstance& db, const ScanStatement& statement) {
  const std::uint64_t offset = statement.offset ? widen(*statement.offset) : 0;
  const std::uint64_t limit = statement.limit ? widen(*statement.limit)
                                              : std::numeric_limits<std::uint64_t>::max();
  Vault& vault = db.vault(statement.vault);
  const std::vector<Record> records = vault.scan(statement.where, offset, limit);
  std::vector<SearchResult> results;
  results.reserve(records.size());
  for (const Record& record : records) results.push_back(to_search_result(record));
  return results;
}

std::vector<SearchResult> execute_insert(TulvoInstance& db, const InsertStatement& statement) {
  Vault& vault = db.vault(statement.vault);
  SearchResult placed;
  placed.id = vault.place(Vector(statement.vector), statement.data);
  std::vector<SearchResult> results;
  results.push_back(std::move(placed));
  return results;
}

SearchResult to_search_result(const Record& record) {
  SearchResult out;
  out.id = record.id;
  out.data = record.data;
  out.document = record.document;
  out.chunk = record.chunk;
  out.lineage = record.lineage;
  return out;  // distance 0 and codec none, whatever the record holds
}

}  // namespace tulvo::tql

namespace tulvo {

// Parsed under the parser's nesting cap, so no text reaches evaluation or
// destruction with a tree deep enough to exhaust the stack.
std::vector<SearchResult> TulvoInstance::query(const std::string& text,
                                               const VectorBindings& bindings) {
  return tql::execute(tql::parse(text), *this, bindings);
}

}  // namespace tulvo

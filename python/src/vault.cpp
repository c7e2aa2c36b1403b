// The Python Vault: a handle on a vault owned by its database's instance.
// Vault objects come only from Database.vault, by reference, and keep their
// Database object alive; Python never owns the engine vault.
//
// Interpreter lock: every argument is converted into engine values (copies:
// vectors, payloads, ids, attachments, the where Filter and search text)
// before the lock is released, so the engine never reads memory another
// Python thread could change meanwhile; results are turned into Python
// objects only after it is taken back. The text records of place_many are
// placed with the lock held; the engine embeds their text before it takes the
// vault lock, so a Python-callable embedder never waits on a vault.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "conversions.hpp"
#include "module.hpp"
#include "tulvo/core.hpp"
#include "tulvo/filter.hpp"
#include "tulvo/quant.hpp"
#include "tulvo/storage.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

constexpr const char* kVaultDoc = R"doc(A named partition of records: the unit of search.

A vault owns one vector index and one record store. Its records share the
dimension and metric of the database it belongs to. Vaults are created lazily
by ``Database.vault(name)``: there is no separate creation step.

Every method is safe to call concurrently: readers (seeks, scans, fetches)
share access and writers exclude them, so an ingest thread and a pool of
request threads can share one vault without outside locking.

Example::

    db = tulvo.open("/tmp/kb", dimension=4)
    chunks = db.vault("chunks")
    old = chunks.place([0.1, 0.2, 0.3, 0.4], {"source": "faq", "year": 2023})
    chunks.place([0.4, 0.3, 0.2, 0.1], {"source": "manual", "year": 2024})
    hits = chunks.seek([0.1, 0.2, 0.3, 0.4], top=5,
                       where=tulvo.Filter().field("source").equals("faq"))
    chunks.erase(old)
    print(chunks.pending_removals)  # removed entries still held by the index
    chunks.vacuum()
    print(chunks.pending_removals)  # 0
    db.close()
)doc";

constexpr const char* kRecordsDoc = R"doc(Snapshot every record in this vault.

Returns a list of record dicts in id order. The whole vault is copied, so for
large vaults ``scan`` with a filter or a limit is preferable.
)doc";

constexpr const char* kQuantizeDoc = R"doc(Train a codebook over this vault and compress it in place.

A codec must be set on the configuration (``QuantParams``, or the
``quantization`` argument of ``open``); ``ConfigError`` is raised when none is
set, when the vault is empty, or when it is already quantized. Compression is
a step of its own because product quantization must learn its codebook from
real data. Before the call the vault stores full 32-bit floats; after it, new
inserts are encoded on arrival, and searches work either way.

The call holds the vault's writer lock throughout and is a maintenance
operation like ``Database.compact``. Training samples at most 100,000
vectors; encoding is linear in the record count. Afterwards ``fetch`` and
``scan`` return reconstructions, flagged by the "approximate" and "codec"
entries of each record dict.
)doc";

// Runs `f` with the interpreter lock released; it is taken back before the
// result (or an exception) reaches the caller.
template <class F>
auto without_gil(F&& f) {
  // The guard lives until the result has been built, so `f` must not touch Python objects or their
  // reference counts. It may capture the caller's locals by reference because it finishes before
  // they go away. The plain `auto` return type hands the result back by value, even if `f` were to
  // return a reference.
  py::gil_scoped_release release;
  return f();
}

// Takes a generic object so that None can mean that no maximum distance is set. Anything else must
// convert to a float, so 1 becomes 1.0f and a string raises. It reads a Python object, so callers
// run it before they release the interpreter lock.
std::optional<float> threshold_from_python(const py::object& threshold) {
  if (threshold.is_none()) return std::nullopt;
  return py::cast<float>(threshold);
}

// None means the attachment is absent. Otherwise the cast copies the bound `T` out of its Python
// object, so changing that object during the engine call cannot affect the copy. An object of
// another type makes the cast throw.
template <class T>
std::optional<T> optional_attachment(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return py::cast<T>(obj);
}

// Builds Python objects, so it must be called with the interpreter lock held, after `without_gil`
// has returned.
template <class Records>
py::list records_to_list(const Records& records) {
  py::list out;
  for (const auto& r : records) out.append(record_to_dict(r));
  return out;
}

// ---- writes

std::string vault_place(Vault& vault, py::handle vector, py::dict data, py::handle id,
                        py::handle document, py::handle chunk, py::handle lineage) {
  // All conversions come before the engine call because any of them may raise. A bad argument
  // therefore leaves the vault as it was.
  auto doc = optional_attachment<DocumentAttachment>(document);
  auto chk = optional_attachment<ChunkInfo>(chunk);
  auto lin = optional_attachment<EmbeddingLineage>(lineage);
  Vector v = vector_from_iterable(vector);
  Payload payload = payload_from_dict(data);
  std::optional<RecordID> rid = optional_record_id(id);
  // The payload is moved because nothing reads it afterwards. The lambda returns the id as a
  // std::string, not a Python str, so it can be built without the interpreter lock; pybind11 makes
  // the str after the lock is back.
  return without_gil([&] {
    return vault.place(v, std::move(payload), rid, doc, chk, lin).to_string();
  });
}

// The text arrives by value so that it can be moved into the engine rather than copied again. No
// document argument exists here, unlike in `vault_place`, which takes a vector and an optional
// attachment.
std::string vault_place_document(Vault& vault, DocumentText text, py::dict data, py::handle id,
                                 py::handle chunk, py::handle lineage) {
  auto chk = optional_attachment<ChunkInfo>(chunk);
  auto lin = optional_attachment<EmbeddingLineage>(lineage);
  Payload payload = payload_from_dict(data);
  std::optional<RecordID> rid = optional_record_id(id);
  return without_gil([&] {
    return vault
        .place_document(std::move(text.value), std::move(payload), rid, std::move(chk),
                        std::move(lin))
        .to_string();
  });
}

// The value under `key`, or None when the dict has no such key.
py::object entry_or_none(const py::dict& record, const char* key) {
  // Returning as py::object performs the lookup now and takes a reference to the value. A key that
  // is present with the value None gives the same result as a missing key, so callers treat both
  // as not given.
  if (record.contains(key)) return record[key];
  return py::none();
}

// Vector records are collected and placed in one engine call after the loop, while text records
// are placed as they are met. For the input vector A, text B, vector C, the engine receives B
// first and then A and C together. If a later element raises, the collected vector records are not
// placed, but text records already handled stay in the vault.
void vault_place_many(Vault& vault, py::iterable records) {
  std::vector<Record> batch;
  for (py::handle element : records) {
    // This check is what allows the reinterpret_borrow below, which takes a reference without
    // testing the type.
    if (!py::isinstance<py::dict>(element))
      throw py::type_error("place_many records must be dicts");
    auto record = py::reinterpret_borrow<py::dict>(element);
    // A missing "data" entry becomes a fresh empty dict. The explicit py::object does the lookup
    // at once and gives both branches of the conditional a common type.
    py::object data = record.contains("data") ? py::object(record["data"]) : py::dict();
    py::object id = entry_or_none(record, "id");
    py::object chunk = entry_or_none(record, "chunk");
    py::object lineage = entry_or_none(record, "lineage");

    // A vector takes precedence: a record with both keys joins the batch and its "text" entry is
    // not read. A record with neither also skips this branch and fails at the "vector" lookup
    // below.
    if (record.contains("text") && !record.contains("vector")) {
      // A text record is placed now, with the interpreter lock held; the
      // engine embeds it before taking the vault lock.
      auto chk = optional_attachment<ChunkInfo>(chunk);
      auto lin = optional_attachment<EmbeddingLineage>(lineage);
      std::string text = text_from_python(record["text"], "document text");
      Payload payload = payload_from_dict(data);
      std::optional<RecordID> rid = optional_record_id(id);
      // Everything passed here was converted in this iteration and is not used again, so it can be
      // moved. The `continue` then keeps the record out of the batch.
      vault.place_document(std::move(text), std::move(payload), rid, std::move(chk),
                           std::move(lin));
      continue;
    }

    py::object vector = record["vector"];  // KeyError when the record has neither key
    Record r;
    r.vector = vector_from_iterable(vector).release();
    r.data = payload_from_dict(data);
    if (auto rid = optional_record_id(id)) r.id = *rid;  // else all-zero: a new id
    // The "document" entry is read for vector records only; the text branch above does not look at
    // it.
    r.document = optional_attachment<DocumentAttachment>(entry_or_none(record, "document"));
    r.chunk = optional_attachment<ChunkInfo>(chunk);
    r.lineage = optional_attachment<EmbeddingLineage>(lineage);
    batch.push_back(std::move(r));
  }
  // The batch holds only engine values by now, so a single release of the interpreter lock covers
  // all its records. The engine is called even when the batch is empty, as when every record was a
  // text record.
  without_gil([&] {
    vault.place_many(batch);
    return 0;
  });
}

// The id is parsed before the lock is released, and the engine's bool goes back to Python
// unchanged.
bool vault_erase(Vault& vault, const RecordIdText& id) {
  RecordID rid = RecordID::from_string(id.value);
  return without_gil([&] { return vault.erase(rid); });
}

// ---- reads and searches

py::list vault_seek(const Vault& vault, py::handle vector, std::uint64_t top,
                    const Filter& where, const py::object& threshold) {
  auto max_distance = threshold_from_python(threshold);
  Vector v = vector_from_iterable(vector);
  Filter filter = where;  // a snapshot: the original may be changed meanwhile
  // The inner call finishes first, so the hits come back as engine values with the interpreter
  // lock held again, and only then does `results_to_list` build Python objects from them. The
  // other seeks follow the same pattern.
  return results_to_list(
      without_gil([&] { return vault.seek(v, top, filter, max_distance); }));
}

py::list vault_seek_text(const Vault& vault, const SearchText& text, std::uint64_t top,
                         const Filter& where, const py::object& threshold) {
  auto max_distance = threshold_from_python(threshold);
  // The filter needs its own copy because `where` refers to an object that Python code can still
  // reach and change. `text` is already a converted value that lasts for the whole call, so the
  // lambda may use it directly.
  Filter filter = where;
  return results_to_list(
      without_gil([&] { return vault.seek_text(text.value, top, filter, max_distance); }));
}

// Converts its vector and filter as `vault_seek` does and adds the search text and a weight. NaN
// is refused before any other work here; every other weight, including zero, negative or infinite
// ones, is passed to the engine as given.
py::list vault_seek_hybrid(const Vault& vault, py::handle vector, const SearchText& text,
                           std::uint64_t top, const Filter& where, const py::object& threshold,
                           float lexical_weight) {
  // The engine's weight tests are all false for NaN, which would then make
  // every fused score NaN instead of choosing between its cases.
  if (std::isnan(lexical_weight)) throw py::value_error("lexical_weight must not be NaN");
  auto max_distance = threshold_from_python(threshold);
  Vector v = vector_from_iterable(vector);
  Filter filter = where;
  return results_to_list(without_gil([&] {
    return vault.seek_hybrid(v, text.value, top, filter, max_distance, lexical_weight);
  }));
}

// Takes the arguments of `vault_seek` plus a flag and converts them in the same way, so the plan
// is asked for with the same values a seek would receive. The QueryPlan becomes a Python object
// only after this function returns.
QueryPlan vault_explain_seek(const Vault& vault, py::handle vector, std::uint64_t top,
                             const Filter& where, const py::object& threshold,
                             bool has_text_component) {
  auto max_distance = threshold_from_python(threshold);
  Vector v = vector_from_iterable(vector);
  Filter filter = where;
  return without_gil(
      [&] { return vault.explain_seek(v, top, filter, max_distance, has_text_component); });
}

// An id without a record gives None rather than an exception. The record is held by value, so
// building the dict needs nothing from the vault.
py::object vault_fetch(const Vault& vault, const RecordIdText& id) {
  RecordID rid = RecordID::from_string(id.value);
  auto record = without_gil([&] { return vault.fetch(rid); });
  if (!record) return py::none();
  return record_to_dict(*record);
}

py::list vault_scan(const Vault& vault, const Filter& where, std::uint64_t offset,
                    std::int32_t limit) {
  Filter filter = where;
  // A negative limit means no limit, which the engine receives as the largest 64-bit value. The
  // default of -1 therefore becomes 18446744073709551615, while 5 stays 5 and 0 stays 0.
  const std::uint64_t engine_limit = limit < 0 ? std::numeric_limits<std::uint64_t>::max()
                                               : static_cast<std::uint64_t>(limit);
  auto records = without_gil([&] { return vault.scan(filter, offset, engine_limit); });
  return records_to_list(records);
}

py::list vault_records(const Vault& vault) {
  auto records = without_gil([&] { return vault.records(); });
  py::list out;
  // The engine yields pairs here, with the record as the second part, so `records_to_list`, which
  // expects bare records, does not fit.
  for (const auto& entry : records) out.append(record_to_dict(entry.second));
  return out;
}

std::string vault_repr(const Vault& vault) {
  // One VaultInfo supplies both numbers. A vault named chunks with 2 records of dimension 4 reads
  // as `<Vault name='chunks' count=2 dimension=4>`.
  const VaultInfo info = vault.info();
  return "<Vault name='" + vault.name() + "' count=" + std::to_string(info.count) +
         " dimension=" + std::to_string(info.dimension) + ">";
}

}  // namespace

void register_vault(py::module_& m) {
  // This one dict is the default for every call that omits `data`, and the default filter below is
  // shared in the same way. The functions must only read or copy them, since a change would show
  // up in later calls.
  py::dict no_data;
  // Registered after Filter, so the default converts to a Python Filter once.
  py::object all = py::cast(Filter{});

  // No constructor is bound, so Python code cannot create a Vault by calling the class. `fetch`
  // and `erase` name no argument, which makes their id positional only. The scan default of -1
  // relies on `vault_scan` treating negative limits as unlimited.
  py::class_<Vault>(m, "Vault", kVaultDoc)
      .def("place", &vault_place, py::arg("vector"), py::arg("data") = no_data,
           py::arg("id") = py::none(), py::arg("document") = py::none(),
           py::arg("chunk") = py::none(), py::arg("lineage") = py::none())
      .def("place_document", &vault_place_document, py::arg("text"), py::arg("data") = no_data,
           py::arg("id") = py::none(), py::arg("chunk") = py::none(),
           py::arg("lineage") = py::none())
      .def("place_many", &vault_place_many, py::arg("records"))
      .def("seek", &vault_seek, py::arg("vector"), py::arg("top") = 10, py::arg("where") = all,
           py::arg("threshold") = py::none())
      .def("seek_text", &vault_seek_text, py::arg("text"), py::arg("top") = 10,
           py::arg("where") = all, py::arg("threshold") = py::none())
      .def("seek_hybrid", &vault_seek_hybrid, py::arg("vector"), py::arg("text"),
           py::arg("top") = 10, py::arg("where") = all, py::arg("threshold") = py::none(),
           py::arg("lexical_weight") = 0.25f)
      .def("explain_seek", &vault_explain_seek, py::arg("vector"), py::arg("top") = 10,
           py::arg("where") = all, py::arg("threshold") = py::none(),
           py::arg("has_text_component") = false)
      .def("fetch", &vault_fetch)
      .def("erase", &vault_erase)
      .def("scan", &vault_scan, py::arg("where") = all, py::arg("offset") = 0,
           py::arg("limit") = -1)
      .def("info", [](const Vault& v) { return without_gil([&] { return v.info(); }); })
      .def("count", [](const Vault& v) { return without_gil([&] { return v.info().count; }); })
      .def(
          "rebuild_index",
          [](Vault& v) { without_gil([&] { v.rebuild_index(); return 0; }); },
          "Rebuild the index from the authoritative record store. Useful after bulk loads, "
          "or to recover index quality after heavy churn.")
      .def(
          "vacuum", [](Vault& v) { without_gil([&] { v.vacuum(); return 0; }); },
          "Reclaim index space held by deleted records.")
      .def(
          "quantize", [](Vault& v) { without_gil([&] { v.quantize(); return 0; }); },
          kQuantizeDoc)
      .def_property_readonly(
          "quantized", [](const Vault& v) { return v.quantized(); },
          "True once :meth:`quantize` has trained a codebook and compressed this vault.")
      .def_property_readonly(
          "codec", [](const Vault& v) { return std::string(quant::to_string(v.codec())); },
          "Active codec name, or ``none`` while uncompressed.")
      .def("records", &vault_records, kRecordsDoc)
      .def(
          "set_read_only", [](Vault& v, bool read_only) { v.set_read_only(read_only); },
          py::arg("read_only"),
          "Toggle runtime read-only mode. While read-only, any mutation raises "
          ":class:`StorageError`.")
      .def_property_readonly(
          "read_only", [](const Vault& v) { return v.read_only(); },
          "True when this vault refuses mutations.")
      .def_property_readonly(
          "sealed", [](const Vault& v) { return v.sealed(); },
          "True once the owning database has been closed. Writes to a sealed vault raise "
          "instead of silently failing to persist.")
      .def_property_readonly(
          "pending_removals", [](const Vault& v) { return v.pending_removals(); },
          "Records deleted from the index but not yet reclaimed. See :meth:`vacuum`.")
      .def_property_readonly(
          "name", [](const Vault& v) { return v.name(); }, "This vault's name.")
      .def("__repr__", &vault_repr);
}

}  // namespace tulvo::python

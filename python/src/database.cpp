// The Python Database: owns one TulvoInstance outright (the default unique
// holder), so the instance, and its final checkpoint in the destructor, lives
// exactly as long as the Python object. Vault objects (by reference-internal
// policy), Transaction objects (a strong reference in their holder) and,
// through them, TransactionVault objects keep it alive.
//
// Interpreter lock: released around checkpoints, compaction, vacuuming,
// quantization and queries; held for vault lookup, close, abandon, the
// context manager, the properties and the representation. Holding it while
// the engine waits for its own locks cannot deadlock: no engine path that
// holds the database mutex or a vault lock waits for the interpreter lock.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "conversions.hpp"
#include "module.hpp"
#include "transaction_holder.hpp"
#include "tulvo/core.hpp"
#include "tulvo/storage.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

constexpr const char* kDatabaseDoc = R"doc(A database handle: one per directory, owning every vault and all persistence.

Durability: for a database on disk at the default durability, every write
returns only after its write-ahead log record has been flushed to disk, so an
acknowledged write survives a crash. ``checkpoint()`` folds the log into the
database files (by default one segment file per vault plus a manifest) and
empties the log. ``close()`` checkpoints, releases the cross-process lock and
seals every vault, so later writes raise ``StorageError`` instead of
vanishing.

Locking: a ``flock`` lock file keeps other processes out (read-only handles
share it); within the process a database mutex and one reader/writer lock per
vault let many threads share one handle.

Forks: a handle belongs to the process that opened it. The copy a forked child
inherits still reads, but every write raises ``StorageError``, and neither its
``close()`` nor its destruction checkpoints, empties the log or releases the
lock, so the parent's later writes are never lost to it. A child that needs
the database opens its own handle once the parent has closed.

Example::

    db = tulvo.open("/data/shop", dimension=384)
    with db.begin_transaction() as txn:
        products = txn.vault("products")
        for sku, vec in batch:
            products.place(vec, {"sku": sku})
    # A clean exit from the block commits the whole batch. When an exception
    # leaves the block nothing of the batch is applied: the queued operations
    # are dropped with the Transaction object (there is nothing to roll back,
    # since nothing was written). A commit that fails part-way undoes what it
    # had applied.
    db.checkpoint()
    hits = db.query('seek in products nearest $q top 10 where sku = "A-1" yield',
                    {"q": query_vector})
    db.compact()
    db.close()

    # Reopening needs only the path: dimension, metric and index type come
    # from the stored identity; only a conflicting dimension raises
    # ConfigError.
    db = tulvo.open("/data/shop")
)doc";

template <class F>
void without_gil(F&& f) {
  py::gil_scoped_release release;
  f();
}

std::unique_ptr<TransactionHolder> begin_transaction(py::object self) {
  auto& instance = self.cast<TulvoInstance&>();
  return std::make_unique<TransactionHolder>(std::move(self), &instance);
}

std::string database_repr(const TulvoInstance& db) {
  return "<Database vaults=" + std::to_string(db.list_vaults().size()) + ">";
}

// Bindings are read in the dict's iteration order; the first entry of a name
// wins. Values are converted here, with the interpreter lock; their lengths
// are the engine's to check when a statement uses them.
VectorBindings bindings_from_dict(const py::dict& bindings) {
  VectorBindings out;
  for (auto [key, value] : bindings) {
    auto name = py::cast<std::string>(key);
    if (!py::isinstance<py::iterable>(value))
      throw py::type_error("Object of type '" +
                           py::cast<std::string>(py::type::of(value).attr("__name__")) +
                           "' is not an instance of 'iterable'");
    Vector vector = vector_from_iterable(value);
    out.try_emplace(std::move(name), std::move(vector));
  }
  return out;
}

py::list database_query(TulvoInstance& db, const TqlText& tql, const py::dict& bindings) {
  VectorBindings vectors = bindings_from_dict(bindings);
  std::vector<SearchResult> results;
  {
    py::gil_scoped_release release;
    results = db.query(tql.value, vectors);
  }
  return results_to_list(std::move(results));
}

py::list names_to_list(const std::vector<std::string>& names) {
  py::list out;
  for (const auto& name : names) out.append(decode_utf8(name));
  return out;
}

}  // namespace

void register_database(py::module_& m) {
  py::class_<TulvoInstance>(m, "Database", kDatabaseDoc)
      .def(
          "vault",
          [](TulvoInstance& db, const VaultName& name) -> Vault& { return db.vault(name.value); },
          py::return_value_policy::reference_internal)
      .def("list_vaults", [](const TulvoInstance& db) { return names_to_list(db.list_vaults()); })
      .def("begin_transaction", &begin_transaction)
      .def("checkpoint", [](TulvoInstance& db) { without_gil([&] { db.checkpoint(); }); })
      .def("compact", [](TulvoInstance& db) { without_gil([&] { db.compact(); }); })
      .def(
          "vacuum", [](TulvoInstance& db) { without_gil([&] { db.vacuum(); }); },
          "Reclaim tombstoned index space across every vault.")
      .def(
          "quantize",
          [](TulvoInstance& db, const VaultName& vault) {
            without_gil([&] { db.quantize(vault.value); });
          },
          py::arg("vault"),
          "Compress one vault (see :meth:`Vault.quantize`), then checkpoint so the codebook "
          "and encoded records are durable before the WAL is truncated.")
      .def(
          "quantize_all", [](TulvoInstance& db) { without_gil([&] { db.quantize_all(); }); },
          "Compress every vault in this database.")
      .def("close", [](TulvoInstance& db) { db.close(); })
      .def("abandon", [](TulvoInstance& db) { db.abandon(); })
      .def_property_readonly(
          "path", [](const TulvoInstance& db) { return db.path(); },
          "The directory this database was opened from, or ``:memory:``.")
      .def_property_readonly(
          "persistent", [](const TulvoInstance& db) { return db.persistent(); },
          "False for in-memory databases, which have no WAL or snapshot.")
      .def_property_readonly(
          "closed", [](const TulvoInstance& db) { return db.closed(); },
          "True once :meth:`close` or :meth:`abandon` has run.")
      .def("query", &database_query, py::arg("tql"), py::arg("bindings") = py::dict())
      .def_property_readonly("config", [](const TulvoInstance& db) { return db.config(); })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](TulvoInstance& db, py::handle, py::handle, py::handle) { db.close(); })
      .def("__repr__", &database_repr);
}

}  // namespace tulvo::python

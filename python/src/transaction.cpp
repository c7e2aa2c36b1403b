// Transaction and TransactionVault. A Transaction object owns a
// TransactionHolder: a strong reference to the Database object the
// transaction was begun on (so the instance outlives the queue that points at
// it) and the engine transaction. A TransactionVault object holds the engine
// handle by value (a pointer into one holder and a vault name) and keeps its
// Transaction object alive, so the pointer never dangles.
//
// The engine's queue has no lock, yet place, erase, rollback and commit run
// without the interpreter lock; the holder's own mutex serialises them, so
// several Python threads filling or committing one transaction cannot
// corrupt it. Nothing that holds that mutex ever waits for the interpreter
// lock (a commit only places vectors and erases; no text is embedded).
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "conversions.hpp"
#include "module.hpp"
#include "transaction_holder.hpp"
#include "tulvo/core.hpp"
#include "tulvo/storage.hpp"

namespace py = pybind11;

namespace tulvo::python {

TransactionHolder::TransactionHolder(py::object database_object, TulvoInstance* instance)
    : database(std::move(database_object)), transaction(instance) {}

namespace {

// Every TransactionVault is made by Transaction.vault from a holder's
// transaction, so its pointer is always a GuardedTransaction.
GuardedTransaction& guarded(const TransactionVault& tv) {
  return *static_cast<GuardedTransaction*>(tv.transaction);
}

std::string txn_vault_place(TransactionVault& tv, py::handle vector, py::dict data,
                            py::handle id) {
  Vector v = vector_from_iterable(vector);
  Payload payload = payload_from_dict(data);
  std::optional<RecordID> rid = optional_record_id(id);
  py::gil_scoped_release release;
  std::lock_guard lock(guarded(tv).lock);
  return tv.place(v, std::move(payload), rid).to_string();
}

void txn_vault_erase(TransactionVault& tv, const RecordIdText& id) {
  RecordID rid = RecordID::from_string(id.value);
  py::gil_scoped_release release;
  std::lock_guard lock(guarded(tv).lock);
  tv.erase(rid);
}

void txn_commit(TransactionHolder& holder) {
  py::gil_scoped_release release;
  std::lock_guard lock(holder.transaction.lock);
  holder.transaction.commit();
}

void txn_rollback(TransactionHolder& holder) {
  py::gil_scoped_release release;
  std::lock_guard lock(holder.transaction.lock);
  holder.transaction.pending.clear();
  holder.transaction.finished = true;
}

bool txn_exit(TransactionHolder& holder, py::handle type, py::handle, py::handle) {
  if (type.is_none()) txn_commit(holder);
  return false;
}

}  // namespace

void register_transactions(py::module_& m) {
  py::dict no_data;

  py::class_<TransactionVault>(m, "TransactionVault")
      .def("place", &txn_vault_place, py::arg("vector"), py::arg("data") = no_data,
           py::arg("id") = py::none())
      .def("erase", &txn_vault_erase);

  py::class_<TransactionHolder>(m, "Transaction")
      .def(
          "vault",
          [](TransactionHolder& holder, VaultName name) {
            return TransactionVault{&holder.transaction, std::move(name.value)};
          },
          py::keep_alive<0, 1>())
      .def("commit", &txn_commit)
      .def("rollback", &txn_rollback)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", &txn_exit);
}

}  // namespace tulvo::python

// The object behind the Python Transaction: the Database object it was begun
// on and the engine transaction, with a mutex that serialises every use of
// the queue (see transaction.cpp). Made by Database.begin_transaction.
#pragma once

#include <mutex>

#include <pybind11/pybind11.h>

#include "tulvo/storage.hpp"

namespace tulvo::python {

// The engine transaction with the lock that guards its queue; TransactionVault
// handles point at the engine base and reach the lock through it.
struct GuardedTransaction : Transaction {
  using Transaction::Transaction;
  std::mutex lock;
};

struct TransactionHolder {
  // REQUIRES: the interpreter lock. `instance` is the one `database_object`
  // owns.
  TransactionHolder(pybind11::object database_object, TulvoInstance* instance);
  TransactionHolder(const TransactionHolder&) = delete;
  TransactionHolder& operator=(const TransactionHolder&) = delete;

  // Declared first so that it is released last: the queued operations are
  // dropped before the reference that keeps their instance alive.
  pybind11::object database;
  GuardedTransaction transaction;
};

}  // namespace tulvo::python

// The engine's error family as Python exceptions of the same names. pybind11
// tries translators from the most recently registered to the oldest, so the
// root is registered first: were TulvoError tried first it would claim every
// derived class.
//
// Messages are made readable, never refused: an engine message can hold bytes
// that are not UTF-8 (a damaged file name read from a manifest, a path), and
// pybind11's own translation (PyErr_SetString, which decodes strictly) would
// then raise UnicodeDecodeError in place of the engine's class, so that
// `except TulvoError` missed it. Every translator here decodes the message
// with the "backslashreplace" handler instead: valid UTF-8 comes through
// unchanged, and each byte that is not part of it shows as a \xNN escape.
//
// The standard library's exceptions get one translator of their own, with the
// same built-in classes as pybind11's default translation and readable
// messages. It is local to this module: pybind11 consults it only for
// exceptions that leave this module's own functions, so it never claims the
// exception classes that another module registers (most derive from the
// standard runtime error too), whatever the order of import. Local
// translators are tried before the global ones, so it passes the engine's
// family on to their translators, and pybind11's own exceptions, and
// standard exceptions that carry a nested cause (which pybind11 chains), to
// pybind11's default translation unchanged.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "module.hpp"
#include "tulvo/core.hpp"
#include "tulvo/tql.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

// Sets `type` as the Python error, its one argument `message` decoded from
// UTF-8 with each undecodable byte escaped. When an error is already set, the
// new one is raised from it, as pybind11's default translation does. The
// pending error is fetched before anything else runs: the decoder must not
// be entered with an error set (for an undecodable byte it creates a
// UnicodeDecodeError for its handler, which then fails as SystemError).
void set_readable_error(PyObject* type, const char* message) {
  // The calls of the limited API, not PyErr_GetRaisedException, so that the
  // module still loads far enough in another interpreter to refuse it by its
  // version guard.
  PyObject *cause_type = nullptr, *cause = nullptr, *trace = nullptr;
  PyErr_Fetch(&cause_type, &cause, &trace);
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                        "backslashreplace");
  if (text == nullptr) {
    // Only when memory runs out: that error stays set, the pending one is
    // dropped.
    Py_XDECREF(cause_type);
    Py_XDECREF(cause);
    Py_XDECREF(trace);
    return;
  }
  if (cause_type == nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return;
  }
  // pybind11's raise_from with the decoded text.
  PyErr_NormalizeException(&cause_type, &cause, &trace);
  if (trace != nullptr) {
    PyException_SetTraceback(cause, trace);
    Py_DECREF(trace);
  }
  Py_DECREF(cause_type);
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  PyObject *raised_type = nullptr, *raised = nullptr;
  PyErr_Fetch(&raised_type, &raised, &trace);
  PyErr_NormalizeException(&raised_type, &raised, &trace);
  Py_INCREF(cause);
  PyException_SetCause(raised, cause);  // each steals one reference
  PyException_SetContext(raised, cause);
  PyErr_Restore(raised_type, raised, trace);
}

bool has_nested_cause(const std::exception& e) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  return nested != nullptr && nested->nested_ptr() != nullptr;
}

// pybind11's default classes for the standard exceptions, tested in its order.
void translate_standard(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const py::builtin_exception&) {
    throw;  // pybind11's own errors (TypeError, ValueError, cast errors) keep theirs
  } catch (const py::error_already_set&) {
    throw;  // a pending Python error is restored by pybind11, never translated
  } catch (const TulvoError&) {
    throw;  // each engine class reaches its own translator
  } catch (const std::exception& e) {
    if (has_nested_cause(e)) throw;
    PyObject* type = PyExc_RuntimeError;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      type = PyExc_MemoryError;
    } catch (const std::domain_error&) {
      type = PyExc_ValueError;
    } catch (const std::invalid_argument&) {
      type = PyExc_ValueError;
    } catch (const std::length_error&) {
      type = PyExc_ValueError;
    } catch (const std::out_of_range&) {
      type = PyExc_IndexError;
    } catch (const std::range_error&) {
      type = PyExc_ValueError;
    } catch (const std::overflow_error&) {
      type = PyExc_OverflowError;
    } catch (const std::exception&) {
      type = PyExc_RuntimeError;  // file-system and system errors among them
    }
    set_readable_error(type, e.what());
  }
}

// Creates the class as pybind11's register_exception does (the module
// attribute, the duplicate-name check, once-only storage) and adds a
// translator for E that holds only that stored class.
template <class E>
py::handle register_engine_exception(py::module_& m, const char* name, py::handle base) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::exception<E>> storage;
  storage.call_once_and_store_result([&] { return py::exception<E>(m, name, base); });
  py::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const E& e) {
      set_readable_error(storage.get_stored().ptr(), e.what());
    }
  });
  return storage.get_stored();
}

}  // namespace

void register_exceptions(py::module_& m) {
  py::register_local_exception_translator(&translate_standard);
  py::handle root = register_engine_exception<TulvoError>(m, "TulvoError", PyExc_RuntimeError);
  register_engine_exception<DimensionMismatch>(m, "DimensionMismatch", root);
  register_engine_exception<InvalidVector>(m, "InvalidVector", root);
  register_engine_exception<ConfigError>(m, "ConfigError", root);
  register_engine_exception<NotFound>(m, "NotFound", root);
  register_engine_exception<StorageError>(m, "StorageError", root);
  register_engine_exception<LockConflict>(m, "LockConflict", root);
  register_engine_exception<tql::ParseError>(m, "ParseError", root);
}

}  // namespace tulvo::python

#include "python_embedder.hpp"

#include <utility>

#include "conversions.hpp"

namespace py = pybind11;

namespace tulvo::python {

namespace {
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}
}  // namespace

PythonTextEmbedder::PythonTextEmbedder(py::handle callable, std::string provider,
                                       std::string model, std::string revision,
                                       std::uint16_t dimension)
    : callable_(callable.inc_ref().ptr()),
      provider_(std::move(provider)),
      model_(std::move(model)),
      revision_(std::move(revision)),
      dimension_(dimension) {}

PythonTextEmbedder::~PythonTextEmbedder() {
  // This thread's attached thread state, which it has exactly while it holds
  // the interpreter lock (PyGILState_Check cannot tell: it answers yes for
  // every thread once a subinterpreter exists).
  if (py::detail::get_thread_state_unchecked() != nullptr) {
    Py_DECREF(callable_);
    return;
  }
  // A thread without the lock cannot safely take it once the interpreter is
  // shutting down or gone; a leaked reference is harmless then, a crash is not.
  if (!Py_IsInitialized() || interpreter_finalizing()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  Py_DECREF(callable_);
  PyGILState_Release(state);
}

void PythonTextEmbedder::set_output_dimension(std::uint16_t dimension) {
  std::uint16_t unknown = 0;
  dimension_.compare_exchange_strong(unknown, dimension);
}

Vector PythonTextEmbedder::embed(std::string_view text) const {
  std::vector<Vector> batch = embed_batch({std::string(text)});
  if (batch.size() != 1) throw py::value_error("text embedder must return exactly one vector");
  return std::move(batch.front());
}

std::vector<Vector> PythonTextEmbedder::embed_batch(const std::vector<std::string>& texts) const {
  // Declared first so that it is released last: every Python object below is
  // created and dropped while this thread holds the lock.
  py::gil_scoped_acquire gil;
  const std::uint16_t dimension = dimension_.load();

  py::list batch(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) batch[i] = decode_utf8(texts[i]);

  py::object result = py::reinterpret_borrow<py::object>(callable_)(batch);
  // A sequence check: a dict, a generator or a number is refused with a
  // TypeError naming its type before anything is read from it.
  py::sequence items(result);
  if (py::len(items) != texts.size())
    throw py::value_error("text embedder returned a batch with the wrong length");

  std::vector<Vector> vectors;
  vectors.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = PySequence_GetItem(items.ptr(), static_cast<Py_ssize_t>(i));
    if (item == nullptr) throw py::error_already_set();
    Vector v = vector_from_iterable(py::reinterpret_steal<py::object>(item));
    if (dimension != 0 && v.size() != dimension)
      throw py::value_error("text embedder returned a vector with the wrong dimension");
    vectors.push_back(std::move(v));
  }
  return vectors;
}

}  // namespace tulvo::python

#include "conversions.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "result_object.hpp"
#include "tulvo/quant.hpp"

namespace py = pybind11;

namespace tulvo::python {

namespace {

py::object payload_value_to_python(const PayloadValue& value) {
  switch (value.index()) {
    case 0:
      return py::int_(std::get<std::int64_t>(value));
    case 1:
      return py::float_(std::get<double>(value));
    case 2:
      return py::bool_(std::get<bool>(value));
    default:
      return decode_utf8(std::get<std::string>(value));
  }
}

// A copy of an optional attachment as its bound Python class, or None.
template <typename T>
py::object optional_attachment(const std::optional<T>& value) {
  if (!value) return py::none();
  return py::cast(*value, py::return_value_policy::copy);
}

}  // namespace

void check_text(py::handle source, std::string_view bytes, const char* what, bool path) {
  // A str converts to UTF-8 or not at all; only raw bytes can be anything.
  PyObject* p = source.ptr();
  if (PyBytes_Check(p) || PyByteArray_Check(p)) {
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                             "strict");
    if (decoded == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
      PyErr_Clear();
      throw py::value_error(std::string(what) + " must be valid UTF-8");
    }
    Py_DECREF(decoded);
  }
  if (path && bytes.find('\0') != std::string_view::npos)
    throw py::value_error(std::string(what) + " must not contain NUL characters");
}

std::string text_from_python(py::handle obj, const char* what, bool path) {
  std::string bytes = py::cast<std::string>(obj);
  check_text(obj, bytes, what, path);
  return bytes;
}

quant::CodecId codec_from_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    throw ConfigError("unknown quantization codec name");
  return quant::codec_from_string(std::string(name).c_str());
}

IndexType index_type_from_name(std::string_view name) {
  if (name == "graph") return IndexType::graph;
  if (name == "exact") return IndexType::exact;
  throw ConfigError("unknown index type name");
}

Durability durability_from_name(std::string_view name) {
  if (name == "paranoid") return Durability::paranoid;
  if (name == "standard") return Durability::standard;
  if (name == "relaxed") return Durability::relaxed;
  if (name == "ephemeral") return Durability::ephemeral;
  throw ConfigError("unknown durability name");
}

AccessMode access_mode_from_name(std::string_view name) {
  if (name == "read_write") return AccessMode::read_write;
  if (name == "read_only") return AccessMode::read_only;
  throw ConfigError("unknown access mode name");
}

py::str decode_utf8(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                        "strict");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

namespace {

// pybind11's float conversion of one item; an exact float needs no call.
float item_to_float(PyObject* item) {
  if (PyFloat_CheckExact(item)) return static_cast<float>(PyFloat_AS_DOUBLE(item));
  return py::cast<float>(py::handle(item));
}

// Types whose iteration is known to yield, one by one, exactly the numbers in
// their buffer, and run no Python code doing so: numpy's own array class (not
// a subclass, which may iterate otherwise), array.array and memoryview.
bool iterates_as_its_buffer(PyObject* p) {
  PyTypeObject* type = Py_TYPE(p);
  return PyMemoryView_Check(p) || std::strcmp(type->tp_name, "numpy.ndarray") == 0 ||
         std::strcmp(type->tp_name, "array.array") == 0;
}

// A one-dimensional buffer of native 32- or 64-bit floats read directly: each
// element is the double that iterating the object would hand to the float
// conversion, rounded the same way. Anything else (other formats, other byte
// orders, more dimensions) returns false and goes through the iterator.
bool floats_from_buffer(PyObject* p, std::vector<float>& values) {
  if (!iterates_as_its_buffer(p)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(p, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  std::string_view format = view.format != nullptr ? view.format : "B";
  if (format.size() == 2 && (format[0] == '@' || format[0] == '=' ||
                             (format[0] == '<' && std::endian::native == std::endian::little)))
    format.remove_prefix(1);
  const bool f32 = format == "f" && view.itemsize == 4;
  const bool f64 = format == "d" && view.itemsize == 8;
  if (view.ndim != 1 || (!f32 && !f64)) {
    PyBuffer_Release(&view);
    return false;
  }
  const auto* base = static_cast<const char*>(view.buf);
  const Py_ssize_t n = view.shape[0];
  const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
  try {
    if (f32 && stride == view.itemsize) {
      // Contiguous native floats: the elements are the values, bit for bit
      // (copied bytewise: the buffer need not be aligned for floats).
      values.resize(static_cast<std::size_t>(n));
      if (n > 0) std::memcpy(values.data(), base, static_cast<std::size_t>(n) * sizeof(float));
      PyBuffer_Release(&view);
      return true;
    }
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      const char* at = base + i * stride;
      if (f32) {
        float x;
        std::memcpy(&x, at, sizeof x);
        values.push_back(x);
      } else {
        double x;
        std::memcpy(&x, at, sizeof x);
        values.push_back(static_cast<float>(x));
      }
    }
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  return true;
}

}  // namespace

Vector vector_from_iterable(py::handle obj) {
  PyObject* p = obj.ptr();
  std::vector<float> values;
  if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
    // What the list and tuple iterators do: the length is read again before
    // every step, since a conversion running Python code may change a list,
    // and each item is held while it converts.
    const bool list = PyList_CheckExact(p);
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(p) : PyTuple_GET_SIZE(p)); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(list ? PyList_GET_ITEM(p, i)
                                                                : PyTuple_GET_ITEM(p, i));
      values.push_back(item_to_float(item.ptr()));
    }
    return Vector(std::move(values));
  }
  if (floats_from_buffer(p, values)) return Vector(std::move(values));
  py::iterator it = py::iter(obj);
  for (py::handle item : it) values.push_back(item_to_float(item.ptr()));
  return Vector(std::move(values));
}

py::tuple vector_to_tuple(std::span<const float> values) {
  py::tuple out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* x = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (x == nullptr) throw py::error_already_set();
    PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), x);  // steals x
  }
  return out;
}

PayloadValue payload_value_from_python(py::handle obj) {
  PyObject* p = obj.ptr();
  // bool first: True is an int too, and must not become 1.
  if (PyBool_Check(p)) return PayloadValue(p == Py_True);
  if (PyLong_Check(p)) return PayloadValue(py::cast<std::int64_t>(obj));
  if (PyFloat_Check(p)) return PayloadValue(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p)) return PayloadValue(py::cast<std::string>(obj));
  throw py::type_error("metadata values must be int, float, bool, or str");
}

Payload payload_from_dict(py::handle obj) {
  if (!PyDict_Check(obj.ptr())) throw py::type_error("metadata must be a dict");
  Payload payload;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // The dict's own storage, so a subclass's overridden iteration is not run.
  // Holding both references keeps them alive whatever the conversions do.
  while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
    py::object k = py::reinterpret_borrow<py::object>(key);
    py::object v = py::reinterpret_borrow<py::object>(value);
    std::string name = text_from_python(k, "metadata keys");
    PayloadValue converted = payload_value_from_python(v);
    payload.emplace(std::move(name), std::move(converted));  // the first of equal keys wins
  }
  return payload;
}

py::dict payload_to_dict(const Payload& payload) {
  py::dict out;
  for (const auto& [key, value] : payload) {
    py::object v = payload_value_to_python(value);
    out[decode_utf8(key)] = std::move(v);
  }
  return out;
}

py::dict record_to_dict(const Record& record) {
  py::dict out;
  out["id"] = py::str(record.id.to_string());
  out["vector"] = vector_to_tuple(record.vector);
  out["data"] = payload_to_dict(record.data);
  out["document"] = optional_attachment(record.document);
  out["chunk"] = optional_attachment(record.chunk);
  out["lineage"] = optional_attachment(record.lineage);
  out["approximate"] = py::bool_(record.codec != quant::CodecId::none);
  out["codec"] = py::str(quant::to_string(record.codec));
  return out;
}

namespace {

// An owned reference kept for the life of the process, like pybind11's own
// type objects.
PyTypeObject* result_type_ = nullptr;

PyTypeObject* result_type() {
  if (result_type_ == nullptr) {
    py::object type = py::module_::import("tulvo._core").attr("Result");
    result_type_ = reinterpret_cast<PyTypeObject*>(type.release().ptr());
  }
  return result_type_;
}

}  // namespace

void set_result_type(PyTypeObject* type) noexcept {
  Py_INCREF(type);
  result_type_ = type;
}

// The object is fully built once the hit is in it: the move cannot fail, so
// dealloc never meets a half-made Result.
static_assert(std::is_nothrow_move_constructible_v<SearchResult>);

py::object result_to_python(SearchResult&& hit) {
  PyTypeObject* const type = result_type();
  PyObject* const self = type->tp_alloc(type, 0);
  if (self == nullptr) throw py::error_already_set();
  auto* const result = reinterpret_cast<ResultObject*>(self);
  result->weakrefs = nullptr;
  new (result->storage) SearchResult(std::move(hit));
  return py::reinterpret_steal<py::object>(self);
}

py::list results_to_list(std::vector<SearchResult>&& hits) {
  py::list out(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                    result_to_python(std::move(hits[i])).release().ptr());  // steals
  }
  return out;
}

std::optional<RecordID> optional_record_id(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return RecordID::from_string(text_from_python(obj, "record ids"));
}

Comparator comparator_from_string(std::string_view text) {
  if (text == "eq") return Comparator::eq;
  if (text == "ne") return Comparator::ne;
  if (text == "lt") return Comparator::lt;
  if (text == "le") return Comparator::le;
  if (text == "gt") return Comparator::gt;
  if (text == "ge" || text == "gte") return Comparator::ge;
  throw py::value_error("unknown comparator: expected one of eq, ne, lt, le, gt, ge");
}

}  // namespace tulvo::python

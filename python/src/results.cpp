// What reads hand back: Result (one search hit), VaultInfo (a vault's
// summary) and QueryPlan (the planner's choice). Read-only records; only the
// id, metric and codec names call into the engine. Every member holds the
// interpreter lock. VaultInfo and QueryPlan are pybind11 classes; Result, made
// once per hit, is a plain CPython type (result_object.hpp) whose properties
// read and assign exactly as pybind11's read-only properties do.
//
// The attachment getters of Result return views into the hit. A hit's
// optional parts are never replaced (every property is read-only) and each
// view keeps its Result alive, so a view cannot outlive what it points into.
#include <cstddef>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "conversions.hpp"
#include "module.hpp"
#include "repr.hpp"
#include "result_object.hpp"
#include "tulvo/core.hpp"
#include "tulvo/quant.hpp"
#include "tulvo/storage.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

std::string codec_name(quant::CodecId codec) { return quant::to_string(codec); }

void register_query_plan(py::module_& m) {
  py::class_<QueryPlan>(m, "QueryPlan")
      .def(py::init<>())
      .def_readonly("strategy", &QueryPlan::strategy)
      .def_readonly("candidate_count", &QueryPlan::candidate_count)
      .def_readonly("metadata_accelerated", &QueryPlan::metadata_accelerated)
      .def_readonly("gpu_index", &QueryPlan::gpu_index)
      .def_readonly("index_type", &QueryPlan::index_type)
      .def("__repr__", [](const QueryPlan& p) {
        return "<QueryPlan candidates=" + std::to_string(p.candidate_count) + " index='" +
               p.index_type + "'>";
      });
}

// Bytes of a float vector over bytes of one stored code, in double; 1.0 when
// either is zero (not quantized, or no dimension).
double compression_ratio(const VaultInfo& v) {
  if (v.code_bytes == 0 || v.dimension == 0) return 1.0;
  return static_cast<double>(v.dimension) * 4.0 / static_cast<double>(v.code_bytes);
}

void register_vault_info(py::module_& m) {
  py::class_<VaultInfo>(m, "VaultInfo")
      .def_readonly("count", &VaultInfo::count)
      .def_readonly("dimension", &VaultInfo::dimension)
      .def_property_readonly("metric",
                             [](const VaultInfo& v) { return std::string(to_string(v.metric)); })
      .def_property_readonly("codec", [](const VaultInfo& v) { return codec_name(v.codec); })
      .def_readonly("code_bytes", &VaultInfo::code_bytes,
                    "Bytes per stored vector, or 0 when uncompressed.")
      .def_property_readonly("compression_ratio", &compression_ratio,
                             "Stored bytes saved per vector against fp32; 1.0 when uncompressed.")
      .def("__repr__", [](const VaultInfo& v) {
        return "<VaultInfo count=" + std::to_string(v.count) +
               " dimension=" + std::to_string(v.dimension) +
               " metric=" + std::string(to_string(v.metric)) + " codec=" + codec_name(v.codec) +
               ">";
      });
}

// ---- Result: a plain CPython type (see result_object.hpp for why).

SearchResult& hit_of(PyObject* self) { return reinterpret_cast<ResultObject*>(self)->hit(); }

// A getter body run with C++ exceptions turned into the Python error
// pybind11 would raise for them (UnicodeDecodeError for undecodable text).
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// The registered type; set once by register_result, before any Result exists.
PyTypeObject* result_type = nullptr;

// Only Results reach the getters through the properties; a getter called
// directly with another object raises instead of reading it as a Result.
bool is_result(PyObject* self) {
  if (PyObject_TypeCheck(self, result_type)) return true;
  PyErr_Format(PyExc_TypeError, "expected a tulvo._core.Result, got %.200s",
               Py_TYPE(self)->tp_name);
  return false;
}

PyObject* result_id(PyObject* /*unbound*/, PyObject* self) {
  if (!is_result(self)) return nullptr;
  PyObject* const text = PyUnicode_New(RecordID::kTextLength, 127);
  if (text == nullptr) return nullptr;
  hit_of(self).id.write_text(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text)));
  return text;
}

PyObject* result_distance(PyObject* /*unbound*/, PyObject* self) {
  if (!is_result(self)) return nullptr;
  return PyFloat_FromDouble(static_cast<double>(hit_of(self).distance));
}

PyObject* result_data(PyObject* /*unbound*/, PyObject* self) {
  if (!is_result(self)) return nullptr;
  return guarded([&] { return payload_to_dict(hit_of(self).data).release().ptr(); });
}

// A view of the attachment inside the hit (None when absent) that keeps the
// Result alive, as pybind11's reference_internal policy makes it.
template <class T>
PyObject* attachment_view(PyObject* self, std::optional<T>& attachment) {
  if (!attachment) Py_RETURN_NONE;
  return guarded([&] {
    return py::cast(&*attachment, py::return_value_policy::reference_internal, self)
        .release()
        .ptr();
  });
}

PyObject* result_document(PyObject* /*unbound*/, PyObject* self) {
  if (!is_result(self)) return nullptr;
  return attachment_view(self, hit_of(self).document);
}

PyObject* result_chunk(PyObject* /*unbound*/, PyObject* self) {
  if (!is_result(self)) return nullptr;
  return attachment_view(self, hit_of(self).chunk);
}

PyObject* result_lineage(PyObject* /*unbound*/, PyObject* self) {
  if (!is_result(self)) return nullptr;
  return attachment_view(self, hit_of(self).lineage);
}

PyObject* result_approximate(PyObject* /*unbound*/, PyObject* self) {
  if (!is_result(self)) return nullptr;
  return PyBool_FromLong(hit_of(self).codec != quant::CodecId::none);
}

PyObject* result_codec(PyObject* /*unbound*/, PyObject* self) {
  if (!is_result(self)) return nullptr;
  return PyUnicode_FromString(quant::to_string(hit_of(self).codec));
}

PyObject* result_repr(PyObject* self) {
  return guarded([&] {
    const SearchResult& r = hit_of(self);
    const std::string text = "<Result id=" + r.id.to_string() +
                             " distance=" + repr_fixed6(r.distance) +
                             (r.codec != quant::CodecId::none ? " approximate" : "") + ">";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

void result_dealloc(PyObject* self) {
  auto* const result = reinterpret_cast<ResultObject*>(self);
  PyTypeObject* const type = Py_TYPE(self);
  if (result->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  result->hit().~SearchResult();
  type->tp_free(self);
  Py_DECREF(type);  // a heap type: each instance holds a reference to it
}

// What pybind11 says for a class without a constructor.
PyObject* result_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", type->tp_name);
  return nullptr;
}

PyMemberDef result_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ResultObject, weakrefs), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&result_repr)},
    {Py_tp_new, reinterpret_cast<void*>(&result_new)},
    {Py_tp_members, result_members},
    {0, nullptr},
};

PyType_Spec result_spec = {
    "tulvo._core.Result",
    static_cast<int>(sizeof(ResultObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    result_slots,
};

// The getters, in registration order, with the docstrings of their
// properties ("" for none, as pybind11 gives a property without one).
PyMethodDef result_getters[] = {
    {"id", &result_id, METH_O, nullptr},
    {"distance", &result_distance, METH_O, nullptr},
    {"data", &result_data, METH_O, nullptr},
    {"document", &result_document, METH_O, nullptr},
    {"chunk", &result_chunk, METH_O, nullptr},
    {"lineage", &result_lineage, METH_O, nullptr},
    {"approximate", &result_approximate, METH_O,
     "True when ``distance`` is estimated from a compressed vector rather than computed "
     "exactly."},
    {"codec", &result_codec, METH_O, "Codec that produced this hit's stored vector, or ``none``."},
};

// Read-only properties over the getters, like pybind11's
// def_property_readonly: assignment raises AttributeError, fset is None.
void register_result(py::module_& m) {
  auto type = py::reinterpret_steal<py::object>(PyType_FromSpec(&result_spec));
  if (!type) throw py::error_already_set();
  const py::object property = py::module_::import("builtins").attr("property");
  for (PyMethodDef& getter : result_getters) {
    auto fget = py::reinterpret_steal<py::object>(PyCFunction_New(&getter, nullptr));
    if (!fget) throw py::error_already_set();
    type.attr(getter.ml_name) =
        property(fget, py::none(), py::none(), py::str(getter.ml_doc ? getter.ml_doc : ""));
  }
  result_type = reinterpret_cast<PyTypeObject*>(type.ptr());
  set_result_type(result_type);
  m.attr("Result") = type;
}

}  // namespace

void register_results(py::module_& m) {
  register_query_plan(m);
  register_vault_info(m);
  register_result(m);
}

}  // namespace tulvo::python

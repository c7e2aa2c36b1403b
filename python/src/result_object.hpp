// The memory of a Python Result: the object header, its weak-reference list
// and the search hit itself, held by value in the object. Result is a plain
// CPython type rather than a pybind11 class: a seek makes one per hit, and a
// pybind11 instance costs a separate allocation of the value, an entry in
// pybind11's table of live instances (made and removed again) and a full
// argument dispatch on every property read, which together cost more per hit
// than finding and copying the hit in the engine.
//
// Results are made only by result_to_python (conversions.hpp) and destroyed
// only by the type's dealloc (results.cpp); both run with the interpreter
// lock held. The layout is shared by every module that builds Results (the
// package module and the test probe), so it is fixed here.
#pragma once

#include <Python.h>

#include <new>

#include "tulvo/core.hpp"

namespace tulvo::python {

struct ResultObject {
  PyObject_HEAD
  PyObject* weakrefs;  // the weak references to this object, or null
  // The hit, constructed in place (the struct stays standard-layout, so the
  // type can name the offset of weakrefs).
  alignas(SearchResult) unsigned char storage[sizeof(SearchResult)];

  SearchResult& hit() noexcept { return *std::launder(reinterpret_cast<SearchResult*>(storage)); }
};

}  // namespace tulvo::python

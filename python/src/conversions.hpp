// The only path between Python objects and the engine's values: float
// vectors, metadata values and payloads, stored records, optional record ids
// and comparator names. Adapters convert their arguments with these before
// they release the interpreter lock, and their results after they take it
// back; nothing here is ever called without the lock.
//
// Every conversion copies: no engine value shares memory with, or keeps a
// reference to, a Python object, so the engine never sees Python-owned memory
// once the lock is released. A failing conversion leaves its input untouched
// and discards the partly built value.
//
// Payloads and vectors are never converted by pybind11's automatic STL casters
// (the few sources that include pybind11/stl.h use it only for plain lists and
// optionals of their own records): the type-test order and the errors below
// are part of the module's contract.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <span>
#include <string_view>

#include "tulvo/core.hpp"
#include "tulvo/filter.hpp"

namespace tulvo::python {

// One pass over iter(obj), each item through pybind11's float conversion
// (implicit conversion allowed), rounded to the nearest 32-bit float. The
// iterable is consumed exactly once and never asked for its length. Errors:
// the TypeError of iter() for a non-iterable, pybind11's cast error
// (RuntimeError) for an item that is not a number, and any exception of the
// iteration itself, all unchanged. No length is checked here.
// Faster paths with the same results and errors: an exact list or tuple is
// walked by index as its iterator would walk it, and a one-dimensional buffer
// of native floats (numpy.ndarray itself, array.array, memoryview) is read
// directly, since iterating those yields exactly their elements.
Vector vector_from_iterable(pybind11::handle obj);

// A new tuple of Python floats, each the exact widened value of its float.
pybind11::tuple vector_to_tuple(std::span<const float> values);

// Types are tested in this order: exactly bool, int (or subclass; outside
// int64 is pybind11's cast error), float (or subclass), str (or subclass; lone
// surrogates are pybind11's cast error); anything else is TypeError
// "metadata values must be int, float, bool, or str".
PayloadValue payload_value_from_python(pybind11::handle obj);

// Reads the dict's own storage in insertion order (overridden iteration
// methods of a subclass are not called). Keys: str as UTF-8, bytes raw but
// only when they are valid UTF-8 (ValueError otherwise: a key that cannot be
// decoded would make every later read of the record fail); any other key is
// pybind11's cast error. When two keys give the same bytes the first wins.
// An object that is not a dict is TypeError.
Payload payload_from_dict(pybind11::handle obj);

// A new dict in the payload's bytewise key order; each value is converted
// before its key. Text that is not valid UTF-8 raises UnicodeDecodeError.
pybind11::dict payload_to_dict(const Payload& payload);

// The record dict: "id", "vector", "data", "document", "chunk", "lineage",
// "approximate", "codec", inserted in that order. Attachments become new
// DocumentAttachment, ChunkInfo and EmbeddingLineage objects holding copies,
// or None.
pybind11::dict record_to_dict(const Record& record);

// None gives no id; anything else goes through pybind11's string conversion
// (str as UTF-8, bytes and bytearray raw; other objects are its cast error)
// and RecordID::from_string, whose ConfigError passes through.
std::optional<RecordID> optional_record_id(pybind11::handle obj);

// Exact, whole-text match of eq, ne, lt, le, gt, ge, and gte for ge; anything
// else is ValueError "unknown comparator: expected one of eq, ne, lt, le, gt,
// ge".
Comparator comparator_from_string(std::string_view text);

// A new str decoded from `bytes` as strict UTF-8; UnicodeDecodeError (as
// pybind11::error_already_set) when they are not valid UTF-8.
pybind11::str decode_utf8(std::string_view bytes);

}  // namespace tulvo::python

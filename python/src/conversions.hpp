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

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tulvo/core.hpp"
#include "tulvo/filter.hpp"
#include "tulvo/quant.hpp"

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

// A new Result (result_object.hpp) holding `hit`, moved in. The module that
// registers the type names it with set_result_type; a module that builds
// Results without registering the type (the test probe) looks it up in
// tulvo._core on first use.
pybind11::object result_to_python(SearchResult&& hit);
void set_result_type(PyTypeObject* type) noexcept;

// A new list of Results, one per hit in the given order, the hits moved in.
pybind11::list results_to_list(std::vector<SearchResult>&& hits);

// None gives no id; anything else goes through text_from_python ("record
// ids": str as UTF-8, bytes and bytearray only when they are valid UTF-8;
// other objects are pybind11's cast error) and RecordID::from_string, whose
// ConfigError passes through.
std::optional<RecordID> optional_record_id(pybind11::handle obj);

// Exact, whole-text match of eq, ne, lt, le, gt, ge, and gte for ge; anything
// else is ValueError "unknown comparator: expected one of eq, ne, lt, le, gt,
// ge".
Comparator comparator_from_string(std::string_view text);

// Text that the engine stores, names something by or writes to a file
// (vault names, TQL text, record ids, document and search text, embedder
// descriptions, attachment fields, metadata keys, paths). pybind11's string
// conversion takes a str as its UTF-8 encoding (a str holding lone
// surrogates does not convert) and bytes and bytearray objects raw; raw
// bytes must also be valid UTF-8, or the stored text could never be read
// back: ValueError "<what> must be valid UTF-8", raised before the engine
// is called. Valid UTF-8 passes byte for byte.
//
// A path also may not contain a NUL character: the engine hands paths to the
// system as C strings, which would end at the NUL and name another file
// (ValueError "<what> must not contain NUL characters").
void check_text(pybind11::handle source, std::string_view bytes, const char* what,
                bool path = false);

// pybind11's string conversion of `obj` (its cast error for an object that is
// not text), then check_text.
std::string text_from_python(pybind11::handle obj, const char* what, bool path = false);

// The codec of a quantization codec name, compared as a whole text: a name
// with a NUL inside is no codec's name, though the engine's parser, which
// reads a C string, would match its prefix ("pq\0" as "pq"). ConfigError
// "unknown quantization codec name" for anything but none, pq, opq, sq8, sq.
quant::CodecId codec_from_name(std::string_view name);

// The enumerated settings of a Config by their names, compared exactly as
// whole texts, as metric_from_string compares the metric's. A name that is
// none of them is refused rather than taken as the default member: a
// misspelt "read_only" would otherwise open a writable handle, and a
// misspelt "exact" would record a graph index in a new database's identity.
// ConfigError "unknown index type name" for anything but graph and exact,
// "unknown durability name" for anything but paranoid, standard, relaxed and
// ephemeral, "unknown access mode name" for anything but read_write and
// read_only.
IndexType index_type_from_name(std::string_view name);
Durability durability_from_name(std::string_view name);
AccessMode access_mode_from_name(std::string_view name);

// A compile-time label for the messages of check_text.
template <std::size_t N>
struct TextLabel {
  char text[N];
  constexpr TextLabel(const char (&s)[N]) {  // implicit: written as a string literal
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// A text argument checked by check_text while pybind11 converts the
// arguments, so a refused text raises before the adapter runs. Its signature
// name is "str", as for a plain std::string argument, and an object that is
// not text is refused by argument matching (TypeError for incompatible
// arguments) exactly as before. `What` names the text in the message.
template <TextLabel What, bool Path = false>
struct CheckedText {
  std::string value;
};

using VaultName = CheckedText<"vault names">;
using TqlText = CheckedText<"TQL text">;
using RecordIdText = CheckedText<"record ids">;
using DocumentText = CheckedText<"document text">;
using SearchText = CheckedText<"search text">;
using EmbedderProvider = CheckedText<"embedder providers">;
using EmbedderModel = CheckedText<"embedder models">;
using EmbedderRevision = CheckedText<"embedder revisions">;
using AttachmentText = CheckedText<"attachment fields">;
using DatabasePath = CheckedText<"database paths", true>;
using LogPath = CheckedText<"log paths", true>;
using EmbedderStoragePath = CheckedText<"embedder storage paths", true>;
// Metadata fields named by a filter or a statement, and the names of a
// statement's query vector bindings: each is read back as text.
using FieldName = CheckedText<"field names">;
using BindingName = CheckedText<"binding names">;

// A read-write str property over a text member of a bound class, as
// def_readwrite would make it (`extra` as its docstring), whose setter checks
// the text as `Text`; a refused value leaves the member as it was.
template <class Text, class Class, class... Options, class... Extra>
void def_text_field(pybind11::class_<Class, Options...>& cls, const char* name,
                    std::string Class::*field, const Extra&... extra) {
  cls.def_property(
      name, [field](const Class& object) -> const std::string& { return object.*field; },
      [field](Class& object, Text text) { object.*field = std::move(text.value); }, extra...);
}

// A new str decoded from `bytes` as strict UTF-8; UnicodeDecodeError (as
// pybind11::error_already_set) when they are not valid UTF-8.
pybind11::str decode_utf8(std::string_view bytes);

}  // namespace tulvo::python

namespace pybind11::detail {

template <tulvo::python::TextLabel What, bool Path>
struct type_caster<tulvo::python::CheckedText<What, Path>> {
  using Text = tulvo::python::CheckedText<What, Path>;
  PYBIND11_TYPE_CASTER(Text, const_name(PYBIND11_STRING_NAME));

  bool load(handle src, bool convert) {
    make_caster<std::string> text;
    if (!text.load(src, convert)) return false;
    value.value = cast_op<std::string&&>(std::move(text));
    tulvo::python::check_text(src, value.value, What.text, Path);
    return true;
  }

  static handle cast(const Text& text, return_value_policy, handle) {
    return tulvo::python::decode_utf8(text.value).release();
  }
};

}  // namespace pybind11::detail

// The query-language tools that need no database: validate, tokenize and
// parse TQL text, and the Token record. All run with the interpreter lock
// held and keep no state between calls.
//
// The source must be valid UTF-8 (bytes that are not are refused with
// ValueError, conversions.hpp). Tokens and error messages still carry the
// caller's bytes unchanged, and the tokenizer splits a letter outside a
// string literal into one-byte tokens: a token's text is decoded strictly
// when it is read and then raises UnicodeDecodeError, never worse; an error
// message is decoded with undecodable bytes escaped (errors.cpp), so its
// exception keeps its class.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

#include "conversions.hpp"
#include "module.hpp"
#include "tulvo/tql.hpp"

namespace py = pybind11;

namespace tulvo::python {
namespace {

constexpr const char* kParseDoc = R"doc(Parse a TQL statement into its abstract syntax tree.

Args:
    source: The TQL source text.

Returns:
    One of ``SearchStatement``, ``FetchStatement``, ``ScanStatement``,
    ``InsertStatement`` or ``DeleteStatement``; use ``isinstance`` to tell
    them apart.

Raises:
    ParseError: The text is not a valid TQL statement.
    TulvoError: A string literal is not closed.

Unlike ``validate_tql``, which discards the result, this returns the parsed
tree, so that callers can build query linters, rewriters or builders.
)doc";

}  // namespace

void register_tql_validate_tokenize(py::module_& m) {
  m.def(
      "validate_tql", [](const TqlText& source) { (void)tql::parse(source.value); },
      py::arg("source"),
      "Validate a TQL statement. Returns None when it parses and raises on invalid "
      "syntax.");
  m.def(
      "tokenize_tql",
      [](const TqlText& source) {
        std::vector<tql::Token> tokens = tql::tokenize(source.value);
        py::list out(tokens.size());
        for (std::size_t i = 0; i < tokens.size(); ++i) out[i] = py::cast(std::move(tokens[i]));
        return out;
      },
      py::arg("source"), "Tokenize a TQL source string. Returns a list of Token objects.");
}

void register_parse_tql(py::module_& m) {
  m.def(
      "parse_tql",
      [](const TqlText& source) {
        return std::visit([](auto&& statement) { return py::cast(std::move(statement)); },
                          tql::parse(source.value));
      },
      py::arg("source"), kParseDoc);
}

void register_token(py::module_& m) {
  using tql::Token;
  py::class_<Token>(m, "Token")
      .def(py::init<>())
      .def_readonly("kind", &Token::kind)
      .def_readonly("text", &Token::text)
      .def_readonly("number", &Token::number)
      .def_readonly("is_integer", &Token::is_integer)
      .def("__repr__", [](const Token& t) {
        return "<Token kind=" + std::to_string(static_cast<std::int32_t>(t.kind)) + " text='" +
               t.text + "'>";
      });
}

}  // namespace tulvo::python

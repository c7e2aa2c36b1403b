// The TQL tokenizer: one left-to-right pass that classifies bytes. Character
// classes are plain ASCII tests, never <cctype>, so the process locale cannot
// change how a query is read.
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <new>
#include <stdexcept>

#include "tulvo/tql.hpp"

namespace tulvo::tql {
namespace {

bool is_space(unsigned char c) noexcept {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}
bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_word_byte(unsigned char c) noexcept {
  return is_letter(c) || is_digit(c) || c == '_';
}

// A "C" locale made once; strtod_l with it always reads '.' as the decimal
// point, whatever setlocale the embedding program has called.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (loc == locale_t{}) throw std::bad_alloc();
  return loc;
}

// Correctly rounded decimal conversion with the range rules of std::stod
// (ERANGE on overflow and on underflow), minus its locale dependence.
double to_double(const std::string& digits) {
  const int saved = errno;
  errno = 0;
  char* end = nullptr;
  const double d = strtod_l(digits.c_str(), &end, c_locale());
  const bool out_of_range = errno == ERANGE;
  errno = saved;
  if (out_of_range) throw std::out_of_range("stod");
  return d;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto push = [&](TokenKind kind, std::string_view body) -> Token& {
    Token& t = tokens.emplace_back();
    t.kind = kind;
    t.text = std::string(body);
    return t;
  };

  while (i < n) {
    const unsigned char c = byte(i);
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '#') {
      // Only a line feed ends a comment; it is then skipped as whitespace.
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) {
        throw TulvoError("TQL: unterminated string literal");
      }
      push(TokenKind::string, text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (is_digit(c) || (c == '-' && i + 1 < n && is_digit(byte(i + 1)))) {
      std::size_t j = c == '-' ? i + 1 : i;
      while (j < n && is_digit(byte(j))) ++j;
      bool integer = true;
      if (j < n && text[j] == '.') {
        integer = false;
        ++j;
        while (j < n && is_digit(byte(j))) ++j;
      }
      Token& t = push(TokenKind::number, text.substr(i, j - i));
      t.is_integer = integer;
      t.number = to_double(t.text);
      i = j;
    } else if (is_letter(c) || c == '_') {
      std::size_t j = i + 1;
      while (j < n && is_word_byte(byte(j))) ++j;
      push(TokenKind::word, text.substr(i, j - i));
      i = j;
    } else {
      const bool two = (c == '<' || c == '>' || c == '!' || c == '=') &&
                       i + 1 < n && text[i + 1] == '=';
      const std::size_t len = two ? 2 : 1;
      push(TokenKind::punct, text.substr(i, len));
      i += len;
    }
  }
  tokens.emplace_back();  // the end token: kind end, empty text
  return tokens;
}

}  // namespace tulvo::tql

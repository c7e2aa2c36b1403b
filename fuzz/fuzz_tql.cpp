// Query text: tokenize, parse, then evaluate a parsed filter against a few
// payloads, reduce it to exact constraints, and let the statement go.
// Syntax errors (ParseError, the tokenizer's TulvoError and out_of_range for
// numbers beyond a double) are the only failures a query text may cause.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "tulvo/filter.hpp"
#include "tulvo/tql.hpp"

namespace {

void exercise(const tulvo::Filter& filter) {
  static const tulvo::Payload payloads[] = {
      {},
      {{"a", std::int64_t{1}}, {"b", std::string("x")}, {"c", 2.5}, {"d", true}},
      {{"sku", std::string("A-1")}, {"n", std::int64_t{-7}}, {"x", 1e300}},
  };
  for (const auto& payload : payloads) (void)filter.matches(payload);
  (void)filter.exact_constraints();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)tulvo::tql::tokenize(text);
    const tulvo::tql::Statement statement = tulvo::tql::parse(text);
    if (const auto* seek = std::get_if<tulvo::tql::SearchStatement>(&statement)) {
      exercise(seek->where);
    } else if (const auto* scan = std::get_if<tulvo::tql::ScanStatement>(&statement)) {
      exercise(scan->where);
    }
  } catch (const tulvo::TulvoError&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}

// Query text: tokenize, parse, evaluate a parsed filter against a few
// payloads and reduce it to exact constraints, then execute the statement
// against a small in-memory database, and let everything go.
// Syntax errors (ParseError, the tokenizer's TulvoError and out_of_range for
// numbers beyond a double) and the engine's own errors for statements that
// do not fit the database are the only failures a query text may cause.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "tulvo/filter.hpp"
#include "tulvo/storage.hpp"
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

// A fresh database per input, so that places do not pile up across runs.
void execute(const tulvo::tql::Statement& statement) {
  tulvo::Config config;
  config.dimension = 4;
  config.metric = tulvo::Metric::euclidean;
  config.index = tulvo::IndexType::exact;
  config.auto_text_embedder = false;
  tulvo::TulvoInstance db(":memory:", config, false, std::nullopt);
  tulvo::Vault& v = db.vault("v");
  v.place(tulvo::Vector{1, 0, 0, 0}, {{"a", std::int64_t{1}}});
  v.place(tulvo::Vector{0, 1, 0, 0}, {{"b", std::string("x")}, {"c", 2.5}});
  const tulvo::VectorBindings bindings{{"q", tulvo::Vector{0, 0, 1, 0}},
                                       {"bad", tulvo::Vector{1, 2}}};
  (void)tulvo::tql::execute(statement, db, bindings);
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
    execute(statement);
  } catch (const tulvo::TulvoError&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}

// The built-in model registry and the fingerprint of a model at a dimension.
// Stored fingerprints and artifacts depend on every constant here.
#include <charconv>
#include <span>
#include <string>

#include "tulvo/embed.hpp"

namespace tulvo {
namespace {

void append_decimal(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

const std::vector<LocalModelSpec>& local_model_registry() {
  // A function-local static: built once, thread-safely, on first use, so the
  // program has no static initialiser of its own.
  static const std::vector<LocalModelSpec> registry{
      {"default", "v1", 0x6a09e667f3bcc909ULL, 3, 5, 4, true},
      {"compact", "v1", 0xbb67ae8584caa73bULL, 3, 4, 2, true},
  };
  return registry;
}

const LocalModelSpec& find_local_model(std::string_view model, std::string_view revision) {
  for (const auto& spec : local_model_registry()) {
    if (spec.model == model && spec.revision == revision) return spec;
  }
  std::string message = "unknown local text embedder model '";
  message.append(model).append("@").append(revision).append("'");
  throw ConfigError(message);
}

std::string local_embedder_fingerprint(const LocalModelSpec& spec, std::uint16_t dimension) {
  // Numbers in plain decimal through to_chars: locale-independent, and the
  // 8-bit fields as numbers rather than characters.
  std::string text = "tulvo-local|";
  text.append(spec.model).append("|").append(spec.revision).append("|builtin-hash|");
  append_decimal(text, dimension);
  text += '|';
  append_decimal(text, spec.seed);
  text += '|';
  append_decimal(text, spec.min_n);
  text += '|';
  append_decimal(text, spec.max_n);
  text += '|';
  append_decimal(text, spec.probes);
  text += '|';
  text += spec.bigrams ? '1' : '0';

  const std::uint64_t h = fnv1a_64(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 16; ++i) out[15 - i] = kHex[(h >> (4 * i)) & 0xF];
  return out;
}

}  // namespace tulvo

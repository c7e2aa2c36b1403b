// The UTF-8 rule of stored text. Python decodes every text the engine hands
// back strictly; a stored byte string that would fail there has to be caught
// when its file is read, or it surfaces later as UnicodeDecodeError from a
// fetch, a scan or a name listing, and the next checkpoint writes it back.
#include <cstdint>
#include <cstring>

#include "tulvo/encoding.hpp"

namespace tulvo::detail {
namespace {

bool payload_text_is_utf8(const Payload& payload) noexcept {
  for (const auto& [key, value] : payload) {
    if (!is_utf8(key)) return false;
    if (const auto* text = std::get_if<std::string>(&value); text && !is_utf8(*text)) return false;
  }
  return true;
}

}  // namespace

bool is_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    // Runs of ASCII, the common case of keys and names, eight bytes a step.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The lead byte fixes the number of continuation bytes and the range of
    // the first of them (Unicode's table of well-formed sequences): E0 and
    // F0 exclude the overlong forms, ED the surrogates, F4 what lies above
    // U+10FFFF. C0, C1 and F5 to FF never begin a sequence.
    std::ptrdiff_t follow = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - p <= follow) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::ptrdiff_t i = 2; i <= follow; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += follow + 1;
  }
  return true;
}

bool record_text_is_utf8(const Payload& data, const std::optional<DocumentAttachment>& document,
                         const std::optional<ChunkInfo>& chunk,
                         const std::optional<EmbeddingLineage>& lineage) noexcept {
  if (!payload_text_is_utf8(data)) return false;
  if (document &&
      !(is_utf8(document->text) && is_utf8(document->uri) && is_utf8(document->mime_type))) {
    return false;
  }
  if (chunk && !is_utf8(chunk->document_key)) return false;
  if (lineage && !(is_utf8(lineage->provider) && is_utf8(lineage->model) &&
                   is_utf8(lineage->revision) && payload_text_is_utf8(lineage->attributes))) {
    return false;
  }
  return true;
}

}  // namespace tulvo::detail

// An independent builder of directory-format bytes for the format tests. It
// writes every field by hand from the layout tables (its own little-endian
// code, not the engine's encoders) and records, for every offset, the error
// message that a reader must raise for the file cut at that offset: the
// first field that the cut leaves incomplete decides it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/common_helpers.hpp"
#include "tulvo/core.hpp"

namespace tulvo::test {

inline const std::string kPrefixPastEnd = "length prefix exceeds remaining input";
inline const std::string kTruncatedString = "truncated string field";
inline const std::string kTruncatedPayload = "truncated payload";
inline const std::string kTruncatedRecord = "truncated or corrupt record payload";
inline const std::string kTruncatedCodebook = "truncated codebook section";

class FormatBytes {
 public:
  // ---- fields. `cut` is the message for a file that ends inside the field.
  FormatBytes& u8(std::uint8_t v, const std::string& cut) { return fixed(v, 1, cut); }
  FormatBytes& u16(std::uint16_t v, const std::string& cut) { return fixed(v, 2, cut); }
  FormatBytes& u32(std::uint32_t v, const std::string& cut) { return fixed(v, 4, cut); }
  FormatBytes& u64(std::uint64_t v, const std::string& cut) { return fixed(v, 8, cut); }
  FormatBytes& f32(float v, const std::string& cut) {
    return fixed(std::bit_cast<std::uint32_t>(v), 4, cut);
  }
  FormatBytes& raw(const std::string& bytes, const std::string& cut) {
    for (char c : bytes) push(static_cast<std::uint8_t>(c), cut);
    return *this;
  }

  // A length prefix whose value, cut short, reads as the bytes that are
  // there: a non-zero partial value fails the length guard, a zero one passes
  // it and fails at `zero_cut`. The body then fails the guard.
  FormatBytes& prefix32(std::uint32_t v, const std::string& zero_cut) {
    return prefix(v, 4, zero_cut);
  }
  FormatBytes& prefix16(std::uint16_t v, const std::string& zero_cut) {
    return prefix(v, 2, zero_cut);
  }

  // A cut at exactly the current offset (nothing of the next field present)
  // gives `message` instead of the next field's own cut message.
  FormatBytes& at_start(const std::string& message) {
    start_override_[bytes_.size()] = message;
    return *this;
  }

  FormatBytes& str(const std::string& s) {
    prefix32(static_cast<std::uint32_t>(s.size()), kTruncatedString);
    return raw(s, kPrefixPastEnd);
  }

  FormatBytes& payload(const Payload& p) {
    const auto count = static_cast<std::uint32_t>(p.size());
    prefix32(count, kTruncatedPayload);
    // The count guard assumes six bytes an entry.
    guard(std::uint64_t{count} * 6, kPrefixPastEnd);
    for (const auto& [key, value] : p) {
      str(key);
      u8(static_cast<std::uint8_t>(value.index()), kTruncatedPayload);
      switch (value.index()) {
        case 0: u64(static_cast<std::uint64_t>(std::get<0>(value)), kTruncatedPayload); break;
        case 1: u64(std::bit_cast<std::uint64_t>(std::get<1>(value)), kTruncatedPayload); break;
        case 2: u8(std::get<2>(value) ? 1 : 0, kTruncatedPayload); break;
        default: str(std::get<3>(value)); break;
      }
    }
    return *this;
  }

  // One record; `at_start_message` is the container's message for a file
  // that ends right before it.
  FormatBytes& record(const Record& r, bool with_codec, bool with_attachments,
                      const std::string& at_start_message) {
    at_start(at_start_message);
    for (std::uint8_t b : r.id.bytes) push(b, kTruncatedPayload);
    if (with_codec) u8(static_cast<std::uint8_t>(r.codec), kTruncatedPayload);
    if (with_codec && r.codec != quant::CodecId::none) {
      prefix16(static_cast<std::uint16_t>(r.code.size()), kTruncatedPayload);
      for (std::uint8_t b : r.code) push(b, kPrefixPastEnd);
    } else {
      prefix16(static_cast<std::uint16_t>(r.vector.size()), kTruncatedPayload);
      for (float f : r.vector) {
        const auto bits = std::bit_cast<std::uint32_t>(f);
        for (int i = 0; i < 4; ++i) push(static_cast<std::uint8_t>(bits >> (8 * i)), kPrefixPastEnd);
      }
    }
    payload(r.data);
    if (!with_attachments) return *this;
    u8(r.document ? 1 : 0, kTruncatedRecord);
    if (r.document) str(r.document->text).str(r.document->uri).str(r.document->mime_type);
    u8(r.chunk ? 1 : 0, kTruncatedRecord);
    if (r.chunk) {
      str(r.chunk->document_key);
      u32(r.chunk->ordinal, kTruncatedRecord);
      u32(r.chunk->char_start, kTruncatedRecord);
      u32(r.chunk->char_end, kTruncatedRecord);
    }
    u8(r.lineage ? 1 : 0, kTruncatedRecord);
    if (r.lineage) {
      str(r.lineage->provider).str(r.lineage->model).str(r.lineage->revision);
      payload(r.lineage->attributes);
    }
    return *this;
  }

  // A codebook section around a serialized quantizer (tag 0: no body). A
  // cut right at the tag reads as "no quantizer" and then fails at the
  // record count with `count_cut`.
  FormatBytes& codebook(std::uint8_t tag, const std::string& serialized,
                        const std::string& count_cut) {
    u8(tag, count_cut);
    if (tag == 0) return *this;
    prefix32(static_cast<std::uint32_t>(serialized.size()), kTruncatedCodebook);
    return raw(serialized, kPrefixPastEnd);
  }

  // ---- offsets, patching, the expected cut messages
  std::size_t size() const { return bytes_.size(); }
  FormatBytes& mark(const std::string& name) {
    marks_[name] = bytes_.size();
    return *this;
  }
  std::size_t offset(const std::string& name) const { return marks_.at(name); }
  void patch_u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>(v >> (8 * i));
  }
  void patch_u8(std::size_t at, std::uint8_t v) { bytes_[at] = static_cast<char>(v); }
  std::uint32_t read_u32(std::size_t at) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(bytes_[at + i])} << (8 * i);
    return v;
  }

  const std::string& bytes() const { return bytes_; }

  // The message for the file cut to its first `length` bytes.
  std::string cut_message(std::size_t length) const {
    for (const auto& g : guards_) {
      if (g.at <= length && length < g.at + g.need) return g.message;
    }
    if (auto it = start_override_.find(length); it != start_override_.end()) return it->second;
    return cut_[length];
  }

 private:
  struct Guard {
    std::size_t at;      // where the guarded bytes start
    std::uint64_t need;  // the bytes the guard asks for
    std::string message;
  };

  FormatBytes& fixed(std::uint64_t v, int width, const std::string& cut) {
    for (int i = 0; i < width; ++i) push(static_cast<std::uint8_t>(v >> (8 * i)), cut);
    return *this;
  }

  FormatBytes& prefix(std::uint32_t v, int width, const std::string& zero_cut) {
    for (int i = 0; i < width; ++i) {
      // Cut after i bytes: the partial value is the low i bytes.
      const std::uint32_t partial = i == 0 ? 0 : (v & ((1u << (8 * i)) - 1));
      push(static_cast<std::uint8_t>(v >> (8 * i)), partial != 0 ? kPrefixPastEnd : zero_cut);
    }
    return *this;
  }

  // A guard on the bytes after the current offset. Only cuts at or after
  // it are concerned; an earlier incomplete field has already decided.
  void guard(std::uint64_t need, const std::string& message) {
    guards_.push_back({bytes_.size(), need, message});
  }

  void push(std::uint8_t b, const std::string& cut) {
    bytes_.push_back(static_cast<char>(b));
    cut_.push_back(cut);
  }

  std::string bytes_;
  std::vector<std::string> cut_;  // cut_[k]: message for a file of k bytes
  std::vector<Guard> guards_;
  std::map<std::size_t, std::string> start_override_;
  std::map<std::string, std::size_t> marks_;
};

}  // namespace tulvo::test

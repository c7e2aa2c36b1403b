// Little-endian field encoding shared by the write-ahead log and the files of
// the database directory. The writers here are the only ones of the payload
// and the attachment blocks, so every file and the log agree byte for byte.
#include <bit>
#include <cstring>
#include <istream>
#include <ostream>
#include <streambuf>

#include "tulvo/encoding.hpp"

namespace tulvo::detail {
namespace {

[[noreturn]] void fail(const char* message) { throw StorageError(message); }

// Byte i takes bits 8*i and up, so 0x01020304 goes out as 04 03 02 01 on a host of either byte
// order. U has to be unsigned; signed and floating callers convert first.
template <typename U>
void put_le(std::ostream& out, U v) {
  unsigned char b[sizeof(U)];
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    b[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  out.write(reinterpret_cast<const char*>(b), sizeof(U));
}

// An output buffer appending to a byte container; whatever the container's
// growth throws passes through (the stream it serves rethrows it).
template <typename Container>
class AppendBuf : public std::streambuf {
 public:
  // No put area is ever set, so characters go straight to xsputn or overflow and nothing waits for
  // a flush. The container must outlive the buffer, which holds only a reference.
  explicit AppendBuf(Container& bytes) : bytes_(bytes) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto* p = reinterpret_cast<const typename Container::value_type*>(s);
    bytes_.insert(bytes_.end(), p, p + n);
    return n;
  }
  int_type overflow(int_type ch) override {
    // An eof argument carries no character to store; the answer must differ from eof, since eof
    // would signal failure to the stream.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    bytes_.push_back(static_cast<typename Container::value_type>(traits_type::to_char_type(ch)));
    return ch;
  }

 private:
  Container& bytes_;
};

// Returning bytes without a flush is enough because AppendBuf holds nothing back. The reserve is a
// capacity hint only: the result is as long as what write puts out.
template <typename Container>
Container encode_into(std::size_t reserve, const std::function<void(std::ostream&)>& write) {
  Container bytes;
  bytes.reserve(reserve);
  AppendBuf<Container> buf(bytes);
  std::ostream out(&buf);
  // With badbit in the mask the stream rethrows the buffer's own exception
  // instead of only recording it.
  out.exceptions(std::ios_base::badbit | std::ios_base::failbit);
  write(out);
  return bytes;
}

// Inverse of put_le. A short read doesn't throw here unless the stream itself is set to: it leaves
// failbit set and the missing high bytes zero, so callers have to look at in.fail() before
// trusting the value.
template <typename U>
U get_le(std::istream& in) {
  // Zero-filled so that bytes past the end of the input read as zero.
  unsigned char b[sizeof(U)] = {};
  in.read(reinterpret_cast<char*>(b), sizeof(U));
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    // The byte is widened to U before the shift; left as an int, a 64-bit field's shifts by 32 and
    // more would be undefined.
    v = static_cast<U>(v | (static_cast<U>(b[i]) << (8 * i)));
  }
  return v;
}

constexpr std::uint64_t kMinPayloadEntryBytes = 6;  // key length 4, tag 1, value >= 1

}  // namespace

std::vector<std::uint8_t> encode_to_bytes(std::size_t reserve,
                                          const std::function<void(std::ostream&)>& write) {
  return encode_into<std::vector<std::uint8_t>>(reserve, write);
}

std::string encode_to_string(const std::function<void(std::ostream&)>& write) {
  return encode_into<std::string>(0, write);
}

void put_u8(std::ostream& out, std::uint8_t v) { put_le(out, v); }
void put_u16(std::ostream& out, std::uint16_t v) { put_le(out, v); }
void put_u32(std::ostream& out, std::uint32_t v) { put_le(out, v); }
void put_u64(std::ostream& out, std::uint64_t v) { put_le(out, v); }
// The conversion to unsigned keeps the two's complement bits, so -1 is written as eight FF bytes
// and get_i64 turns them back into -1.
void put_i64(std::ostream& out, std::int64_t v) {
  put_le(out, static_cast<std::uint64_t>(v));
}
void put_f32(std::ostream& out, float v) { put_le(out, std::bit_cast<std::uint32_t>(v)); }
void put_f64(std::ostream& out, double v) { put_le(out, std::bit_cast<std::uint64_t>(v)); }

void put_bytes(std::ostream& out, const void* data, std::size_t size) {
  if (size != 0) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Writes the elements alone, without a count, so the reader must know the length beforehand. The
// block copy gives the same bytes as the loop because the host order already matches the file's.
void put_f32_array(std::ostream& out, std::span<const float> values) {
  if constexpr (std::endian::native == std::endian::little) {
    put_bytes(out, values.data(), values.size_bytes());
  } else {
    for (float v : values) put_f32(out, v);
  }
}

std::uint8_t get_u8(std::istream& in) { return get_le<std::uint8_t>(in); }
std::uint16_t get_u16(std::istream& in) { return get_le<std::uint16_t>(in); }
std::uint32_t get_u32(std::istream& in) { return get_le<std::uint32_t>(in); }
std::uint64_t get_u64(std::istream& in) { return get_le<std::uint64_t>(in); }
std::int64_t get_i64(std::istream& in) {
  return static_cast<std::int64_t>(get_le<std::uint64_t>(in));
}
float get_f32(std::istream& in) { return std::bit_cast<float>(get_le<std::uint32_t>(in)); }
double get_f64(std::istream& in) { return std::bit_cast<double>(get_le<std::uint64_t>(in)); }

void get_bytes(std::istream& in, void* data, std::size_t size) {
  if (size != 0) in.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
}

// Fills exactly out.size() elements, so the caller sizes the span first; too little input shows up
// in the stream state.
void get_f32_array(std::istream& in, std::span<float> out) {
  if constexpr (std::endian::native == std::endian::little) {
    get_bytes(in, out.data(), out.size_bytes());
  } else {
    for (float& v : out) v = get_f32(in);
  }
}

// A length equal to max passes. The narrowing loses nothing as long as max itself fits in 32 bits,
// as the 0xFFFFFFFF passed in this file does.
std::uint32_t checked_length(std::uint64_t n, std::uint64_t max) {
  if (n > max) fail("field length exceeds its length prefix");
  return static_cast<std::uint32_t>(n);
}

// The prefix counts bytes and there is no terminator, so embedded zeros survive: "ab" becomes 02
// 00 00 00 61 62. An oversized string throws before anything is written.
void put_string(std::ostream& out, const std::string& s) {
  put_u32(out, checked_length(s.size(), 0xFFFFFFFFu));
  put_bytes(out, s.data(), s.size());
}

// Called before memory is sized from a length read out of the input, so a corrupt prefix throws
// instead of causing a huge allocation. On a stream that has already failed available stays 0, so
// only n == 0 passes.
void check_length(std::istream& in, std::size_t n) {
  // Asked of the buffer directly: the stream's own tellg/seekg would set or
  // clear state bits, and the guard must leave the stream as it found it.
  std::streambuf* buf = in.rdbuf();
  std::uint64_t available = 0;
  if (!in.fail() && buf != nullptr) {
    const auto pos = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    // A source that can't report its position can't tell how much is left, so the fixed cap stands
    // in for the remaining size.
    if (pos == std::streampos(-1)) {
      if (static_cast<std::uint64_t>(n) > kMaxFieldSize) {
        fail("length prefix exceeds maximum field size");
      }
      return;
    }
    const auto end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    // Finding the end moved the read position; it is put back before the comparison, so it is
    // restored even when the check throws.
    buf->pubseekpos(pos, std::ios_base::in);
    if (end != std::streampos(-1) && end > pos) {
      available = static_cast<std::uint64_t>(std::streamoff(end) - std::streamoff(pos));
    }
  }
  if (static_cast<std::uint64_t>(n) > available) {
    fail("length prefix exceeds remaining input");
  }
}

std::string get_string(std::istream& in) {
  const std::uint32_t len = get_u32(in);
  check_length(in, len);
  std::string s(len, '\0');
  get_bytes(in, s.data(), len);
  // Also catches a cut-off prefix that read as zero, which check_length lets through.
  if (in.fail()) fail("truncated string field");
  return s;
}

// The tag is the variant's index, which makes the order of the alternatives part of the stored
// format: 0 integer, 1 double, 2 bool, 3 string. Reordering them would change the meaning of
// existing data.
void put_payload(std::ostream& out, const Payload& payload) {
  put_u32(out, checked_length(payload.size(), 0xFFFFFFFFu));
  for (const auto& [key, value] : payload) {
    put_string(out, key);
    put_u8(out, static_cast<std::uint8_t>(value.index()));
    switch (value.index()) {
      case 0: put_i64(out, std::get<0>(value)); break;
      case 1: put_f64(out, std::get<1>(value)); break;
      case 2: put_u8(out, std::get<2>(value) ? 1 : 0); break;
      default: put_string(out, std::get<3>(value)); break;
    }
  }
}

Payload get_payload(std::istream& in) {
  const std::uint32_t count = get_u32(in);
  // Computed in 64 bits: count * 6 can exceed 32 bits.
  check_length(in, static_cast<std::size_t>(std::uint64_t{count} * kMinPayloadEntryBytes));
  Payload payload;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Numeric reads past the end yield zero without throwing, so the previous entry's value is
    // checked here, and the last entry's after the loop.
    if (in.fail()) fail("truncated payload");
    std::string key = get_string(in);
    const std::uint8_t tag = get_u8(in);
    PayloadValue value;
    switch (tag) {
      case 0: value = get_i64(in); break;
      case 1: value = get_f64(in); break;
      case 2: value = get_u8(in) != 0; break;
      case 3: value = get_string(in); break;
      // An unknown tag gives no value length, so the entry can't be skipped to reach the next one.
      default: fail("unknown payload value type tag");
    }
    // Of duplicate keys the first occurrence wins.
    payload.try_emplace(std::move(key), std::move(value));
  }
  if (in.fail()) fail("truncated payload");
  return payload;
}

// The leading byte tells present from absent; an absent block is that single 00 byte.
void put_document(std::ostream& out, const std::optional<DocumentAttachment>& document) {
  put_u8(out, document ? 1 : 0);
  if (!document) return;
  put_string(out, document->text);
  put_string(out, document->uri);
  put_string(out, document->mime_type);
}

void put_chunk(std::ostream& out, const std::optional<ChunkInfo>& chunk) {
  put_u8(out, chunk ? 1 : 0);
  if (!chunk) return;
  put_string(out, chunk->document_key);
  put_u32(out, chunk->ordinal);
  put_u32(out, chunk->char_start);
  put_u32(out, chunk->char_end);
}

void put_lineage(std::ostream& out, const std::optional<EmbeddingLineage>& lineage) {
  put_u8(out, lineage ? 1 : 0);
  if (!lineage) return;
  put_string(out, lineage->provider);
  put_string(out, lineage->model);
  put_string(out, lineage->revision);
  put_payload(out, lineage->attributes);
}

// The blocks carry no names, so readers must take them in this same order. With all three absent
// the output is 00 00 00.
void put_attachments(std::ostream& out, const std::optional<DocumentAttachment>& document,
                     const std::optional<ChunkInfo>& chunk,
                     const std::optional<EmbeddingLineage>& lineage) {
  put_document(out, document);
  put_chunk(out, chunk);
  put_lineage(out, lineage);
}

std::optional<DocumentAttachment> get_document(std::istream& in) {
  if (get_u8(in) == 0) return std::nullopt;
  DocumentAttachment document;
  document.text = get_string(in);
  document.uri = get_string(in);
  document.mime_type = get_string(in);
  return document;
}

// The string read throws on truncation, but the presence byte and the three numbers only mark the
// stream failed; a missing presence byte reads as 0 and returns nullopt, so the caller must check
// the stream.
std::optional<ChunkInfo> get_chunk_info(std::istream& in) {
  if (get_u8(in) == 0) return std::nullopt;
  ChunkInfo chunk;
  chunk.document_key = get_string(in);
  chunk.ordinal = get_u32(in);
  chunk.char_start = get_u32(in);
  chunk.char_end = get_u32(in);
  return chunk;
}

std::optional<EmbeddingLineage> get_embedding_lineage(std::istream& in) {
  if (get_u8(in) == 0) return std::nullopt;
  EmbeddingLineage lineage;
  lineage.provider = get_string(in);
  lineage.model = get_string(in);
  lineage.revision = get_string(in);
  lineage.attributes = get_payload(in);
  return lineage;
}

}  // namespace tulvo::detail

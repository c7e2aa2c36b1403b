// Codec names, parameter validation, the automatic subspace count and the
// serialized quantizer header.
#include <cstring>
#include <ostream>

#include "tulvo/quant.hpp"

namespace tulvo::quant {

const char* to_string(CodecId codec) noexcept {
  switch (codec) {
    case CodecId::pq:
      return "pq";
    case CodecId::opq:
      return "opq";
    case CodecId::sq8:
      return "sq8";
    default:
      return "none";
  }
}

// Matching is case-sensitive, and a null name ends in the same throw as an unknown one. "sq" is an
// alias that to_string gives back as "sq8".
CodecId codec_from_string(const char* name) {
  if (name != nullptr) {
    if (std::strcmp(name, "none") == 0) return CodecId::none;
    if (std::strcmp(name, "pq") == 0) return CodecId::pq;
    if (std::strcmp(name, "opq") == 0) return CodecId::opq;
    if (std::strcmp(name, "sq8") == 0 || std::strcmp(name, "sq") == 0) return CodecId::sq8;
  }
  throw ConfigError("unknown quantization codec name");
}

// A requested count that does not divide the dimension is not an error here: it falls through to
// the automatic choice, the largest divisor up to dimension / 8. For dimension 100 the search
// starts at 12, rejects 12 and 11, and returns 10.
std::uint32_t choose_pq_dim(std::uint16_t dimension, std::uint32_t pq_dim) noexcept {
  if (dimension == 0) return 1;
  if (pq_dim != 0 && dimension % pq_dim == 0) return pq_dim;
  if (dimension < 16) return 1;
  // At least eight components per subspace when the choice is automatic.
  for (std::uint32_t r = dimension / 8u; r >= 2; --r)
    if (dimension % r == 0) return r;
  return 1;
}

// Zero pq_dim means automatic and must be tested before the modulo, which would otherwise divide
// by zero. The pq fields are not checked for none or sq8.
void validate(const QuantParams& params, std::uint16_t dimension) {
  if (params.codec == CodecId::none) return;
  if (dimension == 0) throw ConfigError("quantization requires a non-zero dimension");
  if (params.codec == CodecId::sq8) return;
  if (params.pq_bits < 4 || params.pq_bits > 8)
    throw ConfigError("pq_bits must be between 4 and 8");
  if (params.pq_dim != 0 && dimension % params.pq_dim != 0)
    throw ConfigError("pq_dim must divide the vector dimension");
}

std::size_t code_bytes_for(const QuantParams& params, std::uint16_t dimension) noexcept {
  switch (params.codec) {
    case CodecId::pq:
    case CodecId::opq:
      // One whole byte per subspace, even when pq_bits is below 8.
      return choose_pq_dim(dimension, params.pq_dim);
    case CodecId::sq8:
      return dimension;
    default:
      return 0;
  }
}

void write_quantizer_header(std::ostream& out, const QuantizerHeader& header) {
  // The dimension goes low byte first: 768 (0x0300) is written as 00 03.
  const char bytes[kQuantizerHeaderBytes] = {
      static_cast<char>(header.codec),
      static_cast<char>(static_cast<std::uint32_t>(header.metric) & 0xFFu),
      static_cast<char>(header.dimension & 0xFFu),
      static_cast<char>(header.dimension >> 8),
  };
  out.write(bytes, sizeof bytes);
}

}  // namespace tulvo::quant

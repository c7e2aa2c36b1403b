// Vector quantization: codec names, parameter validation, the automatic
// subspace count, code widths, the abstract codec `quant::Quantizer` and the
// header that opens every serialized quantizer.
//
// Thread safety: a Quantizer is immutable once constructed; any number of
// threads may call its const operations at once. The free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

#include "tulvo/core.hpp"

namespace tulvo::quant {

// "none" for 0 and for every value outside the enumeration.
const char* to_string(CodecId codec) noexcept;
// Exact, case-sensitive; "sq" is accepted as sq8. Null or unknown text raises
// ConfigError.
CodecId codec_from_string(const char* name);

std::uint32_t choose_pq_dim(std::uint16_t dimension, std::uint32_t pq_dim) noexcept;
void validate(const QuantParams& params, std::uint16_t dimension);
// Does not validate: a pq_dim that does not divide the dimension yields the
// automatic choice.
std::size_t code_bytes_for(const QuantParams& params, std::uint16_t dimension) noexcept;

class Quantizer {
 public:
  virtual ~Quantizer() = default;
  virtual CodecId codec() const = 0;
  virtual std::size_t code_bytes() const = 0;
  virtual std::uint16_t dimension() const = 0;
  virtual Metric metric() const = 0;
  virtual void encode(std::span<const float> vector, std::span<std::uint8_t> code) const = 0;
  virtual void decode(std::span<const std::uint8_t> code, std::span<float> out) const = 0;
  virtual std::vector<float> make_lut(std::span<const float> query) const = 0;
  // Ordering-normalised like tulvo::distance: smaller is nearer.
  virtual float lut_distance(std::span<const float> table,
                             std::span<const std::uint8_t> code) const = 0;
  virtual void serialize(std::ostream& out) const = 0;
};

// The four bytes that open every serialized quantizer: codec tag, the low
// eight bits of the metric, the dimension (little-endian).
struct QuantizerHeader {
  CodecId codec = CodecId::none;
  Metric metric = Metric::cosine;
  std::uint16_t dimension = 0;
};
inline constexpr std::size_t kQuantizerHeaderBytes = 4;

void write_quantizer_header(std::ostream& out, const QuantizerHeader& header);
// Reads the four bytes without judging them (the metric byte is restored as
// stored); raises StorageError "truncated quantizer header" when the stream
// runs out.
QuantizerHeader read_quantizer_header(std::istream& in);

}  // namespace tulvo::quant

// quant::train and quant::load: build a codec from parameters and a sample,
// or from its serialized form, behind the abstract Quantizer.
#include <istream>

#include "tulvo/encoding.hpp"
#include "tulvo/quant.hpp"

namespace tulvo::quant {

std::shared_ptr<const Quantizer> train(const QuantParams& params, Metric metric,
                                       std::uint16_t dimension, std::span<const float> data,
                                       std::size_t n) {
  validate(params, dimension);
  if (params.codec == CodecId::none) {
    throw ConfigError("cannot train a quantizer with codec none");
  }
  if (n == 0) throw ConfigError("quantizer training requires at least one vector");
  // n > size / d is n * d > size without the product (which could wrap);
  // validation has ruled out a zero dimension.
  if (n > data.size() / dimension) {
    throw InvalidVector("training data is smaller than n * dimension");
  }
  if (params.codec == CodecId::sq8) return ScalarQuantizer::train(metric, dimension, data, n);
  if (params.codec != CodecId::pq && params.codec != CodecId::opq) {
    // Out-of-range enumeration values pass validation's pq checks but name
    // no codec; refuse them like codec none rather than train pq.
    throw ConfigError("unknown quantization codec name");
  }
  const std::uint32_t m = choose_pq_dim(dimension, params.pq_dim);
  const std::uint32_t iterations = params.train_iters == 0 ? 1 : params.train_iters;
  std::uint32_t rotation_iterations = 0;
  if (params.codec == CodecId::opq) {
    rotation_iterations = params.opq_iters == 0 ? 1 : params.opq_iters;
  }
  return ProductQuantizer::train(metric, dimension, m, params.pq_bits, iterations,
                                 rotation_iterations, data, n);
}

std::shared_ptr<const Quantizer> load(std::istream& in) {
  const std::uint8_t tag = tulvo::detail::get_u8(in);
  if (in.fail()) throw StorageError("truncated quantizer");
  switch (static_cast<CodecId>(tag)) {
    case CodecId::pq:
    case CodecId::opq:
      return ProductQuantizer::deserialize(in, static_cast<CodecId>(tag));
    case CodecId::sq8:
      return ScalarQuantizer::deserialize(in);
    default:
      throw StorageError("unknown quantizer codec tag");
  }
}

}  // namespace tulvo::quant

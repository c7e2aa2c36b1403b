// Serialized quantizer: quant::load either refuses it with StorageError or
// builds a quantizer whose every operation is safe at its own dimension and
// code width.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tulvo/quant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size),
                        std::ios::binary);
  std::shared_ptr<const tulvo::quant::Quantizer> q;
  try {
    q = tulvo::quant::load(in);
  } catch (const tulvo::StorageError&) {
    return 0;
  }
  if (!q) return 0;
  std::vector<float> vector(q->dimension());
  for (std::size_t i = 0; i < vector.size(); ++i) vector[i] = static_cast<float>(i % 5) - 2.f;
  std::vector<std::uint8_t> code(q->code_bytes());
  q->encode(vector, code);
  if (q->is_valid_code(code)) {
    std::vector<float> out(q->dimension());
    q->decode(code, out);
    const std::vector<float> table = q->make_lut(vector);
    (void)q->lut_distance(table, code);
  }
  std::ostringstream again(std::ios::binary);
  q->serialize(again);
  return 0;
}

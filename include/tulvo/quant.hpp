// Vector quantization: codec names, parameter validation, the automatic
// subspace count, code widths, the abstract codec `quant::Quantizer` and the
// header that opens every serialized quantizer; the product quantizer (pq,
// opq) and the 8-bit scalar quantizer (sq8) with their deterministic training
// numerics (quant::detail); quant::train and quant::load, which build either
// behind the abstract interface.
//
// Thread safety: a Quantizer is immutable once constructed; any number of
// threads may call its const operations at once. The free functions are pure
// and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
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
  // True when `code` holds at least code_bytes() bytes and every byte names
  // an entry of its table. Codes that arrive from files or the log are checked
  // with this once, where they enter; lut_distance itself stays unchecked.
  virtual bool is_valid_code(std::span<const std::uint8_t> code) const {
    return code.size() >= code_bytes();
  }
  // out[i] = lut_distance(table, codes[i]) for i < count, bit for bit: codecs
  // run several codes' sums side by side, each in its own order. Each
  // codes[i] points at code_bytes() bytes; unchecked like lut_distance.
  virtual void lut_distance_batch(std::span<const float> table,
                                  const std::uint8_t* const* codes, std::size_t count,
                                  float* out) const {
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = lut_distance(table, std::span<const std::uint8_t>(codes[i], code_bytes()));
    }
  }
  // Scoring a few codes against one vector without building its whole table
  // (graph construction weighs each candidate against a handful of codes).
  // partial_lut_distance_batch(make_partial_lut(v), codes, count, out) gives
  // out[i] = lut_distance(make_lut(v), codes[i]) bit for bit: it computes only
  // the entries the codes pick, each as make_lut computes it, and sums them in
  // the same order. The defaults build the whole table.
  virtual std::vector<float> make_partial_lut(std::span<const float> vector) const {
    return make_lut(vector);
  }
  virtual void partial_lut_distance_batch(std::span<const float> partial,
                                          const std::uint8_t* const* codes, std::size_t count,
                                          float* out) const {
    lut_distance_batch(partial, codes, count, out);
  }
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

// ---------------------------------------------------------------- training numerics
//
// Deterministic routines behind the product quantizer. All arithmetic is in
// 32-bit floats with a fixed order: a "running block sum" takes whole blocks
// of four rounded terms and adds them one after another to the running sum,
// then adds the remaining terms with std::fma; "fused accumulation" updates a
// target with std::fma over the source index in increasing order. Callers
// guarantee every span's size; nothing here checks them or throws.
namespace detail {

// Running block sums over x.size() elements (squared difference / product).
float squared_distance_blocked(std::span<const float> x, std::span<const float> c) noexcept;
float dot_blocked(std::span<const float> a, std::span<const float> b) noexcept;

// dst[t] = fma(coeff, src[t], dst[t]) for t < n: the fused accumulation step
// of the matrix routines. Runs the fastest variant this processor has; every
// variant rounds each element once, so all agree bit for bit.
void fused_axpy(float coeff, const float* src, float* dst, std::size_t n) noexcept;
struct FusedAxpyVariant {
  const char* name;
  void (*fn)(float coeff, const float* src, float* dst, std::size_t n) noexcept;
};
// "portable" first, then every faster variant this machine can run.
std::vector<FusedAxpyVariant> fused_axpy_variants();

// False when any element is NaN or infinite.
bool all_finite(std::span<const float> values) noexcept;
// Gram-Schmidt with two passes per row; a row left without a usable norm is
// replaced by the first unit vector that has one after the earlier rows.
void orthonormalize_rows(std::span<float> matrix, std::size_t d);
// A * B for d x d row-major matrices; zero entries of A are skipped.
std::vector<float> multiply_matrices(std::span<const float> a, std::span<const float> b,
                                     std::size_t d);
std::vector<float> identity_matrix(std::size_t d);
// y = M x (running block sum per row).
void apply_matrix(std::span<const float> matrix, std::span<const float> x, std::span<float> y,
                  std::size_t d) noexcept;
// The columns of M as rows (M transposed), for apply_matrix_columns.
std::vector<float> transpose_matrix(std::span<const float> matrix, std::size_t d);
// y = M x from M's columns, equal to apply_matrix bit for bit: every row
// sums in apply_matrix's order, the rows side by side (vectorised).
// REQUIRES: y does not overlap x or columns.
void apply_matrix_columns(std::span<const float> columns, std::span<const float> x,
                          std::span<float> y, std::size_t d) noexcept;
// y = M^T x (fused accumulation, zero coefficients of x skipped).
void apply_matrix_transposed(std::span<const float> matrix, std::span<const float> x,
                             std::span<float> y, std::size_t d) noexcept;
// Index of the centroid nearest to x by squared distance; ties go to the lower
// index and a NaN or infinite distance never wins. REQUIRES: k <= 256.
std::uint8_t nearest_centroid(std::span<const float> x, std::span<const float> centroids,
                              std::size_t dim, std::size_t k) noexcept;
// Lloyd iterations from evenly spaced rows; empty clusters are reseeded from
// row (j mod n). Leaves `centroids` untouched when n, dim or k is 0.
// REQUIRES: k <= 256.
void kmeans(std::span<const float> data, std::size_t n, std::size_t dim, std::size_t k,
            std::uint32_t iterations, std::span<float> centroids);
// One k-means per subspace into m blocks of ksub x (d / m) floats. Does
// nothing unless n, d, m, ksub are non-zero and m divides d.
void train_pq_codebook(std::span<const float> data, std::size_t n, std::size_t d,
                       std::size_t m, std::size_t ksub, std::uint32_t iterations,
                       std::span<float> codebook);
// n x m codes, one nearest centroid per subspace.
void encode_pq(std::span<const float> vectors, std::span<const float> codebook, std::size_t n,
               std::size_t d, std::size_t m, std::size_t ksub, std::span<std::uint8_t> codes);
// The orthogonal R minimising sum |R a_i - b_i|^2 (rows a_i of A, b_i of B),
// as the orthogonal polar factor of B^T A by Newton-Schulz. Returns the
// identity when n or d is 0 or the matrix is zero, non-finite or the
// iteration produces a non-finite value.
std::vector<float> solve_procrustes(std::span<const float> a, std::span<const float> b,
                                    std::size_t n, std::size_t d);

}  // namespace detail

// ---------------------------------------------------------------- codecs

// Product quantizer, codecs pq and opq (opq when a d x d rotation is held).
// Invariants after train or deserialize: m >= 1 divides d, pq_bits in 4..8,
// codebook of d * 2^pq_bits floats, rotation empty or d * d floats, and every
// value finite.
class ProductQuantizer final : public Quantizer {
 public:
  // Takes both sequences as they are; checks nothing.
  ProductQuantizer(Metric metric, std::uint16_t dimension, std::uint32_t m, std::uint32_t pq_bits,
                   std::vector<float> codebook, std::vector<float> rotation);

  // opq_iters 0 trains pq; any other value trains opq with that many codebook
  // rounds. REQUIRES: m >= 1 divides dimension, n >= 1, data holds n * d floats.
  static std::unique_ptr<ProductQuantizer> train(Metric metric, std::uint16_t dimension,
                                                 std::uint32_t m, std::uint32_t pq_bits,
                                                 std::uint32_t train_iters,
                                                 std::uint32_t opq_iters,
                                                 std::span<const float> data, std::size_t n);
  // Reads the serialized form after its tag byte; StorageError on damage.
  static std::unique_ptr<ProductQuantizer> deserialize(std::istream& in, CodecId tag);

  CodecId codec() const override;
  std::size_t code_bytes() const override;
  std::uint16_t dimension() const override;
  Metric metric() const override;
  void encode(std::span<const float> vector, std::span<std::uint8_t> code) const override;
  void decode(std::span<const std::uint8_t> code, std::span<float> out) const override;
  std::vector<float> make_lut(std::span<const float> query) const override;
  float lut_distance(std::span<const float> table,
                     std::span<const std::uint8_t> code) const override;
  void serialize(std::ostream& out) const override;
  bool is_valid_code(std::span<const std::uint8_t> code) const override;
  void lut_distance_batch(std::span<const float> table, const std::uint8_t* const* codes,
                          std::size_t count, float* out) const override;
  // The query (rotated for opq); entries are computed per scored code.
  std::vector<float> make_partial_lut(std::span<const float> vector) const override;
  void partial_lut_distance_batch(std::span<const float> partial,
                                  const std::uint8_t* const* codes, std::size_t count,
                                  float* out) const override;

  // out = R in (or a copy of the first d floats without a rotation).
  // REQUIRES: in and out hold d floats.
  void rotate(std::span<const float> in, std::span<float> out) const;
  // out = R^T in (or a copy). REQUIRES: in and out hold d floats.
  void unrotate(std::span<const float> in, std::span<float> out) const;
  // The nearest-centroid step of encode on an already rotated vector.
  // REQUIRES: rotated holds d floats, code holds m bytes.
  void encode_rotated(std::span<const float> rotated, std::span<std::uint8_t> code) const;

  std::uint32_t pq_bits() const noexcept { return pq_bits_; }
  const std::vector<float>& codebook() const noexcept { return codebook_; }
  const std::vector<float>& rotation() const noexcept { return rotation_; }

 private:
  std::size_t ksub() const noexcept { return std::size_t{1} << pq_bits_; }
  std::size_t dsub() const noexcept { return dimension_ / code_bytes_; }
  // Entry c of subspace s of the table of an already rotated query q.
  float table_entry(std::span<const float> q, std::size_t s, std::size_t c) const noexcept;

  Metric metric_;
  std::uint16_t dimension_;
  std::uint32_t code_bytes_;
  std::uint32_t pq_bits_;
  std::vector<float> codebook_;
  std::vector<float> rotation_;
  // The rotation's columns (its transpose), which rotate() reads: the rows'
  // sums then run side by side. Empty without a rotation of d * d floats.
  std::vector<float> rotation_columns_;
  // The codebook again, component-major per subspace, for the side-by-side
  // centroid search of encode; empty when the shape above is inconsistent
  // (the constructor checks nothing), and encode then searches the codebook.
  std::vector<float> encode_lanes_;
};

// 8-bit scalar quantizer, codec sq8: level q of component i stands for
// fma(q, scales[i], mins[i]).
class ScalarQuantizer final : public Quantizer {
 public:
  // Takes both sequences as they are; checks nothing.
  ScalarQuantizer(Metric metric, std::uint16_t dimension, std::vector<float> mins,
                  std::vector<float> scales);

  // REQUIRES: n >= 1 and data holds n * dimension floats.
  static std::unique_ptr<ScalarQuantizer> train(Metric metric, std::uint16_t dimension,
                                                std::span<const float> data, std::size_t n);
  // Reads the serialized form after its tag byte; StorageError on damage.
  static std::unique_ptr<ScalarQuantizer> deserialize(std::istream& in);

  CodecId codec() const override;
  std::size_t code_bytes() const override;
  std::uint16_t dimension() const override;
  Metric metric() const override;
  void encode(std::span<const float> vector, std::span<std::uint8_t> code) const override;
  void decode(std::span<const std::uint8_t> code, std::span<float> out) const override;
  std::vector<float> make_lut(std::span<const float> query) const override;
  float lut_distance(std::span<const float> table,
                     std::span<const std::uint8_t> code) const override;
  void serialize(std::ostream& out) const override;
  void lut_distance_batch(std::span<const float> table, const std::uint8_t* const* codes,
                          std::size_t count, float* out) const override;
  // A copy of the query (sq8 has no rotation); entries are computed per scored code.
  std::vector<float> make_partial_lut(std::span<const float> vector) const override;
  void partial_lut_distance_batch(std::span<const float> partial,
                                  const std::uint8_t* const* codes, std::size_t count,
                                  float* out) const override;

  const std::vector<float>& mins() const noexcept { return mins_; }
  const std::vector<float>& scales() const noexcept { return scales_; }

 private:
  Metric metric_;
  std::uint16_t dimension_;
  std::vector<float> mins_;
  std::vector<float> scales_;
};

// ---------------------------------------------------------------- entry points

// Validates `params`, then trains the codec it names on n rows of `dimension`
// floats (extra floats are ignored). ConfigError for invalid parameters, codec
// none or n == 0; InvalidVector when data is shorter than n * dimension.
std::shared_ptr<const Quantizer> train(const QuantParams& params, Metric metric,
                                       std::uint16_t dimension, std::span<const float> data,
                                       std::size_t n);
// Reads one serialized quantizer from the current position and leaves the
// position after it. StorageError on any damage; nothing is built then.
std::shared_ptr<const Quantizer> load(std::istream& in);

}  // namespace tulvo::quant

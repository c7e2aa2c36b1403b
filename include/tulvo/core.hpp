// Core model of tulvo: the value types every layer passes around (vectors,
// metadata payloads, attachments, records, search results), record ids,
// metrics and the distance kernels, the configuration record, the error
// family and the cross-process lock file. The byte-level field encoding and
// durable file operations are in tulvo/encoding.hpp.
//
// Thread safety: every type here is a plain value; concurrent reads of one
// object are safe, concurrent writes need external synchronisation (the owning
// vault's lock). The free functions are pure, apart from RecordID::generate,
// which uses a generator private to the calling thread. A LockManager is owned
// by one database handle; its lock is bound to the open file description, so
// two managers on one path conflict even inside one process.
//
// The plain parameter records that Config embeds by value (quant::QuantParams
// and the text embedder descriptions) are declared here too, so that Config is
// complete without pulling in the codec and embedder interfaces.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tulvo {

// ---------------------------------------------------------------- errors

class TulvoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConfigError : public TulvoError {
 public:
  using TulvoError::TulvoError;
};

class StorageError : public TulvoError {
 public:
  using TulvoError::TulvoError;
};

class NotFound : public TulvoError {
 public:
  using TulvoError::TulvoError;
};

class InvalidVector : public TulvoError {
 public:
  using TulvoError::TulvoError;
};

class DimensionMismatch : public TulvoError {
 public:
  using TulvoError::TulvoError;
};

class LockConflict : public TulvoError {
 public:
  using TulvoError::TulvoError;
};

// ---------------------------------------------------------------- values

// A run-time sized, contiguous sequence of 32-bit floats. A class of its own
// (not an alias) so that overloads taking a Vector cannot be confused with
// ones taking raw float sequences.
class Vector {
 public:
  Vector() = default;
  explicit Vector(std::size_t n, float fill = 0.0f) : values_(n, fill) {}
  Vector(std::initializer_list<float> init) : values_(init) {}
  explicit Vector(std::vector<float> values) : values_(std::move(values)) {}
  explicit Vector(std::span<const float> values)
      : values_(values.begin(), values.end()) {}

  std::size_t size() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.empty(); }
  float& operator[](std::size_t i) noexcept { return values_[i]; }
  float operator[](std::size_t i) const noexcept { return values_[i]; }
  float* data() noexcept { return values_.data(); }
  const float* data() const noexcept { return values_.data(); }
  std::span<const float> view() const noexcept { return values_; }
  std::span<float> mutable_view() noexcept { return values_; }
  const std::vector<float>& values() const& noexcept { return values_; }
  std::vector<float> release() && noexcept { return std::move(values_); }
  auto begin() const noexcept { return values_.begin(); }
  auto end() const noexcept { return values_.end(); }

  friend bool operator==(const Vector&, const Vector&) = default;

 private:
  std::vector<float> values_;
};

// Alternative order is the type tag written to every file and log record:
// 0 integer, 1 double, 2 boolean, 3 string.
using PayloadValue = std::variant<std::int64_t, double, bool, std::string>;

// std::less<std::string> compares by char_traits<char>, which orders as
// unsigned bytes, so keys iterate (and serialise) bytewise.
using Payload = std::map<std::string, PayloadValue>;

struct DocumentAttachment {
  std::string text;
  std::string uri;
  std::string mime_type = "text/plain";
  friend bool operator==(const DocumentAttachment&,
                         const DocumentAttachment&) = default;
};

struct ChunkInfo {
  std::string document_key;
  std::uint32_t ordinal = 0;
  std::uint32_t char_start = 0;
  std::uint32_t char_end = 0;
  friend bool operator==(const ChunkInfo&, const ChunkInfo&) = default;
};

struct EmbeddingLineage {
  std::string provider;
  std::string model;
  std::string revision;
  Payload attributes;
  friend bool operator==(const EmbeddingLineage&,
                         const EmbeddingLineage&) = default;
};

namespace quant {
// One byte: it is the codec tag of stored records, log records and
// serialized quantizers.
enum class CodecId : std::uint8_t { none = 0, pq = 1, opq = 2, sq8 = 3 };
}  // namespace quant

// ---------------------------------------------------------------- ids

// 16 raw bytes ordered bytewise (byte 0 most significant). Generated ids
// follow the UUID version 7 layout so they sort by creation millisecond.
struct RecordID {
  std::array<std::uint8_t, 16> bytes{};

  static RecordID generate();
  // Hyphens anywhere are ignored; exactly 32 hex digits of either case.
  static RecordID from_string(const std::string& text);
  // 36 characters, lower-case, groups of 8-4-4-4-12.
  std::string to_string() const;
  // The same characters written to out[0 .. kTextLength), for callers that
  // build the text in a buffer of their own.
  static constexpr std::size_t kTextLength = 36;
  void write_text(char* out) const noexcept;

  friend bool operator==(const RecordID&, const RecordID&) = default;
  friend std::strong_ordering operator<=>(const RecordID& a,
                                          const RecordID& b) = default;
};

// 64-bit FNV-1a over the 16 bytes with this project's offset basis; stored
// graph layouts and hashed containers depend on exactly these constants.
inline constexpr std::uint64_t kFnvOffsetBasis = 0x14650fb0739d0383ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

inline std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes,
                              std::uint64_t h = kFnvOffsetBasis) noexcept {
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= kFnvPrime;
  }
  return h;
}

struct RecordIDHash {
  std::size_t operator()(const RecordID& id) const noexcept {
    return static_cast<std::size_t>(fnv1a_64(id.bytes));
  }
};

// Next output of the calling thread's MT19937-64, seeded on first use in that
// thread with detail::entropy_seed().
std::uint64_t next_random_u64();

namespace detail {
// Clock nanoseconds XOR two draws of the random device (if it works) XOR the
// hash of the calling thread's id.
std::uint64_t entropy_seed();
}  // namespace detail

// ---------------------------------------------------------------- metrics

enum class Metric : std::int32_t { cosine = 0, euclidean = 1, dot_product = 2 };

// Ordering-normalised: smaller is nearer under every metric. Reads a.size()
// elements of b; the caller guarantees b is at least that long.
float distance(Metric metric, std::span<const float> a,
               std::span<const float> b) noexcept;
bool requires_normalization(Metric metric) noexcept;

// The 32-bit Euclidean length: the squares summed in index order, one fused
// multiply-add each (s = fma(x, x, s) from 0), then the 32-bit square root.
// Infinite when the sum overflows, 0 when every square underflows.
float l2_norm(std::span<const float> v) noexcept;

// Scales `v` to unit length in place: every component divided by l2_norm(v),
// a true division each. A zero vector stays as it is (zeros keep their sign).
// A finite nonzero vector whose sum of squares overflows to infinity or
// lies below 2^-100 (where rounding in the subnormal range may have cost it
// bits) is first divided by its largest magnitude and then scaled the same
// way, so that it still comes out of unit length; every other vector gets
// exactly the plain division's bits. NaN or infinite components take the
// plain division (NaN and zeros come out).
void normalize_in_place(std::span<float> v) noexcept;
std::string_view to_string(Metric metric) noexcept;
Metric metric_from_string(std::string_view name);

// The two kernels in their fixed order: four lanes over whole blocks of four
// (product and sum rounded separately), lanes folded as (L0+L1)+(L2+L3), then
// the remaining elements through std::fma in increasing index order.
float dot_kernel(const float* a, const float* b, std::size_t n) noexcept;
float l2sq_kernel(const float* a, const float* b, std::size_t n) noexcept;

// Batched forms: one query against `count` rows of n floats. out[i] is
// bit-identical to the single-pair kernel on (query, rows[i]); speed comes
// from running several rows' sums side by side, never from reordering one.
void dot_kernel_batch(const float* query, const float* const* rows,
                      std::size_t count, std::size_t n, float* out) noexcept;
void l2sq_kernel_batch(const float* query, const float* const* rows,
                       std::size_t count, std::size_t n, float* out) noexcept;
// Rows stored contiguously, `stride` floats apart.
void dot_kernel_strided(const float* query, const float* rows,
                        std::size_t stride, std::size_t count, std::size_t n,
                        float* out) noexcept;
void l2sq_kernel_strided(const float* query, const float* rows,
                         std::size_t stride, std::size_t count, std::size_t n,
                         float* out) noexcept;

using KernelFn = float (*)(const float*, const float*, std::size_t) noexcept;
using BatchKernelFn = void (*)(const float*, const float* const*, std::size_t,
                               std::size_t, float*) noexcept;
using StridedKernelFn = void (*)(const float*, const float*, std::size_t,
                                 std::size_t, std::size_t, float*) noexcept;

// Entry 0 the dot product, entry 1 the squared distance. Filled once, on first
// use, and read without a lock afterwards; the single place where faster
// kernels with identical results would be chosen.
struct KernelTable {
  std::array<KernelFn, 2> single;
  std::array<BatchKernelFn, 2> batch;
  std::array<StridedKernelFn, 2> strided;
};
const KernelTable& kernel_table() noexcept;

namespace detail {
// The plain scalar twins that every SIMD variant must match bit for bit, and
// every variant this machine can run (for tests and benchmarks).
float dot_kernel_scalar(const float* a, const float* b, std::size_t n) noexcept;
float l2sq_kernel_scalar(const float* a, const float* b, std::size_t n) noexcept;
struct KernelVariant {
  const char* name;
  KernelTable table;
};
std::vector<KernelVariant> kernel_variants();
}  // namespace detail

// The kernel table entry a metric's distance is computed with: the squared
// distance for euclidean, the dot product for every other metric.
inline std::size_t kernel_index(Metric metric) noexcept {
  return metric == Metric::euclidean ? 1 : 0;
}
// The finishing step of `distance` applied to a raw kernel result: 1 - dot
// for cosine, sqrt for euclidean, -dot for dot product, 0 otherwise.
float finish_distance(Metric metric, float raw) noexcept;

// Distances of one query to several rows, identical to calling `distance`
// on each row.
void distance_batch(Metric metric, std::span<const float> query,
                    const float* const* rows, std::size_t count,
                    float* out) noexcept;
void distance_strided(Metric metric, std::span<const float> query,
                      const float* rows, std::size_t stride, std::size_t count,
                      float* out) noexcept;

// ---------------------------------------------------------------- records

// The stored record: either floats (code empty, codec none) or, in a
// quantized vault, only the code of the quantizer's width.
struct Record {
  RecordID id;
  std::vector<float> vector;
  Payload data;
  std::optional<DocumentAttachment> document;
  std::optional<ChunkInfo> chunk;
  std::optional<EmbeddingLineage> lineage;
  std::vector<std::uint8_t> code;
  quant::CodecId codec = quant::CodecId::none;
  friend bool operator==(const Record&, const Record&) = default;
};

struct SearchResult {
  RecordID id;
  float distance = 0.0f;
  Payload data;
  std::optional<DocumentAttachment> document;
  std::optional<ChunkInfo> chunk;
  std::optional<EmbeddingLineage> lineage;
  quant::CodecId codec = quant::CodecId::none;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// ---------------------------------------------------------------- quantization parameters

namespace quant {
class Quantizer;

struct QuantParams {
  CodecId codec = CodecId::none;
  std::uint32_t pq_dim = 0;  // 0 chooses the subspace count automatically
  std::uint32_t pq_bits = 8;
  std::uint32_t train_iters = 10;
  std::uint32_t opq_iters = 4;
  friend bool operator==(const QuantParams&, const QuantParams&) = default;
};
}  // namespace quant

// ---------------------------------------------------------------- embedder descriptions

class TextEmbedderPort;

enum class TextEmbedderKind : std::int32_t { external = 0, local_builtin = 1 };

struct TextEmbedderInfo {
  TextEmbedderKind kind = TextEmbedderKind::external;
  std::string provider;
  std::string model;
  std::string revision;
  std::string backend;
  std::uint16_t dimension = 0;
  std::string fingerprint;
  std::string storage_path;
  bool rehydratable = false;
  bool loaded = false;
  bool auto_attached = false;
  friend bool operator==(const TextEmbedderInfo&,
                         const TextEmbedderInfo&) = default;
};

struct LocalTextEmbedderOptions {
  std::string model = "default";
  std::string revision = "v1";
  std::string storage_path;
  std::uint16_t dimension = 0;  // 0 takes the database dimension
  friend bool operator==(const LocalTextEmbedderOptions&,
                         const LocalTextEmbedderOptions&) = default;
};

// ---------------------------------------------------------------- configuration

// Any value other than graph builds an exact index.
enum class IndexType : std::int32_t { graph = 0, exact = 1 };

// paranoid and standard behave alike: the log flushes after every append.
enum class Durability : std::int32_t {
  paranoid = 0,
  standard = 1,
  relaxed = 2,
  ephemeral = 3
};

enum class AccessMode : std::int32_t { read_write = 0, read_only = 1 };

struct GraphParams {
  std::size_t max_connections = 16;
  std::size_t ef_construction = 200;
  std::size_t ef_search = 50;
  float compaction_ratio = 0.2f;  // 0 disables automatic compaction
  friend bool operator==(const GraphParams&, const GraphParams&) = default;
};

// Everything fixed when a database is opened. Copies share the quantizer and
// the runtime text embedder (shared pointers) and duplicate everything else.
struct Config {
  std::uint16_t dimension = 0;  // 0: take it from the existing database
  Metric metric = Metric::cosine;
  IndexType index = IndexType::graph;
  GraphParams graph_params;
  quant::QuantParams quantization;
  std::shared_ptr<const quant::Quantizer> quantizer;
  Durability durability = Durability::standard;
  AccessMode access_mode = AccessMode::read_write;
  bool segmented_storage = true;
  bool metadata_acceleration = true;
  bool auto_text_embedder = true;
  std::shared_ptr<TextEmbedderPort> text_embedder;
  std::optional<LocalTextEmbedderOptions> local_text_embedder;
  std::optional<TextEmbedderInfo> text_embedder_info;

  bool has_quantization() const noexcept {
    return quantization.codec != quant::CodecId::none;
  }

  void attach_runtime_text_embedder(std::shared_ptr<TextEmbedderPort> embedder,
                                    std::optional<TextEmbedderInfo> info);
};

// ---------------------------------------------------------------- lock file

enum class LockMode : std::int32_t { exclusive = 0, shared = 1 };

// Holds a non-blocking flock on `path` (created 0644 if absent, opened
// close-on-exec, never through a symbolic link at the name: StorageError
// "cannot open lock file: <path>") for as long as it lives. Movable, not
// copyable; a moved-from manager holds nothing. A copy inherited by a forked
// child only closes its descriptor and never unlocks: the lock belongs to the
// open file description it shares with the parent.
class LockManager {
 public:
  LockManager(const std::string& path, LockMode mode);
  LockManager(LockManager&& other) noexcept;
  LockManager& operator=(LockManager&& other) noexcept;
  LockManager(const LockManager&) = delete;
  LockManager& operator=(const LockManager&) = delete;
  ~LockManager();

  int fd() const noexcept { return fd_; }
  LockMode mode() const noexcept { return mode_; }

 private:
  void release() noexcept;

  int fd_ = -1;
  LockMode mode_ = LockMode::exclusive;
  long owner_pid_ = 0;  // the process that took the lock
};

}  // namespace tulvo

template <>
struct std::hash<tulvo::RecordID> {
  std::size_t operator()(const tulvo::RecordID& id) const noexcept {
    return tulvo::RecordIDHash{}(id);
  }
};

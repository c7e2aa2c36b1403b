// Distance kernels. Every variant reproduces one rounding order exactly:
// lane j of a row sums the terms of elements 4k+j in increasing k, with the
// product and the addition rounded separately; the lanes fold as
// (L0 + L1) + (L2 + L3); the last n mod 4 elements go through std::fma in
// index order. SIMD variants gain speed only by running several rows' lanes
// side by side, so every row's result is bit-identical to the scalar twin.
#include <cpuid.h>
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tulvo/core.hpp"

namespace tulvo {
namespace {

struct DotOp {
  static float term(float a, float b) noexcept { return a * b; }
  static float tail(float a, float b, float s) noexcept { return std::fma(a, b, s); }
  static __m128 term4(__m128 a, __m128 b) noexcept { return _mm_mul_ps(a, b); }
  __attribute__((target("avx"))) static __m256 term8(__m256 a, __m256 b) noexcept {
    return _mm256_mul_ps(a, b);
  }
  __attribute__((target("avx512f"))) static __m512 term16(__m512 a, __m512 b) noexcept {
    return _mm512_mul_ps(a, b);
  }
};

struct L2Op {
  static float term(float a, float b) noexcept {
    const float d = a - b;
    return d * d;
  }
  static float tail(float a, float b, float s) noexcept {
    const float d = a - b;
    return std::fma(d, d, s);
  }
  static __m128 term4(__m128 a, __m128 b) noexcept {
    const __m128 d = _mm_sub_ps(a, b);
    return _mm_mul_ps(d, d);
  }
  __attribute__((target("avx"))) static __m256 term8(__m256 a, __m256 b) noexcept {
    const __m256 d = _mm256_sub_ps(a, b);
    return _mm256_mul_ps(d, d);
  }
  __attribute__((target("avx512f"))) static __m512 term16(__m512 a, __m512 b) noexcept {
    const __m512 d = _mm512_sub_ps(a, b);
    return _mm512_mul_ps(d, d);
  }
};

template <class Op>
float tail_sum(float s, const float* a, const float* b, std::size_t n) noexcept {
  for (std::size_t i = n & ~std::size_t{3}; i < n; ++i) s = Op::tail(a[i], b[i], s);
  return s;
}

template <class Op>
float scalar_kernel(const float* a, const float* b, std::size_t n) noexcept {
  const std::size_t blocks = n / 4;
  float s = 0.0f;
  if (blocks != 0) {
    float l0 = 0.0f, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
    for (std::size_t k = 0; k < blocks; ++k) {
      const float* pa = a + 4 * k;
      const float* pb = b + 4 * k;
      l0 = l0 + Op::term(pa[0], pb[0]);
      l1 = l1 + Op::term(pa[1], pb[1]);
      l2 = l2 + Op::term(pa[2], pb[2]);
      l3 = l3 + Op::term(pa[3], pb[3]);
    }
    s = (l0 + l1) + (l2 + l3);
  }
  return tail_sum<Op>(s, a, b, n);
}

// Folds one row's four lane accumulators and adds the fused tail.
template <class Op>
float finish_row(__m128 lanes, std::size_t blocks, const float* q, const float* row,
                 std::size_t n) noexcept {
  float s = 0.0f;
  if (blocks != 0) {
    alignas(16) float l[4];
    _mm_store_ps(l, lanes);
    s = (l[0] + l[1]) + (l[2] + l[3]);
  }
  return tail_sum<Op>(s, q, row, n);
}

template <class Op>
float sse_kernel(const float* a, const float* b, std::size_t n) noexcept {
  const std::size_t blocks = n / 4;
  __m128 acc = _mm_setzero_ps();
  for (std::size_t k = 0; k < blocks; ++k)
    acc = _mm_add_ps(acc, Op::term4(_mm_loadu_ps(a + 4 * k), _mm_loadu_ps(b + 4 * k)));
  return finish_row<Op>(acc, blocks, a, b, n);
}

template <class Op>
void scalar_batch(const float* q, const float* const* rows, std::size_t count,
                  std::size_t n, float* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = scalar_kernel<Op>(q, rows[i], n);
}

// Four rows at a time, one 128-bit accumulator (the four lanes) per row.
template <class Op>
void sse_batch(const float* q, const float* const* rows, std::size_t count,
               std::size_t n, float* out) noexcept {
  const std::size_t blocks = n / 4;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const float* r0 = rows[i];
    const float* r1 = rows[i + 1];
    const float* r2 = rows[i + 2];
    const float* r3 = rows[i + 3];
    if (i + 8 <= count) {
      for (std::size_t j = 4; j < 8; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(rows[i + j]), _MM_HINT_T0);
    }
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
    __m128 a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
    for (std::size_t k = 0; k < blocks; ++k) {
      const __m128 qv = _mm_loadu_ps(q + 4 * k);
      a0 = _mm_add_ps(a0, Op::term4(qv, _mm_loadu_ps(r0 + 4 * k)));
      a1 = _mm_add_ps(a1, Op::term4(qv, _mm_loadu_ps(r1 + 4 * k)));
      a2 = _mm_add_ps(a2, Op::term4(qv, _mm_loadu_ps(r2 + 4 * k)));
      a3 = _mm_add_ps(a3, Op::term4(qv, _mm_loadu_ps(r3 + 4 * k)));
    }
    out[i] = finish_row<Op>(a0, blocks, q, r0, n);
    out[i + 1] = finish_row<Op>(a1, blocks, q, r1, n);
    out[i + 2] = finish_row<Op>(a2, blocks, q, r2, n);
    out[i + 3] = finish_row<Op>(a3, blocks, q, r3, n);
  }
  for (; i < count; ++i) out[i] = sse_kernel<Op>(q, rows[i], n);
}

__attribute__((target("avx"))) inline __m256 load_pair(const float* lo, const float* hi) noexcept {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// Two consecutive blocks of two rows' terms: the query's two blocks against
// each row's (one 256-bit load a row), swapped into block k of both rows and
// then block k + 1 of both, added in that order so each lane keeps its order.
template <class Op>
__attribute__((target("avx"), always_inline)) inline __m256 pair_step(
    __m256 acc, __m256 qv, const float* r0, const float* r1) noexcept {
  const __m256 p0 = Op::term8(qv, _mm256_loadu_ps(r0));
  const __m256 p1 = Op::term8(qv, _mm256_loadu_ps(r1));
  acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(p0, p1, 0x20));
  return _mm256_add_ps(acc, _mm256_permute2f128_ps(p0, p1, 0x31));
}

// 2P rows side by side: each 256-bit accumulator holds the four lanes of two
// rows (one per half). Blocks go two at a time (pair_step: half the loads
// and inserts of taking each block's halves apart), an odd last one against
// the query block repeated in both halves.
template <class Op, int P>
__attribute__((target("avx"), always_inline)) inline void avx_pairs(
    const float* q, const float* const* r, std::size_t n, float* out) noexcept {
  const std::size_t blocks = n / 4;
  __m256 acc[P];
  for (int p = 0; p < P; ++p) acc[p] = _mm256_setzero_ps();
  std::size_t k = 0;
  for (; k + 2 <= blocks; k += 2) {
    const std::size_t o = 4 * k;
    const __m256 qv = _mm256_loadu_ps(q + o);
    for (int p = 0; p < P; ++p) acc[p] = pair_step<Op>(acc[p], qv, r[2 * p] + o, r[2 * p + 1] + o);
  }
  if (k < blocks) {
    const std::size_t o = 4 * k;
    const __m256 qv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + o));
    for (int p = 0; p < P; ++p)
      acc[p] = _mm256_add_ps(acc[p], Op::term8(qv, load_pair(r[2 * p] + o, r[2 * p + 1] + o)));
  }
  for (int p = 0; p < P; ++p) {
    out[2 * p] = finish_row<Op>(_mm256_castps256_ps128(acc[p]), blocks, q, r[2 * p], n);
    out[2 * p + 1] = finish_row<Op>(_mm256_extractf128_ps(acc[p], 1), blocks, q, r[2 * p + 1], n);
  }
}

// Eight rows at a time, then four, then the last one to three singly.
template <class Op>
__attribute__((target("avx"))) void avx_batch(const float* q, const float* const* rows,
                                              std::size_t count, std::size_t n,
                                              float* out) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    if (i + 16 <= count) {
      for (std::size_t j = 8; j < 16; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(rows[i + j]), _MM_HINT_T0);
    }
    avx_pairs<Op, 4>(q, rows + i, n, out + i);
  }
  if (i + 4 <= count) {
    avx_pairs<Op, 2>(q, rows + i, n, out + i);
    i += 4;
  }
  for (; i < count; ++i) out[i] = sse_kernel<Op>(q, rows[i], n);
}

// g++ 12 reports the unmasked shuffle intrinsic's undefined source register
// as maybe uninitialized; with an all-ones mask the zero-masked form is the
// same instruction.
template <int Imm>
__attribute__((target("avx512f"), always_inline)) inline __m512 shuffle_blocks(__m512 a,
                                                                              __m512 b) noexcept {
  return _mm512_maskz_shuffle_f32x4(0xFFFF, a, b, Imm);
}

// Four rows side by side in one 512-bit accumulator: 128-bit position p holds
// the four lanes of row p. Each row's next 16 floats give four consecutive
// blocks; after the transpose, block k of all four rows sits in one register,
// and the blocks are added in increasing k, so every lane keeps its order.
template <class Op>
__attribute__((target("avx512f"), always_inline)) inline __m512 quad_step(
    __m512 acc, const float* const* r, __m512 qv, std::size_t o) noexcept {
  const __m512 p0 = Op::term16(qv, _mm512_loadu_ps(r[0] + o));
  const __m512 p1 = Op::term16(qv, _mm512_loadu_ps(r[1] + o));
  const __m512 p2 = Op::term16(qv, _mm512_loadu_ps(r[2] + o));
  const __m512 p3 = Op::term16(qv, _mm512_loadu_ps(r[3] + o));
  // lo01 = {p0.b0, p0.b1, p1.b0, p1.b1}, hi01 = {p0.b2, p0.b3, p1.b2, p1.b3}, ...
  const __m512 lo01 = shuffle_blocks<_MM_SHUFFLE(1, 0, 1, 0)>(p0, p1);
  const __m512 hi01 = shuffle_blocks<_MM_SHUFFLE(3, 2, 3, 2)>(p0, p1);
  const __m512 lo23 = shuffle_blocks<_MM_SHUFFLE(1, 0, 1, 0)>(p2, p3);
  const __m512 hi23 = shuffle_blocks<_MM_SHUFFLE(3, 2, 3, 2)>(p2, p3);
  // {p0.bk, p1.bk, p2.bk, p3.bk} for k = 0, 1, 2, 3, in that order.
  acc = _mm512_add_ps(acc, shuffle_blocks<_MM_SHUFFLE(2, 0, 2, 0)>(lo01, lo23));
  acc = _mm512_add_ps(acc, shuffle_blocks<_MM_SHUFFLE(3, 1, 3, 1)>(lo01, lo23));
  acc = _mm512_add_ps(acc, shuffle_blocks<_MM_SHUFFLE(2, 0, 2, 0)>(hi01, hi23));
  return _mm512_add_ps(acc, shuffle_blocks<_MM_SHUFFLE(3, 1, 3, 1)>(hi01, hi23));
}

// Blocks [from, to) of four rows, one 128-bit accumulator per row.
template <class Op>
inline void quad_blocks(__m128* lanes, const float* const* r, const float* q, std::size_t from,
                        std::size_t to) noexcept {
  for (std::size_t k = from; k < to; ++k) {
    const __m128 qv = _mm_loadu_ps(q + 4 * k);
    for (int p = 0; p < 4; ++p)
      lanes[p] = _mm_add_ps(lanes[p], Op::term4(qv, _mm_loadu_ps(r[p] + 4 * k)));
  }
}

// The blocks past the last whole 16 floats, in the same per-lane order, then
// each row's fold and fused tail.
template <class Op>
__attribute__((target("avx512f"), always_inline)) inline void quad_finish(
    __m512 acc, const float* const* r, const float* q, std::size_t from_block,
    std::size_t n, float* out) noexcept {
  const std::size_t blocks = n / 4;
  alignas(64) float rowwise[16];
  _mm512_store_ps(rowwise, acc);
  __m128 lanes[4];
  for (int p = 0; p < 4; ++p) lanes[p] = _mm_load_ps(rowwise + 4 * p);
  quad_blocks<Op>(lanes, r, q, from_block, blocks);
  for (int p = 0; p < 4; ++p) out[p] = finish_row<Op>(lanes[p], blocks, q, r[p], n);
}

// The first `lead` blocks of four rows through 128-bit sums, gathered into
// one accumulator (position p: row p), for the 512-bit steps to go on from.
template <class Op>
__attribute__((target("avx512f"), always_inline)) inline __m512 quad_lead(
    const float* const* r, const float* q, std::size_t lead) noexcept {
  __m128 lanes[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  quad_blocks<Op>(lanes, r, q, 0, lead);
  __m512 acc = _mm512_insertf32x4(_mm512_setzero_ps(), lanes[0], 0);
  acc = _mm512_insertf32x4(acc, lanes[1], 1);
  acc = _mm512_insertf32x4(acc, lanes[2], 2);
  return _mm512_insertf32x4(acc, lanes[3], 3);
}

// Blocks to take one at a time before every row of the group reaches a
// 64-byte boundary, so that no 512-bit load splits a cache line; zero when
// the rows are aligned (the indexes' row stores) or do not share an offset.
inline std::size_t lead_blocks(const float* const* rows, std::size_t count,
                               std::size_t blocks) noexcept {
  const auto offset = reinterpret_cast<std::uintptr_t>(rows[0]) & 63;
  if (offset == 0 || offset % 16 != 0) return 0;
  for (std::size_t j = 1; j < count; ++j)
    if ((reinterpret_cast<std::uintptr_t>(rows[j]) & 63) != offset) return 0;
  const std::size_t lead = (64 - offset) / 16;
  return lead < blocks ? lead : blocks;
}

// G four-row groups over rows[0, 4G), side by side: independent add chains
// hide the add latency.
template <class Op, int G>
__attribute__((target("avx512f"))) void avx512_groups(const float* q, const float* const* rows,
                                                     std::size_t n, float* out) noexcept {
  const std::size_t blocks = n / 4;
  const std::size_t lead = lead_blocks(rows, 4 * G, blocks);
  const std::size_t wide = (blocks - lead) / 4;
  __m512 acc[G];
  for (int j = 0; j < G; ++j)
    acc[j] = lead == 0 ? _mm512_setzero_ps() : quad_lead<Op>(rows + 4 * j, q, lead);
  for (std::size_t w = 0; w < wide; ++w) {
    const std::size_t o = 4 * lead + 16 * w;
    const __m512 qv = _mm512_loadu_ps(q + o);
    for (int j = 0; j < G; ++j) acc[j] = quad_step<Op>(acc[j], rows + 4 * j, qv, o);
  }
  for (int j = 0; j < G; ++j)
    quad_finish<Op>(acc[j], rows + 4 * j, q, lead + 4 * wide, n, out + 4 * j);
}

// Sixteen rows at a time while they last (four chains), then eight, then
// four; the last one to three rows one at a time.
template <class Op>
__attribute__((target("avx512f"))) void avx512_batch(const float* q, const float* const* rows,
                                                    std::size_t count, std::size_t n,
                                                    float* out) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const std::size_t ahead = count - (i + 16) < 16 ? count - (i + 16) : 16;
    for (std::size_t j = 0; j < ahead; ++j)
      _mm_prefetch(reinterpret_cast<const char*>(rows[i + 16 + j]), _MM_HINT_T0);
    avx512_groups<Op, 4>(q, rows + i, n, out + i);
  }
  if (i + 8 <= count) {
    avx512_groups<Op, 2>(q, rows + i, n, out + i);
    i += 8;
  }
  if (i + 4 <= count) {
    avx512_groups<Op, 1>(q, rows + i, n, out + i);
    i += 4;
  }
  for (; i < count; ++i) out[i] = sse_kernel<Op>(q, rows[i], n);
}

// Contiguous rows: gather row pointers a chunk at a time and reuse the
// pointer form, so both shapes share one arithmetic.
template <BatchKernelFn Batch>
void strided(const float* q, const float* rows, std::size_t stride, std::size_t count,
             std::size_t n, float* out) noexcept {
  constexpr std::size_t kChunk = 64;
  const float* ptrs[kChunk];
  for (std::size_t start = 0; start < count; start += kChunk) {
    const std::size_t m = count - start < kChunk ? count - start : kChunk;
    for (std::size_t j = 0; j < m; ++j) ptrs[j] = rows + (start + j) * stride;
    Batch(q, ptrs, m, n, out + start);
  }
}

enum class Isa { sse, avx, avx512 };

KernelTable make_table(Isa isa) noexcept {
  KernelTable t{};
  t.single = {&sse_kernel<DotOp>, &sse_kernel<L2Op>};
  if (isa == Isa::avx512) {
    t.batch = {&avx512_batch<DotOp>, &avx512_batch<L2Op>};
    t.strided = {&strided<&avx512_batch<DotOp>>, &strided<&avx512_batch<L2Op>>};
  } else if (isa == Isa::avx) {
    t.batch = {&avx_batch<DotOp>, &avx_batch<L2Op>};
    t.strided = {&strided<&avx_batch<DotOp>>, &strided<&avx_batch<L2Op>>};
  } else {
    t.batch = {&sse_batch<DotOp>, &sse_batch<L2Op>};
    t.strided = {&strided<&sse_batch<DotOp>>, &strided<&sse_batch<L2Op>>};
  }
  return t;
}

bool cpu_has_avx() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}

// CPUID says what the processor has; XCR0 says whether the OS saves the
// state: SSE and AVX halves (bits 1-2) and the opmask and upper zmm state
// (bits 5-7). Without the latter the first zmm instruction faults.
__attribute__((target("xsave"))) bool os_saves_zmm() noexcept {
  constexpr unsigned long long kWanted = 0xE6;
  return (_xgetbv(0) & kWanted) == kWanted;
}

bool cpu_has_avx512() noexcept {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f")) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // XGETBV faults unless the OS has enabled it (OSXSAVE).
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_OSXSAVE) != 0 &&
         os_saves_zmm();
}

Isa best_isa() noexcept {
  if (cpu_has_avx512()) return Isa::avx512;
  return cpu_has_avx() ? Isa::avx : Isa::sse;
}

}  // namespace

float dot_kernel(const float* a, const float* b, std::size_t n) noexcept {
  return sse_kernel<DotOp>(a, b, n);
}

float l2sq_kernel(const float* a, const float* b, std::size_t n) noexcept {
  return sse_kernel<L2Op>(a, b, n);
}

const KernelTable& kernel_table() noexcept {
  static const KernelTable table = make_table(best_isa());
  return table;
}

void dot_kernel_batch(const float* query, const float* const* rows, std::size_t count,
                      std::size_t n, float* out) noexcept {
  kernel_table().batch[0](query, rows, count, n, out);
}

void l2sq_kernel_batch(const float* query, const float* const* rows, std::size_t count,
                       std::size_t n, float* out) noexcept {
  kernel_table().batch[1](query, rows, count, n, out);
}

void dot_kernel_strided(const float* query, const float* rows, std::size_t stride,
                        std::size_t count, std::size_t n, float* out) noexcept {
  kernel_table().strided[0](query, rows, stride, count, n, out);
}

void l2sq_kernel_strided(const float* query, const float* rows, std::size_t stride,
                         std::size_t count, std::size_t n, float* out) noexcept {
  kernel_table().strided[1](query, rows, stride, count, n, out);
}

namespace detail {

float dot_kernel_scalar(const float* a, const float* b, std::size_t n) noexcept {
  return scalar_kernel<DotOp>(a, b, n);
}

float l2sq_kernel_scalar(const float* a, const float* b, std::size_t n) noexcept {
  return scalar_kernel<L2Op>(a, b, n);
}

std::vector<KernelVariant> kernel_variants() {
  std::vector<KernelVariant> variants;
  KernelTable scalar{};
  scalar.single = {&scalar_kernel<DotOp>, &scalar_kernel<L2Op>};
  scalar.batch = {&scalar_batch<DotOp>, &scalar_batch<L2Op>};
  scalar.strided = {&strided<&scalar_batch<DotOp>>, &strided<&scalar_batch<L2Op>>};
  variants.push_back({"scalar", scalar});
  variants.push_back({"sse", make_table(Isa::sse)});
  if (cpu_has_avx()) variants.push_back({"avx", make_table(Isa::avx)});
  if (cpu_has_avx512()) variants.push_back({"avx512", make_table(Isa::avx512)});
  return variants;
}

}  // namespace detail
}  // namespace tulvo

#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "base/hardware.h"
#include "numerics/real.h"

// The innermost loops of training and prediction, on raw contiguous rows.
//
// The element-wise kernels work in blocks of eight so that g++ at -O2 (whose cheap vectoriser
// leaves a plain loop of unknown length scalar) emits packed instructions for them; where the
// processor has 256-bit vectors, rows of some length take them instead, chosen at run time.
// Each element still sees exactly the operations of the plain loop, in the same order, and no
// multiplication is fused with the addition after it, so the results are the same bit for bit.
// The pointers must not overlap.
namespace velmora {
namespace rowops {

constexpr int64_t kBlock = 8;

namespace wide {

#if defined(__x86_64__) && defined(__GNUC__)
// Shortest row worth the call to a 256-bit kernel.
constexpr int64_t kMinRow = 32;

inline bool available() {
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  return avx2;
}

// The product passes through a register the compiler cannot see into, so that it is never
// fused with the addition that follows, whatever the target and the contraction setting.
#define VELMORA_ROWOPS_OPAQUE(v) asm("" : "+x"(v))

__attribute__((target("avx2"))) inline void add(real* __restrict dst, const real* __restrict src,
                                                int64_t n) {
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    _mm256_storeu_ps(dst + j, _mm256_add_ps(_mm256_loadu_ps(dst + j), _mm256_loadu_ps(src + j)));
  }
  for (; j < n; j++) {
    dst[j] += src[j];
  }
}

__attribute__((target("avx2"))) inline void addScaled(real* __restrict dst,
                                                      const real* __restrict src, real scale,
                                                      int64_t n) {
  const __m256 s = _mm256_set1_ps(scale);
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 p = _mm256_mul_ps(s, _mm256_loadu_ps(src + j));
    VELMORA_ROWOPS_OPAQUE(p);
    _mm256_storeu_ps(dst + j, _mm256_add_ps(_mm256_loadu_ps(dst + j), p));
  }
  for (; j < n; j++) {
    real p = scale * src[j];
    VELMORA_ROWOPS_OPAQUE(p);
    dst[j] += p;
  }
}

__attribute__((target("avx2"))) inline void scale(real* __restrict dst, real factor, int64_t n) {
  const __m256 f = _mm256_set1_ps(factor);
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    _mm256_storeu_ps(dst + j, _mm256_mul_ps(_mm256_loadu_ps(dst + j), f));
  }
  for (; j < n; j++) {
    dst[j] *= factor;
  }
}

__attribute__((target("avx2"))) inline void divide(real* __restrict dst, real divisor, int64_t n) {
  const __m256 d = _mm256_set1_ps(divisor);
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    _mm256_storeu_ps(dst + j, _mm256_div_ps(_mm256_loadu_ps(dst + j), d));
  }
  for (; j < n; j++) {
    dst[j] /= divisor;
  }
}

#undef VELMORA_ROWOPS_OPAQUE

// Whether a row of n reals goes to the 256-bit kernels.
inline bool use(int64_t n) { return n >= kMinRow && available(); }
#else
inline bool use(int64_t) { return false; }
inline void add(real*, const real*, int64_t) {}
inline void addScaled(real*, const real*, real, int64_t) {}
inline void scale(real*, real, int64_t) {}
inline void divide(real*, real, int64_t) {}
#endif

}  // namespace wide

// dst[j] = src[j]; a kernel like the others, since src may be a row that training threads
// write at the same time.
inline void copy(real* __restrict dst, const real* __restrict src, int64_t n) {
  for (int64_t j = 0; j < n; j++) {
    dst[j] = src[j];
  }
}

// dst[j] += src[j]
inline void add(real* __restrict dst, const real* __restrict src, int64_t n) {
  if (wide::use(n)) {
    wide::add(dst, src, n);
    return;
  }
  int64_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    for (int64_t k = 0; k < kBlock; k++) {
      dst[j + k] += src[j + k];
    }
  }
  for (; j < n; j++) {
    dst[j] += src[j];
  }
}

// dst[j] += scale * src[j]
inline void addScaled(real* __restrict dst, const real* __restrict src, real scale, int64_t n) {
  if (wide::use(n)) {
    wide::addScaled(dst, src, scale, n);
    return;
  }
  int64_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    for (int64_t k = 0; k < kBlock; k++) {
      dst[j + k] += scale * src[j + k];
    }
  }
  for (; j < n; j++) {
    dst[j] += scale * src[j];
  }
}

// dst[j] *= scale
inline void scale(real* __restrict dst, real factor, int64_t n) {
  if (wide::use(n)) {
    wide::scale(dst, factor, n);
    return;
  }
  int64_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    for (int64_t k = 0; k < kBlock; k++) {
      dst[j + k] *= factor;
    }
  }
  for (; j < n; j++) {
    dst[j] *= factor;
  }
}

// dst[j] /= divisor (a true division, not a multiplication by the reciprocal)
inline void divide(real* __restrict dst, real divisor, int64_t n) {
  if (wide::use(n)) {
    wide::divide(dst, divisor, n);
    return;
  }
  int64_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    for (int64_t k = 0; k < kBlock; k++) {
      dst[j + k] /= divisor;
    }
  }
  for (; j < n; j++) {
    dst[j] /= divisor;
  }
}

// Sum of a[j] * b[j] with a single accumulator, j = 0 first: the order is part of the result.
inline real dot(const real* a, const real* b, int64_t n) {
  real sum = 0.0f;
  for (int64_t j = 0; j < n; j++) {
    sum += a[j] * b[j];
  }
  return sum;
}

// Most rows that dotRows() reads in one pass.
constexpr int64_t kDotRows = 8;

namespace detail {

#if defined(__SSE2__)
// Products of four consecutive elements of `a` and of each of four rows, turned so that lane k
// of c0 .. c3 holds the products of row k with elements j, j + 1, j + 2, j + 3.
inline void columnProducts(__m128 a, const real* r0, const real* r1, const real* r2, const real* r3,
                           int64_t j, __m128& c0, __m128& c1, __m128& c2, __m128& c3) {
  const __m128 p0 = _mm_mul_ps(a, _mm_loadu_ps(r0 + j));
  const __m128 p1 = _mm_mul_ps(a, _mm_loadu_ps(r1 + j));
  const __m128 p2 = _mm_mul_ps(a, _mm_loadu_ps(r2 + j));
  const __m128 p3 = _mm_mul_ps(a, _mm_loadu_ps(r3 + j));
  const __m128 t0 = _mm_unpacklo_ps(p0, p1);  // p0[0] p1[0] p0[1] p1[1]
  const __m128 t1 = _mm_unpacklo_ps(p2, p3);
  const __m128 t2 = _mm_unpackhi_ps(p0, p1);  // p0[2] p1[2] p0[3] p1[3]
  const __m128 t3 = _mm_unpackhi_ps(p2, p3);
  c0 = _mm_movelh_ps(t0, t1);
  c1 = _mm_movehl_ps(t1, t0);
  c2 = _mm_movelh_ps(t2, t3);
  c3 = _mm_movehl_ps(t3, t2);
}
#endif

// Eight dot products of `a` with rows r[0] .. r[7]. Lane k of an accumulator adds the products
// of row k one element at a time, element 0 first, exactly like dot(): every sum sees the same
// roundings in the same order. Only the eight sums run side by side, so that their additions
// overlap instead of each waiting for the one before.
inline void dot8(const real* a, const real* const* r, int64_t n, real* out) {
  int64_t j = 0;
#if defined(__SSE2__)
  __m128 lo = _mm_setzero_ps();
  __m128 hi = _mm_setzero_ps();
  for (; j + 4 <= n; j += 4) {
    const __m128 av = _mm_loadu_ps(a + j);
    __m128 c0, c1, c2, c3, d0, d1, d2, d3;
    columnProducts(av, r[0], r[1], r[2], r[3], j, c0, c1, c2, c3);
    columnProducts(av, r[4], r[5], r[6], r[7], j, d0, d1, d2, d3);
    lo = _mm_add_ps(lo, c0);
    hi = _mm_add_ps(hi, d0);
    lo = _mm_add_ps(lo, c1);
    hi = _mm_add_ps(hi, d1);
    lo = _mm_add_ps(lo, c2);
    hi = _mm_add_ps(hi, d2);
    lo = _mm_add_ps(lo, c3);
    hi = _mm_add_ps(hi, d3);
  }
  _mm_storeu_ps(out, lo);
  _mm_storeu_ps(out + 4, hi);
#else
  for (int k = 0; k < 8; k++) {
    out[k] = 0.0f;
  }
#endif
  for (; j < n; j++) {
    for (int k = 0; k < 8; k++) {
      out[k] += a[j] * r[k][j];
    }
  }
}

// Four dot products, as dot8() does them.
inline void dot4(const real* a, const real* const* r, int64_t n, real* out) {
  int64_t j = 0;
#if defined(__SSE2__)
  __m128 acc = _mm_setzero_ps();
  for (; j + 4 <= n; j += 4) {
    __m128 c0, c1, c2, c3;
    columnProducts(_mm_loadu_ps(a + j), r[0], r[1], r[2], r[3], j, c0, c1, c2, c3);
    acc = _mm_add_ps(acc, c0);
    acc = _mm_add_ps(acc, c1);
    acc = _mm_add_ps(acc, c2);
    acc = _mm_add_ps(acc, c3);
  }
  _mm_storeu_ps(out, acc);
#else
  for (int k = 0; k < 4; k++) {
    out[k] = 0.0f;
  }
#endif
  for (; j < n; j++) {
    for (int k = 0; k < 4; k++) {
      out[k] += a[j] * r[k][j];
    }
  }
}

}  // namespace detail

// out[k] = dot(a, rows[k], n) for k < count, bit for bit, for any number of rows; the rows are
// read kDotRows at a time. Rows may repeat; none may change while this runs.
inline void dotRows(const real* a, const real* const* rows, int64_t count, int64_t n, real* out) {
  int64_t k = 0;
  for (; k + kDotRows <= count; k += kDotRows) {
    detail::dot8(a, rows + k, n, out + k);
  }
  const int64_t left = count - k;
  if (left == 0) {
    return;
  }
  // The last few rows fill a group by repeating the final one; only their own sums are kept.
  const real* group[kDotRows];
  real sums[kDotRows];
  for (int64_t g = 0; g < kDotRows; g++) {
    group[g] = rows[k + (g < left ? g : left - 1)];
  }
  if (left <= 4) {
    detail::dot4(a, group, n, sums);
  } else {
    detail::dot8(a, group, n, sums);
  }
  for (int64_t g = 0; g < left; g++) {
    out[k + g] = sums[g];
  }
}

// Whether the processor has the prefetch with intent to write (PREFETCHW): a row that will be
// written is then fetched for ownership at once, instead of shared first and claimed from the
// other cores' caches again at the write. Asked of the processor once.
inline bool writePrefetchAvailable() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool available = []() {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    // Extended leaf 0x80000001, ECX bit 8: PREFETCHW.
    return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
  }();
  return available;
#else
  return false;
#endif
}

// Asks for one cache line ahead of its use. g++ deletes loops that do nothing but
// __builtin_prefetch (they have no visible effect), so on x86 the instruction is written out.
inline void prefetchLine(const char* line, bool forWrite) {
#if defined(__x86_64__) || defined(__i386__)
  if (forWrite) {
    asm volatile("prefetchw %0" : : "m"(*line));
  } else {
    asm volatile("prefetcht0 %0" : : "m"(*line));
  }
#else
  __builtin_prefetch(line, forWrite ? 1 : 0);
#endif
}

// Every cache line of `bytes` bytes from `begin`; forWrite only where writePrefetchAvailable()
// said so.
inline void prefetchBytes(const void* begin, size_t bytes, bool forWrite = false) {
  constexpr uintptr_t kLine = kCacheLine;
  const char* line =
      reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(begin) & ~(kLine - 1));
  const char* const end = static_cast<const char*>(begin) + bytes;
  for (; line < end; line += kLine) {
    prefetchLine(line, forWrite);
  }
}

// Every cache line of a row of n reals.
inline void prefetchRow(const real* row, int64_t n, bool forWrite = false) {
  prefetchBytes(row, static_cast<size_t>(n) * sizeof(real), forWrite);
}

// Calls use(k) for k < count in order, and prefetch(k) `ahead` items before use(k) (never
// for ahead == 0): the first `ahead` before any use, then one for each use.
template <typename Prefetch, typename Use>
inline void forEachAhead(size_t count, size_t ahead, Prefetch prefetch, Use use) {
  for (size_t k = 0; k < ahead && k < count; k++) {
    prefetch(k);
  }
  for (size_t k = 0; k < count; k++) {
    if (ahead != 0 && k + ahead < count) {
      prefetch(k + ahead);
    }
    use(k);
  }
}

// Sums of many rows, and one vector added to many rows, with the running values held in
// registers across the rows instead of stored and loaded again after every row. Each column is
// still added row by row in the order given, so the bits are those of repeated add().
namespace wide {

#if defined(__x86_64__) && defined(__GNUC__)
// Up to 12 vectors of 8 columns are summed in one pass over the rows: 12 accumulators, and
// the loads taken as operands, fit the 16 registers; a row of 100 reals is one pass.
constexpr int kMaxVectors = 12;

// The columns [from, from + 8 * V) of the rows, plus the `tail` columns after them (fewer than
// 8, read by a masked load whose other lanes are never stored); the rows are asked for
// `ahead` rows before their use when `ahead` is not zero.
template <int V, typename RowAt>
__attribute__((target("avx2"))) inline void sumColumns(real* dst, RowAt rowAt, int64_t n,
                                                       size_t count, int64_t from, int tail,
                                                       size_t ahead, bool forWrite) {
  __m256 acc[V + 1];
#pragma GCC unroll 16
  for (int v = 0; v <= V; v++) {
    acc[v] = _mm256_setzero_ps();
  }
  alignas(32) static const int32_t kLanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                 0,  0,  0,  0,  0,  0,  0,  0};
  const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes + 8 - tail));
  for (size_t k = 0; k < count; k++) {
    if (ahead != 0 && k + ahead < count) {
      prefetchRow(rowAt(k + ahead), n, forWrite);
    }
    const real* row = rowAt(k) + from;
#pragma GCC unroll 16
    for (int v = 0; v < V; v++) {
      acc[v] = _mm256_add_ps(acc[v], _mm256_loadu_ps(row + 8 * v));
    }
    if (tail != 0) {
      acc[V] = _mm256_add_ps(acc[V], _mm256_maskload_ps(row + 8 * V, mask));
    }
  }
#pragma GCC unroll 16
  for (int v = 0; v < V; v++) {
    _mm256_storeu_ps(dst + from + 8 * v, acc[v]);
  }
  if (tail != 0) {
    alignas(32) real last[8];
    _mm256_store_ps(last, acc[V]);
    for (int j = 0; j < tail; j++) {
      dst[from + 8 * V + j] = last[j];
    }
  }
}

template <int V, typename RowAt>
__attribute__((target("avx2"))) inline void addColumns(RowAt rowAt, size_t count, const real* src,
                                                       int64_t from, int tail) {
  __m256 s[V];
#pragma GCC unroll 16
  for (int v = 0; v < V; v++) {
    s[v] = _mm256_loadu_ps(src + from + 8 * v);
  }
  for (size_t k = 0; k < count; k++) {
    real* row = rowAt(k) + from;
#pragma GCC unroll 16
    for (int v = 0; v < V; v++) {
      _mm256_storeu_ps(row + 8 * v, _mm256_add_ps(_mm256_loadu_ps(row + 8 * v), s[v]));
    }
    for (int j = 0; j < tail; j++) {
      row[8 * V + j] += src[from + 8 * V + j];
    }
  }
}

// Calls fn.template operator()<V>(from, tail) for each block of columns of a row of n reals.
template <typename Block>
inline void forColumnBlocks(int64_t n, Block block) {
  int64_t vectors = n / 8;
  const int tail = static_cast<int>(n % 8);
  int64_t from = 0;
  while (vectors > kMaxVectors) {
    block(std::integral_constant<int, kMaxVectors>(), from, 0);
    from += 8 * kMaxVectors;
    vectors -= kMaxVectors;
  }
  switch (vectors) {
    case 0:
      block(std::integral_constant<int, 0>(), from, tail);
      break;
    case 1:
      block(std::integral_constant<int, 1>(), from, tail);
      break;
    case 2:
      block(std::integral_constant<int, 2>(), from, tail);
      break;
    case 3:
      block(std::integral_constant<int, 3>(), from, tail);
      break;
    case 4:
      block(std::integral_constant<int, 4>(), from, tail);
      break;
    case 5:
      block(std::integral_constant<int, 5>(), from, tail);
      break;
    case 6:
      block(std::integral_constant<int, 6>(), from, tail);
      break;
    case 7:
      block(std::integral_constant<int, 7>(), from, tail);
      break;
    case 8:
      block(std::integral_constant<int, 8>(), from, tail);
      break;
    case 9:
      block(std::integral_constant<int, 9>(), from, tail);
      break;
    case 10:
      block(std::integral_constant<int, 10>(), from, tail);
      break;
    case 11:
      block(std::integral_constant<int, 11>(), from, tail);
      break;
    default:
      block(std::integral_constant<int, 12>(), from, tail);
      break;
  }
}

// rowAt(k) is the k-th row, for k < count.
template <typename RowAt>
inline void sumRows(real* dst, RowAt rowAt, int64_t n, size_t count, size_t ahead, bool forWrite) {
  bool first = true;
  forColumnBlocks(n, [&](auto vectors, int64_t from, int tail) {
    // Only the first pass asks for the rows; the later ones find them in cache.
    sumColumns<decltype(vectors)::value>(dst, rowAt, n, count, from, tail, first ? ahead : 0,
                                         forWrite);
    first = false;
  });
}

template <typename RowAt>
inline void addToRows(RowAt rowAt, int64_t n, size_t count, const real* src) {
  forColumnBlocks(n, [&](auto vectors, int64_t from, int tail) {
    addColumns<decltype(vectors)::value>(rowAt, count, src, from, tail);
  });
}
#else
template <typename RowAt>
inline void sumRows(real*, RowAt, int64_t, size_t, size_t, bool) {}
template <typename RowAt>
inline void addToRows(RowAt, int64_t, size_t, const real*) {}
#endif

}  // namespace wide

// dst = the sum of the rows rowAt(k) of n reals for k < count (zero for none), each column added
// in the order of k as repeated add() into a zeroed dst would; rows are asked for `ahead` rows
// before their use (none for 0). Rows may repeat.
template <typename RowAt>
inline void sumRowsAt(real* dst, RowAt rowAt, int64_t n, size_t count, size_t ahead = 0,
                      bool forWrite = false) {
  const auto ask = [&](size_t k) { prefetchRow(rowAt(k), n, forWrite); };
  if (wide::use(n) && count > 0) {
    // The kernel asks for each row `ahead` rows before its use, after these first ones.
    for (size_t k = 0; k < ahead && k < count; k++) {
      ask(k);
    }
    wide::sumRows(dst, rowAt, n, count, ahead, forWrite);
    return;
  }
  for (int64_t j = 0; j < n; j++) {
    dst[j] = 0.0f;
  }
  forEachAhead(count, ahead, ask, [&](size_t k) { add(dst, rowAt(k), n); });
}

// add(rowAt(k), src, n) for k < count in order; a row that repeats receives src once per
// occurrence. src must not be one of the rows.
template <typename RowAt>
inline void addToRowsAt(RowAt rowAt, int64_t n, size_t count, const real* src) {
  if (wide::use(n)) {
    wide::addToRows(rowAt, n, count, src);
    return;
  }
  for (size_t k = 0; k < count; k++) {
    add(rowAt(k), src, n);
  }
}

// sumRowsAt() of the rows base + ids[k] * n.
inline void sumRows(real* dst, const real* base, int64_t n, const int32_t* ids, size_t count,
                    size_t ahead = 0, bool forWrite = false) {
  sumRowsAt(
      dst, [=](size_t k) { return base + static_cast<int64_t>(ids[k]) * n; }, n, count, ahead,
      forWrite);
}

// addToRowsAt() of the rows base + ids[k] * n.
inline void addToRows(real* base, int64_t n, const int32_t* ids, size_t count, const real* src) {
  addToRowsAt([=](size_t k) { return base + static_cast<int64_t>(ids[k]) * n; }, n, count, src);
}

// The same of rows given by address.
inline void sumRows(real* dst, const real* const* rows, int64_t n, size_t count) {
  sumRowsAt(
      dst, [=](size_t k) { return rows[k]; }, n, count);
}
inline void addToRows(real* const* rows, int64_t n, size_t count, const real* src) {
  addToRowsAt([=](size_t k) { return rows[k]; }, n, count, src);
}

}  // namespace rowops
}  // namespace velmora

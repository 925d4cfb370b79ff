#include "queries/vectorsearch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_X86 1
#endif

#include "base/console.h"
#include "base/workers.h"
#include "numerics/densematrix.h"

namespace velmora {
namespace vectorsearch {
namespace {

// Queries are packed eight to a panel: element j of the eight queries lies side by side, so
// that one vector register holds it for all of them.
constexpr int64_t kPanel = 8;
// Most queries scored together against a block of rows: their panels stay in the
// second-level cache while the block's rows pass.
constexpr int64_t kGroup = 32;
// About the bytes of one block of rows: a block serves every query group, from the shared
// cache, while the threads are on it.
constexpr int64_t kBlockBytes = int64_t{1} << 20;
// Rows of one work item of the similarity matrix.
constexpr int64_t kRowBlock = 2048;

// sims[(i - rowBegin) * stride + q] = dot(row i, query q) / divisors[q] for every query q of
// the panels (panelCount * 8 of them, stride at least that) and every row i in
// [rowBegin, rowEnd). A divisor of 1 keeps the dot product itself.
using DotBlock = void (*)(const real* rows, int64_t dim, int64_t rowBegin, int64_t rowEnd,
                          const real* panels, int64_t panelCount, const real* divisors, real* sims,
                          int64_t stride);

void dotBlockPlain(const real* rows, int64_t dim, int64_t rowBegin, int64_t rowEnd,
                   const real* panels, int64_t panelCount, const real* divisors, real* sims,
                   int64_t stride) {
  for (int64_t i = rowBegin; i < rowEnd; i++) {
    const real* row = rows + i * dim;
    for (int64_t p = 0; p < panelCount; p++) {
      const real* panel = panels + p * dim * kPanel;
      real acc[kPanel] = {};
      for (int64_t j = 0; j < dim; j++) {
        for (int64_t l = 0; l < kPanel; l++) {
          const real product = row[j] * panel[j * kPanel + l];
          acc[l] += product;
        }
      }
      real* out = sims + (i - rowBegin) * stride + p * kPanel;
      for (int64_t l = 0; l < kPanel; l++) {
        out[l] = acc[l] / divisors[p * kPanel + l];
      }
    }
  }
}

#if defined(VELMORA_X86)

// The value passes through a register the compiler cannot see into, so a multiplication
// before it and an addition after it can never be fused into one multiply-add, whatever the
// target and the contraction setting: fusing rounds once where the scan rounds twice.
#define VELMORA_OPAQUE(v) asm("" : "+x"(v))

// acc += b * q, rounded twice.
#define VELMORA_SSE_STEP(acc, b, q) \
  do {                              \
    __m128 t_ = _mm_mul_ps(b, q);   \
    VELMORA_OPAQUE(t_);             \
    acc = _mm_add_ps(acc, t_);      \
  } while (0)

// Four rows against one panel of eight queries, four queries to a register.
void dotBlockSse2(const real* rows, int64_t dim, int64_t rowBegin, int64_t rowEnd,
                  const real* panels, int64_t panelCount, const real* divisors, real* sims,
                  int64_t stride) {
  int64_t i = rowBegin;
  for (; i + 4 <= rowEnd; i += 4) {
    const real* r0 = rows + i * dim;
    const real* r1 = r0 + dim;
    const real* r2 = r1 + dim;
    const real* r3 = r2 + dim;
    for (int64_t p = 0; p < panelCount; p++) {
      const real* panel = panels + p * dim * kPanel;
      __m128 a00 = _mm_setzero_ps(), a01 = _mm_setzero_ps();
      __m128 a10 = _mm_setzero_ps(), a11 = _mm_setzero_ps();
      __m128 a20 = _mm_setzero_ps(), a21 = _mm_setzero_ps();
      __m128 a30 = _mm_setzero_ps(), a31 = _mm_setzero_ps();
      for (int64_t j = 0; j < dim; j++) {
        const __m128 q0 = _mm_loadu_ps(panel + j * kPanel);
        const __m128 q1 = _mm_loadu_ps(panel + j * kPanel + 4);
        __m128 b = _mm_set1_ps(r0[j]);
        VELMORA_SSE_STEP(a00, b, q0);
        VELMORA_SSE_STEP(a01, b, q1);
        b = _mm_set1_ps(r1[j]);
        VELMORA_SSE_STEP(a10, b, q0);
        VELMORA_SSE_STEP(a11, b, q1);
        b = _mm_set1_ps(r2[j]);
        VELMORA_SSE_STEP(a20, b, q0);
        VELMORA_SSE_STEP(a21, b, q1);
        b = _mm_set1_ps(r3[j]);
        VELMORA_SSE_STEP(a30, b, q0);
        VELMORA_SSE_STEP(a31, b, q1);
      }
      const __m128 d0 = _mm_loadu_ps(divisors + p * kPanel);
      const __m128 d1 = _mm_loadu_ps(divisors + p * kPanel + 4);
      real* out = sims + (i - rowBegin) * stride + p * kPanel;
      _mm_storeu_ps(out, _mm_div_ps(a00, d0));
      _mm_storeu_ps(out + 4, _mm_div_ps(a01, d1));
      _mm_storeu_ps(out + stride, _mm_div_ps(a10, d0));
      _mm_storeu_ps(out + stride + 4, _mm_div_ps(a11, d1));
      _mm_storeu_ps(out + 2 * stride, _mm_div_ps(a20, d0));
      _mm_storeu_ps(out + 2 * stride + 4, _mm_div_ps(a21, d1));
      _mm_storeu_ps(out + 3 * stride, _mm_div_ps(a30, d0));
      _mm_storeu_ps(out + 3 * stride + 4, _mm_div_ps(a31, d1));
    }
  }
  for (; i < rowEnd; i++) {
    const real* r0 = rows + i * dim;
    for (int64_t p = 0; p < panelCount; p++) {
      const real* panel = panels + p * dim * kPanel;
      __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
      for (int64_t j = 0; j < dim; j++) {
        const __m128 b = _mm_set1_ps(r0[j]);
        VELMORA_SSE_STEP(a0, b, _mm_loadu_ps(panel + j * kPanel));
        VELMORA_SSE_STEP(a1, b, _mm_loadu_ps(panel + j * kPanel + 4));
      }
      real* out = sims + (i - rowBegin) * stride + p * kPanel;
      _mm_storeu_ps(out, _mm_div_ps(a0, _mm_loadu_ps(divisors + p * kPanel)));
      _mm_storeu_ps(out + 4, _mm_div_ps(a1, _mm_loadu_ps(divisors + p * kPanel + 4)));
    }
  }
}

#undef VELMORA_SSE_STEP

// acc += b * q, rounded twice.
#define VELMORA_AVX_STEP(acc, b, q)  \
  do {                               \
    __m256 t_ = _mm256_mul_ps(b, q); \
    VELMORA_OPAQUE(t_);              \
    acc = _mm256_add_ps(acc, t_);    \
  } while (0)

// Four rows against two panels (sixteen queries): eight accumulators, the products of one
// element of a row with sixteen queries in two multiplications.
__attribute__((target("avx2"))) void dotBlockAvx2(const real* rows, int64_t dim, int64_t rowBegin,
                                                  int64_t rowEnd, const real* panels,
                                                  int64_t panelCount, const real* divisors,
                                                  real* sims, int64_t stride) {
  int64_t i = rowBegin;
  for (; i + 4 <= rowEnd; i += 4) {
    const real* r0 = rows + i * dim;
    const real* r1 = r0 + dim;
    const real* r2 = r1 + dim;
    const real* r3 = r2 + dim;
    real* out = sims + (i - rowBegin) * stride;
    int64_t p = 0;
    for (; p + 2 <= panelCount; p += 2) {
      const real* pa = panels + p * dim * kPanel;
      const real* pb = pa + dim * kPanel;
      __m256 a00 = _mm256_setzero_ps(), a01 = _mm256_setzero_ps();
      __m256 a10 = _mm256_setzero_ps(), a11 = _mm256_setzero_ps();
      __m256 a20 = _mm256_setzero_ps(), a21 = _mm256_setzero_ps();
      __m256 a30 = _mm256_setzero_ps(), a31 = _mm256_setzero_ps();
      for (int64_t j = 0; j < dim; j++) {
        const __m256 q0 = _mm256_loadu_ps(pa + j * kPanel);
        const __m256 q1 = _mm256_loadu_ps(pb + j * kPanel);
        __m256 b = _mm256_broadcast_ss(r0 + j);
        VELMORA_AVX_STEP(a00, b, q0);
        VELMORA_AVX_STEP(a01, b, q1);
        b = _mm256_broadcast_ss(r1 + j);
        VELMORA_AVX_STEP(a10, b, q0);
        VELMORA_AVX_STEP(a11, b, q1);
        b = _mm256_broadcast_ss(r2 + j);
        VELMORA_AVX_STEP(a20, b, q0);
        VELMORA_AVX_STEP(a21, b, q1);
        b = _mm256_broadcast_ss(r3 + j);
        VELMORA_AVX_STEP(a30, b, q0);
        VELMORA_AVX_STEP(a31, b, q1);
      }
      const __m256 d0 = _mm256_loadu_ps(divisors + p * kPanel);
      const __m256 d1 = _mm256_loadu_ps(divisors + p * kPanel + kPanel);
      real* o = out + p * kPanel;
      _mm256_storeu_ps(o, _mm256_div_ps(a00, d0));
      _mm256_storeu_ps(o + kPanel, _mm256_div_ps(a01, d1));
      _mm256_storeu_ps(o + stride, _mm256_div_ps(a10, d0));
      _mm256_storeu_ps(o + stride + kPanel, _mm256_div_ps(a11, d1));
      _mm256_storeu_ps(o + 2 * stride, _mm256_div_ps(a20, d0));
      _mm256_storeu_ps(o + 2 * stride + kPanel, _mm256_div_ps(a21, d1));
      _mm256_storeu_ps(o + 3 * stride, _mm256_div_ps(a30, d0));
      _mm256_storeu_ps(o + 3 * stride + kPanel, _mm256_div_ps(a31, d1));
    }
    for (; p < panelCount; p++) {
      const real* pa = panels + p * dim * kPanel;
      __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
      __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
      for (int64_t j = 0; j < dim; j++) {
        const __m256 q0 = _mm256_loadu_ps(pa + j * kPanel);
        VELMORA_AVX_STEP(a0, _mm256_broadcast_ss(r0 + j), q0);
        VELMORA_AVX_STEP(a1, _mm256_broadcast_ss(r1 + j), q0);
        VELMORA_AVX_STEP(a2, _mm256_broadcast_ss(r2 + j), q0);
        VELMORA_AVX_STEP(a3, _mm256_broadcast_ss(r3 + j), q0);
      }
      const __m256 d = _mm256_loadu_ps(divisors + p * kPanel);
      real* o = out + p * kPanel;
      _mm256_storeu_ps(o, _mm256_div_ps(a0, d));
      _mm256_storeu_ps(o + stride, _mm256_div_ps(a1, d));
      _mm256_storeu_ps(o + 2 * stride, _mm256_div_ps(a2, d));
      _mm256_storeu_ps(o + 3 * stride, _mm256_div_ps(a3, d));
    }
  }
  for (; i < rowEnd; i++) {
    const real* r0 = rows + i * dim;
    for (int64_t p = 0; p < panelCount; p++) {
      const real* pa = panels + p * dim * kPanel;
      __m256 a0 = _mm256_setzero_ps();
      for (int64_t j = 0; j < dim; j++) {
        VELMORA_AVX_STEP(a0, _mm256_broadcast_ss(r0 + j), _mm256_loadu_ps(pa + j * kPanel));
      }
      _mm256_storeu_ps(sims + (i - rowBegin) * stride + p * kPanel,
                       _mm256_div_ps(a0, _mm256_loadu_ps(divisors + p * kPanel)));
    }
  }
}

#undef VELMORA_AVX_STEP

bool hasAvx2() {
  static const bool available = __builtin_cpu_supports("avx2") != 0;
  return available;
}

#endif  // VELMORA_X86

DotBlock dotBlockFor(Kernel kernel) {
  switch (kernel) {
#if defined(VELMORA_X86)
    case Kernel::avx2:
      if (hasAvx2()) {
        return dotBlockAvx2;
      }
      break;
    case Kernel::sse2:
      return dotBlockSse2;
#endif
    default:
      break;
  }
  if (kernel != Kernel::plain) {
    throw std::invalid_argument("This processor cannot run the requested search kernel.");
  }
  return dotBlockPlain;
}

// The queries of [first, first + count) packed into panels of eight; missing queries are zero.
std::vector<real> packPanels(const Matrix& queries, int64_t first, int64_t count) {
  const int64_t panelCount = (count + kPanel - 1) / kPanel;
  const int64_t dim = queries.dim;
  std::vector<real> panels(static_cast<size_t>(panelCount * kPanel * dim), 0.0f);
  for (int64_t q = 0; q < count; q++) {
    const real* query = queries.data + (first + q) * dim;
    real* panel = panels.data() + (q / kPanel) * dim * kPanel + (q % kPanel);
    for (int64_t j = 0; j < dim; j++) {
      panel[j * kPanel] = query[j];
    }
  }
  return panels;
}

bool compareNeighbours(const std::pair<real, int32_t>& l, const std::pair<real, int32_t>& r) {
  return l.first > r.first;
}

// One query's heap, fed rows in increasing order exactly as the single scan feeds them.
class QueryHeap {
 public:
  QueryHeap(int32_t k, int64_t rows, real norm, int64_t query, const Excluded& excluded)
      : limited_(k >= 0),
        limit_(static_cast<size_t>(std::min<int64_t>(std::max(k, 0), rows))),
        norm_(norm),
        divided_(std::isfinite(norm)),
        query_(query),
        excluded_(excluded) {
    heap_.reserve(limited_ ? limit_ + 1 : static_cast<size_t>(rows));
  }

  // The kernels divide by the query's length when it is finite; otherwise they hand over the
  // dot products and the division happens here, where a NaN product is still told from an
  // infinite one divided by an infinite length.
  real divisor() const { return divided_ ? norm_ : 1.0f; }

  // The value of the next row: its similarity, or its dot product when the kernel did not
  // divide. Rows come in increasing order, as the single scan takes them.
  void take(real value, int32_t row) {
    real similarity = value;
    if (divided_) {
      // A NaN is never below the lowest similarity, so it reaches the check after this.
      if (limited_ && heap_.size() == limit_ && similarity < heap_.front().first) {
        return;
      }
    }
    if (std::isnan(value)) {
      if (isExcluded(row)) {
        return;
      }
      throw DenseMatrix::EncounteredNaNError();
    }
    if (!divided_) {
      similarity = value / norm_;
      if (limited_ && heap_.size() == limit_ && similarity < heap_.front().first) {
        return;
      }
    }
    if (isExcluded(row)) {
      return;
    }
    heap_.push_back(std::make_pair(similarity, row));
    std::push_heap(heap_.begin(), heap_.end(), compareNeighbours);
    if (limited_ && heap_.size() > limit_) {
      std::pop_heap(heap_.begin(), heap_.end(), compareNeighbours);
      heap_.pop_back();
    }
  }

  // take() passes over a value below this one at once: the lowest kept similarity once the
  // heap is full and the kernel divided, otherwise -infinity (every value goes in).
  real bar() const {
    if (divided_ && limited_ && heap_.size() == limit_) {
      return heap_.front().first;
    }
    return -std::numeric_limits<real>::infinity();
  }

  Neighbours finish() {
    std::sort_heap(heap_.begin(), heap_.end(), compareNeighbours);
    return std::move(heap_);
  }

 private:
  bool isExcluded(int32_t row) const { return excluded_ && excluded_(query_, row); }

  bool limited_;
  size_t limit_;
  real norm_;
  bool divided_;
  int64_t query_;
  const Excluded& excluded_;
  Neighbours heap_;
};

// Bit l set when values[l] is not below bars[l] (a NaN is never below), for l < 4.
inline unsigned int candidates(const real* values, const real* bars) {
#if defined(VELMORA_X86)
  return static_cast<unsigned int>(
      _mm_movemask_ps(_mm_cmpnlt_ps(_mm_loadu_ps(values), _mm_loadu_ps(bars))));
#else
  unsigned int pass = 0;
  for (int l = 0; l < 4; l++) {
    if (!(values[l] < bars[l])) {
      pass |= 1u << l;
    }
  }
  return pass;
#endif
}

real scanNorm(const real* query, int64_t dim) {
  real norm = queryNorm(query, dim);
  if (std::abs(norm) < 1e-8) {
    norm = 1;
  }
  return norm;
}

// Runs body(worker, poll) on up to `threads` workers, the caller being worker 0 (base/workers.h);
// each body takes its work from a shared counter and returns when `stop` is set. The first
// failure, or an interrupt, sets `stop` and is rethrown once all have ended. When a thread
// cannot be started, those already running and the caller do all the work.
void runSearchWorkers(int32_t threads, std::atomic<bool>& stop,
                      const std::function<void(int, InterruptPoll&)>& body) {
  WorkerJob job;
  job.work = [&body](int32_t worker, InterruptPoll& poll) { body(worker, poll); };
  job.stop = [&stop] { stop = true; };
  runWorkers(threads, CallerRole::worksFirst, job);
}

int32_t usableThreads(int32_t threads, int64_t items) {
  return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(threads, items)));
}

void checkShapes(const Matrix& rows, const Matrix& queries) {
  if (rows.dim != queries.dim || rows.rows < 0 || queries.rows < 0 || rows.dim < 0) {
    throw std::invalid_argument("The query vectors must have as many elements as the rows.");
  }
  if (rows.rows > INT32_MAX) {
    throw std::invalid_argument("Too many rows to search.");
  }
}

}  // namespace

std::vector<Kernel> availableKernels() {
  std::vector<Kernel> kernels{Kernel::plain};
#if defined(VELMORA_X86)
  kernels.push_back(Kernel::sse2);
  if (hasAvx2()) {
    kernels.push_back(Kernel::avx2);
  }
#endif
  return kernels;
}

Kernel bestKernel() { return availableKernels().back(); }

real queryNorm(const real* query, int64_t dim) {
  real sum = 0.0f;
  for (int64_t j = 0; j < dim; j++) {
    sum += query[j] * query[j];
  }
  return std::sqrt(sum);
}

void normaliseRows(const Matrix& rows, real* out) {
  const int64_t dim = rows.dim;
  for (int64_t i = 0; i < rows.rows; i++) {
    const real* row = rows.data + i * dim;
    real* target = out + i * dim;
    const real norm = queryNorm(row, dim);
    if (norm > 0) {
      const real scale = 1.0f / norm;
      for (int64_t j = 0; j < dim; j++) {
        const real scaled = scale * row[j];
        target[j] = 0.0f + scaled;
      }
    } else {
      std::fill(target, target + dim, 0.0f);
    }
  }
}

std::vector<Neighbours> search(const Matrix& rows, const Matrix& queries, int32_t k,
                               int32_t threads, const Excluded& excluded, Kernel kernel) {
  checkShapes(rows, queries);
  const DotBlock dotBlock = dotBlockFor(kernel);
  const int64_t n = rows.rows;
  const int64_t m = queries.rows;
  const int64_t dim = rows.dim;
  std::vector<Neighbours> results(static_cast<size_t>(m));
  if (k == 0 || m == 0) {
    return results;
  }
  threads = std::max(threads, 1);
  std::vector<QueryHeap> heaps;
  heaps.reserve(static_cast<size_t>(m));
  for (int64_t q = 0; q < m; q++) {
    heaps.emplace_back(k, n, scanNorm(queries.data + q * dim, dim), q, excluded);
  }

  // The work is cut into blocks of rows times groups of queries, handed out block by block,
  // so that the threads work on neighbouring rows at the same time and a block, read from
  // memory once, serves every group from the shared cache. Each group's heaps take the blocks
  // in row order: a thread that has scored a block waits, if need be, until the group's
  // previous block is in, so the answers are the single scan's whatever the timing.
  const int64_t perThread = (m + threads - 1) / threads;
  const int64_t groupSize = std::min(kGroup, (perThread + kPanel - 1) / kPanel * kPanel);
  const int64_t groups = (m + groupSize - 1) / groupSize;
  const int64_t blockRows = std::max<int64_t>(
      64, std::min<int64_t>(4096, kBlockBytes / std::max<int64_t>(1, dim * 4)) / 4 * 4);
  const int64_t blocks = std::max<int64_t>(1, (n + blockRows - 1) / blockRows);
  std::vector<std::vector<real>> panels(static_cast<size_t>(groups));
  std::vector<std::vector<real>> divisors(static_cast<size_t>(groups));
  for (int64_t g = 0; g < groups; g++) {
    const int64_t first = g * groupSize;
    const int64_t count = std::min(groupSize, m - first);
    panels[g] = packPanels(queries, first, count);
    divisors[g].assign(static_cast<size_t>(groupSize), 1.0f);
    for (int64_t q = 0; q < count; q++) {
      divisors[g][q] = heaps[first + q].divisor();
    }
  }
  // Per query the value below which take() passes a row over; +infinity for padding.
  std::vector<std::vector<real>> bars(static_cast<size_t>(groups));
  for (int64_t g = 0; g < groups; g++) {
    const int64_t first = g * groupSize;
    const int64_t count = std::min(groupSize, m - first);
    bars[g].assign(static_cast<size_t>(groupSize), std::numeric_limits<real>::infinity());
    for (int64_t q = 0; q < count; q++) {
      bars[g][q] = heaps[first + q].bar();
    }
  }
  std::unique_ptr<std::atomic<int64_t>[]> fed(new std::atomic<int64_t>[groups]);
  for (int64_t g = 0; g < groups; g++) {
    fed[g] = 0;
  }
  const int64_t items = blocks * groups;
  std::atomic<int64_t> next(0);
  std::atomic<bool> stop(false);
  runSearchWorkers(usableThreads(threads, items), stop, [&](int, InterruptPoll& poll) {
    std::vector<real> sims(static_cast<size_t>(blockRows * groupSize));
    for (int64_t item; !stop && (item = next++) < items;) {
      poll();
      const int64_t block = item / groups;
      const int64_t g = item % groups;
      const int64_t first = g * groupSize;
      const int64_t count = std::min(groupSize, m - first);
      const int64_t panelCount = (count + kPanel - 1) / kPanel;
      const int64_t stride = panelCount * kPanel;
      const int64_t begin = block * blockRows;
      const int64_t end = std::min(n, begin + blockRows);
      dotBlock(rows.data, dim, begin, end, panels[g].data(), panelCount, divisors[g].data(),
               sims.data(), stride);
      while (fed[g].load(std::memory_order_acquire) != block) {
        if (stop) {
          return;
        }
        std::this_thread::yield();
      }
      // Most values fall below their heap's lowest similarity: they are passed over four at
      // a time, and only the others go to take(), which decides exactly as the scan does.
      real* bar = bars[g].data();
      for (int64_t i = begin; i < end; i++) {
        const real* values = sims.data() + (i - begin) * stride;
        for (int64_t q0 = 0; q0 < stride; q0 += 4) {
          unsigned int pass = candidates(values + q0, bar + q0);
          while (pass != 0) {
            const int64_t q = q0 + __builtin_ctz(pass);
            pass &= pass - 1;
            if (q < count) {
              QueryHeap& heap = heaps[first + q];
              heap.take(values[q], static_cast<int32_t>(i));
              bar[q] = heap.bar();
            }
          }
        }
      }
      fed[g].store(block + 1, std::memory_order_release);
    }
  });
  for (int64_t q = 0; q < m; q++) {
    results[q] = heaps[q].finish();
  }
  return results;
}

void similarities(const Matrix& rows, const Matrix& queries, int32_t threads, real* out,
                  Kernel kernel) {
  checkShapes(rows, queries);
  const DotBlock dotBlock = dotBlockFor(kernel);
  const int64_t n = rows.rows;
  const int64_t m = queries.rows;
  const int64_t dim = rows.dim;
  if (n == 0 || m == 0) {
    return;
  }
  // Groups of eight queries, each against blocks of rows; the similarities of a group go
  // through a buffer of its own, then into place divided by the query lengths.
  const int64_t groups = (m + kPanel - 1) / kPanel;
  const int64_t blocks = (n + kRowBlock - 1) / kRowBlock;
  const int64_t items = groups * blocks;
  std::atomic<int64_t> next(0);
  std::atomic<bool> stop(false);
  runSearchWorkers(usableThreads(std::max(threads, 1), items), stop, [&](int, InterruptPoll& poll) {
    std::vector<real> sims(static_cast<size_t>(kPanel * kRowBlock));
    for (int64_t item; !stop && (item = next++) < items;) {
      poll();
      const int64_t g = item / blocks;
      const int64_t begin = (item % blocks) * kRowBlock;
      const int64_t end = std::min(n, begin + kRowBlock);
      const int64_t first = g * kPanel;
      const int64_t count = std::min(kPanel, m - first);
      const std::vector<real> panels = packPanels(queries, first, count);
      real divisors[kPanel];
      for (int64_t q = 0; q < kPanel; q++) {
        divisors[q] = q < count ? scanNorm(queries.data + (first + q) * dim, dim) : 1.0f;
      }
      dotBlock(rows.data, dim, begin, end, panels.data(), 1, divisors, sims.data(), kPanel);
      for (int64_t q = 0; q < count; q++) {
        real* target = out + (first + q) * n;
        for (int64_t i = begin; i < end; i++) {
          target[i] = sims[(i - begin) * kPanel + q];
        }
      }
    }
  });
}

}  // namespace vectorsearch
}  // namespace velmora

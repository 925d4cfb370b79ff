#include "numerics/densematrix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "base/binaryio.h"
#include "base/console.h"
#include "numerics/random.h"
#include "numerics/rowops.h"
#include "numerics/threadparts.h"
#include "numerics/vector.h"

namespace velmora {

namespace {

// Element count of an m x n matrix; refuses shapes that no storage could hold.
size_t elementCount(int64_t m, int64_t n) {
  if (m < 0 || n < 0) {
    throw std::invalid_argument("Invalid matrix dimensions.");
  }
  if (n != 0 && m > std::numeric_limits<int64_t>::max() / n) {
    throw std::invalid_argument("Invalid matrix dimensions.");
  }
  return static_cast<size_t>(m * n);
}

#if defined(__linux__)
// The part of [data, data + bytes) from its first page boundary on, and the page size; all
// zero when the system does not tell its page size.
struct Pages {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  uintptr_t size = 0;
};

Pages pagesFrom(const void* data, size_t bytes) {
  Pages pages;
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (data == nullptr || pageSize <= 0) {
    return pages;
  }
  pages.size = static_cast<uintptr_t>(pageSize);
  pages.begin = (reinterpret_cast<uintptr_t>(data) + pages.size - 1) & ~(pages.size - 1);
  pages.end = std::max(pages.begin, reinterpret_cast<uintptr_t>(data) + bytes);
  return pages;
}
#endif

// Training reads and writes rows all over a matrix that is often far larger than the caches;
// with small pages nearly every such access also misses the address translation cache. Large
// pages are asked for where the system offers them on request; the values are the same either
// way.
void adviseLargePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t kMinimum = size_t{4} << 20;
  if (bytes < kMinimum) {
    return;
  }
  const Pages pages = pagesFrom(data, bytes);
  if (pages.end > pages.begin) {
    // Only advice: refusal leaves ordinary pages.
    madvise(reinterpret_cast<void*>(pages.begin), pages.end - pages.begin, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

// Memory that the process has not touched before costs a page fault at its first write, and
// on a virtual machine whose host hands out memory only as it is touched, that fault is slow:
// measured here, 256 MB took 2.3 to 3.4 s to zero on one thread the first time and 0.07 to
// 0.11 s on eight, against 0.01 s once touched. The pages of a large matrix are therefore
// made present by `threads` threads at once before the matrix is zeroed. Only a request to
// the system: where it is refused or unknown, the zeroing touches the pages itself.
void prefault(void* data, size_t bytes, unsigned threads) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr size_t kMinimum = size_t{16} << 20;
  constexpr size_t kAlign = size_t{2} << 20;  // a large page, so no two parts share one
  if (bytes < kMinimum || threads < 2) {
    return;
  }
  // Whole pages of the matrix only.
  const Pages pages = pagesFrom(data, bytes);
  const uintptr_t begin = pages.begin;
  const uintptr_t end = pages.end & ~(pages.size - 1);
  if (pages.size == 0 || end <= begin) {
    return;
  }
  const uintptr_t part = ((end - begin) / threads + kAlign - 1) & ~(kAlign - 1);
  auto populate = [begin, end, part](unsigned k) {
    const uintptr_t from = begin + part * k;
    if (from < end) {
      madvise(reinterpret_cast<void*>(from), std::min(part, end - from), MADV_POPULATE_WRITE);
    }
  };
  runParts(threads, populate);
#else
  (void)data;
  (void)bytes;
  (void)threads;
#endif
}

}  // namespace

DenseMatrix::DenseMatrix() : Matrix() {}

DenseMatrix::DenseMatrix(int64_t m, int64_t n) : DenseMatrix(m, n, 1) {}

DenseMatrix::DenseMatrix(int64_t m, int64_t n, unsigned touchThreads) : Matrix(m, n) {
  const size_t count = elementCount(m, n);
  // Reserved first and filled after: the pages are then touched only once they may be huge.
  data_.reserve(count);
  adviseLargePages(data_.data(), count * sizeof(real));
  prefault(data_.data(), count * sizeof(real), touchThreads);
  data_.assign(count, 0.0f);
}

DenseMatrix::DenseMatrix(int64_t m, int64_t n, std::vector<real>&& values) : Matrix(m, n) {
  if (values.size() != elementCount(m, n)) {
    throw std::invalid_argument("A " + std::to_string(m) + " x " + std::to_string(n) +
                                " matrix cannot take " + std::to_string(values.size()) +
                                " values.");
  }
  data_ = std::move(values);
}

DenseMatrix::DenseMatrix(DenseMatrix&& other) noexcept
    : Matrix(other.m_, other.n_), data_(std::move(other.data_)) {
  // The source keeps no storage, so it must not claim any rows either.
  other.data_.clear();
  other.m_ = 0;
  other.n_ = 0;
}

void DenseMatrix::zero() { std::fill(data_.begin(), data_.end(), 0.0f); }

void DenseMatrix::uniform(real bound, unsigned int threadCount, int32_t seed) {
  // Blocks are tenths of the matrix whatever the thread count; a thread whose block lies
  // past the end would write nothing, so it is not started. Every block draws from its own
  // generator, so a block filled on the calling thread for want of a thread gets the same
  // values.
  const int64_t total = m_ * n_;
  const int64_t blockSize = total / 10;
  if (blockSize == 0) {
    return;
  }
  // Blocks of blockSize values, the last one perhaps partial.
  const int64_t blocks = (total + blockSize - 1) / blockSize;
  const unsigned parts = static_cast<unsigned>(std::min<int64_t>(threadCount, blocks));
  if (parts == 0) {
    return;
  }
  runParts(parts,
           [this, bound, seed](unsigned k) { uniformThread(bound, static_cast<int>(k), seed); });
}

void DenseMatrix::uniformThread(real bound, int block, int32_t seed) {
  if (block < 0) {
    return;  // no such block; its range would start before the matrix
  }
  Rng rng = makeRng(static_cast<uint32_t>(block) + static_cast<uint32_t>(seed));
  const int64_t total = m_ * n_;
  const int64_t blockSize = total / 10;
  const int64_t begin = static_cast<int64_t>(block) * blockSize;
  const int64_t end = std::min(begin + blockSize, total);
  const double lo = -static_cast<double>(bound);
  const double hi = static_cast<double>(bound);
  for (int64_t i = begin; i < end; i++) {
    const double u = uniformReal(rng);
    data_[i] = static_cast<real>(u * (hi - lo) + lo);
  }
}

void DenseMatrix::multiplyRow(const Vector& factors, int64_t firstRow, int64_t endRow) {
  if (endRow == -1) {
    endRow = m_;
  }
  for (int64_t i = firstRow; i < endRow; i++) {
    const real f = factors[i - firstRow];
    if (f != 0.0f) {
      rowops::scale(data_.data() + i * n_, f, n_);
    }
  }
}

void DenseMatrix::divideRow(const Vector& factors, int64_t firstRow, int64_t endRow) {
  if (endRow == -1) {
    endRow = m_;
  }
  for (int64_t i = firstRow; i < endRow; i++) {
    const real f = factors[i - firstRow];
    if (f != 0.0f) {
      rowops::divide(data_.data() + i * n_, f, n_);
    }
  }
}

real DenseMatrix::l2NormRow(int64_t i) const {
  // Squares are accumulated in double, row element 0 first.
  const real* row = data_.data() + i * n_;
  double sum = 0.0;
  for (int64_t j = 0; j < n_; j++) {
    sum += row[j] * row[j];
  }
  if (std::isnan(sum)) {
    throw EncounteredNaNError();
  }
  return static_cast<real>(std::sqrt(sum));
}

void DenseMatrix::l2NormRow(Vector& norms) const {
  for (int64_t i = 0; i < m_; i++) {
    norms[i] = l2NormRow(i);
  }
}

real DenseMatrix::dotRow(const Vector& vec, int64_t i) const {
  const real d = rowops::dot(data_.data() + i * n_, vec.data(), n_);
  if (std::isnan(d)) {
    throw EncounteredNaNError();
  }
  return d;
}

void DenseMatrix::addVectorToRow(const Vector& vec, int64_t i, real scale) {
  rowops::addScaled(data_.data() + i * n_, vec.data(), scale, n_);
}

void DenseMatrix::addRowToVector(Vector& target, int32_t i) const {
  rowops::add(target.data(), data_.data() + static_cast<int64_t>(i) * n_, n_);
}

void DenseMatrix::addRowToVector(Vector& target, int32_t i, real scale) const {
  rowops::addScaled(target.data(), data_.data() + static_cast<int64_t>(i) * n_, scale, n_);
}

void DenseMatrix::save(std::ostream& out) const {
  binaryio::writeValue(out, m_);
  binaryio::writeValue(out, n_);
  out.write(reinterpret_cast<const char*>(data_.data()),
            static_cast<std::streamsize>(data_.size() * sizeof(real)));
}

int64_t DenseMatrix::savedSize(int64_t rows, int64_t cols) {
  return 2 * static_cast<int64_t>(sizeof(int64_t)) +
         rows * cols * static_cast<int64_t>(sizeof(real));
}

namespace {

// The shape at the start of a saved matrix.
void readShape(std::istream& in, int64_t& m, int64_t& n) {
  if (!binaryio::readValue(in, m) || !binaryio::readValue(in, n)) {
    throw std::invalid_argument("Dense matrix section is truncated.");
  }
  if (m < 0 || n < 0 || (n != 0 && m > std::numeric_limits<int64_t>::max() / n)) {
    in.setstate(std::ios_base::failbit);
    throw std::invalid_argument("Invalid matrix dimensions.");
  }
}

// Training never stores a value that is not finite (it stops at the first NaN), and one would
// surface only later, as NaN scores or a failed query. `first` is the index of values[0].
void requireFinite(const real* values, int64_t count, int64_t first, int64_t n) {
  const int64_t bad = firstNonFinite(values, count);
  if (bad >= 0) {
    throw std::invalid_argument("Row " + std::to_string((first + bad) / n) +
                                " holds a weight that is not a finite number (NaN or "
                                "infinite).");
  }
}

}  // namespace

// Values read between interrupt polls: 64 MB, read from the page cache in tens of
// milliseconds.
constexpr int64_t kValuesPerChunk = int64_t{1} << 24;

void DenseMatrix::load(std::istream& in) {
  int64_t m = 0;
  int64_t n = 0;
  readShape(in, m, n);
  const int64_t count = m * n;
  const int64_t remaining = binaryio::remainingBytes(in);
  if (count > std::numeric_limits<int64_t>::max() / static_cast<int64_t>(sizeof(real)) ||
      (remaining >= 0 && remaining / static_cast<int64_t>(sizeof(real)) < count)) {
    in.setstate(std::ios_base::failbit);
    throw std::invalid_argument("Dense matrix section is truncated.");
  }
  std::vector<real> values;
  // Reserved only when the stream is known to hold every value; otherwise memory grows with
  // the values that arrive.
  if (remaining >= 0) {
    values.reserve(static_cast<size_t>(count));
  }
  // In chunks, polling between them: a model of gigabytes takes seconds to read.
  for (int64_t done = 0; done < count;) {
    const int64_t step = std::min(count - done, kValuesPerChunk);
    values.resize(static_cast<size_t>(done + step));
    const std::streamsize bytes =
        static_cast<std::streamsize>(step * static_cast<int64_t>(sizeof(real)));
    in.read(reinterpret_cast<char*>(values.data() + done), bytes);
    if (in.gcount() != bytes) {
      in.setstate(std::ios_base::failbit);
      throw std::invalid_argument("Dense matrix section is truncated.");
    }
    requireFinite(values.data() + done, step, done, n);
    done += step;
    if (done < count) {
      checkInterrupt();
    }
  }
  data_.swap(values);
  m_ = m;
  n_ = n;
}

void DenseMatrix::check(std::istream& in, int64_t& rows, int64_t& cols) {
  int64_t m = 0;
  int64_t n = 0;
  readShape(in, m, n);
  const int64_t count = m * n;
  constexpr int64_t kChunk = (int64_t{1} << 22) / static_cast<int64_t>(sizeof(real));
  std::vector<real> buffer(static_cast<size_t>(std::min(count, kChunk)));
  int64_t sincePoll = 0;
  for (int64_t done = 0; done < count;) {
    const int64_t step = std::min(count - done, kChunk);
    in.read(reinterpret_cast<char*>(buffer.data()),
            static_cast<std::streamsize>(step * static_cast<int64_t>(sizeof(real))));
    if (in.gcount() != static_cast<std::streamsize>(step * static_cast<int64_t>(sizeof(real)))) {
      in.setstate(std::ios_base::failbit);
      throw std::invalid_argument("Dense matrix section is truncated.");
    }
    requireFinite(buffer.data(), step, done, n);
    done += step;
    sincePoll += step;
    if (sincePoll >= kValuesPerChunk && done < count) {
      sincePoll = 0;
      checkInterrupt();
    }
  }
  rows = m;
  cols = n;
}

void DenseMatrix::dump(std::ostream& out) const {
  // Plain line ends: a flush per row would hand every row to the console separately.
  out << m_ << " " << n_ << '\n';
  for (int64_t i = 0; i < m_; i++) {
    for (int64_t j = 0; j < n_; j++) {
      if (j > 0) {
        out << " ";
      }
      out << static_cast<double>(at(i, j));
    }
    out << '\n';
  }
}

}  // namespace velmora

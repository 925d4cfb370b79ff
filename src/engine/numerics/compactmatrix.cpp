/*
 * Implements a matrix that holds only some of its rows and remakes the others from a seeded random
 * fill whenever they are read. The leading fixed rows and a chosen set of bucket rows sit in a
 * dense matrix; any other row is recomputed by moving the random engine straight to that row's
 * place in its sequence. Reads work for both kinds of row, but writes only for stored ones. The
 * matrix can be saved in full, with every row written out, or compactly, as the fill's parameters
 * plus the stored rows.
 */
#include "numerics/compactmatrix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/binaryio.h"
#include "numerics/random.h"
#include "numerics/rowops.h"
#include "numerics/threadparts.h"
#include "numerics/vector.h"

namespace velmora {

namespace {

// Modulus and multiplier of the minimal standard generator. They have to be those of Rng, or a
// jump would land on a state the sequential fill never reaches.
constexpr uint64_t kModulus = 2147483647;
constexpr uint64_t kMultiplier = 48271;

// 48271^t modulo 2^31 - 1.
uint64_t multiplierPower(uint64_t t) {
  // Squares the base once per bit of t and multiplies in the bits that are set: t = 5 takes the
  // first and fourth powers. Both factors stay below 2^31, so their product fits 64 bits.
  uint64_t result = 1;
  uint64_t base = kMultiplier;
  while (t > 0) {
    if (t & 1) {
      result = result * base % kModulus;
    }
    base = base * base % kModulus;
    t >>= 1;
  }
  return result;
}

// The engine makeRng(seed) gives, advanced by `outputs` outputs.
Rng engineAfter(uint32_t seed, uint64_t outputs) {
  uint64_t state = seed % kModulus;
  if (state == 0) {
    state = 1;  // the seeding rule for a seed that is a multiple of the modulus
  }
  // One output multiplies the state by the multiplier, so n outputs multiply it by the n-th power.
  // The modulus is prime and the state not 0, so the result is not 0 either and seeding an Rng
  // with it keeps it unchanged.
  state = state * multiplierPower(outputs) % kModulus;
  return Rng(static_cast<Rng::result_type>(state));
}

// Rows of `values` at most this long are made on the stack when read.
constexpr int64_t kStackRow = 512;

// Calls use(row) with row i's values, wherever they are.
template <typename Use>
void withRow(const CompactMatrix& m, int64_t i, Use use) {
  // The pointer handed to use() is good only during that call, since an unstored row lives in a
  // local buffer.
  const int64_t stored = m.storedRow(i);
  const int64_t n = m.size(1);
  if (stored >= 0) {
    use(m.stored()->data() + stored * n);
    return;
  }
  if (n <= kStackRow) {
    real row[kStackRow];
    m.fill().fillRow(i, row);
    use(static_cast<const real*>(row));
    return;
  }
  std::vector<real> row(static_cast<size_t>(n));
  m.fill().fillRow(i, row.data());
  use(static_cast<const real*>(row.data()));
}

}  // namespace

// The values of the whole matrix, counted row by row, fall into blocks of a tenth of the total,
// each with its own engine seeded by block number plus seed. A row may cross blocks: with 25 rows
// of 60 the blocks hold 150 values, so row 2 (values 120 to 179) takes 30 from block 0 and 30 from
// block 1.
void UniformFill::fillRow(int64_t row, real* out) const {
  const int64_t total = rows * cols;
  const int64_t blockSize = total / 10;
  const double lo = -static_cast<double>(bound);
  const double hi = static_cast<double>(bound);
  int64_t e = row * cols;
  const int64_t end = e + cols;
  while (e < end) {
    const int64_t block = blockSize == 0 ? 0 : e / blockSize;
    // Only the first `threads` blocks are random; those after them are zeros, and so is a matrix
    // of fewer than ten values. Block numbers only grow along the row, so the rest of it can be
    // zeroed at once.
    if (blockSize == 0 || block >= static_cast<int64_t>(threads)) {
      std::fill(out, out + (end - e), 0.0f);
      return;
    }
    // When the total is not a multiple of ten, the remainder forms a short block 10, which ends at
    // the total.
    const int64_t blockEnd = std::min(std::min((block + 1) * blockSize, total), end);
    // The engine is advanced by two outputs for each value skipped in the block. In the example
    // above, row 2 starts 120 values into block 0 and skips 240 outputs.
    Rng rng = engineAfter(static_cast<uint32_t>(block) + static_cast<uint32_t>(seed),
                          2 * static_cast<uint64_t>(e - block * blockSize));
    for (; e < blockEnd; e++) {
      const double u = uniformReal(rng);
      *out++ = static_cast<real>(u * (hi - lo) + lo);
    }
  }
}

// The delegated constructor checks the shape and the bucket list and builds the index before any
// row is filled here.
CompactMatrix::CompactMatrix(const UniformFill& fill, int64_t fixedRows,
                             const std::vector<int32_t>& storedBuckets)
    : CompactMatrix(
          fill, fixedRows, storedBuckets,
          std::make_shared<DenseMatrix>(fixedRows + static_cast<int64_t>(storedBuckets.size()),
                                        fill.cols, std::max<unsigned>(1, fill.threads))) {
  // Rows are made independently of each other, so the work is split among as many threads as
  // the fill had.
  const int64_t count = stored_->rows();
  const int64_t n = fill_.cols;
  // One thread per full 1024 rows, at least one and at most the fill's: 5000 rows with 8 threads
  // allowed use 4, each making 1250 rows.
  const unsigned threadCount =
      static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(fill_.threads, count / 1024)));
  auto fillPart = [this, count, n, threadCount](unsigned part) {
    const int64_t begin = count * part / threadCount;
    const int64_t end = count * (part + 1) / threadCount;
    for (int64_t r = begin; r < end; r++) {
      // Translates a stored position into a matrix row. With 100 fixed rows and buckets 3 and 7
      // stored, position 101 is bucket 7, matrix row 107.
      const int64_t row = r < fixedRows_ ? r : fixedRows_ + storedBucketAt(r - fixedRows_);
      fill_.fillRow(row, stored_->data() + r * n);
    }
  };
  runParts(threadCount, fillPart);
}

// Takes rows that already have their values and shares ownership of them. bucketRows_ gives each
// bucket its position in the stored matrix, or -1 when it is not stored. Its size is clamped at 0
// so that too large a fixedRows reaches the check below.
CompactMatrix::CompactMatrix(const UniformFill& fill, int64_t fixedRows,
                             const std::vector<int32_t>& storedBuckets,
                             std::shared_ptr<DenseMatrix> stored)
    : Matrix(fill.rows, fill.cols),
      fill_(fill),
      fixedRows_(fixedRows),
      bucketRows_(static_cast<size_t>(std::max<int64_t>(fill.rows - fixedRows, 0)), -1),
      storedBuckets_(storedBuckets),
      stored_(std::move(stored)) {
  if (fixedRows < 0 || fixedRows > fill.rows ||
      stored_->rows() != fixedRows + static_cast<int64_t>(storedBuckets.size()) ||
      stored_->cols() != fill.cols) {
    throw std::invalid_argument("The stored rows do not match the compact matrix's shape.");
  }
  int64_t previous = -1;
  for (size_t k = 0; k < storedBuckets.size(); k++) {
    const int64_t bucket = storedBuckets[k];
    // Starting from -1, this one comparison rejects negative, repeated and unordered buckets.
    // Buckets 3 and 7 after 100 fixed rows get the positions 100 and 101.
    if (bucket <= previous || bucket >= fill.rows - fixedRows) {
      throw std::invalid_argument("The stored bucket rows are not increasing rows of the matrix.");
    }
    bucketRows_[static_cast<size_t>(bucket)] =
        static_cast<int32_t>(fixedRows + static_cast<int64_t>(k));
    previous = bucket;
  }
}

void CompactMatrix::copyRow(int64_t i, real* out) const {
  const int64_t stored = storedRow(i);
  if (stored >= 0) {
    std::copy_n(stored_->data() + stored * n_, n_, out);
  } else {
    fill_.fillRow(i, out);
  }
}

std::shared_ptr<DenseMatrix> CompactMatrix::toDense() const {
  auto dense = std::make_shared<DenseMatrix>(m_, n_);
  for (int64_t i = 0; i < m_; i++) {
    copyRow(i, dense->data() + i * n_);
  }
  return dense;
}

int64_t CompactMatrix::memoryBytes() const {
  return stored_->rows() * n_ * static_cast<int64_t>(sizeof(real)) +
         static_cast<int64_t>(bucketRows_.size() * sizeof(int32_t) +
                              storedBuckets_.size() * sizeof(int32_t));
}

real CompactMatrix::dotRow(const Vector& vec, int64_t i) const {
  real d = 0.0f;
  withRow(*this, i, [&](const real* row) { d = rowops::dot(row, vec.data(), n_); });
  // A NaN that reaches the product stops the caller here, before it can spread into other values.
  if (std::isnan(d)) {
    throw DenseMatrix::EncounteredNaNError();
  }
  return d;
}

void CompactMatrix::addVectorToRow(const Vector& vec, int64_t i, real scale) {
  const int64_t stored = storedRow(i);
  // An unstored row has no memory behind it; the next read would make it afresh from the fill, so
  // a write is refused.
  if (stored < 0) {
    throw std::logic_error("Row " + std::to_string(i) +
                           " of the compact matrix is not stored and cannot be written.");
  }
  rowops::addScaled(stored_->data() + stored * n_, vec.data(), scale, n_);
}

void CompactMatrix::addRowToVector(Vector& target, int32_t i) const {
  withRow(*this, i, [&](const real* row) { rowops::add(target.data(), row, n_); });
}

void CompactMatrix::addRowToVector(Vector& target, int32_t i, real scale) const {
  withRow(*this, i, [&](const real* row) { rowops::addScaled(target.data(), row, scale, n_); });
}

// Writes the layout of a dense matrix, rows and cols followed by the values row by row, so the
// file does not show which rows were stored.
void CompactMatrix::save(std::ostream& out) const {
  binaryio::writeValue(out, m_);
  binaryio::writeValue(out, n_);
  // The rows are written a block of about 4 MB at a time, the block's rows copied or made by as
  // many threads as the fill had: the unstored rows are most of a word-vector model's file
  // (1,900,000 of 2,000,000 rows for the full shared corpus, 2.3 s of making on one thread),
  // and they lie between stored ones, a few rows at a time.
  const int64_t rowsPerWrite =
      std::max<int64_t>(64, (int64_t{4} << 20) / std::max<int64_t>(n_ * 4, 1));
  const unsigned threadCount = std::max<unsigned>(1, fill_.threads);
  std::vector<real> buffer(static_cast<size_t>(std::min(rowsPerWrite, m_) * n_));
  // Stops as soon as the stream has failed, rather than making rows that can no longer be written.
  for (int64_t i = 0; i < m_ && out; i += rowsPerWrite) {
    const int64_t count = std::min(rowsPerWrite, m_ - i);
    const unsigned parts =
        static_cast<unsigned>(std::min<int64_t>(threadCount, std::max<int64_t>(1, count / 64)));
    // The parts fill separate ranges of the buffer, so they need no lock; the write below needs
    // all of them finished.
    runParts(parts, [this, &buffer, i, count, parts](unsigned part) {
      for (int64_t r = count * part / parts; r < count * (part + 1) / parts; r++) {
        copyRow(i + r, buffer.data() + r * n_);
      }
    });
    out.write(reinterpret_cast<const char*>(buffer.data()),
              static_cast<std::streamsize>(count * n_ * static_cast<int64_t>(sizeof(real))));
  }
}

// Part of the Matrix interface, but an existing compact matrix cannot be refilled; readCompact()
// builds a new one instead.
void CompactMatrix::load(std::istream& /*in*/) {
  throw std::logic_error("A compact matrix is not read from a model file.");
}

void CompactMatrix::dump(std::ostream& out) const {
  out << m_ << " " << n_ << '\n';
  std::vector<real> row(static_cast<size_t>(n_));
  for (int64_t i = 0; i < m_; i++) {
    copyRow(i, row.data());
    for (int64_t j = 0; j < n_; j++) {
      if (j > 0) {
        out << " ";
      }
      out << static_cast<double>(row[static_cast<size_t>(j)]);
    }
    out << '\n';
  }
}

// A row that is not stored has nothing in memory to fetch ahead.
void CompactMatrix::prefetchRow(int64_t i) const {
  const int64_t stored = storedRow(i);
  if (stored >= 0) {
    rowops::prefetchRow(stored_->data() + stored * n_, n_);
  }
}

// The order and types of these fields are a format shared with readCompact() and counted by
// compactSize(); a change to one has to be made in all three.
void CompactMatrix::saveCompact(std::ostream& out) const {
  binaryio::writeValue(out, m_);
  binaryio::writeValue(out, n_);
  binaryio::writeValue(out, fixedRows_);
  binaryio::writeValue(out, fill_.bound);
  binaryio::writeValue(out, fill_.threads);
  binaryio::writeValue(out, fill_.seed);
  binaryio::writeValue(out, static_cast<int64_t>(storedBuckets_.size()));
  out.write(reinterpret_cast<const char*>(storedBuckets_.data()),
            static_cast<std::streamsize>(storedBuckets_.size() * sizeof(int32_t)));
  stored_->save(out);
}

int64_t CompactMatrix::compactSize() const {
  // The four int64 are rows, cols, the fixed row count and the bucket count; the real is the
  // bound, and the two 32-bit fields are threads and seed.
  return 4 * static_cast<int64_t>(sizeof(int64_t)) + static_cast<int64_t>(sizeof(real)) +
         static_cast<int64_t>(sizeof(uint32_t) + sizeof(int32_t)) +
         static_cast<int64_t>(storedBuckets_.size() * sizeof(int32_t)) +
         DenseMatrix::savedSize(stored_->rows(), n_);
}

std::shared_ptr<CompactMatrix> CompactMatrix::readCompact(std::istream& in) {
  UniformFill fill;
  int64_t fixedRows = 0;
  int64_t count = 0;
  if (!binaryio::readValue(in, fill.rows) || !binaryio::readValue(in, fill.cols) ||
      !binaryio::readValue(in, fixedRows) || !binaryio::readValue(in, fill.bound) ||
      !binaryio::readValue(in, fill.threads) || !binaryio::readValue(in, fill.seed) ||
      !binaryio::readValue(in, count)) {
    throw std::invalid_argument("Compact matrix section is truncated.");
  }
  // Checked before anything is sized by these numbers. Dividing the int64 maximum by cols tests
  // that rows x cols fits without computing a product that might overflow.
  if (fill.rows < 0 || fill.cols < 0 || fixedRows < 0 || fixedRows > fill.rows || count < 0 ||
      count > fill.rows - fixedRows ||
      (fill.cols != 0 && fill.rows > std::numeric_limits<int64_t>::max() / fill.cols) ||
      !std::isfinite(fill.bound)) {
    // The stream is marked as failed too, for code that looks at its state and not only at the
    // exception.
    in.setstate(std::ios_base::failbit);
    throw std::invalid_argument("Invalid compact matrix dimensions.");
  }
  std::vector<int32_t> buckets;
  if (!binaryio::readArray(in, buckets, static_cast<uint64_t>(count))) {
    throw std::invalid_argument("Compact matrix section is truncated.");
  }
  auto stored = std::make_shared<DenseMatrix>();
  stored->load(in);
  // The constructor checks that the loaded rows match the header's counts and that the buckets
  // increase, so a section that contradicts itself throws there.
  return std::make_shared<CompactMatrix>(fill, fixedRows, buckets, std::move(stored));
}

}  // namespace velmora

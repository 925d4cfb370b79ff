#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "numerics/matrix.h"
#include "numerics/real.h"

namespace velmora {

// The trainable matrix: m x n reals in row-major order, each row contiguous.
class DenseMatrix : public Matrix {
 public:
  class EncounteredNaNError : public std::runtime_error {
   public:
    EncounteredNaNError() : std::runtime_error("Encountered NaN.") {}
  };

  DenseMatrix();
  // Zero-filled; throws std::invalid_argument for a negative dimension or an element count
  // beyond 64 bits.
  DenseMatrix(int64_t m, int64_t n);
  // The same, its pages first made present by `touchThreads` threads at once, which is faster
  // for a large matrix on a machine whose memory is slow to touch the first time.
  DenseMatrix(int64_t m, int64_t n, unsigned touchThreads);
  // Takes over `values`, m x n reals in row-major order; throws std::invalid_argument when
  // their number is not m * n.
  DenseMatrix(int64_t m, int64_t n, std::vector<real>&& values);
  // Takes over the storage and the shape; the source is left an empty 0 x 0 matrix.
  DenseMatrix(DenseMatrix&& other) noexcept;
  DenseMatrix(const DenseMatrix&) = delete;
  DenseMatrix& operator=(const DenseMatrix&) = delete;
  DenseMatrix& operator=(DenseMatrix&&) = delete;

  real* data() { return data_.data(); }
  const real* data() const { return data_.data(); }
  real& at(int64_t i, int64_t j) { return data_[i * n_ + j]; }
  const real& at(int64_t i, int64_t j) const { return data_[i * n_ + j]; }
  int64_t rows() const { return m_; }
  int64_t cols() const { return n_; }

  void zero();
  // Fills the matrix in tenths: thread k (of threadCount) fills elements [k * b, (k + 1) * b),
  // b = (m * n) / 10, from an engine seeded with k + seed; elements of no started block keep
  // their value. The result depends on the thread count, never on scheduling.
  void uniform(real bound, unsigned int threadCount, int32_t seed);
  void uniformThread(real bound, int block, int32_t seed);
  void multiplyRow(const Vector& factors, int64_t firstRow = 0, int64_t endRow = -1);
  void divideRow(const Vector& factors, int64_t firstRow = 0, int64_t endRow = -1);
  real l2NormRow(int64_t i) const;
  void l2NormRow(Vector& norms) const;

  real dotRow(const Vector& vec, int64_t i) const override;
  void addVectorToRow(const Vector& vec, int64_t i, real scale) override;
  void addRowToVector(Vector& target, int32_t i) const override;
  void addRowToVector(Vector& target, int32_t i, real scale) const override;
  void save(std::ostream& out) const override;
  // The bytes save() writes for a matrix of rows x cols values.
  static int64_t savedSize(int64_t rows, int64_t cols);
  // Reads the binary form. When the section is damaged (negative shape, m * n overflowing, more
  // values than a seekable stream still holds, or the stream ending early) it throws
  // std::invalid_argument, leaves the stream's failbit set and keeps the matrix unchanged.
  // Memory is never reserved for more values than the stream can deliver.
  void load(std::istream& in) override;
  // Reads a saved matrix with the checks of load() (the finite values among them) but keeps
  // none of its values, in a buffer of a few megabytes whatever its size; sets `rows` and `cols`
  // to its shape. Throws as load() does.
  static void check(std::istream& in, int64_t& rows, int64_t& cols);
  void dump(std::ostream& out) const override;
  real* rowData() override { return data_.data(); }
  const real* rowData() const override { return data_.data(); }

 private:
  std::vector<real> data_;
};

}  // namespace velmora

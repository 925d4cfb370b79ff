#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "numerics/densematrix.h"
#include "numerics/matrix.h"
#include "numerics/real.h"

namespace velmora {

// The values DenseMatrix::uniform(bound, threads, seed) writes into a rows x cols matrix that
// starts at zero, for any one row, without filling the others: element e lies in block
// e / (rows * cols / 10), and block k < threads draws its elements in order from an engine
// seeded with k + seed, two outputs per element. The engine's state after t outputs is its
// first state times 48271^t modulo 2^31 - 1, so a row's first element is reached by a power
// in logarithmic time. Elements of blocks no thread fills stay zero.
struct UniformFill {
  int64_t rows = 0;
  int64_t cols = 0;
  real bound = 0.0f;
  uint32_t threads = 0;
  int32_t seed = 0;

  // Writes row `row`'s cols values into `out`.
  void fillRow(int64_t row, real* out) const;
};

// An input matrix of which only some rows are stored: the first `fixedRows` rows (the words)
// and the bucket rows listed when it is built; every other row holds the uniform fill's values
// and is computed from them wherever it is read. Training writes only stored rows: the rows of
// the n-grams of the vocabulary's words, which are all the bucket rows training can reach.
//
// Stored rows are kept in a DenseMatrix of their own, the fixed rows first and then the stored
// bucket rows in increasing order, so that training works on them directly, as on any dense
// matrix, through ids mapped by storedRow(). Reading an unstored row writes nothing, so any
// number of threads may read rows at once.
class CompactMatrix : public Matrix {
 public:
  // `storedBuckets`: the stored rows beyond the fixed ones, as row - fixedRows, increasing and
  // without repeats. The stored rows start with the fill's values.
  CompactMatrix(const UniformFill& fill, int64_t fixedRows,
                const std::vector<int32_t>& storedBuckets);
  // Takes over rows already made: `stored` holds the fixed rows, then those of `storedBuckets`.
  CompactMatrix(const UniformFill& fill, int64_t fixedRows,
                const std::vector<int32_t>& storedBuckets, std::shared_ptr<DenseMatrix> stored);

  // The stored rows, row storedRow(i) of them being row i.
  const std::shared_ptr<DenseMatrix>& stored() const { return stored_; }
  // The row of stored() that holds row i, or -1 when row i is not stored.
  int64_t storedRow(int64_t i) const {
    return i < fixedRows_ ? i
                          : static_cast<int64_t>(bucketRows_[static_cast<size_t>(i - fixedRows_)]);
  }
  int64_t fixedRows() const { return fixedRows_; }
  int64_t storedCount() const { return stored_->rows(); }
  const UniformFill& fill() const { return fill_; }
  // Row i's values, stored or not.
  void copyRow(int64_t i, real* out) const;
  // The whole matrix as a dense one.
  std::shared_ptr<DenseMatrix> toDense() const;
  // Bytes held in memory: the stored rows and the index from bucket to stored row.
  int64_t memoryBytes() const;

  real dotRow(const Vector& vec, int64_t i) const override;
  // Only stored rows may be written; writing another throws std::logic_error.
  void addVectorToRow(const Vector& vec, int64_t i, real scale) override;
  void addRowToVector(Vector& target, int32_t i) const override;
  void addRowToVector(Vector& target, int32_t i, real scale) const override;
  // The bytes of the dense matrix it stands for.
  void save(std::ostream& out) const override;
  // Not a form a file holds: throws std::logic_error.
  void load(std::istream& in) override;
  void dump(std::ostream& out) const override;
  void prefetchRow(int64_t i) const override;

  // The compact form: shape, fill, which rows are stored and their values. readCompact()
  // throws std::invalid_argument for a damaged section, like DenseMatrix::load().
  void saveCompact(std::ostream& out) const;
  static std::shared_ptr<CompactMatrix> readCompact(std::istream& in);
  int64_t compactSize() const;

 private:
  UniformFill fill_;
  int64_t fixedRows_;
  int64_t storedBucketAt(int64_t k) const { return storedBuckets_[static_cast<size_t>(k)]; }

  // Per bucket row, its row in stored_, or -1; the stored bucket rows in increasing order.
  std::vector<int32_t> bucketRows_;
  std::vector<int32_t> storedBuckets_;
  std::shared_ptr<DenseMatrix> stored_;
};

}  // namespace velmora

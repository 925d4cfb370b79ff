/*
 * Implements a dense vector of reals: arithmetic in place, products with a matrix, and printing.
 * Plain loops over the storage go to the rowops kernels, while adding a matrix row is left to the
 * matrix, which knows how its rows are stored. The operand of an addition must have at least
 * size() elements, as no length is compared here.
 */
#include "vector.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "densematrix.h"
#include "matrix.h"
#include "rowops.h"

namespace velmora {

Vector::Vector(int64_t length) : data_(static_cast<size_t>(length), 0.0f) {}

void Vector::zero() { std::fill(data_.begin(), data_.end(), 0.0f); }

void Vector::mul(real scale) { rowops::scale(data(), scale, size()); }

real Vector::norm() const {
  real sum = 0.0f;
  for (int64_t i = 0; i < size(); i++) {
    sum += data_[i] * data_[i];
  }
  return std::sqrt(sum);
}

void Vector::addVector(const Vector& source) {
  if (&source == this) {
    // The kernels assume distinct storage; doubling in place needs no second operand.
    for (int64_t i = 0; i < size(); i++) {
      data_[i] += data_[i];
    }
    return;
  }
  rowops::add(data(), source.data(), size());
}

void Vector::addVector(const Vector& source, real scale) {
  if (&source == this) {
    for (int64_t i = 0; i < size(); i++) {
      data_[i] += scale * data_[i];
    }
    return;
  }
  rowops::addScaled(data(), source.data(), scale, size());
}

void Vector::addRow(const Matrix& matrix, int64_t i) {
  matrix.addRowToVector(*this, static_cast<int32_t>(i));
}

void Vector::addRow(const Matrix& matrix, int64_t i, real scale) {
  matrix.addRowToVector(*this, static_cast<int32_t>(i), scale);
}

void Vector::mul(const Matrix& matrix, const Vector& vec) {
  const real* rows = matrix.rowData();
  // A matrix without plain rows of reals in memory returns null here and has to compute each
  // product itself through dotRow().
  if (rows == nullptr || &vec == this) {
    for (int64_t i = 0; i < size(); i++) {
      data_[i] = matrix.dotRow(vec, i);
    }
    return;
  }
  // The same sums as dotRow() gives, several rows at a time; the first NaN is reported once
  // every entry before it is in place, as row by row.
  const int64_t n = matrix.size(1);
  const real* batch[rowops::kDotRows];
  real dots[rowops::kDotRows];
  for (int64_t begin = 0; begin < size(); begin += rowops::kDotRows) {
    // The last batch may be short: with 10 entries and batches of 4, the counts are 4, 4 and 2.
    const int64_t count = std::min(rowops::kDotRows, size() - begin);
    for (int64_t b = 0; b < count; b++) {
      batch[b] = rows + (begin + b) * n;
    }
    rowops::dotRows(vec.data(), batch, count, n, dots);
    for (int64_t b = 0; b < count; b++) {
      if (std::isnan(dots[b])) {
        throw DenseMatrix::EncounteredNaNError();
      }
      data_[begin + b] = dots[b];
    }
  }
}

int64_t Vector::argmax() {
  if (data_.empty()) {
    return 0;
  }
  real best = data_[0];
  int64_t argmax = 0;
  for (int64_t i = 1; i < size(); i++) {
    // The strict comparison keeps the first of equal values: {1, 3, 3} gives 1. A NaN later in the
    // vector is never chosen.
    if (data_[i] > best) {
      best = data_[i];
      argmax = i;
    }
  }
  return argmax;
}

std::ostream& operator<<(std::ostream& out, const Vector& v) {
  out << std::setprecision(5);
  for (int64_t j = 0; j < v.size(); j++) {
    out << static_cast<double>(v[j]) << ' ';
  }
  return out;
}

}  // namespace velmora

/*
 * Holds its reals in one contiguous heap array, reached by index or as a raw pointer for the row
 * kernels. Indexing is unchecked, and addVector() runs over this vector's size, so a source must
 * be at least as long.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "numerics/real.h"

namespace velmora {

class Matrix;

// A fixed-length array of reals: hidden states, gradients, word and sentence vectors.
class Vector {
 public:
  explicit Vector(int64_t length);
  Vector(const Vector&) = default;
  Vector(Vector&&) noexcept = default;
  // Assignment also takes over the source's length.
  Vector& operator=(const Vector&) = default;
  Vector& operator=(Vector&&) noexcept = default;

  real* data() { return data_.data(); }
  const real* data() const { return data_.data(); }
  real& operator[](int64_t i) { return data_[i]; }
  const real& operator[](int64_t i) const { return data_[i]; }
  int64_t size() const { return static_cast<int64_t>(data_.size()); }

  void zero();
  void mul(real scale);
  real norm() const;
  void addVector(const Vector& source);
  void addVector(const Vector& source, real scale);
  void addRow(const Matrix& matrix, int64_t i);
  void addRow(const Matrix& matrix, int64_t i, real scale);
  void mul(const Matrix& matrix, const Vector& vec);
  // Equal maxima give the lowest index, and an empty vector gives 0.
  int64_t argmax();

 private:
  std::vector<real> data_;
};

std::ostream& operator<<(std::ostream& out, const Vector& v);

}  // namespace velmora

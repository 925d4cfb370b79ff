#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

#include "numerics/real.h"

namespace velmora {

class Vector;

// Row-oriented interface through which the model, the losses and the engine use the input and
// output parameters without knowing whether they are dense or quantized.
class Matrix {
 public:
  Matrix() : m_(0), n_(0) {}
  Matrix(int64_t m, int64_t n) : m_(m), n_(n) {}
  virtual ~Matrix() = default;

  virtual real dotRow(const Vector& vec, int64_t i) const = 0;
  virtual void addVectorToRow(const Vector& vec, int64_t i, real scale) = 0;
  virtual void addRowToVector(Vector& target, int32_t i) const = 0;
  virtual void addRowToVector(Vector& target, int32_t i, real scale) const = 0;
  virtual void save(std::ostream& out) const = 0;
  virtual void load(std::istream& in) = 0;
  virtual void dump(std::ostream& out) const = 0;

  // The values as one contiguous row-major array of size(0) x size(1) reals when the matrix
  // keeps them that way, else nullptr. The training and prediction loops use it to work on
  // rows directly, several at a time, instead of calling through this interface per row.
  virtual real* rowData() { return nullptr; }
  virtual const real* rowData() const { return nullptr; }

  // Asks the memory system for row i ahead of its use; rows of a line are scattered over the
  // matrix and each one read would otherwise wait for it. Only a hint: it changes no value.
  virtual void prefetchRow(int64_t /*i*/) const {}

  int64_t size(int64_t dim) const { return dim == 0 ? m_ : n_; }

 protected:
  int64_t m_;
  int64_t n_;
};

}  // namespace velmora

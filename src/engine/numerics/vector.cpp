#include "numerics/vector.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iomanip>
#include <locale>
#include <string>

#include "numerics/densematrix.h"
#include "numerics/matrix.h"
#include "numerics/rowops.h"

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
    if (data_[i] > best) {
      best = data_[i];
      argmax = i;
    }
  }
  return argmax;
}

std::ostream& operator<<(std::ostream& out, const Vector& v) {
  out << std::setprecision(5);
#if defined(__cpp_lib_to_chars)
  // A stream in its plain state writes each value as "%.5g" would; to_chars writes the same
  // text many times faster, which matters for vector files of millions of values.
  const std::ios_base::fmtflags changed = std::ios_base::floatfield | std::ios_base::showpos |
                                          std::ios_base::showpoint | std::ios_base::uppercase;
  if ((out.flags() & changed) == 0 && out.width() == 0 && out.getloc() == std::locale::classic()) {
    std::string text;
    text.reserve(static_cast<size_t>(v.size()) * 13);
    char number[32];
    for (int64_t j = 0; j < v.size(); j++) {
      const std::to_chars_result r =
          std::to_chars(number, number + sizeof(number), static_cast<double>(v[j]),
                        std::chars_format::general, 5);
      text.append(number, r.ptr);
      text.push_back(' ');
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return out;
  }
#endif
  for (int64_t j = 0; j < v.size(); j++) {
    out << static_cast<double>(v[j]) << ' ';
  }
  return out;
}

}  // namespace velmora

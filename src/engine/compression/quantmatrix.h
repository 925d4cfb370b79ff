#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "compression/productquantizer.h"
#include "numerics/densematrix.h"
#include "numerics/matrix.h"
#include "numerics/real.h"
#include "numerics/vector.h"

namespace velmora {

// The compressed, read-only matrix of quantized models: every row is one byte per sub-vector
// of a product quantizer, and optionally the row norms are quantized apart (the rows being
// normalised first). Reads decode on the fly; writing rows or dumping them is refused.
class QuantMatrix : public Matrix {
 public:
  // 0 x 0, no codes and no quantizers; to be filled by load.
  QuantMatrix();
  // Quantizes mat with sub-vectors of dsub columns. mat is consumed: with qnorm its rows are
  // left normalised. Throws std::invalid_argument for fewer than 256 rows and for dsub < 1.
  // `threads` and `progress` are given to the rows' quantizer (see
  // ProductQuantizer::setThreads and setProgress): the codes do not depend on `threads`.
  QuantMatrix(DenseMatrix&& mat, int32_t dsub, bool qnorm, int32_t threads = 1,
              std::function<void(int32_t, int32_t)> progress = {});

  real dotRow(const Vector& vec, int64_t i) const override;
  // Always throws std::runtime_error "Operation not permitted on quantized matrices.".
  void addVectorToRow(const Vector& vec, int64_t i, real scale) override;
  void addRowToVector(Vector& target, int32_t i) const override;
  void addRowToVector(Vector& target, int32_t i, real scale) const override;
  void prefetchRow(int64_t i) const override;
  void save(std::ostream& out) const override;
  // The bytes save() writes for a matrix of rows x cols values quantized with sub-vectors of
  // dsub columns.
  static int64_t savedSize(int64_t rows, int64_t cols, int32_t dsub, bool qnorm);
  // Reads the binary form. A damaged section (negative shape, a code count that disagrees with
  // the shape and the row quantizer, quantizers of the wrong dimension, more bytes than a
  // seekable stream still holds, or the stream ending early) throws std::invalid_argument and
  // leaves the stream's failbit set; the matrix is then unchanged.
  void load(std::istream& in) override;
  // Always throws std::runtime_error "Operation not permitted on quantized matrices.".
  void dump(std::ostream& out) const override;

  bool qnorm() const { return qnorm_; }
  int32_t codeSize() const { return codeSize_; }
  const std::vector<uint8_t>& rowCodes() const { return rowCodes_; }
  const std::vector<uint8_t>& normCodes() const { return normCodes_; }
  // Null only for a matrix that was never built or loaded; normQuantizer is null without qnorm.
  const ProductQuantizer* quantizer() const { return quantizer_.get(); }
  const ProductQuantizer* normQuantizer() const { return normQuantizer_.get(); }

 private:
  void quantize(DenseMatrix&& mat);
  void quantizeNorm(const Vector& norms);
  // Decoded norm of row i, or 1 without qnorm.
  real normFactor(int64_t i) const;

  bool qnorm_;
  int32_t codeSize_;
  std::vector<uint8_t> rowCodes_;
  std::unique_ptr<ProductQuantizer> quantizer_;
  std::vector<uint8_t> normCodes_;
  std::unique_ptr<ProductQuantizer> normQuantizer_;
};

}  // namespace velmora

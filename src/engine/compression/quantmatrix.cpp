/*
 * Stores a matrix as one-byte centroid codes and computes with its rows without rebuilding them.
 * Construction trains a product quantizer on the dense rows and codes them; with qnorm the rows
 * are first divided by their norms, which get a one-dimensional quantizer and a code byte per row.
 * Row products and additions then go through the codes, scaled by the decoded norm. Saving and
 * loading use the same field order, and loading checks that codes and quantizers agree in shape
 * before replacing anything.
 */
#include "compression/quantmatrix.h"

#include <limits>
#include <stdexcept>

#include "base/binaryio.h"
#include "numerics/rowops.h"

namespace velmora {

namespace {

const char* const kNotPermitted = "Operation not permitted on quantized matrices.";

}  // namespace

QuantMatrix::QuantMatrix() : Matrix(), qnorm_(false), codeSize_(0) {}

QuantMatrix::QuantMatrix(DenseMatrix&& mat, int32_t dsub, bool qnorm, int32_t threads,
                         std::function<void(int32_t, int32_t)> progress)
    : Matrix(mat.size(0), mat.size(1)), qnorm_(qnorm), codeSize_(0) {
  if (dsub < 1) {
    throw std::invalid_argument("Invalid product quantizer shape.");
  }
  // Codes are counted in 32 bits and the quantizers take 32-bit row counts and dimensions.
  const int64_t subCount = (n_ + dsub - 1) / dsub;
  // Dividing the limit by subCount avoids forming a product that might not fit. With 100 columns
  // and dsub 3 there are 34 sub-vectors, so at most 2147483647 / 34 = 63161283 rows pass. A matrix
  // without columns has subCount 0 and skips the division.
  if (m_ > std::numeric_limits<int32_t>::max() || n_ > std::numeric_limits<int32_t>::max() ||
      (subCount != 0 && m_ > std::numeric_limits<int32_t>::max() / subCount)) {
    throw std::invalid_argument("Matrix too large for quantization.");
  }
  codeSize_ = static_cast<int32_t>(m_ * subCount);
  // Both code buffers must have their full size before quantize runs, since compute_codes writes
  // through a bare pointer.
  rowCodes_.assign(static_cast<size_t>(codeSize_), 0);
  quantizer_ = std::make_unique<ProductQuantizer>(static_cast<int32_t>(n_), dsub);
  quantizer_->setThreads(threads);
  quantizer_->setProgress(std::move(progress));
  if (qnorm_) {
    normCodes_.assign(static_cast<size_t>(m_), 0);
    // Norms are single values, so one sub-quantizer of one component gives one code byte per row.
    // Progress is reported for the row quantizer alone.
    normQuantizer_ = std::make_unique<ProductQuantizer>(1, 1);
    normQuantizer_->setThreads(threads);
  }
  quantize(std::move(mat));
}

// Needs at least 256 rows, as train throws below that.
void QuantMatrix::quantizeNorm(const Vector& norms) {
  normQuantizer_->train(static_cast<int32_t>(m_), norms.data());
  normQuantizer_->compute_codes(norms.data(), normCodes_.data(), static_cast<int32_t>(m_));
}

// Works on the caller's matrix in place: with qnorm its rows stay divided by their norms
// afterwards, even if a later training step throws. The division has to come before the row
// codebooks are trained, because normFactor multiplies the norm back in on every read.
void QuantMatrix::quantize(DenseMatrix&& mat) {
  if (qnorm_) {
    Vector norms(mat.size(0));
    mat.l2NormRow(norms);
    mat.divideRow(norms);
    quantizeNorm(norms);
  }
  const real* rows = mat.data();
  quantizer_->train(static_cast<int32_t>(m_), rows);
  quantizer_->compute_codes(rows, rowCodes_.data(), static_cast<int32_t>(m_));
}

real QuantMatrix::normFactor(int64_t i) const {
  if (!qnorm_) {
    return 1.0f;
  }
  // The result is the centroid nearest to the row's norm, not the exact norm.
  return normQuantizer_->get_centroids(0, normCodes_[i])[0];
}

real QuantMatrix::dotRow(const Vector& vec, int64_t i) const {
  return quantizer_->mulcode(vec, rowCodes_.data(), static_cast<int32_t>(i), normFactor(i));
}

// A row is only a set of indices into centroids shared with other rows, so it cannot take an
// arbitrary update.
void QuantMatrix::addVectorToRow(const Vector&, int64_t, real) {
  throw std::runtime_error(kNotPermitted);
}

void QuantMatrix::addRowToVector(Vector& target, int32_t i) const {
  quantizer_->addcode(target, rowCodes_.data(), i, normFactor(i));
}

void QuantMatrix::addRowToVector(Vector& target, int32_t i, real scale) const {
  quantizer_->addcode(target, rowCodes_.data(), i, scale * normFactor(i));
}

void QuantMatrix::prefetchRow(int64_t i) const {
  // An id outside the matrix, or a matrix without a quantizer, is ignored, so no address is formed
  // from a bad index.
  if (i < 0 || i >= m_ || !quantizer_) {
    return;
  }
  const int64_t width = quantizer_->subCount();
  rowops::prefetchBytes(rowCodes_.data() + i * width, static_cast<size_t>(width));
  if (qnorm_) {
    rowops::prefetchBytes(normCodes_.data() + i, 1);
  }
}

namespace {

// A matrix without its quantizer writes the header of an empty one.
void saveQuantizer(std::ostream& out, const ProductQuantizer* quantizer) {
  if (quantizer) {
    quantizer->save(out);
  } else {
    ProductQuantizer().save(out);
  }
}

}  // namespace

// Must follow the layout save writes. The fixed fields take 1 + 16 + 4 = 21 bytes; 1000 rows of 10
// columns with dsub 3 add 1000 * 4 code bytes, then the quantizer. dsub must be at least 1, as it
// divides.
int64_t QuantMatrix::savedSize(int64_t rows, int64_t cols, int32_t dsub, bool qnorm) {
  // The qnorm flag, the shape and the code count, then a code byte per sub-vector of each row.
  const int64_t subCount = (cols + dsub - 1) / dsub;
  int64_t bytes = 1 + 2 * static_cast<int64_t>(sizeof(int64_t)) +
                  static_cast<int64_t>(sizeof(int32_t)) + rows * subCount +
                  ProductQuantizer::savedSize(cols);
  if (qnorm) {
    // A code byte per row for its norm, and the norms' one-dimensional quantizer.
    bytes += rows + ProductQuantizer::savedSize(1);
  }
  return bytes;
}

void QuantMatrix::save(std::ostream& out) const {
  const uint8_t qnormByte = qnorm_ ? 1 : 0;
  binaryio::writeValue(out, qnormByte);
  binaryio::writeValue(out, m_);
  binaryio::writeValue(out, n_);
  binaryio::writeValue(out, codeSize_);
  out.write(reinterpret_cast<const char*>(rowCodes_.data()),
            static_cast<std::streamsize>(rowCodes_.size()));
  saveQuantizer(out, quantizer_.get());
  if (qnorm_) {
    out.write(reinterpret_cast<const char*>(normCodes_.data()),
              static_cast<std::streamsize>(normCodes_.size()));
    saveQuantizer(out, normQuantizer_.get());
  }
}

// Reads everything into locals, so a throw at any point leaves the matrix as it was.
void QuantMatrix::load(std::istream& in) {
  const char* const truncated = "Quantized matrix section is truncated.";
  const char* const invalid = "Invalid quantized matrix shape.";
  uint8_t qnormByte = 0;
  int64_t m = 0;
  int64_t n = 0;
  int32_t codeSize = 0;
  if (!binaryio::readValue(in, qnormByte) || !binaryio::readValue(in, m) ||
      !binaryio::readValue(in, n) || !binaryio::readValue(in, codeSize)) {
    throw std::invalid_argument(truncated);
  }
  if (m < 0 || n < 0 || n > std::numeric_limits<int32_t>::max() || codeSize < 0) {
    // The reads themselves succeeded, so the stream is marked as failed by hand.
    in.setstate(std::ios_base::failbit);
    throw std::invalid_argument(invalid);
  }
  std::vector<uint8_t> rowCodes;
  if (!binaryio::readArray(in, rowCodes, static_cast<uint64_t>(codeSize))) {
    throw std::invalid_argument(truncated);
  }
  auto quantizer = std::make_unique<ProductQuantizer>();
  quantizer->load(in);
  // Every row must own exactly one code byte per sub-quantizer, over all n columns.
  if (quantizer->dimension() != n ||
      static_cast<int64_t>(codeSize) != m * static_cast<int64_t>(quantizer->subCount()) ||
      (m > 0 && n > 0 && quantizer->subCount() == 0)) {
    in.setstate(std::ios_base::failbit);
    throw std::invalid_argument(invalid);
  }
  const bool qnorm = qnormByte != 0;
  std::vector<uint8_t> normCodes;
  std::unique_ptr<ProductQuantizer> normQuantizer;
  if (qnorm) {
    if (!binaryio::readArray(in, normCodes, static_cast<uint64_t>(m))) {
      throw std::invalid_argument(truncated);
    }
    normQuantizer = std::make_unique<ProductQuantizer>();
    normQuantizer->load(in);
    // normFactor looks up codebook 0 with one code per row, so no other shape will do.
    if (normQuantizer->dimension() != 1 || normQuantizer->subCount() != 1) {
      in.setstate(std::ios_base::failbit);
      throw std::invalid_argument(invalid);
    }
  }
  qnorm_ = qnorm;
  m_ = m;
  n_ = n;
  codeSize_ = codeSize;
  rowCodes_.swap(rowCodes);
  quantizer_ = std::move(quantizer);
  normCodes_.swap(normCodes);
  normQuantizer_ = std::move(normQuantizer);
}

void QuantMatrix::dump(std::ostream&) const { throw std::runtime_error(kNotPermitted); }

}  // namespace velmora

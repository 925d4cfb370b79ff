/*
 * Pins down the exact results of vectors, dense matrices, product quantizers and quantized
 * matrices, down to the rounding of sums and the bytes of their saved forms. Most comparisons use
 * exact equality on floats, so a change in summation order, thread split or random draws shows up
 * as a failure. The sections build on each other: quantizers train on dense data, and quantized
 * matrices are checked against their own quantizer. Damaged inputs are made by saving a good
 * object and editing its bytes, then loaded from a seekable stream and from a pipe.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console.h"
#include "compression/productquantizer.h"
#include "compression/quantmatrix.h"
#include "model/modelformat.h"
#include "numerics/densematrix.h"
#include "numerics/matrix.h"
#include "numerics/random.h"
#include "numerics/rowops.h"
#include "numerics/vector.h"
#include "test_console.h"

namespace velmora {
namespace {

// The offsets and sizes of the matrices' binary forms, from the model file's layout table.
namespace fmt = modelformat::layout;

const real kNaN = std::numeric_limits<real>::quiet_NaN();

Vector makeVector(const std::vector<real>& values) {
  Vector v(static_cast<int64_t>(values.size()));
  for (size_t i = 0; i < values.size(); i++) {
    v[static_cast<int64_t>(i)] = values[i];
  }
  return v;
}

// Copies the elements out so that EXPECT_EQ can compare whole vectors, element by element and
// without tolerance.
std::vector<real> toStd(const Vector& v) {
  return std::vector<real>(v.data(), v.data() + v.size());
}

// Values that are exact in float and differ between positions, so a misplaced element shows.
Vector rampVector(int64_t n, real start, real step) {
  Vector v(n);
  for (int64_t i = 0; i < n; i++) {
    v[i] = start + step * static_cast<real>(i);
  }
  return v;
}

// Eleven threads are needed to fill the whole matrix: ten blocks take a tenth each and the
// eleventh takes the remainder. For 296 x 3 = 888 elements the ten blocks cover 880, and with only
// ten threads the last 8 would stay 0.
DenseMatrix randomMatrix(int64_t m, int64_t n, int32_t seed) {
  DenseMatrix mat(m, n);
  mat.uniform(1.0f, 11, seed);
  return mat;
}

std::string saved(const Matrix& mat) {
  std::ostringstream out;
  mat.save(out);
  return out.str();
}

// Overwrites bytes in place without changing the length, so offset + sizeof(T) must lie within the
// string. The type of `value` decides how many bytes change, and memcpy allows offsets that are
// not aligned for T.
template <typename T>
void putRaw(std::string& bytes, size_t offset, T value) {
  std::memcpy(&bytes[offset], &value, sizeof(T));
}

template <typename T>
T getRaw(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// A stream that cannot seek or tell its size, like a pipe.
class PipeBuffer : public std::streambuf {
 public:
  // The read area is set over the member copy, not the argument, so it stays valid as long as the
  // buffer. The base class's seek functions report failure, which is what makes the stream
  // unseekable. For an empty string the area is empty and the first read meets the end.
  explicit PipeBuffer(std::string bytes) : bytes_(std::move(bytes)) {
    setg(&bytes_[0], &bytes_[0], &bytes_[0] + bytes_.size());
  }

 private:
  std::string bytes_;
};

// ---------------------------------------------------------------------------------------------
// Vector

TEST(NumericsVector, StartsAtZeroAndZeroResets) {
  Vector v(5);
  EXPECT_EQ(v.size(), 5);
  EXPECT_EQ(toStd(v), std::vector<real>(5, 0.0f));
  v[2] = 3.0f;
  v.zero();
  EXPECT_EQ(toStd(v), std::vector<real>(5, 0.0f));
  EXPECT_EQ(Vector(0).size(), 0);

  Vector moved(std::move(v));
  EXPECT_EQ(moved.size(), 5);
}

// The expected indices are those of a scan that starts at element 0 and moves only to a strictly
// greater value. In {1, NaN, 2} the comparison with NaN is false and 2 > 1 moves to index 2. In
// {NaN, 1, 5} nothing compares greater than NaN, so index 0 stays. An empty vector gives 0.
TEST(NumericsVector, ArgmaxPrefersTheFirstOfEqualsAndNeverANaNAfterTheFirst) {
  struct Case {
    std::vector<real> values;
    int64_t expected;
  };
  const real inf = std::numeric_limits<real>::infinity();
  const Case cases[] = {
      {{1, 3, 3}, 1},         {{7}, 0},          {{}, 0},
      {{2, 2, 2}, 0},         {{1, kNaN, 2}, 2}, {{2, kNaN, 1}, 0},
      {{kNaN, 1, 5}, 0},      {{-inf, -1}, 1},   {{-5, -4, -4.5f}, 1},
      {{0, 0, 0, 1e-30f}, 3},
  };
  for (const Case& c : cases) {
    Vector v = makeVector(c.values);
    EXPECT_EQ(v.argmax(), c.expected) << "case with " << c.values.size() << " elements";
  }
}

TEST(NumericsVector, TextFormUsesFiveDigitsAndASpaceAfterEachElement) {
  std::ostringstream out;
  out << makeVector({0.123456f, 2.0f});
  EXPECT_EQ(out.str(), "0.12346 2 ");
  EXPECT_EQ(out.precision(), 5) << "the precision stays on the stream";

  std::ostringstream fixed;
  // With std::fixed the precision of five counts digits after the point, not significant digits,
  // hence 0.50000.
  fixed << std::fixed << makeVector({0.5f, -1.25f});
  EXPECT_EQ(fixed.str(), "0.50000 -1.25000 ") << "the notation is left alone";

  std::ostringstream empty;
  empty << Vector(0);
  EXPECT_EQ(empty.str(), "");

  // Exponents, rounding at the fifth digit, signed zero, the smallest and largest floats and
  // infinities all read as "%.5g" writes them.
  const std::vector<float> hard = {1e-45f,
                                   -0.0f,
                                   99999.5f,
                                   0.000099999f,
                                   123456.0f,
                                   1.5e-5f,
                                   -2.5e10f,
                                   3.4e38f,
                                   0.1f,
                                   -7.77775f,
                                   1.0f / 3.0f,
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity()};
  // The reference text comes from snprintf, with the trailing space in the format, so the
  // comparison covers the separators too.
  std::string expected;
  for (float f : hard) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.5g ", static_cast<double>(f));
    expected += text;
  }
  std::ostringstream plain;
  plain << makeVector(hard);
  EXPECT_EQ(plain.str(), expected);

  std::ostringstream signs;
  signs << std::showpos << makeVector({1.5f, -2.0f});
  EXPECT_EQ(signs.str(), "+1.5 -2 ") << "stream flags are honoured";
}

TEST(NumericsVector, NormSumsSquaresFromTheFirstElement) {
  EXPECT_EQ(makeVector({3, 4}).norm(), 5.0f);
  EXPECT_EQ(Vector(3).norm(), 0.0f);
  // 4096^2 = 2^24 absorbs every later 1 one at a time; any other order would add them first.
  Vector v(17);
  v[0] = 4096.0f;
  for (int64_t i = 1; i < 17; i++) {
    v[i] = 1.0f;
  }
  // The root of 2^24 is exactly 4096. Had the sixteen ones been summed first, the root of 2^24 +
  // 16 would be about 4096.002, which a float can tell from 4096.
  EXPECT_EQ(v.norm(), 4096.0f);
}

// Lengths around the kernels' block of eight and the shortest row of the 256-bit kernels.
const int64_t kLengths[] = {0, 1, 7, 8, 9, 16, 17, 31, 32, 33, 100, 301};

TEST(NumericsVector, ElementWiseUpdatesMatchThePlainLoop) {
  for (int64_t n : kLengths) {
    SCOPED_TRACE(n);
    const Vector source = rampVector(n, -3.5f, 0.37f);
    const Vector start = rampVector(n, 1.25f, -0.11f);
    const real scale = 0.3f;

    // Each operation works on its own copy of `start`, so the expected values can be computed from
    // untouched inputs.
    Vector a = start;
    a.addVector(source);
    Vector b = start;
    b.addVector(source, scale);
    Vector c = start;
    c.mul(scale);
    for (int64_t i = 0; i < n; i++) {
      ASSERT_EQ(a[i], start[i] + source[i]) << i;
      ASSERT_EQ(b[i], start[i] + scale * source[i]) << i;
      ASSERT_EQ(c[i], start[i] * scale) << i;
    }
  }
}

TEST(NumericsVector, RowKernelsOfEveryWidthMatchThePlainLoopOnAwkwardValues) {
  // Values whose products and sums round (and subnormals), where a fused multiply-add or a
  // reordering would show.
  std::mt19937 rng(5);
  std::uniform_real_distribution<real> uniform(-3.0f, 3.0f);
  for (int64_t n : kLengths) {
    SCOPED_TRACE(n);
    std::vector<real> src(static_cast<size_t>(n)), start(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i++) {
      // Each fifth source value shrinks to at most 3e-39 in magnitude, below the smallest normal
      // float of about 1.18e-38, so kernels that flush subnormals to zero would differ.
      src[i] = uniform(rng) * (i % 5 == 0 ? 1e-39f : 1.0f);
      start[i] = uniform(rng);
    }
    const real scale = 0.7123f;
    std::vector<real> a = start, b = start, c = start, d = start;
    rowops::add(a.data(), src.data(), n);
    rowops::addScaled(b.data(), src.data(), scale, n);
    rowops::scale(c.data(), scale, n);
    rowops::divide(d.data(), scale, n);
    for (int64_t i = 0; i < n; i++) {
      // The reference rounds twice, first the product and then the sum. Compiler settings that
      // fuse the two steps in this test would move the reference as well.
      const real product = scale * src[i];
      ASSERT_EQ(a[i], start[i] + src[i]) << i;
      ASSERT_EQ(b[i], start[i] + product) << i;
      ASSERT_EQ(c[i], start[i] * scale) << i;
      ASSERT_EQ(d[i], start[i] / scale) << i;
    }
  }
}

// Source and destination are the same storage here. Each element must be read before it is
// overwritten and never read again: 1.5 with scale 3 becomes 1.5 + 4.5 = 6.
TEST(NumericsVector, AddingItselfDoubles) {
  Vector v = rampVector(11, 1.0f, 0.5f);
  const Vector start = v;
  v.addVector(v);
  Vector w = start;
  w.addVector(w, 3.0f);
  for (int64_t i = 0; i < v.size(); i++) {
    EXPECT_EQ(v[i], 2.0f * start[i]);
    EXPECT_EQ(w[i], start[i] + 3.0f * start[i]);
  }
}

TEST(NumericsVector, RowsAndProductsGoThroughTheMatrix) {
  DenseMatrix mat(3, 4);
  for (int64_t i = 0; i < 3; i++) {
    for (int64_t j = 0; j < 4; j++) {
      mat.at(i, j) = static_cast<real>(10 * i + j);
    }
  }
  Vector v = makeVector({1, 1, 1, 1});
  // Row 2 holds 20 to 23, so adding it to ones gives 21 to 24. Adding row 1, which holds 10 to 13,
  // with factor -2 then gives 1, 0, -1, -2.
  v.addRow(mat, 2);
  EXPECT_EQ(toStd(v), (std::vector<real>{21, 22, 23, 24}));
  v.addRow(mat, 1, -2.0f);
  EXPECT_EQ(toStd(v), (std::vector<real>{1, 0, -1, -2}));

  // The result's length decides how many rows are used.
  Vector out(2);
  out.mul(mat, makeVector({1, 0, 0, 2}));
  EXPECT_EQ(toStd(out), (std::vector<real>{6, 36}));
}

// ---------------------------------------------------------------------------------------------
// DenseMatrix

TEST(NumericsDense, ShapeAndSize) {
  DenseMatrix empty;
  EXPECT_EQ(empty.size(0), 0);
  EXPECT_EQ(empty.size(1), 0);

  DenseMatrix mat(3, 5);
  EXPECT_EQ(mat.size(0), 3);
  // Dimension 0 means rows; any other argument, even -1 or 7, answers with the columns.
  for (int64_t dim : {int64_t{1}, int64_t{2}, int64_t{-1}, int64_t{7}}) {
    EXPECT_EQ(mat.size(dim), 5) << dim;
  }
  for (int64_t i = 0; i < 15; i++) {
    EXPECT_EQ(mat.data()[i], 0.0f);
  }
}

TEST(NumericsDense, RefusesShapesNoStorageCanHold) {
  // 2^40 x 2^40 would be 2^80 elements, more than a 64-bit count can hold, so the product has to
  // be checked before it is used.
  const int64_t big = int64_t{1} << 40;
  const int64_t shapes[][2] = {{-1, 3}, {3, -1}, {big, big}};
  for (const auto& shape : shapes) {
    EXPECT_THROW(DenseMatrix(shape[0], shape[1]), std::invalid_argument)
        << shape[0] << " x " << shape[1];
  }
}

TEST(NumericsDense, MoveTakesStorageAndLeavesAnEmptySource) {
  DenseMatrix source(2, 3);
  source.at(1, 2) = 4.5f;
  const real* storage = source.data();
  DenseMatrix target(std::move(source));
  EXPECT_EQ(target.size(0), 2);
  EXPECT_EQ(target.size(1), 3);
  // The same address shows that the elements were handed over, not copied.
  EXPECT_EQ(target.data(), storage);
  EXPECT_EQ(target.at(1, 2), 4.5f);
  // Reading the moved-from matrix is deliberate: it must be a usable 0 x 0 matrix that still
  // saves, as a bare header of two 64-bit zeros.
  EXPECT_EQ(source.size(0), 0);
  EXPECT_EQ(source.size(1), 0);
  EXPECT_EQ(saved(source).size(), 16u);
}

// The value element `index` of a uniform fill takes: block index / blockSize draws from an
// engine seeded with block + seed.
std::vector<real> expectedBlock(int64_t blockSize, int block, int32_t seed, real bound) {
  // Both parts are unsigned, so a negative seed wraps instead of overflowing: block 0 with seed -1
  // gives 4294967295.
  Rng rng = makeRng(static_cast<uint32_t>(block) + static_cast<uint32_t>(seed));
  std::vector<real> values;
  for (int64_t i = 0; i < blockSize; i++) {
    const double u = uniformReal(rng);
    // Maps u = 0 to -bound and u = 0.5 to 0. The arithmetic is done in double and rounded to float
    // once at the end; doing it in float could change the last bit.
    values.push_back(static_cast<real>(-static_cast<double>(bound) + 2.0 * bound * u));
  }
  return values;
}

// Each block holds total / 10 elements, rounded down, and thread t fills block t. For 3 x 7 = 21
// elements that is 2 per block, so ten threads fill 20 and an eleventh fills the last one. With
// zero threads nothing is drawn.
TEST(NumericsDense, UniformFillsTenthsOfTheMatrixPerThread) {
  struct Case {
    int64_t m, n;
    unsigned threads;
    int64_t filled;  // elements [0, filled) are drawn, the rest keep 0
  };
  const Case cases[] = {
      {10, 10, 4, 40},                   // fewer than ten threads: their blocks only
      {10, 10, 10, 100},                 // ten threads, no remainder
      {3, 7, 10, 20},                    // ten threads leave the last 21 mod 10 elements
      {3, 7, 11, 21},                    // the eleventh block holds the remainder
      {3, 7, 12, 21},                    // further threads have nothing to fill
      {3, 7, 1, 2},      {2, 2, 12, 0},  // fewer than ten elements: every block is empty
      {10, 10, 0, 0},    {0, 5, 4, 0},
  };
  const real bound = 0.25f;
  const int32_t seed = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n << ", " << c.threads << " threads");
    DenseMatrix mat(c.m, c.n);
    mat.uniform(bound, c.threads, seed);
    const int64_t total = c.m * c.n;
    const int64_t blockSize = total / 10;
    for (int64_t i = 0; i < total; i++) {
      const real value = mat.data()[i];
      if (i >= c.filled) {
        ASSERT_EQ(value, 0.0f) << i;
        continue;
      }
      ASSERT_GE(value, -bound) << i;
      ASSERT_LT(value, bound) << i;
    }
    // With fewer than ten elements blockSize is 0 and the loop ends only because `filled` is 0 as
    // well. A new case with blockSize 0 and a non-zero `filled` would never leave it.
    for (int block = 0; block * blockSize < c.filled; block++) {
      const std::vector<real> expected = expectedBlock(blockSize, block, seed, bound);
      // The second condition cuts the eleventh block short: with 21 elements and blocks of 2,
      // block 10 has element 20 and no more.
      for (int64_t k = 0; k < blockSize && block * blockSize + k < c.filled; k++) {
        ASSERT_EQ(mat.data()[block * blockSize + k], expected[k]) << block << " " << k;
      }
    }

    DenseMatrix again(c.m, c.n);
    again.uniform(bound, c.threads, seed);
    ASSERT_EQ(saved(again), saved(mat)) << "same seed and thread count, same matrix";
  }
}

TEST(NumericsDense, UniformThreadOutsideTheBlocksWritesNothing) {
  DenseMatrix mat(10, 10);
  // Blocks of this matrix hold 10 elements, so block 10 would start at element 100, just past the
  // end, and block -1 at element -10. Both have to be ignored.
  for (int block : {-1, -7, 10, 11, 1000}) {
    mat.uniformThread(1.0f, block, 0);
  }
  for (int64_t i = 0; i < 100; i++) {
    ASSERT_EQ(mat.data()[i], 0.0f) << i;
  }
}

TEST(NumericsDense, UniformSeedsEachBlockWithTheUnsignedSum) {
  DenseMatrix mat(10, 10);
  mat.uniform(1.0f, 10, -1);
  // Blocks 0, 1 and 2 are seeded with 4294967295, 0 and 1: all three give state 1.
  DenseMatrix other(10, 10);
  other.uniform(1.0f, 10, 1);
  for (int64_t k = 0; k < 10; k++) {
    EXPECT_EQ(mat.data()[k], other.data()[k]) << k;
    EXPECT_EQ(mat.data()[10 + k], other.data()[k]) << k;
    EXPECT_EQ(mat.data()[20 + k], other.data()[k]) << k;
  }
  EXPECT_NE(mat.data()[30], mat.data()[0]);
  // Seed -1 plus block 3 and seed 1 plus block 1 both make 2, so elements 30 to 39 of the first
  // matrix repeat elements 10 to 19 of the second.
  EXPECT_EQ(mat.data()[30], other.data()[10]) << "block 3 with seed -1 is state 2";
}

TEST(NumericsDense, RowScalingSkipsZeroFactorsAndHonoursTheRange) {
  // Factors are counted from `first`, not from row 0: with {3, 4} and rows [1, 3), row 1 takes 3
  // and row 2 takes 4. An `end` of -1 means up to the last row. A factor of 0 leaves the row
  // unchanged, for multiplication as for division.
  struct Case {
    bool divide;
    std::vector<real> factors;
    int64_t first, end;
    std::vector<real> rowFactors;  // effective multiplier of each of the 4 rows
  };
  const Case cases[] = {
      {false, {2, 0, -1, 0.5f}, 0, -1, {2, 1, -1, 0.5f}},
      {false, {3, 4}, 1, 3, {1, 3, 4, 1}},
      {true, {2, 0, -4, 0.5f}, 0, -1, {0.5f, 1, -0.25f, 2}},
      {true, {8}, 3, 4, {1, 1, 1, 0.125f}},
      {false, {}, 2, 2, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    DenseMatrix mat(4, 9);
    for (int64_t i = 0; i < 36; i++) {
      mat.data()[i] = static_cast<real>(i + 1);
    }
    const Vector factors = makeVector(c.factors);
    if (c.divide) {
      mat.divideRow(factors, c.first, c.end);
    } else {
      mat.multiplyRow(factors, c.first, c.end);
    }
    for (int64_t i = 0; i < 4; i++) {
      for (int64_t j = 0; j < 9; j++) {
        // The divisors in the table are powers of two, so multiplying by their reciprocals is
        // exact and one formula serves both operations.
        ASSERT_EQ(mat.at(i, j), static_cast<real>(i * 9 + j + 1) * c.rowFactors[i])
            << (c.divide ? "divide" : "multiply") << " row " << i << " column " << j;
      }
    }
  }

  // Division is exact division, not a multiplication by a rounded reciprocal.
  DenseMatrix mat(1, 9);
  for (int64_t j = 0; j < 9; j++) {
    mat.at(0, j) = 1.0f + static_cast<real>(j);
  }
  mat.divideRow(makeVector({3.0f}));
  // Nine columns take one block of eight and a single element after it, so both parts of the row
  // kernel are checked for exact division.
  for (int64_t j = 0; j < 9; j++) {
    EXPECT_EQ(mat.at(0, j), (1.0f + static_cast<real>(j)) / 3.0f) << j;
  }

  // A NaN factor is not 0 and is applied.
  DenseMatrix nan(1, 2);
  nan.at(0, 0) = 1.0f;
  nan.multiplyRow(makeVector({kNaN}));
  EXPECT_TRUE(std::isnan(nan.at(0, 0)));
}

// Row 1 is left all zero and has norm 0, not an error. A NaN in one row makes both the single-row
// form and the form that covers all rows throw.
TEST(NumericsDense, NormsOfRows) {
  DenseMatrix mat(3, 2);
  mat.at(0, 0) = 3.0f;
  mat.at(0, 1) = 4.0f;
  mat.at(2, 0) = -1.0f;
  EXPECT_EQ(mat.l2NormRow(0), 5.0f);
  Vector norms(3);
  mat.l2NormRow(norms);
  EXPECT_EQ(toStd(norms), (std::vector<real>{5, 0, 1}));

  mat.at(1, 1) = kNaN;
  try {
    mat.l2NormRow(1);
    FAIL() << "a NaN row has no norm";
  } catch (const DenseMatrix::EncounteredNaNError& e) {
    EXPECT_STREQ(e.what(), "Encountered NaN.");
  }
  EXPECT_THROW(mat.l2NormRow(norms), std::runtime_error);
}

TEST(NumericsDense, DotRowSumsInColumnOrderAndRefusesNaN) {
  DenseMatrix mat(2, 17);
  Vector ones(17);
  for (int64_t j = 0; j < 17; j++) {
    mat.at(0, j) = j == 0 ? 4096.0f : 1.0f;
    mat.at(1, j) = static_cast<real>(j);
    ones[j] = j == 0 ? 4096.0f : 1.0f;
  }
  // 2^24 first swallows each later 1; lanes or pairwise sums would not.
  EXPECT_EQ(mat.dotRow(ones, 0), 16777216.0f);
  // Row 1 holds 0 to 16 and its first product is 0 * 4096, so the sum is 1 + 2 + ... + 16 = 136.
  EXPECT_EQ(mat.dotRow(ones, 1), 136.0f);

  mat.at(1, 5) = kNaN;
  try {
    mat.dotRow(ones, 1);
    FAIL() << "a NaN product must be reported";
  } catch (const DenseMatrix::EncounteredNaNError& e) {
    EXPECT_STREQ(e.what(), "Encountered NaN.");
  }
  // Infinities of opposite sign sum to NaN as well.
  DenseMatrix inf(1, 2);
  inf.at(0, 0) = std::numeric_limits<real>::infinity();
  inf.at(0, 1) = -std::numeric_limits<real>::infinity();
  EXPECT_THROW(inf.dotRow(makeVector({1, 1}), 0), DenseMatrix::EncounteredNaNError);

  // A row without columns is valid and has an empty sum.
  DenseMatrix narrow(3, 0);
  EXPECT_EQ(narrow.dotRow(Vector(0), 1), 0.0f);
}

TEST(NumericsDense, RowUpdatesTouchOneRowExactly) {
  for (int64_t n : kLengths) {
    SCOPED_TRACE(n);
    DenseMatrix mat(3, n);
    for (int64_t i = 0; i < 3 * n; i++) {
      mat.data()[i] = 0.5f + 0.25f * static_cast<real>(i);
    }
    const Vector vec = rampVector(n, -2.0f, 0.13f);
    const real scale = -0.7f;

    mat.addVectorToRow(vec, 1, scale);
    Vector plain = rampVector(n, 1.0f, 0.01f);
    Vector scaled = plain;
    const Vector start = plain;
    mat.addRowToVector(plain, 2);
    mat.addRowToVector(scaled, 2, scale);
    for (int64_t j = 0; j < n; j++) {
      // The flat index of row i, column j is i * n + j, so the original values can be computed
      // again here after the update has changed row 1.
      const real before1 = 0.5f + 0.25f * static_cast<real>(n + j);
      const real row2 = 0.5f + 0.25f * static_cast<real>(2 * n + j);
      ASSERT_EQ(mat.at(0, j), 0.5f + 0.25f * static_cast<real>(j));
      ASSERT_EQ(mat.at(1, j), before1 + scale * vec[j]);
      ASSERT_EQ(mat.at(2, j), row2);
      ASSERT_EQ(plain[j], start[j] + row2);
      ASSERT_EQ(scaled[j], start[j] + scale * row2);
    }
  }
}

TEST(NumericsDense, BinaryFormIsShapeThenRowMajorFloats) {
  DenseMatrix mat(2, 3);
  const real values[] = {1.5f, -2.0f, 0.0f, 3.25f, 1e-20f, -7.0f};
  std::memcpy(mat.data(), values, sizeof(values));
  const std::string bytes = saved(mat);
  // Six floats of four bytes follow the header.
  ASSERT_EQ(bytes.size(), fmt::kDenseHeaderSize + 24u);
  // Rows and columns are stored as 64-bit little-endian numbers. The explicit length of 16 is
  // needed because the literal contains zero bytes, which would otherwise end the string.
  EXPECT_EQ(bytes.substr(0, fmt::kDenseHeaderSize),
            std::string("\x02\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0", 16));
  for (int k = 0; k < 6; k++) {
    EXPECT_EQ(getRaw<real>(bytes, fmt::kDenseHeaderSize + sizeof(real) * k), values[k]);
  }

  DenseMatrix loaded;
  std::istringstream in(bytes);
  loaded.load(in);
  EXPECT_FALSE(in.fail());
  EXPECT_EQ(loaded.size(0), 2);
  EXPECT_EQ(loaded.size(1), 3);
  EXPECT_EQ(saved(loaded), bytes);

  // Loading replaces whatever was there, shape included; empty matrices round-trip too.
  std::istringstream emptyIn(saved(DenseMatrix(0, 4)));
  loaded.load(emptyIn);
  EXPECT_EQ(loaded.size(0), 0);
  EXPECT_EQ(loaded.size(1), 4);

  // Sections follow each other in one stream.
  std::ostringstream two;
  mat.save(two);
  DenseMatrix(1, 1).save(two);
  std::istringstream twoIn(two.str());
  DenseMatrix first, second;
  // Works only if load consumes exactly its own section; one byte too many or too few would shift
  // the second header.
  first.load(twoIn);
  second.load(twoIn);
  EXPECT_EQ(saved(first), bytes);
  EXPECT_EQ(second.size(0), 1);
}

TEST(NumericsDense, DamagedSectionsThrowAndLeaveTheMatrixAlone) {
  DenseMatrix source(3, 4);
  source.uniform(1.0f, 10, 5);
  const std::string good = saved(source);

  std::vector<std::pair<std::string, std::string>> damaged;
  // Walks through each possible cut, from an empty stream to one missing a single byte, so both
  // the header and the values are cut at every position.
  for (size_t len = 0; len < good.size(); len++) {
    damaged.emplace_back("prefix of " + std::to_string(len) + " bytes", good.substr(0, len));
  }
  // Replaces the two shape fields and keeps the 48 value bytes, so the header alone makes the
  // section wrong.
  auto withShape = [&](int64_t m, int64_t n) {
    std::string bytes = good;
    putRaw(bytes, 0, m);
    putRaw(bytes, 8, n);
    return bytes;
  };
  damaged.emplace_back("negative rows", withShape(-3, 4));
  damaged.emplace_back("negative columns", withShape(3, -4));
  // Two different overflows: 2^33 * 2^33 = 2^66 does not fit 64 bits as an element count. 2^31 *
  // 2^31 = 2^62 does fit, but four bytes per element make it 2^64.
  damaged.emplace_back("m * n overflows", withShape(int64_t{1} << 33, int64_t{1} << 33));
  damaged.emplace_back("byte count overflows", withShape(int64_t{1} << 31, int64_t{1} << 31));
  // 10^12 values overflow nothing, so it is the lack of bytes that must refuse them. On the pipe
  // the loader cannot learn that from the stream's size and finds out by reading.
  damaged.emplace_back("more values than the stream", withShape(1000000, 1000000));

  for (const auto& d : damaged) {
    SCOPED_TRACE(d.first);
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(pipe ? "pipe" : "seekable");
      // The target starts with a shape and a value of its own, so a load that changed it before
      // failing would be seen.
      DenseMatrix target(1, 2);
      target.at(0, 1) = 9.0f;
      PipeBuffer buffer(d.second);
      std::istringstream seekable(d.second);
      std::istream pipeStream(&buffer);
      std::istream& in = pipe ? pipeStream : static_cast<std::istream&>(seekable);
      EXPECT_THROW(target.load(in), std::invalid_argument);
      EXPECT_TRUE(in.fail());
      EXPECT_EQ(target.size(0), 1);
      EXPECT_EQ(target.size(1), 2);
      EXPECT_EQ(target.at(0, 1), 9.0f);
    }
  }

  // An intact section loads from a stream that cannot seek as well.
  PipeBuffer buffer(good);
  std::istream pipe(&buffer);
  DenseMatrix target;
  target.load(pipe);
  EXPECT_FALSE(pipe.fail());
  EXPECT_EQ(saved(target), good);
}

TEST(NumericsDense, TextDumpWritesShapeThenRows) {
  DenseMatrix mat(2, 3);
  const real values[] = {1.0f, 2.5f, -3.0f, 0.0f, 3.14159f, 100.0f};
  std::memcpy(mat.data(), values, sizeof(values));
  std::ostringstream out;
  mat.dump(out);
  EXPECT_EQ(out.str(), "2 3\n1 2.5 -3\n0 3.14159 100\n");

  std::ostringstream precise;
  precise.precision(3);
  // The dump uses the precision the stream already has: 3.14159 shrinks to 3.14 here, unlike
  // operator<< on a Vector, which sets five digits itself.
  mat.dump(precise);
  EXPECT_EQ(precise.str(), "2 3\n1 2.5 -3\n0 3.14 100\n");

  std::ostringstream narrow;
  DenseMatrix(2, 0).dump(narrow);
  // Rows without columns still write their line ends, two of them after the shape line.
  EXPECT_EQ(narrow.str(), "2 0\n\n\n");
}

// ---------------------------------------------------------------------------------------------
// ProductQuantizer

TEST(NumericsPQ, SizingCutsTheDimensionIntoSubVectors) {
  // The count is dimension / dsub rounded up, and lastDsub is what remains for the last
  // sub-vector. 101 columns in pairs give 51 sub-vectors, the last of width 1. A dsub larger than
  // the dimension gives one sub-vector of the full dimension, and dimension 0 gives none, with
  // lastDsub left at dsub.
  struct Case {
    int32_t dimension, dsub, subCount, lastDsub;
  };
  const Case cases[] = {
      {100, 2, 50, 2}, {101, 2, 51, 1}, {10, 4, 3, 2}, {10, 10, 1, 10},
      {3, 5, 1, 3},    {1, 1, 1, 1},    {0, 2, 0, 2},
  };
  for (const Case& c : cases) {
    ProductQuantizer pq(c.dimension, c.dsub);
    EXPECT_EQ(pq.dimension(), c.dimension);
    EXPECT_EQ(pq.dsub(), c.dsub);
    EXPECT_EQ(pq.subCount(), c.subCount) << c.dimension << "/" << c.dsub;
    EXPECT_EQ(pq.lastDsub(), c.lastDsub) << c.dimension << "/" << c.dsub;
    // The 256 centroids of all sub-vectors together need dimension * 256 floats, however the
    // dimension is cut.
    EXPECT_EQ(pq.centroids().size(), static_cast<size_t>(c.dimension) * 256);
  }
  EXPECT_THROW(ProductQuantizer(10, 0), std::invalid_argument);
  EXPECT_THROW(ProductQuantizer(10, -2), std::invalid_argument);
  EXPECT_THROW(ProductQuantizer(-1, 2), std::invalid_argument);
}

TEST(NumericsPQ, CodebookLayout) {
  // Codebooks follow each other, each with 256 centroids side by side. The offset is m * 256 *
  // dsub plus i times the width of sub-quantizer m, which is lastDsub for the last one. For
  // dimension 10 and dsub 4, centroid 5 of sub-quantizer 2 starts at 2048 + 5 * 2 = 2058.
  struct Case {
    int32_t dimension, dsub, m, i;
    int64_t offset;
  };
  const Case cases[] = {
      {10, 4, 2, 5, 2 * 256 * 4 + 5 * 2},  // the short last sub-quantizer
      {10, 4, 1, 3, (1 * 256 + 3) * 4},       {10, 4, 0, 255, 255 * 4},
      {10, 4, 2, 255, 2 * 256 * 4 + 255 * 2}, {100, 2, 49, 7, (49 * 256 + 7) * 2},
  };
  for (const Case& c : cases) {
    ProductQuantizer pq(c.dimension, c.dsub);
    const ProductQuantizer& cpq = pq;
    EXPECT_EQ(pq.get_centroids(c.m, static_cast<uint8_t>(c.i)) - pq.get_centroids(0, 0), c.offset);
    EXPECT_EQ(cpq.get_centroids(c.m, static_cast<uint8_t>(c.i)) - cpq.centroids().data(), c.offset);
  }
  // The last centroid of the last sub-quantizer ends the array.
  ProductQuantizer pq(10, 4);
  EXPECT_EQ(pq.get_centroids(2, 255) + 2, pq.centroids().data() + pq.centroids().size());
}

TEST(NumericsPQ, DistanceAndAssignmentKeepTheLowerIndexOnTies) {
  const real a[] = {1, 2, 3};
  const real b[] = {2, 0, 3};
  // The distance stays squared, with no root taken: (1 - 2)^2 + (2 - 0)^2 + 0 = 5.
  EXPECT_EQ(distL2(a, b, 3), 5.0f);
  EXPECT_EQ(distL2(a, b, 0), 0.0f);

  ProductQuantizer pq(2, 2);
  std::vector<real> codebook(256 * 2, 50.0f);  // every centroid at (50, 50) except:
  codebook[3 * 2] = 1.0f;                      // centroid 3 at (1, 0)
  codebook[3 * 2 + 1] = 0.0f;
  codebook[7 * 2] = 0.0f;  // centroid 7 at (0, -1), as near to the origin as centroid 3
  codebook[7 * 2 + 1] = -1.0f;
  const real x[] = {0.0f, 0.0f};
  uint8_t code = 99;
  // Centroids 3 and 7 both lie at squared distance 1 from the origin. The return value is that
  // distance and the index goes out through `code`.
  EXPECT_EQ(pq.assign_centroid(x, codebook.data(), &code, 2), 1.0f);
  EXPECT_EQ(code, 3);

  // A later centroid wins only when strictly nearer.
  codebook[200 * 2] = 0.5f;
  codebook[200 * 2 + 1] = 0.0f;
  EXPECT_EQ(pq.assign_centroid(x, codebook.data(), &code, 2), 0.25f);
  EXPECT_EQ(code, 200);

  // All equal: centroid 0.
  std::vector<real> flat(256, 4.0f);
  const real y[] = {1.0f};
  EXPECT_EQ(pq.assign_centroid(y, flat.data(), &code, 1), 9.0f);
  EXPECT_EQ(code, 0);

  // Estep assigns every point the same way.
  const real points[] = {1.0f, 0.1f, 0.5f, 0.1f, 50.0f, 50.0f};
  uint8_t codes[3] = {9, 9, 9};
  // The first point (1, 0.1) is 0.01 from centroid 3 and 0.26 from centroid 200. The third, (50,
  // 50), coincides with nearly the whole codebook, so the lowest index, 0, wins.
  pq.Estep(points, codebook.data(), codes, 2, 3);
  EXPECT_EQ(codes[0], 3);
  EXPECT_EQ(codes[1], 200);
  EXPECT_EQ(codes[2], 0);
}

TEST(NumericsPQ, EstepAssignsLikeAssignCentroid) {
  // Estep takes all centroids at once; it must agree with the one-point scan everywhere,
  // including ties, NaN and infinite distances.
  constexpr int32_t d = 3;
  constexpr real inf = std::numeric_limits<real>::infinity();
  struct Case {
    const char* name;
    // Changes a fresh copy of the random codebook in place, so no case sees the edits of another.
    std::function<void(std::vector<real>&)> codebookEdit;
  };
  const Case cases[] = {
      {"random", [](std::vector<real>&) {}},
      {"duplicates",
       [](std::vector<real>& c) {
         // Centroid k becomes a copy of k - 128, which makes each distance in the upper half a tie
         // with the lower half.
         for (int k = 128; k < 256; k++) {
           std::memcpy(&c[k * d], &c[(k - 128) * d], sizeof(real) * d);
         }
       }},
      {"NaN in centroid 0", [](std::vector<real>& c) { c[1] = kNaN; }},
      {"NaN in later centroids",
       [](std::vector<real>& c) {
         for (int k = 1; k < 256; k += 3) {
           c[k * d + 2] = kNaN;
         }
       }},
      {"infinite centroids",
       [](std::vector<real>& c) {
         for (int k = 0; k < 256; k += 2) {
           c[k * d] = inf;
         }
       }},
  };
  // The first 256 rows serve as the codebook and the other 40 as points.
  DenseMatrix random = randomMatrix(256 + 40, d, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<real> codebook(random.data(), random.data() + 256 * d);
    c.codebookEdit(codebook);
    std::vector<real> points(random.data() + 256 * d, random.data() + (256 + 40) * d);
    // Points on centroids, a NaN point and points too far for finite distances.
    std::memcpy(&points[0], &codebook[200 * d], sizeof(real) * d);
    std::memcpy(&points[d], &codebook[17 * d], sizeof(real) * d);
    points[2 * d] = kNaN;
    // Squaring 1e30 or 1e20 exceeds the float maximum of about 3.4e38, so these two points are
    // infinitely far from finite centroids.
    points[3 * d] = 1e30f;
    points[4 * d + 1] = -1e20f;
    const int32_t n = static_cast<int32_t>(points.size() / d);
    ProductQuantizer pq(d, d);
    // The filler 77 makes a point that Estep skipped stand out, unless its right code happens to
    // be 77.
    std::vector<uint8_t> codes(n, 77);
    pq.Estep(points.data(), codebook.data(), codes.data(), d, n);
    for (int32_t i = 0; i < n; i++) {
      uint8_t expected = 0;
      pq.assign_centroid(points.data() + i * d, codebook.data(), &expected, d);
      ASSERT_EQ(codes[i], expected) << "point " << i;
    }
  }
}

TEST(NumericsPQ, TrainingNeedsAtLeast256Rows) {
  std::vector<real> rows(255 * 4, 1.0f);
  ProductQuantizer pq(4, 2);
  try {
    pq.train(255, rows.data());
    FAIL() << "255 rows cannot fill 256 centroids";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Matrix too small for quantization, must have at least 256 rows");
  }
  std::vector<real> points(255, 0.0f);
  std::vector<real> centroids(256);
  // kmeans checks the row count itself, so calling it without train gives no way around the limit.
  EXPECT_THROW(pq.kmeans(points.data(), centroids.data(), 255, 1), std::invalid_argument);
}

TEST(NumericsPQ, OneWideCodebookPollsForInterruptsWhileItIsTrainedAndUsed) {
  // This is a plain TEST without a fixture, so a local object clears the interrupt flag on the way
  // out, even when the test ends by an exception.
  struct Reset {
    ~Reset() { test::setInterrupt(false); }
  } reset;
  // A single codebook: the poll between codebooks comes once, before any work.
  const int32_t dim = 8;
  std::vector<real> rows(8192 * dim);
  for (size_t i = 0; i < rows.size(); i++) {
    rows[i] = static_cast<real>((i * 37) % 101) * 0.01f;
  }
  ProductQuantizer pq(dim, dim);
  // Lets one poll pass before interrupting. The poll ahead of the single codebook uses it up, so
  // the exception has to come from a poll inside the k-means work.
  test::setInterruptAfterPolls(1);
  EXPECT_THROW(pq.train(1024, rows.data()), UserInterrupt);

  test::setInterrupt(false);
  // The quantizer needs a complete training before codes can be computed, so the flag is cleared
  // first.
  pq.train(256, rows.data());
  std::vector<uint8_t> codes(8192);
  // With 0 the first poll already interrupts, so compute_codes has to poll at least once over
  // these 8192 rows.
  test::setInterruptAfterPolls(0);
  EXPECT_THROW(pq.compute_codes(rows.data(), codes.data(), 8192), UserInterrupt);
}

TEST(NumericsPQ, CentroidsThatAreNotFiniteNumbersAreRefusedAtLoad) {
  std::vector<real> rows(256 * 4);
  for (size_t i = 0; i < rows.size(); i++) {
    rows[i] = static_cast<real>(i % 97);
  }
  ProductQuantizer pq(4, 2);
  pq.train(256, rows.data());
  std::ostringstream out;
  pq.save(out);
  const std::string good = out.str();
  for (real bad : {std::numeric_limits<real>::quiet_NaN(), std::numeric_limits<real>::infinity()}) {
    // Only four bytes change: centroid 9 with width 2 begins 18 floats, or 72 bytes, after the
    // header. Shape and length stay valid, so the refusal must come from the value itself.
    std::string bytes = good;
    // After the four 32-bit shape fields, centroid 9 of the first sub-quantizer.
    std::memcpy(&bytes[fmt::kQuantizerHeaderSize + 9 * 2 * sizeof(real)], &bad, sizeof(real));
    std::istringstream in(bytes);
    ProductQuantizer loaded;
    EXPECT_THROW(loaded.load(in), std::invalid_argument);
  }
  // The unedited bytes load, which shows that the altered float is what caused the refusals above.
  std::istringstream in(good);
  ProductQuantizer loaded;
  EXPECT_NO_THROW(loaded.load(in));
}

// 256 rows of 5 columns whose sub-vectors are all distinct at every position.
std::vector<real> distinctRows() {
  std::vector<real> rows(256 * 5);
  for (int i = 0; i < 256; i++) {
    rows[i * 5 + 0] = static_cast<real>(i);
    rows[i * 5 + 1] = static_cast<real>(255 - i) * 0.5f;
    // 7 and 13 are odd, so i * 7 and i * 13 modulo 256 visit each value once. That keeps the
    // one-column last sub-vector distinct over all rows. The factors are powers of two, so no
    // value is rounded.
    rows[i * 5 + 2] = static_cast<real>((i * 7) % 256) - 100.0f;
    rows[i * 5 + 3] = 0.25f;
    rows[i * 5 + 4] = static_cast<real>((i * 13) % 256) * -0.125f;
  }
  return rows;
}

// As many centroids as rows means that each row can keep a centroid to itself. A cluster of one
// point has that point as its mean, so decoding can be exact.
TEST(NumericsPQ, With256DistinctRowsEveryRowDecodesToItself) {
  const std::vector<real> rows = distinctRows();
  ProductQuantizer pq(5, 2);  // sub-vectors of 2, 2 and 1 columns
  pq.train(256, rows.data());
  std::vector<uint8_t> codes(256 * 3);
  pq.compute_codes(rows.data(), codes.data(), 256);

  for (int32_t t = 0; t < 256; t++) {
    Vector decoded(5);
    // addcode adds to the vector instead of assigning, so the target has to start at zero for each
    // row.
    pq.addcode(decoded, codes.data(), t, 1.0f);
    for (int j = 0; j < 5; j++) {
      ASSERT_EQ(decoded[j], rows[t * 5 + j]) << "row " << t << " column " << j;
    }
    uint8_t single[3];
    pq.compute_code(rows.data() + t * 5, single);
    // Coding one row alone must give the same three bytes as the batch; codes of row t start at t
    // * subCount.
    ASSERT_EQ(std::memcmp(single, codes.data() + t * 3, 3), 0);
  }
  // Every centroid is used exactly once per sub-quantizer.
  for (int m = 0; m < 3; m++) {
    // No two rows share a code, so each of the 256 codes must occur once in each sub-quantizer.
    std::vector<int> uses(256, 0);
    for (int t = 0; t < 256; t++) {
      uses[codes[t * 3 + m]]++;
    }
    EXPECT_EQ(uses, std::vector<int>(256, 1)) << m;
  }
}

TEST(NumericsPQ, DecodedProductsFollowTheCodes) {
  // The usual sub-vector sizes (1, 2, 4, 8) have decoders of their own; 3 takes the general one.
  // Each case has a shorter last sub-vector except where noted.
  struct Case {
    int32_t dim;
    int32_t dsub;
  };
  for (const Case& c : {Case{7, 3}, Case{7, 2}, Case{8, 2}, Case{6, 1}, Case{9, 4}, Case{17, 8}}) {
    SCOPED_TRACE("dim " + std::to_string(c.dim) + ", dsub " + std::to_string(c.dsub));
    DenseMatrix data = randomMatrix(400, c.dim, 9);
    ProductQuantizer pq(c.dim, c.dsub);
    pq.train(400, data.data());
    const int32_t subs = pq.subCount();
    std::vector<uint8_t> codes(static_cast<size_t>(400 * subs));
    pq.compute_codes(data.data(), codes.data(), 400);

    const Vector x = rampVector(c.dim, -0.9f, 0.3f);
    for (int32_t t : {0, 1, 199, 399}) {
      Vector decoded(c.dim);
      pq.addcode(decoded, codes.data(), t, 1.0f);
      for (int m = 0; m < subs; m++) {
        const real* centroid = pq.get_centroids(m, codes[t * subs + m]);
        // Only the last sub-vector may be narrower: dimension 17 with dsub 8 has widths 8, 8 and
        // 1. Using dsub there would read past the end of the codebook for the highest codes.
        const int32_t width = m == subs - 1 ? pq.lastDsub() : c.dsub;
        for (int j = 0; j < width; j++) {
          ASSERT_EQ(decoded[m * c.dsub + j], centroid[j]);
        }
      }
      // The reference sums in column order and applies the factor once at the end. Scaling each
      // term or adding up per sub-vector could round differently and break the exact comparison.
      real dot = 0.0f;
      for (int j = 0; j < c.dim; j++) {
        dot += x[j] * decoded[j];
      }
      EXPECT_EQ(pq.mulcode(x, codes.data(), t, 1.0f), dot);
      EXPECT_EQ(pq.mulcode(x, codes.data(), t, -2.5f), dot * -2.5f);

      Vector acc = rampVector(c.dim, 1.0f, 1.0f);
      const Vector start = acc;
      pq.addcode(acc, codes.data(), t, 0.3f);
      for (int j = 0; j < c.dim; j++) {
        ASSERT_EQ(acc[j], start[j] + 0.3f * decoded[j]);
      }
      // Quantization error stays small next to the spread of the data.
      for (int j = 0; j < c.dim; j++) {
        // The data lies between -1 and 1. With dsub 8 the same 256 centroids have to cover eight
        // columns at once, so a larger error is allowed.
        EXPECT_NEAR(decoded[j], data.at(t, j), c.dsub == 8 ? 0.6f : 0.35f);
      }
    }
  }
}

TEST(NumericsPQ, TrainingIsRepeatable) {
  DenseMatrix data = randomMatrix(700, 6, 4);
  ProductQuantizer a(6, 2), b(6, 2);
  a.train(700, data.data());
  b.train(700, data.data());
  // Equality is exact, so the random draws and the order of the floating-point sums must both
  // repeat.
  EXPECT_EQ(a.centroids(), b.centroids());
  std::vector<uint8_t> ca(700 * 3), cb(700 * 3);
  a.compute_codes(data.data(), ca.data(), 700);
  b.compute_codes(data.data(), cb.data(), 700);
  EXPECT_EQ(ca, cb);

  // A different seed would give other samples: the fixed seed is what makes this hold.
  ProductQuantizer c(6, 3);
  c.train(700, data.data());
  EXPECT_NE(c.centroids(), a.centroids());
}

TEST(NumericsPQ, EmptyClusterSplitsTheFirstClusterWithTwoPoints) {
  // 256 points, point i in cluster i except the last, which joins cluster 5: cluster 255 is
  // empty, and with n = 256 only a cluster of at least two points can be split.
  const int d = 3;
  std::vector<real> points(256 * d);
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; i++) {
    for (int j = 0; j < d; j++) {
      // Small values, so that eps is well above their rounding step.
      points[i * d + j] = static_cast<real>(i * 4 + j) * 1e-5f;
    }
    codes[i] = static_cast<uint8_t>(i);
  }
  codes[255] = 5;
  ProductQuantizer pq(d, d);
  // The filler 123 lies far outside the data, so a centroid that MStep failed to write would show.
  std::vector<real> centroids(256 * d, 123.0f);
  pq.MStep(points.data(), centroids.data(), codes.data(), d, 256);

  // Cluster 5 holds points 5 and 255, so its centroid is first their mean. Splitting copies it to
  // the empty cluster 255 and moves the two apart by eps: in even columns 255 goes down and 5 goes
  // up, in odd columns the reverse. Clusters with one point, such as 0 and 7, keep that point.
  for (int j = 0; j < d; j++) {
    const real mean = (points[5 * d + j] + points[255 * d + j]) / 2.0f;
    const real sign = j % 2 == 0 ? -1.0f : 1.0f;
    EXPECT_EQ(centroids[255 * d + j], mean + sign * ProductQuantizer::eps) << j;
    EXPECT_EQ(centroids[5 * d + j], mean - sign * ProductQuantizer::eps) << j;
    EXPECT_EQ(centroids[7 * d + j], points[7 * d + j]) << j;
    EXPECT_EQ(centroids[0 * d + j], points[0 * d + j]) << j;
  }
}

TEST(NumericsPQ, TrainingRunsKmeansPerSubVectorOnAllRowsWhenFew) {
  // Up to 65536 rows no sample is drawn: each sub-quantizer runs k-means on its columns of
  // all rows, one after the other with the same engine.
  DenseMatrix data = randomMatrix(300, 5, 8);
  ProductQuantizer trained(5, 2);
  trained.train(300, data.data());

  ProductQuantizer manual(5, 2);
  // The order of the calls matters: the random engine carries its state from one kmeans call to
  // the next, so training the sub-vectors in another order would give other centroids.
  for (int32_t m = 0; m < 3; m++) {
    const int32_t d = m == 2 ? 1 : 2;
    std::vector<real> slice(300 * d);
    for (int32_t i = 0; i < 300; i++) {
      for (int32_t j = 0; j < d; j++) {
        // Cuts columns m * 2 onward into a packed array, since kmeans expects points of width d
        // side by side. Five columns split into 2, 2 and 1.
        slice[i * d + j] = data.at(i, m * 2 + j);
      }
    }
    manual.kmeans(slice.data(), manual.get_centroids(m, 0), 300, d);
  }
  EXPECT_EQ(trained.centroids(), manual.centroids());
}

TEST(NumericsPQ, ManyRowsAreSampledFromTheWholeMatrix) {
  // 65836 rows: the last 300 lie far from the others, and only a random sample of 65536 rows
  // (not the first ones) can give them centroids of their own.
  const int32_t n = 65536 + 300;
  std::vector<real> rows(n);
  for (int32_t i = 0; i < n; i++) {
    // The ordinary values stay below 1 and the last 300 lie above 66000, so the threshold of 500
    // further down separates them clearly.
    rows[i] = i < 65536 ? static_cast<real>(i % 1000) * 0.001f : 1000.0f + static_cast<real>(i);
  }
  ProductQuantizer pq(1, 1);
  pq.train(n, rows.data());
  int far = 0;
  for (real c : pq.centroids()) {
    far += c > 500.0f ? 1 : 0;
  }
  EXPECT_GT(far, 0);
}

TEST(NumericsPQ, FewDistinctPointsStillTrainAndDecodeClosely) {
  // 300 rows with only 10 distinct values: most initial centroids are duplicates whose
  // clusters empty out and get split again and again.
  std::vector<real> rows(300 * 2);
  for (int i = 0; i < 300; i++) {
    rows[i * 2] = static_cast<real>(i % 10);
    rows[i * 2 + 1] = static_cast<real>(i % 10) * -2.0f;
  }
  ProductQuantizer pq(2, 2);
  pq.train(300, rows.data());
  std::vector<uint8_t> codes(300);
  pq.compute_codes(rows.data(), codes.data(), 300);
  for (int t = 0; t < 300; t++) {
    Vector decoded(2);
    pq.addcode(decoded, codes.data(), t, 1.0f);
    // Splitting an empty cluster shifts centroids by eps, so the decoded values are compared with
    // a small tolerance instead of exactly.
    ASSERT_NEAR(decoded[0], rows[t * 2], 1e-5f);
    ASSERT_NEAR(decoded[1], rows[t * 2 + 1], 1e-5f);
  }
}

TEST(NumericsPQ, BinaryFormRoundTrips) {
  DenseMatrix data = randomMatrix(300, 5, 2);
  ProductQuantizer pq(5, 2);
  pq.train(300, data.data());
  std::ostringstream out;
  pq.save(out);
  const std::string bytes = out.str();
  ASSERT_EQ(bytes.size(), fmt::kQuantizerHeaderSize + 5u * fmt::kCentroidCount * sizeof(real));
  // The header holds four 32-bit fields in this order: dimension 5, sub-quantizer count 3, dsub 2
  // and lastDsub 1.
  EXPECT_EQ(getRaw<int32_t>(bytes, 0), 5);
  EXPECT_EQ(getRaw<int32_t>(bytes, 4), 3);
  EXPECT_EQ(getRaw<int32_t>(bytes, 8), 2);
  EXPECT_EQ(getRaw<int32_t>(bytes, 12), 1);
  // One float from the middle of the array shows that centroids are written in memory order right
  // after the header.
  EXPECT_EQ(getRaw<real>(bytes, fmt::kQuantizerHeaderSize + sizeof(real) * 1000),
            pq.centroids()[1000]);

  ProductQuantizer loaded;
  std::istringstream in(bytes);
  loaded.load(in);
  EXPECT_FALSE(in.fail());
  EXPECT_EQ(loaded.dimension(), 5);
  EXPECT_EQ(loaded.subCount(), 3);
  EXPECT_EQ(loaded.dsub(), 2);
  EXPECT_EQ(loaded.lastDsub(), 1);
  EXPECT_EQ(loaded.centroids(), pq.centroids());

  // The empty quantizer's form loads back as an empty quantizer.
  std::ostringstream emptyOut;
  ProductQuantizer().save(emptyOut);
  // Four zero fields and no centroids. A dsub of 0 is accepted in this form, although the
  // constructor refuses it for a dimension of 10.
  EXPECT_EQ(emptyOut.str(), std::string(16, '\0'));
  std::istringstream emptyIn(emptyOut.str());
  // The target starts with three sub-quantizers, so load has to discard them to end up empty.
  ProductQuantizer empty(3, 1);
  empty.load(emptyIn);
  EXPECT_EQ(empty.subCount(), 0);
  EXPECT_TRUE(empty.centroids().empty());
}

TEST(NumericsPQ, DamagedSectionsThrowAndLeaveTheQuantizerAlone) {
  std::ostringstream out;
  ProductQuantizer(3, 2).save(out);
  const std::string good = out.str();
  // Rewrites the shape and keeps the centroid bytes. The intact header is 3, 2, 2, 1, so most
  // cases below differ from it in a single field.
  auto withHeader = [&](int32_t dimension, int32_t subCount, int32_t dsub, int32_t lastDsub) {
    std::string bytes = good;
    putRaw(bytes, 0, dimension);
    putRaw(bytes, 4, subCount);
    putRaw(bytes, 8, dsub);
    putRaw(bytes, 12, lastDsub);
    return bytes;
  };
  // The count must be the dimension divided by dsub, rounded up, and lastDsub must be what is left
  // over. The last two entries have a shape that agrees with itself but announce far more
  // centroids than follow; the largest dimension times 256 also exceeds 32 bits.
  std::vector<std::pair<std::string, std::string>> damaged = {
      {"sub-quantizer count too large", withHeader(3, 5, 2, 1)},
      {"sub-quantizer count too small", withHeader(3, 1, 2, 1)},
      {"last sub-vector too long", withHeader(3, 2, 2, 2)},
      {"zero sub-vector size", withHeader(3, 2, 0, 1)},
      {"negative dimension", withHeader(-3, 2, 2, 1)},
      {"more centroids than the stream", withHeader(300000, 150000, 2, 2)},
      {"largest dimension", withHeader(2147483647, 2147483647, 1, 1)},
  };
  // Lengths 0, 3 and 15 cut the header, 16 leaves a header without centroids, 17 cuts the first
  // float and the last one loses a single byte.
  for (size_t len : {size_t{0}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, good.size() - 1}) {
    damaged.emplace_back("prefix of " + std::to_string(len), good.substr(0, len));
  }
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.first);
    for (bool pipe : {false, true}) {
      ProductQuantizer target(4, 4);
      PipeBuffer buffer(d.second);
      std::istringstream seekable(d.second);
      std::istream pipeStream(&buffer);
      std::istream& in = pipe ? pipeStream : static_cast<std::istream&>(seekable);
      EXPECT_THROW(target.load(in), std::invalid_argument);
      EXPECT_TRUE(in.fail());
      EXPECT_EQ(target.dimension(), 4);
      EXPECT_EQ(target.subCount(), 1);
      EXPECT_EQ(target.centroids().size(), 4u * 256u);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// QuantMatrix

// The dense copy of a random 300 x 10 matrix (the quantized matrix consumes its input).
DenseMatrix sample300x10() { return randomMatrix(300, 10, 17); }

TEST(NumericsQuant, ShapeAndCodeSize) {
  struct Case {
    int32_t dsub, subCount, lastDsub, codeSize;
  };
  // The code size is one byte per row and sub-vector: with dsub 4, ten columns give 3 sub-vectors
  // and 300 * 3 = 900 codes.
  const Case cases[] = {{2, 5, 2, 1500}, {4, 3, 2, 900}, {10, 1, 10, 300}, {3, 4, 1, 1200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsub);
    QuantMatrix q(sample300x10(), c.dsub, false);
    EXPECT_EQ(q.size(0), 300);
    EXPECT_EQ(q.size(1), 10);
    EXPECT_EQ(q.codeSize(), c.codeSize);
    EXPECT_EQ(q.rowCodes().size(), static_cast<size_t>(c.codeSize));
    EXPECT_FALSE(q.qnorm());
    ASSERT_NE(q.quantizer(), nullptr);
    EXPECT_EQ(q.quantizer()->dimension(), 10);
    EXPECT_EQ(q.quantizer()->subCount(), c.subCount);
    EXPECT_EQ(q.quantizer()->lastDsub(), c.lastDsub);
    EXPECT_EQ(q.normQuantizer(), nullptr);
    EXPECT_TRUE(q.normCodes().empty());
  }

  QuantMatrix empty;
  EXPECT_EQ(empty.size(0), 0);
  EXPECT_EQ(empty.size(1), 0);
  EXPECT_EQ(empty.codeSize(), 0);
  EXPECT_FALSE(empty.qnorm());
  EXPECT_EQ(empty.quantizer(), nullptr);

  EXPECT_THROW(QuantMatrix(sample300x10(), 0, false), std::invalid_argument);
}

TEST(NumericsQuant, RowsDecodeThroughTheQuantizer) {
  // `dense` keeps the original values, while its twin `copy` is given up to the quantized matrix.
  DenseMatrix dense = sample300x10();
  DenseMatrix copy = sample300x10();
  QuantMatrix q(std::move(copy), 2, false);
  const ProductQuantizer& pq = *q.quantizer();
  const Vector x = rampVector(10, -0.5f, 0.1f);
  for (int32_t i : {0, 1, 150, 299}) {
    // The dot product must be exactly what the quantizer computes from the codes. Against the
    // original row it can only be close.
    EXPECT_EQ(q.dotRow(x, i), pq.mulcode(x, q.rowCodes().data(), i, 1.0f));
    EXPECT_NEAR(q.dotRow(x, i), dense.dotRow(x, i), 0.1f);

    Vector a(10), b(10), expectedA(10), expectedB(10);
    q.addRowToVector(a, i);
    q.addRowToVector(b, i, -3.0f);
    pq.addcode(expectedA, q.rowCodes().data(), i, 1.0f);
    pq.addcode(expectedB, q.rowCodes().data(), i, -3.0f);
    EXPECT_EQ(toStd(a), toStd(expectedA));
    EXPECT_EQ(toStd(b), toStd(expectedB));

    // Vector::addRow reaches the quantized rows through the same slots.
    Vector viaVector(10);
    viaVector.addRow(q, i);
    EXPECT_EQ(toStd(viaVector), toStd(expectedA));
  }
}

TEST(NumericsQuant, NormQuantizationScalesNormalisedRows) {
  DenseMatrix dense = sample300x10();
  Vector norms(300);
  // Taken from a separate copy before quantization, because building with qnorm scales the rows of
  // its input to length 1 and the original norms are gone afterwards.
  dense.l2NormRow(norms);
  DenseMatrix input = sample300x10();
  QuantMatrix q(std::move(input), 2, true);
  EXPECT_TRUE(q.qnorm());
  ASSERT_NE(q.normQuantizer(), nullptr);
  EXPECT_EQ(q.normQuantizer()->dimension(), 1);
  EXPECT_EQ(q.normQuantizer()->subCount(), 1);
  ASSERT_EQ(q.normCodes().size(), 300u);

  // The consumed input is left normalised.
  EXPECT_NEAR(input.l2NormRow(7), 1.0f, 1e-5f);

  const ProductQuantizer& pq = *q.quantizer();
  const Vector x = rampVector(10, 0.3f, -0.05f);
  for (int32_t i : {0, 42, 299}) {
    // Norms go through a quantizer of dimension 1, so its centroid for the row's code is a single
    // number, close to the original norm.
    const real normFactor = q.normQuantizer()->get_centroids(0, q.normCodes()[i])[0];
    EXPECT_NEAR(normFactor, norms[i], 0.02f);
    Vector decoded(10);
    pq.addcode(decoded, q.rowCodes().data(), i, 1.0f);
    real dot = 0.0f;
    for (int j = 0; j < 10; j++) {
      dot += x[j] * decoded[j];
    }
    EXPECT_EQ(q.dotRow(x, i), dot * normFactor);

    Vector scaled(10), expected(10);
    q.addRowToVector(scaled, i, 0.5f);
    // The factor is multiplied with the norm first and the product handed to addcode. Applying the
    // two one after the other could round differently.
    pq.addcode(expected, q.rowCodes().data(), i, 0.5f * normFactor);
    EXPECT_EQ(toStd(scaled), toStd(expected));
  }
}

TEST(NumericsQuant, TooFewRowsCannotBeQuantized) {
  for (bool qnorm : {false, true}) {
    try {
      QuantMatrix q(randomMatrix(200, 10, 1), 2, qnorm);
      FAIL() << "200 rows";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Matrix too small for quantization, must have at least 256 rows");
    }
  }
}

TEST(NumericsQuant, UpdatesAndDumpsAreRefused) {
  QuantMatrix built(sample300x10(), 2, false);
  QuantMatrix empty;
  // A built and an empty matrix behave alike: the refusal depends on the type, not on the
  // contents. The calls go through the base class, as callers that know only Matrix would make
  // them.
  for (QuantMatrix* q : {&built, &empty}) {
    Matrix& mat = *q;
    Vector v(10);
    std::ostringstream out;
    const std::function<void()> attempts[] = {
        [&] { mat.addVectorToRow(v, 0, 1.0f); },
        [&] { mat.dump(out); },
    };
    for (const auto& attempt : attempts) {
      try {
        attempt();
        FAIL() << "quantized matrices are read-only";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Operation not permitted on quantized matrices.");
      }
    }
    // dump must throw before it writes anything, so the stream stays empty.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(NumericsQuant, BinaryFormHasExactSizesAndRoundTrips) {
  struct Case {
    int32_t dsub;
    bool qnorm;
    size_t size;
  };
  // The row quantizer takes 16 + 10 * 256 * 4 = 10256 bytes. The norm part has one code per row
  // and a quantizer of dimension 1: 300 + 16 + 1024 = 1340 bytes. The header in front has 21.
  const size_t rowQuantizer = fmt::kQuantizerHeaderSize + 10 * fmt::kCentroidCount * sizeof(real);
  const size_t normPart = 300 + fmt::kQuantizerHeaderSize + fmt::kCentroidCount * sizeof(real);
  const size_t header = fmt::kQuantizedHeaderSize;
  const Case cases[] = {
      {2, false, header + 1500 + rowQuantizer},
      {4, false, header + 900 + rowQuantizer},
      {2, true, header + 1500 + rowQuantizer + normPart},
  };
  const Vector x = rampVector(10, -1.0f, 0.2f);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dsub " << c.dsub << " qnorm " << c.qnorm);
    QuantMatrix q(sample300x10(), c.dsub, c.qnorm);
    const std::string bytes = saved(q);
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(bytes[0], c.qnorm ? 1 : 0);
    EXPECT_EQ(getRaw<int64_t>(bytes, fmt::kQuantizedRowsAt), 300);
    EXPECT_EQ(getRaw<int64_t>(bytes, fmt::kQuantizedRowsAt + sizeof(int64_t)), 10);
    EXPECT_EQ(getRaw<int32_t>(bytes, fmt::kQuantizedCodeSizeAt), q.codeSize());
    EXPECT_EQ(bytes.substr(fmt::kQuantizedHeaderSize, q.codeSize()),
              std::string(q.rowCodes().begin(), q.rowCodes().end()));

    QuantMatrix loaded;
    std::istringstream in(bytes);
    loaded.load(in);
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(saved(loaded), bytes);
    EXPECT_EQ(loaded.qnorm(), c.qnorm);
    EXPECT_EQ(loaded.codeSize(), q.codeSize());
    for (int32_t i = 0; i < 300; i++) {
      // Equal results for each row show that the loaded codes and centroids work together, beyond
      // having the same bytes.
      ASSERT_EQ(loaded.dotRow(x, i), q.dotRow(x, i)) << i;
    }
  }

  QuantMatrix empty;
  const std::string emptyBytes = saved(empty);
  // An empty matrix still writes the flag, the shape, the code size and the 16-byte header of an
  // empty quantizer, 37 bytes in all.
  EXPECT_EQ(emptyBytes.size(), 1u + 8 + 8 + 4 + 16);
  QuantMatrix reloaded;
  std::istringstream emptyIn(emptyBytes);
  reloaded.load(emptyIn);
  EXPECT_EQ(reloaded.size(0), 0);
  EXPECT_EQ(saved(reloaded), emptyBytes);
}

TEST(NumericsQuant, DamagedSectionsThrowAndLeaveTheMatrixAlone) {
  QuantMatrix source(sample300x10(), 4, true);
  const std::string good = saved(source);
  // The row quantizer starts after the 21-byte header and 300 * 3 codes, at byte 921.
  const size_t quantizerAt = 21 + 900;

  std::vector<std::pair<std::string, std::string>> damaged;
  // Lengths below 64 are tried one by one to cut each header field at each byte. After that, steps
  // of 97 bytes keep the number of cases small and may jump over the longest prefix, which is
  // added separately.
  for (size_t len = 0; len < good.size(); len += (len < 64 ? 1 : 97)) {
    damaged.emplace_back("prefix of " + std::to_string(len), good.substr(0, len));
  }
  damaged.emplace_back("prefix missing the last byte", good.substr(0, good.size() - 1));
  // The type of `value` sets the width of the edit, so callers spell out int64_t or int32_t to
  // match the field. The flag is at byte 0, rows at 1, columns at 9 and the code size at 17.
  auto edited = [&](size_t offset, auto value) {
    std::string bytes = good;
    putRaw(bytes, offset, value);
    return bytes;
  };
  damaged.emplace_back("negative rows", edited(1, int64_t{-300}));
  damaged.emplace_back("negative columns", edited(9, int64_t{-10}));
  // 301 rows of three codes would need 903 bytes, but the section announces 900.
  damaged.emplace_back("more rows than codes", edited(1, int64_t{301}));
  // Twelve columns with dsub 4 also make three sub-vectors, so the code size still fits. Only
  // comparing the columns with the quantizer's dimension of 10 reveals the error.
  damaged.emplace_back("columns differ from the quantizer", edited(9, int64_t{12}));
  damaged.emplace_back("negative code size", edited(17, int32_t{-1}));
  damaged.emplace_back("huge code size", edited(17, int32_t{2147483647}));
  // Shrinking codeSize makes the reader take code bytes for the quantizer header.
  damaged.emplace_back("code size too small", edited(17, int32_t{600}));
  damaged.emplace_back("quantizer of another dimension", [&] {
    std::string bytes = good;
    putRaw(bytes, quantizerAt, int32_t{8});
    putRaw(bytes, quantizerAt + 4, int32_t{2});
    return bytes;
  }());
  // Behind the row quantizer and its 10 * 256 floats come the 300 norm codes, then the norm
  // quantizer, at byte 11477.
  const size_t normQuantizerAt = quantizerAt + 16 + 10 * 256 * 4 + 300;
  damaged.emplace_back("norm quantizer of dimension 2", [&] {
    std::string bytes = good;
    putRaw(bytes, normQuantizerAt, int32_t{2});
    putRaw(bytes, normQuantizerAt + 4, int32_t{2});
    putRaw(bytes, normQuantizerAt + 8, int32_t{1});
    putRaw(bytes, normQuantizerAt + 12, int32_t{1});
    // Dimension 2 needs twice the centroids, so 1024 more bytes are added. The shape agrees with
    // itself and the stream is long enough, which leaves the required dimension of 1 as the reason
    // to refuse.
    return bytes + std::string(256 * 4, '\0');
  }());

  for (const auto& d : damaged) {
    SCOPED_TRACE(d.first);
    for (bool pipe : {false, true}) {
      QuantMatrix target;
      PipeBuffer buffer(d.second);
      std::istringstream seekable(d.second);
      std::istream pipeStream(&buffer);
      std::istream& in = pipe ? pipeStream : static_cast<std::istream&>(seekable);
      EXPECT_THROW(target.load(in), std::invalid_argument);
      EXPECT_TRUE(in.fail());
      EXPECT_EQ(target.size(0), 0);
      EXPECT_EQ(target.quantizer(), nullptr);
    }
  }

  // Any non-zero flag byte means quantized norms.
  std::string flagged = good;
  flagged[0] = 7;
  QuantMatrix target;
  std::istringstream in(flagged);
  target.load(in);
  EXPECT_TRUE(target.qnorm());
  // Saving writes the flag as 1 again, so the 7 does not survive and the bytes equal the original
  // section.
  EXPECT_EQ(saved(target), good);
}

}  // namespace
}  // namespace velmora

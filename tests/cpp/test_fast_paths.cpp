// The fast paths of training and prediction must give the results of the plain row-by-row
// algorithm bit for bit: several dot products at once, the dense-matrix shortcuts of the
// losses and the model, the run index of the negatives table and the dictionary's lookup copy.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/loss.h"
#include "model/model.h"
#include "numerics/densematrix.h"
#include "numerics/random.h"
#include "numerics/rowops.h"
#include "numerics/vector.h"
#include "settings/args.h"
#include "vocabulary/dictionary.h"

namespace velmora {
namespace {

// Values of widely different magnitudes, so that summing in any other order than element 0
// first would round differently.
void fillMixed(real* values, int64_t count, uint32_t seed) {
  // The seed fixes the whole sequence, so two calls with the same count and seed fill their
  // buffers with identical bits. Tests rely on this to build twin matrices without copying.
  Rng rng = makeRng(seed);
  for (int64_t i = 0; i < count; i++) {
    const double u = uniformReal(rng);
    // The exponent runs from -4 to 3. With u = 0.75 the value is 250 at exponent 3 but 0.000025 at
    // exponent -4, so adding small terms to large ones loses digits that depend on the order of
    // the additions.
    const double scale = std::pow(10.0, static_cast<double>(uniformInt(rng, -4, 3)));
    values[i] = static_cast<real>((u - 0.5) * scale);
  }
}

// Stricter than ==, because +0 and -0 differ here, and also looser, because a NaN equals another
// NaN with the same bits. An ordinary float comparison would get both cases the other way round.
bool sameBits(real a, real b) { return std::memcmp(&a, &b, sizeof(real)) == 0; }

// Compares a whole block at once, so a mismatch tells only that something differs, not where. A
// count of zero compares equal.
bool sameBits(const real* a, const real* b, int64_t count) {
  return std::memcmp(a, b, static_cast<size_t>(count) * sizeof(real)) == 0;
}

// A dense matrix seen only through the row interface: the losses and the model then take their
// plain row-by-row path, the reference for the fast one.
class RowOnlyMatrix : public Matrix {
 public:
  // The base class is initialised before dense_, so both sizes are read while the parameter still
  // holds the matrix. The move afterwards only hands over the pointer.
  explicit RowOnlyMatrix(std::shared_ptr<DenseMatrix> dense)
      : Matrix(dense->size(0), dense->size(1)), dense_(std::move(dense)) {}
  real dotRow(const Vector& vec, int64_t i) const override { return dense_->dotRow(vec, i); }
  void addVectorToRow(const Vector& vec, int64_t i, real scale) override {
    dense_->addVectorToRow(vec, i, scale);
  }
  void addRowToVector(Vector& target, int32_t i) const override {
    dense_->addRowToVector(target, i);
  }
  void addRowToVector(Vector& target, int32_t i, real scale) const override {
    dense_->addRowToVector(target, i, scale);
  }
  void save(std::ostream& out) const override { dense_->save(out); }
  void load(std::istream& in) override { dense_->load(in); }
  void dump(std::ostream& out) const override { dense_->dump(out); }

 private:
  // Shared rather than copied: updates made through this wrapper land in the caller's matrix,
  // which lets a test compare the raw data of that matrix after training.
  std::shared_ptr<DenseMatrix> dense_;
};

// Multiplies the mixed values by bound after filling. At 0.1 the largest magnitude falls from
// about 500 to about 50, while the spread between large and small values stays the same.
std::shared_ptr<DenseMatrix> mixedMatrix(int64_t m, int64_t n, uint32_t seed, real bound) {
  auto matrix = std::make_shared<DenseMatrix>(m, n);
  fillMixed(matrix->data(), m * n, seed);
  for (int64_t i = 0; i < m * n; i++) {
    matrix->data()[i] *= bound;
  }
  return matrix;
}

// A deep copy, so training one matrix leaves the other alone. Copying bytes also keeps the exact
// bits of any NaN, which later comparisons by memcmp depend on.
std::shared_ptr<DenseMatrix> copyOf(const DenseMatrix& source) {
  auto copy = std::make_shared<DenseMatrix>(source.rows(), source.cols());
  std::memcpy(copy->data(), source.data(),
              static_cast<size_t>(source.rows() * source.cols()) * sizeof(real));
  return copy;
}

TEST(RowKernels, DotRowsMatchesDotForEveryCountLengthAndRepeat) {
  const int64_t lengths[] = {0, 1, 3, 4, 5, 8, 13, 100, 101};
  const int64_t rowCount = 24;
  for (int64_t n : lengths) {
    // One spare element keeps the buffers non-empty when n is 0, so data() still points at real
    // storage for the zero-length case.
    std::vector<real> a(static_cast<size_t>(n) + 1);
    std::vector<real> matrix(static_cast<size_t>(rowCount * n) + 1);
    fillMixed(a.data(), n, 11u + static_cast<uint32_t>(n));
    fillMixed(matrix.data(), rowCount * n, 29u + static_cast<uint32_t>(n));
    // Running through every count from 1 to 19 exercises full groups of rows as well as the
    // leftovers of whatever group size the kernel works in.
    for (int64_t count = 1; count <= 19; count++) {
      // Rows in a scattered order with repeats, as negatives come.
      std::vector<const real*> rows;
      for (int64_t k = 0; k < count; k++) {
        // The row numbers go 0, 8, 16, 1, 9 and so on, with a maximum of 4 + 12 = 16, inside the
        // 24 rows. The pattern has a period of 15, so k = 15 picks row 0 again and repeats appear
        // only for counts of 16 and more.
        rows.push_back(matrix.data() + ((k * 7) % 5 + (k % 3) * 6) * n);
      }
      // Filled with -1 so that an entry the kernel forgets to write does not pass for a zero,
      // which matters most for n = 0.
      std::vector<real> out(static_cast<size_t>(count), -1.0f);
      rowops::dotRows(a.data(), rows.data(), count, n, out.data());
      for (int64_t k = 0; k < count; k++) {
        const real expected = rowops::dot(rows[k], a.data(), n);
        EXPECT_TRUE(sameBits(out[k], expected)) << "n " << n << ", " << count << " rows, row " << k
                                                << ": " << out[k] << " vs " << expected;
      }
    }
  }
}

TEST(RowKernels, SumRowsAndAddToRowsMatchRepeatedAdd) {
  // Lengths below the wide path, one pass with a tail (100), several passes (200, 205).
  const int64_t lengths[] = {1, 7, 31, 32, 33, 40, 96, 100, 103, 200, 205};
  const int64_t rowCount = 30;
  for (int64_t n : lengths) {
    std::vector<real> matrix(static_cast<size_t>(rowCount * n));
    std::vector<real> src(static_cast<size_t>(n));
    fillMixed(matrix.data(), rowCount * n, 41u + static_cast<uint32_t>(n));
    fillMixed(src.data(), n, 43u + static_cast<uint32_t>(n));
    matrix[static_cast<size_t>(3 * n)] = -0.0f;  // a lone negative zero summed from +0
    for (size_t count : {size_t{1}, size_t{5}, size_t{23}}) {
      // Scattered rows with repeats, as the n-grams of a window come.
      std::vector<int32_t> ids;
      for (size_t k = 0; k < count; k++) {
        // The ids start 0, 9, 11, 20, 2 and then 11 again, since 55 % 7 + 5 = 11. The count of 5
        // therefore has distinct rows and the count of 23 has repeats. The largest possible id is
        // 6 + 15 = 21, below the 30 rows.
        ids.push_back(static_cast<int32_t>((k * 11) % 7 + (k % 4) * 5));
      }
      // The reference starts at +0 and adds the rows in the order of ids. Any other order may
      // round differently, so sumRows has to keep this one.
      std::vector<real> want(static_cast<size_t>(n), 0.0f);
      for (int32_t id : ids) {
        rowops::add(want.data(), matrix.data() + id * n, n);
      }
      // The value of ahead must not influence the result: both settings are held to the same
      // reference bits.
      for (size_t ahead : {size_t{0}, size_t{8}}) {
        // The target starts with 7 in each element, so the call has to replace the old content;
        // adding to it would show up in the comparison.
        std::vector<real> got(static_cast<size_t>(n), 7.0f);
        rowops::sumRows(got.data(), matrix.data(), n, ids.data(), ids.size(), ahead, true);
        EXPECT_TRUE(sameBits(got.data(), want.data(), n)) << "n " << n << ", " << count;
      }
      // Both copies start from the same matrix and are compared in full afterwards. That catches a
      // write to a row not listed in ids as well as a repeated id that received src only once.
      std::vector<real> byAdd = matrix;
      std::vector<real> byRows = matrix;
      for (int32_t id : ids) {
        rowops::add(byAdd.data() + id * n, src.data(), n);
      }
      rowops::addToRows(byRows.data(), n, ids.data(), ids.size(), src.data());
      EXPECT_TRUE(sameBits(byRows.data(), byAdd.data(), rowCount * n))
          << "n " << n << ", " << count;
    }
  }
}

TEST(RowKernels, DotRowsKeepsSpecialValuesPerRow) {
  const int64_t n = 9;
  // With a vector of ones each product is the row element itself, so row 0 gives 9 * 0.5 = 4.5 and
  // the special values reach the sums unchanged.
  std::vector<real> a(n, 1.0f);
  std::vector<real> rows(5 * n, 0.5f);
  rows[1 * n + 2] = std::numeric_limits<real>::quiet_NaN();
  rows[2 * n + 8] = std::numeric_limits<real>::infinity();
  rows[3 * n + 0] = -0.0f;
  for (int64_t j = 0; j < n; j++) {
    rows[4 * n + j] = -0.0f;  // a sum of negative zeros starting from +0 stays +0
  }
  const real* pointers[] = {&rows[0], &rows[n], &rows[2 * n], &rows[3 * n], &rows[4 * n]};
  real out[5];
  rowops::dotRows(a.data(), pointers, 5, n, out);
  for (int k = 0; k < 5; k++) {
    const real expected = rowops::dot(pointers[k], a.data(), n);
    // Two NaN results count as equal whatever their bits, because the sign and payload of a
    // computed NaN may depend on how the operations were arranged.
    EXPECT_TRUE(sameBits(out[k], expected) || (std::isnan(out[k]) && std::isnan(expected)))
        << "row " << k;
  }
  // These checks do not go through dot, so they would still fail if both kernels shared the same
  // mistake. Row 1 holds the NaN, row 2 the infinity and row 4 only negative zeros.
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_TRUE(std::isinf(out[2]));
  EXPECT_FALSE(std::signbit(out[4]));
}

TEST(VectorTimesMatrix, DenseProductEqualsRowByRowAndStopsAtTheFirstNaN) {
  // The row counts sit just below, at and above 8, with 1 and 30 as a single row and a longer run,
  // so that grouped rows and leftover rows both occur.
  for (int64_t m : {1, 7, 8, 9, 30}) {
    auto dense = mixedMatrix(m, 37, 5u + static_cast<uint32_t>(m), 1.0f);
    RowOnlyMatrix plain(copyOf(*dense));
    Vector h(37);
    fillMixed(h.data(), 37, 3u);
    Vector fast(m);
    Vector slow(m);
    fast.mul(*dense, h);
    slow.mul(plain, h);
    EXPECT_TRUE(sameBits(fast.data(), slow.data(), m)) << m << " rows";
  }

  auto dense = mixedMatrix(12, 5, 8u, 1.0f);
  // The NaN lies in row 9, past the first eight rows and with two ordinary rows after it. Entries
  // 0 to 8 must be stored before the exception, and entries 9 to 11 must not be written even
  // though rows 10 and 11 have finite scores.
  dense->at(9, 3) = std::numeric_limits<real>::quiet_NaN();
  Vector h(5);
  fillMixed(h.data(), 5, 4u);
  Vector out(12);
  // 42 marks the entries as untouched, so the loops below can tell a stored score from one that
  // was never written.
  for (int64_t i = 0; i < 12; i++) out[i] = 42.0f;
  EXPECT_THROW(out.mul(*dense, h), DenseMatrix::EncounteredNaNError);
  for (int64_t i = 0; i < 9; i++) {
    EXPECT_TRUE(sameBits(out[i], dense->dotRow(h, i))) << "entry " << i << " before the NaN";
  }
  for (int64_t i = 9; i < 12; i++) {
    EXPECT_EQ(out[i], 42.0f) << "entry " << i << " from the NaN on is left alone";
  }
}

enum class LossKind { ns, hs, ova, softmax };

// counts matters only to ns and hs, and neg only to ns; the other kinds ignore them. The type of
// the matrix behind slot, dense or row-only, decides which path the loss takes.
std::shared_ptr<Loss> makeLoss(LossKind kind, std::shared_ptr<Matrix>& slot,
                               const std::vector<int64_t>& counts, int32_t neg) {
  switch (kind) {
    case LossKind::ns:
      return std::make_shared<NegativeSamplingLoss>(slot, neg, counts);
    case LossKind::hs:
      return std::make_shared<HierarchicalSoftmaxLoss>(slot, counts);
    case LossKind::ova:
      return std::make_shared<OneVsAllLoss>(slot);
    case LossKind::softmax:
      return std::make_shared<SoftmaxLoss>(slot);
  }
  // Not reached for the four enumerators, each of which returns from the switch; it gives the
  // function a value on every path.
  return nullptr;
}

// Trains the same examples through the fast path and through the row interface; the matrices,
// the losses and the random state must agree bit for bit after every step.
TEST(FastTraining, UpdatesMatchTheRowByRowAlgorithm) {
  const struct {
    const char* name;
    LossKind kind;
    int32_t targets;
    int32_t neg;
    int64_t dim;
  } cases[] = {
      // Three targets and ten negatives: negatives repeat within an example, so rows change
      // between the scores of one batch.
      {"ns, repeated negatives", LossKind::ns, 3, 10, 16},
      {"ns, many targets", LossKind::ns, 200, 5, 100},
      {"ns, odd dimension", LossKind::ns, 50, 7, 13},
      {"hs", LossKind::hs, 300, 5, 21},
      {"ova", LossKind::ova, 11, 5, 10},
      {"softmax", LossKind::softmax, 9, 5, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> counts;
    for (int32_t i = 0; i < c.targets; i++) {
      // The counts fall with the id and never reach zero: 1001, 501, 334 and so on, down to 4 for
      // the last of 300 targets.
      counts.push_back(1000 / (i + 1) + 1);
    }
    const int64_t inputRows = 40;
    auto fastInput = mixedMatrix(inputRows, c.dim, 1u, 0.1f);
    auto fastOutput = mixedMatrix(c.targets, c.dim, 2u, 0.1f);
    // The copies must be taken before any update, or the two models would start from different
    // weights.
    auto slowInputDense = copyOf(*fastInput);
    auto slowOutputDense = copyOf(*fastOutput);
    // These handles share ownership with the dense pointers above. The models work through the
    // Matrix interface, while the typed pointers stay available for comparing raw data at the end.
    std::shared_ptr<Matrix> fastIn = fastInput;
    std::shared_ptr<Matrix> fastOut = fastOutput;
    std::shared_ptr<Matrix> slowIn = std::make_shared<RowOnlyMatrix>(slowInputDense);
    std::shared_ptr<Matrix> slowOut = std::make_shared<RowOnlyMatrix>(slowOutputDense);
    const bool normalize = c.kind == LossKind::softmax || c.kind == LossKind::ova;
    // Each model gets a loss built on its own output matrix. Sharing one would let the updates of
    // one path leak into the other.
    Model fast(fastIn, fastOut, makeLoss(c.kind, fastOut, counts, c.neg), normalize);
    Model slow(slowIn, slowOut, makeLoss(c.kind, slowOut, counts, c.neg), normalize);
    // Both states take the same seed, 5, so that negatives are drawn identically on both sides.
    Model::State fastState(static_cast<int32_t>(c.dim), c.targets, 5);
    Model::State slowState(static_cast<int32_t>(c.dim), c.targets, 5);

    Rng examples = makeRng(99u);
    std::vector<int32_t> line;
    std::vector<int32_t> targets;
    for (int step = 0; step < 300; step++) {
      line.clear();
      const int32_t features = uniformInt(examples, 1, 12);
      // The remainder folds ids 25 to 39 onto 0 to 14, for example 30 becomes 5. Input rows 25 to
      // 39 are never trained, so the final comparison also notices a stray write into them.
      for (int32_t f = 0; f < features; f++) {
        // Repeated features too: each occurrence gets the gradient.
        line.push_back(uniformInt(examples, 0, static_cast<int32_t>(inputRows) - 1) % 25);
      }
      targets.clear();
      // Two independent draws, so the same target may occur twice in one example.
      targets.push_back(uniformInt(examples, 0, c.targets - 1));
      targets.push_back(uniformInt(examples, 0, c.targets - 1));
      // ova gets -1 instead of the position of one target; the other losses alternate between the
      // first and the second target.
      const int32_t index = c.kind == LossKind::ova ? -1 : step % 2;
      // The rate falls linearly from 0.2 at step 0 through 0.1 at step 150 to about 0.0007 at step
      // 299, so no step has a rate of zero.
      const real lr = 0.2f * static_cast<real>(300 - step) / 300.0f;
      fast.update(line, targets, index, lr, fastState);
      slow.update(line, targets, index, lr, slowState);
      // Checked at every step with ASSERT, so the failure names the first step that diverged.
      // Comparing the generators also reveals an extra or missing draw that happened not to change
      // the loss.
      ASSERT_TRUE(sameBits(fastState.lossSum, slowState.lossSum)) << "step " << step;
      ASSERT_TRUE(fastState.rng == slowState.rng) << "step " << step;
    }
    EXPECT_TRUE(sameBits(fastInput->data(), slowInputDense->data(), inputRows * c.dim));
    EXPECT_TRUE(sameBits(fastOutput->data(), slowOutputDense->data(), c.targets * c.dim));

    // Prediction reads the same scores.
    Predictions fastPredictions;
    Predictions slowPredictions;
    fast.predict({1, 2, 3}, 3, 0.0f, fastPredictions, fastState);
    slow.predict({1, 2, 3}, 3, 0.0f, slowPredictions, slowState);
    // The sizes have to agree before the loop indexes both lists. The entries are then compared
    // position by position, so their order must match too.
    ASSERT_EQ(fastPredictions.size(), slowPredictions.size());
    for (size_t i = 0; i < fastPredictions.size(); i++) {
      EXPECT_TRUE(sameBits(fastPredictions[i].first, slowPredictions[i].first));
      EXPECT_EQ(fastPredictions[i].second, slowPredictions[i].second);
    }
  }
}

TEST(FastTraining, NaNScoreStopsTheStepWhereTheRowByRowPathStops) {
  // The third negative's row holds a NaN: both paths must throw at the same unit, after the
  // same updates of the units before it.
  const int64_t dim = 6;
  const std::vector<int64_t> counts = {50, 40, 30, 20, 10};
  auto fastOutput = mixedMatrix(5, dim, 4u, 0.1f);
  // The probe has the same seed as the two states below, so its draws foretell the negatives that
  // forward will use.
  Model::State probe(static_cast<int32_t>(dim), 5, 8);
  {
    std::shared_ptr<Matrix> slot = std::make_shared<DenseMatrix>();
    // This loss serves only to draw, which is why an empty matrix is enough. Its neg, counts and
    // target must equal those of the real losses, or the NaN would be planted in the wrong row.
    NegativeSamplingLoss draws(slot, 3, counts);
    draws.getNegative(0, probe.rng);
    draws.getNegative(0, probe.rng);
    const int32_t third = draws.getNegative(0, probe.rng);
    fastOutput->at(third, 2) = std::numeric_limits<real>::quiet_NaN();
  }
  // Copied after the NaN was planted, so both matrices carry it with identical bits.
  auto slowOutputDense = copyOf(*fastOutput);
  std::shared_ptr<Matrix> fastOut = fastOutput;
  std::shared_ptr<Matrix> slowOut = std::make_shared<RowOnlyMatrix>(slowOutputDense);
  NegativeSamplingLoss fastLoss(fastOut, 3, counts);
  NegativeSamplingLoss slowLoss(slowOut, 3, counts);
  Model::State fastState(static_cast<int32_t>(dim), 5, 8);
  Model::State slowState(static_cast<int32_t>(dim), 5, 8);
  for (int64_t j = 0; j < dim; j++) {
    // The test calls forward directly, without a model to compute the hidden vector, so it is set
    // by hand to 0.25, 0.5 and so on up to 1.5.
    fastState.hidden[j] = slowState.hidden[j] = 0.25f * static_cast<real>(j + 1);
  }
  EXPECT_THROW(fastLoss.forward({0}, 0, fastState, 0.1f, true), DenseMatrix::EncounteredNaNError);
  EXPECT_THROW(slowLoss.forward({0}, 0, slowState, 0.1f, true), DenseMatrix::EncounteredNaNError);
  // NaN bytes compare equal here, so the whole matrix can be compared byte for byte.
  EXPECT_TRUE(sameBits(fastOutput->data(), slowOutputDense->data(), 5 * dim));
  // The gradient holds what the units before the NaN contributed, so it has to match although both
  // calls ended in an exception.
  EXPECT_TRUE(sameBits(fastState.gradient.data(), slowState.gradient.data(), dim));
}

TEST(NegativeSamplingLoss, DrawsAreTheTableEntriesAtUniformPositions) {
  // Counts with zeros (ids without copies) and a long tail, so that blocks of the run index
  // hold several runs; then a tail of a million rare ids of four copies each (and empty runs
  // among them), so that a block holds more runs than the index compares at once.
  std::vector<int64_t> tail = {0, 90000, 5, 0, 0, 1, 7000};
  for (int i = 0; i < 3000; i++) {
    // Every thirteenth id gets a count of 401 and the others 1 to 3, which mixes long runs with
    // very short ones.
    tail.push_back(1 + (i % 13 == 0 ? 400 : i % 3));
  }
  tail.push_back(0);
  std::vector<int64_t> rare = {1000000000000};
  for (int i = 0; i < 2000000; i++) {
    // The zero counts recur every 97 ids, starting with id 6 because id 0 is the huge count in
    // front. Target 6 thus has no copies in this list but a count of 7000 in the other one.
    rare.push_back(i % 97 == 5 ? 0 : 1);
  }
  for (const auto* counts : {&tail, &rare}) {
    std::shared_ptr<Matrix> slot = std::make_shared<DenseMatrix>();
    NegativeSamplingLoss loss(slot, 5, *counts);
    // The table spelled out entry by entry is the reference: a draw through the run index must
    // give the id found at the same position here.
    const std::vector<int32_t> table = loss.getNegativeTable();
    ASSERT_FALSE(table.empty());
    const int32_t last = static_cast<int32_t>(table.size()) - 1;
    const int32_t ids = static_cast<int32_t>(counts->size());
    // The targets cover frequent, rare and zero-count ids. For the shorter list of 3008 ids, 3006
    // is the last id with a nonzero count.
    for (int32_t target : {1, 2, 6, 500, 3006, ids - 7}) {
      Rng rng = makeRng(static_cast<uint32_t>(target));
      Rng mirror = makeRng(static_cast<uint32_t>(target));
      for (int i = 0; i < 20000; i++) {
        // A rejected draw uses up one number of the mirror generator. getNegative has to redraw in
        // the same way, otherwise the two generators fall out of step and later draws disagree.
        int32_t expected;
        do {
          expected = table[static_cast<size_t>(uniformInt(mirror, 0, last))];
        } while (expected == target);
        ASSERT_EQ(loss.getNegative(target, rng), expected)
            << counts->size() << " ids, target " << target << ", draw " << i;
      }
    }
  }
}

TEST(NegativeSamplingLoss, UpdatesOnRowsDrawnAheadMatchUpdatesThatDrawThem) {
  // The trainer draws a line's negatives before its updates run; the rows, the generator and
  // the loss must end as if every update had drawn its own, repeated rows and a target that
  // the negatives table rejects included.
  const int32_t dim = 24;
  const int64_t words = 300;
  std::vector<int64_t> counts;
  for (int64_t i = 0; i < words; i++) {
    counts.push_back(1 + 5000 / (i + 1));
  }
  auto makeModel = [&](std::shared_ptr<DenseMatrix>& input, std::shared_ptr<DenseMatrix>& output,
                       std::shared_ptr<NegativeSamplingLoss>& loss) {
    // The input matrix has 50 rows more than there are words, and the feature ids below run up to
    // 349 to reach them.
    input = std::make_shared<DenseMatrix>(words + 50, dim);
    output = std::make_shared<DenseMatrix>(words, dim);
    fillMixed(input->data(), input->rows() * dim, 5);
    fillMixed(output->data(), words * dim, 6);
    loss = std::make_shared<NegativeSamplingLoss>(output, 5, counts);
    return std::make_shared<Model>(input, output, loss, false);
  };
  std::shared_ptr<DenseMatrix> inA, outA, inB, outB;
  std::shared_ptr<NegativeSamplingLoss> lossA, lossB;
  auto drawing = makeModel(inA, outA, lossA);
  auto drawnAhead = makeModel(inB, outB, lossB);
  // The loss reported by the model must be the very object that draws the units and is later
  // passed to updateDrawn.
  ASSERT_EQ(drawnAhead->negativeSampling(), lossB.get());
  Model::State a(dim, static_cast<int32_t>(words), 11);
  Model::State b(dim, static_cast<int32_t>(words), 11);
  Rng lines = makeRng(3u);
  std::vector<int32_t> units;
  for (int step = 0; step < 40; step++) {
    std::vector<int32_t> input;
    const int32_t features = uniformInt(lines, 1, 12);
    for (int32_t f = 0; f < features; f++) {
      input.push_back(uniformInt(lines, 0, static_cast<int32_t>(words + 49)));
    }
    std::vector<int32_t> targets;
    for (int t = 0; t < 6; t++) {
      // On every fifth step all six targets come from ids 0 to 2, so at least one target must
      // repeat and the same output rows are updated several times within a line.
      targets.push_back(uniformInt(lines, 0, step % 5 == 0 ? 2 : static_cast<int32_t>(words - 1)));
    }
    units.clear();
    std::vector<size_t> starts;
    for (int32_t t : targets) {
      starts.push_back(units.size());
      // All six targets are drawn before the first update, in target order. The other model draws
      // between its updates, in the same order, so the two generators produce the same sequence.
      lossB->drawUnits(t, b.rng, units);
    }
    // The closing offset makes the units of target t the range from starts[t] to starts[t + 1],
    // the last target included.
    starts.push_back(units.size());
    for (size_t t = 0; t < targets.size(); t++) {
      drawing->update(input, targets, static_cast<int32_t>(t), 0.05f, a);
      std::vector<real*> rows;
      for (int32_t id : input) {
        // The id is widened before the multiplication so that the offset is computed in 64 bits. A
        // repeated feature yields the same pointer twice.
        rows.push_back(inB->data() + static_cast<int64_t>(id) * dim);
      }
      drawnAhead->updateDrawn(rows.data(), rows.size(), *lossB, units.data() + starts[t],
                              starts[t + 1] - starts[t], 0.05f, b);
    }
  }
  EXPECT_TRUE(sameBits(inA->data(), inB->data(), inA->rows() * dim));
  EXPECT_TRUE(sameBits(outA->data(), outB->data(), words * dim));
  EXPECT_TRUE(sameBits(a.getLoss(), b.getLoss()));
  EXPECT_EQ(a.exampleCount, b.exampleCount);
  // Draws one more number from each generator; equal values show that both stand at the same
  // position after all the steps.
  EXPECT_EQ(a.rng(), b.rng());
}

std::shared_ptr<Args> dictionaryArgs() {
  auto args = std::make_shared<Args>();
  args->verbose = 0;
  // A minimum count of 1 keeps words that occur only once, so the vocabulary is exactly what the
  // text contains.
  args->minCount = 1;
  return args;
}

void expectLookups(const Dictionary& dict, const std::vector<std::string>& absent) {
  // Words take the ids from 0 to nwords() - 1 and labels follow directly, so label j has the id
  // nwords() + j. Both forms of getId are checked, with the hash passed in and without.
  for (int32_t id = 0; id < dict.nwords() + dict.nlabels(); id++) {
    const std::string word =
        id < dict.nwords() ? dict.getWord(id) : dict.getLabel(id - dict.nwords());
    EXPECT_EQ(dict.getId(word), id) << word;
    EXPECT_EQ(dict.getId(word, dict.hash(word)), id) << word;
  }
  for (const std::string& word : absent) {
    EXPECT_EQ(dict.getId(word), -1) << word;
  }
}

TEST(DictionaryLookup, FindsEveryEntryAfterReadingLoadingPruningAndAdding) {
  std::string text;
  for (int i = 0; i < 400; i++) {
    text += "w" + std::to_string(i % 97) + " x" + std::to_string(i % 31) + " __label__l" +
            std::to_string(i % 5) + "\n";
  }
  // Near misses: w97 is one past the last w word, and "w1 " differs from a stored word only by its
  // trailing space.
  const std::vector<std::string> absent = {"", "w97", "y", "__label__l9", "w1 "};
  Dictionary dict(dictionaryArgs());
  std::istringstream in(text);
  dict.readFromFile(in);
  ASSERT_GT(dict.nwords(), 100);
  expectLookups(dict, absent);

  std::stringstream saved;
  dict.save(saved);
  Dictionary loaded(dictionaryArgs(), saved);
  expectLookups(loaded, absent);

  // The ids are given out of order, but survivors are renumbered by ascending old id: 0, 3, 17 and
  // 40 become 0, 1, 2 and 3. That is why old word 17 is expected at 2 below.
  std::vector<int32_t> keep = {3, 0, 17, 40};
  loaded.prune(keep);
  ASSERT_EQ(loaded.nwords(), 4);
  std::vector<std::string> pruned = absent;
  // The spelling comes from the unpruned dictionary, which still has word 1; the pruned one must
  // no longer find it.
  pruned.push_back(dict.getWord(1));
  expectLookups(loaded, pruned);
  EXPECT_EQ(loaded.getId(dict.getWord(17)), 2);

  // A vocabulary that grows again answers for the new entry as well.
  dict.add("fresh");
  // add appends the entry behind the words and labels without raising either count, so its id
  // equals their sum. Ids given out earlier stay valid, as the check on word 5 shows.
  EXPECT_EQ(dict.getId("fresh"), dict.nwords() + dict.nlabels());
  EXPECT_EQ(dict.getId(dict.getWord(5)), 5);
}

}  // namespace
}  // namespace velmora

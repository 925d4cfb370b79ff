/*
 * Exercises the model and its per-run state against a stub loss whose return value, gradient and
 * scores are fixed, so expected results can be worked out by hand. A training step averages input
 * rows into the hidden vector, calls the loss, then adds the resulting gradient back to those
 * rows. Prediction takes the same average, asks the loss for scores and ranks them. The model
 * tests build a new fixture for each case that changes weights, because an update modifies the
 * shared input matrix in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/loss.h"
#include "model/model.h"
#include "numerics/densematrix.h"
#include "numerics/random.h"
#include "numerics/vector.h"

namespace velmora {
namespace {

// A loss that records what the model hands it and adds a fixed hidden gradient, so the model's
// own arithmetic (averaging, normalisation, write-back) can be checked in isolation.
class RecordingLoss : public Loss {
 public:
  // The gradient needs at least as many elements as the state's hidden size, because forward()
  // indexes it by position without a bounds check.
  RecordingLoss(std::shared_ptr<Matrix>& slot, std::vector<real> gradient, real value)
      : Loss(slot), gradient_(std::move(gradient)), value_(value) {}

  real forward(const std::vector<int32_t>& targets, int32_t targetIndex, Model::State& state,
               real lr, bool updateWeights) override {
    calls++;
    seenTargets = targets;
    seenTargetIndex = targetIndex;
    seenLr = lr;
    seenUpdateWeights = updateWeights;
    // Copies the values, since the state's vector can be overwritten by a later call.
    seenHidden.assign(state.hidden.data(), state.hidden.data() + state.hidden.size());
    // Each element has to be tested before the addition below changes it. One nonzero element
    // turns the flag false for the rest of the loop.
    seenGradientZero = true;
    for (int64_t j = 0; j < state.gradient.size(); j++) {
      seenGradientZero = seenGradientZero && state.gradient[j] == 0.0f;
      state.gradient[j] += gradient_[j];
    }
    return value_;
  }

  // Scores depend on the index alone, not on the hidden vector: four outputs give 0.1, 0.2, 0.3
  // and 0.4, so the ranking is known in advance.
  void computeOutput(Model::State& state) const override {
    for (int64_t i = 0; i < state.output.size(); i++) {
      state.output[i] = 0.1f * static_cast<real>(i + 1);
    }
  }

  int calls = 0;
  std::vector<int32_t> seenTargets;
  // A value no test passes as an index, so a call that never happened cannot look like a match.
  int32_t seenTargetIndex = -7;
  real seenLr = 0.0f;
  bool seenUpdateWeights = false;
  bool seenGradientZero = false;
  std::vector<real> seenHidden;

 private:
  std::vector<real> gradient_;
  real value_;
};

// Input matrix whose element (i, j) is i + 0.25 j, easy to reason about.
std::shared_ptr<DenseMatrix> makeInput(int64_t rows, int64_t cols) {
  auto matrix = std::make_shared<DenseMatrix>(rows, cols);
  for (int64_t i = 0; i < rows; i++) {
    for (int64_t j = 0; j < cols; j++) {
      matrix->at(i, j) = static_cast<real>(i) + 0.25f * static_cast<real>(j);
    }
  }
  return matrix;
}

// Relies on rows being stored one after another, cols() values each. Returns a copy, which stays
// unchanged when the matrix is updated.
std::vector<real> rowOf(const DenseMatrix& m, int64_t i) {
  return std::vector<real>(m.data() + i * m.cols(), m.data() + (i + 1) * m.cols());
}

// The loss and the model are given the same output matrix. Keeping the input pointer here lets a
// test read the weights after an update. The default gradient has two values to match the two
// columns.
struct ModelFixture {
  explicit ModelFixture(bool normalize, std::vector<real> gradient = {0.3f, -0.6f}) {
    input = makeInput(6, 2);
    output = std::make_shared<DenseMatrix>(4, 2);
    // The loss constructor takes a non-const reference to a base-class pointer, which a pointer to
    // the derived matrix cannot bind to, hence this separate variable.
    outputSlot = output;
    loss = std::make_shared<RecordingLoss>(outputSlot, gradient, 1.5f);
    model = std::make_unique<Model>(input, outputSlot, loss, normalize);
  }
  std::shared_ptr<DenseMatrix> input;
  std::shared_ptr<DenseMatrix> output;
  std::shared_ptr<Matrix> outputSlot;
  std::shared_ptr<RecordingLoss> loss;
  std::unique_ptr<Model> model;
};

TEST(ModelState, StartsEmptyAndAveragesTheLossOfItsExamples) {
  Model::State state(3, 5, 0);
  EXPECT_EQ(state.hidden.size(), 3);
  EXPECT_EQ(state.gradient.size(), 3);
  EXPECT_EQ(state.output.size(), 5);
  EXPECT_EQ(state.exampleCount, 0);
  EXPECT_TRUE(std::isnan(state.getLoss()));  // 0 / 0 before any example

  state.incrementNExamples(1.0f);
  state.incrementNExamples(2.5f);
  state.incrementNExamples(0.5f);
  EXPECT_EQ(state.exampleCount, 3);
  EXPECT_FLOAT_EQ(state.lossSum, 4.0f);
  EXPECT_FLOAT_EQ(state.getLoss(), 4.0f / 3.0f);
}

TEST(ModelState, SeedIsTakenAsUnsigned32BitValue) {
  struct Case {
    int32_t seed;
    int32_t sameAs;
  };
  // 2147483647 is 0 modulo the engine's modulus, and a zero state becomes 1, like seed 0;
  // -1 is 4294967295, which is 1 modulo 2147483647.
  const Case cases[] = {{2147483647, 0}, {0, 1}, {-1, 1}};
  for (const Case& c : cases) {
    Model::State a(1, 1, c.seed);
    Model::State b(1, 1, c.sameAs);
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(a.rng(), b.rng()) << "seed " << c.seed << " draw " << i;
    }
  }
  Model::State one(1, 1, 1);
  EXPECT_EQ(one.rng(), 48271u);  // the multiplier: state 1 times 48271
  Model::State two(1, 1, 2);
  EXPECT_NE(Model::State(1, 1, 1).rng(), two.rng());
}

// Three draws must advance the engine three times. If a range of one value returned early, the
// state's engine would lag behind the reference and the last comparison would fail.
TEST(ModelState, DrawFromSingleValueRangeStillConsumesAnOutput) {
  Model::State state(1, 1, 42);
  Rng reference = makeRng(42u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(uniformInt(state.rng, 1, 1), 1);
    reference();
  }
  EXPECT_EQ(state.rng(), reference());
}

TEST(Model, ComputeHiddenAveragesRowsWithRepetitions) {
  ModelFixture f(true);
  Model::State state(2, 4, 0);
  state.hidden[0] = 99.0f;  // stale content must not leak in
  // Row 3 counts twice: (3 + 3 + 5) / 3 is about 3.67, whereas dropping the duplicate would give
  // 4.
  f.model->computeHidden({3, 3, 5}, state);
  EXPECT_FLOAT_EQ(state.hidden[0], (3.0f + 3.0f + 5.0f) / 3.0f);
  EXPECT_FLOAT_EQ(state.hidden[1], (3.25f + 3.25f + 5.25f) / 3.0f);

  // Reuses the state holding the previous averages, so the zeros show that it is cleared and that
  // no division by a zero count takes place.
  f.model->computeHidden({}, state);
  EXPECT_EQ(state.hidden[0], 0.0f);
  EXPECT_EQ(state.hidden[1], 0.0f);
}

TEST(Model, UpdateWritesTheGradientBackOncePerOccurrence) {
  struct Case {
    bool normalize;
    real row3Factor;  // multiples of the loss's gradient that each row receives
    real row5Factor;
  };
  // With normalisation the gradient is divided by the three input ids, then added once per
  // occurrence. Element (3, 0) goes from 3 to 3 + 2 * 0.3 / 3 = 3.2; without it, to 3.6.
  const Case cases[] = {{true, 2.0f / 3.0f, 1.0f / 3.0f}, {false, 2.0f, 1.0f}};
  const std::vector<real> g = {0.3f, -0.6f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.normalize ? "normalised" : "not normalised");
    ModelFixture f(c.normalize, g);
    // Copied element by element before the update, which changes the input in place.
    const DenseMatrix before = [&] {
      DenseMatrix copy(6, 2);
      for (int64_t i = 0; i < 12; i++) copy.data()[i] = f.input->data()[i];
      return copy;
    }();
    Model::State state(2, 4, 0);
    state.gradient[0] = 5.0f;  // the model must clear it before the loss adds to it

    f.model->update({3, 3, 5}, {2, 1}, 1, 0.25f, state);

    ASSERT_EQ(f.loss->calls, 1);
    EXPECT_TRUE(f.loss->seenGradientZero);
    EXPECT_EQ(f.loss->seenTargets, (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(f.loss->seenTargetIndex, 1);
    EXPECT_EQ(f.loss->seenLr, 0.25f);
    EXPECT_TRUE(f.loss->seenUpdateWeights);
    ASSERT_EQ(f.loss->seenHidden.size(), 2u);
    EXPECT_FLOAT_EQ(f.loss->seenHidden[0], 11.0f / 3.0f);
    EXPECT_EQ(state.exampleCount, 1);
    EXPECT_FLOAT_EQ(state.lossSum, 1.5f);

    for (int64_t i = 0; i < 6; i++) {
      // Rows outside the input must stay as they were. The learning rate does not appear in the
      // factor: it is handed to the loss, and the write-back does not scale by it again.
      const real factor = i == 3 ? c.row3Factor : i == 5 ? c.row5Factor : 0.0f;
      for (int64_t j = 0; j < 2; j++) {
        EXPECT_NEAR(f.input->at(i, j), before.at(i, j) + factor * g[j], 1e-5)
            << "row " << i << " column " << j;
      }
    }
  }
}

TEST(Model, UpdateWithEmptyInputChangesNothing) {
  ModelFixture f(true);
  const std::vector<real> row0 = rowOf(*f.input, 0);
  Model::State state(2, 4, 0);
  f.model->update({}, {0}, 0, 0.1f, state);
  EXPECT_EQ(f.loss->calls, 0);
  // A skipped example must not be counted, or it would pull down the average loss.
  EXPECT_EQ(state.exampleCount, 0);
  EXPECT_EQ(state.lossSum, 0.0f);
  EXPECT_EQ(rowOf(*f.input, 0), row0);
}

TEST(Model, PredictRejectsInvalidKAndLeavesEverythingUntouched) {
  ModelFixture f(true);
  // -1 is not in this list because it is accepted and returns all rows, as the next test shows.
  for (int32_t k : {0, -2, std::numeric_limits<int32_t>::min()}) {
    Model::State state(2, 4, 0);
    // This value and the pair below are markers: they survive only if k is checked before the
    // hidden vector is computed or the results are touched.
    state.hidden[0] = 7.0f;
    Predictions predictions = {{-1.0f, 9}};
    try {
      f.model->predict({1, 2}, k, 0.0f, predictions, state);
      ADD_FAILURE() << "no exception for k = " << k;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "k needs to be 1 or higher!");
    }
    EXPECT_EQ(state.hidden[0], 7.0f);
    ASSERT_EQ(predictions.size(), 1u);
    EXPECT_EQ(predictions[0].second, 9);
  }
}

TEST(Model, PredictLimitsResultsToKOrToAllRows) {
  // The recording loss scores output i with 0.1 (i + 1): row 3 is best.
  struct Case {
    int32_t k;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {1, {3}},
      {2, {3, 2}},
      {-1, {3, 2, 1, 0}},
      {std::numeric_limits<int32_t>::max(), {3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    ModelFixture f(true);
    Model::State state(2, 4, 0);
    Predictions predictions;
    f.model->predict({0, 4}, c.k, 0.0f, predictions, state);
    std::vector<int32_t> ids;
    for (const auto& p : predictions) ids.push_back(p.second);
    // Compares order as well as content, so the best score must come first.
    EXPECT_EQ(ids, c.ids) << "k = " << c.k;
    // Room for at most one pair more than can be returned, however large k is.
    EXPECT_LE(predictions.capacity(), 5u) << "k = " << c.k;
    EXPECT_FLOAT_EQ(state.hidden[0], 2.0f);  // predict computes the hidden vector itself
    for (size_t i = 0; i < predictions.size(); i++) {
      EXPECT_FLOAT_EQ(predictions[i].first, std_log(0.1f * (c.ids[i] + 1)));
    }
  }
}

TEST(Model, StdLogAddsTheOffsetBeforeTheLogarithm) {
  ModelFixture f(true);
  const struct {
    // At zero the offset keeps the result finite, about -11.51 instead of minus infinity; at one
    // the result is slightly above zero.
    real x;
    double expected;
  } cases[] = {{0.0f, std::log(1e-5)}, {1.0f, std::log(1.00001)}, {0.5f, std::log(0.50001)}};
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(std_log(c.x), static_cast<real>(c.expected)) << c.x;
    EXPECT_EQ(f.model->std_log(c.x), std_log(c.x));
  }
}

}  // namespace
}  // namespace velmora

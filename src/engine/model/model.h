#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "numerics/matrix.h"
#include "numerics/random.h"
#include "numerics/real.h"
#include "numerics/vector.h"

namespace velmora {

class Loss;
class NegativeSamplingLoss;

// (score, output row) pairs; the score is a log-probability (or log-score). Kept as a heap while
// a loss searches and handed back sorted by decreasing score.
using Predictions = std::vector<std::pair<real, int32_t>>;

// Natural logarithm of x + 1e-5, so that a probability of 0 still has a finite score.
real std_log(real x);

// The shallow network shared by every training thread: the hidden vector is the average of the
// input rows of a line's features, and the loss turns it into scores over the output rows.
class Model {
 public:
  // Everything one thread changes during a step. Each worker (and each prediction call) owns
  // one, so a single Model serves any number of threads at once.
  class State {
   public:
    State(int32_t hiddenSize, int32_t outputSize, int32_t seed);

    real getLoss() const;
    void incrementNExamples(real loss);

    real lossSum;
    int64_t exampleCount;
    // The same sum in double precision: a single-precision sum stops growing once it is about
    // 2^24 times the size of one loss, long before a large run ends, while the training
    // history takes differences of it.
    double lossTotal;
    Vector hidden;
    Vector output;
    Vector gradient;
    Rng rng;
    // The output rows of the example in training, in the order the loss trains them; kept
    // here so that its capacity is reused from one example to the next.
    std::vector<int32_t> units;
  };

  Model(std::shared_ptr<Matrix> inputMatrix, std::shared_ptr<Matrix> outputMatrix,
        std::shared_ptr<Loss> loss, bool normalizeGradient);

  // Averages the input rows of `input` into state.hidden.
  void computeHidden(const std::vector<int32_t>& input, State& state) const;

  // One stochastic-gradient step on the example (input, targets[targetIndex]).
  void update(const std::vector<int32_t>& input, const std::vector<int32_t>& targets,
              int32_t targetIndex, real lr, State& state);

  // update() with output rows a NegativeSamplingLoss drew before (its drawUnits()) and the input
  // rows given by address, `count` of them in the order of the features (repeats included),
  // each of the input matrix's width: the same step, and the same result as update() when the
  // loss would have drawn these rows and the addresses are those of the input matrix's rows.
  // The trainer gives some rows elsewhere: copies of its own of rows many threads write.
  void updateDrawn(real* const* rows, size_t count, const NegativeSamplingLoss& drawn,
                   const int32_t* units, size_t unitCount, real lr, State& state);

  // The loss as the negative-sampling loss, or null when it is another one.
  const NegativeSamplingLoss* negativeSampling() const;

  // Ask the memory system for the output rows `units` and for input rows given by address, for
  // writing, ahead of an update that reads and writes them. Only hints: no value changes.
  void prefetchOutput(const int32_t* units, size_t count) const;
  void prefetchInputRows(const real* const* rows, size_t count) const;

  // Appends at most k (score, id) pairs with probability >= threshold, best first. k = -1 means
  // no limit.
  void predict(const std::vector<int32_t>& input, int32_t k, real threshold,
               Predictions& predictions, State& state) const;

  real std_log(real x) const;

  std::shared_ptr<Matrix> inputMatrix;
  std::shared_ptr<Matrix> outputMatrix;
  std::shared_ptr<Loss> loss;
  bool normalizeGradient;
  // Learning-rate factors of the input rows, one per row, or null for 1 everywhere: update()
  // adds a row's gradient times its factor (see training/featureweights.h). Not owned.
  const real* rowRates = nullptr;

 private:
  // computeHidden(); `prefetch` asks for each input row a few rows before it is read, for
  // writing with `forWrite`, as update() then writes them.
  void gatherHidden(const std::vector<int32_t>& input, State& state, bool forWrite,
                    bool prefetch) const;
  // The hidden vector as the average of the `count` rows summed into it.
  static void averageHidden(Vector& hidden, size_t count);
  // Counts the example and scales the hidden gradient as the loss of `count` features asks.
  void finishGradient(real lossValue, size_t count, State& state) const;
  // The end of a step, once the loss has run: counts the example and writes the hidden
  // gradient back into the input rows.
  void finishUpdate(const std::vector<int32_t>& input, real lossValue, State& state);
};

}  // namespace velmora

#include "model/model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "model/loss.h"
#include "numerics/rowops.h"

namespace velmora {

namespace {
// How many features ahead computeHidden() asks for input rows.
constexpr size_t kPrefetchDistance = 8;
}  // namespace

real std_log(real x) { return static_cast<real>(std::log(static_cast<double>(x) + 1e-5)); }

Model::State::State(int32_t hiddenSize, int32_t outputSize, int32_t seed)
    : lossSum(0.0f),
      exampleCount(0),
      lossTotal(0.0),
      hidden(hiddenSize),
      output(outputSize),
      gradient(hiddenSize),
      // The seed is taken as an unsigned 32-bit value, so -1 seeds with 4294967295.
      rng(makeRng(static_cast<uint32_t>(seed))) {}

real Model::State::getLoss() const { return lossSum / static_cast<real>(exampleCount); }

void Model::State::incrementNExamples(real loss) {
  lossSum += loss;
  lossTotal += static_cast<double>(loss);
  exampleCount++;
}

Model::Model(std::shared_ptr<Matrix> inputMatrix, std::shared_ptr<Matrix> outputMatrix,
             std::shared_ptr<Loss> loss, bool normalizeGradient)
    : inputMatrix(std::move(inputMatrix)),
      outputMatrix(std::move(outputMatrix)),
      loss(std::move(loss)),
      normalizeGradient(normalizeGradient) {}

void Model::computeHidden(const std::vector<int32_t>& input, State& state) const {
  gatherHidden(input, state, false, true);
}

void Model::gatherHidden(const std::vector<int32_t>& input, State& state, bool forWrite,
                         bool prefetch) const {
  Vector& hidden = state.hidden;
  if (input.empty()) {
    // Averaging nothing would fill the hidden vector with 0 * inf = NaN; leave it at zero.
    hidden.zero();
    return;
  }
  // Feature rows are scattered over the matrix: each is asked for a few features ahead.
  const size_t ahead = prefetch ? kPrefetchDistance : 0;
  const real* rows = inputMatrix->rowData();
  if (rows == nullptr) {
    hidden.zero();
    rowops::forEachAhead(
        input.size(), ahead, [&](size_t k) { inputMatrix->prefetchRow(input[k]); },
        [&](size_t k) { hidden.addRow(*inputMatrix, input[k]); });
  } else {
    rowops::sumRows(hidden.data(), rows, inputMatrix->size(1), input.data(), input.size(), ahead,
                    forWrite);
  }
  averageHidden(hidden, input.size());
}

void Model::update(const std::vector<int32_t>& input, const std::vector<int32_t>& targets,
                   int32_t targetIndex, real lr, State& state) {
  if (input.empty()) {
    return;
  }
  gatherHidden(input, state, rowops::writePrefetchAvailable(), true);
  state.gradient.zero();
  finishUpdate(input, loss->forward(targets, targetIndex, state, lr, true), state);
}

void Model::updateDrawn(real* const* rows, size_t count, const NegativeSamplingLoss& drawn,
                        const int32_t* units, size_t unitCount, real lr, State& state) {
  if (count == 0) {
    return;
  }
  // The trainer asked for these rows updates ahead, and most were read by the update before:
  // asking again here only takes load slots (skip-gram at 8 threads about 10 % faster
  // without).
  const int64_t n = inputMatrix->size(1);
  rowops::sumRows(state.hidden.data(), rows, n, count);
  averageHidden(state.hidden, count);
  state.gradient.zero();
  finishGradient(drawn.forwardDrawn(units, unitCount, state, lr, true), count, state);
  rowops::addToRows(rows, n, count, state.gradient.data());
}

void Model::averageHidden(Vector& hidden, size_t count) {
  // Scaling by exactly 1 changes no value.
  if (count > 1) {
    hidden.mul(1.0f / static_cast<real>(count));
  }
}

void Model::finishGradient(real lossValue, size_t count, State& state) const {
  state.incrementNExamples(lossValue);
  if (normalizeGradient) {
    state.gradient.mul(1.0f / static_cast<real>(count));
  }
}

void Model::finishUpdate(const std::vector<int32_t>& input, real lossValue, State& state) {
  finishGradient(lossValue, input.size(), state);
  const Vector& gradient = state.gradient;
  // A feature that occurs several times in the line receives the gradient once per occurrence.
  real* rows = inputMatrix->rowData();
  if (rows == nullptr) {
    for (int32_t id : input) {
      inputMatrix->addVectorToRow(gradient, id, rowRates == nullptr ? 1.0f : rowRates[id]);
    }
    return;
  }
  if (rowRates != nullptr) {
    const int64_t n = inputMatrix->size(1);
    for (int32_t id : input) {
      rowops::addScaled(rows + static_cast<int64_t>(id) * n, gradient.data(), rowRates[id], n);
    }
    return;
  }
  // The rows were all read moments ago by computeHidden(); most are still in cache. Adding the
  // gradient itself gives the bits that adding it scaled by 1 gives, one multiplication less.
  rowops::addToRows(rows, inputMatrix->size(1), input.data(), input.size(), gradient.data());
}

const NegativeSamplingLoss* Model::negativeSampling() const {
  return dynamic_cast<const NegativeSamplingLoss*>(loss.get());
}

void Model::prefetchOutput(const int32_t* units, size_t count) const {
  const real* rows = outputMatrix->rowData();
  const bool forWrite = rowops::writePrefetchAvailable();
  const int64_t n = outputMatrix->size(1);
  for (size_t i = 0; i < count; i++) {
    if (rows == nullptr) {
      outputMatrix->prefetchRow(units[i]);
    } else {
      rowops::prefetchRow(rows + static_cast<int64_t>(units[i]) * n, n, forWrite);
    }
  }
}

void Model::prefetchInputRows(const real* const* rows, size_t count) const {
  const bool forWrite = rowops::writePrefetchAvailable();
  const int64_t n = inputMatrix->size(1);
  for (size_t i = 0; i < count; i++) {
    rowops::prefetchRow(rows[i], n, forWrite);
  }
}

void Model::predict(const std::vector<int32_t>& input, int32_t k, real threshold,
                    Predictions& predictions, State& state) const {
  const int64_t rows = outputMatrix->size(0);
  int64_t limit = k;
  if (k == -1) {
    limit = rows;
  } else if (k <= 0) {
    throw std::invalid_argument("k needs to be 1 or higher!");
  }
  // No search can return more pairs than there are output rows, so a huge k is capped here
  // rather than reserving room for billions of pairs.
  limit = std::min(limit, rows);
  predictions.reserve(static_cast<size_t>(limit) + 1);
  computeHidden(input, state);
  loss->predict(static_cast<int32_t>(limit), threshold, predictions, state);
}

real Model::std_log(real x) const { return velmora::std_log(x); }

}  // namespace velmora

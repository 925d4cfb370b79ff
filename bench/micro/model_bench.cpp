/*
 * Times single calls of Model::update under softmax, negative sampling and hierarchical softmax.
 * Each benchmark passes its loss kind and target count to runUpdate, which builds the matrices,
 * the loss and a list of targets before the timed loop starts. The loss and the model are given
 * the same output matrix, so both must be built from one pointer. Random values come from fixed
 * seeds, which makes the starting weights and the sequence of targets repeatable.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/loss.h"
#include "model/model.h"
#include "numerics/densematrix.h"
#include "numerics/random.h"

namespace velmora {
namespace {

constexpr int32_t kDim = 100;
constexpr int64_t kInputRows = 20000;

std::shared_ptr<DenseMatrix> randomMatrix(int64_t rows, int64_t cols, real bound, uint32_t seed) {
  auto matrix = std::make_shared<DenseMatrix>(rows, cols);
  Rng rng = makeRng(seed);
  for (int64_t i = 0; i < rows * cols; i++) {
    // Stretches a draw from the unit interval to one centred on zero: with bound 0.01, a draw of
    // 0.25 becomes -0.005.
    matrix->data()[i] = static_cast<real>(bound * (2.0 * uniformReal(rng) - 1.0));
  }
  return matrix;
}

// Counts in decreasing order, as the dictionary hands them over (a Zipf-like tail).
std::vector<int64_t> zipfCounts(int32_t n) {
  std::vector<int64_t> counts(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++) {
    // Rank 0 gets 1000001, rank 1 gets 500001 and rank 9999 gets 101. The added one keeps a count
    // above zero however long the tail is.
    counts[i] = static_cast<int64_t>(1000000.0 / (i + 1)) + 1;
  }
  return counts;
}

// Picks indices with probability proportional to their counts, by finding a random position in the
// running totals. Counts 5, 3, 2 give totals 5, 8, 10: positions 0 to 4 pick index 0, and position
// 5 picks index 1. That needs the first total strictly greater than the position, hence
// upper_bound. The position must stay below the grand total, or the index would run past the end.
std::vector<int32_t> drawTargets(const std::vector<int64_t>& counts, int n) {
  std::vector<int64_t> cumulative(counts.size());
  int64_t total = 0;
  for (size_t i = 0; i < counts.size(); i++) {
    total += counts[i];
    cumulative[i] = total;
  }
  Rng rng = makeRng(3u);
  std::vector<int32_t> picks;
  for (int k = 0; k < n; k++) {
    const auto r = static_cast<int64_t>(uniformReal(rng) * static_cast<double>(total));
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), r);
    picks.push_back(static_cast<int32_t>(it - cumulative.begin()));
  }
  return picks;
}

enum class Kind { softmax, ns, hs };

// One training step of a ten-feature line at dimension 100.
void runUpdate(benchmark::State& bench, Kind kind, int32_t targets) {
  std::shared_ptr<Matrix> input = randomMatrix(kInputRows, kDim, 1.0f / kDim, 1);
  std::shared_ptr<Matrix> output = kind == Kind::softmax
                                       ? std::make_shared<DenseMatrix>(targets, kDim)
                                       : randomMatrix(targets, kDim, 1.0f / kDim, 2);
  std::shared_ptr<Loss> loss;
  switch (kind) {
    case Kind::softmax:
      loss = std::make_shared<SoftmaxLoss>(output);
      break;
    case Kind::ns:
      loss = std::make_shared<NegativeSamplingLoss>(output, 5, zipfCounts(targets));
      break;
    case Kind::hs:
      loss = std::make_shared<HierarchicalSoftmaxLoss>(output, zipfCounts(targets));
      break;
  }
  Model model(input, output, loss, kind == Kind::softmax);
  Model::State state(kDim, targets, 0);
  // Feature ids are rows of the input matrix, so each must stay below kInputRows; the largest here
  // is 18000.
  const std::vector<int32_t> line = {17, 4031, 250, 9999, 12, 18000, 733, 5, 14002, 6100};
  // Targets drawn in proportion to their counts, so the tree's paths have their average length.
  const std::vector<int32_t> picks = drawTargets(zipfCounts(targets), 256);
  size_t next = 0;
  for (auto _ : bench) {
    // The step receives the whole list and a position in it, not the target id itself.
    model.update(line, picks, static_cast<int32_t>(next), 0.05f, state);
    next = (next + 1) % picks.size();
    benchmark::DoNotOptimize(state.gradient.data());
  }
  // Read once after the loop, from the state that every update shared.
  bench.counters["loss"] = state.getLoss();
}

void BM_UpdateSoftmax(benchmark::State& bench) {
  runUpdate(bench, Kind::softmax, static_cast<int32_t>(bench.range(0)));
}
// Full softmax scores every target, so its cost grows with their number.
BENCHMARK(BM_UpdateSoftmax)->Arg(10)->Arg(1000);

void BM_UpdateNegativeSampling(benchmark::State& bench) {
  runUpdate(bench, Kind::ns, static_cast<int32_t>(bench.range(0)));
}
BENCHMARK(BM_UpdateNegativeSampling)->Arg(10000);

void BM_UpdateHierarchicalSoftmax(benchmark::State& bench) {
  runUpdate(bench, Kind::hs, static_cast<int32_t>(bench.range(0)));
}
BENCHMARK(BM_UpdateHierarchicalSoftmax)->Arg(10000);

}  // namespace
}  // namespace velmora

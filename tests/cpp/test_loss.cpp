/*
 * Checks the loss functions against values worked out directly: lookup tables, the negative
 * sampling table, top-k search, the Huffman tree, gradients and a small training run. A loss is
 * built over a shared matrix with one row per output. forward reads the hidden vector from a
 * Model::State, returns the loss and, when asked to train, updates the rows and leaves the step
 * for the hidden vector in the state's gradient. predict fills a list of log scores and ids, best
 * first. Random parts use fixed seeds, so the runs repeat.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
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

// The reference in double precision, against which the tabulated single-precision version is
// measured.
double exactSigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// A loss whose scores are given, to exercise the common top-k search on its own.
class FixedOutputLoss : public Loss {
 public:
  // The matrix goes to the base class unused, because computeOutput below takes the place of any
  // row product.
  FixedOutputLoss(std::shared_ptr<Matrix>& slot, std::vector<real> scores)
      : Loss(slot), scores_(std::move(scores)) {}
  // The search tests do not train, so this just fills the interface and leaves the state alone.
  real forward(const std::vector<int32_t>&, int32_t, Model::State&, real, bool) override {
    return 0.0f;
  }
  // Writes one output per score, so the state must have been created with at least that many
  // outputs.
  void computeOutput(Model::State& state) const override {
    for (size_t i = 0; i < scores_.size(); i++) state.output[i] = scores_[i];
  }

 private:
  std::vector<real> scores_;
};

// A matrix without rows is enough for tests that look at tables or at the tree and do not score
// anything.
std::shared_ptr<Matrix> emptySlot() { return std::make_shared<DenseMatrix>(); }

// Keeps the order of the predictions, so comparing the ids checks the ranking as well as the
// choice.
std::vector<int32_t> idsOf(const Predictions& predictions) {
  std::vector<int32_t> ids;
  for (const auto& p : predictions) ids.push_back(p.second);
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Lookup tables

TEST(LossTables, SigmoidLookupAtTheBoundaries) {
  std::shared_ptr<Matrix> slot = emptySlot();
  SoftmaxLoss loss(slot);
  // The table has steps of 1/32 from -8 to 8, and the index is (x + 8) * 32 truncated. For 7.99
  // that is 511.68, so entry 511, which holds the value at 8 - 1/32. Inputs beyond the ends give
  // exactly 0 or 1, and NaN must give 0 because converting it to an index would be undefined.
  const struct {
    real x;
    double expected;
  } cases[] = {
      {-8.5f, 0.0},
      {-8.0f, exactSigmoid(-8.0)},  // entry 0
      {9.0f, 1.0},
      {8.0f, exactSigmoid(8.0)},              // entry 512, about 0.99966, not clamped to 1
      {7.99f, exactSigmoid(8.0 - 1.0 / 32)},  // entry 511
      {0.0f, 0.5},                            // entry 256
      {0.03f, 0.5},                           // truncated down to entry 256
      {-0.01f, exactSigmoid(-1.0 / 32)},      // entry 255
      {std::numeric_limits<real>::quiet_NaN(), 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(loss.sigmoid(c.x), static_cast<real>(c.expected)) << "x = " << c.x;
  }
  // Zero falls exactly on an entry, so the midpoint is exact and not just close.
  EXPECT_EQ(loss.sigmoid(0.0f), 0.5f);
  EXPECT_LT(loss.sigmoid(8.0f), 1.0f);
}

TEST(LossTables, LogLookupAtTheBoundaries) {
  std::shared_ptr<Matrix> slot = emptySlot();
  OneVsAllLoss loss(slot);
  // The offset 0.00001 keeps entry 0 finite. The quotient is rounded to single precision before
  // the logarithm, which is why entry 512 comes out as exactly 0. An input x uses entry x * 512
  // truncated, so 0.999 gives 511.488 and entry 511.
  auto entry = [](int i) {
    return static_cast<real>(std::log(static_cast<real>((i + 1e-5) / 512)));
  };
  const struct {
    real x;
    real expected;
  } cases[] = {
      {1.5f, 0.0f},           {1.0f, 0.0f},  // entry 512: (512 + 1e-5) / 512 rounds to 1
      {0.0f, entry(0)},                      // about -17.75
      {0.001f, entry(0)},                    // 0.512 truncated
      {1.0f / 512, entry(1)}, {0.5f, entry(256)}, {0.999f, entry(511)},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(loss.log(c.x), c.expected) << "x = " << c.x;
  }
  EXPECT_EQ(loss.log(1.0f), 0.0f);
  EXPECT_NEAR(loss.log(0.0f), -17.75, 0.01);
}

// ---------------------------------------------------------------------------------------------
// Negative sampling table and draws

TEST(NegativeSamplingLoss, TableHoldsRunsProportionalToSquareRootsOfCounts) {
  // The table has about ten million entries, shared by the square roots of the counts and not by
  // the counts themselves. Counts 100 and 1 have roots 10 and 1, so they get about 10/11 and 1/11
  // of it. A count of zero gets no entry, so that id cannot be drawn.
  const struct {
    std::vector<int64_t> counts;
    std::vector<int64_t> copies;
  } cases[] = {
      {{1, 1}, {5000000, 5000000}},
      {{100, 1}, {9090909, 909091}},
      {{4, 1}, {6666667, 3333334}},  // rounding up makes 10000001 entries
      {{0, 9}, {0, 10000000}},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Matrix> slot = emptySlot();
    NegativeSamplingLoss loss(slot, 5, c.counts);
    const std::vector<int32_t>& table = loss.getNegativeTable();
    std::vector<int64_t> copies(c.counts.size(), 0);
    // One flag instead of an assertion per entry, as the loop visits about ten million of them.
    bool ordered = true;
    for (size_t i = 0; i < table.size(); i++) {
      copies[table[i]]++;
      // Ids that do not decrease mean that each id fills one unbroken run.
      ordered = ordered && (i == 0 || table[i - 1] <= table[i]);
    }
    EXPECT_EQ(copies, c.copies) << "counts " << c.counts[0] << ", " << c.counts[1];
    EXPECT_TRUE(ordered);
  }
}

TEST(NegativeSamplingLoss, DrawsOtherIdsInProportionToTheirTable) {
  std::shared_ptr<Matrix> slot = emptySlot();
  // Square roots 1, 2, 1: for target 0 the other ids come as 1 : 2 = 2/3 and 2 = 1/3.
  NegativeSamplingLoss loss(slot, 5, {1, 4, 1});
  // Two generators with the same seed are advanced side by side. They stay in step if a call uses
  // randomness from nowhere else, including when it has to skip the target.
  Rng rng = makeRng(7u);
  Rng again = makeRng(7u);
  std::map<int32_t, int> seen;
  const int draws = 6000;
  for (int i = 0; i < draws; i++) {
    const int32_t negative = loss.getNegative(0, rng);
    seen[negative]++;
    ASSERT_EQ(loss.getNegative(0, again), negative) << "same seed, same draws";
  }
  EXPECT_EQ(seen.count(0), 0u);
  // The standard deviation of this share over 6000 draws is about 0.006, so the tolerance is
  // roughly four of them.
  EXPECT_NEAR(seen[1] / static_cast<double>(draws), 2.0 / 3.0, 0.025);
  EXPECT_NEAR(seen[2] / static_cast<double>(draws), 1.0 / 3.0, 0.025);

  // With two equal counts half of the table is the target itself, so skipping it must go on until
  // the other id turns up.
  NegativeSamplingLoss pair(slot, 5, {1, 1});
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(pair.getNegative(0, rng), 1);
    EXPECT_EQ(pair.getNegative(1, rng), 0);
  }
}

TEST(NegativeSamplingLoss, ExampleWithoutPossibleNegativesTrainsOnlyItsTarget) {
  // Tables that are empty or hold nothing but the target: drawing a negative could never end.
  const struct {
    std::vector<int64_t> counts;
    int32_t target;
  } cases[] = {{{7}, 0}, {{3, 0}, 0}, {{0, 5}, 1}, {{0, 0}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("target " + std::to_string(c.target) + " of " + std::to_string(c.counts.size()));
    const int64_t rows = static_cast<int64_t>(c.counts.size());
    auto matrix = std::make_shared<DenseMatrix>(rows, 2);
    // Row i holds 0.1 * (2i + 1) and 0.1 * (2i + 2), so the rows differ and the checks below can
    // recompute the old values after training.
    for (int64_t i = 0; i < rows * 2; i++) matrix->data()[i] = 0.1f * static_cast<real>(i + 1);
    std::shared_ptr<Matrix> slot = matrix;
    NegativeSamplingLoss loss(slot, 5, c.counts);
    Model::State state(2, static_cast<int32_t>(rows), 3);
    state.hidden[0] = 0.5f;
    state.hidden[1] = -1.0f;
    // A copy of the generator, compared afterwards to show that the example consumed no
    // randomness.
    const Rng before = state.rng;
    // The target row times the hidden vector (0.5, -1). For target 0 this is 0.1 * 0.5 - 0.2 =
    // -0.15, and for target 1 it is 0.3 * 0.5 - 0.4 = -0.25.
    const real dot = 0.1f * (2 * c.target + 1) * 0.5f - 0.1f * (2 * c.target + 2);
    const real score = loss.sigmoid(dot);

    EXPECT_FALSE(loss.hasNegativeFor(c.target));
    // The answer -1 means that no negative exists. It has to be recognised before drawing, since a
    // retry loop would not end.
    EXPECT_EQ(loss.getNegative(c.target, state.rng), -1);
    const real value = loss.forward({c.target}, 0, state, 0.1f, true);

    // The loss is the positive term alone; no negative term is added.
    EXPECT_FLOAT_EQ(value, -loss.log(score));
    EXPECT_TRUE(state.rng == before) << "no draw was made";
    // The step is the learning rate times the label 1 minus the score.
    const real alpha = 0.1f * (1.0f - score);
    // The gradient uses the target row as it was before its own update. Taking the updated row
    // would miss by about 0.001, far more than the tolerance.
    EXPECT_NEAR(state.gradient[0], alpha * 0.1f * (2 * c.target + 1), 1e-6);
    for (int64_t i = 0; i < rows; i++) {
      if (i == c.target) continue;
      // The first column of the other rows must still hold its starting value.
      EXPECT_FLOAT_EQ(matrix->at(i, 0), 0.1f * static_cast<real>(2 * i + 1)) << "row " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Common top-k search

TEST(LossPredict, KeepsTheKBestAboveThresholdInDecreasingOrder) {
  // Scores below the threshold are dropped before k matters: in the last case k is 6, but 0.05 is
  // below 0.1, so five ids remain. Inputs are unsorted on purpose, so the order of the result has
  // to come from the search.
  const struct {
    std::vector<real> outputs;
    int32_t k;
    real threshold;
    std::vector<int32_t> ids;
  } cases[] = {
      {{0.1f, 0.5f, 0.4f}, 2, 0.0f, {1, 2}},
      {{0.1f, 0.5f, 0.4f}, 2, 0.45f, {1}},
      {{0.1f, 0.5f, 0.4f}, 3, 0.4f, {1, 2}},  // a probability equal to the threshold is kept
      {{0.1f, 0.5f, 0.4f}, 1, 0.6f, {}},
      {{0.3f, 0.3f}, 1, 0.0f, {1}},  // a tie on the boundary goes to the later index
      {{0.2f, 0.9f, 0.05f, 0.6f, 0.7f, 0.1f}, 3, 0.0f, {1, 4, 3}},
      {{0.2f, 0.9f, 0.05f, 0.6f, 0.7f, 0.1f}, 6, 0.1f, {1, 4, 3, 0, 5}},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Matrix> slot = emptySlot();
    FixedOutputLoss loss(slot, c.outputs);
    // The state needs one output slot for each score; the hidden size of 1 plays no part.
    Model::State state(1, static_cast<int32_t>(c.outputs.size()), 0);
    Predictions predictions;
    loss.predict(c.k, c.threshold, predictions, state);
    EXPECT_EQ(idsOf(predictions), c.ids) << "k = " << c.k << ", threshold " << c.threshold;
    for (const auto& p : predictions) {
      // The list reports logarithms with the usual small offset, while the threshold above is
      // given as a probability.
      EXPECT_EQ(p.first, std_log(c.outputs[p.second]));
    }
  }
}

TEST(LossPredict, ComparePairsOrdersByDecreasingScore) {
  EXPECT_TRUE(comparePairs({0.5f, 0}, {0.25f, 1}));
  EXPECT_FALSE(comparePairs({0.25f, 0}, {0.5f, 1}));
  // Equal scores must compare false. The standard sort and heap algorithms need a strict ordering,
  // and a true result both ways would break them.
  EXPECT_FALSE(comparePairs({0.5f, 0}, {0.5f, 1}));
}

// The row scores 3, but a softmax over one output is 1 whatever the score, so the reported value
// is the logarithm of 1 plus the offset.
TEST(SoftmaxLoss, SingleRowPredictsItWithProbabilityOne) {
  auto matrix = std::make_shared<DenseMatrix>(1, 2);
  matrix->at(0, 0) = 3.0f;
  std::shared_ptr<Matrix> slot = matrix;
  SoftmaxLoss loss(slot);
  Model::State state(2, 1, 0);
  state.hidden[0] = 1.0f;
  Predictions predictions;
  loss.predict(1, 0.0f, predictions, state);
  ASSERT_EQ(predictions.size(), 1u);
  EXPECT_EQ(predictions[0].second, 0);
  EXPECT_FLOAT_EQ(predictions[0].first, static_cast<real>(std::log(1.00001)));
}

TEST(SoftmaxLoss, KeepsTheMatrixItWasBuiltWith) {
  auto first = std::make_shared<DenseMatrix>(3, 1);
  // This matrix makes id 0 win and the second one makes id 2 win, so the predicted id shows which
  // matrix was used.
  first->at(0, 0) = 2.0f;
  auto second = std::make_shared<DenseMatrix>(3, 1);
  second->at(2, 0) = 2.0f;
  std::shared_ptr<Matrix> slot = first;
  SoftmaxLoss loss(slot);
  // Whatever the builder's variable holds afterwards, the loss scores its own matrix, which it
  // keeps alive.
  slot = second;
  // With the slot already pointing elsewhere, this drops the test's last reference, and the first
  // matrix lives on through the loss alone.
  first.reset();
  Model::State state(1, 3, 0);
  state.hidden[0] = 1.0f;
  Predictions predictions;
  loss.predict(1, 0.0f, predictions, state);
  EXPECT_EQ(idsOf(predictions), std::vector<int32_t>{0});
}

TEST(SoftmaxLoss, OutputsAreAProbabilityDistribution) {
  auto matrix = std::make_shared<DenseMatrix>(4, 2);
  // Four rows of two values. The last row is large, so its score of 200 * 0.5 = 100 would overflow
  // a naive exponential.
  const real values[] = {1.0f, 0.0f, 0.0f, 1.0f, -1.0f, 0.5f, 200.0f, 0.0f};
  for (int i = 0; i < 8; i++) matrix->data()[i] = values[i];
  std::shared_ptr<Matrix> slot = matrix;
  SoftmaxLoss loss(slot);
  Model::State state(2, 4, 0);
  state.hidden[0] = 0.5f;
  state.hidden[1] = -0.25f;
  loss.computeOutput(state);
  // Scores 0.5, -0.25, -0.625 and 100: e^100 does not fit a float, the shifted scores do.
  const double s[] = {0.5, -0.25, -0.625, 100.0};
  // Subtracting the largest score from each one leaves the ratios unchanged and makes the largest
  // term e^0 = 1.
  double z = 0.0;
  for (double x : s) z += std::exp(x - 100.0);
  for (int i = 0; i < 4; i++) {
    EXPECT_NEAR(state.output[i], std::exp(s[i] - 100.0) / z, 1e-6) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Hierarchical softmax tree

TEST(HierarchicalSoftmaxLoss, HuffmanTreePathsAndCodes) {
  std::shared_ptr<Matrix> slot = emptySlot();
  // Three leaves need two inner nodes, five in all. Leaves 2 and 1 merge first into node 3 with 2
  // + 3 = 5, then node 3 and leaf 0 merge into the root, node 4, with 10.
  HierarchicalSoftmaxLoss loss(slot, {5, 3, 2});
  using Node = HierarchicalSoftmaxLoss::Node;
  // The node taken first becomes the left child and the second the right one. A value of -1 stands
  // for no parent or no child.
  const struct {
    int32_t parent, left, right;
    int64_t count;
    bool isRight;
  } expected[] = {
      {4, -1, -1, 5, true},   // leaf 0
      {3, -1, -1, 3, true},   // leaf 1
      {3, -1, -1, 2, false},  // leaf 2
      {4, 2, 1, 5, false},    // smallest two leaves first
      {-1, 3, 0, 10, false},  // node 3 taken before leaf 0: counts are equal
  };
  const std::vector<Node>& tree = loss.getTree();
  // Asserted, because the loop indexes the expected array with the tree's size.
  ASSERT_EQ(tree.size(), 5u);
  for (size_t i = 0; i < tree.size(); i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(tree[i].parent, expected[i].parent);
    EXPECT_EQ(tree[i].left, expected[i].left);
    EXPECT_EQ(tree[i].right, expected[i].right);
    EXPECT_EQ(tree[i].count, expected[i].count);
    EXPECT_EQ(tree[i].isRight, expected[i].isRight);
  }
  // A path lists matrix rows from the leaf's parent up to the root, where a row is the inner
  // node's number minus the number of leaves. Leaf 1 passes node 3 and node 4, hence rows 0 and 1.
  EXPECT_EQ(loss.getPaths(), (std::vector<std::vector<int32_t>>{{1}, {0, 1}, {0, 1}}));
  // A code tells for each step of the path whether the lower node was a right child. Leaf 1 is
  // right of node 3, which is left of the root: true, then false.
  EXPECT_EQ(loss.getCodes(),
            (std::vector<std::vector<bool>>{{true}, {true, false}, {false, false}}));
}

TEST(HierarchicalSoftmaxLoss, FrequentTargetsGetShorterPaths) {
  std::shared_ptr<Matrix> slot = emptySlot();
  // The counts must be in decreasing order, since the loop below expects path lengths that do not
  // shrink from one target to the next.
  HierarchicalSoftmaxLoss loss(slot, {1000, 100, 50, 10, 5, 1, 1, 1});
  const auto& paths = loss.getPaths();
  for (size_t i = 1; i < paths.size(); i++) {
    EXPECT_LE(paths[i - 1].size(), paths[i].size()) << "target " << i;
  }
  // Every path ends at the root, which uses the second-to-last row.
  for (const auto& path : paths) {
    ASSERT_FALSE(path.empty());
    // Eight leaves give inner nodes 8 to 14, so the root is node 14 and uses row 14 - 8 = 6.
    EXPECT_EQ(path.back(), 6);
  }
}

TEST(HierarchicalSoftmaxLoss, SingleTargetIsALeafWithAnEmptyPath) {
  auto matrix = std::make_shared<DenseMatrix>(1, 2);
  matrix->at(0, 0) = 0.5f;
  std::shared_ptr<Matrix> slot = matrix;
  HierarchicalSoftmaxLoss loss(slot, {7});
  // One leaf needs no inner node, so it is the root itself and there is no decision to make.
  ASSERT_EQ(loss.getTree().size(), 1u);
  EXPECT_EQ(loss.getTree()[0].parent, -1);
  EXPECT_TRUE(loss.getPaths()[0].empty());

  Model::State state(2, 1, 0);
  state.hidden[0] = 1.0f;
  // The loss is a sum over an empty path. Even with training switched on it is exactly 0 and moves
  // neither the gradient nor the matrix.
  EXPECT_EQ(loss.forward({0}, 0, state, 0.5f, true), 0.0f);
  EXPECT_EQ(state.gradient[0], 0.0f);
  EXPECT_EQ(matrix->at(0, 0), 0.5f);
  EXPECT_EQ(matrix->at(0, 1), 0.0f);

  // The lone leaf scores 0: reported whenever std_log(threshold) <= 0.
  const struct {
    real threshold;
    size_t count;
  } cases[] = {{0.0f, 1}, {0.5f, 1}, {0.99998f, 1}, {1.0f, 0}};
  for (const auto& c : cases) {
    Predictions predictions;
    loss.predict(1, c.threshold, predictions, state);
    ASSERT_EQ(predictions.size(), c.count) << "threshold " << c.threshold;
    if (c.count == 1) {
      EXPECT_EQ(predictions[0].first, 0.0f);
      EXPECT_EQ(predictions[0].second, 0);
    }
  }
}

TEST(HierarchicalSoftmaxLoss, NoTargetsIsRejected) {
  std::shared_ptr<Matrix> slot = emptySlot();
  // Without a target there would be no root to search from, so the constructor refuses instead of
  // building an empty tree.
  EXPECT_THROW(HierarchicalSoftmaxLoss(slot, {}), std::invalid_argument);
}

// Counts (5, 3, 2): the root (row 1) splits leaf 0 (right) from node 3 (row 0), which splits
// leaf 1 (right) from leaf 2 (left).
struct TreeFixture {
  // Each vector must hold two values. Row 2 is not set, because three leaves have just two inner
  // nodes and no path refers to it.
  TreeFixture(std::vector<real> row0, std::vector<real> row1) {
    matrix = std::make_shared<DenseMatrix>(3, 2);
    for (int j = 0; j < 2; j++) {
      matrix->at(0, j) = row0[j];
      matrix->at(1, j) = row1[j];
    }
    // The same matrix under the base type the loss is built from, so weights set through either
    // pointer are the ones scored.
    slot = matrix;
    loss = std::make_unique<HierarchicalSoftmaxLoss>(slot, std::vector<int64_t>{5, 3, 2});
  }
  std::shared_ptr<DenseMatrix> matrix;
  std::shared_ptr<Matrix> slot;
  std::unique_ptr<HierarchicalSoftmaxLoss> loss;
};

TEST(HierarchicalSoftmaxLoss, PredictionScoresAreLogProbabilitiesOfTheTree) {
  TreeFixture f({0.8f, -0.2f}, {-0.3f, 0.6f});
  Model::State state(2, 3, 0);
  state.hidden[0] = 1.0f;
  state.hidden[1] = 0.5f;
  // The scores are 0.8 - 0.2 * 0.5 = 0.7 at node 3 and -0.3 + 0.6 * 0.5 = 0 at the root, so the
  // probabilities of going right are about 0.668 and 0.5.
  const double f0 = exactSigmoid(0.8 - 0.1);   // node 3: probability of going right
  const double f1 = exactSigmoid(-0.3 + 0.3);  // root
  // A leaf's probability is the product of the choices on its way down: about 0.5, 0.334 and
  // 0.166, which also fixes the expected order.
  const double p[] = {f1, (1 - f1) * f0, (1 - f1) * (1 - f0)};

  Predictions all;
  f.loss->predict(3, 0.0f, all, state);
  ASSERT_EQ(idsOf(all), (std::vector<int32_t>{0, 1, 2}));
  double total = 0.0;
  for (const auto& pr : all) {
    // The tolerance allows for the offset in each logarithm but not for a tabulated logistic. The
    // table would look up 0.7 at 0.6875 and miss by about 0.004, so prediction has to use the
    // exact function.
    EXPECT_NEAR(pr.first, std::log(p[pr.second]), 1e-4) << "leaf " << pr.second;
    total += std::exp(pr.first);
  }
  // The leaves share out the whole probability, so their exponentials add up to about 1.
  EXPECT_NEAR(total, 1.0, 1e-3);

  // The cut can come from either side. A threshold of about 0.176 removes leaf 2 although k is 3,
  // and one of about 0.51 removes even the best leaf.
  const struct {
    int32_t k;
    real threshold;
    std::vector<int32_t> ids;
  } cases[] = {
      {1, 0.0f, {0}},
      {2, 0.0f, {0, 1}},
      {3, static_cast<real>(p[2] + 0.01), {0, 1}},
      {3, static_cast<real>(p[0] + 0.01), {}},
  };
  for (const auto& c : cases) {
    Predictions predictions;
    f.loss->predict(c.k, c.threshold, predictions, state);
    EXPECT_EQ(idsOf(predictions), c.ids) << "k = " << c.k << ", threshold " << c.threshold;
  }
}

TEST(HierarchicalSoftmaxLoss, ThresholdZeroStillPrunesBelowTheLogOffset) {
  // Both nodes say "right" with probability 1 in single precision, so leaf 2 scores twice
  // ln(0.00001).
  TreeFixture f({40.0f, 0.0f}, {40.0f, 0.0f});
  Model::State state(2, 3, 0);
  state.hidden[0] = 1.0f;
  Predictions predictions;
  f.loss->predict(3, 0.0f, predictions, state);
  EXPECT_EQ(idsOf(predictions), (std::vector<int32_t>{0, 1}));
  for (const auto& p : predictions) {
    EXPECT_GE(p.first, std_log(0.0f));
  }
}

TEST(HierarchicalSoftmaxLoss, TieGoesToTheLeafVisitedLater) {
  // Counts (1, 1): the root's left child is leaf 1, its right child leaf 0. With a zero row both
  // score ln(0.50001); the search visits leaf 1 first, and leaf 0 then replaces it.
  auto matrix = std::make_shared<DenseMatrix>(2, 2);
  std::shared_ptr<Matrix> slot = matrix;
  HierarchicalSoftmaxLoss loss(slot, {1, 1});
  Model::State state(2, 2, 0);
  state.hidden[0] = 1.0f;
  Predictions predictions;
  // With k = 1 the list is already full after the first leaf, so a branch with an equal score must
  // still be followed and not pruned.
  loss.predict(1, 0.0f, predictions, state);
  EXPECT_EQ(idsOf(predictions), std::vector<int32_t>{0});
}

// ---------------------------------------------------------------------------------------------
// Gradient checks against the exact (untabulated) loss

using Weights = std::vector<double>;  // output matrix, row-major, kRows x kDim

// The two sizes differ, so code that mixes up rows and columns would not pass unnoticed.
constexpr int kDim = 3;
constexpr int kRows = 4;

double dotRowExact(const Weights& w, int row, const std::vector<double>& h) {
  double s = 0.0;
  // Row-major order: row 2, column 1 is element 2 * 3 + 1 = 7.
  for (int j = 0; j < kDim; j++) s += w[row * kDim + j] * h[j];
  return s;
}

// The loss of one yes-or-no decision. It is the building block for one-vs-all, negative sampling
// and the tree, which differ in the rows they visit and in which of them count as positive.
double logisticUnit(const Weights& w, int row, const std::vector<double>& h, bool positive) {
  const double p = exactSigmoid(dotRowExact(w, row, h));
  return positive ? -std::log(p) : -std::log(1.0 - p);
}

using ExactLoss = std::function<double(const std::vector<double>&, const Weights&)>;

// One example for the gradient check. The loss is made first, the exact function is then derived
// from it, and the training step comes last.
struct GradientCase {
  std::string name;
  std::function<std::unique_ptr<Loss>(std::shared_ptr<Matrix>&)> make;
  std::vector<int32_t> targets;
  // Picks one entry of targets to train on; -1 uses them all, as one-vs-all needs.
  int32_t targetIndex;
  // The size of the applied step, divided out again before the comparison with the slope.
  real lr;
  // Builds the exact loss for this example; it may look at the loss object and at a copy of the
  // generator the example will use (negative sampling replays its draws).
  std::function<ExactLoss(const Loss&, Rng)> exact;
};

std::vector<GradientCase> gradientCases() {
  std::vector<GradientCase> cases;
  cases.push_back({"softmax",
                   [](std::shared_ptr<Matrix>& slot) -> std::unique_ptr<Loss> {
                     return std::make_unique<SoftmaxLoss>(slot);
                   },
                   {2},
                   0,
                   0.7f,
                   [](const Loss&, Rng) -> ExactLoss {
                     // Cross entropy: the negative target score plus the logarithm of the summed
                     // exponentials. The fixed row 2 must match the target listed above.
                     return [](const std::vector<double>& h, const Weights& w) {
                       double z = 0.0;
                       for (int i = 0; i < kRows; i++) z += std::exp(dotRowExact(w, i, h));
                       return -(dotRowExact(w, 2, h) - std::log(z));
                     };
                   }});
  cases.push_back({"one-vs-all",
                   [](std::shared_ptr<Matrix>& slot) -> std::unique_ptr<Loss> {
                     return std::make_unique<OneVsAllLoss>(slot);
                   },
                   {3, 1},
                   -1,
                   0.7f,
                   [](const Loss&, Rng) -> ExactLoss {
                     return [](const std::vector<double>& h, const Weights& w) {
                       double l = 0.0;
                       for (int i = 0; i < kRows; i++) {
                         // Targets 3 and 1 are the positive rows, and rows 0 and 2 count as
                         // negatives. The condition must be kept in line with the target list.
                         l += logisticUnit(w, i, h, i == 1 || i == 3);
                       }
                       return l;
                     };
                   }});
  cases.push_back(
      {"negative sampling",
       [](std::shared_ptr<Matrix>& slot) -> std::unique_ptr<Loss> {
         // Four negatives are drawn per example, from square roots 3, 2, 1 and 1.
         return std::make_unique<NegativeSamplingLoss>(slot, 4, std::vector<int64_t>{9, 4, 1, 1});
       },
       {0, 1},
       1,
       0.01f,  // small: a negative drawn twice sees its own first update
       [](const Loss& loss, Rng rng) -> ExactLoss {
         // Casting to a reference throws if the case was paired with another kind of loss, instead
         // of giving a null pointer.
         const auto& ns = dynamic_cast<const NegativeSamplingLoss&>(loss);
         std::vector<int> negatives;
         // The generator came by value, so drawing here leaves the state's own untouched, and the
         // training step then draws the same four ids. The 1 is the target that index 1 selects
         // from the list.
         for (int n = 0; n < 4; n++) negatives.push_back(ns.getNegative(1, rng));
         return [negatives](const std::vector<double>& h, const Weights& w) {
           double l = logisticUnit(w, 1, h, true);
           // An id drawn twice is in the list twice, so its term and its slope count twice, as
           // they do in training.
           for (int n : negatives) l += logisticUnit(w, n, h, false);
           return l;
         };
       }});
  // With counts 6, 3, 2 and 1 these targets lie at depths 1, 3 and 3, so both a single decision
  // and long paths are checked.
  for (int32_t target : {0, 2, 3}) {
    cases.push_back(
        {"hierarchical softmax, target " + std::to_string(target),
         [](std::shared_ptr<Matrix>& slot) -> std::unique_ptr<Loss> {
           return std::make_unique<HierarchicalSoftmaxLoss>(slot, std::vector<int64_t>{6, 3, 2, 1});
         },
         {target},
         0,
         0.7f,
         [target](const Loss& loss, Rng) -> ExactLoss {
           const auto& hs = dynamic_cast<const HierarchicalSoftmaxLoss&>(loss);
           // Path and code are copied, so the returned function does not depend on the loss object
           // staying alive.
           const std::vector<int32_t> path = hs.getPaths()[target];
           const std::vector<bool> code = hs.getCodes()[target];
           return [path, code](const std::vector<double>& h, const Weights& w) {
             double l = 0.0;
             // Each inner node is one yes-or-no decision whose right answer is the code, so the
             // target's loss is their sum.
             for (size_t t = 0; t < path.size(); t++) l += logisticUnit(w, path[t], h, code[t]);
             return l;
           };
         }});
  }
  return cases;
}

// Runs one training step with each loss and recovers the derivative it used from the changes it
// made. That is compared with a numerical slope of the exact loss, for the hidden vector and for
// each weight.
TEST(LossGradient, AppliedStepFollowsTheExactDerivative) {
  const std::vector<double> h = {0.5, -0.4, 0.8};
  Weights w0(kRows * kDim);
  // The sine gives varied weights of both signs up to 0.6 that are the same in each run, and keeps
  // scores well inside the table's range.
  for (int i = 0; i < kRows * kDim; i++) w0[i] = 0.6 * std::sin(1.7 * i + 0.3);
  const double eps = 1e-5;
  // The tabulated logistic is a step function of width 1/32: within 1e-2 of the exact slope.
  const double tol = 1e-2;

  for (const GradientCase& c : gradientCases()) {
    SCOPED_TRACE(c.name);
    auto matrix = std::make_shared<DenseMatrix>(kRows, kDim);
    for (int i = 0; i < kRows * kDim; i++) matrix->data()[i] = static_cast<real>(w0[i]);
    Weights w(kRows * kDim);
    // Read back after rounding to single precision, so the later difference from the matrix is the
    // applied step and nothing else.
    for (int i = 0; i < kRows * kDim; i++) w[i] = matrix->data()[i];
    std::shared_ptr<Matrix> slot = matrix;
    std::unique_ptr<Loss> loss = c.make(slot);
    Model::State state(kDim, kRows, 11);
    std::vector<double> hf(kDim);
    for (int j = 0; j < kDim; j++) {
      state.hidden[j] = static_cast<real>(h[j]);
      hf[j] = state.hidden[j];
    }
    // Must come before forward, which advances the generator and changes the weights. Negative
    // sampling would otherwise replay the wrong draws.
    const ExactLoss exact = c.exact(*loss, state.rng);

    const real value = loss->forward(c.targets, c.targetIndex, state, c.lr, true);
    // The loss value is checked against the weights from before the update, loosely because table
    // errors add up over several terms.
    EXPECT_NEAR(value, exact(hf, w), 0.05);

    for (int j = 0; j < kDim; j++) {
      std::vector<double> up = hf, down = hf;
      up[j] += eps;
      down[j] -= eps;
      // A central difference, whose error shrinks with the square of eps.
      const double slope = (exact(up, w) - exact(down, w)) / (2 * eps);
      // The gradient holds a step downhill already multiplied by the learning rate, so dividing by
      // the rate gives the negative slope.
      EXPECT_NEAR(state.gradient[j] / c.lr, -slope, tol) << "hidden " << j;
    }
    for (int i = 0; i < kRows * kDim; i++) {
      Weights up = w, down = w;
      up[i] += eps;
      down[i] -= eps;
      const double slope = (exact(hf, up) - exact(hf, down)) / (2 * eps);
      // Covers rows the example should not touch as well: their exact slope is 0, so any real
      // movement fails.
      EXPECT_NEAR((matrix->data()[i] - w[i]) / c.lr, -slope, tol) << "weight " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Training reduces the loss

struct TrainingCase {
  std::string name;
  std::function<std::unique_ptr<Loss>(std::shared_ptr<Matrix>&)> make;
  bool allTargets;  // one-vs-all takes every target of the line and index -1
};

// Trains a whole model with each loss from the same start and asks for two things: the average
// loss falls to less than half, and each training example is then classified correctly.
TEST(LossTraining, SmallProblemIsLearnt) {
  // Four classes; class c is signalled by features 2c and 2c + 1, plus shared noise feature 8.
  const int classes = 4;
  const int dim = 8;
  std::vector<std::vector<int32_t>> inputs;
  std::vector<int32_t> labels;
  for (int c = 0; c < classes; c++) {
    // Class 1, for example, gets the inputs {2, 8}, {3, 8} and {2, 3}. Feature 8 occurs in all
    // classes, so it cannot tell them apart.
    inputs.push_back({2 * c, 8});
    inputs.push_back({2 * c + 1, 8});
    inputs.push_back({2 * c, 2 * c + 1});
    // Adds three labels to match the three inputs above; the two lists are read with one index.
    labels.insert(labels.end(), 3, c);
  }
  // The counts shape the negative table and the tree. The lambdas below hold a reference to them,
  // so they must outlive the cases.
  const std::vector<int64_t> counts = {40, 30, 20, 10};
  const TrainingCase cases[] = {
      {"softmax",
       [](std::shared_ptr<Matrix>& s) -> std::unique_ptr<Loss> {
         return std::make_unique<SoftmaxLoss>(s);
       },
       false},
      {"one-vs-all",
       [](std::shared_ptr<Matrix>& s) -> std::unique_ptr<Loss> {
         return std::make_unique<OneVsAllLoss>(s);
       },
       true},
      {"negative sampling",
       [&counts](std::shared_ptr<Matrix>& s) -> std::unique_ptr<Loss> {
         return std::make_unique<NegativeSamplingLoss>(s, 3, counts);
       },
       false},
      {"hierarchical softmax",
       [&counts](std::shared_ptr<Matrix>& s) -> std::unique_ptr<Loss> {
         return std::make_unique<HierarchicalSoftmaxLoss>(s, counts);
       },
       false},
  };

  for (const TrainingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = std::make_shared<DenseMatrix>(9, dim);
    // Seeded afresh for each loss, so all of them start from the same input matrix.
    Rng init = makeRng(5u);
    for (int64_t i = 0; i < 9 * dim; i++) {
      // Maps a draw of 0 to -0.125 and a draw of 1 to 0.125, small starting values centred on
      // zero.
      input->data()[i] = static_cast<real>((2.0 * uniformReal(init) - 1.0) / dim);
    }
    std::shared_ptr<Matrix> slot = std::make_shared<DenseMatrix>(classes, dim);
    std::shared_ptr<Loss> loss = c.make(slot);
    // The model and the loss are given the same output matrix, so what one trains the other
    // scores.
    Model model(input, slot, loss, true);

    // Measures without learning: the rate is 0 and training is switched off. The probe state is
    // made anew with a fixed seed, so negative sampling draws the same negatives before and after
    // and the two averages can be compared.
    auto averageLoss = [&]() {
      Model::State probe(dim, classes, 1);
      double total = 0.0;
      for (size_t e = 0; e < inputs.size(); e++) {
        model.computeHidden(inputs[e], probe);
        const std::vector<int32_t> targets = {labels[e]};
        total += loss->forward(targets, c.allTargets ? -1 : 0, probe, 0.0f, false);
      }
      return total / static_cast<double>(inputs.size());
    };

    const double before = averageLoss();
    Model::State state(dim, classes, 0);
    for (int epoch = 0; epoch < 60; epoch++) {
      for (size_t e = 0; e < inputs.size(); e++) {
        const std::vector<int32_t> targets = {labels[e]};
        // One-vs-all gets index -1 and takes the whole target list; the other losses train on
        // entry 0.
        model.update(inputs[e], targets, c.allTargets ? -1 : 0, 0.5f, state);
      }
    }
    const double after = averageLoss();
    EXPECT_LT(after, 0.5 * before) << "before " << before << ", after " << after;
    // Each update counts as one example, so 60 rounds over 12 inputs give 720.
    EXPECT_EQ(state.exampleCount, 60 * static_cast<int64_t>(inputs.size()));

    for (size_t e = 0; e < inputs.size(); e++) {
      // A new state, so nothing left over from training can affect the prediction.
      Model::State query(dim, classes, 0);
      Predictions predictions;
      model.predict(inputs[e], 1, 0.0f, predictions, query);
      ASSERT_EQ(predictions.size(), 1u);
      EXPECT_EQ(predictions[0].second, labels[e]) << "example " << e;
    }
  }
}

}  // namespace
}  // namespace velmora

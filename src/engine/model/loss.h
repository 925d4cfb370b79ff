#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "model/model.h"
#include "numerics/matrix.h"
#include "numerics/random.h"
#include "numerics/real.h"
#include "numerics/vector.h"

namespace velmora {

// True when l scores higher than r. With the standard heap operations the front of the heap is
// then its lowest score, and sorting the heap yields decreasing scores.
bool comparePairs(const std::pair<real, int32_t>& l, const std::pair<real, int32_t>& r);

// Turns the hidden vector into scores over the output rows, computes the loss of one example
// and, when learning, updates the output rows it touches while accumulating the hidden gradient.
class Loss {
 public:
  // The loss scores and trains the rows of the output matrix it is built with.
  explicit Loss(std::shared_ptr<Matrix> outputMatrix);
  virtual ~Loss() = default;

  virtual real forward(const std::vector<int32_t>& targets, int32_t targetIndex,
                       Model::State& state, real lr, bool updateWeights) = 0;
  virtual void computeOutput(Model::State& state) const = 0;
  // At most k pairs with probability >= threshold, sorted by decreasing score.
  virtual void predict(int32_t k, real threshold, Predictions& heap, Model::State& state) const;

  // Table lookups standing in for the logistic function and the logarithm.
  real sigmoid(real x) const;
  real log(real x) const;

  // The output rows learn at `rate` times the learning rate the input rows learn at. A linear
  // model whose hidden vector were scaled by s in training is this one at rate s * s: the
  // output rows are stored at their trained scale, so the model predicts as it trained. 1 (the
  // default) changes no value: scaling by exactly 1 is exact.
  void setOutputRate(real rate) { outputRate_ = rate; }

  static constexpr int kSigmoidTableSize = 512;
  static constexpr int kMaxSigmoid = 8;
  static constexpr int kLogTableSize = 512;

 protected:
  std::array<real, kSigmoidTableSize + 1> sigmoidTable;
  std::array<real, kLogTableSize + 1> logTable;
  std::shared_ptr<Matrix> outputMatrix;
  real outputRate_ = 1.0f;

 private:
  void findKBest(int32_t k, real threshold, Predictions& heap, const Vector& output) const;
};

// Output rows as independent logistic units.
class BinaryLogisticLoss : public Loss {
 public:
  explicit BinaryLogisticLoss(std::shared_ptr<Matrix> outputMatrix);

  // One logistic unit on output row `target`, trained towards 1 when `positive`, else 0.
  real binaryLogistic(int32_t target, Model::State& state, bool positive, real lr,
                      bool updateWeights) const;
  void computeOutput(Model::State& state) const override;

 protected:
  // The sum of binaryLogistic(rows[i], state, positive(i), lr, updateWeights) for i = 0 first,
  // with the same result bit for bit; on a dense output matrix the scores of several rows are
  // computed together. A row's score is taken again after an earlier unit of the same call
  // changed that row.
  template <typename Positive>
  real logisticUnits(const int32_t* rows, size_t count, Positive positive, Model::State& state,
                     real lr, bool updateWeights) const;
};

// Every output trained on every example as its own yes/no decision.
class OneVsAllLoss : public BinaryLogisticLoss {
 public:
  explicit OneVsAllLoss(std::shared_ptr<Matrix> outputMatrix);

  real forward(const std::vector<int32_t>& targets, int32_t targetIndex, Model::State& state,
               real lr, bool updateWeights) override;
};

// The positive target against `neg` negatives drawn in proportion to the square root of their
// counts.
class NegativeSamplingLoss : public BinaryLogisticLoss {
 public:
  NegativeSamplingLoss(std::shared_ptr<Matrix> outputMatrix, int32_t neg,
                       const std::vector<int64_t>& targetCounts);

  real forward(const std::vector<int32_t>& targets, int32_t targetIndex, Model::State& state,
               real lr, bool updateWeights) override;

  // A negative id different from `target`, or -1 when the table holds no such id (it is empty,
  // or holds nothing but `target`).
  int32_t getNegative(int32_t target, Rng& rng) const;
  // False when no id other than `target` can ever be drawn.
  bool hasNegativeFor(int32_t target) const;

  // Appends the rows forward() trains for `target` to `units`: the target, then the negatives,
  // drawn from `rng` exactly as forward() draws them. The trainer draws a line's rows ahead so
  // that it can ask for them before the updates read them.
  void drawUnits(int32_t target, Rng& rng, std::vector<int32_t>& units) const;
  // forward() on rows drawUnits() gave: units[0] is the target, the others are its negatives.
  real forwardDrawn(const int32_t* units, size_t count, Model::State& state, real lr,
                    bool updateWeights) const;

  // The table of ids negatives are drawn from: runs of copies of each id in increasing id order,
  // as many as its count's square root earns. Built on request, from the runs; the loss keeps
  // only the runs and the index over them.
  std::vector<int32_t> getNegativeTable() const;
  // The bytes the run index holds, which is all the loss keeps of the table.
  int64_t indexBytes() const;

  static constexpr int64_t kNegativeTableSize = 10000000;

 private:
  // The table's entry at `position`, found without the table: a random entry of the large
  // table is a cache miss on almost every draw, while the run index stays in the caches.
  int32_t entryAt(uint32_t position) const;
  void indexRuns();

  // Positions per block of the run index.
  static constexpr int kBlockShift = 7;
  static constexpr uint32_t kBlockSize = 1u << kBlockShift;

  // blockFirst[b] is the id at the first position of block b, and one more entry past the
  // blocks holds the last id. The ids whose runs meet block b are blockFirst[b] ..
  // blockFirst[b + 1]; runEnds[blockFirst[b] - blockFirst[0] + b + k] is where the run of the
  // k-th of them ends, counted from the block's first position and capped at kBlockSize. Only
  // the first ids are kept per block, in four bytes, so that the index stays in the caches
  // while training streams rows through them.
  int32_t negativeCount;
  uint32_t drawFirst;
  uint32_t drawLast;
  // Entries of the table, 0 when no id has a copy; the ids of its first and last entries.
  uint32_t tableSize;
  int32_t firstEntry;
  int32_t lastEntry;
  // runStarts[id] is the first position of id's run of copies, runStarts[id + 1] the end of it
  // (ids without copies have an empty run).
  std::vector<uint32_t> runStarts;
  std::vector<uint32_t> blockFirst;
  std::vector<uint8_t> runEnds;
};

// Softmax over all output rows.
class SoftmaxLoss : public Loss {
 public:
  explicit SoftmaxLoss(std::shared_ptr<Matrix> outputMatrix);

  real forward(const std::vector<int32_t>& targets, int32_t targetIndex, Model::State& state,
               real lr, bool updateWeights) override;
  void computeOutput(Model::State& state) const override;
};

// A binary tree built with Huffman's method from the target counts replaces the softmax: one
// logistic unit per node on the target's path.
class HierarchicalSoftmaxLoss : public BinaryLogisticLoss {
 public:
  struct Node {
    int32_t parent;
    int32_t left;
    int32_t right;
    int64_t count;
    bool isRight;
  };

  // Throws std::invalid_argument for an empty count list: a tree needs at least one leaf.
  HierarchicalSoftmaxLoss(std::shared_ptr<Matrix> outputMatrix,
                          const std::vector<int64_t>& targetCounts);

  real forward(const std::vector<int32_t>& targets, int32_t targetIndex, Model::State& state,
               real lr, bool updateWeights) override;
  void predict(int32_t k, real threshold, Predictions& heap, Model::State& state) const override;

  const std::vector<std::vector<int32_t>>& getPaths() const { return paths; }
  const std::vector<std::vector<bool>>& getCodes() const { return codes; }
  const std::vector<Node>& getTree() const { return tree; }

 protected:
  void buildTree(const std::vector<int64_t>& counts);
  void dfs(int32_t k, real threshold, int32_t node, real score, Predictions& heap,
           const Vector& hidden) const;

 private:
  std::vector<std::vector<int32_t>> paths;
  std::vector<std::vector<bool>> codes;
  std::vector<Node> tree;
  int32_t leafCount;
};

}  // namespace velmora

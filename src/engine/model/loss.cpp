#include "model/loss.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/modelformat.h"
#include "numerics/densematrix.h"
#include "numerics/rowops.h"

namespace velmora {

namespace {
// Larger than any real count (the model reader enforces that): internal nodes not built yet
// must never be chosen before a leaf.
constexpr int64_t kUnbuiltCount = modelformat::kMaxTreeCount;
}  // namespace

bool comparePairs(const std::pair<real, int32_t>& l, const std::pair<real, int32_t>& r) {
  return l.first > r.first;
}

// ---------------------------------------------------------------------------------------------
// Loss

Loss::Loss(std::shared_ptr<Matrix> outputMatrix) : outputMatrix(std::move(outputMatrix)) {
  for (int i = 0; i < kSigmoidTableSize + 1; i++) {
    const real x = static_cast<real>(i * 2 * kMaxSigmoid) / kSigmoidTableSize - kMaxSigmoid;
    const real e = std::exp(-x);
    sigmoidTable[i] = static_cast<real>(1.0 / (1.0 + e));
  }
  for (int i = 0; i < kLogTableSize + 1; i++) {
    const real x = static_cast<real>((static_cast<double>(i) + 1e-5) / kLogTableSize);
    logTable[i] = std::log(x);
  }
}

real Loss::sigmoid(real x) const {
  // Written so that NaN also lands on a bound instead of turning into a wild index.
  if (!(x >= -kMaxSigmoid)) {
    return 0.0f;
  }
  if (x > kMaxSigmoid) {
    return 1.0f;
  }
  const int64_t i = static_cast<int64_t>((x + kMaxSigmoid) * kSigmoidTableSize / kMaxSigmoid / 2);
  return sigmoidTable[i];
}

real Loss::log(real x) const {
  if (x > 1.0f) {
    return 0.0f;
  }
  if (!(x >= 0.0f)) {
    // Outside the domain the callers promise (negative or NaN): read the first entry rather
    // than outside the table.
    return logTable[0];
  }
  const int64_t i = static_cast<int64_t>(x * kLogTableSize);
  return logTable[i];
}

void Loss::predict(int32_t k, real threshold, Predictions& heap, Model::State& state) const {
  computeOutput(state);
  findKBest(k, threshold, heap, state.output);
  std::sort_heap(heap.begin(), heap.end(), comparePairs);
}

void Loss::findKBest(int32_t k, real threshold, Predictions& heap, const Vector& output) const {
  const size_t limit = k > 0 ? static_cast<size_t>(k) : 0;
  for (int64_t i = 0; i < output.size(); i++) {
    if (output[i] < threshold) {
      continue;
    }
    const real score = std_log(output[i]);
    // Equal to the lowest kept score is admitted: at a tie on the boundary the later index wins.
    if (heap.size() == limit && !heap.empty() && score < heap.front().first) {
      continue;
    }
    heap.push_back(std::make_pair(score, static_cast<int32_t>(i)));
    std::push_heap(heap.begin(), heap.end(), comparePairs);
    if (heap.size() > limit) {
      std::pop_heap(heap.begin(), heap.end(), comparePairs);
      heap.pop_back();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// BinaryLogisticLoss

BinaryLogisticLoss::BinaryLogisticLoss(std::shared_ptr<Matrix> outputMatrix)
    : Loss(std::move(outputMatrix)) {}

real BinaryLogisticLoss::binaryLogistic(int32_t target, Model::State& state, bool positive, real lr,
                                        bool updateWeights) const {
  const real score = sigmoid(outputMatrix->dotRow(state.hidden, target));
  if (updateWeights) {
    const real alpha = lr * (static_cast<real>(positive) - score);
    // The hidden gradient takes the row as it was before this step changes it.
    state.gradient.addRow(*outputMatrix, target, alpha);
    outputMatrix->addVectorToRow(state.hidden, target, alpha * outputRate_);
  }
  if (positive) {
    return -log(score);
  }
  return -log(1.0f - score);
}

template <typename Positive>
real BinaryLogisticLoss::logisticUnits(const int32_t* rows, size_t count, Positive positive,
                                       Model::State& state, real lr, bool updateWeights) const {
  real* const data = outputMatrix->rowData();
  real loss = 0.0f;
  if (data == nullptr) {
    for (size_t i = 0; i < count; i++) {
      loss += binaryLogistic(rows[i], state, positive(i), lr, updateWeights);
    }
    return loss;
  }
  const int64_t n = outputMatrix->size(1);
  const real* const hidden = state.hidden.data();
  real* const gradient = state.gradient.data();
  constexpr size_t kBatch = static_cast<size_t>(rowops::kDotRows);
  // Random output rows are cache misses: the rows of a batch are asked for while the batch
  // before it is trained, for writing when they are going to be written.
  const bool forWrite = updateWeights && rowops::writePrefetchAvailable();
  auto prefetchBatch = [&](size_t begin) {
    const size_t end = std::min(begin + kBatch, count);
    for (size_t i = begin; i < end; i++) {
      rowops::prefetchRow(data + static_cast<int64_t>(rows[i]) * n, n, forWrite);
    }
  };
  prefetchBatch(0);
  const real* batch[kBatch];
  real dots[kBatch];
  for (size_t begin = 0; begin < count; begin += kBatch) {
    const size_t size = std::min(kBatch, count - begin);
    prefetchBatch(begin + kBatch);
    for (size_t b = 0; b < size; b++) {
      batch[b] = data + static_cast<int64_t>(rows[begin + b]) * n;
    }
    rowops::dotRows(hidden, batch, static_cast<int64_t>(size), n, dots);
    for (size_t b = 0; b < size; b++) {
      const size_t i = begin + b;
      real* const row = data + static_cast<int64_t>(rows[i]) * n;
      real d = dots[b];
      if (updateWeights) {
        // Scores of later rows of the batch were taken before the units in front of them ran.
        for (size_t e = begin; e < i; e++) {
          if (rows[e] == rows[i]) {
            d = rowops::dot(row, hidden, n);
            break;
          }
        }
      }
      if (std::isnan(d)) {
        throw DenseMatrix::EncounteredNaNError();
      }
      const real score = sigmoid(d);
      const bool label = positive(i);
      if (updateWeights) {
        const real alpha = lr * (static_cast<real>(label) - score);
        // The hidden gradient takes the row as it was before this step changes it.
        rowops::addScaled(gradient, row, alpha, n);
        rowops::addScaled(row, hidden, alpha * outputRate_, n);
      }
      loss += label ? -log(score) : -log(1.0f - score);
    }
  }
  return loss;
}

void BinaryLogisticLoss::computeOutput(Model::State& state) const {
  Vector& output = state.output;
  output.mul(*outputMatrix, state.hidden);
  for (int64_t i = 0; i < output.size(); i++) {
    output[i] = sigmoid(output[i]);
  }
}

// ---------------------------------------------------------------------------------------------
// OneVsAllLoss

OneVsAllLoss::OneVsAllLoss(std::shared_ptr<Matrix> outputMatrix)
    : BinaryLogisticLoss(std::move(outputMatrix)) {}

real OneVsAllLoss::forward(const std::vector<int32_t>& targets, int32_t /*targetIndex*/,
                           Model::State& state, real lr, bool updateWeights) {
  const int64_t outputCount = state.output.size();
  std::vector<int32_t>& units = state.units;
  units.clear();
  for (int64_t i = 0; i < outputCount; i++) {
    units.push_back(static_cast<int32_t>(i));
  }
  auto positive = [&targets](size_t i) {
    return std::find(targets.begin(), targets.end(), static_cast<int32_t>(i)) != targets.end();
  };
  return logisticUnits(units.data(), units.size(), positive, state, lr, updateWeights);
}

// ---------------------------------------------------------------------------------------------
// NegativeSamplingLoss

NegativeSamplingLoss::NegativeSamplingLoss(std::shared_ptr<Matrix> outputMatrix, int32_t neg,
                                           const std::vector<int64_t>& targetCounts)
    : BinaryLogisticLoss(std::move(outputMatrix)),
      negativeCount(neg),
      drawFirst(0),
      drawLast(0),
      tableSize(0),
      firstEntry(-1),
      lastEntry(-1) {
  real z = 0.0f;
  for (int64_t count : targetCounts) {
    z += static_cast<real>(std::sqrt(static_cast<double>(count)));
  }
  runStarts.assign(targetCounts.size() + 1, 0);
  uint32_t position = 0;
  for (size_t i = 0; i < targetCounts.size(); i++) {
    const real c = static_cast<real>(std::sqrt(static_cast<double>(targetCounts[i])));
    const real x = c * static_cast<real>(kNegativeTableSize) / z;
    // Not true for NaN, which all counts 0 give (0 / 0).
    if (x > 0.0f) {
      // The number of integers j >= 0 with j < x; every id takes ceil(x) <= x + 1 entries.
      position += static_cast<uint32_t>(std::ceil(static_cast<double>(x)));
      if (firstEntry < 0) {
        firstEntry = static_cast<int32_t>(i);
      }
      lastEntry = static_cast<int32_t>(i);
    }
    runStarts[i + 1] = position;
  }
  tableSize = position;
  // An empty table has no range to draw from; hasNegativeFor() keeps it from being drawn.
  drawLast = tableSize == 0 ? 0 : tableSize - 1;
  indexRuns();
}

std::vector<int32_t> NegativeSamplingLoss::getNegativeTable() const {
  std::vector<int32_t> table;
  table.reserve(tableSize);
  for (size_t id = 0; id + 1 < runStarts.size(); id++) {
    table.insert(table.end(), runStarts[id + 1] - runStarts[id], static_cast<int32_t>(id));
  }
  return table;
}

int64_t NegativeSamplingLoss::indexBytes() const {
  return static_cast<int64_t>(runStarts.size() * sizeof(uint32_t) +
                              blockFirst.size() * sizeof(uint32_t) + runEnds.size());
}

void NegativeSamplingLoss::indexRuns() {
  blockFirst.clear();
  runEnds.clear();
  if (tableSize == 0) {
    return;
  }
  const uint32_t count = ((tableSize - 1) >> kBlockShift) + 1;
  blockFirst.reserve(static_cast<size_t>(count) + 1);
  uint32_t id = static_cast<uint32_t>(firstEntry);
  for (uint32_t b = 0; b < count; b++) {
    while (runStarts[id + 1] <= b << kBlockShift) {
      id++;
    }
    blockFirst.push_back(id);
  }
  blockFirst.push_back(static_cast<uint32_t>(lastEntry));
  runEnds.reserve(static_cast<size_t>(lastEntry - firstEntry) + count + 17);
  for (uint32_t b = 0; b < count; b++) {
    const uint32_t start = b << kBlockShift;
    for (uint32_t k = blockFirst[b]; k <= blockFirst[b + 1]; k++) {
      runEnds.push_back(static_cast<uint8_t>(std::min(runStarts[k + 1] - start, kBlockSize)));
    }
  }
  // entryAt() reads the ends sixteen at a time and may look past the last block's.
  runEnds.insert(runEnds.end(), 16, static_cast<uint8_t>(kBlockSize));
}

int32_t NegativeSamplingLoss::entryAt(uint32_t position) const {
  // The entry is the first id of the block whose run ends after `position`, so the block's
  // first id plus the number of its runs that end at or before it. Those runs come first
  // (the ends grow), and the run holding the block's last position ends after every position
  // of the block: the count stops inside the block's own list. Counted sixteen ends at a time
  // with no branch on the data: blocks of the rare ids hold up to a hundred short runs, and a
  // walk through them one by one took most of a draw.
  const uint32_t block = position >> kBlockShift;
  const uint32_t first = blockFirst[block];
  const uint8_t* ends = runEnds.data() + (first - blockFirst[0] + block);
  const uint32_t offset = position & (kBlockSize - 1);
  uint32_t before = 0;
#if defined(__SSE2__)
  const __m128i limit = _mm_set1_epi8(static_cast<char>(offset));
  for (;;) {
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ends + before));
    // end <= offset, on unsigned bytes: min(end, offset) == end.
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(e, limit), e)));
    const unsigned run = static_cast<unsigned>(__builtin_ctz(~mask));
    before += run;
    if (run < 16) {
      break;
    }
  }
#else
  while (ends[before] <= offset) {
    before++;
  }
#endif
  return static_cast<int32_t>(first + before);
}

bool NegativeSamplingLoss::hasNegativeFor(int32_t target) const {
  if (tableSize == 0) {
    return false;
  }
  // The table holds runs of equal ids in increasing id order, so it consists of `target` alone
  // exactly when its first and last entries are `target`.
  return !(firstEntry == target && lastEntry == target);
}

int32_t NegativeSamplingLoss::getNegative(int32_t target, Rng& rng) const {
  if (!hasNegativeFor(target)) {
    return -1;
  }
  int32_t negative;
  do {
    const int32_t position =
        uniformInt(rng, static_cast<int32_t>(drawFirst), static_cast<int32_t>(drawLast));
    negative = entryAt(static_cast<uint32_t>(position));
  } while (negative == target);
  return negative;
}

void NegativeSamplingLoss::drawUnits(int32_t target, Rng& rng, std::vector<int32_t>& units) const {
  units.push_back(target);
  // With no other id in the table no negative can ever be drawn: the example trains its
  // positive target only. Training a unit draws nothing, so drawing every negative first
  // gives the same draws as taking them one by one.
  if (hasNegativeFor(target)) {
    for (int32_t n = 0; n < negativeCount; n++) {
      units.push_back(getNegative(target, rng));
    }
  }
}

real NegativeSamplingLoss::forwardDrawn(const int32_t* units, size_t count, Model::State& state,
                                        real lr, bool updateWeights) const {
  return logisticUnits(
      units, count, [](size_t i) { return i == 0; }, state, lr, updateWeights);
}

real NegativeSamplingLoss::forward(const std::vector<int32_t>& targets, int32_t targetIndex,
                                   Model::State& state, real lr, bool updateWeights) {
  std::vector<int32_t>& units = state.units;
  units.clear();
  drawUnits(targets[targetIndex], state.rng, units);
  return forwardDrawn(units.data(), units.size(), state, lr, updateWeights);
}

// ---------------------------------------------------------------------------------------------
// SoftmaxLoss

SoftmaxLoss::SoftmaxLoss(std::shared_ptr<Matrix> outputMatrix) : Loss(std::move(outputMatrix)) {}

void SoftmaxLoss::computeOutput(Model::State& state) const {
  Vector& output = state.output;
  output.mul(*outputMatrix, state.hidden);
  const int64_t n = output.size();
  if (n == 0) {
    return;
  }
  real max = output[0];
  for (int64_t i = 0; i < n; i++) {
    max = std::max(output[i], max);
  }
  real z = 0.0f;
  for (int64_t i = 0; i < n; i++) {
    output[i] = static_cast<real>(std::exp(static_cast<double>(output[i] - max)));
    z += output[i];
  }
  for (int64_t i = 0; i < n; i++) {
    output[i] /= z;
  }
}

real SoftmaxLoss::forward(const std::vector<int32_t>& targets, int32_t targetIndex,
                          Model::State& state, real lr, bool updateWeights) {
  computeOutput(state);
  const int32_t target = targets[targetIndex];
  if (updateWeights) {
    const int64_t n = state.output.size();
    for (int64_t i = 0; i < n; i++) {
      const real label = (i == target) ? 1.0f : 0.0f;
      const real alpha = lr * (label - state.output[i]);
      state.gradient.addRow(*outputMatrix, i, alpha);
      outputMatrix->addVectorToRow(state.hidden, i, alpha * outputRate_);
    }
  }
  return -log(state.output[target]);
}

// ---------------------------------------------------------------------------------------------
// HierarchicalSoftmaxLoss

HierarchicalSoftmaxLoss::HierarchicalSoftmaxLoss(std::shared_ptr<Matrix> outputMatrix,
                                                 const std::vector<int64_t>& targetCounts)
    : BinaryLogisticLoss(std::move(outputMatrix)),
      leafCount(static_cast<int32_t>(targetCounts.size())) {
  buildTree(targetCounts);
}

void HierarchicalSoftmaxLoss::buildTree(const std::vector<int64_t>& counts) {
  if (counts.empty()) {
    throw std::invalid_argument(
        "Cannot build a hierarchical softmax without targets: there are no labels or words.");
  }
  leafCount = static_cast<int32_t>(counts.size());
  const int32_t nodeCount = 2 * leafCount - 1;
  tree.assign(static_cast<size_t>(nodeCount), Node{-1, -1, -1, kUnbuiltCount, false});
  for (int32_t i = 0; i < leafCount; i++) {
    tree[i].count = counts[i];
  }
  // Counts arrive in decreasing order, so the smallest leaves not yet taken sit at the end;
  // internal nodes are created in increasing count order.
  int32_t leaf = leafCount - 1;
  int32_t node = leafCount;
  for (int32_t i = leafCount; i < nodeCount; i++) {
    int32_t chosen[2];
    for (int32_t& c : chosen) {
      // On equal counts the internal node is taken.
      if (leaf >= 0 && tree[leaf].count < tree[node].count) {
        c = leaf--;
      } else {
        c = node++;
      }
    }
    tree[i].left = chosen[0];
    tree[i].right = chosen[1];
    tree[i].count = tree[chosen[0]].count + tree[chosen[1]].count;
    tree[chosen[0]].parent = i;
    tree[chosen[1]].parent = i;
    tree[chosen[1]].isRight = true;
  }
  paths.clear();
  codes.clear();
  paths.reserve(static_cast<size_t>(leafCount));
  codes.reserve(static_cast<size_t>(leafCount));
  for (int32_t i = 0; i < leafCount; i++) {
    std::vector<int32_t> path;
    std::vector<bool> code;
    for (int32_t j = i; tree[j].parent != -1; j = tree[j].parent) {
      path.push_back(tree[j].parent - leafCount);
      code.push_back(tree[j].isRight);
    }
    paths.push_back(std::move(path));
    codes.push_back(std::move(code));
  }
}

real HierarchicalSoftmaxLoss::forward(const std::vector<int32_t>& targets, int32_t targetIndex,
                                      Model::State& state, real lr, bool updateWeights) {
  const int32_t target = targets[targetIndex];
  const std::vector<int32_t>& path = paths[target];
  const std::vector<bool>& code = codes[target];
  return logisticUnits(
      path.data(), path.size(), [&code](size_t t) { return static_cast<bool>(code[t]); }, state, lr,
      updateWeights);
}

void HierarchicalSoftmaxLoss::predict(int32_t k, real threshold, Predictions& heap,
                                      Model::State& state) const {
  dfs(k, threshold, 2 * leafCount - 2, 0.0f, heap, state.hidden);
  std::sort_heap(heap.begin(), heap.end(), comparePairs);
}

void HierarchicalSoftmaxLoss::dfs(int32_t k, real threshold, int32_t node, real score,
                                  Predictions& heap, const Vector& hidden) const {
  if (score < std_log(threshold)) {
    return;
  }
  const size_t limit = k > 0 ? static_cast<size_t>(k) : 0;
  if (heap.size() == limit && !heap.empty() && score < heap.front().first) {
    return;
  }
  const Node& current = tree[node];
  if (current.left == -1 && current.right == -1) {
    heap.push_back(std::make_pair(score, node));
    std::push_heap(heap.begin(), heap.end(), comparePairs);
    if (heap.size() > limit) {
      std::pop_heap(heap.begin(), heap.end(), comparePairs);
      heap.pop_back();
    }
    return;
  }
  const real d = outputMatrix->dotRow(hidden, node - leafCount);
  const real f = static_cast<real>(1.0 / (1.0f + std::exp(-d)));
  dfs(k, threshold, current.left, score + std_log(1.0f - f), heap, hidden);
  dfs(k, threshold, current.right, score + std_log(f), heap, hidden);
}

}  // namespace velmora

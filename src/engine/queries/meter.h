#pragma once

#include <cstdint>
#include <ostream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "numerics/real.h"

namespace velmora {

// Counts the outcome of evaluating a classifier on labelled examples and derives precision,
// recall and F1, over all labels together and per label index.
class Meter {
 public:
  struct Metrics {
    uint64_t goldCount = 0;       // true labels seen
    uint64_t predictedCount = 0;  // labels predicted
    uint64_t correctCount = 0;    // predicted labels that were true labels of their example
  };

  Meter() = default;

  // Records one example: its true label indices and its (score, label index) predictions.
  void log(const std::vector<int32_t>& labels,
           const std::vector<std::pair<real, int32_t>>& predictions);

  // Overall values; NaN where a denominator is zero.
  double precision() const;
  double recall() const;
  double f1Score() const;

  // Values for one label. Not const: a label never seen gets zeroed counters on first query.
  double precision(int32_t label);
  double recall(int32_t label);
  double f1Score(int32_t label);

  // Three lines: the example count, then precision and recall at k. Leaves a precision of 3
  // on the stream and keeps its notation.
  void writeGeneralMetrics(std::ostream& out, int32_t k) const;

  uint64_t getLoggedExamples() const { return loggedExamples; }
  const Metrics& getTotals() const { return totals; }
  const std::unordered_map<int32_t, Metrics>& getPerLabel() const { return perLabel; }

 private:
  Metrics totals;
  uint64_t loggedExamples = 0;
  std::unordered_map<int32_t, Metrics> perLabel;
};

}  // namespace velmora

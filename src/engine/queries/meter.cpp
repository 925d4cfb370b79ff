#include "queries/meter.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>

namespace velmora {

namespace {

// An explicit quiet NaN: 0.0 / 0.0 carries the sign bit on common hardware and would print
// as "-nan".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double ratio(uint64_t numerator, uint64_t denominator) {
  if (denominator == 0) {
    return kNaN;
  }
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace

void Meter::log(const std::vector<int32_t>& labels,
                const std::vector<std::pair<real, int32_t>>& predictions) {
  loggedExamples++;
  totals.goldCount += labels.size();
  totals.predictedCount += predictions.size();

  for (const auto& prediction : predictions) {
    const int32_t predicted = prediction.second;
    Metrics& counters = perLabel[predicted];
    counters.predictedCount++;
    if (std::find(labels.begin(), labels.end(), predicted) != labels.end()) {
      counters.correctCount++;
      totals.correctCount++;
    }
  }

  for (const int32_t gold : labels) {
    perLabel[gold].goldCount++;
  }
}

double Meter::precision() const { return ratio(totals.correctCount, totals.predictedCount); }

double Meter::recall() const { return ratio(totals.correctCount, totals.goldCount); }

double Meter::f1Score() const {
  const double p = precision();
  const double r = recall();
  // Checked explicitly so the result is always the positive quiet NaN, whatever NaN the
  // arithmetic would have propagated.
  if (std::isnan(p) || std::isnan(r) || p + r == 0.0) {
    return kNaN;
  }
  return 2.0 * p * r / (p + r);
}

double Meter::precision(int32_t label) {
  const Metrics& counters = perLabel[label];
  return ratio(counters.correctCount, counters.predictedCount);
}

double Meter::recall(int32_t label) {
  const Metrics& counters = perLabel[label];
  return ratio(counters.correctCount, counters.goldCount);
}

double Meter::f1Score(int32_t label) {
  const Metrics& counters = perLabel[label];
  // Unlike the overall F1 this is 0 for a label that is true somewhere but never predicted.
  return ratio(2 * counters.correctCount, counters.predictedCount + counters.goldCount);
}

void Meter::writeGeneralMetrics(std::ostream& out, int32_t k) const {
  out << "N"
      << "\t" << loggedExamples << std::endl;
  out << std::setprecision(3);
  out << "P@" << k << "\t" << precision() << std::endl;
  out << "R@" << k << "\t" << recall() << std::endl;
}

}  // namespace velmora

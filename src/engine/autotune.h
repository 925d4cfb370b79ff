#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "args.h"
#include "random.h"

namespace velmora {

// Perturbs `value` by a normal deviate whose spread is `startSigma` while t <= 0.25, narrows
// linearly to `endSigma` at t = 0.75 and stays there. Additive when `linear`, otherwise the
// deviate is a base-2 exponent. Integer results are truncated toward zero; the caller clamps.
template <typename T>
T getArgGauss(T value, Rng& generator, double startSigma, double endSigma, double t, bool linear) {
  const double progress = std::min(std::max(t - 0.25, 0.0), 0.5);
  const double sigma = startSigma - 2.0 * (startSigma - endSigma) * progress;
  const double x = normalDeviate(generator, sigma);
  double result;
  if (linear) {
    result = static_cast<double>(value) + x;
  } else {
    result = static_cast<double>(value) * std::pow(2.0, x);
  }
  if constexpr (std::is_integral_v<T>) {
    // A large center times a far tail deviate can leave the range of T; converting such a
    // double is undefined, so saturate first (the caller's clamp then gives the bound).
    const double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
    const double highest = static_cast<double>(std::numeric_limits<T>::max());
    if (std::isnan(result)) {
      return T(0);
    }
    if (result <= lowest) {
      return std::numeric_limits<T>::lowest();
    }
    if (result >= highest) {
      return std::numeric_limits<T>::max();
    }
    return static_cast<T>(result);
  } else {
    return static_cast<T>(result);
  }
}

// Proposes the argument record of each autotune trial: the best record so far with every
// argument the user did not set perturbed around it, widely early in the budget and narrowly
// late.
class AutotuneStrategy {
 public:
  AutotuneStrategy(const Args& startArgs, unsigned seed);

  // The record for the next trial; `elapsedSeconds` is the time spent in the search so far.
  Args ask(double elapsedSeconds);
  // Makes `args` the record around which later trials are drawn.
  void updateBest(const Args& args);

  // Position of the first element of `choices` equal to `value`, or 0 when none is.
  static int getIndex(int value, const std::vector<int>& choices);

  const Rng& getGenerator() const { return generator; }
  const Args& getCenterArgs() const { return centerArgs; }

 private:
  Args centerArgs;
  int durationSeconds;
  Rng generator;
  int askCount;
  int centerMinnIndex;
  int centerDsubExponent;
  int centerBucket;
  std::vector<int> minnCandidates;
};

// The search driver (class Autotune) belongs here as well; it is not part of this unit yet.

}  // namespace velmora

#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "numerics/random.h"
#include "queries/meter.h"
#include "settings/args.h"
#include "velmora.h"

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

// One trial of a search as it ended.
struct AutotuneTrial {
  enum class Outcome {
    scored,       // trained and scored on the validation file (the score may still be NaN)
    diverged,     // training met a NaN and was dropped
    outOfMemory,  // the trial asked for more memory than there is and was dropped
    tooLarge,     // no quantized model of the trial fits the size limit
    noBuckets,    // n-gram features without buckets to hash them into: not trained
    stopped       // the budget ran out or the user interrupted while it trained
  };

  int number = 0;      // 1 for the first trial of the search
  Args args;           // what it trained with; `cutoff` as quantization chose it under a size limit
  double score = 0.0;  // the validation score; NaN when the trial has none
  double seconds = 0.0;   // time spent training and scoring it
  bool improved = false;  // it became the best trial so far
  Outcome outcome = Outcome::scored;
};

const char* outcomeName(AutotuneTrial::Outcome outcome);

// Receives every trial of the searches of this process as it ends, on the searching thread.
// For a front end that reports the trials; an empty function removes it.
void setAutotuneTrialListener(std::function<void(const AutotuneTrial&)> listener);

// Whether SIGINT ended the last search of this process early (its handler caught one); false
// before any search. A front end that cannot see the signal itself tells the user from this.
bool lastSearchInterrupted();

// Searches training arguments within a time budget: trains one model per trial with the
// strategy's proposals, scores it on a validation file and finally trains the best arguments
// again on the shared engine, which the caller then saves.
//
// Threads: everything here runs on the caller's (R's main) thread except the timer, which only
// measures the elapsed time and stops the search; it never writes to the console. The SIGINT
// handler installed for a search only raises a flag. Progress lines and the interrupt message
// are written on the caller's thread, from the engine's monitor hook while a trial trains and
// between trials.
class Autotune {
 public:
  explicit Autotune(const std::shared_ptr<Velmora>& engine);
  ~Autotune();
  Autotune(const Autotune&) = delete;
  Autotune& operator=(const Autotune&) = delete;

  // Runs the whole search and the final training. On return the engine holds the final model,
  // quantized when a size limit is set. A user interrupt from R (UserInterrupt) ends the search
  // and leaves this call unchanged, after the timer has stopped and the signal handler is back.
  void train(const Args& autotuneArgs);

  bool keepTraining(double maxDuration) const;
  // The score of a trial: the overall F1, or the F1 of the label `metricLabel` (given in full,
  // prefix included) of the engine's current dictionary.
  double getMetricScore(Meter& meter, const metric_name& metric,
                        const std::string& metricLabel) const;
  // The largest vocabulary cutoff whose quantized model fits in `fileSize` bytes, computed from
  // the engine's current matrices; 256 when even that little does not fit.
  int getCutoffForFileSize(bool qout, bool qnorm, int dsub, int64_t fileSize) const;

  double getBestScore() const { return bestScore.load(); }
  int getTrialCount() const { return trialCount.load(); }
  int getSizeFailures() const { return sizeFailures; }
  // The trials of the last search, in the order they ran.
  const std::vector<AutotuneTrial>& getTrials() const { return trials; }

 private:
  void printInfo(double maxDuration);
  void timer(std::chrono::steady_clock::time_point start, double maxDuration);
  void abort();
  void startTimer(const Args& args);
  // Ends the search's machinery, whichever way the search ends: stops and joins the timer,
  // removes the monitor hook and puts the previous SIGINT handler back. Idempotent.
  void stopSearch();
  // Main-thread duties while a search runs: reports a caught SIGINT and writes the progress
  // line when the timer has measured a new elapsed time.
  void serviceConsole(double maxDuration);
  void restoreSignalHandler();
  void printArgs(const Args& args, const Args& autotuneArgs);
  void printSkippedArgs(const Args& autotuneArgs);
  bool quantize(Args& args, const Args& autotuneArgs);
  void recordTrial(AutotuneTrial trial);

  std::shared_ptr<Velmora> engine;
  std::atomic<double> elapsed;
  std::atomic<double> bestScore;
  std::atomic<int> trialCount;
  int sizeFailures;
  std::atomic<bool> running;
  std::unique_ptr<AutotuneStrategy> strategy;
  std::thread timerThread;
  std::vector<AutotuneTrial> trials;

  // Incremented by the timer each time it refreshes `elapsed`; the caller's thread writes one
  // progress line per new value.
  std::atomic<int64_t> timerTicks;
  int64_t printedTicks;
  bool monitorHookInstalled;
  bool signalHandlerInstalled;
  bool interruptReported;
};

}  // namespace velmora

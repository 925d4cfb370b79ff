#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "base/hardware.h"
#include "model/model.h"
#include "numerics/real.h"
#include "settings/args.h"
#include "vocabulary/dictionary.h"

namespace velmora {

// The training thread pool. One run trains a model in place: args.thread workers each read
// args.input from their own evenly spaced offset (wrapping at its end) and update the shared
// model without locks, at a learning rate falling linearly to zero, until together they have
// seen args.epoch passes' worth of the dictionary's tokens.
//
// The calling thread monitors the run (base/workers.h): every kPollInterval it polls for a user
// interrupt, prints the live progress line (verbosity above 1) and calls the monitor hook. It
// is the only thread that reaches the console or the interrupt hook; workers never do.
class Trainer {
 public:
  class AbortError : public std::runtime_error {
   public:
    AbortError() : std::runtime_error("Aborted.") {}
  };

  Trainer();

  // Runs the workers to the end and returns once every one has finished. The first error a
  // worker or the monitor meets stops the others and is thrown here: AbortError after abort(),
  // UserInterrupt after an interrupt, the worker's own error otherwise. The final progress line
  // is printed at verbosity above 0.
  void run(const Args& args, const Dictionary& dict, Model& model);

  // Asks the workers of the current run to stop; the run then throws AbortError. May be called
  // from any thread, the monitor hook included.
  void abort();

  // Called on the monitoring thread every kPollInterval while workers are busy (after the live
  // progress line, if any).
  void setMonitorHook(std::function<void()> hook);

  // The progress line for `progress` (0 to 1) and an average loss, from the token count and the
  // clock of the latest run.
  void printInfo(const Args& args, real progress, real loss, std::ostream& out) const;

 private:
  void recordError(std::exception_ptr error);
  bool hasError() const;
  void clearError();
  bool keepTraining(int64_t ntokens) const;
  void trainThread(int32_t threadId);
  void supervised(Model::State& state, real lr, const std::vector<int32_t>& line,
                  const std::vector<int32_t>& labels);
  void cbow(Model::State& state, real lr, const std::vector<int32_t>& line);
  void skipgram(Model::State& state, real lr, const std::vector<int32_t>& line);

  // The run in progress.
  const Args* args_;
  const Dictionary* dict_;
  Model* model_;
  // Every worker adds to the count and thread 0 stores the loss many thousand times a second;
  // each sits on a cache line of its own, so that those writes do not keep taking away from
  // the other processors the line holding the pointers and flags they read on every step.
  alignas(kCacheLine) std::atomic<int64_t> tokenCount_;
  alignas(kCacheLine) std::atomic<real> averageLoss_;
  alignas(kCacheLine) std::chrono::steady_clock::time_point startTime_;
  // The error recorded during a run; the flag lets every keepTraining check see it without
  // taking the lock.
  std::exception_ptr error_;
  mutable std::mutex errorMutex_;
  std::atomic<bool> errorSet_;
  std::function<void()> monitorHook_;
};

}  // namespace velmora

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "base/hardware.h"
#include "model/model.h"
#include "numerics/real.h"
#include "settings/args.h"
#include "training/history.h"
#include "training/hotrows.h"
#include "vocabulary/dictionary.h"

namespace velmora {

// What a run does beyond training.
struct TrainingPlan {
  // The tokens of one pass over the data: the budget is args.epoch times this. 0 takes the
  // dictionary's token count (a continued run's dictionary also counts earlier data).
  int64_t tokensPerEpoch = 0;
  // Checkpoints per epoch, evenly spaced by the token counter; the last one is the end of
  // the run. 0: none.
  int32_t checkpointsPerEpoch = 0;
  // Called at every checkpoint with its point, progress and training loss filled in, while
  // every worker waits: on the last worker to arrive there, or on the calling thread at the
  // end of the run. It must not reach the console. It may fill in the point's validation
  // fields; returning false ends the run there, as completed.
  std::function<bool(TrainingPoint&)> checkpoint;
  // Called on the calling thread with the monitor's other periodic work and once at the end:
  // where a checkpoint's report reaches the console.
  std::function<void()> report;
  // Learning-rate factors of a classifier's input rows (see training/featureweights.h), one
  // per row, or empty for none. Read by the workers while the run lasts.
  std::vector<real> rowRates;
  // The learning rate of a classifier's output rows as a multiple of the input rows' (see
  // Loss::setOutputRate); 1 trains both alike.
  real outputRate = 1.0f;
};

// The training thread pool. One run trains a model in place: args.thread workers each read
// args.input from their own evenly spaced offset (wrapping at its end) and update the shared
// model without locks, at a learning rate falling linearly to zero, until together they have
// seen args.epoch passes' worth of the dictionary's tokens. CBOW with negative sampling on
// several threads keeps the rows that every thread writes all the time in copies of each
// thread's own, merged every few thousand tokens (HotRows).
//
// The calling thread monitors the run (base/workers.h): every kPollInterval it polls for a user
// interrupt, prints the live progress line (verbosity above 1) and calls the monitor hook. It
// is the only thread that reaches the console or the interrupt hook; workers never do.
//
// Every run records its history: the training loss at about kHistoryPoints points evenly spaced
// by the token counter, and at the end. A run may also ask for checkpoints, at which every
// worker waits while the last one to arrive runs a callback (scoring a validation set, keeping
// the best rows); the workers compute exactly what they would without them.
class Trainer {
 public:
  class AbortError : public std::runtime_error {
   public:
    AbortError() : std::runtime_error("Aborted.") {}
  };

  // Points of the history of a run without checkpoints, the last one included.
  static constexpr int32_t kHistoryPoints = 200;

  Trainer();
  ~Trainer();
  Trainer(const Trainer&) = delete;
  Trainer& operator=(const Trainer&) = delete;

  // Runs the workers to the end and returns once every one has finished. The first error a
  // worker or the monitor meets stops the others and is thrown here: AbortError after abort(),
  // UserInterrupt after an interrupt, the worker's own error otherwise. The final progress line
  // is printed at verbosity above 0.
  void run(const Args& args, const Dictionary& dict, Model& model,
           const TrainingPlan& plan = TrainingPlan());

  // The points of the latest run, in order; a run that threw keeps those before the error.
  const std::vector<TrainingPoint>& history() const { return history_; }
  // True when the latest run was ended by its checkpoint callback.
  bool stoppedEarly() const { return stoppedEarly_; }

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
  bool keepTraining() const;
  void trainThread(int32_t threadId);
  // A worker's flush found the token count at or past the next event (or a pause asked for).
  void atEvent(int64_t tokens);
  // A worker waits at the pause asked for; the last one to arrive runs the checkpoint.
  void pauseHere();
  // A worker has left its loop; when the others wait for it at a pause, it runs the checkpoint.
  void workerFinished();
  // With every running worker waiting (`lock` holds pauseMutex_): the checkpoint, then every
  // worker goes on.
  void runCheckpoint(std::unique_lock<std::mutex>& lock);
  // The history point at `tokens`, its loss taken since the previous point.
  TrainingPoint pointAt(int64_t tokens);
  // Lets paused workers go on.
  void resumeWorkers();
  void supervised(Model::State& state, real lr, const std::vector<int32_t>& line,
                  const std::vector<int32_t>& labels);
  void cbow(Model::State& state, real lr, const std::vector<int32_t>& line, HotRows::Local* rows);
  void skipgram(Model::State& state, real lr, const std::vector<int32_t>& line,
                HotRows::Local* rows);
  // The thread copies of the rows every thread writes (see HotRows): for word vectors trained
  // with negative sampling, with none on one thread or for skip-gram; null otherwise.
  void chooseHotRows(const Args& args, const Dictionary& dict);
  // The input rows of a word: its subword ids, mapped to the stored rows when the input
  // matrix is compact.
  const std::vector<int32_t>& features(int32_t word) const {
    return features_.empty() ? dict_->getSubwords(word) : features_[static_cast<size_t>(word)];
  }
  // The input rows of a word as the updates with drawn rows name them (HotRows::code()).
  const std::vector<int32_t>& codes(int32_t word) const {
    return codes_.empty() ? features(word) : codes_[static_cast<size_t>(word)];
  }

  // Each worker publishes its loss sum and example count at every flush, on a line of its
  // own, for the history to read.
  struct alignas(kCacheLine) LossSlot {
    std::atomic<double> loss{0.0};
    std::atomic<int64_t> examples{0};
  };

  // The run in progress.
  const Args* args_;
  const Dictionary* dict_;
  Model* model_;
  const TrainingPlan* plan_;
  std::unique_ptr<HotRows> hotRows_;
  // Per word its features' codes, when some rows are hot; empty otherwise (the codes are then
  // the features).
  std::vector<std::vector<int32_t>> codes_;
  int64_t budget_;
  std::vector<std::vector<int32_t>> features_;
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

  // History and checkpoints. Workers compare their flushed count with nextEvent_ (the nearer
  // of the next history point and the next checkpoint) and take eventMutex_ only past it,
  // about kHistoryPoints times a run. A checkpoint sets pauseRequested_; every worker then
  // waits at its next flush, counted in workersPaused_ against workersRunning_ (both under
  // pauseMutex_), and the last to arrive runs the callback and moves pauseGeneration_ on.
  alignas(kCacheLine) std::atomic<int64_t> nextEvent_;
  std::atomic<bool> pauseRequested_;
  std::unique_ptr<LossSlot[]> lossSlots_;
  std::mutex eventMutex_;
  int64_t historyStep_;
  int64_t nextHistory_;
  int64_t checkpointStep_;
  int64_t nextCheckpoint_;
  int64_t checkpointCount_;
  double pointLoss_;
  int64_t pointExamples_;
  std::vector<TrainingPoint> history_;
  bool stoppedEarly_;
  std::mutex pauseMutex_;
  std::condition_variable resume_;
  int32_t workersRunning_;
  int32_t workersPaused_;
  int64_t pauseGeneration_;
};

}  // namespace velmora

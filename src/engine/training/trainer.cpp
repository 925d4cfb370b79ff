#include "training/trainer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <string>

#include "base/console.h"
#include "base/utils.h"
#include "base/workers.h"
#include "model/loss.h"
#include "numerics/compactmatrix.h"
#include "numerics/random.h"

namespace velmora {

namespace {

// How many input rows get thread copies (HotRows), and how many tokens a thread reads between
// merges of its copies; CBOW only (see chooseHotRows()). Measured at 8 threads, one epoch of a
// 40 MB slice of the shared corpus with character n-grams of 3 to 6, medians of three
// alternated runs, words per second per thread against no copies (463k): 2,048 rows merged
// about every 10,000 tokens 633k, every 3,000 598k, every 30,000 656k; 1,024 rows every 10,000
// 637k; 4,096 every 3,000 570k, every 10,000 634k; 8,192 every 10,000 599k. A merge reads and
// writes rows that the other threads write too, which is what costs: more rows or more
// frequent merges lose what the copies gain. The 2,048 rows take about 40 % of the row writes,
// and their copies and merge bases 1.6 MB a thread at dimension 100.
constexpr size_t kHotRows = 2048;
constexpr int64_t kMergeTokens = 10000;

constexpr int64_t kNoEvent = std::numeric_limits<int64_t>::max();

// Recorded when a checkpoint callback ends the run: it stops the workers as an error would,
// and the run then ends as completed.
class StopRequest : public std::runtime_error {
 public:
  StopRequest() : std::runtime_error("Stopped at a checkpoint.") {}
};

}  // namespace

Trainer::Trainer()
    : args_(nullptr),
      dict_(nullptr),
      model_(nullptr),
      plan_(nullptr),
      budget_(0),
      tokenCount_(0),
      averageLoss_(0.0f),
      startTime_(),
      errorSet_(false),
      nextEvent_(kNoEvent),
      pauseRequested_(false),
      historyStep_(1),
      nextHistory_(kNoEvent),
      checkpointStep_(0),
      nextCheckpoint_(kNoEvent),
      checkpointCount_(0),
      pointLoss_(0.0),
      pointExamples_(0),
      stoppedEarly_(false),
      workersRunning_(0),
      workersPaused_(0),
      pauseGeneration_(0) {}

Trainer::~Trainer() = default;

void Trainer::recordError(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  error_ = std::move(error);
  errorSet_.store(true);
}

bool Trainer::hasError() const { return errorSet_.load(); }

void Trainer::clearError() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  error_ = nullptr;
  errorSet_.store(false);
}

void Trainer::setMonitorHook(std::function<void()> hook) { monitorHook_ = std::move(hook); }

void Trainer::abort() { recordError(std::make_exception_ptr(AbortError())); }

bool Trainer::keepTraining() const { return tokenCount_.load() < budget_ && !hasError(); }

TrainingPoint Trainer::pointAt(int64_t tokens) {
  TrainingPoint point;
  point.progress = budget_ > 0 ? static_cast<double>(tokens) / static_cast<double>(budget_) : 1.0;
  point.epoch = point.progress * args_->epoch;
  double loss = 0.0;
  int64_t examples = 0;
  for (int32_t i = 0; i < std::max(args_->thread, 1); i++) {
    loss += lossSlots_[i].loss.load(std::memory_order_relaxed);
    examples += lossSlots_[i].examples.load(std::memory_order_relaxed);
  }
  point.loss = examples > pointExamples_
                   ? (loss - pointLoss_) / static_cast<double>(examples - pointExamples_)
                   : std::numeric_limits<double>::quiet_NaN();
  pointLoss_ = loss;
  pointExamples_ = examples;
  return point;
}

void Trainer::atEvent(int64_t tokens) {
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    if (tokens >= nextCheckpoint_) {
      // The last worker to wait takes the point and sets the next checkpoint.
      pauseRequested_.store(true);
      nextCheckpoint_ = kNoEvent;
    } else if (tokens >= nextHistory_ && tokens < budget_) {
      // The point at the end is taken once every worker has finished.
      history_.push_back(pointAt(tokens));
    }
    if (tokens >= nextHistory_) {
      nextHistory_ = (tokens / historyStep_ + 1) * historyStep_;
    }
    nextEvent_.store(std::min(nextHistory_, nextCheckpoint_), std::memory_order_relaxed);
  }
  if (pauseRequested_.load()) {
    pauseHere();
  }
}

void Trainer::pauseHere() {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  // Asked again under the lock that resuming takes: a pause ended meanwhile is not waited for.
  if (!pauseRequested_.load()) {
    return;
  }
  workersPaused_++;
  if (workersPaused_ == workersRunning_) {
    runCheckpoint(lock);
    return;
  }
  const int64_t generation = pauseGeneration_;
  resume_.wait(lock, [&]() { return pauseGeneration_ != generation || hasError(); });
  // The end of a pause releases every worker it counted at once (see runCheckpoint()): one
  // that has not woken yet must not count as paused for the next pause, or that pause could
  // start while this worker still trains. A worker woken by an error is still counted.
  if (pauseGeneration_ == generation) {
    workersPaused_--;
  }
}

void Trainer::workerFinished() {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  workersRunning_--;
  if (pauseRequested_.load() && workersPaused_ > 0 && workersPaused_ == workersRunning_) {
    // The others wait for this one, which will not come: it takes their place.
    workersPaused_++;
    runCheckpoint(lock);
  }
}

void Trainer::runCheckpoint(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  // Every running worker waits: the model holds still while it is scored.
  if (!hasError()) {
    TrainingPoint point;
    {
      std::lock_guard<std::mutex> events(eventMutex_);
      const int64_t tokens = tokenCount_.load();
      point = pointAt(tokens);
      const int64_t next = tokens / checkpointStep_ + 1;
      nextCheckpoint_ = next < checkpointCount_ ? next * checkpointStep_ : kNoEvent;
      nextEvent_.store(std::min(nextHistory_, nextCheckpoint_));
    }
    bool goOn = true;
    try {
      goOn = plan_->checkpoint(point);
    } catch (...) {
      recordError(std::current_exception());
    }
    {
      std::lock_guard<std::mutex> events(eventMutex_);
      history_.push_back(point);
    }
    if (!goOn) {
      stoppedEarly_ = true;
      recordError(std::make_exception_ptr(StopRequest()));
    }
  }
  lock.lock();
  workersPaused_ = 0;
  pauseRequested_.store(false);
  pauseGeneration_++;
  resume_.notify_all();
}

void Trainer::resumeWorkers() {
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    pauseRequested_.store(false);
    pauseGeneration_++;
  }
  resume_.notify_all();
}

void Trainer::run(const Args& args, const Dictionary& dict, Model& model,
                  const TrainingPlan& plan) {
  args_ = &args;
  dict_ = &dict;
  model_ = &model;
  plan_ = &plan;
  const int64_t perEpoch = plan.tokensPerEpoch > 0 ? plan.tokensPerEpoch : dict.ntokens();
  budget_ = static_cast<int64_t>(args.epoch) * perEpoch;
  features_.clear();
  // Only the stored rows of a compact matrix are trained; the words' features are mapped to
  // them once, and the updates then work on those rows as on any dense matrix: the same
  // values, the same arithmetic in the same order.
  std::unique_ptr<Model> storedModel;
  struct Reset {
    Trainer& trainer;
    Model& model;
    ~Reset() {
      trainer.features_.clear();
      trainer.hotRows_.reset();
      trainer.codes_.clear();
      trainer.model_ = &model;
      model.rowRates = nullptr;
      model.loss->setOutputRate(1.0f);
    }
  } reset{*this, model};
  if (auto compact = std::dynamic_pointer_cast<CompactMatrix>(model.inputMatrix)) {
    if (args.model == model_name::sup) {
      throw std::logic_error("A classifier's input matrix is never compact.");
    }
    storedModel = std::make_unique<Model>(compact->stored(), model.outputMatrix, model.loss,
                                          model.normalizeGradient);
    model_ = storedModel.get();
    features_.resize(static_cast<size_t>(dict.nwords()));
    for (int32_t w = 0; w < dict.nwords(); w++) {
      const std::vector<int32_t>& ids = dict.getSubwords(w);
      std::vector<int32_t>& mapped = features_[static_cast<size_t>(w)];
      mapped.reserve(ids.size());
      for (int32_t id : ids) {
        const int64_t row = compact->storedRow(id);
        if (row < 0) {
          throw std::logic_error("A word's subword row is not stored in the compact matrix.");
        }
        mapped.push_back(static_cast<int32_t>(row));
      }
    }
  }
  chooseHotRows(args, dict);
  if (!plan.rowRates.empty()) {
    if (args.model != model_name::sup ||
        static_cast<int64_t>(plan.rowRates.size()) != model.inputMatrix->size(0)) {
      throw std::logic_error("Row learning rates need a classifier and one rate per input row.");
    }
    model.rowRates = plan.rowRates.data();
  }
  if (plan.outputRate != 1.0f) {
    if (args.model != model_name::sup) {
      throw std::logic_error("An output rate of its own needs a classifier.");
    }
    model.loss->setOutputRate(plan.outputRate);
  }
  startTime_ = std::chrono::steady_clock::now();
  tokenCount_.store(0);
  averageLoss_.store(-1.0f);
  clearError();

  const int32_t threadCount = args.thread;
  history_.clear();
  history_.reserve(static_cast<size_t>(kHistoryPoints) + 2);
  stoppedEarly_ = false;
  lossSlots_ = std::make_unique<LossSlot[]>(static_cast<size_t>(std::max(threadCount, 1)));
  pointLoss_ = 0.0;
  pointExamples_ = 0;
  historyStep_ = std::max<int64_t>(1, (budget_ + kHistoryPoints - 1) / kHistoryPoints);
  nextHistory_ = historyStep_;
  const bool checkpoints = plan.checkpointsPerEpoch > 0 && plan.checkpoint;
  checkpointCount_ = checkpoints ? static_cast<int64_t>(args.epoch) * plan.checkpointsPerEpoch : 0;
  checkpointStep_ = checkpointCount_ > 0 ? std::max<int64_t>(1, budget_ / checkpointCount_) : 0;
  // The last checkpoint is the end of the run, taken once the workers have finished.
  nextCheckpoint_ = checkpointCount_ > 1 ? checkpointStep_ : kNoEvent;
  nextEvent_.store(std::min(nextHistory_, nextCheckpoint_));
  pauseRequested_.store(false);
  workersRunning_ = std::max(threadCount, 0);
  workersPaused_ = 0;

  WorkerJob job;
  job.work = [this](int32_t worker, InterruptPoll&) { trainThread(worker); };
  // The workers stop at the recorded error; what ends the run is thrown below.
  job.stop = [this]() {
    recordError(std::make_exception_ptr(AbortError()));
    resumeWorkers();
  };
  job.tick = [this, &args, &plan]() {
    if (averageLoss_.load() >= 0 && args.verbose > 1) {
      const real progress = static_cast<real>(tokenCount_.load()) / static_cast<real>(budget_);
      Rcout << "\r";
      printInfo(args, progress, averageLoss_.load(), Rcout);
    }
    if (plan.report) {
      plan.report();
    }
    if (monitorHook_) {
      monitorHook_();
    }
  };
  try {
    runWorkers(threadCount, CallerRole::watches, job);
  } catch (const WorkersNotStarted& e) {
    clearError();
    throw std::runtime_error("Cannot start " + std::to_string(threadCount) +
                             " training threads: " + e.what());
  } catch (...) {
    // An interrupt, or what the monitor ran into: the workers have stopped and been joined.
    clearError();
    throw;
  }

  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    error = error_;
    error_ = nullptr;
    errorSet_.store(false);
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const StopRequest&) {
      // The run ended where its checkpoint asked, with the point already in the history.
    }
  }
  if (!stoppedEarly_) {
    TrainingPoint point = pointAt(tokenCount_.load());
    if (checkpoints) {
      plan.checkpoint(point);
    }
    history_.push_back(point);
  }
  if (plan.report) {
    plan.report();
  }
  if (args.verbose > 0) {
    const real progress =
        stoppedEarly_ ? static_cast<real>(tokenCount_.load()) / static_cast<real>(budget_) : 1.0f;
    Rcout << "\r";
    printInfo(args, progress, averageLoss_.load(), Rcout);
    Rcout << std::endl;
  }
}

void Trainer::chooseHotRows(const Args& args, const Dictionary& dict) {
  hotRows_.reset();
  if ((args.model != model_name::cbow && args.model != model_name::sg) ||
      model_->negativeSampling() == nullptr) {
    return;
  }
  real* rows = model_->inputMatrix->rowData();
  if (rows == nullptr) {
    throw std::logic_error("Word vectors are trained on a dense input matrix.");
  }
  // Skip-gram adds a pair's whole gradient to each of the word's rows, so a copy drifts far
  // between merges, and every thread's drift is then added: on the full corpus at 8 threads
  // the analogy accuracy fell from 0.666 to 0.107. CBOW's rows each take a share of the
  // gradient; its accuracy stayed within the noise of runs (0.697 to 0.709 in three runs
  // against 0.702 to 0.709 without copies). Skip-gram writes the shared rows.
  const size_t limit = args.thread > 1 && args.model == model_name::cbow ? kHotRows : 0;
  const int64_t n = model_->inputMatrix->size(1);
  std::vector<double> weights;
  if (limit > 0) {
    // A row is written about as often as the words that have it are kept in training.
    weights.assign(static_cast<size_t>(model_->inputMatrix->size(0)), 0.0);
    const std::vector<int64_t> counts = dict.getCounts(entry_type::word);
    for (int32_t w = 0; w < dict.nwords(); w++) {
      const double kept = static_cast<double>(counts[static_cast<size_t>(w)]) *
                          static_cast<double>(dict.keepShare(w));
      for (const int32_t id : features(w)) {
        weights[static_cast<size_t>(id)] += kept;
      }
    }
  }
  hotRows_ = std::make_unique<HotRows>(rows, model_->inputMatrix->size(0), n, weights, limit);
  codes_.clear();
  if (hotRows_->size() > 0) {
    codes_.resize(static_cast<size_t>(dict.nwords()));
    for (int32_t w = 0; w < dict.nwords(); w++) {
      std::vector<int32_t>& out = codes_[static_cast<size_t>(w)];
      for (const int32_t id : features(w)) {
        out.push_back(hotRows_->code(id));
      }
    }
  }
}

void Trainer::trainThread(int32_t threadId) {
  struct Finished {
    Trainer& trainer;
    ~Finished() { trainer.workerFinished(); }
  } finished{*this};
  try {
    std::ifstream ifs(args_->input);
    if (!ifs.is_open()) {
      throw std::invalid_argument(args_->input + " cannot be opened for training!");
    }
    utils::seek(ifs, static_cast<int64_t>(threadId) * utils::size(ifs) / args_->thread);

    // Seeds wrap like the unsigned value the generator takes.
    const int32_t seed =
        static_cast<int32_t>(static_cast<uint32_t>(threadId) + static_cast<uint32_t>(args_->seed));
    Model::State state(args_->dim, static_cast<int32_t>(model_->outputMatrix->size(0)), seed);

    // This thread's copies of the hot rows, whose changes reach the shared rows every
    // kMergeTokens tokens, before every event, and when the thread leaves, whatever ends it.
    std::unique_ptr<HotRows::Local> rows;
    if (hotRows_) {
      rows = std::make_unique<HotRows::Local>(*hotRows_);
    }
    struct Merge {
      HotRows::Local* rows;
      ~Merge() {
        if (rows != nullptr) {
          rows->merge();
        }
      }
    } merge{rows.get()};

    const int64_t budget = budget_;
    LossSlot& slot = lossSlots_[threadId];
    int64_t localTokens = 0;
    int64_t unmergedTokens = 0;
    std::vector<int32_t> line;
    std::vector<int32_t> labels;
    try {
      while (keepTraining()) {
        const real progress = static_cast<real>(tokenCount_.load()) / static_cast<real>(budget);
        const real lr = static_cast<real>(args_->lr * (1.0 - progress));
        if (args_->model == model_name::sup) {
          localTokens += dict_->getLine(ifs, line, labels);
          supervised(state, lr, line, labels);
        } else if (args_->model == model_name::cbow) {
          localTokens += dict_->getLine(ifs, line, state.rng);
          cbow(state, lr, line, rows.get());
        } else if (args_->model == model_name::sg) {
          localTokens += dict_->getLine(ifs, line, state.rng);
          skipgram(state, lr, line, rows.get());
        }
        if (localTokens > args_->lrUpdateRate) {
          const int64_t tokens = tokenCount_.fetch_add(localTokens) + localTokens;
          unmergedTokens += localTokens;
          localTokens = 0;
          slot.loss.store(state.lossTotal, std::memory_order_relaxed);
          slot.examples.store(state.exampleCount, std::memory_order_relaxed);
          if (threadId == 0 && args_->verbose > 1) {
            averageLoss_.store(state.getLoss());
          }
          const bool event = tokens >= nextEvent_.load(std::memory_order_relaxed) ||
                             pauseRequested_.load(std::memory_order_relaxed);
          // Before an event too, so that a checkpoint sees every thread's changes.
          if (rows && (event || unmergedTokens >= kMergeTokens)) {
            rows->merge();
            unmergedTokens = 0;
          }
          if (event) {
            atEvent(tokens);
          }
        }
      }
    } catch (...) {
      recordError(std::current_exception());
    }
    slot.loss.store(state.lossTotal, std::memory_order_relaxed);
    slot.examples.store(state.exampleCount, std::memory_order_relaxed);
    if (threadId == 0) {
      averageLoss_.store(state.getLoss());
    }
  } catch (...) {
    recordError(std::current_exception());
  }
}

void Trainer::supervised(Model::State& state, real lr, const std::vector<int32_t>& line,
                         const std::vector<int32_t>& labels) {
  if (labels.empty() || line.empty()) {
    return;
  }
  if (args_->loss == loss_name::ova) {
    model_->update(line, labels, -1, lr, state);
  } else {
    const int32_t i = uniformInt(state.rng, 0, static_cast<int32_t>(labels.size()) - 1);
    model_->update(line, labels, i, lr, state);
  }
}

namespace {

// One update of a line whose loss rows were drawn before it ran: the position it trains (its
// input in skip-gram, its target in CBOW), the context word or window radius, and where its
// rows lie in the line's list of drawn rows.
struct DrawnUpdate {
  int32_t position;
  int32_t other;
  uint32_t firstUnit;
  uint32_t unitCount;
};

// Every update of a line, in order, with the rows its loss trains; reused from line to line.
struct LinePlan {
  std::vector<DrawnUpdate> updates;
  std::vector<int32_t> units;

  void clear() {
    updates.clear();
    units.clear();
  }
  void add(const NegativeSamplingLoss& loss, int32_t position, int32_t other, int32_t target,
           Rng& rng) {
    const uint32_t first = static_cast<uint32_t>(units.size());
    loss.drawUnits(target, rng, units);
    updates.push_back(
        DrawnUpdate{position, other, first, static_cast<uint32_t>(units.size()) - first});
  }
  const int32_t* unitsOf(const DrawnUpdate& u) const { return units.data() + u.firstUnit; }
};

// How many updates ahead of its use an update's rows are asked for. A row that misses every
// cache takes a few hundred nanoseconds to arrive, about what a skip-gram update with
// character n-grams takes to compute on one core; the rows must also still be cached when
// their update comes, so the distance is kept short. Measured on this kind of machine (ratios
// of words per second against asking only at the update itself, one epoch of a 40 MB slice,
// medians of three or seven alternated runs, noise about 10 %): skip-gram at 8 threads 2 ahead
// 1.02, 4 ahead 0.94, 8 ahead 1.02; CBOW at 8 threads 0.93, 0.93, 0.96; CBOW on one thread
// 1.02, 0.87, 0.87. An earlier measurement of skip-gram on one thread gave 1.18 for 2 ahead
// and 1.19 for 4. Two ahead is never far from the best; farther ahead costs CBOW, probably
// because the rows of its wide contexts then push out rows still in use.
constexpr size_t kAheadUpdates = 2;

// Appends the rows of `codes` (HotRows::code()) by address: a hot row's is this thread's copy.
void appendRows(const std::vector<int32_t>& codes, HotRows::Local& rows, std::vector<real*>& out) {
  for (const int32_t code : codes) {
    out.push_back(rows.rowAt(code));
  }
}

}  // namespace

void Trainer::cbow(Model::State& state, real lr, const std::vector<int32_t>& line,
                   HotRows::Local* rows) {
  // One context list per thread, reused for every position of every line.
  thread_local std::vector<int32_t> bow;
  const int32_t size = static_cast<int32_t>(line.size());
  // Calls take(word) for the words of the window of radius `boundary` around position w.
  auto forContext = [&](int32_t w, int32_t boundary, auto take) {
    for (int32_t c = -boundary; c <= boundary; c++) {
      if (c != 0 && w + c >= 0 && w + c < size) {
        take(line[w + c]);
      }
    }
  };
  auto context = [&](int32_t w, int32_t boundary) {
    bow.clear();
    forContext(w, boundary, [&](int32_t word) {
      const std::vector<int32_t>& ngrams = features(word);
      bow.insert(bow.end(), ngrams.cbegin(), ngrams.cend());
    });
  };
  const NegativeSamplingLoss* drawn = model_->negativeSampling();
  if (drawn == nullptr) {
    for (int32_t w = 0; w < size; w++) {
      const int32_t boundary = uniformInt(state.rng, 1, args_->ws);
      context(w, boundary);
      model_->update(bow, line, w, lr, state);
    }
    return;
  }
  // The generator gives the window radii and the negatives in the order the positions take
  // them and nothing else draws from it within a line, so they are all drawn first; each
  // update's rows are then asked for a few updates before it runs. A position without context
  // (a line of one word) trains nothing and draws no negatives.
  // The context's rows by address: a hot row's is this thread's copy.
  thread_local std::vector<real*> bowRows;
  thread_local std::vector<real*> nextRows;
  auto contextRows = [&](int32_t w, int32_t boundary) {
    bowRows.clear();
    forContext(w, boundary, [&](int32_t word) { appendRows(codes(word), *rows, bowRows); });
  };
  thread_local LinePlan plan;
  plan.clear();
  for (int32_t w = 0; w < size; w++) {
    const int32_t boundary = uniformInt(state.rng, 1, args_->ws);
    if (w > 0 || w + 1 < size) {
      plan.add(*drawn, w, boundary, line[w], state.rng);
    }
  }
  const size_t count = plan.updates.size();
  const size_t ahead = kAheadUpdates;
  auto prefetch = [&](size_t k) {
    const DrawnUpdate& u = plan.updates[k];
    model_->prefetchOutput(plan.unitsOf(u), u.unitCount);
    // The word entering the window on the right; those on the left were context just before.
    const int32_t right = std::min(u.position + u.other, size - 1);
    nextRows.clear();
    appendRows(codes(line[right]), *rows, nextRows);
    model_->prefetchInputRows(nextRows.data(), nextRows.size());
  };
  for (size_t k = 0; k < std::min(ahead, count); k++) {
    prefetch(k);
  }
  for (size_t k = 0; k < count; k++) {
    if (k + ahead < count) {
      prefetch(k + ahead);
    }
    const DrawnUpdate& u = plan.updates[k];
    contextRows(u.position, u.other);
    model_->updateDrawn(bowRows.data(), bowRows.size(), *drawn, plan.unitsOf(u), u.unitCount, lr,
                        state);
  }
}

void Trainer::skipgram(Model::State& state, real lr, const std::vector<int32_t>& line,
                       HotRows::Local* rows) {
  const int32_t size = static_cast<int32_t>(line.size());
  const NegativeSamplingLoss* drawn = model_->negativeSampling();
  if (drawn == nullptr) {
    for (int32_t w = 0; w < size; w++) {
      const int32_t boundary = uniformInt(state.rng, 1, args_->ws);
      const std::vector<int32_t>& ngrams = features(line[w]);
      for (int32_t c = -boundary; c <= boundary; c++) {
        if (c != 0 && w + c >= 0 && w + c < size) {
          model_->update(ngrams, line, w + c, lr, state);
        }
      }
    }
    return;
  }
  // As in cbow(): the line's radii and negatives first, in the order the updates take them.
  thread_local LinePlan plan;
  plan.clear();
  for (int32_t w = 0; w < size; w++) {
    const int32_t boundary = uniformInt(state.rng, 1, args_->ws);
    for (int32_t c = -boundary; c <= boundary; c++) {
      if (c != 0 && w + c >= 0 && w + c < size) {
        plan.add(*drawn, w, w + c, line[w + c], state.rng);
      }
    }
  }
  // A position's input rows by address, made once for all of its updates: a hot row's is this
  // thread's copy.
  thread_local std::vector<real*> wordRows;
  thread_local std::vector<real*> nextRows;
  auto rowsOf = [&](int32_t position, std::vector<real*>& out) {
    out.clear();
    appendRows(codes(line[position]), *rows, out);
  };
  const size_t count = plan.updates.size();
  const size_t ahead = kAheadUpdates;
  auto prefetch = [&](size_t k) {
    const DrawnUpdate& u = plan.updates[k];
    model_->prefetchOutput(plan.unitsOf(u), u.unitCount);
    // A position's input rows serve all of its updates: asked for once, before its first.
    if (k == 0 || plan.updates[k - 1].position != u.position) {
      rowsOf(u.position, nextRows);
      model_->prefetchInputRows(nextRows.data(), nextRows.size());
    }
  };
  for (size_t k = 0; k < std::min(ahead, count); k++) {
    prefetch(k);
  }
  for (size_t k = 0; k < count; k++) {
    if (k + ahead < count) {
      prefetch(k + ahead);
    }
    const DrawnUpdate& u = plan.updates[k];
    if (k == 0 || plan.updates[k - 1].position != u.position) {
      rowsOf(u.position, wordRows);
    }
    model_->updateDrawn(wordRows.data(), wordRows.size(), *drawn, plan.unitsOf(u), u.unitCount, lr,
                        state);
  }
}

void Trainer::printInfo(const Args& args, real progress, real loss, std::ostream& out) const {
  const auto now = std::chrono::steady_clock::now();
  const double t = utils::getDuration(startTime_, now);
  const double lrNow = args.lr * (1.0 - progress);
  real shown = progress;
  int64_t eta = 2592000;  // 30 days
  int64_t wordsPerSec = 0;
  if (progress > 0 && t >= 0) {
    shown = progress * 100;
    eta = static_cast<int64_t>(t * static_cast<double>(100 - shown) / static_cast<double>(shown));
    // A clock that has not moved yet gives no rate rather than an infinite one.
    if (t > 0) {
      wordsPerSec = static_cast<int64_t>(static_cast<double>(tokenCount_.load()) / t /
                                         static_cast<double>(args.thread));
    }
  }
  out << std::fixed;
  out << "Progress: " << std::setprecision(1) << std::setw(5) << shown << "%";
  out << " words/sec/thread: " << std::setw(7) << wordsPerSec;
  out << " lr: " << std::setw(9) << std::setprecision(6) << lrNow;
  // A run that reached no example has no average; it shows 0 rather than "-nan", which no
  // reader of the line can take for a number.
  out << " avg.loss: " << std::setw(9) << std::setprecision(6) << (std::isnan(loss) ? 0.0f : loss);
  out << " ETA: " << utils::ClockPrint(static_cast<int32_t>(eta));
  out << std::flush;
}

}  // namespace velmora

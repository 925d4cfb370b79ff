#include "training/trainer.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <string>

#include "base/console.h"
#include "base/utils.h"
#include "base/workers.h"
#include "numerics/random.h"

namespace velmora {

Trainer::Trainer()
    : args_(nullptr),
      dict_(nullptr),
      model_(nullptr),
      tokenCount_(0),
      averageLoss_(0.0f),
      startTime_(),
      errorSet_(false) {}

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

bool Trainer::keepTraining(int64_t ntokens) const {
  return tokenCount_.load() < static_cast<int64_t>(args_->epoch) * ntokens && !hasError();
}

void Trainer::run(const Args& args, const Dictionary& dict, Model& model) {
  args_ = &args;
  dict_ = &dict;
  model_ = &model;
  startTime_ = std::chrono::steady_clock::now();
  tokenCount_.store(0);
  averageLoss_.store(-1.0f);
  clearError();

  const int32_t threadCount = args.thread;
  const int64_t ntokens = dict.ntokens();
  WorkerJob job;
  job.work = [this](int32_t worker, InterruptPoll&) { trainThread(worker); };
  // The workers stop at the recorded error; what ends the run is thrown below.
  job.stop = [this]() { recordError(std::make_exception_ptr(AbortError())); };
  job.tick = [this, &args, ntokens]() {
    if (averageLoss_.load() >= 0 && args.verbose > 1) {
      const real progress = static_cast<real>(tokenCount_.load()) /
                            static_cast<real>(static_cast<int64_t>(args.epoch) * ntokens);
      Rcout << "\r";
      printInfo(args, progress, averageLoss_.load(), Rcout);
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
    std::rethrow_exception(error);
  }
  if (args.verbose > 0) {
    Rcout << "\r";
    printInfo(args, 1.0f, averageLoss_.load(), Rcout);
    Rcout << std::endl;
  }
}

void Trainer::trainThread(int32_t threadId) {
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

    const int64_t ntokens = dict_->ntokens();
    const int64_t budget = static_cast<int64_t>(args_->epoch) * ntokens;
    int64_t localTokens = 0;
    std::vector<int32_t> line;
    std::vector<int32_t> labels;
    try {
      while (keepTraining(ntokens)) {
        const real progress = static_cast<real>(tokenCount_.load()) / static_cast<real>(budget);
        const real lr = static_cast<real>(args_->lr * (1.0 - progress));
        if (args_->model == model_name::sup) {
          localTokens += dict_->getLine(ifs, line, labels);
          supervised(state, lr, line, labels);
        } else if (args_->model == model_name::cbow) {
          localTokens += dict_->getLine(ifs, line, state.rng);
          cbow(state, lr, line);
        } else if (args_->model == model_name::sg) {
          localTokens += dict_->getLine(ifs, line, state.rng);
          skipgram(state, lr, line);
        }
        if (localTokens > args_->lrUpdateRate) {
          tokenCount_.fetch_add(localTokens);
          localTokens = 0;
          if (threadId == 0 && args_->verbose > 1) {
            averageLoss_.store(state.getLoss());
          }
        }
      }
    } catch (...) {
      recordError(std::current_exception());
    }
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

void Trainer::cbow(Model::State& state, real lr, const std::vector<int32_t>& line) {
  // One context list per thread, reused for every position of every line.
  thread_local std::vector<int32_t> bow;
  const int32_t size = static_cast<int32_t>(line.size());
  for (int32_t w = 0; w < size; w++) {
    const int32_t boundary = uniformInt(state.rng, 1, args_->ws);
    bow.clear();
    for (int32_t c = -boundary; c <= boundary; c++) {
      if (c != 0 && w + c >= 0 && w + c < size) {
        const std::vector<int32_t>& ngrams = dict_->getSubwords(line[w + c]);
        bow.insert(bow.end(), ngrams.cbegin(), ngrams.cend());
      }
    }
    model_->update(bow, line, w, lr, state);
  }
}

void Trainer::skipgram(Model::State& state, real lr, const std::vector<int32_t>& line) {
  const int32_t size = static_cast<int32_t>(line.size());
  for (int32_t w = 0; w < size; w++) {
    const int32_t boundary = uniformInt(state.rng, 1, args_->ws);
    const std::vector<int32_t>& ngrams = dict_->getSubwords(line[w]);
    for (int32_t c = -boundary; c <= boundary; c++) {
      if (c != 0 && w + c >= 0 && w + c < size) {
        model_->update(ngrams, line, w + c, lr, state);
      }
    }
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
  out << " avg.loss: " << std::setw(9) << std::setprecision(6) << loss;
  out << " ETA: " << utils::ClockPrint(static_cast<int32_t>(eta));
  out << std::flush;
}

}  // namespace velmora

#include "autotune.h"

#include <climits>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iomanip>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/console.h"
#include "base/utils.h"
#include "base/workers.h"
#include "compression/productquantizer.h"
#include "compression/quantization.h"
#include "compression/quantmatrix.h"
#include "numerics/densematrix.h"
#include "vocabulary/dictionary.h"

namespace velmora {

namespace {

constexpr int kDefaultBucket = 2000000;

// Best score of a search that has scored nothing yet; F1 values are never negative.
constexpr double kUnknownScore = -1.0;
// The timer refreshes the elapsed time (and so the progress line) this often.
constexpr auto kTimerPeriod = std::chrono::milliseconds(500);
// Within a period the timer looks for a stop request or a caught SIGINT at the engine's poll
// interval (base/workers.h), so that an interrupt stops training as promptly as an interrupt
// from R does and a finished search does not wait for the timer.
constexpr auto kTimerPollStep = kPollInterval;
using SignalHandler = void (*)(int);

// Set by the SIGINT handler of a search; read by the timer and the caller's thread. A signal
// handler may only touch lock-free atomics.
std::atomic<bool> interruptSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT flag must be lock-free");

// The handler that was in place before the search; one search at a time.
SignalHandler previousHandler = SIG_DFL;

std::function<void(const AutotuneTrial&)>& trialListener() {
  static std::function<void(const AutotuneTrial&)> listener;
  return listener;
}

// Word or character n-grams with no bucket to hash them into.
bool lacksBuckets(const Args& args) {
  return args.bucket <= 0 && (args.maxn > 0 || args.wordNgrams > 1);
}

void handleInterrupt(int sig) {
  if (sig == SIGINT) {
    interruptSignalled.store(true);
  }
}

template <typename T>
T clampTo(T value, T low, T high) {
  return std::min(std::max(value, low), high);
}

}  // namespace

const char* outcomeName(AutotuneTrial::Outcome outcome) {
  switch (outcome) {
    case AutotuneTrial::Outcome::scored:
      return "scored";
    case AutotuneTrial::Outcome::diverged:
      return "diverged";
    case AutotuneTrial::Outcome::outOfMemory:
      return "out of memory";
    case AutotuneTrial::Outcome::tooLarge:
      return "too large";
    case AutotuneTrial::Outcome::noBuckets:
      return "no buckets";
    case AutotuneTrial::Outcome::stopped:
      return "stopped";
  }
  return "unknown";
}

void setAutotuneTrialListener(std::function<void(const AutotuneTrial&)> listener) {
  trialListener() = std::move(listener);
}

bool lastSearchInterrupted() { return interruptSignalled.load(); }

AutotuneStrategy::AutotuneStrategy(const Args& startArgs, unsigned seed)
    : centerArgs(),
      durationSeconds(startArgs.autotuneDuration),
      generator(seed),
      askCount(0),
      centerMinnIndex(0),
      centerDsubExponent(1),
      centerBucket(kDefaultBucket),
      minnCandidates({0, 2, 3}) {
  updateBest(startArgs);
}

int AutotuneStrategy::getIndex(int value, const std::vector<int>& choices) {
  const auto found = std::find(choices.begin(), choices.end(), value);
  if (found == choices.end()) {
    return 0;
  }
  return static_cast<int>(found - choices.begin());
}

void AutotuneStrategy::updateBest(const Args& args) {
  centerArgs = args;
  centerMinnIndex = getIndex(args.minn, minnCandidates);
  // A dsub of 0 has no logarithm (log2 gives -inf, which no int can hold); treat it as 1.
  centerDsubExponent =
      args.dsub == 0 ? 0 : static_cast<int>(std::log2(static_cast<double>(args.dsub)));
  if (args.bucket != 0) {
    centerBucket = args.bucket;
  }
}

Args AutotuneStrategy::ask(double elapsedSeconds) {
  // A zero budget or a NaN elapsed time would give a NaN spread; both mean the budget is spent.
  double t = elapsedSeconds / static_cast<double>(durationSeconds);
  if (!(t < 1.0)) {
    t = 1.0;
  }

  askCount++;
  if (askCount == 1) {
    // The first trial trains the user's own configuration.
    return centerArgs;
  }

  Args args = centerArgs;

  if (!args.isManual("epoch")) {
    args.epoch = clampTo(getArgGauss(centerArgs.epoch, generator, 2.8, 2.5, t, false), 1, 100);
  }
  if (!args.isManual("lr")) {
    args.lr = clampTo(getArgGauss(centerArgs.lr, generator, 1.9, 1.0, t, false), 0.01, 5.0);
  }
  if (!args.isManual("dim")) {
    args.dim = clampTo(getArgGauss(centerArgs.dim, generator, 1.4, 0.3, t, false), 1, 1000);
  }
  if (!args.isManual("wordNgrams")) {
    args.wordNgrams =
        clampTo(getArgGauss(centerArgs.wordNgrams, generator, 4.3, 2.4, t, true), 1, 5);
  }
  if (!args.isManual("dsub")) {
    const int exponent = getArgGauss(centerDsubExponent, generator, 2.0, 1.0, t, true);
    if (exponent > 4) {
      args.dsub = 16;
    } else if (exponent < 1) {
      args.dsub = 2;
    } else {
      args.dsub = static_cast<size_t>(1) << exponent;
    }
  }
  if (!args.isManual("minn")) {
    const int last = static_cast<int>(minnCandidates.size()) - 1;
    const int index = clampTo(getArgGauss(centerMinnIndex, generator, 4.0, 1.4, t, true), 0, last);
    args.minn = minnCandidates[index];
  }
  if (!args.isManual("maxn")) {
    args.maxn = args.minn != 0 ? args.minn + 3 : 0;
  }
  if (!args.isManual("bucket")) {
    // Buckets hold character and word n-grams; without either they would be wasted rows.
    if (args.wordNgrams > 1 || args.maxn != 0) {
      args.bucket =
          clampTo(getArgGauss(centerBucket, generator, 2.0, 1.5, t, false), 10000, 10000000);
    } else {
      args.bucket = 0;
    }
  }
  if (!args.isManual("loss")) {
    args.loss = loss_name::softmax;
  }

  return args;
}

Autotune::Autotune(const std::shared_ptr<Velmora>& engine)
    : engine(engine),
      elapsed(0.0),
      bestScore(0.0),
      trialCount(0),
      sizeFailures(0),
      running(false),
      strategy(),
      timerThread(),
      timerTicks(0),
      printedTicks(0),
      monitorHookInstalled(false),
      signalHandlerInstalled(false),
      interruptReported(false) {}

Autotune::~Autotune() { stopSearch(); }

bool Autotune::keepTraining(double maxDuration) const {
  return running.load() && elapsed.load() < maxDuration;
}

void Autotune::printInfo(double maxDuration) {
  const double spent = elapsed.load();
  const double progress = std::min(100.0, spent * 100.0 / maxDuration);
  const double best = bestScore.load();
  Rcout << "\r";
  Rcout << std::fixed;
  Rcout << "Progress: " << std::setprecision(1) << std::setw(5) << progress << "%";
  Rcout << " Trials: " << std::setw(4) << trialCount.load();
  Rcout << " Best score: " << std::setprecision(6) << std::setw(9);
  if (best == kUnknownScore) {
    Rcout << "unknown";
  } else {
    Rcout << best;
  }
  const double remaining = std::max(0.0, maxDuration - spent);
  Rcout << " ETA: " << utils::ClockPrint(static_cast<int32_t>(remaining));
  Rcout << std::flush;
}

void Autotune::timer(std::chrono::steady_clock::time_point start, double maxDuration) {
  while (running.load() && elapsed.load() < maxDuration) {
    const auto wake = std::chrono::steady_clock::now() + kTimerPeriod;
    while (running.load()) {
      if (interruptSignalled.load()) {
        abort();
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= wake) {
        break;
      }
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(kTimerPollStep, wake - now));
    }
    elapsed.store(utils::getDuration(start, std::chrono::steady_clock::now()));
    timerTicks.fetch_add(1);
  }
  abort();
}

void Autotune::abort() {
  if (running.exchange(false)) {
    engine->abort();
  }
}

void Autotune::startTimer(const Args& args) {
  const auto start = std::chrono::steady_clock::now();
  const double maxDuration = static_cast<double>(args.autotuneDuration);
  elapsed.store(0.0);
  bestScore.store(kUnknownScore);
  trialCount.store(0);
  timerTicks.store(0);
  printedTicks = 0;
  interruptReported = false;
  interruptSignalled.store(false);
  // Set before the thread exists: its loop runs only while the flag is up.
  running.store(true);
  try {
    timerThread = std::thread([this, start, maxDuration]() { timer(start, maxDuration); });
  } catch (...) {
    running.store(false);
    throw;
  }

  // The engine resets its recorded error whenever a run starts its workers, so a stop request
  // that arrives while a trial is still reading its data or building its matrices would be lost
  // and the trial would run to its end past the budget. The monitor hook runs while the workers
  // are busy and renews the request until it takes effect.
  engine->setMonitorHook([this, maxDuration]() {
    if (!running.load()) {
      engine->abort();
    }
    serviceConsole(maxDuration);
  });
  monitorHookInstalled = true;

  const SignalHandler replaced = std::signal(SIGINT, handleInterrupt);
  if (replaced != SIG_ERR) {
    previousHandler = replaced;
    signalHandlerInstalled = true;
  }
}

void Autotune::restoreSignalHandler() {
  if (signalHandlerInstalled) {
    std::signal(SIGINT, previousHandler);
    signalHandlerInstalled = false;
  }
}

void Autotune::stopSearch() {
  abort();
  if (timerThread.joinable()) {
    timerThread.join();
  }
  if (monitorHookInstalled) {
    // The hook refers to this object, which the engine may outlive.
    engine->setMonitorHook(std::function<void()>());
    monitorHookInstalled = false;
  }
  restoreSignalHandler();
}

void Autotune::serviceConsole(double maxDuration) {
  if (interruptSignalled.load() && !interruptReported) {
    interruptReported = true;
    // A second interrupt goes to whoever handled them before the search.
    restoreSignalHandler();
    Rcout << std::endl << "Aborting autotune..." << std::endl;
    abort();
  }
  const int64_t ticks = timerTicks.load();
  if (ticks != printedTicks) {
    printedTicks = ticks;
    printInfo(maxDuration);
  }
}

double Autotune::getMetricScore(Meter& meter, const metric_name& metric,
                                const std::string& metricLabel) const {
  switch (metric) {
    case metric_name::f1score:
      return meter.f1Score();
    case metric_name::labelf1score: {
      const auto dict = engine->getDictionary();
      const int32_t id = dict->getId(metricLabel);
      // A word of the vocabulary is no label: its score would be NaN in every trial and the
      // search would optimise nothing.
      if (id == -1 || id < dict->nwords()) {
        throw std::runtime_error("Unknown autotune metric label");
      }
      return meter.f1Score(id - dict->nwords());
    }
    default:
      throw std::runtime_error("Unknown metric");
  }
}

void Autotune::printArgs(const Args& args, const Args& autotuneArgs) {
  if (autotuneArgs.verbose < 3) {
    return;
  }
  Rcout << "epoch = " << args.epoch << std::endl;
  Rcout << "lr = " << args.lr << std::endl;
  Rcout << "dim = " << args.dim << std::endl;
  Rcout << "minCount = " << args.minCount << std::endl;
  Rcout << "wordNgrams = " << args.wordNgrams << std::endl;
  Rcout << "minn = " << args.minn << std::endl;
  Rcout << "maxn = " << args.maxn << std::endl;
  Rcout << "bucket = " << args.bucket << std::endl;
  Rcout << "dsub = " << args.dsub << std::endl;
  Rcout << "loss = " << args.lossToString(args.loss) << std::endl;
}

void Autotune::printSkippedArgs(const Args& autotuneArgs) {
  static const char* const kTunedNames[] = {"epoch",  "lr",   "dim",  "wordNgrams", "loss",
                                            "bucket", "minn", "maxn", "dsub"};
  for (const char* name : kTunedNames) {
    if (autotuneArgs.isManual(name)) {
      Rcout << "Warning : " << name << " is manually set to a specific value. "
            << "It will not be automatically optimized." << std::endl;
    }
  }
}

int Autotune::getCutoffForFileSize(bool qout, bool qnorm, int dsub, int64_t fileSize) const {
  return cutoffForFileSize(*engine->getInputMatrix(), *engine->getOutputMatrix(), qout, qnorm, dsub,
                           fileSize);
}

bool Autotune::quantize(Args& args, const Args& autotuneArgs) {
  const int64_t modelSize = autotuneArgs.getAutotuneModelSize();
  if (modelSize == -1) {
    return true;
  }
  const int64_t outputRows = engine->getOutputMatrix()->size(0);
  args.qnorm = true;
  args.qout = outputRows > 255;
  args.retrain = true;
  args.cutoff = static_cast<size_t>(
      getCutoffForFileSize(args.qout, args.qnorm, static_cast<int>(args.dsub), modelSize));
  if (autotuneArgs.verbose >= 3) {
    Rcout << "cutoff = " << args.cutoff << std::endl;
  }
  if (args.cutoff == 256) {
    return false;
  }
  // The estimate leaves out the dictionary's words and the map of kept buckets; the size of the
  // quantized model is therefore measured, and the cutoff lowered while it is too large.
  return engine->quantizeWithinSize(args, modelSize, kSizeAttempts);
}

void Autotune::recordTrial(AutotuneTrial trial) {
  trials.push_back(trial);
  if (trialListener()) {
    trialListener()(trials.back());
  }
}

void Autotune::train(const Args& autotuneArgs) {
  // A search that fails before its timer starts was not interrupted either.
  interruptSignalled.store(false);
  // Every trial reads the validation file again.
  utils::requireRegularFile(autotuneArgs.autotuneValidationFile);
  std::ifstream validationFile(autotuneArgs.autotuneValidationFile);
  if (!validationFile.is_open()) {
    throw std::invalid_argument("Validation file cannot be opened!");
  }
  printSkippedArgs(autotuneArgs);

  const int verbose = autotuneArgs.verbose;
  Args bestArgs(autotuneArgs);
  Args trialArgs(autotuneArgs);
  trialArgs.verbose = 0;
  strategy = std::make_unique<AutotuneStrategy>(trialArgs, autotuneArgs.seed);

  const double maxDuration = static_cast<double>(autotuneArgs.autotuneDuration);
  bool sizeWarningShown = false;
  trials.clear();
  startTimer(autotuneArgs);
  try {
    while (keepTraining(maxDuration)) {
      serviceConsole(maxDuration);
      // An interrupt from R between two trials ends the call as promptly as one during a trial.
      checkInterrupt();
      trialCount.fetch_add(1);
      trialArgs = strategy->ask(elapsed.load());
      if (verbose >= 3) {
        Rcout << "Trial = " << trialCount.load() << std::endl;
      }
      printArgs(trialArgs, autotuneArgs);

      const auto trialStart = std::chrono::steady_clock::now();
      double currentScore = std::numeric_limits<double>::quiet_NaN();
      AutotuneTrial trial;
      trial.number = trialCount.load();
      trial.outcome = AutotuneTrial::Outcome::noBuckets;
      try {
        // The engine refuses n-gram features without buckets. With the bucket count fixed at
        // 0 by the user such a proposal cannot train; it is dropped like a diverging trial.
        if (!lacksBuckets(trialArgs)) {
          trial.outcome = AutotuneTrial::Outcome::tooLarge;
          engine->train(trialArgs);
          if (quantize(trialArgs, autotuneArgs)) {
            Meter meter;
            engine->test(validationFile, autotuneArgs.autotunePredictions, 0.0, meter);
            // Without a single labelled line every trial would score NaN and the search would
            // choose at random.
            if (meter.getLoggedExamples() == 0) {
              throw std::invalid_argument(autotuneArgs.autotuneValidationFile +
                                          " holds no labelled lines to score the trials on.");
            }
            const std::string metricLabel = autotuneArgs.getAutotuneMetricLabel();
            const metric_name metric = autotuneArgs.getAutotuneMetric();
            currentScore = getMetricScore(meter, metric, metricLabel);
            trial.outcome = AutotuneTrial::Outcome::scored;
            const double best = bestScore.load();
            // A NaN score (no correct prediction at all) ranks below every number; compared
            // directly, nothing would ever beat a NaN best.
            const bool improves = best == kUnknownScore || currentScore > best ||
                                  (std::isnan(best) && !std::isnan(currentScore));
            trial.improved = improves;
            if (improves) {
              bestArgs = trialArgs;
              bestScore.store(currentScore);
              strategy->updateBest(bestArgs);
            }
          } else {
            sizeFailures++;
            if (!sizeWarningShown && trialCount.load() > 10 &&
                sizeFailures > trialCount.load() / 2) {
              sizeWarningShown = true;
              Rcout << std::endl
                    << "Warning : requested model size is probably too small. You may want to "
                       "increase `autotune-modelsize`."
                    << std::endl;
            }
          }
        }
      } catch (const DenseMatrix::EncounteredNaNError&) {
        // A diverging trial is dropped; the search goes on.
        trial.outcome = AutotuneTrial::Outcome::diverged;
      } catch (const std::bad_alloc&) {
        // So is a trial asking for more memory than there is.
        trial.outcome = AutotuneTrial::Outcome::outOfMemory;
      } catch (const Velmora::AbortError&) {
        // The budget is spent or the user interrupted: no score for this trial.
        trial.outcome = AutotuneTrial::Outcome::stopped;
      }
      trial.args = trialArgs;
      trial.score = currentScore;
      trial.seconds = utils::getDuration(trialStart, std::chrono::steady_clock::now());
      recordTrial(trial);
      if (trial.outcome == AutotuneTrial::Outcome::stopped) {
        break;
      }

      if (verbose >= 3) {
        if (std::isnan(currentScore)) {
          Rcout << "currentScore = NaN" << std::endl;
        } else {
          Rcout << "currentScore = " << currentScore << std::endl;
        }
        Rcout << "train took = " << utils::getDuration(trialStart, std::chrono::steady_clock::now())
              << std::endl;
      }
    }
  } catch (...) {
    stopSearch();
    throw;
  }
  stopSearch();
  // The last measured time, and an interrupt caught just as the search ended.
  serviceConsole(maxDuration);

  if (bestScore.load() == kUnknownScore) {
    if (sizeWarningShown) {
      throw std::runtime_error(
          "Couldn't fulfil model size constraint: please increase `autotune-modelsize`.");
    }
    throw std::runtime_error(
        "Didn't have enough time to train once: please increase `autotune-duration`.");
  }

  Rcout << std::endl << "Training again with best arguments" << std::endl;
  bestArgs.verbose = verbose;
  if (verbose >= 3) {
    Rcout << "Best selected args = " << 0 << std::endl;
  }
  printArgs(bestArgs, autotuneArgs);
  engine->train(bestArgs);
  // A final model above the limit is no result: the caller then writes no model file.
  if (!quantize(bestArgs, autotuneArgs)) {
    throw std::runtime_error(
        "Couldn't fulfil model size constraint: please increase `autotune-modelsize`.");
  }
}

}  // namespace velmora

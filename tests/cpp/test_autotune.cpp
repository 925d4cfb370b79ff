#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "autotune.h"
#include "base/console.h"
#include "dispatcher.h"
#include "numerics/random.h"
#include "queries/meter.h"
#include "settings/args.h"
#include "test_console.h"
#include "velmora.h"

namespace velmora {
namespace {

const char kTimeMessage[] =
    "Didn't have enough time to train once: please increase `autotune-duration`.";
const char kSizeMessage[] =
    "Couldn't fulfil model size constraint: please increase `autotune-modelsize`.";
const char kSizeWarning[] =
    "Warning : requested model size is probably too small. You may want to increase "
    "`autotune-modelsize`.";

// A directory of its own under the system's temporary folder, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-autotune-XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = buffer.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(static_cast<bool>(out)) << path;
}

// Word pools of the synthetic classification task. Label c borrows half of its words from a, so a
// trained model confuses the two and the per-label F1 values differ.
struct Topic {
  const char* label;
  std::vector<std::string> own;
  std::vector<std::string> borrowed;
};

const std::vector<Topic>& topics() {
  static const std::vector<Topic> all = {
      {"__label__a", {"apple", "banana", "cherry", "grape", "lemon", "melon"}, {}},
      {"__label__b", {"cloud", "rain", "wind", "storm", "snow", "hail"}, {}},
      {"__label__c", {"road", "car", "bus", "bike"}, {"apple", "banana", "cherry", "grape"}},
  };
  return all;
}

// `lines` labelled lines drawn from the topics named in `labels` (indices into topics()).
std::string makeCorpus(uint32_t seed, int lines, const std::vector<int>& labels) {
  Rng rng = makeRng(seed);
  static const std::vector<std::string> shared = {"the", "of", "and", "big", "small", "red"};
  std::ostringstream out;
  for (int i = 0; i < lines; i++) {
    const Topic& topic = topics()[labels[i % labels.size()]];
    out << topic.label;
    for (int w = 0; w < 5; w++) {
      const bool borrow = !topic.borrowed.empty() && uniformInt(rng, 0, 1) == 1;
      const auto& pool = borrow ? topic.borrowed : topic.own;
      out << ' ' << pool[uniformInt(rng, 0, static_cast<int32_t>(pool.size()) - 1)];
    }
    out << ' ' << shared[uniformInt(rng, 0, static_cast<int32_t>(shared.size()) - 1)] << '\n';
  }
  return out.str();
}

// A training and a validation file for the three topics.
struct Corpus {
  ScratchDir dir;
  std::string train = dir.file("train.txt");
  std::string valid = dir.file("valid.txt");
  std::string output = dir.file("model");

  Corpus() {
    writeFile(train, makeCorpus(1, 150, {0, 1, 2}));
    writeFile(valid, makeCorpus(2, 60, {0, 1, 2}));
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

// The record the training command would build from these options (supervised).
Args parsedArgs(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"velmora", "supervised"};
  argv.insert(argv.end(), options.begin(), options.end());
  Args args;
  args.parseArgs(argv);
  return args;
}

// Options of a cheap search over `corpus`: small dimension and bucket count fixed, so that no
// trial builds a large matrix, one worker so that results are repeatable.
std::vector<std::string> searchOptions(const Corpus& corpus, int duration, int verbose) {
  return {"-input",
          corpus.train,
          "-output",
          corpus.output,
          "-autotune-validation",
          corpus.valid,
          "-autotune-duration",
          std::to_string(duration),
          "-dim",
          "10",
          "-wordNgrams",
          "2",
          "-bucket",
          "1000",
          "-thread",
          "1",
          "-verbose",
          std::to_string(verbose)};
}

std::vector<std::string> plus(std::vector<std::string> options,
                              const std::vector<std::string>& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// Installs a counting SIGINT handler for the test's duration, so that a signal meant for the
// search can never end the test process, and so the test can see which handler is in place.
class SentinelHandler {
 public:
  SentinelHandler() {
    calls().store(0);
    previous_ = std::signal(SIGINT, &SentinelHandler::handle);
  }
  ~SentinelHandler() { std::signal(SIGINT, previous_); }

  // True when the sentinel is the installed SIGINT handler (checked without changing it).
  static bool installed() {
    auto current = std::signal(SIGINT, &SentinelHandler::handle);
    return current == &SentinelHandler::handle;
  }
  static std::atomic<int>& calls() {
    static std::atomic<int> count{0};
    return count;
  }

 private:
  static void handle(int) { calls().fetch_add(1); }
  void (*previous_)(int);
};

// Runs `action` on a thread of its own after `delay`; joined on destruction.
class Delayed {
 public:
  Delayed(std::chrono::milliseconds delay, std::function<void()> action)
      : thread_([delay, action]() {
          std::this_thread::sleep_for(delay);
          action();
        }) {}
  ~Delayed() { thread_.join(); }

 private:
  std::thread thread_;
};

struct InterruptReset {
  ~InterruptReset() { test::setInterrupt(false); }
};

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    count++;
  }
  return count;
}

// The values of every "name = value" line of the trial log, in order.
std::vector<std::string> logValues(const std::string& text, const std::string& name) {
  std::vector<std::string> values;
  std::istringstream in(text);
  std::string line;
  const std::string prefix = name + " = ";
  while (std::getline(in, line)) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos) {
      values.push_back(line.substr(at + prefix.size()));
    }
  }
  return values;
}

// ---------------------------------------------------------------------------------------------

class AutotuneCutoffTest : public ::testing::Test {
 protected:
  // An engine whose output matrix has `labels` rows and whose matrices have `dim` columns.
  static std::shared_ptr<Velmora> trainedEngine(int labels, int dim) {
    ScratchDir dir;
    std::ostringstream corpus;
    for (int i = 0; i < labels; i++) {
      corpus << "__label__l" << i << " word" << (i % 7) << " other" << (i % 3) << '\n';
    }
    writeFile(dir.file("train.txt"), corpus.str());
    auto engine = std::make_shared<Velmora>();
    engine->train(
        parsedArgs({"-input", dir.file("train.txt"), "-output", dir.file("m"), "-dim",
                    std::to_string(dim), "-epoch", "1", "-thread", "1", "-verbose", "0"}));
    return engine;
  }
};

TEST_F(AutotuneCutoffTest, WorkedValuesAndLargeLimits) {
  auto tenLabels = trainedEngine(10, 100);
  auto manyLabels = trainedEngine(300, 100);
  ASSERT_EQ(tenLabels->getOutputMatrix()->size(0), 10);
  ASSERT_EQ(manyLabels->getOutputMatrix()->size(0), 300);

  struct Case {
    const char* name;
    std::shared_ptr<Velmora> engine;
    bool qout;
    bool qnorm;
    int dsub;
    int64_t fileSize;
    int expected;
  };
  const Case cases[] = {
      {"10 labels, 1000000 bytes", tenLabels, false, true, 2, 1000000, 14647},
      {"300 labels with qout", manyLabels, true, true, 2, 1000000, 12782},
      {"quotient 220 does not fit", tenLabels, false, true, 2, 120000, 256},
      // Without the norm byte the divisor is 60: 893477 / 60.
      {"no qnorm", tenLabels, false, false, 2, 1000000, 14891},
      // 100 columns in sub-vectors of 8 make 13: (1000000 - 107 - 102400 - 4016) / 24.
      {"dsub 8", tenLabels, false, true, 8, 1000000, 37228},
      // Limits beyond 32 bits: (3000000000 - 106523) / 61.
      {"3G", tenLabels, false, true, 2, 3000000000LL, 49178581},
      {"limit below the fixed overhead", tenLabels, false, true, 2, 1000, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Autotune autotune(c.engine);
    EXPECT_EQ(autotune.getCutoffForFileSize(c.qout, c.qnorm, c.dsub, c.fileSize), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(AutotuneScoreTest, LabelMetricIsThatLabelsF1) {
  Corpus corpus;
  auto engine = std::make_shared<Velmora>();
  engine->train(parsedArgs({"-input", corpus.train, "-output", corpus.output, "-dim", "10",
                            "-epoch", "5", "-thread", "1", "-verbose", "0"}));
  std::ifstream valid(corpus.valid);
  Meter meter;
  engine->test(valid, 1, 0.0f, meter);
  ASSERT_GT(meter.getLoggedExamples(), 0u);

  Autotune autotune(engine);
  const auto dict = engine->getDictionary();
  std::vector<double> labelScores;
  for (const Topic& topic : topics()) {
    SCOPED_TRACE(topic.label);
    const int32_t index = dict->getId(topic.label) - dict->nwords();
    const double score = autotune.getMetricScore(meter, metric_name::labelf1score, topic.label);
    EXPECT_EQ(score, meter.f1Score(index));
    labelScores.push_back(score);
  }
  EXPECT_EQ(autotune.getMetricScore(meter, metric_name::f1score, ""), meter.f1Score());
  // The fixture only tells the metrics apart if the labels score differently.
  EXPECT_NE(labelScores[0], labelScores[1]);

  struct Bad {
    const char* label;
  };
  const Bad unknown[] = {{"__label__zzz"}, {"a"}, {""}, {"apple"}};
  for (const Bad& b : unknown) {
    SCOPED_TRACE(b.label);
    try {
      autotune.getMetricScore(meter, metric_name::labelf1score, b.label);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unknown autotune metric label");
    }
  }
}

TEST(AutotuneScoreTest, SearchScoresTrialsWithTheChosenLabel) {
  Corpus corpus;
  // The first trial trains the user's own arguments, so a separate run with the same single worker
  // and seed reproduces its model exactly.
  const auto options = plus(searchOptions(corpus, 2, 3), {"-autotune-metric", "f1:__label__c"});
  Args args = parsedArgs(options);

  Args plain = args;
  plain.verbose = 0;
  auto reference = std::make_shared<Velmora>();
  reference->train(plain);
  std::ifstream valid(corpus.valid);
  Meter meter;
  reference->test(valid, 1, 0.0f, meter);
  const auto dict = reference->getDictionary();
  const double labelScore = meter.f1Score(dict->getId("__label__c") - dict->nwords());
  ASSERT_GT(std::fabs(labelScore - meter.f1Score()), 1e-3) << "fixture cannot tell them apart";

  test::clearConsole();
  Autotune autotune(std::make_shared<Velmora>());
  autotune.train(args);
  const auto scores = logValues(test::consoleText(), "currentScore");
  ASSERT_FALSE(scores.empty());
  EXPECT_NEAR(std::stod(scores[0]), labelScore, 1e-6);
  EXPECT_GE(autotune.getBestScore(), labelScore);
}

// ---------------------------------------------------------------------------------------------

// Searches that end in an error. Each must stop its timer, remove its monitor hook and put the
// previous SIGINT handler back before the error reaches the caller.
TEST(AutotuneSearchTest, FailingSearchesReportTheirErrorAndCleanUp) {
  Corpus corpus;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string validation;  // empty: the corpus's own
    std::string message;
  };
  // An empty file (or /dev/null) would leave every trial without a score.
  std::ofstream(corpus.file("empty.txt")).close();
  const Case cases[] = {
      {"no time at all", {"-autotune-duration", "0"}, "", kTimeMessage},
      {"empty validation file",
       {},
       "empty.txt",
       corpus.file("empty.txt") + " holds no labelled lines to score the trials on."},
      // One worker needs far longer than a second for this many epochs.
      {"budget shorter than one training",
       {"-autotune-duration", "1", "-epoch", "2000000"},
       "",
       kTimeMessage},
      {"metric label not in the dictionary",
       {"-autotune-metric", "f1:__label__zzz"},
       "",
       "Unknown autotune metric label"},
      {"missing validation file", {}, "missing.txt", "Validation file cannot be opened!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentinelHandler sentinel;
    auto options = plus(searchOptions(corpus, 1, 2), c.extra);
    Args args = parsedArgs(options);
    if (!c.validation.empty()) {
      args.autotuneValidationFile = corpus.file(c.validation);
    }
    auto engine = std::make_shared<Velmora>();
    Autotune autotune(engine);
    test::clearConsole();
    try {
      autotune.train(args);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    const std::string console = test::consoleText();
    EXPECT_EQ(console.find("Training again with best arguments"), std::string::npos);
    EXPECT_TRUE(SentinelHandler::installed());

    // A hook left behind would see a stopped search and abort this plain run.
    Args plain = parsedArgs({"-input", corpus.train, "-output", corpus.output, "-dim", "10",
                             "-epoch", "3000", "-thread", "1", "-verbose", "0"});
    EXPECT_NO_THROW(engine->train(plain));
  }
}

TEST(AutotuneSearchTest, ProgressLineWhileTheOnlyTrialRuns) {
  Corpus corpus;
  SentinelHandler sentinel;
  // Three seconds, so that the trial still trains for a while after reading its data on a
  // loaded machine under the sanitizers.
  Args args = parsedArgs(plus(searchOptions(corpus, 3, 2), {"-epoch", "2000000"}));
  Autotune autotune(std::make_shared<Velmora>());
  test::clearConsole();
  EXPECT_THROW(autotune.train(args), std::runtime_error);
  const std::string console = test::consoleText();
  EXPECT_NE(console.find("Warning : epoch is manually set to a specific value. It will not be "
                         "automatically optimized.\n"),
            std::string::npos);
  // Written by the caller's thread while the trial trains: the timer itself never prints.
  const std::regex line(
      "\rProgress:  [ 0-9][0-9]\\.[0-9]% Trials:    1 Best score:   unknown ETA:   0h 0m[ "
      "0-9]{2}s");
  EXPECT_TRUE(std::regex_search(console, line)) << console;
  EXPECT_NE(console.find("Progress: 100.0% Trials:    1 Best score:   unknown ETA:   0h 0m 0s"),
            std::string::npos)
      << console;
  EXPECT_EQ(autotune.getTrialCount(), 1);
}

// A stop request that arrives while a trial is still preparing (here: blocked reading its
// pretrained vectors from a pipe until well after the budget) must still stop that trial once its
// workers run.
TEST(AutotuneSearchTest, BudgetEndingWhileATrialPreparesStillStopsIt) {
  Corpus corpus;
  const std::string pipe = corpus.file("vectors.vec");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string vectors = "1 10\nzebra";
  for (int i = 0; i < 10; i++) {
    vectors += " 0.01";
  }
  vectors += "\n";

  std::atomic<bool> stop{false};
  const auto serveFrom = std::chrono::steady_clock::now() + std::chrono::milliseconds(1600);
  // Serves every reader of the pipe from `serveFrom` on, one at a time, until stopped.
  std::thread writer([&]() {
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (std::chrono::steady_clock::now() < serveFrom) {
        continue;
      }
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) {
        continue;
      }
      fcntl(fd, F_SETFL, 0);
      const ssize_t written = ::write(fd, vectors.data(), vectors.size());
      EXPECT_EQ(written, static_cast<ssize_t>(vectors.size()));
      ::close(fd);
      // Let the reader finish and close before another one can be served.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });

  SentinelHandler sentinel;
  Args args = parsedArgs(
      plus(searchOptions(corpus, 1, 0), {"-epoch", "200000", "-pretrainedVectors", pipe}));
  Autotune autotune(std::make_shared<Velmora>());
  try {
    autotune.train(args);
    ADD_FAILURE() << "the trial ran to its end past the budget";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kTimeMessage);
  }
  stop.store(true);
  writer.join();
}

TEST(AutotuneSearchTest, TrialLogOnlyAtVerbosityThree) {
  Corpus corpus;
  struct Case {
    int verbose;
    bool log;
  };
  const Case cases[] = {{2, false}, {3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verbose);
    SentinelHandler sentinel;
    auto engine = std::make_shared<Velmora>();
    Autotune autotune(engine);
    test::clearConsole();
    autotune.train(parsedArgs(searchOptions(corpus, 2, c.verbose)));
    const std::string console = test::consoleText();

    // Written at every verbosity.
    EXPECT_EQ(countOf(console, "\nTraining again with best arguments\n"), 1);
    EXPECT_NE(console.find("Progress: 100.0% Trials: "), std::string::npos);
    EXPECT_EQ(countOf(console,
                      "Warning : dim is manually set to a specific value. It will not be "
                      "automatically optimized.\n"),
              1);
    EXPECT_EQ(console.find("Warning : lr"), std::string::npos);
    EXPECT_EQ(console.find("cutoff = "), std::string::npos);

    const int trials = autotune.getTrialCount();
    EXPECT_GE(trials, 1);
    const auto trialLines = logValues(console, "Trial");
    const auto epochs = logValues(console, "epoch");
    if (c.log) {
      ASSERT_EQ(trialLines.size(), static_cast<size_t>(trials));
      EXPECT_EQ(trialLines.front(), "1");
      // One argument list per trial and one for the final training.
      EXPECT_EQ(epochs.size(), static_cast<size_t>(trials + 1));
      EXPECT_EQ(logValues(console, "loss").back(), "softmax");
      EXPECT_EQ(countOf(console, "\nBest selected args = 0\n"), 1);
      // Every trial but one cut short by the budget reports its score and duration.
      const size_t scored = logValues(console, "currentScore").size();
      EXPECT_GE(scored + 1, static_cast<size_t>(trials));
      EXPECT_EQ(logValues(console, "train took").size(), scored);
    } else {
      EXPECT_TRUE(trialLines.empty());
      EXPECT_TRUE(epochs.empty());
      EXPECT_EQ(console.find("currentScore"), std::string::npos);
      EXPECT_EQ(console.find("Best selected args"), std::string::npos);
    }
    // The engine holds the final model, trained with the best score's arguments.
    EXPECT_FALSE(std::isnan(autotune.getBestScore()));
    EXPECT_GT(autotune.getBestScore(), 0.0);
    EXPECT_EQ(engine->getArgs().verbose, c.verbose);
    EXPECT_TRUE(SentinelHandler::installed());
  }
}

// The first trial trains nothing (no epoch), so every validation line gets the one label that wins
// the tie of an untrained model, and the validation file holds only the other label: no correct
// prediction, an F1 of NaN. A later trial that learns anything must replace it.
TEST(AutotuneSearchTest, FirstScoreNaNIsReplacedByALaterNumber) {
  ScratchDir dir;
  const std::string train = dir.file("train.txt");
  writeFile(train, makeCorpus(3, 120, {0, 1}));

  Args args = parsedArgs({"-input", train, "-output", dir.file("m"), "-dim", "10", "-wordNgrams",
                          "2", "-bucket", "1000", "-epoch", "0", "-thread", "1", "-verbose", "0",
                          "-autotune-duration", "4"});
  // Not a user choice, so later trials may change it.
  args.manualArgs.erase("epoch");

  auto untrained = std::make_shared<Velmora>();
  untrained->train(args);
  std::istringstream probe("apple cloud\n");
  std::vector<std::pair<real, std::string>> predictions;
  untrained->predictLine(probe, predictions, 1, 0.0f);
  ASSERT_EQ(predictions.size(), 1u);
  const int other = predictions[0].second == topics()[0].label ? 1 : 0;
  args.autotuneValidationFile = dir.file("valid.txt");
  writeFile(args.autotuneValidationFile, makeCorpus(4, 40, {other}));

  SentinelHandler sentinel;
  auto engine = std::make_shared<Velmora>();
  Autotune autotune(engine);
  autotune.train(args);
  ASSERT_GT(autotune.getTrialCount(), 1);
  EXPECT_FALSE(std::isnan(autotune.getBestScore()));
  EXPECT_GT(autotune.getBestScore(), 0.0);
  EXPECT_GE(engine->getArgs().epoch, 1);
}

// With the bucket count fixed at 0, proposals with word or character n-grams cannot train; they
// are dropped and the search goes on with the others.
TEST(AutotuneSearchTest, ProposalsNeedingBucketsAreDroppedWhenBucketsAreFixedAtZero) {
  Corpus corpus;
  SentinelHandler sentinel;
  auto options = searchOptions(corpus, 4, 3);
  options.insert(options.end(), {"-wordNgrams", "1", "-bucket", "0"});
  Args args = parsedArgs(options);
  args.manualArgs.erase("wordNgrams");
  Autotune autotune(std::make_shared<Velmora>());
  test::clearConsole();
  ASSERT_NO_THROW(autotune.train(args));
  const std::string console = test::consoleText();
  const auto wordNgrams = logValues(console, "wordNgrams");
  const auto maxn = logValues(console, "maxn");
  const auto scores = logValues(console, "currentScore");
  int dropped = 0;
  for (size_t i = 0; i < scores.size(); i++) {
    SCOPED_TRACE(i);
    if (wordNgrams[i] != "1" || maxn[i] != "0") {
      EXPECT_EQ(scores[i], "NaN");
      dropped++;
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GT(autotune.getBestScore(), 0.0);
}

TEST(AutotuneSearchTest, SizeFailuresWarnOnceThenFail) {
  Corpus corpus;
  SentinelHandler sentinel;
  // 10000 bytes cannot even hold the quantizer's tables: every trial fails the limit at once. A
  // trial takes a fraction of a second, but how many fit in the budget depends on the machine's
  // load (and on a sanitizer's build): a few failed trials are enough to show one warning.
  Args args = parsedArgs(plus(searchOptions(corpus, 10, 3), {"-autotune-modelsize", "10K"}));
  Autotune autotune(std::make_shared<Velmora>());
  test::clearConsole();
  try {
    autotune.train(args);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kSizeMessage);
  }
  const std::string console = test::consoleText();
  ASSERT_GE(autotune.getTrialCount(), 3);
  EXPECT_EQ(countOf(console, std::string("\n") + kSizeWarning + "\n"), 1);
  EXPECT_GE(autotune.getSizeFailures(), autotune.getTrialCount() - 1);
  const auto cutoffs = logValues(console, "cutoff");
  ASSERT_FALSE(cutoffs.empty());
  for (const auto& cutoff : cutoffs) {
    EXPECT_EQ(cutoff, "256");
  }
  for (const auto& score : logValues(console, "currentScore")) {
    EXPECT_EQ(score, "NaN");
  }
}

// ---------------------------------------------------------------------------------------------

TEST(AutotuneSearchTest, EveryTrialIsRecordedAndReported) {
  Corpus corpus;
  SentinelHandler sentinel;
  auto engine = std::make_shared<Velmora>();
  Autotune autotune(engine);
  std::vector<AutotuneTrial> heard;
  setAutotuneTrialListener([&heard](const AutotuneTrial& trial) { heard.push_back(trial); });
  struct ListenerReset {
    ~ListenerReset() { setAutotuneTrialListener(nullptr); }
  } reset;
  const Args start = parsedArgs(searchOptions(corpus, 2, 0));
  autotune.train(start);

  const std::vector<AutotuneTrial>& trials = autotune.getTrials();
  ASSERT_EQ(trials.size(), static_cast<size_t>(autotune.getTrialCount()));
  ASSERT_EQ(heard.size(), trials.size());
  const AutotuneTrial* best = nullptr;
  for (size_t i = 0; i < trials.size(); i++) {
    SCOPED_TRACE(i);
    const AutotuneTrial& trial = trials[i];
    EXPECT_EQ(trial.number, static_cast<int>(i) + 1);
    EXPECT_EQ(heard[i].number, trial.number);
    EXPECT_EQ(heard[i].args.lr, trial.args.lr);
    // Arguments the user set stay as they are in every trial.
    EXPECT_EQ(trial.args.dim, 10);
    EXPECT_EQ(trial.args.bucket, 1000);
    EXPECT_GE(trial.seconds, 0.0);
    if (trial.outcome != AutotuneTrial::Outcome::scored) {
      EXPECT_TRUE(std::isnan(trial.score));
      EXPECT_FALSE(trial.improved);
    }
    // Only the last trial can be cut short by the budget.
    if (i + 1 < trials.size()) {
      EXPECT_NE(trial.outcome, AutotuneTrial::Outcome::stopped);
    }
    if (trial.improved) {
      if (best != nullptr && !std::isnan(best->score)) {
        EXPECT_GT(trial.score, best->score);
      }
      best = &trial;
    }
  }
  // The first trial trains the user's own configuration.
  EXPECT_EQ(trials.front().args.epoch, start.epoch);
  EXPECT_EQ(trials.front().args.lr, start.lr);
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->score, autotune.getBestScore());
  // The final model is trained with the best trial's arguments.
  EXPECT_EQ(engine->getArgs().epoch, best->args.epoch);
  EXPECT_EQ(engine->getArgs().lr, best->args.lr);
  EXPECT_EQ(engine->getArgs().wordNgrams, best->args.wordNgrams);
  EXPECT_STREQ(outcomeName(AutotuneTrial::Outcome::tooLarge), "too large");
}

TEST(AutotuneInterruptTest, SigintEndsTheSearchAndKeepsTheBest) {
  Corpus corpus;
  SentinelHandler sentinel;
  auto engine = std::make_shared<Velmora>();
  Autotune autotune(engine);
  test::clearConsole();
  {
    Delayed interrupt(std::chrono::milliseconds(1000), []() { std::raise(SIGINT); });
    autotune.train(parsedArgs(searchOptions(corpus, 60, 2)));
  }
  const std::string console = test::consoleText();
  EXPECT_EQ(countOf(console, "\nAborting autotune...\n"), 1);
  EXPECT_NE(console.find("\nTraining again with best arguments\n"), std::string::npos);
  EXPECT_LT(console.find("Aborting autotune..."), console.find("Training again"));
  // The signal reached the search's handler, not the one in place before it.
  EXPECT_EQ(SentinelHandler::calls().load(), 0);
  EXPECT_TRUE(SentinelHandler::installed());
  EXPECT_GT(autotune.getBestScore(), 0.0);
  EXPECT_EQ(engine->getArgs().verbose, 2);
}

TEST(AutotuneInterruptTest, UserInterruptFromREndsTheWholeCall) {
  Corpus corpus;
  SentinelHandler sentinel;
  InterruptReset reset;
  auto engine = std::make_shared<Velmora>();
  Autotune autotune(engine);
  test::clearConsole();
  {
    Delayed interrupt(std::chrono::milliseconds(1000), []() { test::setInterrupt(true); });
    EXPECT_THROW(autotune.train(parsedArgs(searchOptions(corpus, 60, 2))), UserInterrupt);
  }
  test::setInterrupt(false);
  EXPECT_EQ(test::consoleText().find("Training again"), std::string::npos);
  EXPECT_TRUE(SentinelHandler::installed());
  Args plain = parsedArgs({"-input", corpus.train, "-output", corpus.output, "-dim", "10", "-epoch",
                           "3000", "-thread", "1", "-verbose", "0"});
  EXPECT_NO_THROW(engine->train(plain));
}

// ---------------------------------------------------------------------------------------------

// The size estimate counts the rows a model keeps but not the words of its dictionary: with
// hundreds of long words it undershoots, and only measuring the quantized model keeps the limit.
// Each trial quantizes and may quantize again, so the budget leaves room for a loaded machine
// (and the sanitizers) to finish one.
TEST(AutotuneCommandTest, TheWrittenModelNeverExceedsItsSizeLimit) {
  Corpus corpus;
  std::vector<std::string> longWords;
  for (int i = 0; i < 600; i++) {
    longWords.push_back("w" + std::to_string(i) + std::string(60, static_cast<char>('a' + i % 26)));
  }
  for (const std::string& file : {corpus.train, corpus.valid}) {
    std::istringstream lines(makeCorpus(file == corpus.train ? 1 : 2, 1200, {0, 1, 2}));
    std::ostringstream out;
    std::string line;
    for (int i = 0; std::getline(lines, line); i++) {
      out << line << ' ' << longWords[static_cast<size_t>(i) % longWords.size()] << '\n';
    }
    writeFile(file, out.str());
  }
  SentinelHandler sentinel;
  std::vector<std::string> words = {"velmora", "supervised"};
  for (const auto& o :
       plus(searchOptions(corpus, 30, 0), {"-bucket", "20000", "-autotune-modelsize", "100K"})) {
    words.push_back(o);
  }
  std::vector<char*> argv;
  for (auto& w : words) {
    argv.push_back(&w[0]);
  }
  ASSERT_EQ(main_velmorar(static_cast<int>(argv.size()), argv.data()), 0);
  const std::string model = corpus.output + ".vqz";
  ASSERT_TRUE(std::filesystem::exists(model));
  EXPECT_LE(std::filesystem::file_size(model), 100000u);
}

// The training command with autotuning on, through the command function the dispatcher calls.
TEST(AutotuneCommandTest, WritesTheModelFileItsSizeLimitCallsFor) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* modelFile;
    const char* absentFile;
    int64_t limit;  // -1: none
  };
  const Case cases[] = {
      {"no size limit", {}, "model.bin", "model.vqz", -1},
      // Enough buckets that the dense model would not fit: trials prune and retrain.
      {"size limit",
       {"-bucket", "20000", "-autotune-modelsize", "100K"},
       "model.vqz",
       "model.bin",
       100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Corpus corpus;
    SentinelHandler sentinel;
    std::vector<std::string> words = {"velmora", "supervised"};
    for (const auto& o : plus(searchOptions(corpus, 2, 0), c.extra)) {
      words.push_back(o);
    }
    std::vector<char*> argv;
    for (auto& w : words) {
      argv.push_back(&w[0]);
    }
    ASSERT_EQ(main_velmorar(static_cast<int>(argv.size()), argv.data()), 0);
    const std::string model = corpus.file(c.modelFile);
    ASSERT_TRUE(std::filesystem::exists(model));
    EXPECT_FALSE(std::filesystem::exists(corpus.file(c.absentFile)));
    EXPECT_TRUE(std::filesystem::exists(corpus.output + ".vec"));

    Velmora loaded;
    loaded.loadModel(model);
    EXPECT_EQ(loaded.isQuant(), c.limit != -1);
    if (c.limit != -1) {
      EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(model)), c.limit);
    }
    std::ifstream valid(corpus.valid);
    const auto result = loaded.test(valid, 1, 0.0f);
    EXPECT_GT(std::get<0>(result), 0);
    EXPECT_GT(std::get<1>(result), 0.5);
  }
}

}  // namespace
}  // namespace velmora

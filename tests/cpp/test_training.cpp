/*
 * Trains small models end to end on generated corpora and checks repeatability, matrix shapes,
 * learned answers, console output, and how runs stop or are refused. The fixture writes a labelled
 * and a plain corpus for every test, and the cases turn those paths into arguments, train an
 * engine and read back its matrices, its answers or the captured console text. The captured
 * console and the interrupt flag live outside the fixture, so they are reset around each test.
 * Endless runs are ended through the monitor hook, which the engine calls while its workers train.
 * Two further tests squeeze the process's address space so that threads cannot be started.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/utils.h"
#include "engine_fixtures.h"
#include "numerics/densematrix.h"
#include "test_console.h"
#include "velmora.h"

namespace velmora {
namespace {

using fixtures::separableCorpus;
using fixtures::supervisedArgs;
using fixtures::TempDir;
using fixtures::topLabel;
using fixtures::unsupervisedArgs;
using fixtures::values;
using fixtures::writeFile;

// The first token of each line (its label) and the rest of it.
std::vector<std::pair<std::string, std::string>> labelledLines(const std::string& corpus) {
  std::vector<std::pair<std::string, std::string>> result;
  std::istringstream in(corpus);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    // A line without a space would give the whole line twice: find returns npos, so substr(0,
    // npos) takes everything, and npos + 1 wraps to 0. The corpora used here need a label, one
    // space and then the text.
    result.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return result;
}

// One training configuration. The fields not listed here come from the fixture's default
// arguments; name only labels failures.
struct RunCase {
  const char* name;
  model_name model;
  loss_name loss;
  int maxn;
  int wordNgrams;
};

// Picks the corpus by model kind, then derives the dependent options. Hash buckets are given only
// when character n-grams or word n-grams need them: {maxn 3, wordNgrams 1} gives minn 2 and bucket
// 1000, {0, 2} gives minn 0 and bucket 1000, and {0, 1} gives bucket 0, so the input matrix then
// holds word rows alone.
Args argsFor(const RunCase& c, const std::string& supervisedInput, const std::string& plainInput) {
  Args a = c.model == model_name::sup ? supervisedArgs(supervisedInput)
                                      : unsupervisedArgs(plainInput, c.model);
  a.loss = c.loss;
  a.maxn = c.maxn;
  a.minn = c.maxn > 0 ? 2 : 0;
  a.wordNgrams = c.wordNgrams;
  a.bucket = (c.maxn > 0 || c.wordNgrams > 1) ? 1000 : 0;
  return a;
}

// Covers the three model kinds, and the four losses on the supervised one, with and without
// buckets. The tests that loop over this table rely on that mix to reach both matrix layouts.
const RunCase kRunCases[] = {
    {"sup-softmax", model_name::sup, loss_name::softmax, 0, 1},
    {"sup-hs-bigrams", model_name::sup, loss_name::hs, 0, 2},
    {"sup-ns-subwords", model_name::sup, loss_name::ns, 3, 1},
    {"sup-ova", model_name::sup, loss_name::ova, 0, 1},
    {"skipgram-ns", model_name::sg, loss_name::ns, 4, 1},
    {"skipgram-hs", model_name::sg, loss_name::hs, 0, 1},
    {"cbow-ns", model_name::cbow, loss_name::ns, 4, 1},
    {"cbow-softmax", model_name::cbow, loss_name::softmax, 0, 1},
};

// Gives each test its own directory and both corpora. The interrupt flag is cleared before and
// after, since a test that raises it and fails early would otherwise interrupt the next one.
class TrainingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clearConsole();
    test::setInterrupt(false);
    labelled = dir.file("labelled.txt");
    plain = dir.file("plain.txt");
    writeFile(labelled, separableCorpus());
    writeFile(plain, fixtures::plainCorpus());
  }
  void TearDown() override { test::setInterrupt(false); }

  TempDir dir;
  std::string labelled;
  std::string plain;
};

TEST_F(TrainingTest, SingleThreadedRunsWithOneSeedAreIdentical) {
  for (const RunCase& c : kRunCases) {
    SCOPED_TRACE(c.name);
    const Args a = argsFor(c, labelled, plain);
    Velmora first;
    Velmora second;
    first.train(a);
    second.train(a);
    // Exact equality of floats is intended: with the same seed and a single worker, updates happen
    // in the same order, so even rounding must agree.
    EXPECT_EQ(values(*first.getInputMatrix()), values(*second.getInputMatrix()));
    EXPECT_EQ(values(*first.getOutputMatrix()), values(*second.getOutputMatrix()));
    // Training moved the output rows away from their zero start...
    const std::vector<real> output = values(*first.getOutputMatrix());
    // The number of zeros equals the size only if every value is still zero, so one changed value
    // is enough to pass.
    EXPECT_NE(std::count(output.begin(), output.end(), 0.0f), static_cast<long>(output.size()));
    // ...and the seed matters.
    Args reseeded = a;
    reseeded.seed = a.seed + 1;
    Velmora third;
    third.train(reseeded);
    EXPECT_NE(values(*first.getInputMatrix()), values(*third.getInputMatrix()));
  }
}

TEST_F(TrainingTest, MatricesHaveTheShapesOfTheVocabulary) {
  for (const RunCase& c : kRunCases) {
    SCOPED_TRACE(c.name);
    const Args a = argsFor(c, labelled, plain);
    Velmora engine;
    engine.train(a);
    const auto dict = engine.getDictionary();
    // Buckets follow the words as extra input rows; with bucket 0 the matrix has exactly one row
    // per word.
    EXPECT_EQ(engine.getInputMatrix()->rows(), dict->nwords() + a.bucket);
    EXPECT_EQ(engine.getInputMatrix()->cols(), 10);
    // Output rows are the things predicted: labels for a classifier, words for the other two
    // models.
    EXPECT_EQ(engine.getOutputMatrix()->rows(),
              c.model == model_name::sup ? dict->nlabels() : dict->nwords());
    EXPECT_FALSE(engine.isQuant());
  }
}

TEST_F(TrainingTest, SupervisedModelsLearnASeparableFixture) {
  const loss_name losses[] = {loss_name::softmax, loss_name::hs, loss_name::ns, loss_name::ova};
  for (loss_name loss : losses) {
    for (int threads : {1, 3}) {
      // Packs both loop variables into one number for the failure trace: the last digit is the
      // thread count, 1 or 3, and the digits before it are the loss's enumerator value.
      SCOPED_TRACE(static_cast<int>(loss) * 10 + threads);
      Args a = supervisedArgs(labelled);
      a.loss = loss;
      a.thread = threads;
      Velmora trained;
      trained.train(a);
      const std::string modelFile = dir.file("separable.bin");
      trained.saveModel(modelFile);

      // The answers are asked of a fresh engine that has only read the file, so this also covers
      // saving and loading for each loss. The file is overwritten on every round.
      Velmora loaded;
      loaded.loadModel(modelFile);
      for (const auto& [label, text] : labelledLines(separableCorpus(1))) {
        EXPECT_EQ(topLabel(loaded, text), label) << text;
      }
    }
  }
}

TEST_F(TrainingTest, CbowOnSeveralThreadsKeepsWhatEveryThreadLearned) {
  // On several threads CBOW trains thread copies of its most written rows (here every row the
  // words use: the fixture has far fewer than the copies' limit) and merges them into the
  // model. A lost merge would leave rows at their start; the words' rows all train.
  const RunCase c{"cbow-ns", model_name::cbow, loss_name::ns, 4, 1};
  Args a = argsFor(c, labelled, plain);
  a.thread = 4;
  Velmora engine;
  engine.train(a);
  // A compact model's dense form is made on request: the pointer keeps it.
  const std::shared_ptr<const DenseMatrix> trained = engine.getInputMatrix();
  DenseMatrix start(trained->rows(), a.dim);
  // Rebuilds the random start instead of capturing it: the same bound, thread count and seed give
  // the same fill, which the epoch-zero test below confirms against a real engine.
  start.uniform(static_cast<real>(1.0 / a.dim), a.thread, a.seed);
  const auto dict = engine.getDictionary();
  // Guards the loop below, which would pass without checking anything on an empty dictionary.
  ASSERT_GT(dict->nwords(), 10);
  for (int32_t w = 0; w < dict->nwords(); w++) {
    for (const int32_t id : dict->getSubwords(w)) {
      // The ids index rows of the input matrix, for words and for buckets alike. Widening before
      // the multiplication keeps the offset from overflowing 32 bits in a large matrix.
      const real* row = trained->data() + static_cast<int64_t>(id) * a.dim;
      const real* first = start.data() + static_cast<int64_t>(id) * a.dim;
      // One differing value in the row is enough; only a row equal to its start in every column
      // counts as lost.
      EXPECT_FALSE(std::equal(row, row + a.dim, first)) << dict->getWord(w) << ", row " << id;
    }
  }
}

TEST_F(TrainingTest, EpochZeroSpendsNoTokensButFinishes) {
  Args a = supervisedArgs(labelled);
  a.epoch = 0;
  a.verbose = 1;
  Velmora engine;
  engine.train(a);
  const std::vector<real> output = values(*engine.getOutputMatrix());
  // Output rows start at zero and no example was trained, so all of them must still be zero.
  EXPECT_EQ(std::count(output.begin(), output.end(), 0.0f), static_cast<long>(output.size()));

  // The input matrix is still exactly its random start.
  DenseMatrix start(engine.getInputMatrix()->rows(), a.dim);
  start.uniform(static_cast<real>(1.0 / a.dim), a.thread, a.seed);
  EXPECT_EQ(values(*engine.getInputMatrix()), values(start));

  const std::string text = test::consoleText();
  // The first and last match coincide when there is at most one progress line. They are also
  // equal, both npos, when there is none, so the next check is needed to show that the line
  // exists.
  EXPECT_EQ(text.find("Progress: "), text.rfind("Progress: ")) << "only the final line";
  EXPECT_NE(text.find("\rProgress: 100.0% words/sec/thread: "), std::string::npos) << text;
  // No example was seen: the average is shown as 0, never as a "nan" no reader can parse.
  EXPECT_NE(text.find(" avg.loss:  0.000000 ETA:"), std::string::npos) << text;
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
}

TEST_F(TrainingTest, VerbosityGovernsTheProgressOutput) {
  Args a = supervisedArgs(labelled);
  // Describes the line printed at the end of a run: the rate has decayed to zero and no time
  // remains. The padded fields accept any speed and loss, since those vary between machines, and
  // the closing newline must be the last thing written.
  const std::regex finalLine(
      "\rProgress: 100\\.0% words/sec/thread: [ 0-9]{6,}[0-9] lr:  0\\.000000 avg\\.loss: "
      "[ 0-9.]{8}[0-9] ETA:   0h 0m 0s\n$");

  a.verbose = 0;
  {
    Velmora engine;
    test::clearConsole();
    engine.train(a);
    EXPECT_EQ(test::consoleText(), "");
  }
  a.verbose = 1;
  {
    Velmora engine;
    test::clearConsole();
    engine.train(a);
    const std::string text = test::consoleText();
    EXPECT_EQ(text.find("Progress: "), text.rfind("Progress: "));
    EXPECT_TRUE(std::regex_search(text, finalLine)) << text;
    EXPECT_NE(text.find("Number of labels: 2\n"), std::string::npos);
  }
}

TEST_F(TrainingTest, LiveProgressLinesOverwriteEachOtherAtVerbosityTwo) {
  // An endless run, stopped from the monitor once a few live lines are out.
  Args a = supervisedArgs(labelled);
  a.epoch = 1000000;
  a.lr = 0.01;
  a.verbose = 2;
  Velmora engine;
  int ticks = 0;
  // The hook rereads all captured text on each call and counts the line starts. The tick limit
  // ends the run even if no live lines appear, so a failure shows up in the match below rather
  // than as a hang.
  engine.setMonitorHook([&]() {
    const std::string text = test::consoleText();
    size_t lines = 0;
    for (size_t p = text.find("\rProgress:"); p != std::string::npos;
         p = text.find("\rProgress:", p + 1)) {
      lines++;
    }
    if (lines >= 3 || ++ticks > 1000) {
      engine.abort();
    }
  });
  test::clearConsole();
  // abort() called from inside the hook surfaces here as an exception from train, after which the
  // captured text is complete.
  EXPECT_THROW(engine.train(a), Velmora::AbortError);
  const std::string text = test::consoleText();
  const std::string live = text.substr(text.find("\rProgress:"));
  const std::regex liveLines(
      "(\rProgress: [ 0-9]{3}\\.[0-9]% words/sec/thread: [ 0-9]{6,}[0-9] lr: [ 0-9.]{8}[0-9] "
      "avg\\.loss: [ 0-9.]{8}[0-9] ETA: [- 0-9]{2,}[0-9]h[- 0-9]*[0-9]m[- 0-9]*[0-9]s){3,}");
  // regex_match must consume the whole remainder, so three or more lines have to follow each other
  // with only a carriage return between them; a newline or any stray text fails the test.
  EXPECT_TRUE(std::regex_match(live, liveLines)) << live;
}

TEST_F(TrainingTest, ProgressLineAtStartAndClockFormat) {
  Args a = supervisedArgs(labelled);
  a.lr = 0.1;
  Velmora engine;
  engine.train(a);
  std::ostringstream out;
  // At progress 0 the full starting rate is shown, although the engine has already finished a run.
  // The 720h estimate is 2592000 seconds, which the clock table below also formats.
  engine.printInfo(0.0f, 1.5f, out);
  EXPECT_EQ(out.str(),
            "Progress:   0.0% words/sec/thread:       0 lr:  0.100000 avg.loss:  1.500000 ETA: "
            "720h 0m 0s");
  // Fixed notation stays on the stream.
  out << 0.25;
  EXPECT_NE(out.str().find("0.250000"), std::string::npos);

  // Hours are padded to three places, minutes and seconds to two, using the stream's own fill
  // character: 3725 = 1 * 3600 + 2 * 60 + 5 prints as "  1h 2m 5s" with spaces and as "001h02m05s"
  // with zeros.
  const struct {
    int32_t seconds;
    char fill;
    const char* text;
  } clocks[] = {
      {0, ' ', "  0h 0m 0s"},       {3725, ' ', "  1h 2m 5s"}, {59, ' ', "  0h 0m59s"},
      {2592000, ' ', "720h 0m 0s"}, {3725, '0', "001h02m05s"}, {360000, ' ', "100h 0m 0s"},
  };
  for (const auto& c : clocks) {
    std::ostringstream clock;
    clock.fill(c.fill);
    clock << utils::ClockPrint(c.seconds);
    EXPECT_EQ(clock.str(), c.text);
  }
}

TEST_F(TrainingTest, FileAndClockUtilities) {
  const std::string path = dir.file("ten.txt");
  writeFile(path, "0123456789");
  std::ifstream in(path);
  EXPECT_EQ(utils::size(in), 10);
  // Taking the size leaves the stream at its end, so a caller must seek before reading.
  EXPECT_EQ(in.get(), EOF);
  // The failed read above set both eofbit and failbit, and a plain seekg does nothing while
  // failbit is set. Reading '7' next therefore depends on seek clearing the stream's state first.
  utils::seek(in, 7);
  EXPECT_EQ(in.get(), '7');

  const auto start = std::chrono::steady_clock::now();
  EXPECT_DOUBLE_EQ(utils::getDuration(start, start + std::chrono::milliseconds(1500)), 1.5);
  EXPECT_DOUBLE_EQ(utils::getDuration(start, start), 0.0);
}

TEST_F(TrainingTest, AbortFromAnotherThreadStopsTheRun) {
  Args a = supervisedArgs(labelled);
  a.epoch = 1000000;
  a.thread = 2;
  Velmora engine;
  std::atomic<bool> running{false};
  engine.setMonitorHook([&]() { running = true; });
  std::thread aborter([&]() {
    // Waits for the monitor's first call, because an abort requested before the run begins is
    // discarded, as the next test shows, and the run would then go on.
    while (!running) {
      std::this_thread::yield();
    }
    engine.abort();
  });
  try {
    engine.train(a);
    ADD_FAILURE() << "an endless run returned";
  } catch (const Velmora::AbortError& e) {
    EXPECT_STREQ(e.what(), "Aborted.");
  }
  aborter.join();
  // The partly trained model stays in the engine and still answers.
  EXPECT_EQ(engine.getOutputMatrix()->rows(), 2);
  EXPECT_FALSE(topLabel(engine, "apple banana").empty());
}

TEST_F(TrainingTest, AbortBeforeTheRunIsDiscarded) {
  Velmora engine;
  // The request is tried on a new engine and again after a finished run; in both cases the
  // following train must drop it.
  engine.abort();
  EXPECT_NO_THROW(engine.train(supervisedArgs(labelled)));
  engine.abort();
  EXPECT_NO_THROW(engine.train(supervisedArgs(labelled)));
}

TEST_F(TrainingTest, DivergingRunEndsWithEncounteredNaN) {
  Args a = supervisedArgs(labelled);
  // A rate this large overflows the floats within a few updates, after which infinities combine
  // into NaN. The epoch count leaves ample time for the check to notice.
  a.lr = 1e30;
  a.epoch = 100000;
  Velmora engine;
  try {
    engine.train(a);
    ADD_FAILURE() << "the run did not diverge";
  } catch (const DenseMatrix::EncounteredNaNError& e) {
    EXPECT_STREQ(e.what(), "Encountered NaN.");
  }
  // A later run on the same engine starts clean.
  EXPECT_NO_THROW(engine.train(supervisedArgs(labelled)));
}

TEST_F(TrainingTest, WorkerErrorsReachTheCaller) {
  // A model loaded from a file knows no training file: its workers fail at once, and the error
  // comes back to the caller instead of ending the process or hanging.
  Velmora trained;
  trained.train(supervisedArgs(labelled));
  const std::string modelFile = dir.file("m.bin");
  trained.saveModel(modelFile);
  Velmora loaded;
  loaded.loadModel(modelFile);
  try {
    // Starts the workers directly, without train and its checks of the arguments, so the failure
    // happens inside a worker thread and has to be carried across to this one.
    loaded.startThreads();
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), " cannot be opened for training!");
  }
}

// Address space for this process only while this lives.
class AddressSpaceLimit {
 public:
  // Sets the soft limit to the address space in use now plus extraBytes. /proc reports VmSize in
  // kilobytes: 200000 kB with 1 << 20 extra bytes gives 204800000 + 1048576 = 205848576 bytes. The
  // hard limit is kept, since an unprivileged process could not raise it again afterwards.
  explicit AddressSpaceLimit(rlim_t extraBytes) {
    getrlimit(RLIMIT_AS, &previous_);
    std::ifstream status("/proc/self/status");
    std::string key;
    rlim_t kilobytes = 0;
    while (status >> key) {
      if (key == "VmSize:") {
        status >> kilobytes;
        break;
      }
    }
    rlimit limited = previous_;
    limited.rlim_cur = kilobytes * 1024 + extraBytes;
    // Stays false when VmSize could not be read or the limit was not accepted; tests assert
    // active() so that they do not pass without any pressure on memory.
    active_ = kilobytes > 0 && setrlimit(RLIMIT_AS, &limited) == 0;
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &previous_); }
  bool active() const { return active_; }

 private:
  rlimit previous_;
  bool active_;
};

TEST_F(TrainingTest, ThreadsThatCannotStartEndTheRunWithAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  Args a = supervisedArgs(labelled);
  a.thread = 1000;
  // Keeps the threads that do start busy, so the run can end only if they are told to stop when a
  // later one fails.
  a.epoch = 1000000;
  Velmora engine;
  std::string error;
  {
    // Room for the dictionary and the matrices, not for a thousand thread stacks.
    AddressSpaceLimit limit(rlim_t{1} << 29);
    // The limit covers the whole process, so it is held just for the run under test and lifted at
    // the end of this block, before the engine trains again.
    ASSERT_TRUE(limit.active());
    try {
      engine.train(a);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  // What follows is the system's own reason and is left open.
  EXPECT_EQ(error.rfind("Cannot start 1000 training threads: ", 0), 0u) << error;
  // The threads that did start were stopped and joined: the engine trains again.
  EXPECT_NO_THROW(engine.train(supervisedArgs(labelled)));
}

TEST(UniformFill, WithoutThreadsToSpareTheBlocksAreFilledInPlaceAlike) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  DenseMatrix expected(1000, 8);
  expected.uniform(0.5f, 10, 7);
  // Both matrices are allocated, and the reference is filled, before the limit applies. Only the
  // second fill then runs under it, and its 1000 * 8 = 8000 values must match those made with
  // threads available.
  DenseMatrix filled(1000, 8);
  {
    // Room for a little bookkeeping, not for one thread stack.
    AddressSpaceLimit limit(rlim_t{1} << 20);
    ASSERT_TRUE(limit.active());
    EXPECT_NO_THROW(filled.uniform(0.5f, 10, 7));
  }
  EXPECT_TRUE(std::equal(filled.data(), filled.data() + 8000, expected.data()));
}

TEST_F(TrainingTest, UserInterruptStopsTheRunAndIsRaisedAfterTheJoin) {
  Args a = supervisedArgs(labelled);
  a.epoch = 1000000;
  a.thread = 2;
  Velmora engine;
  engine.setMonitorHook([]() { test::setInterrupt(true); });
  EXPECT_THROW(engine.train(a), UserInterrupt);
  // Both the flag and the hook that raises it must be cleared before the next run, or that run
  // would be interrupted as well.
  test::setInterrupt(false);
  // Nothing keeps running: the engine trains again at once.
  engine.setMonitorHook(nullptr);
  EXPECT_NO_THROW(engine.train(supervisedArgs(labelled)));
}

TEST_F(TrainingTest, RefusedRuns) {
  const std::string unlabelled = dir.file("unlabelled.txt");
  writeFile(unlabelled, "just some words\nand no labels at all\n");
  const std::string missing = dir.file("missing.txt");

  struct Refusal {
    const char* name;
    std::function<void(Args&)> change;
    std::string message;
  };
  // Each entry spoils one aspect of otherwise valid arguments and gives the exact message. In the
  // rows case the vocabulary has 14 words, so 2147483647 buckets need 2147483661 rows, which no
  // longer fits a signed 32-bit count.
  const std::vector<Refusal> refusals = {
      {"stdin", [](Args& a) { a.input = "-"; }, "Cannot use stdin for training!"},
      {"missing", [&](Args& a) { a.input = missing; }, missing + " cannot be opened for training!"},
      {"no labels", [&](Args& a) { a.input = unlabelled; },
       unlabelled + " contains no labels with the prefix __label__."},
      {"other prefix", [&](Args& a) { a.label = "#"; },
       labelled + " contains no labels with the prefix #."},
      {"threads", [](Args& a) { a.thread = 0; }, "Invalid argument: -thread must be at least 1."},
      {"window", [](Args& a) { a.ws = 0; }, "Invalid argument: -ws must be at least 1."},
      {"dim", [](Args& a) { a.dim = 0; }, "Invalid argument: -dim must be at least 1."},
      // The engine refuses what the option parser refuses, from the same table.
      {"negatives", [](Args& a) { a.neg = -5; }, "Invalid argument: -neg must be at least 1."},
      {"threshold", [](Args& a) { a.t = std::nan(""); },
       "Invalid argument: -t must be a number above 0 and at most 1."},
      {"prefix", [](Args& a) { a.label = ""; }, "Invalid argument: -label must not be empty."},
      {"n-grams",
       [](Args& a) {
         a.minn = 5;
         a.maxn = 3;
       },
       "Invalid argument: -minn must be at most -maxn when -maxn is above 0."},
      {"huge dim", [](Args& a) { a.dim = 65537; }, "Invalid argument: -dim must be at most 65536."},
      {"device", [](Args& a) { a.input = "/dev/zero"; },
       "/dev/zero is a character device, not a regular file: give the path of a file on disk "
       "(copy a stream into a file first)."},
      {"rows", [](Args& a) { a.bucket = 2147483647; },
       "The input matrix would need 2147483661 rows (words plus buckets); at most 2147483647 "
       "are supported."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Velmora engine;
    Args earlier = supervisedArgs(labelled);
    // Differs from the 10 columns the fixture's arguments give, so the dimension check below can
    // tell the kept model from arguments taken over by the refused run.
    earlier.dim = 7;
    engine.train(earlier);
    const auto input = engine.getInputMatrix();
    const std::string label = topLabel(engine, "apple banana");
    Args a = supervisedArgs(labelled);
    r.change(a);
    try {
      engine.train(a);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), r.message);
    }
    // The earlier model is kept whole: its arguments, its matrices and its answers.
    EXPECT_EQ(engine.getDimension(), 7);
    EXPECT_EQ(engine.getArgs().label, "__label__");
    // Compares pointers, not values: the refused run must not have replaced the matrix even with
    // an equal one.
    EXPECT_EQ(engine.getInputMatrix(), input);
    EXPECT_EQ(topLabel(engine, "apple banana"), label);
    EXPECT_NO_THROW(engine.saveVectors(dir.file("kept.vec")));
  }
}

TEST_F(TrainingTest, UnknownLossIsRefused) {
  Args a = supervisedArgs(labelled);
  a.loss = static_cast<loss_name>(9);
  Velmora engine;
  try {
    engine.train(a);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown loss");
  }
}

TEST_F(TrainingTest, TargetCountsFollowTheModelKind) {
  Velmora sup;
  sup.train(supervisedArgs(labelled));
  // A classifier counts its targets per label: two labels, each seen 24 times. The other models
  // predict words, so there the counts are the dictionary's, one per word.
  EXPECT_EQ(sup.getTargetCounts(), (std::vector<int64_t>{24, 24}));
  Velmora sg;
  sg.train(unsupervisedArgs(plain, model_name::sg));
  EXPECT_EQ(sg.getTargetCounts(), sg.getDictionary()->getCounts(entry_type::word));
  EXPECT_EQ(static_cast<int32_t>(sg.getTargetCounts().size()), sg.getDictionary()->nwords());
}

}  // namespace
}  // namespace velmora

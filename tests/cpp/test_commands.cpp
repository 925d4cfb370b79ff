/*
 * Runs the command-line commands as word vectors through the dispatcher and compares their exit
 * code and console text with what they should write. A fixture trains one small classifier and one
 * small skip-gram model, and the tests load them from disk through the commands. Much of the
 * expected text comes from an engine that loads the same model directly, so those tests check
 * argument handling and formatting rather than the numbers themselves. The console is shared
 * state, both its text and its number format, so run() clears it before a command unless told
 * otherwise. A command that throws gives no outcome, and the tests then read the console directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "dispatcher.h"
#include "numerics/vector.h"
#include "printpredictions.h"
#include "queries/meter.h"
#include "run_command.h"
#include "settings/args.h"
#include "standardinput.h"
#include "test_console.h"
#include "velmora.h"
#include "vocabulary/dictionary.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using test::kReturned;

// What one finished command left behind. A command that throws never produces one, because the
// exception passes through run().
struct Outcome {
  int exitCode;     // the code given to the exit hook, or kReturned
  std::string out;  // console text written by the command
};

// Reads a string like a pipe does: forward only, every seek fails.
class PipeBuffer : public std::streambuf {
 public:
  // The read area points straight into text_, so text_ must stay unchanged while the buffer is in
  // use. With an empty string the area is empty and the first read reports end of input. No seek
  // function is overridden, and the defaults of std::streambuf report failure.
  explicit PipeBuffer(std::string text) : text_(std::move(text)) {
    setg(&text_[0], &text_[0], &text_[0] + text_.size());
  }

 private:
  std::string text_;
};

// Points the commands' standard input at a string for the lifetime of the guard.
class StandardInputGuard {
 public:
  // Both kinds of stream are built from the text, and the flag picks the one to install. The
  // members are constructed in declaration order, so pipe_ exists before piped_ takes its address.
  StandardInputGuard(const std::string& text, bool pipe)
      : string_(text), pipe_(text), piped_(&pipe_) {
    // The stream that was installed before is kept for the destructor to put back. The installed
    // stream is a member, so the commands may read from it only while the guard lives.
    previous_ = setStandardInput(pipe ? &piped_ : static_cast<std::istream*>(&string_));
  }
  // This also runs when a command throws, so a failing test leaves no pointer to a dead stream
  // behind.
  ~StandardInputGuard() { setStandardInput(previous_); }

 private:
  std::istringstream string_;
  PipeBuffer pipe_;
  std::istream piped_;
  std::istream* previous_;
};

// Runs one command vector through the dispatcher. With resetFormat false the console keeps
// the format state that earlier commands left.
Outcome run(std::vector<std::string> words, const std::string& input = "", bool resetFormat = true,
            bool pipe = false) {
  // Clearing drops the earlier text as well as the format state.
  if (resetFormat) {
    test::clearConsole();
  }
  // When the console is not cleared it still holds the output of earlier commands. The offset
  // taken here lets the result carry only what this command adds.
  const size_t start = test::consoleText().size();
  StandardInputGuard guard(input, pipe);
  const int exitCode = test::runCommand(std::move(words));
  return Outcome{exitCode, test::consoleText().substr(start)};
}

// Splits at newlines and drops them. A last piece without a newline counts as a line, which
// matters for prompts: "a\nb" gives two lines, "a\n" gives one and "" gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    result.push_back(line);
  }
  return result;
}

// Opened in binary mode so that model files can be compared byte for byte. A file that cannot be
// opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Three topics with their own words and a fourth label seen only twice in training and never
// in the held-out lines.
const std::vector<std::pair<std::string, std::vector<std::string>>> kTopics = {
    {"sport", {"ball", "goal", "team", "match", "score", "coach", "league", "player"}},
    {"food", {"bread", "apple", "soup", "cheese", "salad", "butter", "honey", "pepper"}},
    {"tech", {"cpu", "disk", "kernel", "memory", "server", "network", "cable", "driver"}},
};

// Builds one labelled line of five topic words and one filler word. For topic 0 and i = 0 the word
// indices are 0, 6, 6, 0 and 4, which gives "__label__sport ball league league the ball score".
// The text depends only on i modulo 8, since each topic has eight words and the filler follows the
// parity of i.
std::string topicLine(size_t topic, int i) {
  const std::vector<std::string>& words = kTopics[topic].second;
  std::string line = "__label__" + kTopics[topic].first;
  for (int j = 0; j < 5; j++) {
    line += " " + words[static_cast<size_t>(i * 3 + j * 5 + j * j) % words.size()];
    // The filler after the third word is common to all topics, so it says nothing about the label.
    if (j == 2) {
      line += (i % 2 == 0) ? " the" : " a";
    }
  }
  return line;
}

// Holds the data files and the two trained models that the tests share. The files made here must
// not be changed by a test; tests that need a file next to a model copy the model under another
// name first.
class CommandsTest : public ::testing::Test {
 protected:
  // googletest calls this once before the first test of the suite, so the cost of training is paid
  // once per process.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("velmora-commands-" + std::to_string(getpid()));
    fs::create_directories(dir);

    std::ofstream train(dir / "train.txt");
    for (int i = 0; i < 120; i++) {
      // The topic cycles with i % 3 while i / 3 numbers the lines within a topic, so each topic
      // gets 40 lines.
      train << topicLine(static_cast<size_t>(i % 3), i / 3) << "\n";
    }
    train << "__label__rare zebra yak\n__label__rare yak zebra zebra\n";
    // The stream buffers its output, so it has to be closed before training opens the file.
    train.close();
    std::ofstream held(dir / "test.txt");
    for (int i = 0; i < 30; i++) {
      held << topicLine(static_cast<size_t>(i % 3), i + 200) << "\n";
    }
    // This line has nothing to score against. The tests below expect a count of 30 from the 31
    // lines.
    held << "a line without labels\n";
    held.close();

    // Skip-gram text: words w0 .. w19 in sentences built from a few repeating patterns.
    std::ofstream text(dir / "text.txt");
    for (int i = 0; i < 400; i++) {
      for (int j = 0; j < 8; j++) {
        text << (j ? " " : "") << "w" << ((i * 7 + j * (1 + i % 3)) % 20);
      }
      text << "\n";
    }
    text.close();

    // One thread and a fixed seed keep the order of updates the same from run to run. A minimum
    // count of 1 keeps words and labels however rare they are, and the tests rely on all four
    // labels being in the model. The dimension of 10 is repeated as a literal in the vector and
    // dump tests.
    Args sup;
    sup.input = (dir / "train.txt").string();
    sup.model = model_name::sup;
    sup.loss = loss_name::softmax;
    sup.dim = 10;
    sup.epoch = 25;
    sup.lr = 0.5;
    sup.minCount = 1;
    sup.wordNgrams = 2;
    sup.bucket = 1000;
    sup.minn = 0;
    sup.maxn = 0;
    sup.thread = 1;
    sup.verbose = 0;
    sup.seed = 1;
    Velmora supEngine;
    supEngine.train(sup);
    supModel = (dir / "sup.bin").string();
    supEngine.saveModel(supModel);

    // Character n-grams of length 2 and 3 are switched on here, which lets the vector tests ask
    // for a word that is not in the text.
    Args sg;
    sg.input = (dir / "text.txt").string();
    sg.model = model_name::sg;
    sg.loss = loss_name::ns;
    sg.dim = 10;
    sg.epoch = 3;
    sg.minCount = 1;
    sg.bucket = 1000;
    sg.minn = 2;
    sg.maxn = 3;
    sg.thread = 1;
    sg.verbose = 0;
    sg.seed = 1;
    Velmora sgEngine;
    sgEngine.train(sg);
    sgModel = (dir / "sg.bin").string();
    sgEngine.saveModel(sgModel);
  }

  static void TearDownTestSuite() {
    // With an error code the removal cannot throw, so a failed cleanup does not turn into a test
    // failure.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static std::string path(const std::string& name) { return (dir / name).string(); }

  // These are static because the suite set-up fills them before any fixture object exists. They
  // are empty until then, so they cannot be used to initialise anything at namespace scope.
  static fs::path dir;
  static std::string supModel;
  static std::string sgModel;
};

fs::path CommandsTest::dir;
std::string CommandsTest::supModel;
std::string CommandsTest::sgModel;

// The model name leads to no file, so a command that loaded the model before counting its words
// would throw instead of printing its usage. The dump command is listed only with too few words,
// because it accepts extra ones.
TEST_F(CommandsTest, WrongArgumentCountsPrintTheCommandUsage) {
  const std::string m = "missing.bin";
  const struct {
    std::vector<std::string> words;
    void (*usage)();
  } cases[] = {
      {{"velmora", "test", m}, printTestUsage},
      {{"velmora", "test", m, "f", "1", "0", "x"}, printTestUsage},
      {{"velmora", "test-label", m}, printTestLabelUsage},
      {{"velmora", "test-label", m, "f", "1", "0", "x"}, printTestLabelUsage},
      {{"velmora", "predict", m}, printPredictUsage},
      {{"velmora", "predict-prob", m, "f", "1", "0", "x"}, printPredictUsage},
      {{"velmora", "print-word-vectors"}, printPrintWordVectorsUsage},
      {{"velmora", "print-word-vectors", m, "x"}, printPrintWordVectorsUsage},
      {{"velmora", "print-sentence-vectors"}, printPrintSentenceVectorsUsage},
      {{"velmora", "print-sentence-vectors", m, "x"}, printPrintSentenceVectorsUsage},
      {{"velmora", "print-ngrams", m}, printPrintNgramsUsage},
      {{"velmora", "print-ngrams", m, "word", "x"}, printPrintNgramsUsage},
      {{"velmora", "nn"}, printNNUsage},
      {{"velmora", "nn", m, "3", "x"}, printNNUsage},
      {{"velmora", "analogies"}, printAnalogiesUsage},
      {{"velmora", "analogies", m, "3", "x"}, printAnalogiesUsage},
      {{"velmora", "dump", m}, printDumpUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1] + " with " + std::to_string(c.words.size()) + " elements");
    // The usage text is captured before the command runs, so the two uses of the console do not
    // mix.
    const std::string usage = test::printedBy(c.usage);
    const Outcome outcome = run(c.words);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, usage);
  }
}

// The model file does not exist, so the kind of failure shows which step came first: a bad number
// has to be reported before the missing model is noticed.
TEST_F(CommandsTest, NumbersAreConvertedBeforeTheModelIsLoaded) {
  const std::string m = path("missing.bin");
  const struct {
    std::vector<std::string> words;
    bool outOfRange;
    std::string message;
  } cases[] = {
      {{"velmora", "test", m, "f", "abc"}, false, "stoi"},
      {{"velmora", "test-label", m, "f", "1", "x"}, false, "stof"},
      {{"velmora", "predict", m, "-", "99999999999"}, true, "stoi"},
      {{"velmora", "predict-prob", m, "-", "1", "1e60"}, true, "stof"},
      {{"velmora", "nn", m, "k"}, false, "stoi"},
      {{"velmora", "analogies", m, "0"}, false, "k needs to be 1 or higher!"},
      {{"velmora", "analogies", m, "-4"}, false, "k needs to be 1 or higher!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + c.words.back());
    // The value 99999999999 does not fit an int and 1e60 does not fit a float, so both are range
    // errors; text such as "abc" is an invalid argument. The bare function name as the message is
    // what libstdc++ puts into these exceptions. The two exception types are siblings, so the
    // order of the handlers does not matter.
    try {
      run(c.words);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.outOfRange);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.outOfRange);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // run() cleared the console and then threw, so anything found here was written by the failing
    // command.
    EXPECT_EQ(test::consoleText(), "");
  }
  // With well-formed numbers the missing model is what fails, through the engine's error.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"velmora", "predict", m, "-", "2", "0.5"},
                                             {"velmora", "dump", m, "nonsense"},
                                             {"velmora", "nn", m}}) {
    // The dump case also shows that the option is judged only after loading: "nonsense" gets the
    // error about the model, not the usage.
    SCOPED_TRACE(words[1]);
    try {
      run(words);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), m + " cannot be opened for loading!");
    }
    EXPECT_EQ(test::consoleText(), "");
  }
}

// The model is a valid one, so the data file is the only thing that can fail. A directory must be
// refused with the same message as a missing file, even where opening it for reading succeeds.
TEST_F(CommandsTest, UnreadableDataFilesEndWithExitCodeOne) {
  const struct {
    std::string command;
    std::string data;
    std::string message;
  } cases[] = {
      {"test", path("none.txt"), "Test file cannot be opened!\n"},
      {"test-label", path("none.txt"), "Test file cannot be opened!\n"},
      {"test", dir.string(), "Test file cannot be opened!\n"},
      {"predict", path("none.txt"), "Input file cannot be opened!\n"},
      {"predict-prob", dir.string(), "Input file cannot be opened!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.data);
    const Outcome outcome = run({"velmora", c.command, supModel, c.data});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, c.message);
  }
}

// With no predictions the one-line form still ends its line, which keeps output lines matched to
// input lines, while the multi-line form writes nothing. The probabilities are exact binary
// fractions, so their printed text has no rounding in it.
TEST(CommandsPrintPredictions, OneLineAndMultiLineForms) {
  using List = std::vector<std::pair<real, std::string>>;
  const List two = {{0.75f, "__label__a"}, {0.25f, "__label__b"}};
  const struct {
    List predictions;
    bool printProb;
    bool multiline;
    std::string expected;
  } cases[] = {
      {{}, false, false, "\n"},
      {{}, true, false, "\n"},
      {{}, true, true, ""},
      {two, false, false, "__label__a __label__b\n"},
      {two, true, false, "__label__a 0.75 __label__b 0.25\n"},
      {two, true, true, "__label__a 0.75\n__label__b 0.25\n"},
      {{{0.5f, "x"}}, false, true, "x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    test::clearConsole();
    printPredictions(c.predictions, c.printProb, c.multiline);
    EXPECT_EQ(test::consoleText(), c.expected);
  }
}

// What the engine itself predicts for each line, written the way predict-prob writes it on a
// fresh stream.
std::string expectedPredictions(const std::string& model, const std::string& input, int32_t k,
                                real threshold, bool printProb) {
  Velmora engine;
  engine.loadModel(model);
  std::istringstream in(input);
  std::ostringstream out;
  std::vector<std::pair<real, std::string>> predictions;
  // A line without predictions still adds a newline, and the loop ends when predictLine reports
  // the end of the input.
  while (engine.predictLine(in, predictions, k, threshold)) {
    for (size_t i = 0; i < predictions.size(); i++) {
      out << (i ? " " : "") << predictions[i].second;
      if (printProb) {
        out << " " << static_cast<double>(predictions[i].first);
      }
    }
    out << "\n";
  }
  return out.str();
}

// Covers the defaults of one label and threshold 0, a k of -1 that returns all four labels, and a
// threshold of 1.1 that no probability reaches, so each line comes out empty but is still written.
TEST_F(CommandsTest, PredictWritesOneLinePerInputLine) {
  const std::string input = "ball goal team\nsoup cheese bread\nzzzz\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a command reads it.
  std::ofstream(path("predict.txt")) << input;
  const struct {
    std::vector<std::string> tail;  // after the command word and the model
    bool printProb;
    int32_t k;
    real threshold;
    size_t labelsPerLine;
  } cases[] = {
      {{"-"}, false, 1, 0.0f, 1},       {{"-", "2"}, false, 2, 0.0f, 2},
      {{"-", "2"}, true, 2, 0.0f, 2},   {{path("predict.txt"), "2"}, true, 2, 0.0f, 2},
      {{"-", "-1"}, true, -1, 0.0f, 4}, {{"-", "3", "1.1"}, true, 3, 1.1f, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"velmora", c.printProb ? "predict-prob" : "predict",
                                      supModel};
    words.insert(words.end(), c.tail.begin(), c.tail.end());
    SCOPED_TRACE(words[1] + " k " + std::to_string(c.k));
    const Outcome outcome = run(words, input);
    EXPECT_EQ(outcome.exitCode, kReturned);
    EXPECT_EQ(outcome.out, expectedPredictions(supModel, input, c.k, c.threshold, c.printProb));
    const std::vector<std::string> got = lines(outcome.out);
    ASSERT_EQ(got.size(), 3u);
    // Even the line of unknown words has its end-of-line token to predict from.
    for (const std::string& line : got) {
      std::istringstream fields(line);
      const std::vector<std::string> tokens{std::istream_iterator<std::string>(fields), {}};
      // A probability doubles the fields: two labels give two tokens without it and four with it.
      EXPECT_EQ(tokens.size(), c.labelsPerLine * (c.printProb ? 2 : 1));
    }
    if (c.labelsPerLine > 0) {
      // Searching backwards from position 0 can match only at the start, so this checks the
      // prefix, which is the best label.
      EXPECT_EQ(got[0].rfind("__label__sport", 0), 0u);
      EXPECT_EQ(got[1].rfind("__label__food", 0), 0u);
    }
  }
}

// The test-label command leaves fixed notation with three digits set on the console. The second
// command runs without the reset and inherits it, and the third runs after a reset and must match
// a fresh stream.
TEST_F(CommandsTest, ConsoleFormatLeftByTestLabelShowsInLaterProbabilities) {
  const std::regex threeDecimals("__label__sport [0-9]\\.[0-9]{3}");
  run({"velmora", "test-label", supModel, path("test.txt")});
  const Outcome afterLabels = run({"velmora", "predict-prob", supModel, "-"}, "ball goal\n", false);
  // The accessor at() throws if nothing was written, where an index would read past the end.
  EXPECT_TRUE(std::regex_match(lines(afterLabels.out).at(0), threeDecimals)) << afterLabels.out;
  // A fresh stream writes the same probability in its default notation.
  const Outcome fresh = run({"velmora", "predict-prob", supModel, "-"}, "ball goal\n");
  EXPECT_EQ(fresh.out, expectedPredictions(supModel, "ball goal\n", 1, 0.0f, true));
}

TEST_F(CommandsTest, TestLabelWritesEveryLabelThenTheSummary) {
  const Outcome outcome = run({"velmora", "test-label", supModel, path("test.txt")});
  EXPECT_EQ(outcome.exitCode, kReturned);

  Velmora engine;
  engine.loadModel(supModel);
  std::ifstream data(path("test.txt"));
  Meter meter;
  // One label and threshold 0 are what the command uses when it is given neither, so this meter
  // holds the same counts as the command's own.
  engine.test(data, 1, 0.0f, meter);
  const std::shared_ptr<const Dictionary> dict = engine.getDictionary();

  const std::vector<std::string> got = lines(outcome.out);
  // One line for each label and three for the summary: four labels make seven lines.
  ASSERT_EQ(got.size(), static_cast<size_t>(dict->nlabels()) + 3);
  const std::regex line(
      "F1-Score : (\\S+)  Precision : (\\S+)  Recall : (\\S+)   (__label__[a-z]+)");
  for (int32_t i = 0; i < dict->nlabels(); i++) {
    SCOPED_TRACE(got[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, line));
    EXPECT_EQ(m[4].str(), dict->getLabel(i));
    const double expected[] = {meter.f1Score(i), meter.precision(i), meter.recall(i)};
    for (int field = 0; field < 3; field++) {
      const std::string value = m[field + 1].str();
      // A ratio with a zero denominator is not finite, and the command writes dashes for it. Other
      // values are printed with six decimals, so they may differ from the exact value by half a
      // unit of the last digit, 5e-7.
      if (std::isfinite(expected[field])) {
        ASSERT_TRUE(std::regex_match(value, std::regex("[0-9]\\.[0-9]{6}")));
        EXPECT_NEAR(std::stod(value), expected[field], 5e-7);
      } else {
        EXPECT_EQ(value, "--------");
      }
    }
  }
  // The label never predicted and absent from the held-out lines has no value at all.
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "F1-Score : --------  Precision : --------  Recall : --------   "
                      "__label__rare"),
            got.end());
  // The summary keeps the fixed notation, with three digits.
  EXPECT_EQ(got[dict->nlabels()], "N\t30");
  EXPECT_TRUE(std::regex_match(got[dict->nlabels() + 1], std::regex("P@1\t[01]\\.[0-9]{3}")));
  EXPECT_TRUE(std::regex_match(got[dict->nlabels() + 2], std::regex("R@1\t[01]\\.[0-9]{3}")));

  // Standard input gives the same result, for test-label as for test, also when it cannot
  // be rewound.
  const std::string data2 = readFile(path("test.txt"));
  EXPECT_EQ(run({"velmora", "test-label", supModel, "-"}, data2).out, outcome.out);
  // The last argument swaps in the stream that cannot seek, so a command that had to rewind its
  // input would give a different result here.
  EXPECT_EQ(run({"velmora", "test-label", supModel, "-"}, data2, true, true).out, outcome.out);
  EXPECT_EQ(run({"velmora", "test", supModel, "-", "2"}, data2).out,
            run({"velmora", "test", supModel, path("test.txt"), "2"}).out);
}

// Each scored line carries one label and gets one prediction, so precision and recall both divide
// by 30. The bound of 0.9 allows three misses: 27 of 30 is exactly 0.9.
TEST_F(CommandsTest, ClassifierTrainedOnTheFixtureScoresWellThroughTest) {
  const Outcome outcome = run({"velmora", "test", supModel, path("test.txt")});
  EXPECT_EQ(outcome.exitCode, kReturned);
  const std::vector<std::string> got = lines(outcome.out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "N\t30");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[1], m, std::regex("P@1\t(\\S+)")));
  // The match refers to the text of got[1] and is reused for the next line, so the value is read
  // before the second match.
  EXPECT_GE(std::stod(m[1].str()), 0.9);
  ASSERT_TRUE(std::regex_match(got[2], m, std::regex("R@1\t(\\S+)")));
  EXPECT_GE(std::stod(m[1].str()), 0.9);
}

// The skip-gram model loads without trouble; it is the attempt to predict with it that has to
// throw.
TEST_F(CommandsTest, UnsupervisedModelsCannotPredict) {
  for (const char* command : {"predict", "predict-prob"}) {
    SCOPED_TRACE(command);
    try {
      run({"velmora", command, sgModel, "-"}, "w1 w2\n");
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Model needs to be supervised for prediction!");
    }
  }
}

// Neighbour lists as the query commands write them on a fresh stream.
std::string neighbourLines(const std::vector<std::pair<real, std::string>>& nn) {
  std::ostringstream out;
  for (const auto& p : nn) {
    out << p.second << " " << static_cast<double>(p.first) << "\n";
  }
  return out.str();
}

// The prompt is written before each read, so n words give n + 1 prompts. Words are split at any
// white space, so "w3 w4" on one line is two queries. A k of 0 is accepted and leaves nothing
// between the prompts, and without a k ten neighbours are listed.
TEST_F(CommandsTest, NearestNeighbourQueriesPromptUntilInputEnds) {
  Velmora engine;
  engine.loadModel(sgModel);
  const std::string prompt = "Query word? ";
  const struct {
    std::vector<std::string> words;
    std::string input;
    std::string expected;
  } cases[] = {
      {{"velmora", "nn", sgModel}, "", prompt},
      {{"velmora", "nn", sgModel, "0"}, "w3\n", prompt + prompt},
      {{"velmora", "nn", sgModel, "3"},
       "w3 w4",
       prompt + neighbourLines(engine.getNN("w3", 3)) + prompt +
           neighbourLines(engine.getNN("w4", 3)) + prompt},
      {{"velmora", "nn", sgModel},
       " w5 ",
       prompt + neighbourLines(engine.getNN("w5", 10)) + prompt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome outcome = run(c.words, c.input);
    EXPECT_EQ(outcome.exitCode, kReturned);
    EXPECT_EQ(outcome.out, c.expected);
  }
  const std::vector<std::string> ten = lines(run({"velmora", "nn", sgModel}, "w5").out);
  // A prompt has no newline, so the first neighbour shares its line, and the final prompt forms a
  // line of its own: ten neighbours and one prompt make eleven.
  ASSERT_EQ(ten.size(), 11u);
  for (size_t i = 1; i < ten.size(); i++) {
    // The query word must not be listed as its own neighbour. The blank in the pattern ends the
    // word, and "w15 " does not contain "w5 ".
    EXPECT_EQ(ten[i].find("w5 "), std::string::npos) << ten[i];
  }
}

// Three words make one query, wherever the line breaks fall. If the input ends inside a triplet
// the command stops without an answer or another prompt: "w1 w2" leaves one prompt, and five words
// leave one answer and two prompts. The expected text starts with a loading line, which the nn
// test does not have.
TEST_F(CommandsTest, AnalogyQueriesPromptUntilInputEnds) {
  Velmora engine;
  engine.loadModel(sgModel);
  const std::string head = "Loading model " + sgModel + "\n";
  const std::string prompt = "Query triplet (A - B + C)? ";
  const struct {
    std::string k;
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "", head + prompt},
      {"2", "w1 w2", head + prompt},
      {"2", "w1 w2 w3\nw4 w5",
       head + prompt + neighbourLines(engine.getAnalogies(2, "w1", "w2", "w3")) + prompt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<std::string> words = {"velmora", "analogies", sgModel};
    if (!c.k.empty()) {
      words.push_back(c.k);
    }
    const Outcome outcome = run(words, c.input);
    EXPECT_EQ(outcome.exitCode, kReturned);
    EXPECT_EQ(outcome.out, c.expected);
  }
  const std::vector<std::string> got =
      lines(run({"velmora", "analogies", sgModel}, "w1 w2 w3").out);
  ASSERT_EQ(got.size(), 12u);  // loading line, ten answers, final prompt
  for (size_t i = 1; i + 1 < got.size(); i++) {
    const std::string word = got[i].substr(got[i].find("w"), got[i].find(' ') - got[i].find("w"));
    EXPECT_TRUE(word != "w1" && word != "w2" && word != "w3") << got[i];
  }
}

std::string vectorText(const Vector& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Word vectors repeat the word before its values, while sentence vectors are written as values
// only. A word given twice is written twice, and empty input writes nothing.
TEST_F(CommandsTest, VectorPrintersWriteOneLinePerQuery) {
  Velmora sg;
  sg.loadModel(sgModel);
  Velmora sup;
  sup.loadModel(supModel);
  // The size must equal the dimension of both models, since this one vector receives the results
  // of each.
  Vector v(10);

  std::string words;
  for (const char* w : {"w1", "unseenword", "w1"}) {
    sg.getWordVector(v, w);
    words += std::string(w) + " " + vectorText(v) + "\n";
  }
  std::string sentences;
  // Each sentence keeps its newline, so the engine reads the same characters here as the command
  // does from its input; joined together, these strings are the input of the matching case.
  for (const char* s : {"w1 w2 w3\n", "unseenword\n"}) {
    std::istringstream in(s);
    sg.getSentenceVector(in, v);
    sentences += vectorText(v) + "\n";
  }
  std::string supSentences;
  // The second entry is an empty line, which still has to produce a vector line.
  for (const char* s : {"ball goal __label__food\n", "\n"}) {
    std::istringstream in(s);
    sup.getSentenceVector(in, v);
    supSentences += vectorText(v) + "\n";
  }
  std::string ngrams;
  for (const auto& p : sg.getNgramVectors("w12")) {
    ngrams += p.first + " " + vectorText(p.second) + "\n";
  }

  const struct {
    std::vector<std::string> words;
    std::string input;
    std::string expected;
  } cases[] = {
      {{"velmora", "print-word-vectors", sgModel}, "w1 unseenword\n\tw1", words},
      {{"velmora", "print-word-vectors", sgModel}, "", ""},
      {{"velmora", "print-sentence-vectors", sgModel}, "w1 w2 w3\nunseenword\n", sentences},
      {{"velmora", "print-sentence-vectors", sgModel}, "", ""},
      {{"velmora", "print-sentence-vectors", supModel},
       "ball goal __label__food\n\n",
       supSentences},
      {{"velmora", "print-ngrams", sgModel, "w12"}, "", ngrams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1] + " on " + c.input);
    const Outcome outcome = run(c.words, c.input);
    EXPECT_EQ(outcome.exitCode, kReturned);
    EXPECT_EQ(outcome.out, c.expected);
  }
  // Ten values, each followed by a blank, for the word and its n-grams alike.
  const std::vector<std::string> got = lines(ngrams);
  ASSERT_GT(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("w12 ", 0), 0u);  // the word itself, then its n-grams
  EXPECT_EQ(got[1].rfind("<w", 0), 0u);
  for (const std::string& line : got) {
    std::istringstream fields(line);
    const std::vector<std::string> tokens{std::istream_iterator<std::string>(fields), {}};
    // The word or n-gram itself plus ten values make eleven fields.
    EXPECT_EQ(tokens.size(), 11u);
    EXPECT_EQ(line.back(), ' ');
  }
}

// The expected text comes from the dump methods of an engine that loaded the same file. Words
// after the option are ignored, and the option is case-sensitive: "Args" is unknown and ends with
// the usage and exit code 1.
TEST_F(CommandsTest, DumpWritesEachPartOfADenseModel) {
  Velmora engine;
  engine.loadModel(supModel);
  std::ostringstream args, dict, input, output;
  engine.getArgs().dump(args);
  engine.getDictionary()->dump(dict);
  engine.getInputMatrix()->dump(input);
  engine.getOutputMatrix()->dump(output);
  const struct {
    std::vector<std::string> tail;
    std::string expected;
  } cases[] = {
      {{"args"}, args.str()},
      {{"dict"}, dict.str()},
      {{"input"}, input.str()},
      {{"output", "ignored", "too"}, output.str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail[0]);
    std::vector<std::string> words = {"velmora", "dump", supModel};
    words.insert(words.end(), c.tail.begin(), c.tail.end());
    const Outcome outcome = run(words);
    EXPECT_EQ(outcome.exitCode, kReturned);
    EXPECT_EQ(outcome.out, c.expected);
  }
  EXPECT_EQ(lines(args.str()).size(), 13u);
  EXPECT_EQ(lines(output.str()).at(0), "4 10");  // four labels, ten dimensions
  // The first line of the dictionary dump holds the number of entries, and one line for each entry
  // follows.
  EXPECT_EQ(lines(dict.str()).at(0), std::to_string(lines(dict.str()).size() - 1));

  const Outcome unknown = run({"velmora", "dump", supModel, "Args"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, test::printedBy(printDumpUsage));
}

TEST_F(CommandsTest, QuantizeUsageAndMissingPaths) {
  // The help goes to the console too, so it is captured once here and used as the tail of both
  // expected messages.
  test::clearConsole();
  Args().printHelp();
  const std::string help = test::consoleText();

  const Outcome bare = run({"velmora", "quantize"});
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_EQ(bare.out, "usage: velmora quantize <args>\n" + help);

  const Outcome noInput = run({"velmora", "quantize", "-output", path("sup")});
  EXPECT_EQ(noInput.exitCode, 1);
  EXPECT_EQ(noInput.out, "Empty input or output path.\n" + help);
  // The refusal has to come before any output file is created.
  EXPECT_FALSE(fs::exists(path("sup.vqz")));
}

// The first case only compresses, while the second adds norm quantization, a cutoff and
// retraining. In both the source model must stay as it was and the result must still classify.
TEST_F(CommandsTest, QuantizeWritesACompressedModelAndDumpRefusesItsMatrices) {
  const struct {
    std::string name;
    std::vector<std::string> options;
  } cases[] = {
      {"q", {"-dsub", "2"}},
      {"pruned", {"-dsub", "5", "-qnorm", "-cutoff", "300", "-retrain", "-epoch", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command reads <output>.bin and writes <output>.vqz next to it.
    fs::copy_file(supModel, path(c.name + ".bin"), fs::copy_options::overwrite_existing);
    const std::string dense = readFile(path(c.name + ".bin"));
    std::vector<std::string> words = {"velmora",         "quantize", "-input",
                                      path("train.txt"), "-output",  path(c.name)};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const Outcome quantized = run(words);
    EXPECT_EQ(quantized.exitCode, kReturned);
    // The bytes read before the command are compared with those after it, so any rewrite of the
    // dense model would show.
    EXPECT_EQ(readFile(path(c.name + ".bin")), dense);
    const std::string vqz = path(c.name + ".vqz");
    ASSERT_TRUE(fs::exists(vqz));

    Velmora engine;
    engine.loadModel(vqz);
    EXPECT_TRUE(engine.isQuant());
    // The compressed classifier still tells the topics apart.
    EXPECT_EQ(run({"velmora", "predict", vqz, "-"}, "ball goal team\nsoup cheese bread\n").out,
              "__label__sport\n__label__food\n");

    std::ostringstream args, dict;
    engine.getArgs().dump(args);
    engine.getDictionary()->dump(dict);
    EXPECT_EQ(lines(args.str()).size(), 13u);
    const struct {
      std::string option;
      std::string expected;
    } dumps[] = {
        {"args", args.str()},
        {"dict", dict.str()},
        {"input", "Not supported for quantized models.\n"},
        {"output", "Not supported for quantized models.\n"},
    };
    for (const auto& d : dumps) {
      SCOPED_TRACE(d.option);
      const Outcome outcome = run({"velmora", "dump", vqz, d.option});
      // Asking for a matrix of a compressed model is answered with a message and a normal return,
      // unlike an unknown option, which ends with exit code 1.
      EXPECT_EQ(outcome.exitCode, kReturned);
      EXPECT_EQ(outcome.out, d.expected);
    }
  }
}

// The model is copied to the name that the command derives from its output path, so the refusal
// comes from the kind of model and not from a missing file. No compressed file may be left behind.
TEST_F(CommandsTest, QuantizeRefusesAnUnsupervisedModel) {
  fs::copy_file(sgModel, path("sgq.bin"), fs::copy_options::overwrite_existing);
  try {
    run({"velmora", "quantize", "-input", path("text.txt"), "-output", path("sgq")});
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "For now we only support quantization of supervised models");
  }
  EXPECT_FALSE(fs::exists(path("sgq.vqz")));
}

}  // namespace
}  // namespace velmora

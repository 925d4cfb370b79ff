/*
 * Checks that trained supervised models can be compressed, pruned, retrained, saved and reloaded,
 * and that a refused or interrupted attempt leaves a defined state behind. The shared fixture
 * trains three dense models once per suite and saves them, and most tests load a fresh engine from
 * those files, because quantizing changes an engine for good. A test usually takes what it needs
 * from the dense engine first, since the input matrix can't be exported once quantized, then
 * alters a plain request, runs it and compares the result with those values or with the saved
 * file. The console text and the interrupt flag are shared between tests, so they are reset around
 * them. The last part runs the same work through the command line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/console.h"
#include "compression/quantization.h"
#include "compression/quantmatrix.h"
#include "engine_fixtures.h"
#include "numerics/densematrix.h"
#include "numerics/vector.h"
#include "queries/meter.h"
#include "run_command.h"
#include "settings/args.h"
#include "test_console.h"
#include "velmora.h"
#include "vocabulary/dictionary.h"

namespace velmora {
namespace {

using fixtures::fileExists;
using fixtures::patch;
using fixtures::peek;
using fixtures::readFile;
using fixtures::separableCorpus;
using fixtures::supervisedArgs;
using fixtures::TempDir;
using fixtures::unsupervisedArgs;
using fixtures::writeFile;

using Prediction = std::vector<std::pair<real, std::string>>;

// One message covers three different shortages: too few input rows, a cutoff that would keep too
// few, and too few labels when the output matrix is to be quantized as well.
const char* const kTooSmall = "Matrix too small for quantization, must have at least 256 rows";

// Two lines per target; every target has words of its own, so a classifier can tell them apart,
// and the vocabulary (about 600 words) is large enough to quantize. With `groups` below
// `targets`, target k carries label k mod groups.
std::string manyLabelCorpus(int targets, int groups) {
  // With 300 targets and 10 groups, target 299 gives "__label__L9 w299a w299b the w0a". The last
  // word belongs to the next target, wrapping round at the end, so neighbouring lines overlap a
  // little and "the" occurs in all of them.
  std::string text;
  for (int rep = 0; rep < 2; rep++) {
    for (int k = 0; k < targets; k++) {
      text += "__label__L" + std::to_string(k % groups) + " w" + std::to_string(k) + "a w" +
              std::to_string(k) + "b the w" + std::to_string((k + 1) % targets) + "a\n";
    }
  }
  return text;
}

// The n-grams of exactly three characters add rows to the input matrix beyond the words, so
// pruning has both kinds of row to choose from. The bucket count is kept small, which makes
// training and loading quick while leaving the row count well above 256.
Args classifierArgs(const std::string& input) {
  Args a = supervisedArgs(input);
  a.epoch = 5;
  a.minn = 3;
  a.maxn = 3;
  a.bucket = 500;
  return a;
}

// Lines to compare predictions on: known words, shared words, unknown words, nothing.
const std::vector<std::string> kQueries = {
    "w3a w3b the\n", "w120a w7b\n", "the w299a\n", "never seen before\n", "w42a\n", "\n",
};

// The threshold of 0 keeps low-scoring labels in the result, so a comparison of two engines covers
// up to k labels with their scores and not just the winner. A fresh stream per query keeps one
// line from running into the next. The result has one entry per query, in the order of kQueries,
// even where a prediction is empty.
std::vector<Prediction> predictAll(const Velmora& engine, int32_t k = 5) {
  std::vector<Prediction> result;
  for (const std::string& line : kQueries) {
    std::istringstream in(line);
    Prediction p;
    engine.predictLine(in, p, k, 0.0f);
    result.push_back(p);
  }
  return result;
}

// The bytes of a dense matrix, so NaN values compare too.
std::string matrixBytes(const DenseMatrix& m) {
  // The values are taken as one contiguous block of rows times columns. A comparison of these
  // strings is therefore exact to the bit: it tells 0.0 from -0.0, and two NaN values with the
  // same bits count as equal, which a comparison of floats would not give.
  return std::string(reinterpret_cast<const char*>(m.data()),
                     static_cast<size_t>(m.rows() * m.cols()) * sizeof(real));
}

std::string dictionaryBytes(const Dictionary& dict) {
  std::ostringstream out;
  dict.save(out);
  return out.str();
}

// Same words, labels and feature lists (the binary forms of pruned dictionaries may list their
// prune pairs in any order).
void expectSameVocabulary(const Dictionary& a, const Dictionary& b) {
  // The counts are asserted and not just expected, because the loops below index both dictionaries
  // with the counts of the first. A failed assertion leaves this helper alone; the calling test
  // goes on.
  ASSERT_EQ(a.nwords(), b.nwords());
  ASSERT_EQ(a.nlabels(), b.nlabels());
  EXPECT_EQ(a.ntokens(), b.ntokens());
  EXPECT_EQ(a.isPruned(), b.isPruned());
  for (int32_t i = 0; i < a.nwords(); i++) {
    EXPECT_EQ(a.getWord(i), b.getWord(i));
    EXPECT_EQ(a.getSubwords(i), b.getSubwords(i));
  }
  for (int32_t i = 0; i < a.nlabels(); i++) {
    EXPECT_EQ(a.getLabel(i), b.getLabel(i));
  }
}

// Offset of the input matrix's values in a dense model file.
size_t inputValuesOffset(const Velmora& engine) {
  return fixtures::ModelLayout(engine).inputValues;
}

// Everything a failed quantization must leave as it was.
struct Snapshot {
  bool quant;
  std::string dictionary;
  std::string input;
  std::string output;
  std::string argsInput;
  int epoch;
  bool qout;
  std::vector<Prediction> predictions;

  // Needs a dense engine, since exporting a quantized matrix throws. Taking a second snapshot
  // after a failed call thus also proves that the engine was not left half quantized. Predictions
  // can be left out for an engine holding NaN rows; both snapshots must then be taken the same
  // way, or the comparison sees an empty list against a full one.
  explicit Snapshot(const Velmora& engine, bool withPredictions = true)
      : quant(engine.isQuant()),
        dictionary(dictionaryBytes(*engine.getDictionary())),
        input(matrixBytes(*engine.getInputMatrix())),
        output(matrixBytes(*engine.getOutputMatrix())),
        argsInput(engine.getArgs().input),
        epoch(engine.getArgs().epoch),
        qout(engine.getArgs().qout) {
    if (withPredictions) {
      predictions = predictAll(engine);
    }
  }

  void expectSame(const Snapshot& other) const {
    EXPECT_EQ(quant, other.quant);
    // The byte strings are compared inside EXPECT_TRUE so that a failure prints the short message
    // and not whole matrices of binary data.
    EXPECT_TRUE(dictionary == other.dictionary) << "the dictionary changed";
    EXPECT_TRUE(input == other.input) << "the input matrix changed";
    EXPECT_TRUE(output == other.output) << "the output matrix changed";
    EXPECT_EQ(argsInput, other.argsInput);
    EXPECT_EQ(epoch, other.epoch);
    EXPECT_EQ(qout, other.qout);
    EXPECT_EQ(predictions, other.predictions);
  }
};

// Holds the saved models as files and not as engines, so that a test is free to quantize, patch or
// interrupt its own loaded copy without affecting the next test.
class QuantizeTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once for each suite built on the fixture, so the derived command suite
  // trains its own set and assigns the static members anew. Three models are needed: one with
  // enough rows and enough labels, one with enough rows but 10 labels, and one too small in its
  // input rows.
  static void SetUpTestSuite() {
    dir = new TempDir();
    corpus = dir->file("many.txt");
    // As many groups as targets gives 300 distinct labels, more than the 256 rows that quantizing
    // the output matrix demands.
    writeFile(corpus, manyLabelCorpus(300, 300));
    Velmora engine;
    engine.train(classifierArgs(corpus));
    manyLabels = dir->file("many.bin");
    engine.saveModel(manyLabels);

    const std::string fewCorpus = dir->file("few.txt");
    // The same words but 10 labels: the input matrix can be quantized while the output matrix,
    // with one row per label, can't.
    writeFile(fewCorpus, manyLabelCorpus(300, 10));
    Velmora few;
    few.train(classifierArgs(fewCorpus));
    fewLabels = dir->file("few.bin");
    few.saveModel(fewLabels);

    const std::string smallCorpus = dir->file("small.txt");
    writeFile(smallCorpus, separableCorpus());
    Velmora small;
    small.train(supervisedArgs(smallCorpus));
    smallModel = dir->file("small.bin");
    small.saveModel(smallModel);
  }
  static void TearDownTestSuite() { delete dir; }
  void SetUp() override {
    test::clearConsole();
    // An interrupt left set by an earlier test would stop the next training or quantization, so
    // the flag is cleared both before and after a test.
    test::setInterrupt(false);
  }
  void TearDown() override { test::setInterrupt(false); }

  // A request as the quantize command builds it: quiet, no pruning.
  static Args request() {
    // The input names the training corpus because a request with a cutoff and retrain set reads it
    // again. One thread is set here; tests about threading raise it themselves.
    Args r;
    r.input = corpus;
    r.output = dir->file("out");
    r.verbose = 0;
    r.thread = 1;
    return r;
  }

  static std::unique_ptr<Velmora> load(const std::string& path) {
    auto engine = std::make_unique<Velmora>();
    engine->loadModel(path);
    return engine;
  }

  // The model file at `path` with `edit` applied to its bytes, loaded into a new engine.
  static std::unique_ptr<Velmora> loadPatched(
      const std::string& path, const std::function<void(std::string&, const Velmora&)>& edit) {
    // The unpatched engine is handed to the edit so that it can work out offsets from the real
    // dictionary and matrix sizes. The edit must keep the file's layout intact, since the result
    // goes through the normal loader. The patched file has a fixed name, so a later call
    // overwrites it.
    auto original = load(path);
    std::string bytes = readFile(path);
    edit(bytes, *original);
    const std::string patched = dir->file("patched.bin");
    writeFile(patched, bytes);
    return load(patched);
  }

  // A pointer, so that the directory is created and deleted with the suite and not with the
  // program's static objects. The paths below point into it and are of use only while it exists.
  static TempDir* dir;
  static std::string corpus;
  static std::string manyLabels;
  static std::string fewLabels;
  static std::string smallModel;
};

TempDir* QuantizeTest::dir = nullptr;
std::string QuantizeTest::corpus;
std::string QuantizeTest::manyLabels;
std::string QuantizeTest::fewLabels;
std::string QuantizeTest::smallModel;

TEST_F(QuantizeTest, RefusesModelsItCannotQuantize) {
  const std::string plain = dir->file("plain.txt");
  writeFile(plain, fixtures::plainCorpus());
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Velmora>()> make;
    const char* message;
  };
  // Each engine is built by a function when its case runs, so only one is alive at a time and the
  // trace names the case in which a build fails. The last two cases separate an engine that
  // quantized its own model from one that loaded a quantized file.
  const std::vector<Case> cases = {
      {"cbow",
       [&]() {
         auto e = std::make_unique<Velmora>();
         e->train(unsupervisedArgs(plain, model_name::cbow));
         return e;
       },
       "For now we only support quantization of supervised models"},
      {"skipgram",
       [&]() {
         auto e = std::make_unique<Velmora>();
         e->train(unsupervisedArgs(plain, model_name::sg));
         return e;
       },
       "For now we only support quantization of supervised models"},
      {"already quantized in this engine",
       [&]() {
         auto e = load(manyLabels);
         e->quantize(request());
         return e;
       },
       "The model is already quantized."},
      {"loaded quantized model",
       [&]() {
         auto e = load(manyLabels);
         e->quantize(request());
         e->saveModel(dir->file("refused.vqz"));
         return load(dir->file("refused.vqz"));
       },
       "The model is already quantized."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = c.make();
    // The input matrix of a quantized engine can't be exported, so the byte comparison is limited
    // to the engines that are still dense.
    const bool wasQuant = engine->isQuant();
    std::string before;
    if (!wasQuant) {
      before = matrixBytes(*engine->getInputMatrix());
    }
    try {
      engine->quantize(request());
      ADD_FAILURE() << "quantize accepted the model";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(engine->isQuant(), wasQuant);
    if (!wasQuant) {
      EXPECT_TRUE(matrixBytes(*engine->getInputMatrix()) == before);
    }
  }

  // An engine that was neither trained nor loaded has no model at all. It must refuse with an
  // exception and not reach for a missing matrix, and its state must still read as not quantized.
  Velmora empty;
  EXPECT_THROW(empty.quantize(request()), std::invalid_argument);
  EXPECT_THROW(empty.selectEmbeddings(10), std::invalid_argument);
  EXPECT_FALSE(empty.isQuant());
}

TEST_F(QuantizeTest, FailuresBeforeAnythingIsReplacedLeaveTheEngineUnchanged) {
  const std::string emptyFile = dir->file("empty.txt");
  writeFile(emptyFile, "");
  const std::string blankFile = dir->file("blank.txt");
  // Spaces, a tab and a vertical tab with no newline: the file has bytes in it but yields no word,
  // which differs from the empty file above.
  writeFile(blankFile, "  \t \v  ");
  const std::string missing = dir->file("missing.txt");
  // Row 5 of the input matrix, component 3. A model file holding it would be refused at load,
  // so the value is put into the loaded engine's own matrix.
  auto withNanRow = [&]() {
    auto engine = load(manyLabels);
    const_cast<DenseMatrix&>(*engine->getInputMatrix()).at(5, 3) =
        std::numeric_limits<real>::quiet_NaN();
    return engine;
  };
  // A pruning request that retrains on `input`.
  auto retrainOn = [](const std::string& input) {
    return [input](Args& r) {
      // Retraining happens only after pruning, so a cutoff below the row count is needed for the
      // input file to matter at all.
      r.cutoff = 300;
      r.retrain = true;
      r.input = input;
    };
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Velmora>()> make;
    std::function<void(Args&)> edit;
    bool invalidArgument;  // else a runtime error
    std::string message;
  };
  // The cases with qnorm matter most for the order of checks: normalizing changes rows, so the
  // size checks must come before it, or the snapshot would show a changed input matrix. Cutoff 255
  // is refused although the model has enough rows, because the count after pruning is what gets
  // quantized, and 255 is one short of 256.
  const std::vector<Case> cases = {
      {"fewer than 256 input rows", [&]() { return load(smallModel); }, [](Args&) {}, true,
       kTooSmall},
      {"fewer than 256 input rows, qnorm", [&]() { return load(smallModel); },
       [](Args& r) { r.qnorm = true; }, true, kTooSmall},
      {"cutoff below 256", [&]() { return load(manyLabels); },
       [](Args& r) {
         r.cutoff = 255;
         r.qnorm = true;
       },
       true, kTooSmall},
      {"qout with fewer than 256 labels", [&]() { return load(fewLabels); },
       [](Args& r) {
         r.qout = true;
         r.qnorm = true;
       },
       true, kTooSmall},
      {"dsub 0", [&]() { return load(manyLabels); }, [](Args& r) { r.dsub = 0; }, true,
       "Invalid argument: -dsub must be at least 1."},
      {"dsub beyond a byte's sub-vector", [&]() { return load(manyLabels); },
       [](Args& r) { r.dsub = 1000000; }, true, "Invalid argument: -dsub must be at most 256."},
      {"retraining file missing", [&]() { return load(manyLabels); }, retrainOn(missing), true,
       missing + " cannot be opened for training!"},
      {"retraining file is a directory", [&]() { return load(manyLabels); }, retrainOn(dir->path()),
       true, dir->path() + " cannot be opened for training!"},
      {"retraining file empty", [&]() { return load(manyLabels); }, retrainOn(emptyFile), true,
       emptyFile + " holds no words to train on!"},
      {"retraining file blank", [&]() { return load(manyLabels); }, retrainOn(blankFile), true,
       blankFile + " holds no words to train on!"},
      {"retraining without threads", [&]() { return load(manyLabels); },
       [&](Args& r) {
         r.cutoff = 300;
         r.retrain = true;
         r.thread = 0;
       },
       true, "Invalid argument: -thread must be at least 1."},
      {"NaN row with qnorm", withNanRow, [](Args& r) { r.qnorm = true; }, false,
       "Encountered NaN."},
      {"NaN row with a cutoff", withNanRow, [](Args& r) { r.cutoff = 300; }, false,
       "Encountered NaN."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = c.make();
    // Predictions are left out for the engines with a NaN row; the matrices are compared as bytes,
    // which still works for them.
    const bool nan = c.message == "Encountered NaN.";
    const Snapshot before(*engine, !nan);
    Args r = request();
    c.edit(r);
    try {
      engine->quantize(r);
      ADD_FAILURE() << "quantize succeeded";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.invalidArgument) << e.what();
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.invalidArgument) << e.what();
      EXPECT_EQ(e.what(), c.message);
    }
    Snapshot(*engine, !nan).expectSame(before);
    EXPECT_EQ(test::consoleText(), "");
    // The engine is still a working dense model that can be quantized.
    if (!nan && engine->getDictionary()->nwords() >= 256) {
      engine->quantize(request());
      EXPECT_TRUE(engine->isQuant());
    }
  }
}

TEST_F(QuantizeTest, CutoffZeroOrNotBelowTheRowCountKeepsEveryRowAndNeverRetrains) {
  const int64_t rows = load(manyLabels)->getInputMatrix()->rows();
  // The values sit on and around the limit: zero means no pruning, a cutoff equal to the row count
  // has nothing to drop, and one more is beyond it. The largest size_t would become negative if
  // narrowed to a signed type before the comparison, and would then look like a cutoff below the
  // row count.
  for (size_t cutoff : {size_t{0}, static_cast<size_t>(rows), static_cast<size_t>(rows + 1),
                        std::numeric_limits<size_t>::max()}) {
    SCOPED_TRACE(cutoff);
    auto engine = load(manyLabels);
    const std::string dictionary = dictionaryBytes(*engine->getDictionary());
    const int epoch = engine->getArgs().epoch;
    const int verbose = engine->getArgs().verbose;
    Args r = request();
    r.cutoff = cutoff;
    // Retraining would fail on this file and print progress; neither may happen.
    r.retrain = true;
    r.input = dir->file("no-such-file.txt");
    r.verbose = 2;
    // Differs from the trained value on purpose, so that a setting wrongly copied from the request
    // shows up in the check of the epoch below.
    r.epoch = epoch + 7;
    test::clearConsole();
    engine->quantize(r);
    EXPECT_TRUE(engine->isQuant());
    EXPECT_EQ(test::consoleText(), "");
    EXPECT_TRUE(dictionaryBytes(*engine->getDictionary()) == dictionary);
    EXPECT_FALSE(engine->getDictionary()->isPruned());
    const Args after = engine->getArgs();
    EXPECT_EQ(after.epoch, epoch);
    EXPECT_EQ(after.verbose, verbose);
    // Only these three are taken from the request without retraining.
    EXPECT_EQ(after.input, r.input);
    EXPECT_EQ(after.output, r.output);
    EXPECT_FALSE(after.qout);
  }
}

TEST_F(QuantizeTest, SelectEmbeddingsPutsTheEndOfSentenceFirstThenDecreasingNorms) {
  // The end-of-sentence row is made the smallest of all and four word rows are made equal, so
  // both the special place of that row and the order among equal norms are visible.
  int32_t eos = -1;
  // Model values are laid out row by row with 10 columns, so component j of row i is at position i
  // * 10 + j. For row 7 and j = 3 that is value 73, multiplied by the size of a real to get the
  // byte offset from the start of the matrix.
  auto engine = loadPatched(manyLabels, [&](std::string& bytes, const Velmora& e) {
    eos = e.getDictionary()->getId(Dictionary::EOS);
    const size_t values = inputValuesOffset(e);
    for (int j = 0; j < 10; j++) {
      patch(bytes, values + (static_cast<size_t>(eos) * 10 + j) * sizeof(real), 0.0f);
      // Rows 7, 19 and 33 receive the bytes of row 40, which gives four rows with exactly equal
      // norms and not merely close ones.
      const real v = peek<real>(bytes, values + (40 * 10 + j) * sizeof(real));
      for (size_t row : {7, 19, 33}) {
        patch(bytes, values + (row * 10 + j) * sizeof(real), v);
      }
    }
  });
  ASSERT_GE(eos, 0);
  const DenseMatrix& input = *engine->getInputMatrix();
  const int32_t rows = static_cast<int32_t>(input.rows());

  std::vector<int32_t> expected;
  for (int32_t i = 0; i < rows; i++) {
    if (i != eos) expected.push_back(i);
  }
  // The candidates enter in rising id order and the sort is stable, so rows with equal norms stay
  // in that order. An unstable sort would make the expected list arbitrary for the four equal
  // rows. The end-of-sentence id is kept out of the sort and put in front afterwards, because its
  // zero norm would otherwise place it at the end.
  std::stable_sort(expected.begin(), expected.end(),
                   [&](int32_t a, int32_t b) { return input.l2NormRow(a) > input.l2NormRow(b); });
  expected.insert(expected.begin(), eos);

  const std::vector<int32_t> all = engine->selectEmbeddings(rows);
  EXPECT_EQ(all, expected);
  // Rows of equal norm come lowest id first.
  const auto at = [&](int32_t id) { return std::find(all.begin(), all.end(), id) - all.begin(); };
  EXPECT_EQ(at(19) - at(7), 1);
  EXPECT_EQ(at(33) - at(19), 1);
  EXPECT_EQ(at(40) - at(33), 1);

  for (int32_t cutoff : {0, 1, 2, 256, rows - 1}) {
    SCOPED_TRACE(cutoff);
    // A smaller cutoff must give a prefix of the full order. With cutoff 0 both ranges are empty,
    // so even the end-of-sentence row is not forced in; from cutoff 1 on it is the first.
    EXPECT_EQ(engine->selectEmbeddings(cutoff),
              std::vector<int32_t>(expected.begin(), expected.begin() + cutoff));
  }
  EXPECT_EQ(engine->selectEmbeddings(1), std::vector<int32_t>{eos});
  // A cutoff beyond the row count is clamped to the rows there are.
  EXPECT_EQ(engine->selectEmbeddings(rows + 5), expected);

  // Quantizing with a cutoff keeps the end-of-sentence row despite its zero norm.
  Args r = request();
  r.cutoff = 256;
  engine->quantize(r);
  EXPECT_GE(engine->getWordId(Dictionary::EOS), 0);
}

TEST_F(QuantizeTest, PruningKeepsTheSelectedRowsUnderTheirNewIds) {
  // With exactly 256 rows every row is a centroid of its own, so the quantized rows decode to
  // the copied rows exactly and each kept row can be traced to its origin.
  auto dense = load(manyLabels);
  const DenseMatrix& original = *dense->getInputMatrix();
  const Dictionary& oldDict = *dense->getDictionary();
  const int32_t oldWords = oldDict.nwords();
  const std::vector<int32_t> selected = dense->selectEmbeddings(256);
  const std::set<int32_t> kept(selected.begin(), selected.end());
  ASSERT_EQ(kept.size(), 256u);
  // Ids below the word count are words and the rest are n-gram rows, so this splits the 256
  // selected rows. The assertions that follow demand some of both, or one half of the checks below
  // would pass without testing anything.
  int32_t keptWords = 0;
  for (int32_t id : selected) keptWords += id < oldWords ? 1 : 0;
  ASSERT_GT(keptWords, 0);
  ASSERT_LT(keptWords, 256) << "the fixture should keep some n-gram rows too";

  auto quantized = load(manyLabels);
  Args r = request();
  r.cutoff = 256;
  quantized->quantize(r);
  quantized->saveModel(dir->file("pruned.vqz"));
  auto reloaded = load(dir->file("pruned.vqz"));

  auto rowOf = [](const DenseMatrix& m, int32_t i) {
    return std::vector<real>(m.data() + static_cast<int64_t>(i) * m.cols(),
                             m.data() + static_cast<int64_t>(i + 1) * m.cols());
  };
  auto values = [](const Vector& v) { return std::vector<real>(v.data(), v.data() + v.size()); };

  // The same checks run on the engine that pruned and on one loaded from its file, so a mistake in
  // writing or reading the pruned dictionary can be told from a mistake in the pruning.
  for (const Velmora* engine : {quantized.get(), reloaded.get()}) {
    const Dictionary& dict = *engine->getDictionary();
    EXPECT_EQ(dict.nwords(), keptWords);
    ASSERT_EQ(dict.nlabels(), oldDict.nlabels());
    for (int32_t i = 0; i < dict.nlabels(); i++) {
      EXPECT_EQ(dict.getLabel(i), oldDict.getLabel(i));
    }
    // Kept words take the ids 0, 1, ... in the order of their old ids.
    int32_t nextId = 0;
    for (int32_t old = 0; old < oldWords; old++) {
      const std::string word = oldDict.getWord(old);
      if (kept.count(old) == 0) {
        EXPECT_EQ(engine->getWordId(word), -1) << word;
        continue;
      }
      ASSERT_EQ(engine->getWordId(word), nextId) << word;
      Vector row(10);
      // addInputVector adds to what the vector already holds, so it has to start from zero for the
      // sum to be the row itself. The comparison is exact, with no tolerance.
      row.zero();
      engine->addInputVector(row, nextId);
      EXPECT_EQ(values(row), rowOf(original, old)) << word;
      nextId++;
    }
    // Every character n-gram of the vocabulary maps to its kept row or to none.
    int32_t ngramsSeen = 0;
    for (int32_t old = 0; old < oldWords; old++) {
      for (const auto& ngram : dense->getNgramVectors(oldDict.getWord(old))) {
        const int32_t oldId = dense->getSubwordId(ngram.first);
        // An n-gram without a row in the dense model has nothing to trace, so it is passed over
        // and not counted.
        if (oldId < 0) continue;
        ngramsSeen++;
        const int32_t newId = engine->getSubwordId(ngram.first);
        if (kept.count(oldId) == 0) {
          EXPECT_EQ(newId, -1) << ngram.first;
          continue;
        }
        // Kept n-gram rows are placed after the kept words. An id below the word count would make
        // an n-gram share a word's vector.
        EXPECT_GE(newId, dict.nwords()) << ngram.first;
        Vector v(10);
        engine->getSubwordVector(v, ngram.first);
        EXPECT_EQ(values(v), rowOf(original, oldId)) << ngram.first;
      }
    }
    // Guards the loop above: if no n-gram had an id, its checks would pass without having run.
    EXPECT_GT(ngramsSeen, 0);
  }
}

TEST_F(QuantizeTest, QoutQuantizesTheOutputMatrixWithPairsAndSetsItsFlagByte) {
  struct Case {
    bool qout;
    bool qnorm;
    size_t dsub;
  };
  // Covers all four combinations of the two flags, with a different dsub each time, so that an
  // output section which wrongly followed dsub would have the wrong size. The values 3 and 4 don't
  // divide 10, which also brings in a shorter last sub-vector: 3, 3, 3, 1 and 4, 4, 2.
  for (const Case& c :
       {Case{false, false, 2}, Case{false, true, 5}, Case{true, false, 3}, Case{true, true, 4}}) {
    SCOPED_TRACE(::testing::Message() << "qout " << c.qout << " qnorm " << c.qnorm);
    auto engine = load(manyLabels);
    const std::string outputBefore = matrixBytes(*engine->getOutputMatrix());
    const int64_t labels = engine->getDictionary()->nlabels();
    // Read before quantizing, because the size formula needs it later and the matrix can't be
    // exported by then.
    const int64_t inputRows = engine->getInputMatrix()->rows();
    Args r = request();
    r.qout = c.qout;
    r.qnorm = c.qnorm;
    r.dsub = c.dsub;
    engine->quantize(r);
    EXPECT_TRUE(engine->isQuant());
    EXPECT_EQ(engine->getArgs().qout, c.qout);
    try {
      engine->getInputMatrix();
      ADD_FAILURE() << "the quantized input matrix was exported";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Can't export quantized matrix");
    }
    if (c.qout) {
      EXPECT_THROW(engine->getOutputMatrix(), std::runtime_error);
    } else {
      // The output matrix is the dense one the model was trained with.
      EXPECT_TRUE(matrixBytes(*engine->getOutputMatrix()) == outputBefore);
    }

    const std::string file = dir->file("flags.vqz");
    engine->saveModel(file);
    const std::string bytes = readFile(file);
    namespace fmt = modelformat::layout;
    // The byte right after the dictionary tells whether the input matrix is quantized. Its place
    // is found by saving the dictionary on its own and measuring the result.
    EXPECT_EQ(bytes[fmt::kDictionaryAt + dictionaryBytes(*engine->getDictionary()).size()], 1);
    // The output section closes the file: dense, or quantized with sub-vectors of 2 whatever
    // dsub says (5 codes per row for 10 columns).
    // A quantizer of `dim` dimensions: its header and its centroids.
    auto quantizer = [](size_t dim) {
      return fmt::kQuantizerHeaderSize + dim * fmt::kCentroidCount * sizeof(real);
    };
    // For 300 labels the dense section holds 3000 values after its header. The quantized one holds
    // 300 * 5 = 1500 code bytes plus the centroids, and with qnorm one more code byte per label
    // and a quantizer of one dimension for the norms.
    size_t outputSection = fmt::kDenseHeaderSize + static_cast<size_t>(labels) * 10 * sizeof(real);
    if (c.qout) {
      outputSection = fmt::kQuantizedHeaderSize + static_cast<size_t>(labels) * 5 + quantizer(10);
      if (c.qnorm) {
        outputSection += static_cast<size_t>(labels) + quantizer(1);
      }
    }
    ASSERT_GT(bytes.size(), outputSection);
    // Counted back from the end of the file, the byte just before the output section is the qout
    // flag. If the section had any other length, this would read an unrelated byte. The size is
    // asserted first so that the index can't wrap below zero.
    EXPECT_EQ(bytes[bytes.size() - outputSection - 1], c.qout ? 1 : 0);
    // The sizes the writers compute add up to the file.
    const int64_t outputBytes = c.qout ? QuantMatrix::savedSize(labels, 10, 2, c.qnorm)
                                       : DenseMatrix::savedSize(labels, 10);
    EXPECT_EQ(outputBytes, static_cast<int64_t>(outputSection));
    const int64_t inputBytes =
        QuantMatrix::savedSize(inputRows, 10, static_cast<int32_t>(c.dsub), c.qnorm);
    // The sum follows the file's order: the leading 64 bytes, the dictionary, the input flag, the
    // input matrix, the output flag and the output matrix. The two single bytes are the flags
    // checked above.
    EXPECT_EQ(static_cast<int64_t>(bytes.size()),
              8 + 56 + static_cast<int64_t>(dictionaryBytes(*engine->getDictionary()).size()) + 1 +
                  inputBytes + 1 + outputBytes);
    EXPECT_EQ(engine->modelFileSize(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(load(file)->getArgs().qout, c.qout);
  }
}

TEST_F(QuantizeTest, SavedQuantizedModelPredictsLikeTheEngineThatWroteIt) {
  struct Case {
    const char* name;
    size_t cutoff;
    bool retrain;
    bool qnorm;
    bool qout;
  };
  for (const Case& c : {Case{"all rows", 0, false, false, false},
                        Case{"all rows, qnorm, qout", 0, false, true, true},
                        Case{"pruned and retrained", 400, true, true, false},
                        Case{"pruned, qout", 300, false, false, true}}) {
    SCOPED_TRACE(c.name);
    auto engine = load(manyLabels);
    // Taken while the engine is still dense, with just the best label, as a reference for the
    // check at the end of the loop.
    const std::vector<Prediction> dense = predictAll(*engine, 1);
    Args r = request();
    r.cutoff = c.cutoff;
    r.retrain = c.retrain;
    r.qnorm = c.qnorm;
    r.qout = c.qout;
    r.epoch = 5;
    engine->quantize(r);
    const std::vector<Prediction> quantized = predictAll(*engine);
    const std::string file = dir->file("model.vqz");
    engine->saveModel(file);
    EXPECT_EQ(engine->modelFileSize(), static_cast<int64_t>(readFile(file).size()));
    auto loaded = load(file);
    EXPECT_TRUE(loaded->isQuant());
    EXPECT_EQ(loaded->getArgs().qout, c.qout);
    expectSameVocabulary(*loaded->getDictionary(), *engine->getDictionary());
    // Compares labels and scores exactly. The loaded engine works from the same codes and
    // centroids as the one that wrote them, so no tolerance is allowed for here.
    EXPECT_EQ(predictAll(*loaded), quantized);
    // The compressed classifier still gives a training line its label.
    ASSERT_FALSE(quantized[0].empty());
    ASSERT_EQ(dense[0].size(), 1u);
    EXPECT_EQ(quantized[0][0].second, dense[0][0].second);
  }
}

TEST_F(QuantizeTest, RetrainingRunsOnThePrunedModelWithTheRequestSettings) {
  for (bool retrain : {false, true}) {
    SCOPED_TRACE(retrain);
    auto engine = load(manyLabels);
    const Args trained = engine->getArgs();
    // With qout off the output matrix stays dense and can be read after quantizing. That makes it
    // a witness for retraining: pruning alone touches input rows, while further training also
    // moves the label rows.
    const std::string outputBefore = matrixBytes(*engine->getOutputMatrix());
    Args r = request();
    r.cutoff = 400;
    r.retrain = retrain;
    // Epoch, learning rate and verbosity are set in both runs. Without retraining the model must
    // keep the values it was trained with, even though the request carries others.
    r.epoch = 3;
    r.lr = 0.25;
    r.thread = 1;
    r.verbose = 1;
    test::clearConsole();
    engine->quantize(r);
    const Args after = engine->getArgs();
    if (retrain) {
      EXPECT_NE(test::consoleText().find("Progress: 100.0%"), std::string::npos)
          << test::consoleText();
      EXPECT_EQ(after.epoch, 3);
      EXPECT_EQ(after.lr, 0.25);
      EXPECT_EQ(after.verbose, 1);
      // The labels' rows were trained further.
      EXPECT_FALSE(matrixBytes(*engine->getOutputMatrix()) == outputBefore);
    } else {
      EXPECT_EQ(test::consoleText(), "");
      EXPECT_EQ(after.epoch, trained.epoch);
      EXPECT_EQ(after.lr, trained.lr);
      EXPECT_EQ(after.verbose, trained.verbose);
      EXPECT_TRUE(matrixBytes(*engine->getOutputMatrix()) == outputBefore);
    }
    EXPECT_TRUE(engine->getDictionary()->isPruned());
  }
}

TEST_F(QuantizeTest, SameModelAndRequestGiveIdenticalFiles) {
  // Turns on pruning, retraining, norms and output quantization together, so any step that
  // depended on unseeded random numbers or on uninitialised memory could make the two files
  // differ. The request has one thread, which keeps the order of the training updates fixed.
  Args r = request();
  r.cutoff = 400;
  r.retrain = true;
  r.qnorm = true;
  r.qout = true;
  std::vector<std::string> files;
  for (int i = 0; i < 2; i++) {
    auto engine = load(manyLabels);
    engine->quantize(r);
    files.push_back(dir->file("same" + std::to_string(i) + ".vqz"));
    engine->saveModel(files.back());
  }
  const std::string first = readFile(files[0]);
  EXPECT_FALSE(first.empty());
  EXPECT_TRUE(first == readFile(files[1]));
}

// The hook is a plain function pointer and can't carry state, so the reports go into this list as
// flat pairs of done and total.
std::vector<int32_t> progressSeen;
void recordProgress(int32_t done, int32_t total) {
  progressSeen.push_back(done);
  progressSeen.push_back(total);
}

TEST_F(QuantizeTest, ThreadsGiveTheFileOneThreadGivesAndProgressIsReported) {
  // Rows enough for several threads in every pass of k-means and in the coding of the rows.
  Args a = classifierArgs(corpus);
  a.bucket = 6000;
  a.epoch = 1;
  Velmora trained;
  trained.train(a);
  const std::string model = dir->file("wide.bin");
  trained.saveModel(model);
  // Makes sure the larger bucket count really gave enough rows to share out; with too few, the
  // runs with several threads might do their work on one and prove nothing.
  ASSERT_GT(trained.getInputMatrix()->rows(), 4 * 1024);

  Args r = request();
  r.qnorm = true;
  r.qout = true;
  r.dsub = 3;
  std::string single;
  // The run with one thread must come first, as it supplies the file the others are compared with.
  // Eight threads remain set in the request after the loop, so the progress check below also runs
  // with them.
  for (int32_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    r.thread = threads;
    auto engine = load(model);
    engine->quantize(r);
    const std::string file = dir->file("threads.vqz");
    engine->saveModel(file);
    if (threads == 1) {
      single = readFile(file);
      ASSERT_FALSE(single.empty());
    } else {
      EXPECT_TRUE(readFile(file) == single);
    }
  }

  // One report per codebook of the input matrix (dimension 10 in sub-vectors of 3: four),
  // only when the request is verbose beyond 1 and a front end listens.
  setQuantizeProgressHook(&recordProgress);
  progressSeen.clear();
  load(model)->quantize(r);
  EXPECT_TRUE(progressSeen.empty());
  r.verbose = 2;
  load(model)->quantize(r);
  // The hook is global, so it is removed before the check; otherwise later quantizations in this
  // process would go on adding to the list.
  setQuantizeProgressHook(nullptr);
  EXPECT_EQ(progressSeen, (std::vector<int32_t>{1, 4, 2, 4, 3, 4, 4, 4}));
}

TEST_F(QuantizeTest, QuantizingWithinASizeLowersTheCutoffUntilTheModelFits) {
  // The size of the model with 400 rows kept is the limit for requests that keep every row.
  auto reference = load(manyLabels);
  Args kept = request();
  kept.qnorm = true;
  kept.cutoff = 400;
  reference->quantize(kept);
  const int64_t limit = reference->modelFileSize();

  auto engine = load(manyLabels);
  const int64_t rows = engine->getInputMatrix()->rows();
  Args all = request();
  all.qnorm = true;
  // The last argument limits the number of attempts. The request is changed by the call: it starts
  // without a cutoff and comes back holding the one that was used, which the checks below read.
  ASSERT_TRUE(engine->quantizeWithinSize(all, limit, 4));
  EXPECT_LE(engine->modelFileSize(), limit);
  EXPECT_GE(all.cutoff, 256u);
  EXPECT_LT(all.cutoff, static_cast<size_t>(rows));
  // The count is what a save writes.
  const std::string saved = dir->file("within.vqz");
  engine->saveModel(saved);
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(saved)), engine->modelFileSize());
  EXPECT_EQ(predictAll(*engine).size(), kQueries.size());

  // With a single attempt the first, too large, quantization stays; and no cutoff of at least
  // 256 rows fits a tiny limit.
  auto once = load(manyLabels);
  Args first = request();
  first.qnorm = true;
  // The first attempt uses the request as it stands and keeps all rows, which is larger than the
  // limit measured with 400. A false result therefore doesn't mean that the model is still dense,
  // only that it doesn't fit.
  EXPECT_FALSE(once->quantizeWithinSize(first, limit, 1));
  EXPECT_TRUE(once->isQuant());
  EXPECT_GT(once->modelFileSize(), limit);
  auto tiny = load(manyLabels);
  Args small = request();
  small.qnorm = true;
  // A limit of 1000 bytes is out of reach whatever the cutoff: 256 centroids over 10 columns are
  // 2560 values, which already take more than that.
  EXPECT_FALSE(tiny->quantizeWithinSize(small, 1000, 4));
}

TEST_F(QuantizeTest, ASizeTargetChoosesTheCutoffAndIsNeverExceeded) {
  auto dense = load(manyLabels);
  const int64_t rows = dense->getInputMatrix()->rows();
  Args whole = request();
  whole.qnorm = true;
  dense->quantize(whole);
  const int64_t everyRow = dense->modelFileSize();
  auto fewest = load(manyLabels);
  Args least = whole;
  least.cutoff = 256;
  fewest->quantize(least);
  // Between the sizes of the models that keep 256 rows and every row.
  const int64_t between = (fewest->modelFileSize() + everyRow) / 2;

  struct Case {
    int64_t limit;
    bool retrain;
    bool fits;
    bool pruned;
  };
  const Case cases[] = {
      {everyRow, false, true, false},  // room for every row: nothing is pruned
      {between, false, true, true},
      {between, true, true, true},  // retrained after each pruning
      {1000, false, false, true},   // not even 256 rows fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto engine = load(manyLabels);
    Args r = request();
    r.qnorm = true;
    r.retrain = c.retrain;
    // Set to a value beyond the row count so that a leftover would be noticed: the checks want 0
    // when nothing is pruned and otherwise a number from 256 up to one less than the row count.
    r.cutoff = 12345;  // not read: the target chooses
    EXPECT_EQ(engine->quantizeToSize(r, c.limit), c.fits);
    EXPECT_TRUE(engine->isQuant());
    // Ties the returned flag to the measured size in both directions, so a call can't report
    // failure for a model that does fit.
    EXPECT_EQ(engine->modelFileSize() <= c.limit, c.fits);
    if (c.pruned) {
      EXPECT_GE(r.cutoff, 256u);
      EXPECT_LT(r.cutoff, static_cast<size_t>(rows));
    } else {
      EXPECT_EQ(r.cutoff, 0u);
    }
    // In the case of 1000 bytes the engine is left quantized at a cutoff it could not lower
    // enough; there is no size promise to check on its file.
    if (c.fits) {
      const std::string saved = dir->file("target.vqz");
      engine->saveModel(saved);
      EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(saved)), c.limit);
      EXPECT_EQ(predictAll(*engine).size(), kQueries.size());
    }
  }
  // The same request on the same model gives the same model, retraining included.
  std::vector<std::string> files;
  for (int i = 0; i < 2; i++) {
    auto engine = load(manyLabels);
    Args r = request();
    r.retrain = true;
    ASSERT_TRUE(engine->quantizeToSize(r, between));
    files.push_back(dir->file("target" + std::to_string(i) + ".vqz"));
    engine->saveModel(files.back());
  }
  EXPECT_TRUE(readFile(files[0]) == readFile(files[1]));
  // A quantized model is refused as quantize() refuses it.
  auto quantized = load(manyLabels);
  quantized->quantize(request());
  Args again = request();
  // The limit would have room for all rows, so the refusal can only come from the model's state
  // and not from its size.
  EXPECT_THROW(quantized->quantizeToSize(again, everyRow), std::invalid_argument);
}

TEST_F(QuantizeTest, InterruptedQuantizationLeavesTheModelUsable) {
  struct Case {
    const char* name;
    size_t cutoff;
    bool retrain;
    bool qnorm;
    bool qout;
    bool emptied;  // the dense rows were being rescaled in place
  };
  // The last case differs from the others because it normalizes without pruning. A pruned request
  // works on a copy of the selected rows, so the dense matrix stays whole even with qnorm; without
  // a cutoff there is no copy, and the original values can't be brought back after the interrupt.
  for (const Case& c : {Case{"all rows", 0, false, false, false, false},
                        Case{"all rows, qout", 0, false, false, true, false},
                        Case{"pruned, qnorm", 300, false, true, true, false},
                        Case{"pruned and retrained", 300, true, true, false, false},
                        Case{"all rows, qnorm", 0, false, true, false, true}}) {
    SCOPED_TRACE(c.name);
    auto engine = load(manyLabels);
    const Snapshot before(*engine);
    Args r = request();
    r.cutoff = c.cutoff;
    r.retrain = c.retrain;
    r.qnorm = c.qnorm;
    r.qout = c.qout;
    // Long enough for the monitor of the retraining run to see the interrupt.
    r.epoch = 100000;
    test::setInterrupt(true);
    EXPECT_THROW(engine->quantize(r), UserInterrupt);
    // Cleared before the checks, since the flag stays set until told otherwise and the predictions
    // and saves that follow must not run under it.
    test::setInterrupt(false);
    EXPECT_FALSE(engine->isQuant());
    // isQuant is false here too, so that flag alone doesn't show that the engine can be used. What
    // matters is that predicting and saving throw a runtime error, and so neither gives results
    // from rescaled rows.
    if (c.emptied) {
      std::istringstream in("w3a\n");
      Prediction p;
      EXPECT_THROW(engine->predictLine(in, p, 1, 0.0f), std::runtime_error);
      EXPECT_THROW(engine->saveModel(dir->file("emptied.bin")), std::runtime_error);
    } else {
      Snapshot(*engine).expectSame(before);
    }
  }
}

// Precision at one on held-out State of the Union passages.
double precisionAtOne(Velmora& engine, const std::string& testFile) {
  // The file is opened anew on each call, so repeated calls score the whole file. Element 1 of the
  // returned tuple is the precision; k = 1 with threshold 0 gives each scored passage its single
  // best label.
  std::ifstream in(testFile);
  return std::get<1>(engine.test(in, 1, 0.0f));
}

TEST(QuantizeSample, ClassifierKeepsMostOfItsPrecision) {
  TempDir dir;
  const std::string data = std::string(VELMORA_SOURCE_DIR) + "/inst/extdata/";
  const std::string train = dir.file("train.txt");
  const std::string held = dir.file("test.txt");
  // Needs a shell and the xz program. The single quotes let the paths contain spaces. A failure is
  // fatal to the test, as there would be nothing to train on or to score.
  ASSERT_EQ(std::system(("xz -dc '" + data + "sotu_train.txt.xz' > '" + train + "'").c_str()), 0);
  ASSERT_EQ(std::system(("xz -dc '" + data + "sotu_test.txt.xz' > '" + held + "'").c_str()), 0);

  Args a = supervisedArgs(train);
  a.dim = 16;
  a.epoch = 5;
  a.lr = 0.5;
  Velmora dense;
  dense.train(a);
  const double densePrecision = precisionAtOne(dense, held);
  // Without this floor a badly trained dense model would set a bar so low that the quantized ones
  // pass for no good reason.
  ASSERT_GT(densePrecision, 0.5);
  const std::string model = dir.file("sotu.bin");
  dense.saveModel(model);

  struct Case {
    const char* name;
    size_t cutoff;
    bool retrain;
    bool qnorm;
  };
  // The cases go from the mildest compression to the strongest. The third drops all but 2000 rows,
  // and the retraining on the same text is there to win back what the lost rows carried.
  for (const Case& c : {Case{"all rows", 0, false, false}, Case{"all rows, qnorm", 0, false, true},
                        Case{"pruned to 2000 and retrained", 2000, true, true}}) {
    SCOPED_TRACE(c.name);
    Velmora engine;
    engine.loadModel(model);
    Args r;
    r.input = train;
    r.output = dir.file("sotu");
    r.cutoff = c.cutoff;
    r.retrain = c.retrain;
    r.qnorm = c.qnorm;
    // Epoch and learning rate repeat the original training settings and count only in the case
    // that retrains.
    r.epoch = 5;
    r.lr = 0.5;
    r.thread = 1;
    r.verbose = 0;
    engine.quantize(r);
    const double quantizedPrecision = precisionAtOne(engine, held);
    // The loss allowed is absolute and not relative: from a dense precision of 0.80 the quantized
    // model must stay above 0.76.
    EXPECT_GT(quantizedPrecision, densePrecision - 0.04)
        << "dense " << densePrecision << ", quantized " << quantizedPrecision;
  }
}

// The quantize command, through the dispatcher.
class QuantizeCommandTest : public QuantizeTest {
 protected:
  // Runs the command vector behind the program name.
  static int run(std::vector<std::string> words) {
    // The dispatcher expects the program name as the first word, as in argv, so the tests can list
    // just the command and its options.
    words.insert(words.begin(), "velmora");
    return test::runCommand(std::move(words));
  }

  // Prints the help of a default Args into the captured console, so the expected text follows the
  // real defaults. The console is cleared before and after: a test must call this before the
  // command it checks, or the command's output would be lost.
  static std::string defaultHelp() {
    test::clearConsole();
    Args().printHelp();
    const std::string help = test::consoleText();
    test::clearConsole();
    return help;
  }
};

TEST_F(QuantizeCommandTest, WithoutOptionsPrintsUsageAndDefaultHelp) {
  const std::string help = defaultHelp();
  EXPECT_EQ(run({"quantize"}), 1);
  EXPECT_EQ(test::consoleText(), "usage: velmora quantize <args>\n" + help);
}

TEST_F(QuantizeCommandTest, RequiresBothPaths) {
  const std::string help = defaultHelp();
  const std::string base = dir->file("cmd-missing-input");
  EXPECT_EQ(run({"quantize", "-output", base}), 1);
  // The message is 28 characters long with its newline, so this checks that it comes first. The
  // help is then looked for anywhere after it, which leaves room for other text between the two.
  EXPECT_EQ(test::consoleText().substr(0, 28), "Empty input or output path.\n");
  EXPECT_NE(test::consoleText().find(help), std::string::npos);
  EXPECT_FALSE(fileExists(base + ".vqz"));
}

TEST_F(QuantizeCommandTest, ReadsTheBinAndWritesTheVqz) {
  const std::string base = dir->file("cmd");
  // The command takes the model from the output base with .bin and writes next to it with .vqz;
  // the -input option names the text for retraining, not the model.
  writeFile(base + ".bin", readFile(manyLabels));
  const std::string original = readFile(base + ".bin");
  EXPECT_EQ(run({"quantize", "-input", corpus, "-output", base}), test::kReturned);
  // Nothing is printed although no verbosity was given, because without a cutoff there is no
  // retraining to report on.
  EXPECT_EQ(test::consoleText(), "");
  EXPECT_TRUE(readFile(base + ".bin") == original);
  auto plain = load(base + ".vqz");
  EXPECT_TRUE(plain->isQuant());
  EXPECT_FALSE(plain->getArgs().qout);
  EXPECT_FALSE(plain->getDictionary()->isPruned());

  // The quantization and retraining options reach the engine.
  EXPECT_EQ(run({"quantize", "-input", corpus, "-output", base, "-cutoff", "300", "-retrain",
                 "-qnorm", "-qout", "-dsub", "5", "-epoch", "2", "-verbose", "0"}),
            test::kReturned);
  auto pruned = load(base + ".vqz");
  EXPECT_TRUE(pruned->isQuant());
  EXPECT_TRUE(pruned->getArgs().qout);
  // The epoch count reaches the saved model only when the request retrains, so a value of 2 shows
  // that the cutoff, -retrain and -epoch all had their effect.
  EXPECT_EQ(pruned->getArgs().epoch, 2);
  EXPECT_TRUE(pruned->getDictionary()->isPruned());
  EXPECT_LT(pruned->getDictionary()->nwords(), plain->getDictionary()->nwords());
  EXPECT_TRUE(readFile(base + ".bin") == original);
}

TEST_F(QuantizeCommandTest, EngineErrorsPassThroughAndWriteNothing) {
  const std::string base = dir->file("cmd-absent");
  // The exception is expected to travel through the dispatcher instead of being turned into a
  // return code, so run is called for its side effects and reaching the line after it is a
  // failure.
  try {
    run({"quantize", "-input", corpus, "-output", base});
    ADD_FAILURE() << "a missing model was quantized";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), base + ".bin cannot be opened for loading!");
  }
  EXPECT_FALSE(fileExists(base + ".vqz"));

  const std::string small = dir->file("cmd-small");
  // This time the model exists and loads, and the refusal comes from the quantization itself. The
  // missing .vqz shows that the output file is not created before the engine has succeeded.
  writeFile(small + ".bin", readFile(smallModel));
  try {
    run({"quantize", "-input", corpus, "-output", small});
    ADD_FAILURE() << "a model of too few rows was quantized";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kTooSmall);
  }
  EXPECT_FALSE(fileExists(small + ".vqz"));
}

}  // namespace
}  // namespace velmora

/*
 * Checks that a trained model survives being turned into bytes and back, and that batch queries
 * answer exactly as single queries do. One classifier and one embedder are trained per suite and
 * shared through static pointers, so a test that changed a model would affect the tests after it.
 * Two engines count as the same model when fileBytes returns equal strings. Batch tests take their
 * texts from manyTexts, pass them as views and repeat the query for several thread counts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "batchqueries.h"
#include "engine_fixtures.h"
#include "modelpayload.h"
#include "test_console.h"
#include "velmora.h"

namespace velmora {
namespace {

using fixtures::separableCorpus;
using fixtures::supervisedArgs;
using fixtures::TempDir;
using fixtures::unsupervisedArgs;
using fixtures::writeFile;

class ModelValueTest : public ::testing::Test {
 protected:
  // Training runs once for the whole suite. The corpora must be on disk before the engines train,
  // since the training arguments carry file paths.
  static void SetUpTestSuite() {
    dir = new TempDir();
    writeFile(dir->file("labelled.txt"), separableCorpus());
    writeFile(dir->file("plain.txt"), fixtures::plainCorpus());
    Args s = supervisedArgs(dir->file("labelled.txt"));
    s.wordNgrams = 2;
    s.bucket = 1000;
    classifier = new Velmora();
    classifier->train(s);
    embedder = new Velmora();
    embedder->train(unsupervisedArgs(dir->file("plain.txt"), model_name::sg));
  }
  static void TearDownTestSuite() {
    delete classifier;
    delete embedder;
    delete dir;
  }
  // The interrupt flag lives outside the fixture. Clearing it on both sides keeps a test that
  // stops early at a failed ASSERT from interrupting the next one.
  void SetUp() override { test::setInterrupt(false); }
  void TearDown() override { test::setInterrupt(false); }

  // Each call overwrites the same model.bin, so results must be compared as the returned strings,
  // never by reading the path again later.
  static std::string fileBytes(Velmora& engine) {
    const std::string path = dir->file("model.bin");
    engine.saveModel(path);
    return fixtures::readFile(path);
  }

  // The buffer gets exactly the size payloadSize announces, so payload.size() can stand for the
  // whole payload in the tests.
  static std::vector<char> payloadOf(const Velmora& engine) {
    std::vector<char> payload(static_cast<size_t>(payloadSize(engine)));
    writePayload(engine, payload.data(), payload.size());
    return payload;
  }

  static TempDir* dir;
  static Velmora* classifier;
  static Velmora* embedder;
};

TempDir* ModelValueTest::dir = nullptr;
Velmora* ModelValueTest::classifier = nullptr;
Velmora* ModelValueTest::embedder = nullptr;

TEST(Crc32, KnownAnswers) {
  EXPECT_EQ(crc32("", 0), 0u);
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  const std::string text = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc32(text.data(), text.size()), 0x414FA339u);
  // Continuing from a part gives the CRC of the whole, at every split point.
  for (size_t cut = 0; cut <= text.size(); cut++) {
    // At cut 0 the inner call covers no bytes and returns 0, so the outer call starts as if no
    // earlier CRC were given. At the last cut the outer call covers no bytes and must hand back
    // its starting value.
    EXPECT_EQ(crc32(text.data() + cut, text.size() - cut, crc32(text.data(), cut)), 0x414FA339u);
  }
}

TEST_F(ModelValueTest, StreamBytesAreTheFileBytes) {
  for (Velmora* engine : {classifier, embedder}) {
    std::ostringstream out;
    engine->saveModel(static_cast<std::ostream&>(out));
    EXPECT_EQ(out.str(), fileBytes(*engine));
    EXPECT_EQ(modelByteSize(*engine), static_cast<int64_t>(out.str().size()));
  }
}

TEST_F(ModelValueTest, PayloadRoundTripGivesTheSameModel) {
  for (Velmora* engine : {classifier, embedder}) {
    const std::vector<char> payload = payloadOf(*engine);
    // A classifier's payload holds its file; word vectors keep their compact input matrix.
    if (engine == classifier) {
      ASSERT_EQ(payload.size(), kPayloadHeaderSize + fileBytes(*engine).size());
    } else {
      ASSERT_LT(payload.size(), kPayloadHeaderSize + fileBytes(*engine).size());
    }
    EXPECT_EQ(std::memcmp(payload.data(), "VLMRMODL", 8), 0);
    std::unique_ptr<Velmora> restored = readPayload(payload.data(), payload.size());
    EXPECT_EQ(fileBytes(*restored), fileBytes(*engine));
    const std::string bytes = fileBytes(*engine);
    // These are bare file bytes, without the payload header that readPayload expects in front.
    EXPECT_EQ(fileBytes(*readModelBytes(bytes.data(), bytes.size())), bytes);
  }
}

TEST_F(ModelValueTest, DamagedPayloadsAreRefused) {
  const std::vector<char> good = payloadOf(*classifier);
  // One damaged byte: `at` is its offset in the whole payload, header included, and `message` is a
  // part of the error text that tells which check refused it.
  struct Case {
    const char* what;
    size_t at;
    char value;
    const char* message;
  };
  // Number of model bytes behind the header; half of it plus 3 lands well inside the model.
  const size_t model = good.size() - kPayloadHeaderSize;
  const std::vector<Case> cases = {
      {"magic", 0, 'X', "is not a velmorar model payload"},
      {"newer version", 8, 3, "payload version 3, newer than this version"},
      {"version 0", 8, 0, "its payload version is 0"},
      {"checksum", 13, 0x55, "its checksum does not match"},
      {"length", 16, 1, "its header announces"},
      {"first model byte", kPayloadHeaderSize, 0x10, "its checksum does not match"},
      {"middle of the weights", kPayloadHeaderSize + model / 2 + 3, 0x7f,
       "its checksum does not match"},
      {"last byte", good.size() - 1, 0x01, "its checksum does not match"},
  };
  for (const Case& c : cases) {
    std::vector<char> damaged = good;
    // If the byte already holds the chosen value, its lowest bit is flipped instead, so the damage
    // is real in each case. A last byte that is already 0x01 becomes 0x00.
    damaged[c.at] = c.value == damaged[c.at] ? static_cast<char>(c.value ^ 1) : c.value;
    try {
      readPayload(damaged.data(), damaged.size());
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const PayloadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
  // One byte less than a header, then a whole header with the last model byte cut off: both
  // lengths must be refused.
  EXPECT_THROW(readPayload(good.data(), kPayloadHeaderSize - 1), PayloadError);
  EXPECT_THROW(readPayload(good.data(), good.size() - 1), PayloadError);
  // Bytes after a model are no part of it.
  std::string bytes = fileBytes(*classifier) + "x";
  EXPECT_THROW(readModelBytes(bytes.data(), bytes.size()), std::invalid_argument);
}

// Texts for several blocks of work, empty ones and ones without known words among them.
std::vector<std::string> manyTexts() {
  const char* base[] = {"apple banana cherry\n", "cloud rain wind\n", "\n", "",
                        "unknown words only\n",  "banana storm\n"};
  std::vector<std::string> texts;
  // 17 texts more than three full blocks force at least a fourth one. The six base texts repeat in
  // order, so text 8 is base[2], a lone newline.
  for (size_t i = 0; i < 3 * kBatchBlock + 17; i++) texts.push_back(base[i % 6]);
  return texts;
}

// The views point into the strings of `texts` and own nothing, so the strings must outlive the
// views and stay unchanged meanwhile.
std::vector<TextView> viewsOf(const std::vector<std::string>& texts) {
  std::vector<TextView> views;
  for (const std::string& t : texts) views.push_back({t.data(), t.size()});
  return views;
}

TEST_F(ModelValueTest, BatchPredictionsAreThoseOfPredictLineForAnyThreadCount) {
  const std::vector<std::string> texts = manyTexts();
  for (int32_t k : {1, 2, -1}) {
    for (int32_t threads : {1, 2, 5}) {
      const std::vector<PredictionBlock> blocks =
          predictBatch(*classifier, viewsOf(texts), k, 0.0f, threads);
      // Division rounded up: with a block of 100 texts, 317 texts would give 416 / 100 = 4 blocks.
      ASSERT_EQ(blocks.size(), (texts.size() + kBatchBlock - 1) / kBatchBlock);
      size_t i = 0;
      for (const PredictionBlock& block : blocks) {
        // Labels and probabilities of a block lie in flat arrays, text after text, with counts
        // telling how many belong to each. So `at` restarts with each block, while `i` runs on
        // across blocks.
        size_t at = 0;
        for (int32_t count : block.counts) {
          std::istringstream in(texts[i]);
          std::vector<std::pair<real, std::string>> expected;
          classifier->predictLine(in, expected, k, 0.0f);
          ASSERT_EQ(static_cast<size_t>(count), expected.size()) << "text " << i;
          for (int32_t j = 0; j < count; j++, at++) {
            EXPECT_EQ(block.probabilities[at], expected[j].first);
            EXPECT_EQ(classifier->getDictionary()->getLabel(block.labels[at]), expected[j].second);
          }
          i++;
        }
      }
      EXPECT_EQ(i, texts.size());
    }
  }
}

TEST_F(ModelValueTest, BatchOfEveryLabelFillsTheColumnsOfPredictLine) {
  const std::vector<std::string> texts = manyTexts();
  const int32_t nlabels = classifier->getDictionary()->nlabels();
  // With a single label the reversed column order would equal the label order and prove nothing.
  ASSERT_GT(nlabels, 1);
  // Columns in the reverse order of the labels, so that a mix-up of the two shows.
  std::vector<int32_t> columnOfLabel(nlabels);
  for (int32_t j = 0; j < nlabels; j++) {
    columnOfLabel[j] = nlabels - 1 - j;
  }
  for (int32_t threads : {1, 3}) {
    // No probability is negative, so a cell still at -1.0 was not written.
    std::vector<std::vector<double>> storage(nlabels, std::vector<double>(texts.size(), -1.0));
    std::vector<double*> columns;
    for (auto& column : storage) {
      columns.push_back(column.data());
    }
    predictAllBatch(*classifier, viewsOf(texts), threads, columnOfLabel, columns.data());
    for (size_t i = 0; i < texts.size(); i++) {
      // Only a text of zero bytes is skipped. A lone newline counts as a text and gets a
      // probability for each label.
      if (texts[i].empty()) {
        for (int32_t c = 0; c < nlabels; c++) {
          EXPECT_EQ(storage[c][i], -1.0) << "a text of no bytes keeps its row";
        }
        continue;
      }
      std::istringstream in(texts[i]);
      std::vector<std::pair<real, std::string>> expected;
      classifier->predictLine(in, expected, -1, 0.0f);
      ASSERT_EQ(expected.size(), static_cast<size_t>(nlabels));
      for (const auto& [probability, label] : expected) {
        int32_t id = 0;
        // Finds the label's id by name. The loop ends because the name came from this same
        // dictionary.
        while (classifier->getDictionary()->getLabel(id) != label) {
          id++;
        }
        EXPECT_EQ(storage[columnOfLabel[id]][i], static_cast<double>(probability))
            << "text " << i << ", label " << label;
      }
    }
  }
  std::vector<double*> none;
  // The column map is empty although the model has labels, so the call must throw before it uses a
  // column pointer.
  EXPECT_THROW(predictAllBatch(*classifier, viewsOf(texts), 1, {}, none.data()),
               std::invalid_argument);
}

TEST_F(ModelValueTest, BatchVectorsAreThoseOfSingleQueries) {
  const std::vector<std::string> texts = manyTexts();
  for (Velmora* engine : {classifier, embedder}) {
    const int32_t dim = engine->getDimension();
    for (int32_t threads : {1, 4}) {
      // Results are column-major: component j of text i sits at j * rows + i. With 100 texts,
      // component 2 of text 5 is element 205.
      std::vector<double> sentences(texts.size() * dim, -1.0);
      sentenceVectorsBatch(*engine, viewsOf(texts), threads,
                           {sentences.data(), static_cast<int64_t>(texts.size())});
      std::vector<double> words(texts.size() * dim, -1.0);
      wordVectorsBatch(*engine, viewsOf(texts), threads,
                       {words.data(), static_cast<int64_t>(texts.size())});
      Vector vec(dim);
      for (size_t i = 0; i < texts.size(); i++) {
        std::istringstream in(texts[i]);
        engine->getSentenceVector(in, vec);
        for (int32_t j = 0; j < dim; j++) {
          EXPECT_EQ(sentences[j * texts.size() + i], static_cast<double>(vec[j]));
        }
        // The whole text is looked up as one word here, spaces and trailing newline included.
        engine->getWordVector(vec, texts[i]);
        for (int32_t j = 0; j < dim; j++) {
          EXPECT_EQ(words[j * texts.size() + i], static_cast<double>(vec[j]));
        }
      }
    }
  }
}

TEST_F(ModelValueTest, BatchQueriesStopAtAnInterrupt) {
  const std::vector<std::string> texts = manyTexts();
  std::vector<double> out(texts.size() * embedder->getDimension());
  const ColumnMajor matrix{out.data(), static_cast<int64_t>(texts.size())};
  test::setInterrupt(true);
  for (int32_t threads : {1, 3}) {
    EXPECT_THROW(sentenceVectorsBatch(*embedder, viewsOf(texts), threads, matrix), UserInterrupt);
    EXPECT_THROW(wordVectorsBatch(*embedder, viewsOf(texts), threads, matrix), UserInterrupt);
    EXPECT_THROW(predictBatch(*classifier, viewsOf(texts), 1, 0.0f, threads), UserInterrupt);
    // The map has one entry per label, as predictAllBatch requires, and sends them all to column
    // 0, so one column is enough storage and the interrupt is what makes the call throw.
    const std::vector<int32_t> columnOfLabel(classifier->getDictionary()->nlabels(), 0);
    std::vector<double> column(texts.size());
    double* columns[] = {column.data()};
    EXPECT_THROW(predictAllBatch(*classifier, viewsOf(texts), threads, columnOfLabel, columns),
                 UserInterrupt);
  }
  test::setInterrupt(false);
  // The same call succeeds once the flag is cleared, so an interrupted batch leaves nothing behind
  // that blocks the next.
  EXPECT_NO_THROW(sentenceVectorsBatch(*embedder, viewsOf(texts), 3, matrix));
}

TEST_F(ModelValueTest, WorkerErrorsReachTheCaller) {
  // An engine that was never trained makes the prediction fail. The exception must arrive in the
  // calling thread with one thread as well as with several.
  Velmora empty;
  const std::vector<std::string> texts = manyTexts();
  for (int32_t threads : {1, 3}) {
    EXPECT_THROW(predictBatch(empty, viewsOf(texts), 1, 0.0f, threads), std::runtime_error);
  }
}

}  // namespace
}  // namespace velmora

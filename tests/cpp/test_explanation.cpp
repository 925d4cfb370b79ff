/*
 * Trains small classifiers on a generated corpus and checks that their explanations agree with the
 * engine's own predictions. An explainer splits each label's score into one contribution per input
 * row, and the tests rebuild that score from the parts, from the hidden vector and from the
 * predicted probabilities. The parameterised tests repeat this over several losses, n-gram
 * settings and storage forms, while the batch tests cover threads, interrupts, refused requests
 * and word rankings. The corpus and its directory are static and shared by a suite, but every test
 * trains its own engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "batchqueries.h"
#include "engine_fixtures.h"
#include "queries/explanation.h"
#include "test_console.h"
#include "velmora.h"

namespace velmora {
namespace {

using fixtures::supervisedArgs;
using fixtures::TempDir;
using fixtures::writeFile;

// Three labels, each with a vocabulary of its own and some shared words: more than 256 words,
// so that a model can be pruned to fewer words and still be quantized.
std::string threeTopics() {
  // The generator has a fixed seed and unsigned arithmetic that wraps modulo 2^32, so the corpus
  // is the same on every run. The first step turns 12345 into 3554416254; shifted right by 16 that
  // is 54236, and modulo 120 it is 116, so the first word is "fruit116". Picks below 10 become
  // shared words, which allows 10 + 3 * 110 = 340 distinct words.
  const char* topics[] = {"fruit", "sky", "road"};
  std::string text;
  uint32_t state = 12345;
  for (int line = 0; line < 600; line++) {
    const int topic = line % 3;
    text += "__label__";
    text += topics[topic];
    for (int w = 0; w < 8; w++) {
      state = state * 1103515245u + 12345u;
      const uint32_t pick = (state >> 16) % 120;
      text += pick < 10 ? " common" + std::to_string(pick)
                        : " " + std::string(topics[topic]) + std::to_string(pick);
    }
    text += "\n";
  }
  return text;
}

// One model to train. The name becomes part of the test's name, so it must be unique and use only
// letters, digits and underscores. A maxn of 0 turns character n-grams off.
struct ModelSetup {
  const char* name;
  loss_name loss;
  int32_t wordNgrams;
  int32_t maxn;
  // 0: dense; otherwise quantized, keeping this many rows (above the row count: all).
  size_t cutoff;
};

// Texts with known, unknown and repeated words, a label token, an empty line.
const std::vector<std::string> kTexts = {
    "fruit3 fruit7 common2 sky5\n",
    "road11 road11 unknownword common1 road40\n",
    "__label__sky sky12 sky13 sky14\n",
    "neverseen alsoneverseen\n",
    "\n",
    "fruit20 fruit21",
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Fixture for both suites. The static directory is created before a suite's first test and deleted
// after its last; a derived suite inherits these functions and so makes a directory of its own.
class ExplanationTest : public ::testing::TestWithParam<ModelSetup> {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    corpus = dir->file("topics.txt");
    writeFile(corpus, threeTopics());
  }
  static void TearDownTestSuite() { delete dir; }
  void SetUp() override {
    // The console and the interrupt flag are process-wide, so both are reset here in case an
    // earlier test ended before restoring them.
    test::clearConsole();
    test::setInterrupt(false);
  }

  // Returns an engine owned by the caller, quantized in place when a cutoff is set. A setup of
  // {softmax, 1, 0, 0} gives minn 0 and no buckets; {softmax, 2, 3, 0} gives minn 2 and 2000
  // buckets.
  static std::unique_ptr<Velmora> train(const ModelSetup& s) {
    Args a = supervisedArgs(corpus);
    a.loss = s.loss;
    a.epoch = 5;
    a.wordNgrams = s.wordNgrams;
    a.maxn = s.maxn;
    a.minn = s.maxn > 0 ? 2 : 0;
    a.bucket = (s.wordNgrams > 1 || s.maxn > 0 || s.cutoff > 0) ? 2000 : 0;
    auto engine = std::make_unique<Velmora>();
    engine->train(a);
    if (s.cutoff > 0) {
      Args q;
      q.input = corpus;
      q.output = dir->file("quantized");
      q.verbose = 0;
      q.thread = 1;
      q.dsub = 2;
      // With at most 340 topic and shared words plus 2000 buckets, a cutoff of 100000 is above the
      // row count and keeps everything, while 300 forces rows out.
      q.cutoff = s.cutoff;
      engine->quantize(q);
    }
    return engine;
  }

  static TempDir* dir;
  static std::string corpus;
};

TempDir* ExplanationTest::dir = nullptr;
std::string ExplanationTest::corpus;

// The rows are those prediction reads, the contributions add up to the score, and the score is
// the one the model computes from its hidden vector, for every loss, feature set and storage.
TEST_P(ExplanationTest, RowsAreThoseOfPredictionAndPartsAddUpToTheScore) {
  const ModelSetup& setup = GetParam();
  auto engine = train(setup);
  const auto dict = engine->getDictionary();
  std::unique_ptr<Explainer> explainer = engine->explainer();
  const int32_t nlabels = dict->nlabels();
  std::vector<int32_t> all(static_cast<size_t>(nlabels));
  // Labels are requested by id here, so the k of 1 passed to explain does not limit the result;
  // the assertion on e.labels below relies on this.
  for (int32_t l = 0; l < nlabels; l++) all[static_cast<size_t>(l)] = l;

  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    std::istringstream line(text);
    std::vector<int32_t> words;
    std::vector<int32_t> labels;
    dict->getLine(line, words, labels);

    Explanation e;
    std::istringstream in(text);
    explainer->explain(in, all, 1, false, e);
    std::vector<int32_t> rows;
    for (const ExplainedRow& r : e.rows) {
      // Negative rows mark features without a matrix row. Leaving them out must give exactly the
      // ids getLine produced, in the same order.
      if (r.row >= 0) rows.push_back(r.row);
    }
    EXPECT_EQ(rows, words);
    EXPECT_EQ(e.rowCount, static_cast<int32_t>(words.size()));
    ASSERT_EQ(e.labels, all);

    // Every word of the text has a line, rows or not.
    int32_t wordLines = 0;
    for (const ExplainedRow& r : e.rows) {
      if (r.kind == FeatureKind::word || r.kind == FeatureKind::endOfLine) {
        EXPECT_EQ(r.word, wordLines++);
        if (r.row < 0) {
          for (size_t l = 0; l < e.labels.size(); l++) {
            // Contributions are stored label by label, so row r of label l is at l * rows.size() +
            // r; with 5 rows, row 1 of label 2 is at index 11. The row's own index comes from its
            // address, which requires the loop to iterate by reference.
            EXPECT_EQ(e.contributions[l * e.rows.size() + (&r - e.rows.data())], 0.0);
          }
        }
      }
    }

    // The hidden vector prediction uses, and each label's score computed from it here.
    Vector hidden(engine->getDimension());
    std::istringstream again(text);
    engine->getSentenceVector(again, hidden);
    Predictions scored;
    // A k of -1 with a zero threshold asks for every label. Prediction reports log(p + 1e-5), so
    // the exponential minus 1e-5 recovers p. Labels it does not return keep 0.
    engine->predict(-1, words, scored, 0.0f);
    std::vector<double> probability(static_cast<size_t>(nlabels), 0.0);
    for (const auto& p : scored) {
      probability[static_cast<size_t>(p.second)] = std::exp(p.first) - 1e-5;
    }
    std::vector<double> u(static_cast<size_t>(engine->getDimension()));
    double expSum = 0.0;
    for (size_t l = 0; l < e.labels.size(); l++) {
      double sum = 0.0;
      double magnitude = 0.0;
      for (size_t r = 0; r < e.rows.size(); r++) {
        sum += e.contributions[l * e.rows.size() + r];
        magnitude += std::fabs(e.contributions[l * e.rows.size() + r]);
      }
      // The tolerance grows with the sum of absolute parts, because large parts can cancel: 100
      // and -99.5 leave a score of 0.5 but carry the rounding error of 199.5.
      EXPECT_NEAR(sum, e.scores[l], 1e-12 * (1.0 + magnitude));
      explainer->labelVector(e.labels[l], u.data());
      double fromHidden = 0.0;
      for (size_t j = 0; j < u.size(); j++) fromHidden += hidden[static_cast<int64_t>(j)] * u[j];
      EXPECT_NEAR(e.scores[l], fromHidden, 1e-5 * (1.0 + magnitude));
      // Removing the 1e-5 offset can leave a tiny negative number when the probability is close to
      // zero, hence the clamp.
      EXPECT_NEAR(e.probabilities[l], std::max(0.0, probability[e.labels[l]]), 1e-6);
      expSum += std::exp(e.scores[l]);
    }
    // Without rows every score is 0, and a softmax over three zeros would give each label 1/3. The
    // formulas below therefore do not apply, and the total must be 0.
    if (words.empty()) {
      EXPECT_EQ(e.probabilityTotal, 0.0);
      continue;
    }
    for (size_t l = 0; l < e.labels.size(); l++) {
      // Dividing by expSum is valid only because all labels were requested. The one-vs-all and
      // negative sampling losses treat each label independently. Hierarchical softmax multiplies
      // decisions along a tree path, so a single score does not determine its probability; that
      // loss is checked only against prediction above.
      if (setup.loss == loss_name::softmax) {
        EXPECT_NEAR(std::exp(e.scores[l]) / expSum, e.probabilities[l], 1e-5);
      } else if (setup.loss != loss_name::hs) {
        // Prediction takes the logistic function from a table in steps of 1/32.
        EXPECT_NEAR(sigmoid(e.scores[l]), e.probabilities[l], 0.01);
      }
    }
  }
}

// One line per word, its n-grams added in; word n-grams keep their lines; the sum is the same.
TEST_P(ExplanationTest, ByWordMergesCharacterNgramsIntoTheirWord) {
  auto engine = train(GetParam());
  std::unique_ptr<Explainer> explainer = engine->explainer();
  const std::string text = "fruit3 fruit7 neverseen common2\n";
  Explanation rows;
  Explanation words;
  std::istringstream a(text);
  std::istringstream b(text);
  // With no labels given, k picks the best two. The two calls differ only in the flag that merges
  // character n-grams, so labels and scores must match.
  explainer->explain(a, {}, 2, false, rows);
  explainer->explain(b, {}, 2, true, words);
  ASSERT_EQ(words.labels, rows.labels);
  ASSERT_EQ(words.labels.size(), 2u);
  std::vector<std::string> lines;
  for (const ExplainedRow& r : words.rows) {
    EXPECT_NE(r.kind, FeatureKind::charNgram);
    lines.push_back(words.text(r));
  }
  // Unknown words keep their line too, and the newline adds "</s>", which also takes part in word
  // n-grams. The word lines come first and the word n-grams follow them.
  std::vector<std::string> expected = {"fruit3", "fruit7", "neverseen", "common2", "</s>"};
  // Grouped by first word, shortest first; a pruned model keeps no n-gram bucket here.
  const bool pruned = engine->getDictionary()->isPruned();
  if (!pruned && GetParam().wordNgrams == 2) {
    expected.insert(expected.end(),
                    {"fruit3 fruit7", "fruit7 neverseen", "neverseen common2", "common2 </s>"});
  } else if (!pruned && GetParam().wordNgrams == 3) {
    expected.insert(expected.end(), {"fruit3 fruit7", "fruit3 fruit7 neverseen", "fruit7 neverseen",
                                     "fruit7 neverseen common2", "neverseen common2",
                                     "neverseen common2 </s>", "common2 </s>"});
  }
  EXPECT_EQ(lines, expected);
  for (size_t l = 0; l < 2; l++) {
    double sum = 0.0;
    for (size_t r = 0; r < words.rows.size(); r++)
      sum += words.contributions[l * words.rows.size() + r];
    // The merged parts are summed against the unmerged score, so an n-gram that was lost or
    // counted twice would show. The scores themselves are compared exactly, as merging must not
    // alter them.
    EXPECT_NEAR(sum, rows.scores[l], 1e-12 * (1.0 + std::fabs(sum)));
    EXPECT_EQ(words.scores[l], rows.scores[l]);
  }
  if (GetParam().maxn > 0) {
    bool sawNgram = false;
    for (const ExplainedRow& r : rows.rows) {
      if (r.kind == FeatureKind::charNgram) {
        sawNgram = true;
        const std::string piece = rows.text(r);
        // train sets minn to 2 whenever maxn is positive, so no shorter piece may appear.
        EXPECT_GE(piece.size(), 2u);
      }
    }
    EXPECT_TRUE(sawNgram);
  }
}

// Each setup runs through both parameterised tests. Together they cover the four losses, with and
// without n-grams, in dense, quantized and pruned form.
INSTANTIATE_TEST_SUITE_P(
    Models, ExplanationTest,
    ::testing::Values(ModelSetup{"softmax", loss_name::softmax, 1, 0, 0},
                      ModelSetup{"softmax_ngrams", loss_name::softmax, 2, 3, 0},
                      ModelSetup{"ova_bigrams", loss_name::ova, 2, 0, 0},
                      ModelSetup{"ns_subwords", loss_name::ns, 1, 3, 0},
                      ModelSetup{"hs_ngrams", loss_name::hs, 3, 3, 0},
                      ModelSetup{"softmax_quantized", loss_name::softmax, 2, 3, 100000},
                      ModelSetup{"softmax_pruned", loss_name::softmax, 2, 0, 300},
                      ModelSetup{"hs_pruned", loss_name::hs, 1, 3, 300}),
    [](const ::testing::TestParamInfo<ModelSetup>& info) { return std::string(info.param.name); });

// Runs as a suite of its own with plain TEST_F tests. These have no parameter, so GetParam must
// not be called here and each test passes its setup to train directly.
class ExplanationBatchTest : public ExplanationTest {};

TEST_F(ExplanationBatchTest, PrunedWordsAreListedWithoutRows) {
  auto engine = train(ModelSetup{"pruned", loss_name::softmax, 1, 0, 300});
  const auto dict = engine->getDictionary();
  ASSERT_TRUE(dict->isPruned());
  // A word of the training data the pruned vocabulary no longer holds.
  std::string dropped;
  // Topic words are numbered 10 to 119 in the corpus. The search stops at the first one without an
  // id, and later topics are then skipped because dropped is no longer empty.
  for (const char* topic : {"fruit", "sky", "road"}) {
    for (int i = 10; i < 120 && dropped.empty(); i++) {
      const std::string w = topic + std::to_string(i);
      if (dict->getId(w) < 0) dropped = w;
    }
  }
  ASSERT_FALSE(dropped.empty());
  std::vector<Explanation> out =
      explainBatch(*engine, {TextView{dropped.data(), dropped.size()}}, {0}, 1, false, 1);
  ASSERT_EQ(out.size(), 1u);
  // The text has no newline, so no end-of-line row joins the single word. One label times one row
  // leaves a single contribution, which must be zero along with the score.
  ASSERT_EQ(out[0].rows.size(), 1u);
  EXPECT_EQ(out[0].text(out[0].rows[0]), dropped);
  EXPECT_EQ(out[0].rows[0].row, -1);
  EXPECT_EQ(out[0].contributions, std::vector<double>{0.0});
  EXPECT_EQ(out[0].scores, std::vector<double>{0.0});
}

TEST_F(ExplanationBatchTest, ResultsDoNotDependOnThreadsAndEmptyTextsGetNothing) {
  auto engine = train(ModelSetup{"threads", loss_name::softmax, 2, 3, 0});
  std::vector<std::string> texts;
  // Three full blocks and a partial one give several threads work and exercise the uneven tail.
  // The texts are completed and text 7 emptied before any view is built from their pointers, since
  // later growth could move the strings.
  for (size_t i = 0; i < 3 * kBatchBlock + 5; i++) texts.push_back(kTexts[i % kTexts.size()]);
  texts[7].clear();
  std::vector<TextView> views;
  for (const std::string& t : texts) views.push_back(TextView{t.data(), t.size()});
  const std::vector<Explanation> one = explainBatch(*engine, views, {}, 2, false, 1);
  const std::vector<Explanation> four = explainBatch(*engine, views, {}, 2, false, 4);
  ASSERT_EQ(one.size(), texts.size());
  ASSERT_EQ(four.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    SCOPED_TRACE(i);
    // Doubles are compared exactly: the thread count may decide who computes a text, but not the
    // order of additions within it.
    EXPECT_EQ(one[i].texts, four[i].texts);
    EXPECT_EQ(one[i].labels, four[i].labels);
    EXPECT_EQ(one[i].scores, four[i].scores);
    EXPECT_EQ(one[i].contributions, four[i].contributions);
  }
  EXPECT_TRUE(one[7].rows.empty());
  EXPECT_TRUE(one[7].labels.empty());
  // The labels chosen by k are prediction's, in its order.
  Predictions predicted;
  std::istringstream line(texts[0]);
  std::vector<int32_t> words;
  std::vector<int32_t> labels;
  engine->getDictionary()->getLine(line, words, labels);
  engine->predict(2, words, predicted, 0.0f);
  ASSERT_EQ(predicted.size(), 2u);
  EXPECT_EQ(one[0].labels, (std::vector<int32_t>{predicted[0].second, predicted[1].second}));
}

TEST_F(ExplanationBatchTest, RefusesBadRequestsAndStopsOnInterrupt) {
  auto engine = train(ModelSetup{"errors", loss_name::softmax, 1, 0, 0});
  const std::string text = "fruit3\n";
  const std::vector<TextView> views = {TextView{text.data(), text.size()}};
  EXPECT_THROW(explainBatch(*engine, views, {}, 0, false, 1), std::invalid_argument);
  // The corpus has three labels, ids 0 to 2, so 3 is the first id past the end and -1 the nearest
  // below the range.
  EXPECT_THROW(explainBatch(*engine, views, {3}, 1, false, 1), std::invalid_argument);
  EXPECT_THROW(explainBatch(*engine, views, {-1}, 1, false, 1), std::invalid_argument);
  EXPECT_THROW(labelFeaturesBatch(*engine, {7}, 5, 1), std::invalid_argument);
  // An empty batch is still checked.
  EXPECT_THROW(explainBatch(*engine, {}, {}, -2, false, 1), std::invalid_argument);
  Velmora none;
  EXPECT_THROW(none.explainer(), std::runtime_error);

  // The batch is large so that the run has work left to abandon when the flag is seen, with worker
  // threads and without. Once the flag is cleared the same engine must finish the whole batch.
  std::vector<TextView> many(2000, views[0]);
  test::setInterrupt(true);
  EXPECT_THROW(explainBatch(*engine, many, {}, 1, false, 4), UserInterrupt);
  EXPECT_THROW(explainBatch(*engine, many, {}, 1, false, 1), UserInterrupt);
  test::setInterrupt(false);
  EXPECT_EQ(explainBatch(*engine, many, {}, 1, false, 4).size(), many.size());
}

TEST_F(ExplanationBatchTest, RefusesWordVectorModels) {
  const std::string plain = dir->file("plain.txt");
  writeFile(plain, fixtures::plainCorpus());
  Velmora embedder;
  embedder.train(fixtures::unsupervisedArgs(plain, model_name::sg));
  // A trained model of the wrong kind raises invalid_argument, whereas an engine with no model
  // raises runtime_error.
  EXPECT_THROW(embedder.explainer(), std::invalid_argument);
}

// A word's weight for a label is what the word alone, as a text of its own rows, scores times
// its row count; the top words are the heaviest, in order, whatever the thread count.
TEST_F(ExplanationBatchTest, LabelFeaturesRankWordsByTheirWeight) {
  for (const ModelSetup& s : {ModelSetup{"softmax", loss_name::softmax, 1, 3, 0},
                              ModelSetup{"hs_quantized", loss_name::hs, 1, 3, 100000}}) {
    SCOPED_TRACE(s.name);
    auto engine = train(s);
    const auto dict = engine->getDictionary();
    // Results follow the order of the request, so index 0 is label 2 and index 1 is label 0. A
    // count of -1 returns the whole vocabulary, and the top ten must be a prefix of that ranking.
    const std::vector<LabelFeatures> one = labelFeaturesBatch(*engine, {2, 0}, 10, 1);
    const std::vector<LabelFeatures> three = labelFeaturesBatch(*engine, {2, 0}, 10, 3);
    const std::vector<LabelFeatures> every = labelFeaturesBatch(*engine, {2}, -1, 3);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].words, three[0].words);
    EXPECT_EQ(one[1].weights, three[1].weights);
    ASSERT_EQ(every[0].words.size(), static_cast<size_t>(dict->nwords()));
    EXPECT_EQ(std::vector<int32_t>(every[0].words.begin(), every[0].words.begin() + 10),
              one[0].words);
    // Ascending order through reverse iterators means the weights never increase from front to
    // back.
    EXPECT_TRUE(std::is_sorted(every[0].weights.rbegin(), every[0].weights.rend()));

    std::unique_ptr<Explainer> explainer = engine->explainer();
    for (size_t i = 0; i < one[0].words.size(); i++) {
      const std::string word = dict->getWord(one[0].words[i]);
      if (word == Dictionary::EOS) continue;
      Explanation e;
      std::istringstream in(word);
      explainer->explain(in, {2}, 1, false, e);
      // A score is the average over the text's rows, so multiplying by the row count restores the
      // sum: a word with 4 rows and a score of 0.5 has a weight of 2.
      EXPECT_NEAR(e.scores[0] * e.rowCount, one[0].weights[i],
                  1e-9 * (1.0 + std::fabs(one[0].weights[i])));
    }
  }
}

}  // namespace
}  // namespace velmora

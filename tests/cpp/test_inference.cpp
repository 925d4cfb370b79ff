/*
 * Checks what a trained engine answers: predictions, evaluation, word, subword and sentence
 * vectors, neighbours and analogies. Three models are trained once for the suite and then shared,
 * so tests query them and must not retrain or change them. Expected vectors are rebuilt from rows
 * of the input matrix, found through the dictionary, and compared with what the query returns. The
 * interrupt flag and the console outlive a test and are reset around each one. Tests that need
 * another model train a local engine on a file in the shared temporary directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "engine_fixtures.h"
#include "numerics/densematrix.h"
#include "queries/meter.h"
#include "test_console.h"
#include "velmora.h"

namespace velmora {
namespace {

using fixtures::separableCorpus;
using fixtures::supervisedArgs;
using fixtures::TempDir;
using fixtures::unsupervisedArgs;
using fixtures::values;
using fixtures::writeFile;

using Neighbours = std::vector<std::pair<real, std::string>>;

// The average of the given input rows, computed here independently of the engine.
std::vector<real> averageRows(const DenseMatrix& input, const std::vector<int32_t>& ids) {
  // The sum starts at zero, so an empty id list gives the zero vector, which is also what a word
  // without rows is expected to have.
  std::vector<real> sum(static_cast<size_t>(input.cols()), 0.0f);
  for (int32_t id : ids) {
    for (int64_t j = 0; j < input.cols(); j++) sum[j] += input.at(id, j);
  }
  if (!ids.empty()) {
    // Multiplying by the reciprocal can round differently from dividing, and callers compare the
    // result for exact equality.
    for (real& x : sum) x *= 1.0f / static_cast<real>(ids.size());
  }
  return sum;
}

// Copies the elements out so that one EXPECT_EQ compares length and contents and prints both on a
// mismatch.
std::vector<real> asValues(const Vector& v) {
  return std::vector<real>(v.data(), v.data() + v.size());
}

// The three models differ in what an unknown word can fall back on: hashed word bigrams, character
// n-grams, or nothing at all.
class InferenceTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Both corpora must be on disk before the training
  // calls below read them.
  static void SetUpTestSuite() {
    dir = new TempDir();
    labelled = dir->file("labelled.txt");
    plain = dir->file("plain.txt");
    writeFile(labelled, separableCorpus());
    writeFile(plain, fixtures::plainCorpus());
    Args s = supervisedArgs(labelled);
    // Bigrams are hashed into 1000 extra input rows placed after the word rows, which the
    // Accessors test counts.
    s.wordNgrams = 2;
    s.bucket = 1000;
    classifier = new Velmora();
    classifier->train(s);
    embedder = new Velmora();
    embedder->train(unsupervisedArgs(plain, model_name::sg));
    Args noSubwords = unsupervisedArgs(plain, model_name::cbow);
    // With both set to zero a word has its own row and no other, so a word outside the vocabulary
    // has no row to average.
    noSubwords.maxn = 0;
    noSubwords.bucket = 0;
    wholeWords = new Velmora();
    wholeWords->train(noSubwords);
  }
  static void TearDownTestSuite() {
    // The suite owns these objects through raw static pointers, so they have to be deleted by hand
    // here.
    delete classifier;
    delete embedder;
    delete wholeWords;
    delete dir;
  }
  void SetUp() override {
    // Console and interrupt state belong to the process and not to the fixture object, so a new
    // test would otherwise see what the last one left.
    test::clearConsole();
    test::setInterrupt(false);
  }
  // Lowers the flag even when a failed ASSERT left the test body early while it was raised.
  void TearDown() override { test::setInterrupt(false); }

  // Static, because googletest builds a new fixture object for each test while the trained models
  // must survive from one to the next.
  static TempDir* dir;
  static std::string labelled;
  static std::string plain;
  static Velmora* classifier;  // supervised, word bigrams
  static Velmora* embedder;    // skip-gram with character n-grams
  static Velmora* wholeWords;  // cbow without n-grams
};

TempDir* InferenceTest::dir = nullptr;
std::string InferenceTest::labelled;
std::string InferenceTest::plain;
Velmora* InferenceTest::classifier = nullptr;
Velmora* InferenceTest::embedder = nullptr;
Velmora* InferenceTest::wholeWords = nullptr;

// One stream holds four lines: known words, unknown words, an empty line, and a last line without
// a newline. Each call must consume one line, and the return value tells whether there was a line,
// not whether anything was predicted.
TEST_F(InferenceTest, PredictLineReadsOneLineAtATime) {
  std::istringstream in("apple banana sweet\nunknown words only\n\ncloud rain wind");
  std::vector<std::pair<real, std::string>> predictions;
  ASSERT_TRUE(classifier->predictLine(in, predictions, 1, 0.0f));
  ASSERT_EQ(predictions.size(), 1u);
  EXPECT_EQ(predictions[0].second, "__label__fruit");
  // Unknown words still give the end-of-line token, which the model knows.
  ASSERT_TRUE(classifier->predictLine(in, predictions, 2, 0.0f));
  ASSERT_EQ(predictions.size(), 2u);
  EXPECT_GE(predictions[0].first, predictions[1].first);
  // Each reported probability carries an offset of 0.00001 from the logarithm, so the two labels
  // add up to 1 + 2 * 0.00001 = 1.00002.
  EXPECT_NEAR(predictions[0].first + predictions[1].first, 1.00002f, 1e-5f);
  // This is the empty third line. It counts as a line, so the call returns true.
  ASSERT_TRUE(classifier->predictLine(in, predictions, 1, 0.0f));
  // A k of -1 asks for all labels, and the model has two. The missing newline at the end of the
  // stream must not lose the line.
  ASSERT_TRUE(classifier->predictLine(in, predictions, -1, 0.0f));
  ASSERT_EQ(predictions.size(), 2u);
  EXPECT_EQ(predictions[0].second, "__label__sky");
  EXPECT_FALSE(classifier->predictLine(in, predictions, 1, 0.0f));
  EXPECT_TRUE(predictions.empty());

  std::istringstream empty("");
  // Old entries must be cleared even when there is no line to read, or a caller would take them
  // for new results.
  predictions.assign(3, {0.5f, "stale"});
  EXPECT_FALSE(classifier->predictLine(empty, predictions, 1, 0.0f));
  EXPECT_TRUE(predictions.empty());

  // A threshold above every probability leaves the line without predictions.
  std::istringstream high("apple banana\n");
  // The call still returns true, since a line was read; an empty list alone does not mean the end
  // of the stream.
  EXPECT_TRUE(classifier->predictLine(high, predictions, -1, 1.5f));
  EXPECT_TRUE(predictions.empty());
}

TEST_F(InferenceTest, PredictWithoutWordsOrWithoutSupervision) {
  // A recognisable entry shows whether a call without words touches the list. It must come through
  // both calls below.
  Predictions predictions = {{-1.0f, 7}};
  classifier->predict(1, {}, predictions, 0.0f);
  EXPECT_EQ(predictions.size(), 1u) << "left as it was";
  // The check for an empty word list comes before the check for supervision, so even an
  // unsupervised model returns quietly here.
  embedder->predict(1, {}, predictions, 0.0f);
  EXPECT_EQ(predictions.size(), 1u);
  // Written as try and catch because the message is checked too; ADD_FAILURE reports the case
  // where nothing is thrown.
  try {
    embedder->predict(1, {0, 1}, predictions, 0.0f);
    ADD_FAILURE() << "predicted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Model needs to be supervised for prediction!");
  }
  std::istringstream line("the cat\n");
  std::vector<std::pair<real, std::string>> labelled;
  EXPECT_THROW(embedder->predictLine(line, labelled, 1, 0.0f), std::invalid_argument);
  try {
    // Zero is refused and does not mean an empty result, unlike the -1 that predictLine accepts
    // for all labels.
    classifier->predict(0, {0}, predictions, 0.0f);
    ADD_FAILURE() << "predicted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "k needs to be 1 or higher!");
  }
}

// A softmax over one score is exactly 1, and the logarithm's offset then lifts the reported value
// to 1.00001. Callers can therefore see a probability slightly above 1.
TEST_F(InferenceTest, SoftmaxWithOneLabelGivesProbabilityOnePlusEpsilon) {
  const std::string single = dir->file("single.txt");
  writeFile(single, "__label__only some words here\n__label__only and more words\n");
  Velmora engine;
  engine.train(supervisedArgs(single));
  std::istringstream in("some words\n");
  std::vector<std::pair<real, std::string>> predictions;
  // A k of 5 is more than the model has labels, so the result is cut to the one that exists.
  ASSERT_TRUE(engine.predictLine(in, predictions, 5, 0.0f));
  ASSERT_EQ(predictions.size(), 1u);
  EXPECT_EQ(predictions[0].first, std::exp(std_log(1.0f)));
  EXPECT_FLOAT_EQ(predictions[0].first, 1.00001f);
  EXPECT_EQ(predictions[0].second, "__label__only");
}

TEST_F(InferenceTest, TestCountsLabelledLinesFromTheStart) {
  // The corpus part gives 12 labelled lines. With the label-only line that makes 13 examples,
  // while the unlabelled line adds none.
  std::istringstream in(separableCorpus(2) + "no label here\n__label__fruit\n");
  // The unlabelled line is skipped; the label-only line still has the end-of-line word, so it
  // is an example too.
  const auto [examples, precision, recall] = classifier->test(in, 1, 0.0f);
  EXPECT_EQ(examples, 13);
  // The label-only line says nothing about its class in words, so one miss is allowed: 12 of 13.
  EXPECT_GE(precision, 12.0 / 13.0);
  EXPECT_DOUBLE_EQ(precision, recall) << "one label per line, one prediction per line";
  EXPECT_EQ(std::get<0>(classifier->test(in, 1, 0.0f)), 13) << "the stream is rewound";

  Meter meter;
  std::istringstream none("no labels\nat all\n");
  // Lines without labels are not logged at all, so the meter stays at zero examples instead of
  // counting failures.
  classifier->test(none, 1, 0.0f, meter);
  EXPECT_EQ(meter.getLoggedExamples(), 0u);

  Meter two;
  std::istringstream again(separableCorpus(1));
  // With k = 2 and two labels, both are predicted for each of the 6 lines: 12 predictions, with
  // the true label among them, hence a recall of exactly 1.
  classifier->test(again, 2, 0.0f, two);
  EXPECT_EQ(two.getLoggedExamples(), 6u);
  EXPECT_EQ(two.getTotals().predictedCount, 12u);
  EXPECT_DOUBLE_EQ(two.recall(), 1.0);
}

TEST_F(InferenceTest, TestPollsForInterrupts) {
  std::string many;
  // Evaluation polls by the thousand lines, so 1500 lines are enough to pass a poll.
  for (int i = 0; i < 1500; i++) many += "__label__fruit apple\n";
  std::istringstream in(many);
  test::setInterrupt(true);
  EXPECT_THROW(classifier->test(in, 1, 0.0f), UserInterrupt);
  test::setInterrupt(false);
  // The interrupted call left the stream part way through. Counting all 1500 shows that the next
  // call starts again from the beginning.
  EXPECT_EQ(std::get<0>(classifier->test(in, 1, 0.0f)), 1500);
}

TEST_F(InferenceTest, WordVectorsAverageTheWordAndItsNgrams) {
  const auto dict = embedder->getDictionary();
  const auto input = embedder->getInputMatrix();
  Vector vec(10);
  for (const std::string word : {"king", "queen", "kingdom", "xyz"}) {
    SCOPED_TRACE(word);
    // The ids include the word's own row when it is in the vocabulary, and its n-gram rows in
    // either case.
    const std::vector<int32_t> ids = dict->getSubwords(word);
    ASSERT_FALSE(ids.empty());
    embedder->getWordVector(vec, word);
    // Exact equality works because both sides add the same rows in the same order; float sums
    // depend on that order.
    EXPECT_EQ(asValues(vec), averageRows(*input, ids));
  }
  // Confirms that kingdom is outside the vocabulary, so the vector checked above came from n-gram
  // rows alone.
  EXPECT_LT(embedder->getWordId("kingdom"), 0);
  EXPECT_GE(embedder->getWordId("king"), 0);

  // Without n-grams a word outside the vocabulary has no rows at all.
  Vector zero(10);
  wholeWords->getWordVector(zero, "xyz");
  EXPECT_EQ(asValues(zero), std::vector<real>(10, 0.0f));
}

TEST_F(InferenceTest, SubwordAndNgramVectors) {
  const auto dict = embedder->getDictionary();
  const auto input = embedder->getInputMatrix();
  const int32_t id = embedder->getSubwordId("kin");
  // Word rows come first and bucket rows after them, so the hash is reduced modulo the bucket
  // count and shifted by nwords. A hash of 12345 would land on row nwords + 345.
  EXPECT_EQ(id, dict->nwords() + static_cast<int32_t>(dict->hash("kin") % 1000u));
  Vector vec(10);
  embedder->getSubwordVector(vec, "kin");
  EXPECT_EQ(asValues(vec), averageRows(*input, {id}));

  const auto ngrams = embedder->getNgramVectors("king");
  std::vector<std::string> names;
  for (const auto& [name, v] : ngrams) names.push_back(name);
  // The word itself, then its n-grams of three and four bytes with the boundary markers.
  EXPECT_EQ(names,
            (std::vector<std::string>{"king", "<ki", "<kin", "kin", "king", "ing", "ing>", "ng>"}));
  const std::vector<int32_t> ids = dict->getSubwords("king");
  // Asserted before the loop, which uses one index for both lists.
  ASSERT_EQ(ids.size(), ngrams.size());
  for (size_t i = 0; i < ids.size(); i++) {
    EXPECT_EQ(asValues(ngrams[i].second), averageRows(*input, {ids[i]})) << names[i];
  }

  // Without buckets there is no subword row.
  EXPECT_EQ(wholeWords->getSubwordId("kin"), -1);
  // The vector still holds the values from the other model, so zeros prove that it was
  // overwritten.
  wholeWords->getSubwordVector(vec, "kin");
  EXPECT_EQ(asValues(vec), std::vector<real>(10, 0.0f));
  // A known word lists just itself here, and an unknown one lists nothing.
  EXPECT_EQ(wholeWords->getNgramVectors("king").size(), 1u);
  EXPECT_TRUE(wholeWords->getNgramVectors("xyz").empty());
}

TEST_F(InferenceTest, SupervisedSentenceVectorIsTheClassifierInput) {
  const auto dict = classifier->getDictionary();
  std::istringstream encode("apple banana cloud nothing\n");
  std::vector<int32_t> words;
  std::vector<int32_t> labels;
  // Encodes the same text through the dictionary to get the ids whose rows the sentence vector
  // must average. The rows are averaged as they are, without the unit scaling used for
  // unsupervised models.
  dict->getLine(encode, words, labels);
  // Four words and the end-of-line token give at most five ids, so a sixth proves that bigram ids
  // are present.
  ASSERT_GT(words.size(), 5u) << "words, end of line and bigrams";

  std::istringstream in("apple banana cloud nothing\nsecond line\n");
  Vector svec(10);
  classifier->getSentenceVector(in, svec);
  EXPECT_EQ(asValues(svec), averageRows(*classifier->getInputMatrix(), words));
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "second line") << "one line consumed";
}

TEST_F(InferenceTest, UnsupervisedSentenceVectorAveragesUnitWordVectors) {
  Vector a(10);
  Vector b(10);
  wholeWords->getWordVector(a, "cat");
  wholeWords->getWordVector(b, "dog");
  std::vector<real> expected(10);
  for (int j = 0; j < 10; j++) {
    // Each vector is brought to length 1 before averaging, so a long one does not outweigh a short
    // one.
    expected[j] = (a[j] * (1.0f / a.norm()) + b[j] * (1.0f / b.norm())) * 0.5f;
  }
  // The texts vary the separators, the final newline and the place of unknown words. Unknown words
  // must not be counted: dividing by three instead of two would shrink the result.
  for (const std::string text : {"cat dog", "cat  zzz\tdog\n", "zzz cat dog qqq"}) {
    std::istringstream in(text);
    Vector svec(10);
    wholeWords->getSentenceVector(in, svec);
    for (int j = 0; j < 10; j++) EXPECT_FLOAT_EQ(svec[j], expected[j]) << text;
  }
  std::istringstream unknown("zzz qqq\n");
  Vector svec(10);
  // A non-zero start shows that the output is cleared even when no word contributes to it.
  svec[0] = 3.0f;
  wholeWords->getSentenceVector(unknown, svec);
  EXPECT_EQ(asValues(svec), std::vector<real>(10, 0.0f));
}

TEST_F(InferenceTest, NearestNeighboursAreSortedCosinesWithoutTheQuery) {
  const auto dict = wholeWords->getDictionary();
  const int32_t nwords = dict->nwords();
  // A k of -1 returns the whole vocabulary except the query word, in order. This list is the
  // reference for the shorter ones below.
  const Neighbours all = wholeWords->getNN("king", -1);
  ASSERT_EQ(static_cast<int32_t>(all.size()), nwords - 1);
  Vector query(10);
  wholeWords->getWordVector(query, "king");
  std::set<std::string> seen;
  for (size_t i = 0; i < all.size(); i++) {
    const auto& [similarity, word] = all[i];
    EXPECT_NE(word, "king");
    seen.insert(word);
    if (i > 0) EXPECT_LE(similarity, all[i - 1].first);
    Vector v(10);
    wholeWords->getWordVector(v, word);
    // The cosine is computed here in double from the raw vectors, so the comparison allows a small
    // tolerance.
    double dot = 0;
    for (int j = 0; j < 10; j++) dot += static_cast<double>(query[j]) * v[j];
    EXPECT_NEAR(similarity, dot / (query.norm() * v.norm()), 1e-5) << word;
  }
  // The set has as many words as the list, so no word came back twice.
  EXPECT_EQ(static_cast<int32_t>(seen.size()), nwords - 1);

  // A k of 0 gives an empty list, and 1000 is cut to the words available.
  const struct {
    int32_t k;
    size_t size;
  } cases[] = {{0, 0}, {1, 1}, {5, 5}, {1000, static_cast<size_t>(nwords - 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    const Neighbours top = wholeWords->getNN("king", c.k);
    ASSERT_EQ(top.size(), c.size);
    // Scores are compared and words are not, because words with equal scores may come in another
    // order for another k.
    for (size_t i = 0; i < top.size(); i++) EXPECT_EQ(top[i].first, all[i].first);
  }
}

TEST_F(InferenceTest, ZeroQueryGivesRawDotProducts) {
  // An unknown word has the zero vector here. Dividing by its length would give NaN, so the scores
  // must stay plain dot products, which are 0.
  const Neighbours unknown = wholeWords->getNN("zzz", 4);
  ASSERT_EQ(unknown.size(), 4u);
  for (const auto& [similarity, word] : unknown) EXPECT_EQ(similarity, 0.0f) << word;

  // Any query against a given matrix: similarities are its row products over the query length.
  const auto dict = wholeWords->getDictionary();
  DenseMatrix rows(dict->nwords(), 10);
  wholeWords->precomputeWordVectors(rows);
  for (int32_t i = 0; i < dict->nwords(); i++) {
    double norm = 0;
    for (int j = 0; j < 10; j++) norm += rows.at(i, j) * rows.at(i, j);
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  Vector query(10);
  // The query has length 2 along one axis, so each dot product is twice the row's entry there, and
  // dividing by 2 leaves the entry itself.
  query[2] = 2.0f;
  // The empty exclusion set keeps the whole vocabulary, so the count is nwords with nothing taken
  // off.
  const Neighbours scaled = wholeWords->getNN(rows, query, -1, {});
  ASSERT_EQ(static_cast<int32_t>(scaled.size()), dict->nwords());
  for (const auto& [similarity, word] : scaled) {
    EXPECT_FLOAT_EQ(similarity, rows.at(wholeWords->getWordId(word), 2)) << word;
  }
}

TEST_F(InferenceTest, AnalogiesExcludeTheirThreeWords) {
  const auto dict = wholeWords->getDictionary();
  const Neighbours all = wholeWords->getAnalogies(-1, "king", "queen", "prince");
  // Three fewer than the vocabulary, which holds because the three words are known and distinct.
  EXPECT_EQ(static_cast<int32_t>(all.size()), dict->nwords() - 3);
  for (const auto& [similarity, word] : all) {
    EXPECT_TRUE(word != "king" && word != "queen" && word != "prince") << word;
  }
  EXPECT_TRUE(wholeWords->getAnalogies(0, "king", "queen", "prince").empty());
  const Neighbours top = wholeWords->getAnalogies(3, "king", "queen", "prince");
  ASSERT_EQ(top.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(top[i], all[i]);

  // The query is A - B + C with each word vector scaled to about unit length.
  Vector a(10), b(10), c(10);
  wholeWords->getWordVector(a, "king");
  wholeWords->getWordVector(b, "queen");
  wholeWords->getWordVector(c, "prince");
  Vector query(10);
  // The final comparison is exact, so the small term in the divisor, the double arithmetic and the
  // cast all affect whether it holds.
  query.addVector(a, static_cast<real>(1.0 / (a.norm() + 1e-8)));
  query.addVector(b, static_cast<real>(-1.0 / (b.norm() + 1e-8)));
  query.addVector(c, static_cast<real>(1.0 / (c.norm() + 1e-8)));
  DenseMatrix rows(dict->nwords(), 10);
  wholeWords->precomputeWordVectors(rows);
  const Neighbours expected = wholeWords->getNN(rows, query, 3, {"king", "queen", "prince"});
  EXPECT_EQ(top, expected);
}

TEST_F(InferenceTest, WordVectorCacheBuildPollsForInterrupts) {
  // A vocabulary large enough for the cache build to poll while it runs.
  const std::string many = dir->file("many.txt");
  std::string text;
  // Writes 25000 distinct words, twenty to a line.
  for (int i = 0; i < 25000; i++) text += "w" + std::to_string(i) + (i % 20 == 19 ? "\n" : " ");
  writeFile(many, text);
  Args a = unsupervisedArgs(many, model_name::sg);
  a.maxn = 0;
  a.bucket = 0;
  a.epoch = 1;
  Velmora engine;
  engine.train(a);
  // Raised after training has finished, so the exception can come from nothing but the query.
  test::setInterrupt(true);
  EXPECT_THROW(engine.getNN("w1", 3), UserInterrupt);
  test::setInterrupt(false);
  // The interrupted build left no half-filled cache: the answer is complete.
  const Neighbours top = engine.getNN("w1", 3);
  ASSERT_EQ(top.size(), 3u);
  DenseMatrix rows(engine.getDictionary()->nwords(), 10);
  engine.precomputeWordVectors(rows);
  Vector query(10);
  engine.getWordVector(query, "w1");
  // Passing freshly computed rows bypasses the cache, so equality shows that the cache was rebuilt
  // with the right contents.
  EXPECT_EQ(engine.getNN(rows, query, 3, {"w1"}), top);
}

TEST_F(InferenceTest, Accessors) {
  EXPECT_EQ(classifier->getDimension(), 10);
  EXPECT_FALSE(classifier->isQuant());
  EXPECT_EQ(classifier->getWordId("apple"), classifier->getDictionary()->getId("apple"));
  EXPECT_EQ(classifier->getWordId("nothing-like-it"), -1);
  const Args a = classifier->getArgs();
  EXPECT_EQ(a.input, labelled);
  EXPECT_EQ(a.wordNgrams, 2);
  // The exported matrices are the engine's own storage.
  EXPECT_EQ(classifier->getInputMatrix().get(), classifier->getInputMatrix().get());
  // One row for each word, then the 1000 bigram buckets.
  EXPECT_EQ(classifier->getInputMatrix()->rows(), classifier->getDictionary()->nwords() + 1000);
  EXPECT_EQ(classifier->getOutputMatrix()->rows(), 2);
}

TEST_F(InferenceTest, AnEmptyEngineRefusesQueriesInsteadOfCrashing) {
  Velmora empty;
  EXPECT_EQ(empty.getWordId("a"), -1);
  EXPECT_FALSE(empty.isQuant());
  // The accessors of an untrained engine return a usable matrix without rows rather than a null
  // pointer.
  EXPECT_EQ(empty.getInputMatrix()->rows(), 0);
  EXPECT_EQ(empty.getOutputMatrix()->rows(), 0);
  Vector vec(empty.getDimension());
  std::istringstream in("a b\n");
  std::vector<std::pair<real, std::string>> predictions;
  // Each query is wrapped in a function so that one loop can demand the same exception and message
  // from all of them.
  const std::vector<std::function<void()>> queries = {
      [&] { empty.getWordVector(vec, "a"); },
      [&] { empty.getSentenceVector(in, vec); },
      [&] { empty.getNN("a", 3); },
      [&] { empty.getAnalogies(3, "a", "b", "c"); },
      [&] { empty.predictLine(in, predictions, 1, 0.0f); },
      [&] { empty.test(in, 1, 0.0f); },
      [&] { empty.getNgramVectors("a"); },
      [&] { empty.saveOutput(dir->file("empty.output")); },
  };
  for (size_t i = 0; i < queries.size(); i++) {
    SCOPED_TRACE(i);
    try {
      queries[i]();
      ADD_FAILURE() << "answered";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Model never trained");
    }
  }
  // The refusal must come before the output file is opened, or an empty file would be left behind.
  EXPECT_FALSE(fixtures::fileExists(dir->file("empty.output")));
}

}  // namespace
}  // namespace velmora

/*
 * Trains small models on tiny corpora, passes them to a second training through
 * `TrainingOptions::initial`, and compares dictionaries, matrices, predictions and console text
 * before and after. The same fixture also drives the training history, the validation points and
 * early stopping, which report through `trainingHistory()` and `keptPoint()`. The tests share only
 * the corpora that `SetUp` writes and the captured console, so a test that checks messages clears
 * the console just before the run it is about. Setting `epoch` to 0 exposes the starting matrices,
 * while the exact matrix comparisons depend on runs that repeat bit for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixtures.h"
#include "files/wordvectorfile.h"
#include "numerics/densematrix.h"
#include "test_console.h"
#include "training/validation.h"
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

// Lines of a third label that shares no word with the separable fixture's two, with one word
// of theirs in each line so that old rows take part too.
std::string seaCorpus(int repeats = 8) {
  // One repeat counts 27 tokens: 6 + 5 + 6 + 6 words and labels, plus one end-of-line token for
  // each of the four lines. "apple" occurs once in it and "cloud" twice. The continuation test has
  // these numbers written into its expected counts, so a change to a line here must be carried
  // over there.
  std::string text;
  for (int r = 0; r < repeats; r++) {
    text += "__label__sea ocean wave salt tide cloud\n";
    text += "__label__sea tide shore ocean coral\n";
    text += "__label__fruit apple banana cherry sweet juicy\n";
    text += "__label__sky cloud rain wind storm thunder\n";
  }
  return text;
}

// Copies one row out of the row-major data, so the result stays valid and compares by value after
// the matrix is gone. The row must lie within the matrix, as no check is made here.
std::vector<real> rowOf(const DenseMatrix& m, int64_t row) {
  return std::vector<real>(m.data() + row * m.cols(), m.data() + (row + 1) * m.cols());
}

// Gives each test its own temporary directory with a two-label corpus, a corpus that adds a third
// label, and an unlabelled one. GoogleTest builds a new fixture object per test, so a test may
// overwrite these files without affecting the others.
class ContinuationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clearConsole();
    labelled = dir.file("labelled.txt");
    sea = dir.file("sea.txt");
    plain = dir.file("plain.txt");
    writeFile(labelled, separableCorpus());
    writeFile(sea, seaCorpus());
    writeFile(plain, fixtures::plainCorpus());
  }

  // A classifier with word bigrams, so that it has bucket rows to carry over.
  Args classifierArgs(const std::string& input) const {
    Args a = supervisedArgs(input);
    // The input matrix then has 100 bucket rows behind its word rows. The tests below rely on that
    // number, both when they walk the bucket rows and in the text of the refused bucket setting.
    a.wordNgrams = 2;
    a.bucket = 100;
    return a;
  }

  TempDir dir;
  std::string labelled;
  std::string sea;
  std::string plain;
};

// Compares the start of a continued run with the model it came from: old ids and rows first, then
// the new word, the moved buckets, the old label rows and the new one.
TEST_F(ContinuationTest, OldEntriesKeepTheirIdsAndRowsNewOnesFollow) {
  Velmora initial;
  initial.train(classifierArgs(labelled));
  const auto oldDict = initial.getDictionary();
  const auto oldInput = initial.getInputMatrix();
  const auto oldOutput = initial.getOutputMatrix();

  // No epoch: the continued model is exactly where the run starts.
  Args more = classifierArgs(sea);
  // With no epoch no update touches the matrices, so rows can be compared for exact equality;
  // training would move them.
  more.epoch = 0;
  TrainingOptions options;
  // The options hold a plain pointer, so the initial model has to outlive the call to `train`.
  options.initial = &initial;
  Velmora continued;
  continued.train(more, options);
  const auto dict = continued.getDictionary();
  const auto input = continued.getInputMatrix();
  const auto output = continued.getOutputMatrix();

  const int32_t oldWords = oldDict->nwords();
  ASSERT_GT(dict->nwords(), oldWords);
  ASSERT_EQ(dict->nlabels(), oldDict->nlabels() + 1);
  EXPECT_EQ(dict->getLabel(oldDict->nlabels()), "__label__sea");
  // Token counts add up across the two runs: 8 repeats of 27 tokens come on top of the old total.
  EXPECT_EQ(dict->ntokens(), oldDict->ntokens() + 8 * 27);
  const std::vector<int64_t> oldCounts = oldDict->getCounts(entry_type::word);
  const std::vector<int64_t> counts = dict->getCounts(entry_type::word);
  for (int32_t id = 0; id < oldWords; id++) {
    EXPECT_EQ(dict->getWord(id), oldDict->getWord(id));
    EXPECT_EQ(rowOf(*input, id), rowOf(*oldInput, id)) << dict->getWord(id);
  }
  // Counts are indexed by word id and summed as well: 8 repeats bring "apple" 8 more times, and
  // "cloud", which is in two lines of each repeat, 16 more.
  EXPECT_EQ(counts[dict->getId("apple")], oldCounts[oldDict->getId("apple")] + 8);
  EXPECT_EQ(counts[dict->getId("cloud")], oldCounts[oldDict->getId("cloud")] + 16);
  // A new word's row is drawn as a fresh training draws it; the buckets move after the words.
  const int32_t ocean = dict->getId("ocean");
  ASSERT_GE(ocean, oldWords);
  const std::vector<real> oceanRow = rowOf(*input, ocean);
  EXPECT_TRUE(std::all_of(oceanRow.begin(), oceanRow.end(),
                          [](real v) { return v != 0.0f && std::fabs(v) <= 0.1f; }));
  // Bucket b is found at the number of words plus b. New words shift that start, so the same
  // bucket is read at a different row in each matrix but must hold the same values.
  for (int64_t b = 0; b < 100; b++) {
    EXPECT_EQ(rowOf(*input, dict->nwords() + b), rowOf(*oldInput, oldWords + b));
  }
  for (int32_t label = 0; label < oldDict->nlabels(); label++) {
    EXPECT_EQ(rowOf(*output, label), rowOf(*oldOutput, label));
  }
  // The new label takes the first row after the old labels. It is all zeros, unlike a new word's
  // row, which is drawn at random.
  const std::vector<real> seaRow = rowOf(*output, oldDict->nlabels());
  EXPECT_TRUE(std::all_of(seaRow.begin(), seaRow.end(), [](real v) { return v == 0.0f; }));
  // The initial model is a value: it is as it was.
  EXPECT_EQ(initial.getDictionary()->nwords(), oldWords);
  EXPECT_EQ(values(*initial.getInputMatrix()), values(*oldInput));
}

// Runs the continuation once for each loss, since they use the output rows differently: under
// hierarchical softmax they belong to inner nodes of a tree, not to labels.
TEST_F(ContinuationTest, ContinuedClassifierLearnsTheNewLabelAndKeepsTheOld) {
  for (loss_name loss : {loss_name::softmax, loss_name::ns, loss_name::ova, loss_name::hs}) {
    SCOPED_TRACE(static_cast<int>(loss));
    Args a = classifierArgs(labelled);
    a.loss = loss;
    Velmora initial;
    initial.train(a);
    // The loss is not set or marked as manual here, so an initial model trained with another loss
    // is accepted. The same difference marked with `setManual` is refused in a later test.
    Args more = classifierArgs(sea);
    TrainingOptions options;
    options.initial = &initial;
    Velmora continued;
    continued.train(more, options);
    EXPECT_EQ(topLabel(continued, "ocean wave tide"), "__label__sea");
    EXPECT_EQ(topLabel(continued, "cloud rain wind storm thunder"), "__label__sky");
    EXPECT_EQ(topLabel(continued, "banana mango apple ripe"), "__label__fruit");

    // Saved and loaded, it answers the same.
    const std::string file = dir.file("continued.bin");
    continued.saveModel(file);
    Velmora loaded;
    loaded.loadModel(file);
    EXPECT_EQ(values(*loaded.getOutputMatrix()), values(*continued.getOutputMatrix()));
    EXPECT_EQ(topLabel(loaded, "ocean wave tide"), "__label__sea");
  }
}

// Two continuations from the same initial model must agree exactly, which also shows that the
// first one left nothing behind in that model. Exact equality needs one worker, because several
// would interleave their updates in varying order.
TEST_F(ContinuationTest, OneThreadContinuedRunsAreRepeatable) {
  Velmora initial;
  initial.train(classifierArgs(labelled));
  TrainingOptions options;
  options.initial = &initial;
  Velmora first;
  Velmora second;
  first.train(classifierArgs(sea), options);
  second.train(classifierArgs(sea), options);
  EXPECT_EQ(values(*first.getInputMatrix()), values(*second.getInputMatrix()));
  EXPECT_EQ(values(*first.getOutputMatrix()), values(*second.getOutputMatrix()));
}

// Output rows under this loss describe inner nodes, so they only keep their meaning if the tree is
// the same. Both halves run no epoch, which leaves the carried or reset rows visible.
TEST_F(ContinuationTest, HierarchicalSoftmaxKeepsItsRowsOnlyWhileTheTreeStays) {
  Args a = classifierArgs(labelled);
  a.loss = loss_name::hs;
  a.verbose = 1;
  Velmora initial;
  initial.train(a);
  TrainingOptions options;
  options.initial = &initial;

  // The same data again: the summed counts double, the tree stays, so do the rows.
  Args same = a;
  same.epoch = 0;
  // Clearing comes after the initial training, so the search for the message sees only the
  // continued run. `same` inherits verbose 1 from `a`, so the run is as talkative as the one below
  // that must print it.
  test::clearConsole();
  Velmora kept;
  kept.train(same, options);
  EXPECT_EQ(values(*kept.getOutputMatrix()), values(*initial.getOutputMatrix()));
  EXPECT_EQ(test::consoleText().find("hierarchical softmax"), std::string::npos);

  // A new label gives another tree: the rows of its inner nodes start again.
  Args grown = classifierArgs(sea);
  grown.loss = loss_name::hs;
  grown.epoch = 0;
  grown.verbose = 1;
  test::clearConsole();
  Velmora reset;
  reset.train(grown, options);
  const std::vector<real> output = values(*reset.getOutputMatrix());
  // A reset row is zero, and without an epoch it stays zero, so one value carried over from the
  // old tree would fail this.
  EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](real v) { return v == 0.0f; }));
  EXPECT_NE(test::consoleText().find("change the hierarchical softmax tree"), std::string::npos)
      << test::consoleText();
}

// Continues word vectors with a text that has new words but lacks "queen", so the id checked for
// that word can only come from the initial dictionary.
TEST_F(ContinuationTest, ContinuedWordVectorsGainTheNewWords) {
  Velmora initial;
  initial.train(unsupervisedArgs(plain, model_name::sg));
  const std::string more = dir.file("more.txt");
  std::string text;
  for (int r = 0; r < 20; r++) {
    text += "the knight rode to the castle and the king\n";
  }
  writeFile(more, text);
  TrainingOptions options;
  options.initial = &initial;
  Velmora continued;
  continued.train(unsupervisedArgs(more, model_name::sg), options);
  const auto dict = continued.getDictionary();
  EXPECT_GE(dict->getId("knight"), initial.getDictionary()->nwords());
  EXPECT_EQ(dict->getId("queen"), initial.getDictionary()->getId("queen"));
  // A word-vector model has one output row per word, so the output grows with the vocabulary. The
  // input has 1000 further rows behind its words.
  EXPECT_EQ(continued.getOutputMatrix()->rows(), dict->nwords());
  EXPECT_EQ(continued.getInputMatrix()->rows(), dict->nwords() + 1000);
}

// Goes through starts that cannot be continued and checks that the message names the reason. Each
// engine that refuses must stay untrained.
TEST_F(ContinuationTest, RefusedStartsNameTheProblem) {
  Velmora classifier;
  classifier.train(classifierArgs(labelled));
  Velmora vectors;
  vectors.train(unsupervisedArgs(plain, model_name::sg));
  const std::string vecFile = dir.file("vectors.vec");
  vectors.saveVectors(vecFile);
  Velmora fromFile;
  fromFile.loadWordVectors(vecFile, WordVectorReadOptions());
  Velmora quantized;
  Args large = classifierArgs(labelled);
  large.bucket = 1000;
  quantized.train(large);
  Args q = large;
  q.dsub = 2;
  quantized.quantize(q);

  Args dim = classifierArgs(sea);
  dim.dim = 20;
  // A differing shape setting is refused when it is marked as given by the user, so the request
  // needs both the value and the mark.
  dim.setManual("dim");
  Args lossAndBucket = classifierArgs(sea);
  lossAndBucket.loss = loss_name::ns;
  lossAndBucket.setManual("loss");
  // Two conflicts in one request must both be reported. The expected text names the bucket before
  // the loss although the loss is marked first, so the order in the message does not follow these
  // calls.
  lossAndBucket.bucket = 50;
  lossAndBucket.setManual("bucket");
  Args pretrained = classifierArgs(sea);
  pretrained.pretrainedVectors = vecFile;
  Args cbow = unsupervisedArgs(plain, model_name::cbow);

  // Holds a plain pointer to a model declared earlier in the test, and a fragment to look for in
  // the message, not the whole text.
  struct Case {
    const char* name;
    const Velmora* initial;
    Args request;
    const char* message;
  };
  const Case cases[] = {
      {"quantized", &quantized, classifierArgs(sea), "A quantized model cannot be trained further"},
      {"vector file", &fromFile, unsupervisedArgs(plain, model_name::sg), "no output rows"},
      {"classifier for vectors", &classifier, unsupervisedArgs(plain, model_name::sg),
       "The initial model is a classifier"},
      {"vectors for a classifier", &vectors, classifierArgs(sea),
       "a classifier cannot be trained from it"},
      {"other kind of vectors", &vectors, cbow, "continues with it, not with cbow"},
      {"pretrained", &classifier, pretrained, "Pretrained vectors and an initial model"},
      {"dim", &classifier, dim, "-dim 20 (the model has 10)"},
      {"loss and bucket", &classifier, lossAndBucket,
       "-bucket 50 (the model has 100), -loss ns (the model has softmax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainingOptions options;
    options.initial = c.initial;
    Velmora engine;
    try {
      engine.train(c.request, options);
      // Records a failure without leaving the loop, so the remaining cases still run. An exception
      // of another type is not caught here and fails the test.
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(engine.getDictionary()) << "nothing was trained";
  }

  // A shape setting given with the model's own value is no change.
  Args sameDim = classifierArgs(sea);
  // Marks the dimension as given while leaving it at 10, the model's own value: the mark alone
  // must not cause a refusal.
  sameDim.setManual("dim");
  TrainingOptions options;
  options.initial = &classifier;
  Velmora engine;
  EXPECT_NO_THROW(engine.train(sameDim, options));
}

// Checks the recorded points of a run without validation: their number is bounded, their progress
// strictly rises and their epoch is progress times the 50 epochs, so progress 0.5 is epoch 25.
TEST_F(ContinuationTest, HistoryFollowsTheTokenCounter) {
  Args a = classifierArgs(labelled);
  a.epoch = 50;
  a.lrUpdateRate = 1;
  Velmora engine;
  engine.train(a);
  const std::vector<TrainingPoint>& history = engine.trainingHistory();
  ASSERT_GE(history.size(), 100u);
  EXPECT_LE(history.size(), static_cast<size_t>(Trainer::kHistoryPoints) + 1);
  for (size_t i = 0; i < history.size(); i++) {
    EXPECT_TRUE(std::isfinite(history[i].loss)) << i;
    EXPECT_FALSE(history[i].validated);
    EXPECT_DOUBLE_EQ(history[i].epoch, history[i].progress * 50);
    if (i > 0) {
      EXPECT_GT(history[i].progress, history[i - 1].progress);
    }
  }
  // Progress may end above 1, so the check is a lower bound and not an equality.
  EXPECT_GE(history.back().progress, 1.0);
  // The loss falls as the separable fixture is learnt.
  EXPECT_LT(history.back().loss, history.front().loss / 2);
}

// Trains the same arguments with and without a validation file, then checks that the matrices are
// identical and the scores are right.
TEST_F(ContinuationTest, ValidationScoresWithoutChangingTheRun) {
  const std::string validation = dir.file("validation.txt");
  writeFile(validation, separableCorpus(1) + "__label__sea ocean wave\n");
  Args a = classifierArgs(labelled);
  a.verbose = 2;
  // Points are taken at the flush of the token count that passes them: with a flush per line
  // they fall within a line of where they belong.
  a.lrUpdateRate = 1;
  Velmora plainRun;
  plainRun.train(a);
  TrainingOptions options;
  options.validationFile = validation;
  // Points are counted per epoch: 2 points give one every half epoch, hence twice the number of
  // epochs in total and the first near 0.5.
  options.validationPoints = 2;
  test::clearConsole();
  Velmora watched;
  watched.train(a, options);
  // The workers waited at every point and computed just what they compute without them.
  EXPECT_EQ(values(*watched.getInputMatrix()), values(*plainRun.getInputMatrix()));
  EXPECT_EQ(values(*watched.getOutputMatrix()), values(*plainRun.getOutputMatrix()));

  std::vector<TrainingPoint> scored;
  // The history mixes ordinary loss points with scored ones, so the scored ones are picked out by
  // their flag.
  for (const TrainingPoint& p : watched.trainingHistory()) {
    if (p.validated) {
      scored.push_back(p);
    }
  }
  ASSERT_EQ(scored.size(), 2u * a.epoch) << test::consoleText();
  EXPECT_NEAR(scored[0].epoch, 0.5, 0.05);
  EXPECT_GE(scored.back().progress, 1.0);
  // Six texts of known labels, all learnt, and one of a label the model lacks: with k = 1
  // precision and recall are 6 / 7.
  EXPECT_DOUBLE_EQ(scored.back().precision, 6.0 / 7.0);
  // Seven texts give seven predictions at k = 1 and carry seven true labels, so both measures
  // divide the 6 hits by 7. The label the model lacks still counts as a miss.
  EXPECT_DOUBLE_EQ(scored.back().recall, 6.0 / 7.0);
  EXPECT_LT(scored.back().validationLoss, scored.front().validationLoss);
  EXPECT_NE(test::consoleText().find("The validation set has 1 labels that the model lacks"),
            std::string::npos);
  EXPECT_NE(test::consoleText().find("Validation at epoch 0.50: precision"), std::string::npos)
      << test::consoleText();
}

TEST_F(ContinuationTest, EarlyStoppingKeepsTheBestModelSeen) {
  // Validation texts whose labels contradict the training data: the longer it trains, the
  // worse their loss, so the first point is the best.
  const std::string validation = dir.file("contrary.txt");
  writeFile(validation,
            "__label__sky apple banana cherry sweet\n__label__fruit cloud rain wind storm\n");
  Args a = classifierArgs(labelled);
  a.epoch = 20;
  a.verbose = 1;
  a.lrUpdateRate = 1;
  TrainingOptions options;
  options.validationFile = validation;
  // Stops after three scored points in a row without a better one. The first point is the best, so
  // points 2, 3 and 4 use up the patience and four are scored. At one point per epoch that is 4 of
  // 20 epochs, a progress near 0.2.
  options.earlyStopping = 3;
  test::clearConsole();
  Velmora engine;
  engine.train(a, options);
  const std::vector<TrainingPoint>& history = engine.trainingHistory();
  ASSERT_FALSE(history.empty());
  EXPECT_LT(history.back().progress, 0.5) << "stopped well before the end";
  std::vector<size_t> scored;
  for (size_t i = 0; i < history.size(); i++) {
    if (history[i].validated) {
      scored.push_back(i);
    }
  }
  ASSERT_EQ(scored.size(), 4u);
  // The kept point is an index into the whole history, not into the scored points alone.
  ASSERT_EQ(engine.keptPoint(), static_cast<int64_t>(scored[0]));
  // The model kept is the one scored there, bit for bit.
  ValidationSet set(validation, *engine.getDictionary());
  // Scores the engine's final matrices again through a model built around them. Training went on
  // for three more points after the best, so the loss matches exactly only if the matrices of that
  // point were put back.
  Model model(
      std::const_pointer_cast<DenseMatrix>(engine.getInputMatrix()),
      std::const_pointer_cast<DenseMatrix>(engine.getOutputMatrix()),
      std::make_shared<SoftmaxLoss>(std::const_pointer_cast<DenseMatrix>(engine.getOutputMatrix())),
      true);
  EXPECT_EQ(set.score(model, 1, false, 1).loss, history[scored[0]].validationLoss);
  EXPECT_NE(test::consoleText().find("Early stopping at epoch"), std::string::npos);
  EXPECT_NE(test::consoleText().find("Keeping the model of epoch 1.0"), std::string::npos)
      << test::consoleText();
}

// Runs four workers that must all stop at each point and go on afterwards; a worker left waiting
// would keep the test from ending.
TEST_F(ContinuationTest, SeveralWorkersPauseAtEveryPointAndFinish) {
  const std::string validation = dir.file("validation.txt");
  writeFile(validation, separableCorpus(1));
  // Replaces the small corpus from `SetUp` with 400 repeats, and has to come before training reads
  // the file.
  writeFile(labelled, separableCorpus(400));
  for (int32_t patience : {0, 2}) {
    SCOPED_TRACE(patience);
    Args a = classifierArgs(labelled);
    a.thread = 4;
    a.epoch = 4;
    TrainingOptions options;
    options.validationFile = validation;
    options.validationPoints = 3;
    options.earlyStopping = patience;
    Velmora engine;
    engine.train(a, options);
    int64_t scored = 0;
    for (const TrainingPoint& p : engine.trainingHistory()) {
      scored += p.validated ? 1 : 0;
    }
    // Three points in each of 4 epochs make 12. Patience 0 turns early stopping off, so all 12 are
    // required. With patience 2 the earliest stop is after 3 points: one best and two that do not
    // improve on it.
    EXPECT_GE(scored, patience == 0 ? 12 : 3);
    EXPECT_LE(scored, 12);
  }
}

// Covers early stopping without a validation file, validation of word vectors, and a validation
// file that has words but no label. Each must be refused with an `std::invalid_argument` whose
// message contains the given fragment.
TEST_F(ContinuationTest, RefusedValidationSettings) {
  const std::string validation = dir.file("validation.txt");
  writeFile(validation, separableCorpus(1));
  const std::string unlabelled = dir.file("unlabelled.txt");
  writeFile(unlabelled, "apple banana\n");
  struct Case {
    const char* name;
    Args args;
    TrainingOptions options;
    const char* message;
  };
  TrainingOptions early;
  early.earlyStopping = 2;
  TrainingOptions onVectors;
  onVectors.validationFile = validation;
  TrainingOptions empty;
  empty.validationFile = unlabelled;
  const Case cases[] = {
      {"early stopping alone", classifierArgs(labelled), early, "Early stopping needs"},
      {"word vectors", unsupervisedArgs(plain, model_name::sg), onVectors, "needs a classifier"},
      {"no labelled text", classifierArgs(labelled), empty, "holds no labelled text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Velmora engine;
    try {
      engine.train(c.args, c.options);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora

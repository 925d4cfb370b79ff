#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixtures.h"
#include "test_console.h"
#include "training/featureweights.h"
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

class FeatureWeightsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::clearConsole(); }
  TempDir dir;
};

TEST_F(FeatureWeightsTest, RatesFollowTheShareOfTextsAFeatureIsIn) {
  // "common" is in every text, "twice" twice in one, "once" once in one; the last line has no
  // newline at the end.
  const std::string path = dir.file("texts.txt");
  writeFile(path,
            "__label__a common twice twice\n"
            "__label__b common once\n"
            "__label__a common other");
  Args a = supervisedArgs(path);
  a.epoch = 0;
  a.wordNgrams = 2;
  a.bucket = 50;
  Velmora engine;
  engine.train(a);
  const Dictionary& dict = *engine.getDictionary();
  const int64_t rows = dict.nwords() + a.bucket;

  std::ifstream in(path);
  in.seekg(10);  // read from the start whatever the stream's position
  const std::vector<real> rates = idfRowRates(dict, in, rows);
  ASSERT_EQ(static_cast<int64_t>(rates.size()), rows);

  const real common = rates[dict.getId("common")];
  const real twice = rates[dict.getId("twice")];
  const real once = rates[dict.getId("once")];
  EXPECT_LT(common, once);
  // Two occurrences in one text are one text, as one occurrence is.
  EXPECT_FLOAT_EQ(twice, once);
  const double idfCommon = std::log(4.0 / 4.0) + 1.0;
  const double idfOnce = std::log(4.0 / 2.0) + 1.0;
  EXPECT_NEAR(std::sqrt(once / common), idfOnce / idfCommon, 1e-5);

  // The mean weight of the occurrences is 1 (weights are the square roots of the factors),
  // and rows no text reaches keep the factor 1.
  double weightSum = 0.0;
  int64_t occurrences = 0;
  std::vector<bool> used(static_cast<size_t>(rows), false);
  std::ifstream again(path);
  std::vector<int32_t> line;
  std::vector<int32_t> labels;
  for (int i = 0; i < 3; i++) {
    dict.getLine(again, line, labels);
    for (int32_t id : line) {
      weightSum += std::sqrt(static_cast<double>(rates[id]));
      occurrences++;
      used[id] = true;
    }
  }
  EXPECT_NEAR(weightSum / static_cast<double>(occurrences), 1.0, 1e-5);
  for (int64_t r = 0; r < rows; r++) {
    if (!used[r]) {
      EXPECT_EQ(rates[r], 1.0f) << r;
    }
  }
}

TEST_F(FeatureWeightsTest, WeightedTrainingLearnsRepeatablyAndSavesAnOrdinaryModel) {
  const std::string path = dir.file("labelled.txt");
  writeFile(path, separableCorpus());
  const Args a = supervisedArgs(path);
  TrainingOptions weighted;
  weighted.idfWeighting = true;
  Velmora first;
  Velmora second;
  Velmora plain;
  first.train(a, weighted);
  second.train(a, weighted);
  plain.train(a);
  EXPECT_EQ(values(*first.getInputMatrix()), values(*second.getInputMatrix()));
  EXPECT_EQ(values(*first.getOutputMatrix()), values(*second.getOutputMatrix()));
  EXPECT_NE(values(*first.getInputMatrix()), values(*plain.getInputMatrix()));

  // The model file is that of any classifier, and a later run without weights trains as usual.
  const std::string modelFile = dir.file("weighted.bin");
  first.saveModel(modelFile);
  Velmora loaded;
  loaded.loadModel(modelFile);
  for (const char* text : {"apple banana sweet", "cloud rain storm"}) {
    EXPECT_EQ(topLabel(loaded, text), topLabel(first, text)) << text;
  }
  EXPECT_EQ(topLabel(loaded, "apple banana sweet"), "__label__fruit");
  EXPECT_EQ(topLabel(loaded, "cloud rain storm"), "__label__sky");
  Velmora plainAgain;
  first.train(a);
  plainAgain.train(a);
  EXPECT_EQ(values(*first.getInputMatrix()), values(*plainAgain.getInputMatrix()));
}

TEST_F(FeatureWeightsTest, WordVectorsAreRefused) {
  const std::string path = dir.file("plain.txt");
  writeFile(path, fixtures::plainCorpus());
  TrainingOptions weighted;
  weighted.idfWeighting = true;
  Velmora engine;
  try {
    engine.train(unsupervisedArgs(path, model_name::sg), weighted);
    FAIL() << "trained word vectors with idf weights";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Weighting features by idf needs a classifier.");
  }
}

}  // namespace
}  // namespace velmora

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixtures.h"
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

class OutputRateTest : public ::testing::Test {
 protected:
  void SetUp() override { test::clearConsole(); }

  // A vector file with a row for every word of `dict`, every value a multiple of 1/64 times
  // `scale`, so that scaling by a power of two is exact.
  std::string vectorFile(const Dictionary& dict, int dim, double scale, const std::string& name) {
    const std::string path = dir.file(name);
    std::ofstream out(path);
    out << dict.nwords() << ' ' << dim << '\n';
    for (int32_t w = 0; w < dict.nwords(); w++) {
      out << dict.getWord(w);
      for (int j = 0; j < dim; j++) {
        out << ' ' << scale * static_cast<double>((w * 7 + j * 3) % 11 - 5) / 64.0;
      }
      out << '\n';
    }
    return path;
  }

  TempDir dir;
};

// A linear model whose input rows start c times larger and learn c * c times faster, while its
// output rows learn c * c times slower, computes the same scores at every step, with the input
// rows c times and the output rows 1 / c times those of the first. The output rate is what
// makes the second run expressible, so plain training checks it.
TEST_F(OutputRateTest, ARescaledModelTrainsAsThePlainOne) {
  const std::string path = dir.file("labelled.txt");
  writeFile(path, separableCorpus());
  Args a = supervisedArgs(path);
  a.epoch = 0;
  Velmora probe;
  probe.train(a);
  const Dictionary& dict = *probe.getDictionary();

  Args plainArgs = supervisedArgs(path);
  plainArgs.lr = 0.1;
  plainArgs.epoch = 3;
  plainArgs.pretrainedVectors = vectorFile(dict, plainArgs.dim, 1.0, "plain.vec");
  Velmora plain;
  plain.train(plainArgs);

  Args scaledArgs = plainArgs;
  scaledArgs.lr = 0.4;
  scaledArgs.pretrainedVectors = vectorFile(dict, plainArgs.dim, 2.0, "scaled.vec");
  TrainingOptions options;
  options.outputRate = 1.0 / 16.0;
  Velmora scaled;
  scaled.train(scaledArgs, options);

  const std::vector<real> plainIn = values(*plain.getInputMatrix());
  const std::vector<real> scaledIn = values(*scaled.getInputMatrix());
  const std::vector<real> plainOut = values(*plain.getOutputMatrix());
  const std::vector<real> scaledOut = values(*scaled.getOutputMatrix());
  ASSERT_EQ(plainIn.size(), scaledIn.size());
  ASSERT_EQ(plainOut.size(), scaledOut.size());
  for (size_t i = 0; i < plainIn.size(); i++) {
    EXPECT_FLOAT_EQ(scaledIn[i], 2.0f * plainIn[i]) << i;
  }
  double moved = 0.0;
  for (size_t i = 0; i < plainOut.size(); i++) {
    EXPECT_FLOAT_EQ(scaledOut[i], 0.5f * plainOut[i]) << i;
    moved += std::fabs(plainOut[i]);
  }
  EXPECT_GT(moved, 0.0);

  // The rate holds for its run only: the engine's next run trains both sides alike.
  Velmora again;
  again.train(plainArgs);
  scaled.train(plainArgs);
  EXPECT_EQ(values(*scaled.getOutputMatrix()), values(*again.getOutputMatrix()));
}

TEST_F(OutputRateTest, BadRatesAndWordVectorsAreRefused) {
  const std::string labelled = dir.file("labelled.txt");
  writeFile(labelled, separableCorpus());
  const std::string plainText = dir.file("plain.txt");
  writeFile(plainText, fixtures::plainCorpus());
  struct Case {
    Args args;
    double rate;
    const char* message;
  };
  const char* range = "The output rate must be a number above 0 and at most 1000.";
  const Case cases[] = {
      {supervisedArgs(labelled), 0.0, range},
      {supervisedArgs(labelled), -1.0, range},
      {supervisedArgs(labelled), 1001.0, range},
      {supervisedArgs(labelled), std::numeric_limits<double>::quiet_NaN(), range},
      {supervisedArgs(labelled), std::numeric_limits<double>::infinity(), range},
      {unsupervisedArgs(plainText, model_name::sg), 2.0,
       "An output rate of its own needs a classifier."},
  };
  for (const Case& c : cases) {
    TrainingOptions options;
    options.outputRate = c.rate;
    Velmora engine;
    try {
      engine.train(c.args, options);
      ADD_FAILURE() << "trained with output rate " << c.rate;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.rate;
    }
  }
}

}  // namespace
}  // namespace velmora

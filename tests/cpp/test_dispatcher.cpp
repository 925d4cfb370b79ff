#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "dispatcher.h"
#include "test_console.h"

namespace velmora {
namespace {

// Runs the dispatcher on a command vector; returns the exit code passed to the hook, or -1000
// when the command returned normally.
int dispatch(std::vector<std::string> words) {
  test::clearConsole();
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  try {
    main_velmorar(static_cast<int>(argv.size()), argv.data());
  } catch (const test::ExitCalled& exit) {
    return exit.code;
  }
  return -1000;
}

std::string usageText(void (*printer)()) {
  test::clearConsole();
  printer();
  return test::consoleText();
}

TEST(Dispatcher, MissingOrUnknownCommandPrintsUsage) {
  const std::string usage = usageText(printUsage);
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"velmora"}, {"velmora", "Supervised"}, {"velmora", ""}, {"velmora", "help"}}) {
    EXPECT_EQ(dispatch(words), 1);
    EXPECT_EQ(test::consoleText(), usage);
  }
  EXPECT_EQ(dispatch({}), 1);
}

TEST(Dispatcher, UsageTextsAreByteExact) {
  EXPECT_EQ(usageText(printUsage),
            "usage: velmora <command> <args>\n\n"
            "The commands supported by velmora are:\n\n"
            "  supervised              train a supervised classifier\n"
            "  quantize                quantize a model to reduce the memory usage\n"
            "  test                    evaluate a supervised classifier\n"
            "  test-label              print labels with precision and recall scores\n"
            "  predict                 predict most likely labels\n"
            "  predict-prob            predict most likely labels with probabilities\n"
            "  skipgram                train a skipgram model\n"
            "  cbow                    train a cbow model\n"
            "  print-word-vectors      print word vectors given a trained model\n"
            "  print-sentence-vectors  print sentence vectors given a trained model\n"
            "  print-ngrams            print ngrams given a trained model and word\n"
            "  nn                      query for nearest neighbors\n"
            "  analogies               query for analogies\n"
            "  dump                    dump arguments,dictionary,input/output vectors\n\n");
  EXPECT_EQ(usageText(printQuantizeUsage), "usage: velmora quantize <args>\n");
  const std::string testTail =
      "  <model>      model filename\n"
      "  <test-data>  test data filename (if -, read from stdin)\n"
      "  <k>          (optional; 1 by default) predict top k labels\n"
      "  <th>         (optional; 0.0 by default) probability threshold\n\n";
  EXPECT_EQ(usageText(printTestUsage),
            "usage: velmora test <model> <test-data> [<k>] [<th>]\n\n" + testTail);
  EXPECT_EQ(usageText(printPredictUsage),
            "usage: velmora predict[-prob] <model> <test-data> [<k>] [<th>]\n\n" + testTail);
  EXPECT_EQ(usageText(printTestLabelUsage),
            "usage: velmora test-label <model> <test-data> [<k>] [<th>]\n\n"
            "  <model>      model filename\n"
            "  <test-data>  test data filename\n"
            "  <k>          (optional; 1 by default) predict top k labels\n"
            "  <th>         (optional; 0.0 by default) probability threshold\n\n");
  EXPECT_EQ(usageText(printPrintWordVectorsUsage),
            "usage: velmora print-word-vectors <model>\n\n  <model>      model filename\n\n");
  EXPECT_EQ(usageText(printPrintSentenceVectorsUsage),
            "usage: velmora print-sentence-vectors <model>\n\n  <model>      model filename\n\n");
  EXPECT_EQ(usageText(printPrintNgramsUsage),
            "usage: velmora print-ngrams <model> <word>\n\n  <model>      model filename\n"
            "  <word>       word to print\n\n");
  const std::string kLine = "  <k>          (optional; 10 by default) predict top k labels\n\n";
  EXPECT_EQ(usageText(printNNUsage),
            "usage: velmora nn <model> <k>\n\n  <model>      model filename\n" + kLine);
  EXPECT_EQ(usageText(printAnalogiesUsage),
            "usage: velmora analogies <model> <k>\n\n  <model>      model filename\n" + kLine);
  EXPECT_EQ(usageText(printDumpUsage),
            "usage: velmora dump <model> <option>\n\n  <model>      model filename\n"
            "  <option>     option from args,dict,input,output\n");
}

TEST(ExitHook, ZeroReturnsSilentlyOthersRaise) {
  test::clearConsole();
  EXPECT_NO_THROW(exit_velmora(0));
  EXPECT_EQ(test::consoleText(), "");
  try {
    exit_velmora(-3);
    FAIL();
  } catch (const test::ExitCalled& exit) {
    EXPECT_EQ(exit.code, -3);
  }
}

TEST(Dispatcher, TrainingWordsReachOptionParsing) {
  for (const char* word : {"skipgram", "cbow", "supervised"}) {
    EXPECT_EQ(dispatch({"velmora", word, "-h"}), 1) << word;
    EXPECT_EQ(test::consoleText().rfind("Here is the help! Usage:\n", 0), 0u) << word;
  }
}

}  // namespace
}  // namespace velmora

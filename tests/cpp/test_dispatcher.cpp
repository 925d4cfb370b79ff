/*
 * Checks the command-line front end from the outside, by feeding it whole command vectors and
 * comparing the exit code and the captured console text. The dispatch helper empties the shared
 * console and then runs the command, so text read after it belongs to that run alone. The usage
 * printers are called directly and compared with literal strings, and one of those captures also
 * serves as the expected output for bad commands. The exit hook is tested by itself, since in this
 * build a failing exit becomes an exception.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "dispatcher.h"
#include "run_command.h"
#include "test_console.h"

namespace velmora {
namespace {

// Runs the dispatcher on a command vector on a cleared console.
int dispatch(std::vector<std::string> words) {
  // Clearing has to come before the run: the console gathers text across calls, and the callers
  // compare all of it with what one command should print.
  test::clearConsole();
  return test::runCommand(std::move(words));
}

TEST(Dispatcher, MissingOrUnknownCommandPrintsUsage) {
  const std::string usage = test::printedBy(printUsage);
  // Besides no command at all, the list holds a capitalised command, an empty one and "help", so
  // matching is case-sensitive and "help" gets no special treatment.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"velmora"}, {"velmora", "Supervised"}, {"velmora", ""}, {"velmora", "help"}}) {
    EXPECT_EQ(dispatch(words), 1);
    EXPECT_EQ(test::consoleText(), usage);
  }
  // An empty vector lacks even the program name, so this covers an argument count of zero; only
  // the exit code is compared.
  EXPECT_EQ(dispatch({}), 1);
}

TEST(Dispatcher, UsageTextsAreByteExact) {
  EXPECT_EQ(test::printedBy(printUsage),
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
  EXPECT_EQ(test::printedBy(printQuantizeUsage), "usage: velmora quantize <args>\n");
  // Shared by test and predict, which both accept "-" for stdin. The test-label text is spelled
  // out separately because its data line has no such note.
  const std::string testTail =
      "  <model>      model filename\n"
      "  <test-data>  test data filename (if -, read from stdin)\n"
      "  <k>          (optional; 1 by default) predict top k labels\n"
      "  <th>         (optional; 0.0 by default) probability threshold\n\n";
  EXPECT_EQ(test::printedBy(printTestUsage),
            "usage: velmora test <model> <test-data> [<k>] [<th>]\n\n" + testTail);
  EXPECT_EQ(test::printedBy(printPredictUsage),
            "usage: velmora predict[-prob] <model> <test-data> [<k>] [<th>]\n\n" + testTail);
  EXPECT_EQ(test::printedBy(printTestLabelUsage),
            "usage: velmora test-label <model> <test-data> [<k>] [<th>]\n\n"
            "  <model>      model filename\n"
            "  <test-data>  test data filename\n"
            "  <k>          (optional; 1 by default) predict top k labels\n"
            "  <th>         (optional; 0.0 by default) probability threshold\n\n");
  EXPECT_EQ(test::printedBy(printPrintWordVectorsUsage),
            "usage: velmora print-word-vectors <model>\n\n  <model>      model filename\n\n");
  EXPECT_EQ(test::printedBy(printPrintSentenceVectorsUsage),
            "usage: velmora print-sentence-vectors <model>\n\n  <model>      model filename\n\n");
  EXPECT_EQ(test::printedBy(printPrintNgramsUsage),
            "usage: velmora print-ngrams <model> <word>\n\n  <model>      model filename\n"
            "  <word>       word to print\n\n");
  const std::string kLine = "  <k>          (optional; 10 by default) predict top k labels\n\n";
  EXPECT_EQ(test::printedBy(printNNUsage),
            "usage: velmora nn <model> <k>\n\n  <model>      model filename\n" + kLine);
  EXPECT_EQ(test::printedBy(printAnalogiesUsage),
            "usage: velmora analogies <model> <k>\n\n  <model>      model filename\n" + kLine);
  // Unlike most of the texts here, this one ends in a single newline with no blank line after it.
  EXPECT_EQ(test::printedBy(printDumpUsage),
            "usage: velmora dump <model> <option>\n\n  <model>      model filename\n"
            "  <option>     option from args,dict,input,output\n");
}

TEST(ExitHook, ZeroReturnsSilentlyOthersRaise) {
  test::clearConsole();
  EXPECT_NO_THROW(exit_velmora(0));
  EXPECT_EQ(test::consoleText(), "");
  // A non-zero code must not return: FAIL is reached only if nothing was thrown. The value -3 also
  // shows that the sign survives in the exception.
  try {
    exit_velmora(-3);
    FAIL();
  } catch (const test::ExitCalled& exit) {
    EXPECT_EQ(exit.code, -3);
  }
}

// Passing -h right after the training command gives exit code 1 and the help text. Calling rfind
// with position 0 can match only at the start, so it returns 0 for a prefix and npos otherwise.
TEST(Dispatcher, TrainingWordsReachOptionParsing) {
  for (const char* word : {"skipgram", "cbow", "supervised"}) {
    EXPECT_EQ(dispatch({"velmora", word, "-h"}), 1) << word;
    EXPECT_EQ(test::consoleText().rfind("Here is the help! Usage:\n", 0), 0u) << word;
  }
}

}  // namespace
}  // namespace velmora

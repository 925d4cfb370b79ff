#include "dispatcher.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/console.h"
#include "commands.h"
#include "settings/args.h"

namespace velmora {

namespace {

// The usage text of quantize is followed by the option help with the plain defaults.
void printQuantizeUsageAndHelp() {
  printQuantizeUsage();
  Args().printHelp();
}

constexpr size_t kNoLimit = SIZE_MAX;

// One command word: its line in the general usage, the function that serves it, the element
// counts it accepts (program name and command word included) and what it prints for any other
// count before it ends with exit code 1. Words are unique, so the order is only the order of
// the general usage.
struct Command {
  const char* word;
  const char* description;
  void (*run)(const std::vector<std::string>&);
  size_t minElements;
  size_t maxElements;
  void (*usage)();
};

const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"supervised", "train a supervised classifier", train, 2, kNoLimit, nullptr},
      {"quantize", "quantize a model to reduce the memory usage", quantize, 3, kNoLimit,
       printQuantizeUsageAndHelp},
      {"test", "evaluate a supervised classifier", test, 4, 6, printTestUsage},
      {"test-label", "print labels with precision and recall scores", test, 4, 6,
       printTestLabelUsage},
      {"predict", "predict most likely labels", predict, 4, 6, printPredictUsage},
      {"predict-prob", "predict most likely labels with probabilities", predict, 4, 6,
       printPredictUsage},
      {"skipgram", "train a skipgram model", train, 2, kNoLimit, nullptr},
      {"cbow", "train a cbow model", train, 2, kNoLimit, nullptr},
      {"print-word-vectors", "print word vectors given a trained model", printWordVectors, 3, 3,
       printPrintWordVectorsUsage},
      {"print-sentence-vectors", "print sentence vectors given a trained model",
       printSentenceVectors, 3, 3, printPrintSentenceVectorsUsage},
      {"print-ngrams", "print ngrams given a trained model and word", printNgrams, 4, 4,
       printPrintNgramsUsage},
      {"nn", "query for nearest neighbors", nn, 3, 4, printNNUsage},
      {"analogies", "query for analogies", analogies, 3, 4, printAnalogiesUsage},
      {"dump", "dump arguments,dictionary,input/output vectors", dump, 4, kNoLimit, printDumpUsage},
  };
  return table;
}

// The argument lines of the usage texts: placeholders in column 3, descriptions in column 16.
const char* const kModelLine = "  <model>      model filename\n";
const char* const kKLine = "  <k>          (optional; 1 by default) predict top k labels\n";
const char* const kThresholdLine =
    "  <th>         (optional; 0.0 by default) probability threshold\n";
const char* const kQueryKLine = "  <k>          (optional; 10 by default) predict top k labels\n";

// Every usage text ends with an end of line of its own.
void printLines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) {
    Rcout << line;
  }
  Rcout << std::endl;
}

}  // namespace

void printUsage() {
  Rcout << "usage: velmora <command> <args>\n\n"
        << "The commands supported by velmora are:\n\n";
  // Command words start in column 3, their descriptions in column 27.
  for (const Command& c : commandTable()) {
    std::string word = c.word;
    word.resize(24, ' ');
    Rcout << "  " << word << c.description << "\n";
  }
  Rcout << std::endl;
}

void printQuantizeUsage() { printLines({"usage: velmora quantize <args>"}); }

void printTestUsage() {
  printLines({"usage: velmora test <model> <test-data> [<k>] [<th>]\n\n", kModelLine,
              "  <test-data>  test data filename (if -, read from stdin)\n", kKLine,
              kThresholdLine});
}

void printPredictUsage() {
  printLines({"usage: velmora predict[-prob] <model> <test-data> [<k>] [<th>]\n\n", kModelLine,
              "  <test-data>  test data filename (if -, read from stdin)\n", kKLine,
              kThresholdLine});
}

void printTestLabelUsage() {
  printLines({"usage: velmora test-label <model> <test-data> [<k>] [<th>]\n\n", kModelLine,
              "  <test-data>  test data filename\n", kKLine, kThresholdLine});
}

void printPrintWordVectorsUsage() {
  printLines({"usage: velmora print-word-vectors <model>\n\n", kModelLine});
}

void printPrintSentenceVectorsUsage() {
  printLines({"usage: velmora print-sentence-vectors <model>\n\n", kModelLine});
}

void printPrintNgramsUsage() {
  printLines({"usage: velmora print-ngrams <model> <word>\n\n", kModelLine,
              "  <word>       word to print\n"});
}

void printNNUsage() { printLines({"usage: velmora nn <model> <k>\n\n", kModelLine, kQueryKLine}); }

void printAnalogiesUsage() {
  printLines({"usage: velmora analogies <model> <k>\n\n", kModelLine, kQueryKLine});
}

void printDumpUsage() {
  printLines({"usage: velmora dump <model> <option>\n\n", kModelLine,
              "  <option>     option from args,dict,input,output"});
}

int main_velmorar(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2) {
    for (const Command& c : commandTable()) {
      if (args[1] != c.word) {
        continue;
      }
      if (args.size() < c.minElements || args.size() > c.maxElements) {
        c.usage();
        exit_velmora(1);
        return 0;
      }
      c.run(args);
      return 0;
    }
  }
  printUsage();
  exit_velmora(1);
  return 0;
}

}  // namespace velmora

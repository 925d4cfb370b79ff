#include "commands.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "autotune.h"
#include "base/console.h"
#include "base/utils.h"
#include "dispatcher.h"
#include "files/outputlock.h"
#include "files/safeoutputfile.h"
#include "numerics/real.h"
#include "numerics/vector.h"
#include "printpredictions.h"
#include "queries/meter.h"
#include "settings/args.h"
#include "standardinput.h"
#include "velmora.h"
#include "vocabulary/dictionary.h"

namespace velmora {

namespace {

const char* const kUnwritable = " cannot be opened for saving.";

}  // namespace

void train(const std::vector<std::string>& args) { trainWith(args, TrainingOptions()); }

std::shared_ptr<Velmora> trainWith(const std::vector<std::string>& args,
                                   const TrainingOptions& options) {
  Args a;
  a.parseArgs(args);
  auto velmora = std::make_shared<Velmora>();
  const bool quantizedResult = a.hasAutotune() && a.getAutotuneModelSize() != -1;
  const std::string outputFileName = a.output + (quantizedResult ? ".vqz" : ".bin");
  // Held until every file is in place: a second run on the same output fails at once rather
  // than mixing its files with this one's. Then fail early, before any training, when no file
  // can be created beside the model's name; the name itself is not touched, so a model another
  // process commits meanwhile stays.
  OutputLock lock(a.output, outputFileName, kUnwritable);
  probeWritable(outputFileName, kUnwritable);
  if (a.hasAutotune()) {
    // The driver trains on this same engine, which then holds the best model found.
    Autotune autotune(velmora);
    autotune.train(a);
  } else {
    velmora->train(a, options);
  }
  velmora->saveRun(outputFileName, a.output + ".vec", a.saveOutput ? a.output + ".output" : "");
  return velmora;
}

namespace {

// A directory opens as a stream on some systems and then reads as empty; it is refused like
// a missing file.
bool openInputFile(std::ifstream& ifs, const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return false;
  }
  ifs.open(path);
  return ifs.is_open();
}

// The model named by element 2 of the argument vector, loaded into an engine of the command's
// own.
std::unique_ptr<Velmora> loadModelArgument(const std::vector<std::string>& args) {
  auto velmora = std::make_unique<Velmora>();
  velmora->loadModel(args[2]);
  return velmora;
}

// The optional k (element `at`) and threshold (element `at` + 1) of test and predict, converted
// before the model is loaded.
std::pair<int32_t, real> readKAndThreshold(const std::vector<std::string>& args, size_t at) {
  const int32_t k = args.size() > at ? toInt(args[at]) : 1;
  const real threshold = args.size() > at + 1 ? toFloat(args[at + 1]) : 0.0;
  return {k, threshold};
}

// The optional k of the vector queries (element 3).
int32_t readQueryK(const std::vector<std::string>& args) {
  return args.size() > 3 ? toInt(args[3]) : 10;
}

// Per-label values that have no defined value (no predictions or no examples of the label).
void writeMetric(double value) {
  if (std::isfinite(value)) {
    Rcout << value;
  } else {
    Rcout << "--------";
  }
}

}  // namespace

void test(const std::vector<std::string>& args) {
  const bool perLabel = args[1] == "test-label";
  const auto [k, threshold] = readKAndThreshold(args, 4);
  const std::unique_ptr<Velmora> model = loadModelArgument(args);
  Velmora& velmora = *model;

  Meter meter;
  if (args[3] == "-") {
    // The engine rewinds the stream before it evaluates, which a pipe or a terminal cannot
    // do; the labelled lines are therefore read into memory first.
    std::istream& in = standardInput();
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::istringstream buffered(text);
    velmora.test(buffered, k, threshold, meter);
  } else {
    // The engine rewinds the file before it evaluates.
    utils::requireRegularFile(args[3]);
    std::ifstream ifs;
    if (!openInputFile(ifs, args[3])) {
      Rcout << "Test file cannot be opened!" << std::endl;
      exit_velmora(1);
      return;
    }
    velmora.test(ifs, k, threshold, meter);
  }

  if (perLabel) {
    // The notation stays on the console stream after this command.
    Rcout << std::fixed << std::setprecision(6);
    const std::shared_ptr<const Dictionary> dict = velmora.getDictionary();
    for (int32_t i = 0; i < dict->nlabels(); i++) {
      Rcout << "F1-Score"
            << " : ";
      writeMetric(meter.f1Score(i));
      Rcout << "  "
            << "Precision"
            << " : ";
      writeMetric(meter.precision(i));
      Rcout << "  "
            << "Recall"
            << " : ";
      writeMetric(meter.recall(i));
      Rcout << "  "
            << " " << dict->getLabel(i) << std::endl;
    }
  }
  meter.writeGeneralMetrics(Rcout, k);
  exit_velmora(0);
}

void quantize(const std::vector<std::string>& args) {
  Args a;
  a.parseArgs(args);
  OutputLock lock(a.output, a.output + ".vqz", kUnwritable);
  Velmora velmora;
  velmora.loadModel(a.output + ".bin");
  velmora.quantize(a);
  velmora.saveModel(a.output + ".vqz");
  exit_velmora(0);
}

void printWordVectors(const std::vector<std::string>& args) {
  const std::unique_ptr<Velmora> velmora = loadModelArgument(args);
  Vector vec(velmora->getDimension());
  std::istream& in = standardInput();
  std::string word;
  while (in >> word) {
    velmora->getWordVector(vec, word);
    Rcout << word << " " << vec << std::endl;
  }
  exit_velmora(0);
}

void printSentenceVectors(const std::vector<std::string>& args) {
  const std::unique_ptr<Velmora> velmora = loadModelArgument(args);
  Vector svec(velmora->getDimension());
  std::istream& in = standardInput();
  while (in.peek() != std::istream::traits_type::eof()) {
    velmora->getSentenceVector(in, svec);
    Rcout << svec << std::endl;
  }
  exit_velmora(0);
}

void printNgrams(const std::vector<std::string>& args) {
  const std::unique_ptr<Velmora> velmora = loadModelArgument(args);
  for (const auto& ngram : velmora->getNgramVectors(args[3])) {
    Rcout << ngram.first << " " << ngram.second << std::endl;
  }
  exit_velmora(0);
}

void nn(const std::vector<std::string>& args) {
  const int32_t k = readQueryK(args);
  const std::unique_ptr<Velmora> model = loadModelArgument(args);
  Velmora& velmora = *model;
  const std::string prompt = "Query word? ";
  Rcout << prompt << std::flush;
  std::istream& in = standardInput();
  std::string queryWord;
  while (in >> queryWord) {
    printPredictions(velmora.getNN(queryWord, k), true, true);
    Rcout << prompt << std::flush;
  }
  exit_velmora(0);
}

void analogies(const std::vector<std::string>& args) {
  const int32_t k = readQueryK(args);
  if (k <= 0) {
    throw std::invalid_argument("k needs to be 1 or higher!");
  }
  Rcout << "Loading model " << args[2] << std::endl;
  const std::unique_ptr<Velmora> model = loadModelArgument(args);
  Velmora& velmora = *model;
  const std::string prompt = "Query triplet (A - B + C)? ";
  Rcout << prompt << std::flush;
  std::istream& in = standardInput();
  std::string wordA, wordB, wordC;
  while (in >> wordA >> wordB >> wordC) {
    printPredictions(velmora.getAnalogies(k, wordA, wordB, wordC), true, true);
    Rcout << prompt << std::flush;
  }
  exit_velmora(0);
}

void printPredictions(const std::vector<std::pair<real, std::string>>& predictions, bool printProb,
                      bool multiline) {
  for (size_t i = 0; i < predictions.size(); i++) {
    Rcout << predictions[i].second;
    if (printProb) {
      Rcout << " " << static_cast<double>(predictions[i].first);
    }
    if (multiline) {
      Rcout << std::endl;
    } else if (i + 1 < predictions.size()) {
      Rcout << " ";
    }
  }
  if (!multiline) {
    Rcout << std::endl;
  }
}

void predict(const std::vector<std::string>& args) {
  const auto [k, threshold] = readKAndThreshold(args, 4);
  const bool printProb = args[1] == "predict-prob";
  const std::unique_ptr<Velmora> model = loadModelArgument(args);
  Velmora& velmora = *model;

  std::ifstream ifs;
  std::istream* in = &standardInput();
  if (args[3] != "-") {
    if (!openInputFile(ifs, args[3])) {
      Rcout << "Input file cannot be opened!" << std::endl;
      exit_velmora(1);
      return;
    }
    in = &ifs;
  }
  std::vector<std::pair<real, std::string>> predictions;
  while (velmora.predictLine(*in, predictions, k, threshold)) {
    printPredictions(predictions, printProb, false);
  }
  if (ifs.is_open()) {
    ifs.close();
  }
  exit_velmora(0);
}

void dump(const std::vector<std::string>& args) {
  const std::string& option = args[3];
  const std::unique_ptr<Velmora> model = loadModelArgument(args);
  Velmora& velmora = *model;
  if (option == "args") {
    velmora.getArgs().dump(Rcout);
  } else if (option == "dict") {
    velmora.getDictionary()->dump(Rcout);
  } else if (option == "input" || option == "output") {
    // Refused for every compressed model, even one whose output matrix stayed dense.
    if (velmora.isQuant()) {
      Rcout << "Not supported for quantized models." << std::endl;
    } else if (option == "input") {
      velmora.getInputMatrix()->dump(Rcout);
    } else {
      velmora.getOutputMatrix()->dump(Rcout);
    }
  } else {
    printDumpUsage();
    exit_velmora(1);
  }
}

}  // namespace velmora

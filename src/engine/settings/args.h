#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace velmora {

// Values are written to model files and must not change.
enum class model_name : int { cbow = 1, sg = 2, sup = 3 };
enum class loss_name : int { hs = 1, ns = 2, softmax = 3, ova = 4 };
enum class metric_name : int { f1score = 1, labelf1score = 2 };

// The names of a loss, the one place they are spelled: `keyword` is the engine's ("one-vs-all"),
// which the option help, dumps and the R class's parameters show; `rName` is what the R
// functions call it ("ova"), which the option accepts too. `distribution`: the probabilities a
// classifier trained with it gives all labels of a text sum to 1.
struct LossName {
  loss_name loss;
  const char* keyword;
  const char* rName;
  bool distribution;
};

// Every loss, in the order the R functions list them.
const std::vector<LossName>& lossNames();

// The names of a kind of model: `keyword` is the engine's ("sup"), shown in dumps; `command` is
// the command word that trains it ("supervised"), which the R functions also use for the kind
// of a model; `reported` is the name the R class's parameters give it ("supervised", "sg",
// "cbow").
struct ModelName {
  model_name model;
  const char* keyword;
  const char* command;
  const char* reported;
};

// Every kind of model, in the order the R functions list them.
const std::vector<ModelName>& modelNames();

// The option values' number conversions: leading white space and a sign are accepted, reading
// stops at the first character that cannot continue the number. No digits raise
// std::invalid_argument, a value out of range std::out_of_range ("stoi" and "stof").
int toInt(const std::string& s);
float toFloat(const std::string& s);

// One option of the command line as the R functions see it: the argument name the R functions
// give it, its value in a record, and the whole-number or number range training accepts.
struct OptionValue {
  // The option without its dash ("minCount") and the R argument name ("min_count").
  std::string option;
  std::string rName;
  // Losses are given by their keyword ("softmax"), sizes and integers as int64_t.
  std::variant<bool, int64_t, double, std::string> value;
  // The option's rank among the settings a model file stores (from 1, in the order save()
  // writes them), or 0 when model files do not store it.
  int stored;
  // Inclusive bounds of whole-number options; for numbers `lowest` is excluded. NaN where
  // the option has no such bound (and for strings and flags).
  double lowest;
  double highest;
};

// Every setting of the engine, as one plain value.
class Args {
 public:
  // The longest character n-gram, in characters, that training accepts and a model file may
  // ask for. A word yields about its length times maxn n-grams, so without a bound a short
  // model file (or a long token) could demand any amount of work and memory.
  static constexpr int kMaxCharNgramLength = 64;
  // The same for word n-grams: a line of n words yields about n times wordNgrams features.
  static constexpr int kMaxWordNgramLength = 64;
  // Every update of negative sampling scores this many rows per thread; beyond a few hundred it
  // only costs time and memory.
  static constexpr int kMaxNegatives = 1000;
  // Sub-vectors are coded in one byte each, so longer ones keep almost nothing of a vector, and
  // the quantizer's training buffer grows with their length.
  static constexpr int kMaxSubvectorSize = 256;
  // The largest vector dimension that training accepts and a model file may state. Every word,
  // bucket and target has a row of this many values, and queries build matrices of it, so an
  // absurd value in a short file would ask for any amount of memory.
  static constexpr int kMaxDimension = 65536;

  Args();

  std::unordered_set<std::string> manualArgs;
  std::string input;
  std::string output;
  double lr;
  int lrUpdateRate;
  int dim;
  int ws;
  int epoch;
  int minCount;
  int minCountLabel;
  int neg;
  int wordNgrams;
  loss_name loss;
  model_name model;
  int bucket;
  int minn;
  int maxn;
  int thread;
  double t;
  std::string label;
  int verbose;
  std::string pretrainedVectors;
  bool saveOutput;
  int seed;
  bool qout;
  bool retrain;
  bool qnorm;
  size_t cutoff;
  size_t dsub;
  std::string autotuneValidationFile;
  std::string autotuneMetric;
  int autotunePredictions;
  int autotuneDuration;
  std::string autotuneModelSize;

  std::string lossToString(loss_name ln) const;
  std::string modelToString(model_name mn) const;
  std::string metricToString(metric_name mn) const;
  std::string boolToString(bool b) const;

  // Sets the kind of model and the defaults that a command word implies ("supervised",
  // "skipgram", "cbow": see modelNames()); other words change nothing.
  void applyCommandDefaults(const std::string& command);
  void parseArgs(const std::vector<std::string>& args);
  void printHelp();
  void printBasicHelp();
  void printDictionaryHelp();
  void printTrainingHelp();
  void printAutotuneHelp();
  void printQuantizationHelp();

  void save(std::ostream& out) const;
  void load(std::istream& in);
  void dump(std::ostream& out) const;

  bool hasAutotune() const;
  bool isManual(const std::string& name) const;
  void setManual(const std::string& name);
  metric_name getAutotuneMetric() const;
  std::string getAutotuneMetricLabel() const;
  int64_t getAutotuneModelSize() const;

  // Describes the first value outside the range the option table allows: values that would make
  // training divide by zero, never finish, index outside its matrices or mean nothing (for
  // example "-thread must be at least 1"); empty when there is none.
  std::string invalidTrainingValue() const;
  // The same for the one option `name` (without its dash): empty when its value is in range.
  std::string invalidValue(const std::string& name) const;

  // The options that the R functions set, with their values in this record, in the order of
  // the help text.
  std::vector<OptionValue> optionValues() const;
};

// Throws std::invalid_argument("Invalid argument: " + the problem + ".") for the first value
// that invalidTrainingValue describes.
void checkTrainingArgs(const Args& args);

}  // namespace velmora

#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora {

// Values are written to model files and must not change.
enum class model_name : int { cbow = 1, sg = 2, sup = 3 };
enum class loss_name : int { hs = 1, ns = 2, softmax = 3, ova = 4 };
enum class metric_name : int { f1score = 1, labelf1score = 2 };

// The option values' number conversions: leading white space and a sign are accepted, reading
// stops at the first character that cannot continue the number. No digits raise
// std::invalid_argument, a value out of range std::out_of_range ("stoi" and "stof").
int toInt(const std::string& s);
float toFloat(const std::string& s);

// Every setting of the engine, as one plain value.
class Args {
 public:
  // The longest character n-gram, in characters, that training accepts and a model file may
  // ask for. A word yields about its length times maxn n-grams, so without a bound a short
  // model file (or a long token) could demand any amount of work and memory.
  static constexpr int kMaxCharNgramLength = 64;
  // The same for word n-grams: a line of n words yields about n times wordNgrams features.
  static constexpr int kMaxWordNgramLength = 64;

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

  // Describes the first value that would make training divide by zero, never finish or index
  // outside its matrices (for example "-thread must be at least 1"); empty when there is none.
  std::string invalidTrainingValue() const;

 private:
  // Rejects option values that would later crash or hang the engine.
  void validate();
};

}  // namespace velmora

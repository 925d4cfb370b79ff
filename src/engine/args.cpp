/*
 * Turns a command's argument vector into training, quantization and autotune settings, and writes
 * and reads back a part of them as binary values. The constructor sets skipgram defaults;
 * parseArgs adjusts them to the command word, applies the options from left to right, checks the
 * result and may then zero the bucket count. A refused option prints the help and goes to
 * exit_velmora(1), while text with no number in it leaves as std::invalid_argument. The autotune
 * metric and model size stay stored as text and are interpreted on each call of their getters.
 */
#include "args.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "binaryio.h"
#include "console.h"

namespace velmora {

// The standard conversions, with their messages fixed so that every standard library reports
// the same texts.
int toInt(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would be taken for an overflow below.
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // Nothing was converted, as for "" or "abc". Trailing text is accepted: "12abc" stops at the a
  // and yields 12.
  if (end == begin) {
    throw std::invalid_argument("stoi");
  }
  // Both tests are needed because the width of long depends on the platform. With 64 bits
  // "3000000000" converts without ERANGE and the INT_MAX comparison refuses it; with 32 bits
  // ERANGE does.
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    throw std::out_of_range("stoi");
  }
  return static_cast<int>(value);
}

float toFloat(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const float value = std::strtof(begin, &end);
  if (end == begin) {
    throw std::invalid_argument("stof");
  }
  // Overflow such as "1e50" ends here, and so does underflow such as "1e-50" where the library
  // reports it with ERANGE.
  if (errno == ERANGE) {
    throw std::out_of_range("stof");
  }
  return value;
}

// A default changed here also reaches cbow and quantize, because parseArgs overrides these values
// only for supervised, apart from the model of cbow. The autotune duration is in seconds, 300 by
// default.
Args::Args()
    : lr(0.05),
      lrUpdateRate(100),
      dim(100),
      ws(5),
      epoch(5),
      minCount(5),
      minCountLabel(0),
      neg(5),
      wordNgrams(1),
      loss(loss_name::ns),
      model(model_name::sg),
      bucket(2000000),
      minn(3),
      maxn(6),
      thread(12),
      t(1e-4),
      label("__label__"),
      verbose(2),
      pretrainedVectors(""),
      saveOutput(false),
      seed(0),
      qout(false),
      retrain(false),
      qnorm(false),
      cutoff(0),
      dsub(2),
      autotuneValidationFile(""),
      autotuneMetric("f1"),
      autotunePredictions(1),
      autotuneDuration(60 * 5),
      autotuneModelSize("") {}

// The ova loss is spelled "one-vs-all", which parseArgs accepts beside "ova", so a name printed
// here can be given back to -loss.
std::string Args::lossToString(loss_name ln) const {
  switch (ln) {
    case loss_name::hs:
      return "hs";
    case loss_name::ns:
      return "ns";
    case loss_name::softmax:
      return "softmax";
    case loss_name::ova:
      return "one-vs-all";
  }
  // Reached when the number behind ln matches none of the enumerators, which is possible because
  // load casts the stored number as it stands.
  return "Unknown loss!";
}

std::string Args::boolToString(bool b) const { return b ? "true" : "false"; }

// These are dump's names for the models, not command words: "sup" is what the command line calls
// supervised, and "sg" is skipgram.
std::string Args::modelToString(model_name mn) const {
  switch (mn) {
    case model_name::cbow:
      return "cbow";
    case model_name::sg:
      return "sg";
    case model_name::sup:
      return "sup";
  }
  return "Unknown model name!";
}

std::string Args::metricToString(metric_name mn) const {
  switch (mn) {
    case metric_name::f1score:
      return "f1score";
    case metric_name::labelf1score:
      return "labelf1score";
  }
  return "Unknown metric name!";
}

// Expects the whole vector, with the command word as element 1; without one, at(1) throws
// std::out_of_range outside the try block below. Options start at element 2.
void Args::parseArgs(const std::vector<std::string>& args) {
  const std::string& command = args.at(1);
  // Applied before the options, so that an explicit option wins: "supervised -lr 0.5" ends with
  // 0.5, not 0.1. Words other than supervised and cbow, such as quantize, keep the constructor's
  // values.
  if (command == "supervised") {
    model = model_name::sup;
    loss = loss_name::softmax;
    minCount = 1;
    minn = 0;
    maxn = 0;
    lr = 0.1;
  } else if (command == "cbow") {
    model = model_name::cbow;
  }
  size_t ai = 2;
  // Each round starts on an option name and normally moves two elements on, past its value. The
  // value is not examined for a dash, so "-seed -1" sets the seed to -1.
  while (ai < args.size()) {
    const std::string& option = args[ai];
    if (option.empty() || option[0] != '-') {
      Rcout << "Provided argument without a dash! Usage:" << std::endl;
      printHelp();
      exit_velmora(1);
    }
    // Stored without the dash, so "-lr" is found by isManual("lr"). This records that the option
    // was given, even when its value equals the default.
    manualArgs.emplace(option.substr(1));
    try {
      if (option == "-h") {
        Rcout << "Here is the help! Usage:" << std::endl;
        printHelp();
        exit_velmora(1);
      } else if (option == "-input") {
        input = std::string(args.at(ai + 1));
      } else if (option == "-output") {
        output = std::string(args.at(ai + 1));
      } else if (option == "-lr") {
        lr = toFloat(args.at(ai + 1));
      } else if (option == "-lrUpdateRate") {
        lrUpdateRate = toInt(args.at(ai + 1));
      } else if (option == "-dim") {
        dim = toInt(args.at(ai + 1));
      } else if (option == "-ws") {
        ws = toInt(args.at(ai + 1));
      } else if (option == "-epoch") {
        epoch = toInt(args.at(ai + 1));
      } else if (option == "-minCount") {
        minCount = toInt(args.at(ai + 1));
      } else if (option == "-minCountLabel") {
        minCountLabel = toInt(args.at(ai + 1));
      } else if (option == "-neg") {
        neg = toInt(args.at(ai + 1));
      } else if (option == "-wordNgrams") {
        wordNgrams = toInt(args.at(ai + 1));
      } else if (option == "-loss") {
        const std::string& value = args.at(ai + 1);
        if (value == "hs") {
          loss = loss_name::hs;
        } else if (value == "ns") {
          loss = loss_name::ns;
        } else if (value == "softmax") {
          loss = loss_name::softmax;
        } else if (value == "one-vs-all" || value == "ova") {
          loss = loss_name::ova;
        } else {
          Rcout << "Unknown loss: " << value << std::endl;
          printHelp();
          exit_velmora(1);
        }
      } else if (option == "-bucket") {
        bucket = toInt(args.at(ai + 1));
      } else if (option == "-minn") {
        minn = toInt(args.at(ai + 1));
      } else if (option == "-maxn") {
        maxn = toInt(args.at(ai + 1));
      } else if (option == "-thread") {
        thread = toInt(args.at(ai + 1));
      } else if (option == "-t") {
        t = toFloat(args.at(ai + 1));
      } else if (option == "-label") {
        label = std::string(args.at(ai + 1));
      } else if (option == "-verbose") {
        verbose = toInt(args.at(ai + 1));
      } else if (option == "-pretrainedVectors") {
        pretrainedVectors = std::string(args.at(ai + 1));
      } else if (option == "-saveOutput") {
        saveOutput = true;
        // A flag has no value, so this step back cancels half of the advance at the end of the
        // loop: from 5 to 4, then plus 2 to 6, the next option.
        ai--;
      } else if (option == "-seed") {
        seed = toInt(args.at(ai + 1));
      } else if (option == "-qnorm") {
        qnorm = true;
        ai--;
      } else if (option == "-retrain") {
        retrain = true;
        ai--;
      } else if (option == "-qout") {
        qout = true;
        ai--;
      } else if (option == "-cutoff") {
        cutoff = static_cast<size_t>(toInt(args.at(ai + 1)));
      } else if (option == "-dsub") {
        dsub = static_cast<size_t>(toInt(args.at(ai + 1)));
      } else if (option == "-autotune-validation") {
        autotuneValidationFile = std::string(args.at(ai + 1));
      } else if (option == "-autotune-metric") {
        autotuneMetric = std::string(args.at(ai + 1));
        // Both results are dropped; the calls are made for their exceptions, so that an unknown
        // metric or an empty label after "f1:" is refused while parsing. Those are
        // std::runtime_error, which the catch below does not take.
        getAutotuneMetric();
        getAutotuneMetricLabel();
      } else if (option == "-autotune-predictions") {
        autotunePredictions = toInt(args.at(ai + 1));
      } else if (option == "-autotune-duration") {
        autotuneDuration = toInt(args.at(ai + 1));
      } else if (option == "-autotune-modelsize") {
        autotuneModelSize = std::string(args.at(ai + 1));
      } else {
        Rcout << "Unknown argument: " << option << std::endl;
        printHelp();
        exit_velmora(1);
      }
    } catch (std::out_of_range&) {
      // args.at(ai + 1) throws when the option is the last element. In "velmora cbow -input a
      // -output b -dim" the option is element 6 and at(7) fails.
      Rcout << option << " is missing an argument" << std::endl;
      printHelp();
      exit_velmora(1);
    }
    ai += 2;
  }
  // Tested after the loop, since the two paths may come anywhere among the options. An empty value
  // counts as absent, and quantize needs both paths too because it is parsed here.
  if (input.empty() || output.empty()) {
    Rcout << "Empty input or output path." << std::endl;
    printHelp();
    exit_velmora(1);
  }
  validate();
  // Runs after validate, so a negative -bucket is refused rather than overwritten. With the
  // supervised defaults, wordNgrams 1 and maxn 0, the 2000000 buckets become 0.
  if (wordNgrams <= 1 && maxn == 0) {
    bucket = 0;
  }
}

// Returns the first problem found, or an empty string when there is none; with -ws 0 and -dim 0
// only -ws is named. It prints nothing and changes nothing, which leaves the reaction to the
// caller.
std::string Args::invalidTrainingValue() const {
  if (thread < 1) {
    return "-thread must be at least 1";
  } else if (ws < 1) {
    return "-ws must be at least 1";
  } else if (dim < 1) {
    return "-dim must be at least 1";
  } else if (maxn > kMaxCharNgramLength) {
    return "-maxn must be at most " + std::to_string(kMaxCharNgramLength);
  } else if (wordNgrams > kMaxWordNgramLength) {
    return "-wordNgrams must be at most " + std::to_string(kMaxWordNgramLength);
  } else if (bucket < 0) {
    return "-bucket must not be negative";
  } else if (bucket == 0 && (maxn > 0 || wordNgrams > 1)) {
    // Zero buckets are accepted as long as no n-grams are asked for: "supervised -bucket 0"
    // passes, but with -wordNgrams 2 added it ends here.
    return "-bucket must be above 0 when -maxn is above 0 or -wordNgrams above 1";
  }
  return "";
}

void Args::validate() {
  // Values that would make training divide by zero, never finish or index out of bounds are
  // refused here, like any other bad option, before anything is read or allocated.
  std::string problem;
  // dsub is unsigned, so a negative option value has wrapped to a huge number by now: -1 is caught
  // by the INT_MAX comparison, not by the test for 0.
  if (dsub == 0 || dsub > static_cast<size_t>(INT_MAX)) {
    problem = "-dsub must be at least 1";
  } else {
    problem = invalidTrainingValue();
  }
  if (!problem.empty()) {
    Rcout << "Invalid argument: " << problem << "." << std::endl;
    printHelp();
    exit_velmora(1);
  }
}

// The brackets in the help show the values held at the time of the call. On a fresh object these
// are the constructor's defaults; from parseArgs they include the command's defaults and the
// options read so far.
void Args::printHelp() {
  printBasicHelp();
  printDictionaryHelp();
  printTrainingHelp();
  printAutotuneHelp();
  printQuantizationHelp();
}

void Args::printBasicHelp() {
  Rcout << "\nThe following arguments are mandatory:\n"
        << "  -input              training file path\n"
        << "  -output             output file path\n"
        << "\nThe following arguments are optional:\n"
        << "  -verbose            verbosity level [" << verbose << "]\n";
}

// When parseArgs prints this, the bucket count is still the one before the final zeroing, so
// supervised shows 2000000 unless -bucket was given.
void Args::printDictionaryHelp() {
  Rcout << "\nThe following arguments for the dictionary are optional:\n"
        << "  -minCount           minimal number of word occurences [" << minCount << "]\n"
        << "  -minCountLabel      minimal number of label occurences [" << minCountLabel << "]\n"
        << "  -wordNgrams         max length of word ngram [" << wordNgrams << "]\n"
        << "  -bucket             number of buckets [" << bucket << "]\n"
        << "  -minn               min length of char ngram [" << minn << "]\n"
        << "  -maxn               max length of char ngram [" << maxn << "]\n"
        << "  -t                  sampling threshold [" << t << "]\n"
        << "  -label              labels prefix [" << label << "]\n";
}

void Args::printTrainingHelp() {
  Rcout << "\nThe following arguments for training are optional:\n"
        << "  -lr                 learning rate [" << lr << "]\n"
        << "  -lrUpdateRate       change the rate of updates for the learning rate ["
        << lrUpdateRate << "]\n"
        << "  -dim                size of word vectors [" << dim << "]\n"
        << "  -ws                 size of the context window [" << ws << "]\n"
        << "  -epoch              number of epochs [" << epoch << "]\n"
        << "  -neg                number of negatives sampled [" << neg << "]\n"
        << "  -loss               loss function {ns, hs, softmax, one-vs-all} ["
        << lossToString(loss) << "]\n"
        << "  -thread             number of threads (set to 1 to ensure reproducible results) ["
        << thread << "]\n"
        << "  -pretrainedVectors  pretrained word vectors for supervised learning ["
        << pretrainedVectors << "]\n"
        << "  -saveOutput         whether output params should be saved ["
        << boolToString(saveOutput) << "]\n"
        << "  -seed               random generator seed  [" << seed << "]\n";
}

void Args::printAutotuneHelp() {
  Rcout << "\nThe following arguments are for autotune:\n"
        << "  -autotune-validation            validation file to be used for evaluation\n"
        << "  -autotune-metric                metric objective {f1, f1:labelname} ["
        << autotuneMetric << "]\n"
        << "  -autotune-predictions           number of predictions used for evaluation  ["
        << autotunePredictions << "]\n"
        << "  -autotune-duration              maximum duration in seconds [" << autotuneDuration
        << "]\n"
        << "  -autotune-modelsize             constraint model file size [" << autotuneModelSize
        << "] (empty = do not quantize)\n";
}

void Args::printQuantizationHelp() {
  Rcout << "\nThe following arguments for quantization are optional:\n"
        << "  -cutoff             number of words and ngrams to retain [" << cutoff << "]\n"
        << "  -retrain            whether embeddings are finetuned if a cutoff is applied ["
        << boolToString(retrain) << "]\n"
        << "  -qnorm              whether the norm is quantized separately [" << boolToString(qnorm)
        << "]\n"
        << "  -qout               whether the classifier is quantized [" << boolToString(qout)
        << "]\n"
        << "  -dsub               size of each sub-vector [" << dsub << "]\n";
}

// The order and the types are the format: twelve int32_t values, then t as a double. load must
// read the same sequence, so a field added, moved or widened here has to change there too.
// Settings such as lr, label and thread are not written.
void Args::save(std::ostream& out) const {
  binaryio::writeValue<int32_t>(out, dim);
  binaryio::writeValue<int32_t>(out, ws);
  binaryio::writeValue<int32_t>(out, epoch);
  binaryio::writeValue<int32_t>(out, minCount);
  binaryio::writeValue<int32_t>(out, neg);
  binaryio::writeValue<int32_t>(out, wordNgrams);
  binaryio::writeValue<int32_t>(out, static_cast<int32_t>(loss));
  binaryio::writeValue<int32_t>(out, static_cast<int32_t>(model));
  binaryio::writeValue<int32_t>(out, bucket);
  binaryio::writeValue<int32_t>(out, minn);
  binaryio::writeValue<int32_t>(out, maxn);
  binaryio::writeValue<int32_t>(out, lrUpdateRate);
  binaryio::writeValue<double>(out, t);
}

// Mirrors save field by field. Settings that save leaves out, such as lr and label, keep the
// values this object already had.
void Args::load(std::istream& in) {
  // Each field is read into a temporary first, so a short read leaves the remaining fields as
  // they were.
  auto read32 = [&in](int& field) {
    int32_t value;
    if (binaryio::readValue(in, value)) {
      field = value;
    }
  };
  read32(dim);
  read32(ws);
  read32(epoch);
  read32(minCount);
  read32(neg);
  read32(wordNgrams);
  // The enum passes through an int that starts with the current value, so the cast gives the old
  // loss back when the read fails. The model below is handled the same way.
  int lossValue = static_cast<int>(loss);
  read32(lossValue);
  loss = static_cast<loss_name>(lossValue);
  int modelValue = static_cast<int>(model);
  read32(modelValue);
  model = static_cast<model_name>(modelValue);
  read32(bucket);
  read32(minn);
  read32(maxn);
  read32(lrUpdateRate);
  double tValue;
  if (binaryio::readValue(in, tValue)) {
    t = tValue;
  }
}

// Lists the same fields as save in the same order, one name and value per line, with loss and
// model as words instead of numbers.
void Args::dump(std::ostream& out) const {
  out << "dim"
      << " " << dim << std::endl;
  out << "ws"
      << " " << ws << std::endl;
  out << "epoch"
      << " " << epoch << std::endl;
  out << "minCount"
      << " " << minCount << std::endl;
  out << "neg"
      << " " << neg << std::endl;
  out << "wordNgrams"
      << " " << wordNgrams << std::endl;
  out << "loss"
      << " " << lossToString(loss) << std::endl;
  out << "model"
      << " " << modelToString(model) << std::endl;
  out << "bucket"
      << " " << bucket << std::endl;
  out << "minn"
      << " " << minn << std::endl;
  out << "maxn"
      << " " << maxn << std::endl;
  out << "lrUpdateRate"
      << " " << lrUpdateRate << std::endl;
  out << "t"
      << " " << t << std::endl;
}

// The validation file alone switches autotune on; the other autotune options have no effect on
// this answer.
bool Args::hasAutotune() const { return !autotuneValidationFile.empty(); }

// Takes the option name without its dash, the form in which parseArgs and setManual store it.
bool Args::isManual(const std::string& name) const { return manualArgs.count(name) != 0; }

void Args::setManual(const std::string& name) { manualArgs.emplace(name); }

metric_name Args::getAutotuneMetric() const {
  // substr shortens its result when the text has fewer than three characters, so plain "f1" is
  // compared without throwing and falls through to the next test.
  if (autotuneMetric.substr(0, 3) == "f1:") {
    return metric_name::labelf1score;
  } else if (autotuneMetric == "f1") {
    return metric_name::f1score;
  }
  throw std::runtime_error("Unknown metric : " + autotuneMetric);
}

// Gives "__label__a" for "f1:__label__a" and an empty string for plain "f1". An empty result
// therefore means that no label was asked for, since "f1:" with nothing after it throws.
std::string Args::getAutotuneMetricLabel() const {
  metric_name metric = getAutotuneMetric();
  std::string label;
  if (metric == metric_name::labelf1score) {
    label = autotuneMetric.substr(3);
    if (label.empty()) {
      throw std::runtime_error("Empty metric label : " + autotuneMetric);
    }
  }
  return label;
}

int64_t Args::getAutotuneModelSize() const {
  std::string modelSize = autotuneModelSize;
  if (modelSize.empty()) {
    return -1;
  }
  int64_t multiplier = 1;
  const char last = modelSize.back();
  if (last == 'k' || last == 'K') {
    multiplier = 1000;
  } else if (last == 'm' || last == 'M') {
    multiplier = 1000000;
  } else if (last == 'g' || last == 'G') {
    multiplier = 1000000000;
  }
  // The suffix must go before the conversion, which accepts digits up to the very end only. For
  // "M" alone this leaves an empty string, refused below.
  if (multiplier != 1) {
    modelSize.pop_back();
  }
  const char* begin = modelSize.c_str();
  char* end = nullptr;
  errno = 0;
  const long long size = std::strtoll(begin, &end, 10);
  // Unlike toInt, this refuses trailing text: "1.5M" stops at the point, and "10KB" ends in B,
  // gets no multiplier and stops at the K.
  if (end == begin || end != begin + modelSize.size()) {
    throw std::invalid_argument("Unable to parse model size " + autotuneModelSize);
  }
  // Limiting the number to 32 bits also keeps the product in range: 2147483647 * 1000000000 is
  // about 2.1e18, below the int64_t maximum of about 9.2e18.
  if (errno == ERANGE || size < INT32_MIN || size > INT32_MAX) {
    throw std::out_of_range("stol");
  }
  return static_cast<int64_t>(size) * multiplier;
}

}  // namespace velmora

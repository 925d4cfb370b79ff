/*
 * Turns a command line into settings, and checks, prints, exports and stores them. One option
 * table drives most of this: each row points to an Args member, and std::visit picks the treatment
 * that fits the member's type. Parsing applies the command's defaults first, then the given
 * options, then the range checks, so that an explicit option wins over a default and the checks
 * see the final values. The binary form does not go through the table: save() and load() name
 * their fields by hand and must agree with each other, and with kStoredOptions, on the order.
 */
#include "settings/args.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/binaryio.h"
#include "base/console.h"

namespace velmora {

// The standard conversions, with their messages fixed so that every standard library reports
// the same texts.
int toInt(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would make a good value look out of range.
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // An unmoved end pointer is what tells text without digits from a real 0. Trailing text passes
  // here: "12x" gives 12, and parseArgs() refuses it later through wholeText().
  if (end == begin) {
    throw std::invalid_argument("stoi");
  }
  // Where long has 64 bits, 3000000000 converts without ERANGE and is caught by the int bounds;
  // where it has 32 bits, ERANGE catches it.
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    throw std::out_of_range("stoi");
  }
  return static_cast<int>(value);
}

// Reads with 32-bit precision even though the option fields are doubles: "0.1" ends up as about
// 0.1000000015, not as the double nearest to 0.1. The words "inf" and "nan" convert without an
// error and are left for valueOutOfRange() to refuse.
float toFloat(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const float value = std::strtof(begin, &end);
  if (end == begin) {
    throw std::invalid_argument("stof");
  }
  if (errno == ERANGE) {
    throw std::out_of_range("stof");
  }
  return value;
}

// Starting values for a skipgram model; applyCommandDefaults() replaces some of them for
// supervised training. The input and output paths are not given a value here, and parseArgs()
// takes an empty one to mean that the option is missing.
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

// The keyword is what gets printed, while parsing accepts the keyword or the rName, so
// "one-vs-all" and "ova" select the same loss. The list is built on the first call and shared
// afterwards.
const std::vector<LossName>& lossNames() {
  static const std::vector<LossName> names = {{loss_name::softmax, "softmax", "softmax", true},
                                              {loss_name::ns, "ns", "ns", false},
                                              {loss_name::hs, "hs", "hs", true},
                                              {loss_name::ova, "one-vs-all", "ova", false}};
  return names;
}

const std::vector<ModelName>& modelNames() {
  static const std::vector<ModelName> names = {{model_name::sup, "sup", "supervised", "supervised"},
                                               {model_name::sg, "sg", "skipgram", "sg"},
                                               {model_name::cbow, "cbow", "cbow", "cbow"}};
  return names;
}

// load() casts a stored integer straight to the enum, so a value outside the table can arrive
// here; it yields the fallback text instead of an exception.
std::string Args::lossToString(loss_name ln) const {
  for (const LossName& name : lossNames()) {
    if (name.loss == ln) {
      return name.keyword;
    }
  }
  return "Unknown loss!";
}

std::string Args::boolToString(bool b) const { return b ? "true" : "false"; }

std::string Args::modelToString(model_name mn) const {
  for (const ModelName& name : modelNames()) {
    if (name.model == mn) {
      return name.keyword;
    }
  }
  return "Unknown model name!";
}

// These names are for display. They differ from the spellings "f1" and "f1:label" that
// getAutotuneMetric() understands, so the result cannot be passed back as an option value.
std::string Args::metricToString(metric_name mn) const {
  switch (mn) {
    case metric_name::f1score:
      return "f1score";
    case metric_name::labelf1score:
      return "labelf1score";
  }
  return "Unknown metric name!";
}

namespace {

// Groups the options for the help text; parsing and range checks do not look at it.
enum class Section { mandatory, basic, dictionary, training, autotune, quantization };

// How an option's value is read: strings as they are, integers with the int conversion, sizes
// with the int conversion into an unsigned field, numbers with the 32-bit float conversion,
// flags without a value, the loss by keyword, the metric as a string checked at once.
using Field = std::variant<std::string Args::*, int Args::*, size_t Args::*, double Args::*,
                           bool Args::*, loss_name Args::*>;

// Mark a missing bound. As the extremes of int64_t they let every value pass the comparisons in
// valueOutOfRange(), and optionValues() tests for exactly these values to report NaN instead.
constexpr int64_t kNoMin = INT64_MIN;
constexpr int64_t kNoMax = INT64_MAX;

// Rows are filled by position, through the helper functions below and once by hand for the loss,
// so a change in the order of these fields has to be made in all of those places.
struct Option {
  const char* name;   // without the dash
  const char* rName;  // the R functions' argument name; empty when they never set it
  Field field;
  Section section;
  const char* help;  // the description; a shown value follows it in brackets
  bool showsValue;
  const char* after;  // what follows a shown value
  int64_t min;        // inclusive bounds of integers and sizes
  int64_t max;
  double above;   // numbers must be finite and above this
  double atMost;  //   and at most this
  bool nonEmpty;  // strings that must not be empty
};

// As an upper limit this means none, and the error message then leaves out its "at most" part. An
// infinite option value is still refused, by the isfinite() test.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The options whose values a model file stores, in the order save() writes them (the kind of
// model, which is no option, comes between loss and bucket).
const char* const kStoredOptions[] = {"dim",  "ws",         "epoch",        "minCount",
                                      "neg",  "wordNgrams", "loss",         "bucket",
                                      "minn", "maxn",       "lrUpdateRate", "t"};

// A string option; `showsValue` false leaves the value out of the help, `after` is what follows
// a shown value.
Option text(const char* name, const char* rName, std::string Args::*field, Section section,
            const char* help, bool showsValue = true, bool nonEmpty = false,
            const char* after = "]\n") {
  return {name,  rName,  field,  section, help, showsValue,
          after, kNoMin, kNoMax, -kInf,   kInf, nonEmpty};
}

// T is deduced from the member pointer, which also decides the alternative held in the field and
// so how the value is read. Leaving out the bounds leaves the option unchecked, as for -verbose,
// -seed and -autotune-duration.
template <typename T>
Option whole(const char* name, const char* rName, T Args::*field, Section section, const char* help,
             int64_t min = kNoMin, int64_t max = kNoMax) {
  return {name, rName, field, section, help, true, "]\n", min, max, -kInf, kInf, false};
}

// The lower bound is exclusive and the upper one inclusive: -t with bounds 0 and 1 accepts 1 but
// not 0.
Option number(const char* name, const char* rName, double Args::*field, Section section,
              const char* help, double above, double atMost) {
  return {name, rName, field, section, help, true, "]\n", kNoMin, kNoMax, above, atMost, false};
}

Option flag(const char* name, const char* rName, bool Args::*field, Section section,
            const char* help) {
  return {name, rName, field, section, help, true, "]\n", kNoMin, kNoMax, -kInf, kInf, false};
}

// Every option, in the order of the help text. Parsing, the help text, the range checks of
// parsing and training, and the R functions' argument names all read this one table.
const std::vector<Option>& optionTable() {
  using S = Section;
  static const std::vector<Option> table = {
      text("input", "", &Args::input, S::mandatory, "training file path", false),
      text("output", "", &Args::output, S::mandatory, "output file path", false),
      whole("verbose", "verbose", &Args::verbose, S::basic, "verbosity level"),
      whole("minCount", "min_count", &Args::minCount, S::dictionary,
            "minimal number of word occurences", 1),
      whole("minCountLabel", "min_count_label", &Args::minCountLabel, S::dictionary,
            "minimal number of label occurences", 0),
      whole("wordNgrams", "word_ngrams", &Args::wordNgrams, S::dictionary,
            "max length of word ngram", 1, Args::kMaxWordNgramLength),
      whole("bucket", "bucket", &Args::bucket, S::dictionary, "number of buckets", 0),
      whole("minn", "minn", &Args::minn, S::dictionary, "min length of char ngram", 0),
      whole("maxn", "maxn", &Args::maxn, S::dictionary, "max length of char ngram", 0,
            Args::kMaxCharNgramLength),
      number("t", "t", &Args::t, S::dictionary, "sampling threshold", 0.0, 1.0),
      text("label", "", &Args::label, S::dictionary, "labels prefix", true, true),
      number("lr", "lr", &Args::lr, S::training, "learning rate", 0.0, kInf),
      whole("lrUpdateRate", "lr_update_rate", &Args::lrUpdateRate, S::training,
            "change the rate of updates for the learning rate", 1),
      whole("dim", "dim", &Args::dim, S::training, "size of word vectors", 1, Args::kMaxDimension),
      whole("ws", "ws", &Args::ws, S::training, "size of the context window", 1),
      whole("epoch", "epoch", &Args::epoch, S::training, "number of epochs", 0),
      whole("neg", "neg", &Args::neg, S::training, "number of negatives sampled", 1,
            Args::kMaxNegatives),
      {"loss", "loss", &Args::loss, S::training, "loss function {ns, hs, softmax, one-vs-all}",
       true, "]\n", kNoMin, kNoMax, -kInf, kInf, false},
      whole("thread", "thread", &Args::thread, S::training,
            "number of threads (set to 1 to ensure reproducible results)", 1),
      text("pretrainedVectors", "pretrained_vectors", &Args::pretrainedVectors, S::training,
           "pretrained word vectors for supervised learning"),
      flag("saveOutput", "", &Args::saveOutput, S::training,
           "whether output params should be saved"),
      whole("seed", "seed", &Args::seed, S::training, "random generator seed "),
      text("autotune-validation", "autotune_validation", &Args::autotuneValidationFile, S::autotune,
           "validation file to be used for evaluation", false),
      text("autotune-metric", "autotune_metric", &Args::autotuneMetric, S::autotune,
           "metric objective {f1, f1:labelname}"),
      whole("autotune-predictions", "autotune_predictions", &Args::autotunePredictions, S::autotune,
            "number of predictions used for evaluation ", 1),
      whole("autotune-duration", "autotune_duration", &Args::autotuneDuration, S::autotune,
            "maximum duration in seconds"),
      text("autotune-modelsize", "autotune_model_size", &Args::autotuneModelSize, S::autotune,
           "constraint model file size", true, false, "] (empty = do not quantize)\n"),
      whole("cutoff", "cutoff", &Args::cutoff, S::quantization,
            "number of words and ngrams to retain", 0, INT_MAX),
      flag("retrain", "retrain", &Args::retrain, S::quantization,
           "whether embeddings are finetuned if a cutoff is applied"),
      flag("qnorm", "qnorm", &Args::qnorm, S::quantization,
           "whether the norm is quantized separately"),
      flag("qout", "qout", &Args::qout, S::quantization, "whether the classifier is quantized"),
      whole("dsub", "dsub", &Args::dsub, S::quantization, "size of each sub-vector", 1,
            Args::kMaxSubvectorSize),
  };
  return table;
}

// The name is compared exactly and without its dash: "minCount" is found, "mincount" is not. The
// result points into the static table, so the caller does not own it; null means that no option
// has this name.
const Option* findOption(const std::string& name) {
  for (const Option& o : optionTable()) {
    if (name == o.name) {
      return &o;
    }
  }
  return nullptr;
}

bool isFlag(const Option& o) { return std::holds_alternative<bool Args::*>(o.field); }

// A size field holds what the int conversion gave, so a value above the int range was negative.
int64_t wholeValue(const Args& a, const Option& o) {
  if (auto p = std::get_if<int Args::*>(&o.field)) {
    return a.*(*p);
  }
  // A negative number cast to size_t wraps to a huge one, so "-5" comes back from here as -1. The
  // exact number is lost, but it fails a minimum of 0 all the same.
  const size_t value = a.*std::get<size_t Args::*>(o.field);
  return value > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int64_t>(value);
}

// Expects a value already known to break a bound, so one that is not above the maximum must be
// below the minimum. For example, -dim 0 gives "-dim must be at least 1" and -minn -1 gives "-minn
// must not be negative".
std::string outOfRange(const Option& o, int64_t value) {
  const std::string name = std::string("-") + o.name;
  if (value > o.max) {
    return name + " must be at most " + std::to_string(o.max);
  } else if (o.min == 0) {
    return name + " must not be negative";
  }
  return name + " must be at least " + std::to_string(o.min);
}

// What is wrong with the value of option `o` in `a`; empty when it is in range.
std::string valueOutOfRange(const Args& a, const Option& o) {
  if (std::holds_alternative<int Args::*>(o.field) ||
      std::holds_alternative<size_t Args::*>(o.field)) {
    const int64_t value = wholeValue(a, o);
    if (value < o.min || value > o.max) {
      return outOfRange(o, value);
    }
  } else if (auto number = std::get_if<double Args::*>(&o.field)) {
    const double value = a.*(*number);
    // The bounds alone would let an infinite -lr through, since its upper limit is infinity;
    // isfinite() stops that as well as NaN.
    if (!(std::isfinite(value) && value > o.above && value <= o.atMost)) {
      std::ostringstream message;
      message << "-" << o.name << " must be a number above " << o.above;
      if (o.atMost != kInf) {
        message << " and at most " << o.atMost;
      }
      return message.str();
    }
  } else if (auto text = std::get_if<std::string Args::*>(&o.field)) {
    if (o.nonEmpty && (a.*(*text)).empty()) {
      return std::string("-") + o.name + " must not be empty";
    }
  }
  return "";
}

void printValue(const Args& a, const Option& o) {
  // The branches are chosen at compile time for each alternative of Field. Flags and the loss are
  // turned into words first; strings and the numeric types go to the stream directly.
  std::visit(
      [&](auto field) {
        using T = std::decay_t<decltype(a.*field)>;
        if constexpr (std::is_same_v<T, bool>) {
          Rcout << a.boolToString(a.*field);
        } else if constexpr (std::is_same_v<T, loss_name>) {
          Rcout << a.lossToString(a.*field);
        } else {
          Rcout << a.*field;
        }
      },
      o.field);
}

void printSection(const Args& a, Section section) {
  // Option names start in column 3, descriptions in column 23, or 35 for the longer names of
  // the autotune options.
  const size_t width = section == Section::autotune ? 32 : 20;
  for (const Option& o : optionTable()) {
    if (o.section != section) {
      continue;
    }
    std::string name = std::string("-") + o.name;
    // The larger of the two widths keeps at least one space before the description when a name
    // fills its column. "-lr" is padded to 20 characters, which with the two leading spaces puts
    // the description in column 23.
    name.resize(std::max(width, name.size() + 1), ' ');
    Rcout << "  " << name << o.help;
    if (o.showsValue) {
      Rcout << " [";
      printValue(a, o);
      Rcout << o.after;
    } else {
      Rcout << "\n";
    }
  }
}

// The int and float conversions stop at the first character that cannot continue a number;
// an option value must be the number and nothing else.
bool wholeText(const std::string& value, bool integer) {
  const char* begin = value.c_str();
  char* end = nullptr;
  if (integer) {
    std::strtol(begin, &end, 10);
  } else {
    std::strtof(begin, &end);
  }
  // "12x" stops at the x and "1.5" read as an integer stops at the point, so both fall short of
  // the end. Leading blanks pass, because the conversions skip them.
  return end == begin + value.size();
}

// The help shows the values held so far, including options read before the bad one. The final
// throw keeps the [[noreturn]] promise if the exit hook comes back; callers rely on it, for
// instance to use a table pointer right after testing it for null.
[[noreturn]] void reject(Args& a, const std::string& message) {
  Rcout << message << std::endl;
  a.printHelp();
  exit_velmora(1);
  throw std::logic_error("the exit hook returned after a failure");
}

}  // namespace

// Has to run before the options are read, since it overwrites fields they can set: run afterwards,
// it would turn "supervised -lr 0.5" back to 0.1. A command that names no model changes nothing.
void Args::applyCommandDefaults(const std::string& command) {
  const auto named = std::find_if(modelNames().begin(), modelNames().end(),
                                  [&](const ModelName& n) { return command == n.command; });
  if (named == modelNames().end()) {
    return;
  }
  model = named->model;
  if (model == model_name::sup) {
    loss = loss_name::softmax;
    minCount = 1;
    minn = 0;
    maxn = 0;
    lr = 0.1;
  }
}

void Args::parseArgs(const std::vector<std::string>& args) {
  // The command is element 1, and element 0 is not looked at. A shorter list makes at() throw
  // std::out_of_range here, outside the try block below, so it reaches the caller.
  applyCommandDefaults(args.at(1));
  size_t ai = 2;
  while (ai < args.size()) {
    const std::string& option = args[ai];
    if (option.empty() || option[0] != '-') {
      reject(*this, "Provided argument without a dash! Usage:");
    }
    // Recorded without the dash and before the lookup, so isManual("dim") holds once "-dim" has
    // been seen, whatever its value. Values set by applyCommandDefaults() are not recorded.
    manualArgs.emplace(option.substr(1));
    if (option == "-h") {
      reject(*this, "Here is the help! Usage:");
    }
    const Option* o = findOption(option.substr(1));
    if (o == nullptr) {
      reject(*this, "Unknown argument: " + option);
    }
    if (isFlag(*o)) {
      // A flag takes up one element and can only be switched on. In "-qnorm true" the word "true"
      // is read as the next option and refused for its missing dash.
      this->*std::get<bool Args::*>(o->field) = true;
      ai++;
      continue;
    }
    try {
      // at() throws when the option is the last element, and the handler below reports that. The
      // value is taken as it stands even if it starts with a dash, which is what lets "-seed -1"
      // work.
      const std::string& value = args.at(ai + 1);
      bool numeric = true;
      // The member's type selects the conversion. There is no branch for bool because flags have
      // already been dealt with above. Strings and the loss clear numeric, so that the whole-text
      // check applies to numbers alone.
      std::visit(
          [&](auto field) {
            using T = std::decay_t<decltype(this->*field)>;
            if constexpr (std::is_same_v<T, std::string>) {
              this->*field = value;
              numeric = false;
            } else if constexpr (std::is_same_v<T, int>) {
              this->*field = toInt(value);
            } else if constexpr (std::is_same_v<T, size_t>) {
              this->*field = static_cast<size_t>(toInt(value));
            } else if constexpr (std::is_same_v<T, double>) {
              this->*field = toFloat(value);
            } else if constexpr (std::is_same_v<T, loss_name>) {
              numeric = false;
              const auto named = std::find_if(
                  lossNames().begin(), lossNames().end(),
                  [&](const LossName& n) { return value == n.keyword || value == n.rName; });
              if (named == lossNames().end()) {
                reject(*this, "Unknown loss: " + value);
              }
              this->*field = named->loss;
            }
          },
          o->field);
      // The field already holds the converted start of the text: "-dim 12x" has stored 12. That
      // value goes no further than the help text, because reject() does not return.
      if (numeric && !wholeText(value, !std::holds_alternative<double Args::*>(o->field))) {
        reject(*this,
               "Invalid argument: " + option + " " + value + " is not a " +
                   (std::holds_alternative<double Args::*>(o->field) ? "number" : "whole number") +
                   ".");
      }
      // Both results are dropped; the calls are made for their exceptions, so that "f2" or "f1:"
      // is refused while the option is being read. They throw std::runtime_error, which the
      // handler below does not catch and which therefore leaves parseArgs().
      if (option == "-autotune-metric") {
        getAutotuneMetric();
        getAutotuneMetricLabel();
      }
    } catch (std::out_of_range&) {
      reject(*this, option + " is missing an argument");
    }
    ai += 2;
  }
  if (input.empty() || output.empty()) {
    reject(*this, "Empty input or output path.");
  }
  // Values that would make training divide by zero, never finish, index out of bounds or mean
  // nothing are refused here, like any other bad option, before anything is read or allocated.
  const std::string problem = invalidTrainingValue();
  if (!problem.empty()) {
    reject(*this, "Invalid argument: " + problem + ".");
  }
  // Comes after the checks, so a negative -bucket is still refused. With the supervised defaults,
  // wordNgrams 1 and maxn 0, the 2000000 buckets drop to 0. This is also the case in which
  // invalidTrainingValue() accepts 0 buckets, so checking the settings again still succeeds.
  if (wordNgrams <= 1 && maxn == 0) {
    bucket = 0;
  }
}

// Returns the first problem found, in table order, or an empty string. The rules that tie options
// together come last and can count on each value being within its own range.
std::string Args::invalidTrainingValue() const {
  for (const Option& o : optionTable()) {
    const std::string problem = valueOutOfRange(*this, o);
    if (!problem.empty()) {
      return problem;
    }
  }
  // A -maxn of 0 is exempt, so -minn 3 with -maxn 0 passes while -minn 5 with -maxn 4 does not.
  if (maxn > 0 && minn > maxn) {
    return "-minn must be at most -maxn when -maxn is above 0";
  } else if (bucket == 0 && (maxn > 0 || wordNgrams > 1)) {
    return "-bucket must be above 0 when -maxn is above 0 or -wordNgrams above 1";
  }
  return "";
}

// Checks one option by itself, without the rules between options. An unknown name is a mistake in
// the calling code rather than in the user's input, hence the logic_error.
std::string Args::invalidValue(const std::string& name) const {
  const Option* o = findOption(name);
  if (o == nullptr) {
    throw std::logic_error("no option " + name);
  }
  return valueOutOfRange(*this, *o);
}

// Applies the same rules as parseArgs() but throws instead of printing the help and exiting. It
// changes nothing in the settings, so the bucket count is not reset to 0 here.
void checkTrainingArgs(const Args& args) {
  const std::string problem = args.invalidTrainingValue();
  if (!problem.empty()) {
    throw std::invalid_argument("Invalid argument: " + problem + ".");
  }
}

std::vector<OptionValue> Args::optionValues() const {
  std::vector<OptionValue> values;
  const double none = std::numeric_limits<double>::quiet_NaN();
  for (const Option& o : optionTable()) {
    // An empty rName marks an option that is not exported: input, output, label and saveOutput.
    if (*o.rName == '\0') {
      continue;
    }
    // The std::string makes std::find compare characters; with two plain pointers it would compare
    // addresses. The position is then counted from 1, so dim gives 1, loss 7 and t 12, and 0 is
    // left to mean that the option is not stored.
    const auto place =
        std::find(std::begin(kStoredOptions), std::end(kStoredOptions), std::string(o.name));
    const int stored = place == std::end(kStoredOptions)
                           ? 0
                           : static_cast<int>(place - std::begin(kStoredOptions)) + 1;
    OptionValue v{o.name, o.rName, false, stored, none, none};
    std::visit(
        [&](auto field) {
          using T = std::decay_t<decltype(this->*field)>;
          if constexpr (std::is_same_v<T, loss_name>) {
            v.value = lossToString(this->*field);
          } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, size_t>) {
            // Ints and sizes are widened to one common type, so readers of the value need not tell
            // them apart. A missing bound keeps the NaN.
            v.value = static_cast<int64_t>(this->*field);
            v.lowest = o.min == kNoMin ? none : static_cast<double>(o.min);
            v.highest = o.max == kNoMax ? none : static_cast<double>(o.max);
          } else if constexpr (std::is_same_v<T, double>) {
            v.value = this->*field;
            // For numbers the lowest value is exclusive, unlike for integers, and a missing upper
            // limit comes out as infinity rather than NaN.
            v.lowest = o.above;
            v.highest = o.atMost;
          } else {
            v.value = this->*field;
          }
        },
        o.field);
    values.push_back(std::move(v));
  }
  return values;
}

// The brackets show what this object holds now, not fixed defaults: after the supervised command
// has been applied, -minCount is shown with 1 instead of 5.
void Args::printHelp() {
  printBasicHelp();
  printDictionaryHelp();
  printTrainingHelp();
  printAutotuneHelp();
  printQuantizationHelp();
}

void Args::printBasicHelp() {
  Rcout << "\nThe following arguments are mandatory:\n";
  printSection(*this, Section::mandatory);
  Rcout << "\nThe following arguments are optional:\n";
  printSection(*this, Section::basic);
}

void Args::printDictionaryHelp() {
  Rcout << "\nThe following arguments for the dictionary are optional:\n";
  printSection(*this, Section::dictionary);
}

void Args::printTrainingHelp() {
  Rcout << "\nThe following arguments for training are optional:\n";
  printSection(*this, Section::training);
}

void Args::printAutotuneHelp() {
  Rcout << "\nThe following arguments are for autotune:\n";
  printSection(*this, Section::autotune);
}

void Args::printQuantizationHelp() {
  Rcout << "\nThe following arguments for quantization are optional:\n";
  printSection(*this, Section::quantization);
}

// Twelve 32-bit integers and then one double, with no names or tags between them, so adding,
// removing or swapping a field changes the format and has to be matched in load(). The loss and
// the model are stored as their enum numbers, so renumbering those enums would change the meaning
// of existing files.
void Args::save(std::ostream& out) const {
  // kStoredOptions lists these in this order.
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

void Args::load(std::istream& in) {
  // Each field is read into a temporary first, so a short read leaves the remaining fields as
  // they were.
  auto read32 = [&in](int& field) {
    // Left without a value on purpose: it is used only after readValue() has reported success.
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
  // The enums go through an int that starts with the current value, so when the read fails the
  // cast puts the old value back.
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

// Writes the settings that save() stores, in the same order, as one "name value" line each, with
// words for the loss and the model. The threshold t follows the stream's precision, so the text
// may hold fewer digits than the binary form.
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

// The validation file alone switches autotuning on; the other autotune options do not affect this
// answer.
bool Args::hasAutotune() const { return !autotuneValidationFile.empty(); }

bool Args::isManual(const std::string& name) const { return manualArgs.count(name) != 0; }

// For settings assigned without parseArgs(). The name must have no dash, to match what parsing
// records and isManual() looks up.
void Args::setManual(const std::string& name) { manualArgs.emplace(name); }

metric_name Args::getAutotuneMetric() const {
  // substr() returns what there is when the text is shorter than three characters, so plain "f1"
  // does not match "f1:" and goes on to the next test.
  if (autotuneMetric.substr(0, 3) == "f1:") {
    return metric_name::labelf1score;
  } else if (autotuneMetric == "f1") {
    return metric_name::f1score;
  }
  throw std::runtime_error("Unknown metric : " + autotuneMetric);
}

std::string Args::getAutotuneMetricLabel() const {
  metric_name metric = getAutotuneMetric();
  std::string label;
  if (metric == metric_name::labelf1score) {
    label = autotuneMetric.substr(3);
    // An empty result already means that the metric has no label, as for plain "f1", so "f1:" with
    // nothing after it has to be an error.
    if (label.empty()) {
      throw std::runtime_error("Empty metric label : " + autotuneMetric);
    }
  }
  return label;
}

// Gives the size limit in bytes, or -1 when none is set. The suffixes are decimal and ignore case:
// "100M" and "100m" both give 100000000.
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
  // One suffix is removed at most, so "2kk" leaves "2k", which the check below refuses.
  if (multiplier != 1) {
    modelSize.pop_back();
  }
  const char* begin = modelSize.c_str();
  char* end = nullptr;
  errno = 0;
  const long long size = std::strtoll(begin, &end, 10);
  // Both tests are needed: "M" leaves an empty text, where end equals begin and also begin plus
  // the length 0.
  if (end == begin || end != begin + modelSize.size()) {
    throw std::invalid_argument("Unable to parse model size " + autotuneModelSize);
  }
  // The limit applies to the number before its suffix, and it also keeps the product in range:
  // 2147483647 times 1000000000 is about 2.1e18, which fits in 64 bits.
  if (errno == ERANGE || size < INT32_MIN || size > INT32_MAX) {
    throw std::out_of_range("stol");
  }
  return static_cast<int64_t>(size) * multiplier;
}

}  // namespace velmora

/*
 * Checks how command words become an Args and how that Args is shown, listed, saved and read back.
 * Most tests parse a short word list through the helpers below and compare fields, printed text or
 * bytes with fixed expectations. A bad command line ends in one of two ways: the exit hook throws
 * ExitCalled after a message and the help were printed, or a standard exception leaves the parser.
 * Printed text goes to one console buffer shared by the whole test program, so code that reads it
 * clears it first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/console.h"
#include "model/modelformat.h"
#include "settings/args.h"
#include "test_console.h"

namespace velmora {
namespace {

using test::ExitCalled;

// Takes its words by value, so the program name can be inserted without changing the caller's
// list. {"cbow", "-dim", "5"} becomes {"velmora", "cbow", "-dim", "5"}, which puts the command
// word at index 1 as on a real command line.
std::vector<std::string> command(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "velmora");
  return rest;
}

// For parses that must succeed: nothing is caught here, so a rejection leaves as ExitCalled and
// fails the calling test.
Args parsed(const std::vector<std::string>& words) {
  Args args;
  args.parseArgs(command(words));
  return args;
}

// The buffer is emptied first, so the returned text is the help alone and can be compared byte for
// byte.
std::string helpOf(Args args) {
  test::clearConsole();
  args.printHelp();
  return test::consoleText();
}

// Runs a parse that must be rejected through the exit hook and returns what it printed.
std::string rejection(const std::vector<std::string>& words, int* code = nullptr) {
  // Text left by an earlier parse would come before the message, and callers compare the message
  // from position 0.
  test::clearConsole();
  Args args;
  try {
    args.parseArgs(command(words));
  } catch (const ExitCalled& exit) {
    // Written only when the hook has thrown, so a caller's starting value survives a parse that
    // was wrongly accepted.
    if (code != nullptr) *code = exit.code;
    return test::consoleText();
  }
  // ADD_FAILURE records the failure and goes on; FAIL would not compile here, because it returns
  // without a value from a function that must return a string.
  ADD_FAILURE() << "parse was not rejected";
  return "";
}

TEST(ArgsDefaults, CommandWordsSetTheirDefaults) {
  Args sup = parsed({"supervised", "-input", "a", "-output", "b"});
  EXPECT_EQ(sup.model, model_name::sup);
  EXPECT_EQ(sup.loss, loss_name::softmax);
  EXPECT_EQ(sup.minCount, 1);
  EXPECT_EQ(sup.minn, 0);
  EXPECT_EQ(sup.maxn, 0);
  // Command defaults are set as doubles, so the plain literal matches. The same number typed as
  // -lr 0.1 would not, because typed numbers pass through float.
  EXPECT_EQ(sup.lr, 0.1);
  EXPECT_EQ(sup.bucket, 0);
  // Holds the option names without their dash, and only those that were typed: the values set by
  // the command word do not count as manual.
  EXPECT_EQ(sup.manualArgs, (std::unordered_set<std::string>{"input", "output"}));

  Args cbow = parsed({"cbow", "-input", "a", "-output", "b"});
  EXPECT_EQ(cbow.model, model_name::cbow);
  EXPECT_EQ(cbow.loss, loss_name::ns);
  EXPECT_EQ(cbow.lr, 0.05);
  EXPECT_EQ(cbow.minCount, 5);
  EXPECT_EQ(cbow.bucket, 2000000);

  Args sg = parsed({"skipgram", "-input", "a", "-output", "b"});
  EXPECT_EQ(sg.model, model_name::sg);
  EXPECT_EQ(sg.minn, 3);
  EXPECT_EQ(sg.maxn, 6);
  EXPECT_EQ(sg.thread, 12);
  EXPECT_EQ(sg.t, 0.0001);
  EXPECT_EQ(sg.label, "__label__");
}

TEST(ArgsParse, OptionsFlagsAndOverrides) {
  // -saveOutput, -qnorm, -retrain and -qout take no value, so the word after each must be read as
  // the next option. If a flag swallowed a word, -dim or -retrain would be lost and the words
  // after it would be misread.
  Args a = parsed({"cbow",   "-input",   "a",     "-output", "b",    "-saveOutput", "-dim", "50",
                   "-qnorm", "-retrain", "-qout", "-lr",     "0.1",  "-dim",        "60",   "-loss",
                   "ova",    "-cutoff",  "300",   "-t",      "1e-3", "-dim",        "12"});
  EXPECT_TRUE(a.saveOutput);
  EXPECT_TRUE(a.qnorm);
  EXPECT_TRUE(a.retrain);
  EXPECT_TRUE(a.qout);
  EXPECT_EQ(a.dim, 12);  // the last occurrence wins
  // The text is read as a 32-bit float and then widened, which gives about 0.10000000149 rather
  // than 0.1. The expectation has to take the same route to be equal.
  EXPECT_EQ(a.lr, static_cast<double>(0.1f));
  EXPECT_EQ(a.t, static_cast<double>(1e-3f));
  EXPECT_EQ(a.loss, loss_name::ova);
  EXPECT_EQ(a.cutoff, 300u);

  EXPECT_EQ(parsed({"supervised", "-input", "a", "-output", "b", "-loss", "one-vs-all"}).loss,
            loss_name::ova);
  // 0.5 is exact in binary, so the trip through float changes nothing and no cast is needed.
  EXPECT_EQ(parsed({"supervised", "-input", "a", "-output", "b", "-lr", "0.5"}).lr, 0.5);
}

TEST(ArgsParse, BucketResetAfterOptions) {
  struct Case {
    std::vector<std::string> words;
    int bucket;
  };
  // The bucket count is settled after the last option, from the final -maxn and -wordNgrams. With
  // -maxn 0 and -wordNgrams 1 there are no n-grams to hash, so even a typed -bucket 10 ends as 0.
  // Word n-grams of 2 keep the default 2000000, and -maxn 5 keeps the typed 7.
  const std::vector<Case> cases = {
      {{"supervised", "-input", "a", "-output", "b", "-bucket", "10"}, 0},
      {{"supervised", "-input", "a", "-output", "b", "-wordNgrams", "2"}, 2000000},
      {{"supervised", "-input", "a", "-output", "b", "-maxn", "5", "-bucket", "7"}, 7},
      {{"skipgram", "-input", "a", "-output", "b", "-maxn", "0"}, 0},
      {{"skipgram", "-input", "a", "-output", "b"}, 2000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.words).bucket, c.bucket) << c.words.back();
  }
}

// Text that does not start with a number leaves parseArgs() as std::invalid_argument, with no
// message printed. This differs from 5x, which is a number with a tail, and from 99999999999,
// which is out of range: both of those print a message with the help and go through the exit hook.
TEST(ArgsParse, ConversionErrorsLeaveTheParser) {
  test::clearConsole();
  Args a;
  try {
    a.parseArgs(command({"skipgram", "-input", "a", "-output", "b", "-dim", "abc"}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "stoi");
  }
  Args b;
  try {
    b.parseArgs(command({"skipgram", "-input", "a", "-output", "b", "-lr", "fast"}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "stof");
  }
  // The buffer was cleared once, before the first parse, so this covers both failed conversions.
  EXPECT_EQ(test::consoleText(), "");
  Args c;
  // No paths are given here, yet the error is a runtime_error and not the exit for empty paths:
  // the metric is judged before the parser checks the paths.
  EXPECT_THROW(c.parseArgs(command({"skipgram", "-autotune-metric", "F1"})), std::runtime_error);
}

TEST(ArgsParse, RejectionsPrintTheirMessageAndTheHelp) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // Some cases depend on how words are paired. In "-input -output x", -output is taken as the
  // value of -input, so x stands where an option is expected. A number too large for its type,
  // such as 99999999999 for an int or 1e99 for a float, is reported as a missing argument. A
  // negative number after an option is read as its value, so "-dim -3" reaches the range check
  // instead of being taken for an unknown option.
  const std::vector<Case> cases = {
      {{"skipgram", "-input", "a", "x"}, "Provided argument without a dash! Usage:\n"},
      {{"skipgram", "-input", "a", ""}, "Provided argument without a dash! Usage:\n"},
      {{"skipgram", "-input", "-output", "x"}, "Provided argument without a dash! Usage:\n"},
      {{"skipgram", "-h"}, "Here is the help! Usage:\n"},
      {{"skipgram", "-nope", "1"}, "Unknown argument: -nope\n"},
      {{"skipgram", "-loss", "OVA"}, "Unknown loss: OVA\n"},
      {{"skipgram", "-dim"}, "-dim is missing an argument\n"},
      {{"skipgram", "-dim", "99999999999"}, "-dim is missing an argument\n"},
      {{"skipgram", "-lr", "1e99"}, "-lr is missing an argument\n"},
      {{"skipgram", "-input", "a", "-output"}, "-output is missing an argument\n"},
      {{"skipgram", "-input", "a"}, "Empty input or output path.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-thread", "0"},
       "Invalid argument: -thread must be at least 1.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-ws", "0"},
       "Invalid argument: -ws must be at least 1.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-dim", "-3"},
       "Invalid argument: -dim must be at least 1.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-dsub", "0"},
       "Invalid argument: -dsub must be at least 1.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-dsub", "1000000"},
       "Invalid argument: -dsub must be at most 256.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-neg", "1000000000"},
       "Invalid argument: -neg must be at most 1000.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-neg", "-5"},
       "Invalid argument: -neg must be at least 1.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-epoch", "-1"},
       "Invalid argument: -epoch must not be negative.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-lrUpdateRate", "0"},
       "Invalid argument: -lrUpdateRate must be at least 1.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-t", "nan"},
       "Invalid argument: -t must be a number above 0 and at most 1.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-t", "-1"},
       "Invalid argument: -t must be a number above 0 and at most 1.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-lr", "inf"},
       "Invalid argument: -lr must be a number above 0.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-minn", "5", "-maxn", "3"},
       "Invalid argument: -minn must be at most -maxn when -maxn is above 0.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-wordNgrams", "-7"},
       "Invalid argument: -wordNgrams must be at least 1.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-wordNgrams", "65"},
       "Invalid argument: -wordNgrams must be at most 64.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-maxn", "65"},
       "Invalid argument: -maxn must be at most 64.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-minn", "-1", "-maxn", "0"},
       "Invalid argument: -minn must not be negative.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-minCount", "-1"},
       "Invalid argument: -minCount must be at least 1.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-minCountLabel", "-1"},
       "Invalid argument: -minCountLabel must not be negative.\n"},
      {{"quantize", "-input", "a", "-output", "b", "-cutoff", "-1"},
       "Invalid argument: -cutoff must not be negative.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-autotune-predictions", "0"},
       "Invalid argument: -autotune-predictions must be at least 1.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-label", ""},
       "Invalid argument: -label must not be empty.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-dim", "5x"},
       "Invalid argument: -dim 5x is not a whole number.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-cutoff", "1e3"},
       "Invalid argument: -cutoff 1e3 is not a whole number.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-lr", "0.1x"},
       "Invalid argument: -lr 0.1x is not a number.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-bucket", "-1"},
       "Invalid argument: -bucket must not be negative.\n"},
      {{"skipgram", "-input", "a", "-output", "b", "-bucket", "0"},
       "Invalid argument: -bucket must be above 0 when -maxn is above 0 or -wordNgrams above "
       "1.\n"},
      {{"supervised", "-input", "a", "-output", "b", "-bucket", "0", "-wordNgrams", "2"},
       "Invalid argument: -bucket must be above 0 when -maxn is above 0 or -wordNgrams above "
       "1.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The hook throws only for non-zero codes, so 0 can never come from a rejection and the check
    // for 1 fails if the parse was accepted.
    int code = 0;
    const std::string text = rejection(c.words, &code);
    EXPECT_EQ(code, 1);
    // Must stop the test on a mismatch: with a shorter text, the substr() that cuts off the
    // message would start past the end and throw std::out_of_range.
    ASSERT_GE(text.size(), c.message.size());
    EXPECT_EQ(text.substr(0, c.message.size()), c.message);
    const std::string help = text.substr(c.message.size());
    EXPECT_NE(help.find("\nThe following arguments are mandatory:\n"), std::string::npos);
    // -dsub is the last line of the help, so finding it shows that the help was printed to its
    // end. The match stops at the bracket because the value inside can differ between cases, as in
    // those that pass -dsub themselves.
    EXPECT_NE(help.find("  -dsub               size of each sub-vector ["), std::string::npos);
  }
  // A value is judged where it ends up: a later occurrence mends an earlier one.
  EXPECT_EQ(parsed({"skipgram", "-input", "a", "-output", "b", "-neg", "-5", "-neg", "7"}).neg, 7);
  // The help after a rejection shows options stored before it.
  const std::string text = rejection({"skipgram", "-dim", "42", "-nope"});
  EXPECT_NE(text.find("  -dim                size of word vectors [42]\n"), std::string::npos);
}

// The edges of every range stay accepted, and so do the values of the command words' defaults
// and the documented uses, such as a -minn above a -maxn of 0 (no character n-grams at all) and
// an untrained run with -epoch 0.
TEST(ArgsParse, RangeEdgesAndDefaultsAreAccepted) {
  // The values 64 for -wordNgrams and -maxn and 256 for -dsub sit exactly on their upper limits;
  // 65 is refused in the rejection cases. " 7" shows that leading blanks before a number are
  // skipped, and the last row that -verbose and -seed may be negative.
  const std::vector<std::vector<std::string>> accepted = {
      {"skipgram", "-input", "a", "-output", "b"},
      {"cbow", "-input", "a", "-output", "b"},
      {"supervised", "-input", "a", "-output", "b"},
      {"quantize", "-input", "a", "-output", "b"},
      {"skipgram", "-input", "a", "-output", "b", "-maxn", "0"},
      {"supervised", "-input", "a", "-output", "b", "-minn", "5"},
      {"skipgram", "-input", "a", "-output", "b", "-minn", "4", "-maxn", "4"},
      {"supervised", "-input", "a", "-output", "b", "-epoch", "0"},
      {"skipgram", "-input", "a", "-output", "b", "-neg", "1", "-neg", "1000"},
      {"quantize", "-input", "a", "-output", "b", "-dsub", "256", "-cutoff", "0"},
      {"skipgram", "-input", "a", "-output", "b", "-t", "1", "-lr", "1e-9"},
      {"skipgram", "-input", "a", "-output", "b", "-wordNgrams", "64", "-maxn", "64"},
      {"skipgram", "-input", "a", "-output", "b", "-minCount", "1", "-minCountLabel", "0"},
      {"supervised", "-input", "a", "-output", "b", "-autotune-duration", "0", "-dim", " 7"},
      {"skipgram", "-input", "a", "-output", "b", "-verbose", "-1", "-seed", "-3"},
  };
  for (const auto& words : accepted) {
    // Keeps the text attached to a failure to what this word list printed.
    test::clearConsole();
    Args a;
    EXPECT_NO_THROW(a.parseArgs(command(words))) << test::consoleText();
    // An empty string means that no value is out of range. The call repeats the judgement on the
    // finished Args, so parser and check must agree on these edges.
    EXPECT_EQ(a.invalidTrainingValue(), "");
  }
  // The check also has to hold for an Args that never went through the parser.
  Args fresh;
  EXPECT_EQ(fresh.invalidTrainingValue(), "");
}

TEST(ArgsOptions, ValuesForTheRFunctionsFollowTheTable) {
  Args sup;
  sup.applyCommandDefaults("supervised");
  // Taken after applyCommandDefaults() alone, with no parsing, so the values are the defaults of
  // the supervised command word.
  const std::vector<OptionValue> values = sup.optionValues();
  std::vector<std::string> names;
  for (const OptionValue& v : values) {
    names.push_back(v.rName);
  }
  // The comparison is element by element, so the order of the rows counts as well as their names.
  // -input, -output, -label and -saveOutput are options of the parser but have no row here.
  const std::vector<std::string> expected = {"verbose",
                                             "min_count",
                                             "min_count_label",
                                             "word_ngrams",
                                             "bucket",
                                             "minn",
                                             "maxn",
                                             "t",
                                             "lr",
                                             "lr_update_rate",
                                             "dim",
                                             "ws",
                                             "epoch",
                                             "neg",
                                             "loss",
                                             "thread",
                                             "pretrained_vectors",
                                             "seed",
                                             "autotune_validation",
                                             "autotune_metric",
                                             "autotune_predictions",
                                             "autotune_duration",
                                             "autotune_model_size",
                                             "cutoff",
                                             "retrain",
                                             "qnorm",
                                             "qout",
                                             "dsub"};
  EXPECT_EQ(names, expected);
  // The return type is spelled out so that the lambda hands back a reference into values rather
  // than a copy. An unknown name throws, which ends the test with that name instead of reading a
  // row that is not there.
  auto find = [&](const std::string& name) -> const OptionValue& {
    for (const OptionValue& v : values) {
      if (v.rName == name) return v;
    }
    throw std::logic_error(name);
  };
  EXPECT_EQ(find("lr").option, "lr");
  // std::get throws when the variant holds another type, so these lines check the type of a value
  // along with its content: double for decimals, int64_t for whole numbers, bool for flags.
  EXPECT_EQ(std::get<double>(find("lr").value), 0.1);
  EXPECT_EQ(find("min_count").option, "minCount");
  EXPECT_EQ(std::get<int64_t>(find("min_count").value), 1);
  EXPECT_EQ(find("min_count").lowest, 1);
  // NaN marks a bound that does not exist. It has to be tested with isnan, because NaN is not
  // equal even to itself.
  EXPECT_TRUE(std::isnan(find("min_count").highest));
  EXPECT_EQ(std::get<std::string>(find("loss").value), "softmax");
  EXPECT_EQ(std::get<int64_t>(find("dsub").value), 2);
  EXPECT_EQ(find("neg").highest, Args::kMaxNegatives);
  EXPECT_EQ(find("dsub").highest, Args::kMaxSubvectorSize);
  // For this option the lower bound is itself excluded: the parser's message asks for a number
  // above 0. For min_count the lowest value, 1, is allowed.
  EXPECT_EQ(find("t").lowest, 0);
  EXPECT_EQ(find("t").highest, 1);
  EXPECT_FALSE(std::get<bool>(find("qout").value));
  // The option name cannot be derived from the R name by a fixed rule: this one has a dash and
  // runs two words together, while min_count becomes minCount.
  EXPECT_EQ(find("autotune_model_size").option, "autotune-modelsize");
  EXPECT_TRUE(std::isnan(find("seed").lowest));

  Args sg;
  sg.applyCommandDefaults("skipgram");
  // The same rows under another command word must show that word's defaults: 6 and ns, where
  // supervised has 0 and softmax.
  for (const OptionValue& v : sg.optionValues()) {
    if (v.rName == "maxn") EXPECT_EQ(std::get<int64_t>(v.value), 6);
    if (v.rName == "loss") EXPECT_EQ(std::get<std::string>(v.value), "ns");
  }
}

// Every option the R functions set parses its own default back: the R names, the parser and the
// defaults read the same rows.
TEST(ArgsOptions, EveryOptionParsesItsDefaultBack) {
  for (const char* word : {"supervised", "skipgram", "cbow", "quantize"}) {
    SCOPED_TRACE(word);
    Args defaults;
    defaults.applyCommandDefaults(word);
    // The paths are needed only to get past the check for empty ones; they have no row in
    // optionValues().
    std::vector<std::string> words = {word, "-input", "a", "-output", "b"};
    for (const OptionValue& v : defaults.optionValues()) {
      if (std::holds_alternative<bool>(v.value)) {
        continue;  // flags take no value and are all off by default
      }
      words.push_back("-" + v.option);
      if (auto number = std::get_if<double>(&v.value)) {
        std::ostringstream text;
        // The stream's default precision writes 0.1 as "0.1" and 0.0001 as "0.0001", the way a
        // user would type them.
        text << *number;
        words.push_back(text.str());
      } else if (auto whole = std::get_if<int64_t>(&v.value)) {
        words.push_back(std::to_string(*whole));
      } else {
        words.push_back(std::get<std::string>(v.value));
      }
    }
    Args parsedBack = parsed(words);
    // Parsing clears the buckets of a model without n-grams; everything else reads back.
    parsedBack.bucket = defaults.bucket;
    const std::vector<OptionValue> expected = defaults.optionValues();
    const std::vector<OptionValue> actual = parsedBack.optionValues();
    // Stops the test if the sizes differ, since the loop indexes both lists by the length of the
    // first.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
      SCOPED_TRACE(expected[i].option);
      if (auto number = std::get_if<double>(&expected[i].value)) {
        // Numbers go through the 32-bit float conversion.
        EXPECT_EQ(std::get<double>(actual[i].value),
                  static_cast<double>(static_cast<float>(*number)));
      } else {
        // Comparing the variants themselves requires the same type as well as the same value.
        EXPECT_EQ(actual[i].value, expected[i].value);
      }
      // Proves that the value came from the command line and was not just the default left in
      // place, which would look identical. Flags were never added to the words, so they are
      // exempt.
      EXPECT_TRUE(parsedBack.isManual(expected[i].option) ||
                  std::holds_alternative<bool>(expected[i].value));
    }
  }
}

TEST(ArgsHelp, DefaultHelpIsByteExact) {
  // Adjacent literals join into one string. Column padding and double blanks, such as those before
  // the [0] of -seed, are part of the comparison, so a change to any option's text or default has
  // to be made here too.
  const std::string expected =
      "\nThe following arguments are mandatory:\n"
      "  -input              training file path\n"
      "  -output             output file path\n"
      "\nThe following arguments are optional:\n"
      "  -verbose            verbosity level [2]\n"
      "\nThe following arguments for the dictionary are optional:\n"
      "  -minCount           minimal number of word occurences [5]\n"
      "  -minCountLabel      minimal number of label occurences [0]\n"
      "  -wordNgrams         max length of word ngram [1]\n"
      "  -bucket             number of buckets [2000000]\n"
      "  -minn               min length of char ngram [3]\n"
      "  -maxn               max length of char ngram [6]\n"
      "  -t                  sampling threshold [0.0001]\n"
      "  -label              labels prefix [__label__]\n"
      "\nThe following arguments for training are optional:\n"
      "  -lr                 learning rate [0.05]\n"
      "  -lrUpdateRate       change the rate of updates for the learning rate [100]\n"
      "  -dim                size of word vectors [100]\n"
      "  -ws                 size of the context window [5]\n"
      "  -epoch              number of epochs [5]\n"
      "  -neg                number of negatives sampled [5]\n"
      "  -loss               loss function {ns, hs, softmax, one-vs-all} [ns]\n"
      "  -thread             number of threads (set to 1 to ensure reproducible results) [12]\n"
      "  -pretrainedVectors  pretrained word vectors for supervised learning []\n"
      "  -saveOutput         whether output params should be saved [false]\n"
      "  -seed               random generator seed  [0]\n"
      "\nThe following arguments are for autotune:\n"
      "  -autotune-validation            validation file to be used for evaluation\n"
      "  -autotune-metric                metric objective {f1, f1:labelname} [f1]\n"
      "  -autotune-predictions           number of predictions used for evaluation  [1]\n"
      "  -autotune-duration              maximum duration in seconds [300]\n"
      "  -autotune-modelsize             constraint model file size [] (empty = do not "
      "quantize)\n"
      "\nThe following arguments for quantization are optional:\n"
      "  -cutoff             number of words and ngrams to retain [0]\n"
      "  -retrain            whether embeddings are finetuned if a cutoff is applied [false]\n"
      "  -qnorm              whether the norm is quantized separately [false]\n"
      "  -qout               whether the classifier is quantized [false]\n"
      "  -dsub               size of each sub-vector [2]\n";
  EXPECT_EQ(helpOf(Args()), expected);
  // The brackets show the current values of the object, not fixed defaults: after the supervised
  // command word they read softmax and 0.1 instead of ns and 0.05.
  const std::string sup = helpOf(parsed({"supervised", "-input", "a", "-output", "b"}));
  EXPECT_NE(sup.find("loss function {ns, hs, softmax, one-vs-all} [softmax]"), std::string::npos);
  EXPECT_NE(sup.find("learning rate [0.1]"), std::string::npos);
}

TEST(ArgsForms, BinaryFormIsFiftySixBytesAndRoundTrips) {
  Args a;
  // Every field gets a value other than its default, so one that is not written or read back shows
  // up as a difference.
  a.dim = 7;
  a.ws = 3;
  a.epoch = 9;
  a.minCount = 2;
  a.neg = 4;
  a.wordNgrams = 3;
  a.loss = loss_name::hs;
  a.model = model_name::sup;
  a.bucket = 123;
  a.minn = 1;
  a.maxn = 4;
  a.lrUpdateRate = 77;
  a.t = 0.25;
  a.minCountLabel = 8;
  a.lr = 0.9;
  std::stringstream buffer;
  a.save(buffer);
  const std::string bytes = buffer.str();
  // Twelve 32-bit integers take 48 bytes and the double t another 8, which makes 56.
  ASSERT_EQ(bytes.size(), modelformat::layout::kArgsSize);
  const int32_t* fields = reinterpret_cast<const int32_t*>(bytes.data());
  // Values stand in file order: dim, ws, epoch, minCount, neg, wordNgrams, loss, model, bucket,
  // minn, maxn, lrUpdateRate. The 1 and 3 in seventh and eighth place are the stored numbers of hs
  // and sup, so renumbering those enums would change the file format.
  const std::vector<int32_t> expected = {7, 3, 9, 2, 4, 3, 1, 3, 123, 1, 4, 77};
  EXPECT_EQ(std::vector<int32_t>(fields, fields + 12), expected);
  double t;
  // The layout constants count from the start of a model file, while these bytes start at the
  // arguments, so the start of that block is subtracted.
  std::memcpy(&t, bytes.data() + (modelformat::layout::kArgTAt - modelformat::layout::kArgsAt), 8);
  EXPECT_EQ(t, 0.25);

  Args b;
  // str() copied the bytes without moving the read position, so load() still starts at the first
  // one.
  b.load(buffer);
  EXPECT_EQ(b.dim, 7);
  EXPECT_EQ(b.lrUpdateRate, 77);
  EXPECT_EQ(b.loss, loss_name::hs);
  EXPECT_EQ(b.model, model_name::sup);
  EXPECT_EQ(b.t, 0.25);
  EXPECT_EQ(b.minCountLabel, 0);  // not part of the binary form
  EXPECT_EQ(b.lr, 0.05);

  // A short read keeps the fields it could not read.
  std::stringstream truncated(bytes.substr(0, 10));
  Args c;
  // Ten bytes hold dim and ws whole and only two of the four bytes of epoch. epoch must then keep
  // its default 5 rather than take a value from half a field, and t, which comes later, keeps its
  // own.
  c.load(truncated);
  EXPECT_EQ(c.dim, 7);
  EXPECT_EQ(c.ws, 3);
  EXPECT_EQ(c.epoch, 5);
  EXPECT_EQ(c.t, 0.0001);
}

TEST(ArgsForms, TextFormAndStringForms) {
  std::ostringstream out;
  Args().dump(out);
  EXPECT_EQ(out.str(),
            "dim 100\nws 5\nepoch 5\nminCount 5\nneg 5\nwordNgrams 1\nloss ns\nmodel sg\n"
            "bucket 2000000\nminn 3\nmaxn 6\nlrUpdateRate 100\nt 0.0001\n");
  Args a;
  EXPECT_EQ(a.lossToString(loss_name::ova), "one-vs-all");
  // Numbers outside the enum get a fixed text instead of an exception, so a damaged value can
  // still be printed.
  EXPECT_EQ(a.lossToString(static_cast<loss_name>(9)), "Unknown loss!");
  EXPECT_EQ(a.modelToString(model_name::sup), "sup");
  EXPECT_EQ(a.modelToString(static_cast<model_name>(0)), "Unknown model name!");
  EXPECT_EQ(a.metricToString(metric_name::labelf1score), "labelf1score");
  EXPECT_EQ(a.metricToString(static_cast<metric_name>(5)), "Unknown metric name!");
  EXPECT_EQ(a.boolToString(true), "true");
}

// The stored settings the R functions show are those a model file holds, in its order: the
// order dump() writes them in, which is save()'s.
TEST(ArgsForms, StoredOptionsFollowTheModelFile) {
  std::ostringstream out;
  Args().dump(out);
  std::istringstream lines(out.str());
  std::vector<std::string> dumped;
  std::string name, value;
  while (lines >> name >> value) {
    // The kind of model comes from the command word and has no row among the options, so it is
    // left out of the dumped names.
    if (name != "model") dumped.push_back(name);
  }
  std::vector<std::pair<int, std::string>> stored;
  for (const OptionValue& v : Args().optionValues()) {
    // A rank above 0 gives the option's place in the model file; other options are not stored
    // there. Sorting the pairs orders them by rank, so the names come out in file order whatever
    // the order of the table.
    if (v.stored > 0) stored.emplace_back(v.stored, v.option);
  }
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> ranked;
  for (const auto& s : stored) ranked.push_back(s.second);
  EXPECT_EQ(ranked, dumped);
}

// Every loss is read by its keyword and by its R name, and shown by its keyword; every kind of
// model is set by its command word.
TEST(ArgsForms, LossAndModelNamesComeFromOneTable) {
  for (const LossName& n : lossNames()) {
    for (const std::string word : {n.keyword, n.rName}) {
      const Args a = parsed({"supervised", "-input", "a", "-output", "b", "-loss", word});
      EXPECT_EQ(a.loss, n.loss) << word;
      // Whichever of the two names was typed, the keyword is what is shown: for ova that is
      // "one-vs-all".
      EXPECT_EQ(a.lossToString(a.loss), n.keyword);
    }
  }
  for (const ModelName& n : modelNames()) {
    Args a;
    // The command word alone decides the model, so no options or paths are needed.
    a.applyCommandDefaults(n.command);
    EXPECT_EQ(a.model, n.model) << n.command;
    EXPECT_EQ(a.modelToString(a.model), n.keyword);
  }
}

TEST(ArgsAutotune, MetricGetters) {
  Args a;
  EXPECT_EQ(a.getAutotuneMetric(), metric_name::f1score);
  EXPECT_EQ(a.getAutotuneMetricLabel(), "");
  // Set directly on the field, past the parser: the getters read the text anew at each call. What
  // follows "f1:" is the label, taken whole with its own prefix.
  a.autotuneMetric = "f1:__label__pos";
  EXPECT_EQ(a.getAutotuneMetric(), metric_name::labelf1score);
  EXPECT_EQ(a.getAutotuneMetricLabel(), "__label__pos");
  a.autotuneMetric = "f1:";
  try {
    a.getAutotuneMetricLabel();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Empty metric label : f1:");
  }
  // The name has to match exactly: other case, a longer word that starts with f1, a shorter one
  // and an empty text are all refused.
  for (const char* bad : {"F1", "f1score", "f", ""}) {
    a.autotuneMetric = bad;
    try {
      a.getAutotuneMetric();
      FAIL() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown metric : ") + bad);
    }
  }
  EXPECT_FALSE(a.hasAutotune());
  // Naming a validation file is enough to turn autotune on; no separate switch is set.
  a.autotuneValidationFile = "v.txt";
  EXPECT_TRUE(a.hasAutotune());
  EXPECT_FALSE(a.isManual("lr"));
  a.setManual("lr");
  EXPECT_TRUE(a.isManual("lr"));
}

TEST(ArgsAutotune, ModelSize) {
  struct Case {
    const char* value;
    int64_t size;
  };
  // Suffixes are decimal and work in either case: 2M is 2 * 1000 * 1000, not 2 * 1024 * 1024. 3G
  // gives 3000000000, above the largest 32-bit int, so the result must be 64 bits wide. Without a
  // value the answer is -1, which cannot be mistaken for a size.
  for (const Case& c : std::vector<Case>{{"", -1},
                                         {"2M", 2000000},
                                         {"10K", 10000},
                                         {"10k", 10000},
                                         {"3G", 3000000000LL},
                                         {"2g", 2000000000LL},
                                         {"123", 123},
                                         {" 5m", 5000000}}) {
    Args a;
    a.autotuneModelSize = c.value;
    EXPECT_EQ(a.getAutotuneModelSize(), c.size) << c.value;
  }
  // Only whole digits with at most one suffix letter are read: a second letter, a suffix without a
  // number and a fraction are refused, and the message repeats the text as given.
  for (const char* bad : {"2MB", "M", "2kk", "abc", "1.5M"}) {
    Args a;
    a.autotuneModelSize = bad;
    try {
      a.getAutotuneModelSize();
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unable to parse model size ") + bad);
    }
  }
  Args big;
  // This would fit the 64-bit result, but the number is too large for the conversion that reads
  // it. It is well formed, so the error is out_of_range and not the invalid_argument used for
  // unreadable text.
  big.autotuneModelSize = "99999999999";
  EXPECT_THROW(big.getAutotuneModelSize(), std::out_of_range);
}

}  // namespace
}  // namespace velmora

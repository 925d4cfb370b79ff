#pragma once

// The entry points shared by the fuzz targets and by the C++ test that replays the inputs the
// fuzzers once crashed on. Each takes raw bytes, feeds them to one reader of outside input and,
// when the reader accepts them, uses what it built the way a user would.
//
// An entry returns normally when the reader accepted the input or refused it with one of the
// engine's ordinary errors (std::invalid_argument, std::runtime_error, the exit hook). Anything
// else, such as std::bad_alloc, std::length_error, an out-of-range index or a violated
// invariant, leaves the entry as an exception (std::logic_error for the invariants), which the
// fuzzer reports as a crash and the replay test as a failure.
//
// The entries use the C++ test tree's console (tests/cpp/support): the exit hook throws
// velmora::test::ExitCalled, and every entry empties the console buffer before it starts.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "dispatcher.h"
#include "numerics/densematrix.h"
#include "numerics/random.h"
#include "numerics/vector.h"
#include "queries/meter.h"
#include "settings/args.h"
#include "standardinput.h"
#include "test_console.h"
#include "velmora.h"
#include "vocabulary/dictionary.h"

namespace velmora {
namespace fuzz {

// What became of one input.
struct Result {
  bool accepted = false;
  // The message of the ordinary error that refused the input (empty when accepted).
  std::string error;
};

namespace detail {

// Discards everything, so dumps of large matrices cost no memory.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline std::ostream& nullStream() {
  static NullBuffer buffer;
  static std::ostream out(&buffer);
  out.clear();
  return out;
}

[[noreturn]] inline void violated(const std::string& what) {
  throw std::logic_error("fuzz invariant violated: " + what);
}

inline std::string bytesOf(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A directory for the files an entry has to go through, one per process, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::exists("/dev/shm", ec)
                                     ? "/dev/shm"
                                     : std::filesystem::temp_directory_path();
    path_ = (base / ("velmora-fuzz-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(path_, ec);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline const ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    throw std::logic_error("cannot write the scratch file " + path);
  }
}

// A small labelled corpus: labels, words shared between labels, a repeated word, an empty line.
inline const std::string& labelledText() {
  static const std::string text =
      "__label__a alpha beta gamma alpha\n"
      "__label__b delta epsilon beta\n"
      "\n"
      "__label__a __label__c gamma zeta alpha eta\n"
      "__label__b delta theta epsilon iota\n"
      "kappa __label__c lambda alpha\n";
  return text;
}

inline Args smallSupervisedArgs(const std::string& input) {
  Args a;
  a.input = input;
  a.output = input + ".out";
  a.model = model_name::sup;
  a.loss = loss_name::softmax;
  a.dim = 4;
  a.epoch = 1;
  a.lr = 0.1;
  a.minCount = 1;
  a.minn = 2;
  a.maxn = 3;
  a.wordNgrams = 2;
  a.bucket = 50;
  a.thread = 1;
  a.verbose = 0;
  a.seed = 1;
  return a;
}

// Runs `action` and turns the engine's ordinary errors into a refusal.
template <typename Action>
Result guarded(Action action) {
  Result result;
  try {
    action();
    result.accepted = true;
  } catch (const test::ExitCalled& e) {
    result.error = "exit code " + std::to_string(e.code);
  } catch (const std::invalid_argument& e) {
    result.error = e.what();
  } catch (const std::runtime_error& e) {
    result.error = e.what();
  }
  return result;
}

// A query on an accepted model may still refuse (a supervised-only query on word vectors, NaN
// values); only the ordinary errors count as refusals.
template <typename Query>
void query(Query q) {
  try {
    q();
  } catch (const std::invalid_argument&) {
  } catch (const std::runtime_error&) {
  }
}

inline void checkVector(const Vector& v, int64_t dim, const char* what) {
  if (v.size() != dim) {
    violated(std::string(what) + " has the wrong length");
  }
}

inline void checkIds(const std::vector<int32_t>& ids, int64_t limit, const char* what) {
  for (int32_t id : ids) {
    if (id < 0 || id >= limit) {
      violated(std::string(what) + ": id " + std::to_string(id) + " outside [0, " +
               std::to_string(limit) + ")");
    }
  }
}

// Encodes every line of `text` both ways and checks that every id names a row or a label.
inline void encodeAll(const Dictionary& dict, const std::string& text, int64_t features,
                      int32_t nlabels) {
  std::vector<int32_t> line;
  std::vector<int32_t> labels;
  std::istringstream supervised(text);
  while (supervised.peek() != EOF) {
    dict.getLine(supervised, line, labels);
    checkIds(line, features, "a supervised line");
    checkIds(labels, nlabels, "the labels of a line");
  }
  std::istringstream unsupervised(text);
  Rng rng = makeRng(1);
  while (unsupervised.peek() != EOF) {
    dict.getLine(unsupervised, line, rng);
    checkIds(line, features, "an unsupervised line");
  }
}

}  // namespace detail

// Uses a loaded engine the way its users do: predictions and evaluation on text, word,
// subword, n-gram and sentence vectors, neighbours and analogies, and the text dumps.
inline void exerciseModel(Velmora& engine) {
  using detail::query;
  const Args a = engine.getArgs();
  const std::shared_ptr<const Dictionary> dict = engine.getDictionary();
  if (!dict) {
    detail::violated("an accepted model has no dictionary");
  }
  const int64_t dim = engine.getDimension();
  const int32_t nwords = dict->nwords();
  const int32_t nlabels = dict->nlabels();

  std::vector<std::string> words = {"alpha", "zz", "</s>", "", "\xc3\xa9t\xc3\xa9"};
  for (int32_t i = 0; i < nwords && i < 3; i++) {
    words.push_back(dict->getWord(i));
  }
  std::string text;
  for (const std::string& w : words) {
    text += w + " ";
  }
  if (nlabels > 0) {
    text += dict->getLabel(0);
  }
  text += "\n" + detail::labelledText();

  if (a.model == model_name::sup) {
    std::istringstream in(text);
    std::vector<std::pair<real, std::string>> predictions;
    for (int lines = 0; lines < 16; lines++) {
      bool more = false;
      query([&] { more = engine.predictLine(in, predictions, 2, 0.0f); });
      if (!more) {
        break;
      }
      if (predictions.size() > 2) {
        detail::violated("more predictions than asked for");
      }
      for (const auto& p : predictions) {
        if (!(p.first >= 0.0f) || p.first > 1.0001f) {
          // NaN rows are refused with EncounteredNaNError; anything else must be a probability.
          if (!std::isnan(p.first)) {
            detail::violated("a prediction is not a probability");
          }
        }
      }
    }
    std::istringstream evaluation(text);
    query([&] {
      Meter meter;
      engine.test(evaluation, -1, 0.0f, meter);
    });
  }

  Vector vec(dim);
  for (const std::string& w : words) {
    query([&] { engine.getWordVector(vec, w); });
    query([&] { engine.getSubwordVector(vec, "<" + w); });
    // A query's answer holds one vector per n-gram; words of the length users type keep it
    // small, whatever the dictionary holds.
    if (w.size() <= 64) {
      query([&] {
        for (const auto& ngram : engine.getNgramVectors(w)) {
          detail::checkVector(ngram.second, dim, "an n-gram vector");
        }
      });
    }
  }
  detail::checkVector(vec, dim, "a word vector");
  // Every vocabulary word, as print-word-vectors and the vector file compute them.
  for (int32_t i = 0; i < nwords && i < 2000; i++) {
    query([&] { engine.getWordVector(vec, dict->getWord(i)); });
  }
  {
    std::istringstream in(text);
    query([&] {
      while (in.peek() != EOF) {
        engine.getSentenceVector(in, vec);
      }
    });
  }
  query([&] {
    if (engine.getNN("alpha", 3).size() > 3) {
      detail::violated("more neighbours than asked for");
    }
  });
  query([&] { engine.getAnalogies(2, "alpha", "beta", dict->getWord(0)); });

  std::ostream& out = detail::nullStream();
  a.dump(out);
  dict->dump(out);
  if (!engine.isQuant()) {
    query([&] { engine.getInputMatrix()->dump(out); });
    query([&] { engine.getOutputMatrix()->dump(out); });
  }
}

// A whole model file: signature, version and every section.
inline Result modelFile(const uint8_t* data, size_t size) {
  test::clearConsole();
  const std::string bytes = detail::bytesOf(data, size);
  Velmora engine;
  Result loaded = detail::guarded([&] {
    std::istringstream in(bytes, std::ios_base::in | std::ios_base::binary);
    engine.loadModel(in);
  });
  if (loaded.accepted) {
    exerciseModel(engine);
  }
  test::clearConsole();
  return loaded;
}

// The dictionary section alone. The first byte picks the arguments it is read with (character
// n-grams, buckets, word n-grams, model), the rest is the section.
inline Result dictionary(const uint8_t* data, size_t size) {
  test::clearConsole();
  if (size == 0) {
    return Result{false, "empty input"};
  }
  const uint8_t config = data[0];
  auto args = std::make_shared<Args>();
  args->model = (config & 1) ? model_name::sup : model_name::sg;
  args->minn = (config & 2) ? 2 : 3;
  args->maxn = (config & 4) ? 0 : 5;
  args->wordNgrams = (config & 8) ? 3 : 1;
  args->bucket = (config & 16) ? 0 : 97;
  if (args->bucket == 0) {
    args->maxn = 0;
    args->wordNgrams = 1;
  }
  const std::string bytes = detail::bytesOf(data + 1, size - 1);
  std::shared_ptr<Dictionary> dict;
  Result result = detail::guarded([&] {
    std::istringstream in(bytes, std::ios_base::in | std::ios_base::binary);
    dict = std::make_shared<Dictionary>(args, in);
  });
  if (!result.accepted) {
    return result;
  }

  const int32_t nwords = dict->nwords();
  const int32_t nlabels = dict->nlabels();
  // Feature ids reach the words, then every bucket or, once pruned, the buckets kept.
  const int64_t features =
      static_cast<int64_t>(nwords) +
      (dict->isPruned() ? dict->pruneMapSize() : static_cast<int64_t>(args->bucket));
  std::vector<std::string> tokens = {"alpha", "__label__a", "</s>", "qq"};
  for (int32_t i = 0; i < nwords + nlabels && i < 4; i++) {
    tokens.push_back(dict->getWord(i));
  }
  std::string text;
  for (const std::string& t : tokens) {
    text += t + " ";
  }
  text += "\n" + detail::labelledText();
  detail::encodeAll(*dict, text, features, nlabels);
  for (const std::string& t : tokens) {
    if (dict->getId(t) < nwords) {
      detail::checkIds(dict->getSubwords(t), features, "a token's subwords");
    }
  }
  // A label's list starts with its own entry id, which is no input row; only words are features.
  for (int32_t i = 0; i < nwords; i++) {
    detail::checkIds(dict->getSubwords(i), features, "a word's subwords");
  }
  dict->getCounts(entry_type::word);
  dict->getCounts(entry_type::label);

  // Writing the dictionary and reading it back must give the same dictionary.
  std::ostringstream saved(std::ios_base::out | std::ios_base::binary);
  dict->save(saved);
  std::istringstream again(saved.str(), std::ios_base::in | std::ios_base::binary);
  Dictionary copy(args, again);
  std::ostringstream first;
  std::ostringstream second;
  dict->dump(first);
  copy.dump(second);
  if (first.str() != second.str() || copy.nwords() != nwords || copy.nlabels() != nlabels ||
      copy.ntokens() != dict->ntokens() || copy.isPruned() != dict->isPruned()) {
    detail::violated("a saved dictionary reads back differently");
  }

  // Pruning, as quantization does it to the never-pruned dictionary of a trained model: every
  // other word and the first buckets survive.
  if (!dict->isPruned()) {
    std::vector<int32_t> keep;
    for (int32_t i = 0; i < nwords; i += 2) {
      keep.push_back(i);
    }
    int32_t keptBuckets = 0;
    for (; keptBuckets < 3 && keptBuckets < args->bucket; keptBuckets++) {
      keep.push_back(nwords + keptBuckets);
    }
    const size_t kept = keep.size();
    dict->prune(keep);
    if (keep.size() != kept || dict->nlabels() != nlabels) {
      detail::violated("pruning lost rows or labels");
    }
    detail::encodeAll(*dict, text, static_cast<int64_t>(dict->nwords()) + keptBuckets, nlabels);
  }
  return result;
}

// Text as the tokenizer and both line encoders see it, with the small dictionaries of a
// supervised and an unsupervised run.
inline Result tokenizer(const uint8_t* data, size_t size) {
  test::clearConsole();
  struct Dictionaries {
    std::shared_ptr<Dictionary> supervised;
    std::shared_ptr<Dictionary> unsupervised;
    int64_t supervisedFeatures;
    int64_t unsupervisedFeatures;
  };
  static const Dictionaries dicts = [] {
    Dictionaries d;
    auto sup = std::make_shared<Args>(detail::smallSupervisedArgs(""));
    d.supervised = std::make_shared<Dictionary>(sup);
    std::istringstream a(detail::labelledText());
    d.supervised->readFromFile(a);
    d.supervisedFeatures = static_cast<int64_t>(d.supervised->nwords()) + sup->bucket;
    auto sg = std::make_shared<Args>(detail::smallSupervisedArgs(""));
    sg->model = model_name::sg;
    sg->loss = loss_name::ns;
    sg->wordNgrams = 1;
    sg->maxn = 5;
    sg->t = 0.05;
    d.unsupervised = std::make_shared<Dictionary>(sg);
    std::istringstream b(detail::labelledText());
    d.unsupervised->readFromFile(b);
    d.unsupervisedFeatures = static_cast<int64_t>(d.unsupervised->nwords()) + sg->bucket;
    return d;
  }();

  const std::string text = detail::bytesOf(data, size);
  auto separator = [](char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f' || c == '\0';
  };
  // Every byte that is not a separator belongs to exactly one token, and every line feed
  // gives one end-of-sentence token.
  size_t tokenBytes = 0;
  size_t endOfSentence = 0;
  {
    std::istringstream in(text);
    std::string word;
    while (dicts.supervised->readWord(in, word)) {
      if (word.empty()) {
        detail::violated("an empty token");
      }
      if (word == Dictionary::EOS) {
        endOfSentence++;
        continue;
      }
      if (std::any_of(word.begin(), word.end(), separator)) {
        detail::violated("a token holds a separator");
      }
      tokenBytes += word.size();
    }
    if (!in.eof()) {
      detail::violated("the tokenizer stopped before the end of the stream");
    }
  }
  const size_t lineFeeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  const size_t plainBytes = static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [&](char c) { return !separator(c); }));
  // A literal "</s>" in the text reads like a line feed's token.
  if (endOfSentence < lineFeeds ||
      tokenBytes + (endOfSentence - lineFeeds) * Dictionary::EOS.size() != plainBytes) {
    detail::violated("the tokens do not cover the text");
  }
  detail::encodeAll(*dicts.supervised, text, dicts.supervisedFeatures, dicts.supervised->nlabels());
  detail::encodeAll(*dicts.unsupervised, text, dicts.unsupervisedFeatures,
                    dicts.unsupervised->nlabels());
  return Result{true, ""};
}

// A training file as the vocabulary builder reads it. The first byte picks the arguments.
inline Result corpus(const uint8_t* data, size_t size) {
  test::clearConsole();
  if (size == 0) {
    return Result{false, "empty input"};
  }
  const uint8_t config = data[0];
  auto args = std::make_shared<Args>(detail::smallSupervisedArgs(""));
  if (config & 1) {
    args->model = model_name::cbow;
    args->loss = loss_name::ns;
  }
  args->minCount = (config & 2) ? 2 : 1;
  args->minCountLabel = (config & 4) ? 1 : 0;
  args->maxn = (config & 8) ? 0 : 4;
  args->wordNgrams = (config & 16) ? 1 : 3;
  args->label = (config & 32) ? "#" : "__label__";
  const std::string text = detail::bytesOf(data + 1, size - 1);
  auto dict = std::make_shared<Dictionary>(args);
  Result result = detail::guarded([&] {
    std::istringstream in(text);
    dict->readFromFile(in);
  });
  if (!result.accepted) {
    return result;
  }
  std::ostringstream dumped;
  dict->dump(dumped);
  const std::string listing = dumped.str();
  if (static_cast<int64_t>(std::count(listing.begin(), listing.end(), '\n')) !=
      static_cast<int64_t>(dict->nwords()) + dict->nlabels() + 1) {
    detail::violated("the dump does not list every entry");
  }
  for (int32_t i = 0; i < dict->nwords() + dict->nlabels(); i++) {
    const entry_type expected = i < dict->nwords() ? entry_type::word : entry_type::label;
    if (dict->getType(i) != expected || dict->getId(dict->getWord(i)) != i) {
      detail::violated("an entry is out of place");
    }
  }
  detail::encodeAll(*dict, text, static_cast<int64_t>(dict->nwords()) + args->bucket,
                    dict->nlabels());
  return result;
}

// An option vector: the elements are the NUL-separated pieces of the input, the first one
// standing in the command word's place.
inline Result options(const uint8_t* data, size_t size) {
  test::clearConsole();
  std::vector<std::string> argv = {"velmora"};
  std::string piece;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      argv.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(static_cast<char>(data[i]));
    }
  }
  argv.push_back(piece);
  Args a;
  Result result = detail::guarded([&] { a.parseArgs(argv); });
  test::clearConsole();
  if (!result.accepted) {
    return result;
  }
  if (a.input.empty() || a.output.empty() || a.thread < 1 || a.dim < 1 || a.ws < 1 ||
      a.bucket < 0 || a.dsub < 1) {
    detail::violated("parsing accepted values that training refuses");
  }
  a.printHelp();
  detail::query([&] {
    try {
      a.getAutotuneModelSize();
    } catch (const std::out_of_range& e) {
      if (std::string(e.what()) != "stol") {
        throw;
      }
    }
  });
  detail::query([&] { a.getAutotuneMetricLabel(); });
  // The binary form keeps what it holds.
  std::ostringstream saved(std::ios_base::out | std::ios_base::binary);
  a.save(saved);
  Args b;
  std::istringstream in(saved.str(), std::ios_base::in | std::ios_base::binary);
  b.load(in);
  if (b.dim != a.dim || b.ws != a.ws || b.epoch != a.epoch || b.minCount != a.minCount ||
      b.neg != a.neg || b.wordNgrams != a.wordNgrams || b.loss != a.loss || b.model != a.model ||
      b.bucket != a.bucket || b.minn != a.minn || b.maxn != a.maxn ||
      b.lrUpdateRate != a.lrUpdateRate || !(b.t == a.t || (std::isnan(b.t) && std::isnan(a.t)))) {
    detail::violated("the argument record reads back differently");
  }
  test::clearConsole();
  return result;
}

// Pretrained vectors: the input is the vector file given to a (zero-epoch) supervised run.
inline Result vectors(const uint8_t* data, size_t size) {
  test::clearConsole();
  static const std::string trainingFile = [] {
    const std::string path = detail::scratch().file("vectors-train.txt");
    detail::writeFile(path, detail::labelledText());
    return path;
  }();
  const std::string vectorFile = detail::scratch().file("pretrained.vec");
  detail::writeFile(vectorFile, detail::bytesOf(data, size));
  Args a = detail::smallSupervisedArgs(trainingFile);
  a.epoch = 0;
  a.pretrainedVectors = vectorFile;
  Velmora engine;
  Result result = detail::guarded([&] { engine.train(a); });
  if (!result.accepted) {
    return result;
  }
  exerciseModel(engine);
  // What the run writes is a vector file again: a header, then one line per word.
  const std::string written = detail::scratch().file("written.vec");
  engine.saveVectors(written);
  std::ifstream in(written);
  int64_t n = -1;
  int64_t dim = -1;
  in >> n >> dim;
  const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (n != engine.getDictionary()->nwords() || dim != a.dim ||
      std::count(body.begin(), body.end(), '\n') != n + 1) {
    detail::violated("the written vector file does not list every word");
  }
  test::clearConsole();
  return result;
}

// The query commands: the first byte picks the command and the model, the first line holds
// the command's further arguments (separated by spaces), the rest is its standard input.
inline Result queryCommand(const uint8_t* data, size_t size) {
  test::clearConsole();
  struct Models {
    std::string supervised;
    std::string unsupervised;
  };
  static const Models models = [] {
    Models m;
    const std::string trainingFile = detail::scratch().file("query-train.txt");
    detail::writeFile(trainingFile, detail::labelledText());
    Args sup = detail::smallSupervisedArgs(trainingFile);
    Velmora supervised;
    supervised.train(sup);
    m.supervised = detail::scratch().file("query-sup.bin");
    supervised.saveModel(m.supervised);
    Args sg = sup;
    sg.model = model_name::sg;
    sg.loss = loss_name::hs;
    sg.wordNgrams = 1;
    sg.t = 1.0;
    Velmora unsupervised;
    unsupervised.train(sg);
    m.unsupervised = detail::scratch().file("query-sg.bin");
    unsupervised.saveModel(m.unsupervised);
    return m;
  }();
  if (size == 0) {
    return Result{false, "empty input"};
  }
  static const char* const commands[] = {
      "predict",    "predict-prob",       "test",
      "test-label", "print-word-vectors", "print-sentence-vectors",
      "nn",         "analogies",          "print-ngrams",
      "dump"};
  constexpr size_t kCommands = sizeof(commands) / sizeof(commands[0]);
  const std::string command = commands[data[0] % kCommands];
  const std::string& model =
      (data[0] / kCommands) % 2 == 0 ? models.supervised : models.unsupervised;
  const std::string rest = detail::bytesOf(data + 1, size - 1);
  const size_t lineEnd = rest.find('\n');
  const std::string argumentLine = rest.substr(0, lineEnd);
  const std::string input = lineEnd == std::string::npos ? "" : rest.substr(lineEnd + 1);

  std::vector<std::string> argv = {"velmora", command, model};
  if (command == "predict" || command == "predict-prob" || command == "test" ||
      command == "test-label") {
    argv.push_back("-");
  }
  std::istringstream words(argumentLine);
  std::string word;
  while (std::getline(words, word, ' ')) {
    argv.push_back(word);
  }
  std::vector<char*> pointers;
  for (std::string& element : argv) {
    pointers.push_back(&element[0]);
  }
  std::istringstream standardIn(input);
  std::istream* previous = setStandardInput(&standardIn);
  Result result;
  try {
    result = detail::guarded([&] {
      try {
        main_velmorar(static_cast<int>(pointers.size()), pointers.data());
      } catch (const std::out_of_range& e) {
        // The number conversions of k and the threshold.
        const std::string what = e.what();
        if (what != "stoi" && what != "stof") {
          throw;
        }
        throw std::invalid_argument(what);
      }
    });
  } catch (...) {
    setStandardInput(previous);
    throw;
  }
  setStandardInput(previous);
  test::clearConsole();
  return result;
}

}  // namespace fuzz
}  // namespace velmora

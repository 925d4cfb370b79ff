#include "velmorar.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "autotune.h"
#include "base/console.h"
#include "base/utils.h"
#include "batchqueries.h"
#include "commands.h"
#include "compression/quantization.h"
#include "dispatcher.h"
#include "files/safeoutputfile.h"
#include "modelpayload.h"
#include "modelvalue.h"
#include "numerics/densematrix.h"
#include "numerics/real.h"
#include "numerics/vector.h"
#include "queries/neighbours.h"
#include "queries/vectorsearch.h"
#include "rconsole.h"
#include "settings/args.h"
#include "textbatch.h"
#include "velmora.h"
#include "vocabulary/dictionary.h"

namespace {

// An interrupt found by the engine's polls is handed to R as R's own interrupt condition. The
// engine's terse failures get a sentence on what to do after their own message.
template <typename F>
auto translateInterrupt(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (velmora::UserInterrupt&) {
    throw Rcpp::internal::InterruptedException();
  } catch (const std::bad_alloc& e) {
    throw std::runtime_error(std::string(e.what()) +
                             ": not enough memory for this call. Its input may be too large "
                             "(pass fewer or shorter texts at once), or, when training, the "
                             "model (choose a smaller dim, bucket, wordNgrams or maxn, or fewer "
                             "threads); or free memory first.");
  } catch (const velmora::DenseMatrix::EncounteredNaNError& e) {
    throw std::runtime_error(std::string(e.what()) +
                             " The weights diverged: train again with a smaller learning rate "
                             "(lr) or fewer epochs.");
  }
}

// A loader's message that does not say which file it was about gets the path and what to do.
std::string withLoadContext(const std::string& message, const std::string& path) {
  if (message.find(path) != std::string::npos) {
    return message;
  }
  std::string text = message;
  if (text.empty() || text.back() != '\n') {
    text += "\n";
  }
  return text + path +
         " could not be loaded: the file is damaged or was not written by this package; "
         "train or save the model again.";
}

// Result objects are allocated under R's unwind protection: when R cannot provide the memory
// its error travels as a C++ exception through the method's frames instead of jumping over
// them.
SEXP allocateProtected(SEXPTYPE type, R_xlen_t length) {
  return Rcpp::unwindProtect([&] { return Rf_allocVector(type, length); });
}

Rcpp::NumericVector zeroVector(R_xlen_t length) {
  Rcpp::NumericVector v(allocateProtected(REALSXP, length));
  std::fill(v.begin(), v.end(), 0.0);
  return v;
}

// Every element starts as the empty string.
Rcpp::CharacterVector blankStrings(R_xlen_t length) {
  return Rcpp::CharacterVector(allocateProtected(STRSXP, length));
}

// An n x d matrix without dimension names, every element 0.
Rcpp::NumericMatrix zeroMatrix(R_xlen_t rows, int cols) {
  if (rows > INT_MAX) {
    Rcpp::stop("Too many rows for a matrix: " + std::to_string(rows));
  }
  const int nrow = static_cast<int>(rows);
  Rcpp::NumericMatrix m(Rcpp::unwindProtect([&] { return Rf_allocMatrix(REALSXP, nrow, cols); }));
  std::fill(m.begin(), m.end(), 0.0);
  return m;
}

// The bytes of element i; R strings hold no NUL bytes. A missing value reads as "NA".
std::string element(const Rcpp::CharacterVector& strings, R_xlen_t i) {
  SEXP s = STRING_ELT(strings, i);
  return std::string(CHAR(s), static_cast<size_t>(LENGTH(s)));
}

// The words of a command vector (program name first) as engine strings; a command needs at
// least the program name and a command word.
std::vector<std::string> commandWords(const Rcpp::CharacterVector& commands) {
  if (commands.size() < 2) {
    Rcpp::stop("Not enough parameters");
  }
  std::vector<std::string> words;
  words.reserve(static_cast<size_t>(commands.size()));
  for (R_xlen_t i = 0; i < commands.size(); i++) {
    words.push_back(element(commands, i));
  }
  return words;
}

void copyRow(Rcpp::NumericMatrix& m, int row, const velmora::Vector& v) {
  for (int64_t j = 0; j < v.size(); j++) {
    m(row, static_cast<int>(j)) = static_cast<double>(v[j]);
  }
}

// The names get_parameters reports, from the engine's tables of names.
std::string modelName(velmora::model_name model) {
  for (const velmora::ModelName& name : velmora::modelNames()) {
    if (name.model == model) {
      return name.reported;
    }
  }
  Rcpp::stop("Unrecognized model (cbow / SG / supervised) name!");
}

std::string lossName(velmora::loss_name loss) {
  for (const velmora::LossName& name : velmora::lossNames()) {
    if (name.loss == loss) {
      return name.keyword;
    }
  }
  Rcpp::stop("Unrecognized loss (ns / hs / softmax / ova / one-vs-all) name!");
}

// The R name of a loss, from the engine's table of names.
std::string lossRName(velmora::loss_name loss) {
  for (const velmora::LossName& name : velmora::lossNames()) {
    if (name.loss == loss) {
      return name.rName;
    }
  }
  return "";
}

// Rcpp hands R's missing integer over as INT_MIN, which the range checks below reject too.
void requirePositiveK(int k) {
  if (k == NA_INTEGER || k < 1) {
    Rcpp::stop("k needs to be 1 or higher!");
  }
}

void requireThreads(int thread) {
  if (thread == NA_INTEGER || thread < 1) {
    Rcpp::stop("thread needs to be 1 or higher!");
  }
}

// The rows of an R matrix in single precision, the engine's own, which the vectors R got from
// the engine convert back to exactly.
velmora::DenseMatrix floatRows(const Rcpp::NumericMatrix& m, int dim, const std::string& what) {
  if (m.ncol() != dim) {
    Rcpp::stop("The " + what + " must have " + std::to_string(dim) +
               " columns, one per dimension.");
  }
  velmora::DenseMatrix rows(m.nrow(), dim);
  for (int i = 0; i < m.nrow(); i++) {
    for (int j = 0; j < dim; j++) {
      rows.at(i, j) = static_cast<velmora::real>(m(i, j));
    }
  }
  return rows;
}

// The tests of the R functions need an interrupt at an exact moment of a save, which no user
// can time: with the environment variable VELMORAR_TEST_INTERRUPT_AT set to "opened:NAME" or
// "renaming:NAME", a save of a file named NAME (its last path component) raises SIGINT when it
// reaches that moment (see velmora::SaveEvent).
void interruptForTests(velmora::SaveEvent event, const std::string& filename) {
  const char* wanted = std::getenv("VELMORAR_TEST_INTERRUPT_AT");
  if (wanted == nullptr) {
    return;
  }
  const std::string moment = event == velmora::SaveEvent::opened ? "opened:" : "renaming:";
  const std::string setting(wanted);
  if (setting.compare(0, moment.size(), moment) == 0 &&
      std::filesystem::path(filename).filename().string() == setting.substr(moment.size())) {
    std::raise(SIGINT);
  }
}

// The live progress line of quantizing, on the console the call's output goes to.
void quantizeProgress(int32_t done, int32_t total) {
  velmora::Rcout << "\rQuantizing: " << done << " of " << total << " codebooks learnt"
                 << (done == total ? "\n" : "") << std::flush;
}

}  // namespace

namespace {

// Calls of save, save_vectors and execute_messages that ran to their end, on any object (see
// completedCalls()). Only R's main thread calls into this class.
double completedWrites = 0;

}  // namespace

struct velmorar::TrialLog {
  std::vector<velmora::AutotuneTrial> trials;
  // SIGINT ended the search early: the engine's handler caught it, so R never saw it.
  bool interrupted = false;
};

struct velmorar::RunHistory {
  std::vector<velmora::TrainingPoint> points;
  int64_t kept = -1;
};

velmorar::velmorar()
    : engine(std::make_shared<velmora::Velmora>()),
      model_loaded(false),
      trialLog(std::make_unique<TrialLog>()),
      runHistory(std::make_unique<RunHistory>()) {
  velmora::setSaveEventHook(&interruptForTests);
  velmora::setQuantizeProgressHook(&quantizeProgress);
}

velmorar::~velmorar() = default;

void velmorar::requireLoaded() const {
  if (!model_loaded) {
    Rcpp::stop("This model has not yet been loaded.");
  }
}

void velmorar::load(std::string path) {
  translateInterrupt([&] {
    {
      // A directory opens as a stream here but is no model file: it is refused the same way,
      // before the loaded model is given up. A FIFO would block the open itself.
      velmora::utils::requireRegularFile(path);
      std::ifstream probe(path);
      std::error_code ec;
      if (probe.fail() || std::filesystem::is_directory(path, ec)) {
        Rcpp::stop("Path doesn't point to a file: " + path);
      }
    }
    model_loaded = false;
    engine = std::make_shared<velmora::Velmora>();
    try {
      engine->loadModel(path);
    } catch (const velmora::UserInterrupt&) {
      engine = std::make_shared<velmora::Velmora>();
      throw;
    } catch (const std::bad_alloc&) {
      engine = std::make_shared<velmora::Velmora>();
      throw std::runtime_error("std::bad_alloc: not enough memory to load " + path +
                               "; free memory first, or load the model on a larger machine.");
    } catch (const std::exception& e) {
      // Whatever the failed read left behind is dropped; the object stays unloaded.
      engine = std::make_shared<velmora::Velmora>();
      throw std::runtime_error(withLoadContext(e.what(), path));
    } catch (...) {
      engine = std::make_shared<velmora::Velmora>();
      throw;
    }
    model_loaded = true;
  });
}

Rcpp::List velmorar::predict(Rcpp::CharacterVector texts, int k, float threshold) {
  return translateInterrupt([&] {
    requireLoaded();
    // -1 asks for every label; other values below 1 (R's NA among them) are refused before
    // any text is read, also for texts without known words.
    if (k != -1) {
      requirePositiveK(k);
    }
    const R_xlen_t n = texts.size();
    Rcpp::List result(allocateProtected(VECSXP, n));
    const size_t prefixLength = engine->getArgs().label.size();
    std::vector<std::pair<velmora::real, std::string>> predictions;
    for (R_xlen_t i = 0; i < n; i++) {
      std::istringstream in(element(texts, i));
      engine->predictLine(in, predictions, k, static_cast<velmora::real>(threshold));
      const R_xlen_t count = static_cast<R_xlen_t>(predictions.size());
      Rcpp::NumericVector probabilities = zeroVector(count);
      Rcpp::CharacterVector labels = blankStrings(count);
      for (R_xlen_t j = 0; j < count; j++) {
        const std::string& label = predictions[j].second;
        probabilities[j] = static_cast<double>(predictions[j].first);
        labels[j] = label.size() > prefixLength ? label.substr(prefixLength) : std::string();
      }
      probabilities.names() = labels;
      result[i] = probabilities;
      if (i % 5 == 0) {
        Rcpp::checkUserInterrupt();
      }
    }
    return result;
  });
}

void velmorar::execute(Rcpp::CharacterVector commands) {
  runCommands(commands);
  velmora::Rcout << std::endl;
}

void velmorar::runCommands(Rcpp::CharacterVector commands) {
  const R_xlen_t n = commands.size();
  if (n > INT_MAX) {
    Rcpp::stop("Too many parameters");
  }
  // The copies live in containers that release them when a command raises.
  std::vector<std::string> copies = commandWords(commands);
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& copy : copies) {
    argv.push_back(&copy[0]);
  }
  argv.push_back(nullptr);
  translateInterrupt([&] { return velmora::main_velmorar(static_cast<int>(n), argv.data()); });
}

bool velmorar::adopt_trained() {
  if (!trained) {
    return false;
  }
  engine = std::move(trained);
  trained.reset();
  model_loaded = true;
  return true;
}

Rcpp::NumericVector velmorar::get_word_ids(Rcpp::CharacterVector words) {
  return translateInterrupt([&] {
    requireLoaded();
    const R_xlen_t n = words.size();
    Rcpp::NumericVector ids = zeroVector(n);
    for (R_xlen_t i = 0; i < n; i++) {
      ids[i] = static_cast<double>(engine->getWordId(element(words, i))) + 1.0;
    }
    return ids;
  });
}

Rcpp::NumericVector velmorar::get_vector(std::string word) {
  return translateInterrupt([&] {
    requireLoaded();
    const int dim = engine->getDimension();
    velmora::Vector vec(dim);
    engine->getWordVector(vec, word);
    Rcpp::NumericVector result = zeroVector(dim);
    for (int j = 0; j < dim; j++) {
      result[j] = static_cast<double>(vec[j]);
    }
    return result;
  });
}

Rcpp::NumericMatrix velmorar::get_vectors(Rcpp::CharacterVector words) {
  return translateInterrupt([&] {
    requireLoaded();
    const R_xlen_t n = words.size();
    const int dim = engine->getDimension();
    Rcpp::NumericMatrix result = zeroMatrix(n, dim);
    Rcpp::CharacterVector names = blankStrings(n);
    velmora::Vector vec(dim);
    for (R_xlen_t i = 0; i < n; i++) {
      const std::string word = element(words, i);
      names[i] = word;
      engine->getWordVector(vec, word);
      copyRow(result, static_cast<int>(i), vec);
      Rcpp::checkUserInterrupt();
    }
    if (n > 0) {
      Rcpp::rownames(result) = names;
    }
    return result;
  });
}

Rcpp::List velmorar::get_parameters() {
  return translateInterrupt([&] {
    requireLoaded();
    const velmora::Args args = engine->getArgs();
    const std::shared_ptr<const velmora::Dictionary> dict = engine->getDictionary();
    // The model is named before the loss, so a record damaged in both reports the model.
    const std::string model = modelName(args.model);
    const std::string loss = lossName(args.loss);
    return Rcpp::List::create(
        Rcpp::Named("learning_rate") = args.lr,
        Rcpp::Named("learning_rate_update") = args.lrUpdateRate,
        Rcpp::Named("dim") = engine->getDimension(), Rcpp::Named("context_window_size") = args.ws,
        Rcpp::Named("epoch") = args.epoch, Rcpp::Named("min_count") = args.minCount,
        Rcpp::Named("min_count_label") = args.minCountLabel,
        Rcpp::Named("n_sampled_negatives") = args.neg, Rcpp::Named("word_ngram") = args.wordNgrams,
        Rcpp::Named("bucket") = args.bucket, Rcpp::Named("min_ngram") = args.minn,
        Rcpp::Named("max_ngram") = args.maxn, Rcpp::Named("sampling_threshold") = args.t,
        Rcpp::Named("label_prefix") = args.label,
        Rcpp::Named("pretrained_vectors_filename") = args.pretrainedVectors,
        Rcpp::Named("nlabels") = dict->nlabels(), Rcpp::Named("n_words") = dict->nwords(),
        Rcpp::Named("loss_name") = loss, Rcpp::Named("model_name") = model);
  });
}

Rcpp::CharacterVector velmorar::get_dictionary() {
  return translateInterrupt([&] {
    requireLoaded();
    const std::shared_ptr<const velmora::Dictionary> dict = engine->getDictionary();
    const int32_t n = dict->nwords();
    Rcpp::CharacterVector words = blankStrings(n);
    for (int32_t i = 0; i < n; i++) {
      words[i] = dict->getWord(i);
    }
    return words;
  });
}

Rcpp::CharacterVector velmorar::get_labels() {
  return translateInterrupt([&] {
    requireLoaded();
    const std::shared_ptr<const velmora::Dictionary> dict = engine->getDictionary();
    const int32_t n = dict->nlabels();
    Rcpp::CharacterVector labels = blankStrings(n);
    for (int32_t i = 0; i < n; i++) {
      labels[i] = dict->getLabel(i);
      Rcpp::checkUserInterrupt();
    }
    return labels;
  });
}

Rcpp::NumericVector velmorar::get_nn_by_word(std::string word, int k) {
  return translateInterrupt([&] {
    requireLoaded();
    // The result holds exactly k elements, so a k below 1 has no meaning.
    requirePositiveK(k);
    // The search and its buffers never grow with k beyond the vocabulary; the result, k
    // elements long, is the only allocation that does, and R refuses it with an R error.
    const std::vector<std::pair<velmora::real, std::string>> neighbours = engine->getNN(word, k);
    Rcpp::NumericVector similarities = zeroVector(k);
    Rcpp::CharacterVector names = blankStrings(k);
    const size_t count = std::min(neighbours.size(), static_cast<size_t>(k));
    for (size_t j = 0; j < count; j++) {
      similarities[j] = static_cast<double>(neighbours[j].first);
      names[j] = neighbours[j].second;
      Rcpp::checkUserInterrupt();
    }
    similarities.names() = names;
    return similarities;
  });
}

Rcpp::CharacterVector velmorar::tokenize(std::string text) {
  return translateInterrupt([&] {
    requireLoaded();
    const std::shared_ptr<const velmora::Dictionary> dict = engine->getDictionary();
    std::istringstream in(text);
    std::vector<std::string> tokens;
    std::string token;
    while (dict->readWord(in, token)) {
      tokens.push_back(token);
    }
    Rcpp::CharacterVector result = blankStrings(static_cast<R_xlen_t>(tokens.size()));
    for (size_t i = 0; i < tokens.size(); i++) {
      result[i] = tokens[i];
    }
    return result;
  });
}

Rcpp::NumericMatrix velmorar::get_sentence_embeddings(Rcpp::CharacterVector texts) {
  return translateInterrupt([&] {
    requireLoaded();
    const R_xlen_t n = texts.size();
    const int dim = engine->getDimension();
    Rcpp::NumericMatrix result = zeroMatrix(n, dim);
    velmora::Vector svec(dim);
    for (R_xlen_t i = 0; i < n; i++) {
      // Millions of texts take seconds: an interrupt must stop them, not wait for the end.
      if (i % 1024 == 1023) velmora::checkInterrupt();
      std::istringstream in(element(texts, i));
      engine->getSentenceVector(in, svec);
      copyRow(result, static_cast<int>(i), svec);
    }
    return result;
  });
}

void velmorar::print_help() {
  velmora::Args args;
  args.printHelp();
  velmora::Rcout.flush();
}

Rcpp::List velmorar::evaluate(std::string path, int k, float threshold) {
  return translateInterrupt([&] {
    requireLoaded();
    if (k != -1) {
      requirePositiveK(k);
    }
    // Without this check an unsupervised model would report an empty evaluation: its
    // dictionary has no labels, so every line would be skipped as unlabelled.
    if (engine->getArgs().model != velmora::model_name::sup) {
      Rcpp::stop("Model needs to be supervised for evaluation!");
    }
    velmora::utils::requireRegularFile(path);
    std::ifstream in(path);
    std::error_code ec;
    if (in.fail() || std::filesystem::is_directory(path, ec)) {
      Rcpp::stop("Test file cannot be opened: " + path);
    }
    velmora::Meter meter;
    engine->test(in, k, static_cast<velmora::real>(threshold), meter);

    const std::shared_ptr<const velmora::Dictionary> dict = engine->getDictionary();
    const int32_t n = dict->nlabels();
    Rcpp::CharacterVector labels = blankStrings(n);
    Rcpp::NumericVector precision = zeroVector(n);
    Rcpp::NumericVector recall = zeroVector(n);
    Rcpp::NumericVector f1 = zeroVector(n);
    Rcpp::NumericVector gold = zeroVector(n);
    Rcpp::NumericVector predicted = zeroVector(n);
    Rcpp::NumericVector correct = zeroVector(n);
    for (int32_t i = 0; i < n; i++) {
      labels[i] = dict->getLabel(i);
      // The per-label queries create zeroed counters for labels never seen, so the counts are
      // read afterwards and exist for every label.
      precision[i] = meter.precision(i);
      recall[i] = meter.recall(i);
      f1[i] = meter.f1Score(i);
      const velmora::Meter::Metrics& counts = meter.getPerLabel().at(i);
      gold[i] = static_cast<double>(counts.goldCount);
      predicted[i] = static_cast<double>(counts.predictedCount);
      correct[i] = static_cast<double>(counts.correctCount);
    }
    Rcpp::List perLabel = Rcpp::List::create(
        Rcpp::Named("label") = labels, Rcpp::Named("precision") = precision,
        Rcpp::Named("recall") = recall, Rcpp::Named("f1") = f1, Rcpp::Named("gold") = gold,
        Rcpp::Named("predicted") = predicted, Rcpp::Named("correct") = correct);
    return Rcpp::List::create(
        Rcpp::Named("examples") = static_cast<double>(meter.getLoggedExamples()),
        Rcpp::Named("precision") = meter.precision(), Rcpp::Named("recall") = meter.recall(),
        Rcpp::Named("f1") = meter.f1Score(), Rcpp::Named("labels") = perLabel);
  });
}

namespace {

// The words of banned[q], which query q of a batched neighbour search excludes; none when
// `banned` is empty.
std::vector<std::set<std::string>> bannedWords(const Rcpp::List& banned, int64_t queries) {
  if (banned.size() != 0 && banned.size() != queries) {
    Rcpp::stop("Give one set of excluded words per query, or none.");
  }
  std::vector<std::set<std::string>> excluded(static_cast<size_t>(banned.size()));
  for (R_xlen_t q = 0; q < banned.size(); q++) {
    const Rcpp::CharacterVector words(banned[q]);
    for (R_xlen_t j = 0; j < words.size(); j++) {
      excluded[q].insert(element(words, j));
    }
  }
  return excluded;
}

// The vocabulary limit of a search: 0 for none, else the number of most frequent words searched.
void requireVocabularyLimit(int restrict) {
  if (restrict == NA_INTEGER || restrict < 0) {
    Rcpp::stop("The vocabulary limit must be 0 (none) or positive.");
  }
}

// The nearest words of each row of `rows` among the `restrict` most frequent words (0: all) in
// long form: "query" (1-based row), "rank", "word", "similarity", most similar first within
// each query.
Rcpp::List nearestWords(velmora::Velmora& engine, const velmora::DenseMatrix& rows,
                        const std::vector<std::set<std::string>>& excluded, int k, int thread,
                        int restrict) {
  const std::vector<std::vector<std::pair<velmora::real, std::string>>> found =
      engine.getNNBatch(rows, k, excluded, thread, restrict);
  R_xlen_t total = 0;
  for (const auto& list : found) {
    total += static_cast<R_xlen_t>(list.size());
  }
  Rcpp::IntegerVector query(allocateProtected(INTSXP, total));
  Rcpp::IntegerVector rank(allocateProtected(INTSXP, total));
  Rcpp::CharacterVector word = blankStrings(total);
  Rcpp::NumericVector similarity = zeroVector(total);
  R_xlen_t at = 0;
  for (size_t q = 0; q < found.size(); q++) {
    for (size_t j = 0; j < found[q].size(); j++, at++) {
      query[at] = static_cast<int>(q) + 1;
      rank[at] = static_cast<int>(j) + 1;
      word[at] = found[q][j].second;
      similarity[at] = static_cast<double>(found[q][j].first);
    }
    Rcpp::checkUserInterrupt();
  }
  return Rcpp::List::create(Rcpp::Named("query") = query, Rcpp::Named("rank") = rank,
                            Rcpp::Named("word") = word, Rcpp::Named("similarity") = similarity);
}

}  // namespace

Rcpp::List velmorar::get_nn_vectors(Rcpp::NumericMatrix queries, Rcpp::List banned, int k,
                                    int thread, int restrict) {
  return translateInterrupt([&] {
    requireLoaded();
    requirePositiveK(k);
    requireThreads(thread);
    requireVocabularyLimit(restrict);
    const velmora::DenseMatrix rows = floatRows(queries, engine->getDimension(), "query vectors");
    return nearestWords(*engine, rows, bannedWords(banned, rows.rows()), k, thread, restrict);
  });
}

Rcpp::List velmorar::get_analogies(Rcpp::NumericMatrix a, Rcpp::NumericMatrix b,
                                   Rcpp::NumericMatrix c, Rcpp::List banned, int k, int thread,
                                   int restrict) {
  return translateInterrupt([&] {
    requireLoaded();
    requirePositiveK(k);
    requireThreads(thread);
    requireVocabularyLimit(restrict);
    const int dim = engine->getDimension();
    const velmora::DenseMatrix ra = floatRows(a, dim, "vectors of a");
    const velmora::DenseMatrix rb = floatRows(b, dim, "vectors of b");
    const velmora::DenseMatrix rc = floatRows(c, dim, "vectors of c");
    if (rb.rows() != ra.rows() || rc.rows() != ra.rows()) {
      Rcpp::stop("a, b and c need the same number of vectors.");
    }
    const std::vector<std::set<std::string>> excluded = bannedWords(banned, ra.rows());
    velmora::DenseMatrix queries(ra.rows(), dim);
    velmora::Vector va(dim), vb(dim), vc(dim), query(dim);
    for (int64_t i = 0; i < ra.rows(); i++) {
      for (int j = 0; j < dim; j++) {
        va[j] = ra.at(i, j);
        vb[j] = rb.at(i, j);
        vc[j] = rc.at(i, j);
      }
      velmora::analogyQuery(va, vb, vc, query);
      for (int j = 0; j < dim; j++) {
        queries.at(i, j) = query[j];
      }
    }
    return nearestWords(*engine, queries, excluded, k, thread, restrict);
  });
}

Rcpp::NumericMatrix velmorar::get_similarities(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y,
                                               int thread, bool pairwise) {
  return translateInterrupt([&] {
    requireLoaded();
    requireThreads(thread);
    const int dim = engine->getDimension();
    const velmora::DenseMatrix queries = floatRows(x, dim, "vectors of x");
    const velmora::DenseMatrix raw = floatRows(y, dim, "vectors of y");
    velmora::DenseMatrix unit(raw.rows(), dim);
    velmora::vectorsearch::normaliseRows({raw.data(), raw.rows(), dim}, unit.data());
    if (pairwise) {
      if (unit.rows() != queries.rows()) {
        Rcpp::stop("x and y need the same number of vectors for pairwise similarities.");
      }
      // One pair at a time through the same kernel, so that each number is the one the whole
      // matrix would hold for it, without computing the rest of the matrix.
      Rcpp::NumericMatrix result = zeroMatrix(queries.rows(), 1);
      for (int64_t i = 0; i < queries.rows(); i++) {
        velmora::real sim = 0.0f;
        velmora::vectorsearch::similarities({unit.data() + i * dim, 1, dim},
                                            {queries.data() + i * dim, 1, dim}, 1, &sim);
        result(static_cast<int>(i), 0) = static_cast<double>(sim);
        if (i % 4096 == 4095) {
          Rcpp::checkUserInterrupt();
        }
      }
      return result;
    }
    std::vector<velmora::real> sims(static_cast<size_t>(queries.rows() * unit.rows()));
    velmora::vectorsearch::similarities({unit.data(), unit.rows(), dim},
                                        {queries.data(), queries.rows(), dim}, thread, sims.data());
    Rcpp::NumericMatrix result = zeroMatrix(queries.rows(), static_cast<int>(unit.rows()));
    const int64_t n = unit.rows();
    for (int64_t i = 0; i < queries.rows(); i++) {
      for (int64_t j = 0; j < n; j++) {
        result(static_cast<int>(i), static_cast<int>(j)) = static_cast<double>(sims[i * n + j]);
      }
    }
    return result;
  });
}

bool velmorar::is_quantized() {
  requireLoaded();
  return engine->isQuant();
}

Rcpp::List velmorar::get_options(std::string command) {
  velmora::Args args;
  if (command == "model") {
    requireLoaded();
    args = engine->getArgs();
  } else {
    args.applyCommandDefaults(command);
  }
  const std::vector<velmora::OptionValue> options = args.optionValues();
  const R_xlen_t n = static_cast<R_xlen_t>(options.size());
  Rcpp::CharacterVector names(n);
  Rcpp::CharacterVector engineNames(n);
  Rcpp::IntegerVector stored(n);
  Rcpp::List defaults(n);
  Rcpp::NumericVector lowest(n);
  Rcpp::NumericVector highest(n);
  for (R_xlen_t i = 0; i < n; i++) {
    const velmora::OptionValue& o = options[static_cast<size_t>(i)];
    names[i] = o.rName;
    engineNames[i] = o.option;
    stored[i] = o.stored;
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, int64_t>) {
            defaults[i] = Rcpp::IntegerVector::create(static_cast<int>(value));
          } else {
            defaults[i] = Rcpp::wrap(value);
          }
        },
        o.value);
    lowest[i] = std::isnan(o.lowest) ? NA_REAL : o.lowest;
    highest[i] = std::isnan(o.highest) ? NA_REAL : o.highest;
  }
  Rcpp::CharacterVector lossNames, lossKeywords;
  Rcpp::LogicalVector lossDistribution;
  for (const velmora::LossName& name : velmora::lossNames()) {
    lossNames.push_back(name.rName);
    lossKeywords.push_back(name.keyword);
    lossDistribution.push_back(name.distribution);
  }
  Rcpp::CharacterVector modelCommands, modelReported;
  for (const velmora::ModelName& name : velmora::modelNames()) {
    modelCommands.push_back(name.command);
    modelReported.push_back(name.reported);
  }
  return Rcpp::List::create(
      Rcpp::Named("name") = names, Rcpp::Named("option") = engineNames,
      Rcpp::Named("default") = defaults, Rcpp::Named("lowest") = lowest,
      Rcpp::Named("highest") = highest, Rcpp::Named("stored") = stored,
      Rcpp::Named("losses") =
          Rcpp::List::create(Rcpp::Named("name") = lossNames, Rcpp::Named("option") = lossKeywords,
                             Rcpp::Named("distribution") = lossDistribution),
      Rcpp::Named("models") = Rcpp::List::create(Rcpp::Named("name") = modelCommands,
                                                 Rcpp::Named("parameter") = modelReported));
}

SEXP velmorar::as_value() {
  return translateInterrupt([&] {
    requireLoaded();
    return makeModelValue(engine);
  });
}

bool velmorar::restore(SEXP value) {
  return translateInterrupt([&] {
    const bool shared = engineOfValue(value) != nullptr;
    std::shared_ptr<velmora::Velmora> restored = restoreEngine(value);
    engine = std::move(restored);
    model_loaded = true;
    return shared;
  });
}

void velmorar::load_bytes(Rcpp::RawVector bytes) {
  translateInterrupt([&] {
    std::shared_ptr<velmora::Velmora> loaded = velmora::readModelBytes(
        reinterpret_cast<const char*>(RAW(bytes)), static_cast<size_t>(bytes.size()));
    engine = std::move(loaded);
    model_loaded = true;
  });
}

void velmorar::save(std::string path) {
  translateInterrupt([&] {
    requireLoaded();
    engine->saveModel(path);
  });
  completedWrites++;
}

double velmorar::model_size() {
  requireLoaded();
  return static_cast<double>(velmora::modelByteSize(*engine));
}

Rcpp::List velmorar::predict_packed(Rcpp::RawVector bytes, Rcpp::NumericVector ends, int k,
                                    float threshold, int threads) {
  return translateInterrupt([&] {
    requireLoaded();
    if (k != -1) {
      requirePositiveK(k);
    }
    requireThreads(threads);
    if (engine->getArgs().model != velmora::model_name::sup) {
      Rcpp::stop("Model needs to be supervised for prediction!");
    }
    const std::vector<velmora::PredictionBlock> blocks = velmora::predictBatch(
        *engine, packedViews(bytes, ends), k, static_cast<velmora::real>(threshold), threads);
    size_t total = 0;
    for (const velmora::PredictionBlock& block : blocks) {
      total += block.labels.size();
    }
    Rcpp::IntegerVector counts(allocateProtected(INTSXP, ends.size()));
    Rcpp::IntegerVector labels(allocateProtected(INTSXP, static_cast<R_xlen_t>(total)));
    Rcpp::NumericVector probabilities(allocateProtected(REALSXP, static_cast<R_xlen_t>(total)));
    R_xlen_t text = 0;
    R_xlen_t at = 0;
    for (const velmora::PredictionBlock& block : blocks) {
      for (int32_t count : block.counts) {
        counts[text++] = count;
      }
      for (size_t j = 0; j < block.labels.size(); j++, at++) {
        labels[at] = block.labels[j] + 1;
        // The one place where the two prediction paths differ in their numbers: the engine adds
        // 1e-5 to a probability before taking its logarithm, and predict, as specified, reports
        // exp of that unchanged; the R functions, which use this path, want the probability
        // itself, so the offset is taken off here and the value kept within 0 and 1.
        const double p = static_cast<double>(block.probabilities[j]) - 1e-5;
        probabilities[at] = std::min(std::max(p, 0.0), 1.0);
      }
    }
    return Rcpp::List::create(Rcpp::Named("counts") = counts, Rcpp::Named("labels") = labels,
                              Rcpp::Named("probabilities") = probabilities);
  });
}

namespace {

// One row per item of a packed batch, written by `batch` (one of the engine's vector batches).
template <typename Batch>
Rcpp::NumericMatrix packedVectors(const Rcpp::RawVector& bytes, const Rcpp::NumericVector& ends,
                                  int dim, Batch batch) {
  const std::vector<velmora::TextView> views = packedViews(bytes, ends);
  Rcpp::NumericMatrix result = zeroMatrix(ends.size(), dim);
  batch(views, velmora::ColumnMajor{REAL(result), static_cast<int64_t>(ends.size())});
  return result;
}

}  // namespace

Rcpp::NumericMatrix velmorar::get_sentence_embeddings_packed(Rcpp::RawVector bytes,
                                                             Rcpp::NumericVector ends,
                                                             int threads) {
  return translateInterrupt([&] {
    requireLoaded();
    requireThreads(threads);
    return packedVectors(bytes, ends, engine->getDimension(), [&](const auto& views, auto out) {
      velmora::sentenceVectorsBatch(*engine, views, threads, out);
    });
  });
}

Rcpp::NumericMatrix velmorar::get_vectors_packed(Rcpp::RawVector bytes, Rcpp::NumericVector ends,
                                                 int threads) {
  return translateInterrupt([&] {
    requireLoaded();
    requireThreads(threads);
    return packedVectors(bytes, ends, engine->getDimension(), [&](const auto& views, auto out) {
      velmora::wordVectorsBatch(*engine, views, threads, out);
    });
  });
}

namespace {

// Runs `body` with the engine's console text sent along `route` (see execute_messages) and
// returns the text held back. A jump R code took while a message was sent goes on once the
// engine's frames have returned; with the text held, a failure that ended with an exit code
// gets the first line the engine wrote.
std::string withConsoleRoute(int route, const std::function<void()>& body) {
  ConsoleRoute where;
  switch (route) {
    case 0:
      where = ConsoleRoute::held;
      break;
    case 1:
      where = ConsoleRoute::lines;
      break;
    case 2:
      where = ConsoleRoute::live;
      break;
    default:
      Rcpp::stop("route must be 0 (hold the text), 1 (lines) or 2 (live progress)");
  }
  ConsoleRedirect redirect(where);
  try {
    body();
  } catch (const Rcpp::internal::InterruptedException&) {
    // An interrupt the engine saw because R code run for a message left by a jump: that jump
    // goes on instead.
    if (redirect.jumpHeld()) {
      redirect.finish();
    }
    throw;
  } catch (const std::exception& e) {
    if (redirect.jumpHeld()) {
      redirect.finish();
    }
    // Only a command that ends with an exit code has said why on the console; other errors
    // carry their own reason.
    static const char kExitFailure[] = "Failure in velmorar. Exit code:";
    if (where != ConsoleRoute::held ||
        std::string(e.what()).compare(0, sizeof(kExitFailure) - 1, kExitFailure) != 0) {
      throw;
    }
    // Nothing was shown: the first line the command wrote says why it failed.
    const std::string text = redirect.heldText();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t cr = line.find_last_of('\r');
      if (cr != std::string::npos) {
        line = line.substr(cr + 1);
      }
      if (line.find_first_not_of(" \t") != std::string::npos) {
        throw Rcpp::exception((std::string(e.what()) + "\n" + line).c_str(), false);
      }
    }
    throw;
  }
  redirect.finish();
  return redirect.heldText();
}

}  // namespace

std::string velmorar::execute_messages(Rcpp::CharacterVector commands, int route) {
  // The search reports its trials here while the command runs; no R code runs for them.
  trialLog->trials.clear();
  trialLog->interrupted = false;
  TrialLog* log = trialLog.get();
  bool searching = false;
  for (R_xlen_t i = 0; i < commands.size(); i++) {
    searching = searching || element(commands, i) == "-autotune-validation";
  }
  velmora::setAutotuneTrialListener(
      [log](const velmora::AutotuneTrial& trial) { log->trials.push_back(trial); });
  struct ListenerReset {
    ~ListenerReset() { velmora::setAutotuneTrialListener(nullptr); }
  } listenerReset;
  return withConsoleRoute(route, [&] {
    try {
      runCommands(commands);
    } catch (const std::exception&) {
      // A search the user interrupted before any trial was scored has no model to give: in R
      // that is the interrupt itself, not the command's complaint about the time budget.
      if (searching && velmora::lastSearchInterrupted()) {
        log->interrupted = true;
        throw Rcpp::internal::InterruptedException();
      }
      throw;
    }
    log->interrupted = searching && velmora::lastSearchInterrupted();
    // The command's files, if any, are in place; what is sent after may meet an interrupt.
    completedWrites++;
  });
}

std::string velmorar::train_messages(Rcpp::CharacterVector commands, int route, Rcpp::List extras) {
  const std::vector<std::string> args = commandWords(commands);
  velmora::TrainingOptions options;
  std::shared_ptr<velmora::Velmora> initial;
  SEXP init = extras["initial"];
  if (!Rf_isNull(init)) {
    initial = restoreEngine(init);
    options.initial = initial.get();
  }
  options.validationFile = Rcpp::as<std::string>(extras["validation"]);
  options.validationK = Rcpp::as<int>(extras["k"]);
  options.validationPoints = Rcpp::as<int>(extras["points"]);
  options.earlyStopping = Rcpp::as<int>(extras["early_stopping"]);
  options.idfWeighting = Rcpp::as<bool>(extras["idf"]);
  options.outputRate = Rcpp::as<double>(extras["output_rate"]);
  runHistory->points.clear();
  runHistory->kept = -1;
  RunHistory* history = runHistory.get();
  return withConsoleRoute(route, [&] {
    translateInterrupt([&] {
      trained.reset();
      std::shared_ptr<velmora::Velmora> engineTrained = velmora::trainWith(args, options);
      history->points = engineTrained->trainingHistory();
      history->kept = engineTrained->keptPoint();
      // Word vectors are kept as training made them; a classifier is read back from its file.
      if (args[1] == "skipgram" || args[1] == "cbow") {
        trained = std::move(engineTrained);
      }
    });
    completedWrites++;
  });
}

Rcpp::List velmorar::training_history() {
  const std::vector<velmora::TrainingPoint>& points = runHistory->points;
  const R_xlen_t n = static_cast<R_xlen_t>(points.size());
  Rcpp::NumericVector progress = zeroVector(n);
  Rcpp::NumericVector epoch = zeroVector(n);
  Rcpp::NumericVector loss = zeroVector(n);
  Rcpp::NumericVector precision = zeroVector(n);
  Rcpp::NumericVector recall = zeroVector(n);
  Rcpp::NumericVector validationLoss = zeroVector(n);
  Rcpp::LogicalVector kept(allocateProtected(LGLSXP, n));
  const int64_t keptAt = runHistory->kept >= 0 ? runHistory->kept : n - 1;
  for (R_xlen_t i = 0; i < n; i++) {
    const velmora::TrainingPoint& p = points[static_cast<size_t>(i)];
    progress[i] = p.progress;
    epoch[i] = p.epoch;
    loss[i] = std::isnan(p.loss) ? NA_REAL : p.loss;
    precision[i] = p.validated ? p.precision : NA_REAL;
    recall[i] = p.validated ? p.recall : NA_REAL;
    validationLoss[i] = p.validated ? p.validationLoss : NA_REAL;
    kept[i] = i == keptAt;
  }
  return Rcpp::List::create(
      Rcpp::Named("progress") = progress, Rcpp::Named("epoch") = epoch, Rcpp::Named("loss") = loss,
      Rcpp::Named("validation_precision") = precision, Rcpp::Named("validation_recall") = recall,
      Rcpp::Named("validation_loss") = validationLoss, Rcpp::Named("kept") = kept);
}

Rcpp::List velmorar::autotune_trials() {
  const std::vector<velmora::AutotuneTrial>& trials = trialLog->trials;
  const R_xlen_t n = static_cast<R_xlen_t>(trials.size());
  Rcpp::NumericVector number = zeroVector(n);
  Rcpp::NumericVector epoch = zeroVector(n);
  Rcpp::NumericVector lr = zeroVector(n);
  Rcpp::NumericVector dim = zeroVector(n);
  Rcpp::NumericVector wordNgrams = zeroVector(n);
  Rcpp::NumericVector minn = zeroVector(n);
  Rcpp::NumericVector maxn = zeroVector(n);
  Rcpp::NumericVector bucket = zeroVector(n);
  Rcpp::CharacterVector loss = blankStrings(n);
  Rcpp::NumericVector dsub = zeroVector(n);
  Rcpp::NumericVector cutoff = zeroVector(n);
  Rcpp::NumericVector score = zeroVector(n);
  Rcpp::NumericVector seconds = zeroVector(n);
  Rcpp::LogicalVector improved(allocateProtected(LGLSXP, n));
  Rcpp::CharacterVector outcome = blankStrings(n);
  for (R_xlen_t i = 0; i < n; i++) {
    const velmora::AutotuneTrial& t = trials[static_cast<size_t>(i)];
    number[i] = t.number;
    epoch[i] = t.args.epoch;
    lr[i] = t.args.lr;
    dim[i] = t.args.dim;
    wordNgrams[i] = t.args.wordNgrams;
    minn[i] = t.args.minn;
    maxn[i] = t.args.maxn;
    bucket[i] = t.args.bucket;
    loss[i] = lossRName(t.args.loss);
    dsub[i] = static_cast<double>(t.args.dsub);
    cutoff[i] = static_cast<double>(t.args.cutoff);
    score[i] = t.score;
    seconds[i] = t.seconds;
    improved[i] = t.improved;
    outcome[i] = velmora::outcomeName(t.outcome);
  }
  Rcpp::List result = Rcpp::List::create(
      Rcpp::Named("trial") = number, Rcpp::Named("epoch") = epoch, Rcpp::Named("lr") = lr,
      Rcpp::Named("dim") = dim, Rcpp::Named("word_ngrams") = wordNgrams, Rcpp::Named("minn") = minn,
      Rcpp::Named("maxn") = maxn, Rcpp::Named("bucket") = bucket, Rcpp::Named("loss") = loss,
      Rcpp::Named("dsub") = dsub, Rcpp::Named("cutoff") = cutoff, Rcpp::Named("score") = score,
      Rcpp::Named("seconds") = seconds, Rcpp::Named("improved") = improved,
      Rcpp::Named("outcome") = outcome);
  result.attr("interrupted") = trialLog->interrupted;
  return result;
}

double velmorar::read_word_vectors(std::string path, int header, double max_words, bool progress) {
  return translateInterrupt([&] {
    using Header = velmora::WordVectorReadOptions::Header;
    velmora::WordVectorReadOptions options;
    options.header = header < 0 ? Header::detect : header > 0 ? Header::present : Header::absent;
    options.maxWords = max_words < 0 ? -1 : static_cast<int64_t>(max_words);
    bool shown = false;
    options.progress = [&](int64_t done, int64_t total, int64_t vectors) {
      velmora::checkInterrupt();
      if (!progress) return;
      std::ostringstream line;
      line << "\rRead " << vectors << " vectors";
      if (total > 0) {
        line << " (" << std::min<int64_t>(100, done * 100 / total) << "% of the file)";
      }
      velmora::Rcout << line.str() << std::flush;
      shown = true;
    };
    const int64_t read = engine->loadWordVectors(path, options);
    if (shown) velmora::Rcout << std::endl;
    model_loaded = true;
    return static_cast<double>(read);
  });
}

void velmorar::save_vectors(std::string path) {
  requireLoaded();
  translateInterrupt([&] { engine->saveVectors(path); });
  completedWrites++;
}

Rcpp::List velmorar::quantize_to_size(Rcpp::CharacterVector commands, std::string max_size,
                                      int route) {
  const std::vector<std::string> args = commandWords(commands);
  velmora::Args request;
  std::shared_ptr<velmora::Velmora> quantized;
  bool fits = false;
  int64_t size = 0;
  withConsoleRoute(route, [&] {
    translateInterrupt([&] {
      velmora::Args limit;
      limit.autotuneModelSize = max_size;
      const int64_t maxBytes = limit.getAutotuneModelSize();
      request.parseArgs(args);
      quantized = std::make_shared<velmora::Velmora>();
      quantized->loadModel(request.output + ".bin");
      fits = quantized->quantizeToSize(request, maxBytes);
      size = quantized->modelFileSize();
    });
  });
  if (fits) {
    engine = std::move(quantized);
    model_loaded = true;
  }
  return Rcpp::List::create(Rcpp::Named("fits") = fits,
                            Rcpp::Named("cutoff") = static_cast<double>(request.cutoff),
                            Rcpp::Named("size") = static_cast<double>(size));
}

double completedCalls() { return completedWrites; }

bool takeInterrupt() { return takePendingInterrupt(); }

Rcpp::NumericVector velmorar::get_word_counts() {
  return translateInterrupt([&] {
    requireLoaded();
    const std::vector<int64_t> counts =
        engine->getDictionary()->getCounts(velmora::entry_type::word);
    Rcpp::NumericVector result = zeroVector(static_cast<R_xlen_t>(counts.size()));
    std::copy(counts.begin(), counts.end(), result.begin());
    return result;
  });
}

std::string specialFileProblem(std::string path) {
  try {
    velmora::utils::requireRegularFile(path);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

void probeSaveTarget(std::string filename) {
  velmora::probeWritable(filename, " cannot be opened for saving!");
}

Rcpp::List velmorar::explain_packed(Rcpp::RawVector bytes, Rcpp::NumericVector ends,
                                    Rcpp::IntegerVector labels, int k, bool by_word, bool normalize,
                                    int threads) {
  return translateInterrupt([&] {
    requireLoaded();
    requireThreads(threads);
    if (engine->getArgs().model != velmora::model_name::sup) {
      Rcpp::stop("Only a classifier's predictions can be explained.");
    }
    const int32_t nlabels = engine->getDictionary()->nlabels();
    std::vector<int32_t> chosen;
    for (R_xlen_t i = 0; i < labels.size(); i++) {
      if (labels[i] == NA_INTEGER || labels[i] < 1 || labels[i] > nlabels) {
        Rcpp::stop("Labels are numbered from 1 to the number of labels.");
      }
      chosen.push_back(labels[i] - 1);
    }
    if (chosen.empty()) {
      requirePositiveK(k);
    }
    const std::vector<velmora::Explanation> explained = velmora::explainBatch(
        *engine, packedViews(bytes, ends), chosen, chosen.empty() ? k : 1, by_word, threads);
    // A text without an explanation (no bytes, or no row under k) keeps one line per label
    // asked for, or a single line without a label, all of it NA.
    R_xlen_t total = 0;
    for (const velmora::Explanation& e : explained) {
      const size_t lines = e.labels.size() * e.rows.size();
      total += static_cast<R_xlen_t>(lines > 0 ? lines : std::max<size_t>(chosen.size(), 1));
    }
    Rcpp::IntegerVector text(allocateProtected(INTSXP, total));
    Rcpp::IntegerVector label(allocateProtected(INTSXP, total));
    Rcpp::CharacterVector token(allocateProtected(STRSXP, total));
    Rcpp::IntegerVector kind(allocateProtected(INTSXP, total));
    Rcpp::IntegerVector row(allocateProtected(INTSXP, total));
    Rcpp::NumericVector contribution(allocateProtected(REALSXP, total));
    Rcpp::NumericVector score(allocateProtected(REALSXP, total));
    Rcpp::NumericVector probability(allocateProtected(REALSXP, total));
    R_xlen_t at = 0;
    for (size_t i = 0; i < explained.size(); i++) {
      const velmora::Explanation& e = explained[i];
      const size_t rowCount = e.rows.size();
      if (e.labels.size() * rowCount == 0) {
        const size_t lines = std::max<size_t>(chosen.size(), 1);
        for (size_t l = 0; l < lines; l++, at++) {
          text[at] = static_cast<int>(i) + 1;
          label[at] = chosen.empty() ? NA_INTEGER : chosen[l] + 1;
          SET_STRING_ELT(token, at, NA_STRING);
          kind[at] = NA_INTEGER;
          row[at] = NA_INTEGER;
          contribution[at] = NA_REAL;
          score[at] = NA_REAL;
          probability[at] = NA_REAL;
        }
        continue;
      }
      // The strings of a text are made once and shared by the lines of all its labels; R
      // makes them under unwind protection, so that a failure cannot jump over this frame.
      const R_xlen_t first = at;
      Rcpp::unwindProtect([&] {
        for (size_t r = 0; r < rowCount; r++) {
          const velmora::ExplainedRow& source = e.rows[r];
          SET_STRING_ELT(token, first + static_cast<R_xlen_t>(r),
                         Rf_mkCharLenCE(e.texts.data() + source.textBegin,
                                        static_cast<int>(source.textSize), CE_UTF8));
        }
        return R_NilValue;
      });
      for (size_t l = 0; l < e.labels.size(); l++) {
        double p = e.probabilities[l];
        if (normalize && e.probabilityTotal != 0) {
          p /= e.probabilityTotal;
        }
        for (size_t r = 0; r < rowCount; r++, at++) {
          const velmora::ExplainedRow& source = e.rows[r];
          text[at] = static_cast<int>(i) + 1;
          label[at] = e.labels[l] + 1;
          if (l > 0) {
            SET_STRING_ELT(token, at, STRING_ELT(token, first + static_cast<R_xlen_t>(r)));
          }
          kind[at] = static_cast<int>(source.kind) + 1;
          row[at] = source.row >= 0 ? source.row + 1 : NA_INTEGER;
          contribution[at] = e.contributions[l * rowCount + r];
          score[at] = e.scores[l];
          probability[at] = p;
        }
      }
    }
    return Rcpp::List::create(Rcpp::Named("text") = text, Rcpp::Named("label") = label,
                              Rcpp::Named("token") = token, Rcpp::Named("kind") = kind,
                              Rcpp::Named("row") = row, Rcpp::Named("contribution") = contribution,
                              Rcpp::Named("score") = score,
                              Rcpp::Named("probability") = probability);
  });
}

Rcpp::List velmorar::get_label_features(Rcpp::IntegerVector labels, int top, int threads) {
  return translateInterrupt([&] {
    requireLoaded();
    requireThreads(threads);
    if (engine->getArgs().model != velmora::model_name::sup) {
      Rcpp::stop("Only a classifier's labels have features.");
    }
    const std::shared_ptr<const velmora::Dictionary> dict = engine->getDictionary();
    std::vector<int32_t> chosen;
    for (R_xlen_t i = 0; i < labels.size(); i++) {
      if (labels[i] == NA_INTEGER || labels[i] < 1 || labels[i] > dict->nlabels()) {
        Rcpp::stop("Labels are numbered from 1 to the number of labels.");
      }
      chosen.push_back(labels[i] - 1);
    }
    if (top == NA_INTEGER) {
      Rcpp::stop("top needs to be a number.");
    }
    const std::vector<velmora::LabelFeatures> found =
        velmora::labelFeaturesBatch(*engine, chosen, top, threads);
    R_xlen_t total = 0;
    for (const velmora::LabelFeatures& f : found) {
      total += static_cast<R_xlen_t>(f.words.size());
    }
    Rcpp::IntegerVector label(allocateProtected(INTSXP, total));
    Rcpp::IntegerVector rank(allocateProtected(INTSXP, total));
    Rcpp::CharacterVector word(allocateProtected(STRSXP, total));
    Rcpp::NumericVector weight(allocateProtected(REALSXP, total));
    R_xlen_t at = 0;
    for (size_t l = 0; l < found.size(); l++) {
      for (size_t j = 0; j < found[l].words.size(); j++, at++) {
        label[at] = chosen[l] + 1;
        rank[at] = static_cast<int>(j) + 1;
        word[at] = dict->getWord(found[l].words[j]);
        weight[at] = found[l].weights[j];
      }
    }
    return Rcpp::List::create(Rcpp::Named("label") = label, Rcpp::Named("rank") = rank,
                              Rcpp::Named("word") = word, Rcpp::Named("weight") = weight);
  });
}

double velmorar::memory_size() {
  return translateInterrupt([&] {
    requireLoaded();
    return static_cast<double>(engine->memoryBytes());
  });
}

#include "velmora.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <numeric>
#include <sstream>
#include <system_error>
#include <thread>

#include "binaryio.h"
#include "console.h"
#include "quantmatrix.h"
#include "random.h"
#include "utils.h"

namespace velmora {

namespace {

constexpr int32_t kModelMagic = 793712314;
constexpr int32_t kModelVersion = 12;
constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();
// The tree builder marks nodes it has not built yet with a count of 10^15, so every leaf and
// every sum of leaves has to stay below that.
constexpr int64_t kMaxTreeCount = 1000000000000000LL;
// A tree over n targets has 2n - 1 nodes, counted in 32 bits.
constexpr int64_t kMaxTreeTargets = int64_t{1} << 30;
constexpr int64_t kTestInterruptLines = 1000;
constexpr int32_t kWordVectorInterruptRows = 10000;

const char* const kNeverTrained = "Model never trained";

// Offset of the prune-map size in the dictionary's binary form: after the entry, word and label
// counts (32 bits each) and the token count (64 bits).
constexpr size_t kPruneSizeOffset = 20;

// Keeps the first bytes written to it and refuses everything after them, so a writer that
// produces a long section stops doing real work once the header is captured.
class HeaderCapture : public std::streambuf {
 public:
  HeaderCapture() { setp(buffer_, buffer_ + sizeof(buffer_)); }
  const char* data() const { return buffer_; }
  size_t captured() const { return static_cast<size_t>(pptr() - pbase()); }

 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }

 private:
  char buffer_[kPruneSizeOffset + sizeof(int64_t)] = {};
};

// The prune-map size of a dictionary: the number of bucket rows a pruned vocabulary keeps.
int64_t pruneMapSizeOf(const Dictionary& dict) {
  HeaderCapture capture;
  std::ostream out(&capture);
  dict.save(out);
  int64_t size = -1;
  if (capture.captured() >= kPruneSizeOffset + sizeof(size)) {
    std::copy(capture.data() + kPruneSizeOffset, capture.data() + kPruneSizeOffset + sizeof(size),
              reinterpret_cast<char*>(&size));
  }
  return size;
}

// A file written beside its final name and moved into place only when every byte arrived. A
// failed save therefore never leaves a truncated file under the final name, and never destroys
// the file that was there before.
class SafeOutputFile {
 public:
  SafeOutputFile(const std::string& filename, std::ios_base::openmode mode,
                 const std::string& openFailureSuffix)
      : filename_(filename) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t clock =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 16 && !out_.is_open(); attempt++) {
      const uint64_t stamp = (clock * 0x9E3779B97F4A7C15ull) ^ (counter.fetch_add(1) << 20) ^
                             reinterpret_cast<uintptr_t>(this);
      std::ostringstream name;
      name << filename << ".tmp" << std::hex << (stamp & 0xFFFFFFull);
      std::error_code ec;
      if (std::filesystem::exists(name.str(), ec)) {
        continue;
      }
      temporary_ = name.str();
      out_.open(temporary_, mode | std::ios_base::out | std::ios_base::trunc);
    }
    if (!out_.is_open()) {
      temporary_.clear();
      throw std::invalid_argument(filename + openFailureSuffix);
    }
  }

  SafeOutputFile(const SafeOutputFile&) = delete;
  SafeOutputFile& operator=(const SafeOutputFile&) = delete;

  ~SafeOutputFile() { discard(); }

  std::ofstream& stream() { return out_; }

  // Removes the temporary file; the final name is left as it was.
  void discard() {
    if (out_.is_open()) {
      out_.close();
    }
    if (!temporary_.empty()) {
      std::error_code ec;
      std::filesystem::remove(temporary_, ec);
      temporary_.clear();
    }
  }

  // Checks that everything was written and moves the file into place, keeping the permissions
  // of a file it replaces.
  void commit() {
    out_.flush();
    const bool written = !out_.fail();
    out_.close();
    if (!written || out_.fail()) {
      discard();
      throw std::runtime_error(filename_ +
                               " could not be written completely; it was left as it was.");
    }
    std::error_code ec;
    const std::filesystem::file_status previous = std::filesystem::status(filename_, ec);
    if (!ec && std::filesystem::is_regular_file(previous)) {
      std::filesystem::permissions(temporary_, previous.permissions(), ec);
    }
    ec.clear();
    std::filesystem::rename(temporary_, filename_, ec);
    if (ec) {
      discard();
      throw std::runtime_error(filename_ + " could not be written: " + ec.message() + ".");
    }
    temporary_.clear();
  }

 private:
  std::string filename_;
  std::string temporary_;
  std::ofstream out_;
};

std::invalid_argument wrongFormat(const std::string& name, const std::string& what) {
  return std::invalid_argument(name + " has wrong file format: " + what);
}

// Drops the trailing full stop of a section reader's message so it reads as one clause.
std::string clause(const char* message) {
  std::string text(message);
  if (!text.empty() && text.back() == '.') {
    text.pop_back();
  }
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool knownModel(model_name model) {
  return model == model_name::cbow || model == model_name::sg || model == model_name::sup;
}

bool knownLoss(loss_name loss) {
  return loss == loss_name::hs || loss == loss_name::ns || loss == loss_name::softmax ||
         loss == loss_name::ova;
}

// Values that would make training divide by zero, loop for ever or index outside the matrices.
void checkTrainingArgs(const Args& a) {
  const std::string problem = a.invalidTrainingValue();
  if (!problem.empty()) {
    throw std::invalid_argument("Invalid argument: " + problem + ".");
  }
}

// Feature ids and matrix rows are 32-bit: words and buckets together must fit.
void checkInputRows(int64_t nwords, int64_t bucket) {
  if (nwords + bucket > kMaxRows) {
    throw std::invalid_argument("The input matrix would need " + std::to_string(nwords + bucket) +
                                " rows (words plus buckets); at most " + std::to_string(kMaxRows) +
                                " are supported.");
  }
}

bool compareNeighbours(const std::pair<real, std::string>& l,
                       const std::pair<real, std::string>& r) {
  return l.first > r.first;
}

}  // namespace

Velmora::Velmora()
    : args(std::make_shared<Args>()),
      tokenCount(0),
      averageLoss(0.0f),
      startTime(),
      quant(false),
      version(kModelVersion),
      trainErrorSet(false),
      workersRunning(0) {}

// ---------------------------------------------------------------------------------------------
// Training

void Velmora::recordError(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(trainErrorMutex);
  trainError = std::move(error);
  trainErrorSet.store(true);
}

bool Velmora::hasError() const { return trainErrorSet.load(); }

void Velmora::setMonitorHook(std::function<void()> hook) { monitorHook = std::move(hook); }

void Velmora::train(const Args& request) {
  args = std::make_shared<Args>(request);
  dict = std::make_shared<Dictionary>(args);
  // The previous model's cache belongs to another vocabulary.
  wordVectors.reset();
  try {
    if (args->input == "-") {
      throw std::invalid_argument("Cannot use stdin for training!");
    }
    checkTrainingArgs(*args);
    std::ifstream ifs(args->input);
    if (!ifs.is_open()) {
      throw std::invalid_argument(args->input + " cannot be opened for training!");
    }
    dict->readFromFile(ifs);
    ifs.close();
    if (args->model == model_name::sup && dict->nlabels() == 0) {
      throw std::invalid_argument(args->input + " contains no labels with the prefix " +
                                  args->label + ".");
    }
    if (!knownLoss(args->loss)) {
      throw std::runtime_error("Unknown loss");
    }
    if (!args->pretrainedVectors.empty()) {
      inputMatrix = getInputMatrixFromFile(args->pretrainedVectors);
    } else {
      inputMatrix = createRandomMatrix();
    }
    outputMatrix = createTrainOutputMatrix();
    quant = false;
    auto loss = createLoss(outputMatrix);
    const bool normalizeGradient = args->model == model_name::sup;
    model = std::make_shared<Model>(inputMatrix, outputMatrix, loss, normalizeGradient);
  } catch (...) {
    // Matrices of an earlier model do not fit the new dictionary: the engine reads as never
    // trained rather than answering from a mixture.
    inputMatrix.reset();
    outputMatrix.reset();
    model.reset();
    quant = false;
    throw;
  }
  startThreads();
}

void Velmora::abort() { recordError(std::make_exception_ptr(AbortError())); }

bool Velmora::keepTraining(int64_t ntokens) const {
  return tokenCount.load() < static_cast<int64_t>(args->epoch) * ntokens && !hasError();
}

void Velmora::startThreads() {
  if (!dict || !inputMatrix || !outputMatrix || !model) {
    throw std::runtime_error(kNeverTrained);
  }
  startTime = std::chrono::steady_clock::now();
  tokenCount.store(0);
  averageLoss.store(-1.0f);
  {
    std::lock_guard<std::mutex> lock(trainErrorMutex);
    trainError = nullptr;
    trainErrorSet.store(false);
  }

  std::vector<std::thread> threads;
  auto stopAndJoin = [&]() {
    recordError(std::make_exception_ptr(AbortError()));
    for (auto& t : threads) {
      t.join();
    }
    std::lock_guard<std::mutex> lock(trainErrorMutex);
    trainError = nullptr;
    trainErrorSet.store(false);
  };

  const int32_t threadCount = args->thread;
  {
    std::lock_guard<std::mutex> lock(workersMutex);
    workersRunning = threadCount;
  }
  try {
    threads.reserve(static_cast<size_t>(std::max(threadCount, 0)));
    for (int32_t i = 0; i < threadCount; i++) {
      threads.emplace_back([this, i]() { trainThread(i); });
    }
  } catch (const std::exception& e) {
    stopAndJoin();
    throw std::runtime_error("Cannot start " + std::to_string(threadCount) +
                             " training threads: " + e.what());
  }

  const int64_t ntokens = dict->ntokens();
  try {
    while (keepTraining(ntokens)) {
      std::unique_lock<std::mutex> lock(workersMutex);
      if (workersDone.wait_for(lock, std::chrono::milliseconds(100),
                               [this]() { return workersRunning == 0; })) {
        break;
      }
      lock.unlock();
      if (interruptRequested()) {
        recordError(std::make_exception_ptr(UserInterrupt()));
      }
      if (averageLoss.load() >= 0 && args->verbose > 1) {
        const real progress = static_cast<real>(tokenCount.load()) /
                              static_cast<real>(static_cast<int64_t>(args->epoch) * ntokens);
        Rcout << "\r";
        printInfo(progress, averageLoss.load(), Rcout);
      }
      if (monitorHook) {
        monitorHook();
      }
    }
  } catch (...) {
    // The workers must never outlive this call, whatever the monitor ran into.
    recordError(std::make_exception_ptr(AbortError()));
    for (auto& t : threads) {
      t.join();
    }
    throw;
  }
  for (auto& t : threads) {
    t.join();
  }

  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(trainErrorMutex);
    error = trainError;
    trainError = nullptr;
    trainErrorSet.store(false);
  }
  if (error) {
    std::rethrow_exception(error);
  }
  if (args->verbose > 0) {
    Rcout << "\r";
    printInfo(1.0f, averageLoss.load(), Rcout);
    Rcout << std::endl;
  }
}

void Velmora::trainThread(int32_t threadId) {
  struct Finished {
    Velmora& engine;
    ~Finished() {
      std::lock_guard<std::mutex> lock(engine.workersMutex);
      if (--engine.workersRunning == 0) {
        engine.workersDone.notify_all();
      }
    }
  } finished{*this};
  try {
    std::ifstream ifs(args->input);
    if (!ifs.is_open()) {
      throw std::invalid_argument(args->input + " cannot be opened for training!");
    }
    utils::seek(ifs, static_cast<int64_t>(threadId) * utils::size(ifs) / args->thread);

    // Seeds wrap like the unsigned value the generator takes.
    const int32_t seed =
        static_cast<int32_t>(static_cast<uint32_t>(threadId) + static_cast<uint32_t>(args->seed));
    Model::State state(args->dim, static_cast<int32_t>(outputMatrix->size(0)), seed);

    const int64_t ntokens = dict->ntokens();
    const int64_t budget = static_cast<int64_t>(args->epoch) * ntokens;
    int64_t localTokens = 0;
    std::vector<int32_t> line;
    std::vector<int32_t> labels;
    try {
      while (keepTraining(ntokens)) {
        const real progress = static_cast<real>(tokenCount.load()) / static_cast<real>(budget);
        const real lr = static_cast<real>(args->lr * (1.0 - progress));
        if (args->model == model_name::sup) {
          localTokens += dict->getLine(ifs, line, labels);
          supervised(state, lr, line, labels);
        } else if (args->model == model_name::cbow) {
          localTokens += dict->getLine(ifs, line, state.rng);
          cbow(state, lr, line);
        } else if (args->model == model_name::sg) {
          localTokens += dict->getLine(ifs, line, state.rng);
          skipgram(state, lr, line);
        }
        if (localTokens > args->lrUpdateRate) {
          tokenCount.fetch_add(localTokens);
          localTokens = 0;
          if (threadId == 0 && args->verbose > 1) {
            averageLoss.store(state.getLoss());
          }
        }
      }
    } catch (...) {
      recordError(std::current_exception());
    }
    if (threadId == 0) {
      averageLoss.store(state.getLoss());
    }
  } catch (...) {
    recordError(std::current_exception());
  }
}

void Velmora::supervised(Model::State& state, real lr, const std::vector<int32_t>& line,
                         const std::vector<int32_t>& labels) {
  if (labels.empty() || line.empty()) {
    return;
  }
  if (args->loss == loss_name::ova) {
    model->update(line, labels, -1, lr, state);
  } else {
    const int32_t i = uniformInt(state.rng, 0, static_cast<int32_t>(labels.size()) - 1);
    model->update(line, labels, i, lr, state);
  }
}

void Velmora::cbow(Model::State& state, real lr, const std::vector<int32_t>& line) {
  // One context list per thread, reused for every position of every line.
  thread_local std::vector<int32_t> bow;
  const int32_t size = static_cast<int32_t>(line.size());
  for (int32_t w = 0; w < size; w++) {
    const int32_t boundary = uniformInt(state.rng, 1, args->ws);
    bow.clear();
    for (int32_t c = -boundary; c <= boundary; c++) {
      if (c != 0 && w + c >= 0 && w + c < size) {
        const std::vector<int32_t>& ngrams = dict->getSubwords(line[w + c]);
        bow.insert(bow.end(), ngrams.cbegin(), ngrams.cend());
      }
    }
    model->update(bow, line, w, lr, state);
  }
}

void Velmora::skipgram(Model::State& state, real lr, const std::vector<int32_t>& line) {
  const int32_t size = static_cast<int32_t>(line.size());
  for (int32_t w = 0; w < size; w++) {
    const int32_t boundary = uniformInt(state.rng, 1, args->ws);
    const std::vector<int32_t>& ngrams = dict->getSubwords(line[w]);
    for (int32_t c = -boundary; c <= boundary; c++) {
      if (c != 0 && w + c >= 0 && w + c < size) {
        model->update(ngrams, line, w + c, lr, state);
      }
    }
  }
}

void Velmora::printInfo(real progress, real loss, std::ostream& out) {
  const auto now = std::chrono::steady_clock::now();
  const double t = utils::getDuration(startTime, now);
  const double lrNow = args->lr * (1.0 - progress);
  real shown = progress;
  int64_t eta = 2592000;  // 30 days
  int64_t wordsPerSec = 0;
  if (progress > 0 && t >= 0) {
    shown = progress * 100;
    eta = static_cast<int64_t>(t * static_cast<double>(100 - shown) / static_cast<double>(shown));
    // A clock that has not moved yet gives no rate rather than an infinite one.
    if (t > 0) {
      wordsPerSec = static_cast<int64_t>(static_cast<double>(tokenCount.load()) / t /
                                         static_cast<double>(args->thread));
    }
  }
  out << std::fixed;
  out << "Progress: " << std::setprecision(1) << std::setw(5) << shown << "%";
  out << " words/sec/thread: " << std::setw(7) << wordsPerSec;
  out << " lr: " << std::setw(9) << std::setprecision(6) << lrNow;
  out << " avg.loss: " << std::setw(9) << std::setprecision(6) << loss;
  out << " ETA: " << utils::ClockPrint(static_cast<int32_t>(eta));
  out << std::flush;
}

std::shared_ptr<Matrix> Velmora::createRandomMatrix() const {
  checkInputRows(dict->nwords(), args->bucket);
  auto input = std::make_shared<DenseMatrix>(dict->nwords() + args->bucket, args->dim);
  input->uniform(static_cast<real>(1.0 / args->dim), static_cast<unsigned int>(args->thread),
                 args->seed);
  return input;
}

std::shared_ptr<Matrix> Velmora::createTrainOutputMatrix() const {
  const int64_t m = args->model == model_name::sup ? dict->nlabels() : dict->nwords();
  return std::make_shared<DenseMatrix>(m, args->dim);
}

std::vector<int64_t> Velmora::getTargetCounts() const {
  if (args->model == model_name::sup) {
    return dict->getCounts(entry_type::label);
  }
  return dict->getCounts(entry_type::word);
}

std::shared_ptr<Loss> Velmora::createLoss(std::shared_ptr<Matrix>& output) {
  switch (args->loss) {
    case loss_name::hs:
      return std::make_shared<HierarchicalSoftmaxLoss>(output, getTargetCounts());
    case loss_name::ns:
      return std::make_shared<NegativeSamplingLoss>(output, args->neg, getTargetCounts());
    case loss_name::softmax:
      return std::make_shared<SoftmaxLoss>(output);
    case loss_name::ova:
      return std::make_shared<OneVsAllLoss>(output);
  }
  throw std::runtime_error("Unknown loss");
}

// ---------------------------------------------------------------------------------------------
// Model file

void Velmora::signModel(std::ostream& out) {
  binaryio::writeValue(out, kModelMagic);
  binaryio::writeValue(out, kModelVersion);
}

bool Velmora::checkModel(std::istream& in) {
  int32_t magic = 0;
  if (!binaryio::readValue(in, magic) || magic != kModelMagic) {
    return false;
  }
  int32_t fileVersion = 0;
  if (!binaryio::readValue(in, fileVersion)) {
    return false;
  }
  version = fileVersion;
  return fileVersion <= kModelVersion;
}

void Velmora::saveModel(const std::string& filename) {
  SafeOutputFile file(filename, std::ios_base::binary, " cannot be opened for saving!");
  if (!inputMatrix || !outputMatrix || !dict) {
    throw std::runtime_error(kNeverTrained);
  }
  std::ofstream& out = file.stream();
  signModel(out);
  args->save(out);
  dict->save(out);
  binaryio::writeValue(out, static_cast<uint8_t>(quant ? 1 : 0));
  inputMatrix->save(out);
  binaryio::writeValue(out, static_cast<uint8_t>(args->qout ? 1 : 0));
  outputMatrix->save(out);
  file.commit();
}

void Velmora::loadModel(const std::string& filename) {
  std::ifstream ifs(filename, std::ios_base::in | std::ios_base::binary);
  if (!ifs.is_open()) {
    throw std::invalid_argument(filename + " cannot be opened for loading!");
  }
  const int32_t previousVersion = version;
  try {
    if (!checkModel(ifs)) {
      throw std::invalid_argument(filename + " has wrong file format!");
    }
    loadSections(ifs, filename);
  } catch (...) {
    version = previousVersion;
    throw;
  }
}

void Velmora::loadModel(std::istream& in) { loadSections(in, "The model stream"); }

void Velmora::loadSections(std::istream& in, const std::string& name) {
  // Everything is read into locals and checked before the engine changes, so a damaged file
  // leaves the engine as it was.
  auto newArgs = std::make_shared<Args>();
  newArgs->load(in);
  if (!in) {
    throw wrongFormat(name, "the argument section is truncated");
  }
  if (version == 11 && newArgs->model == model_name::sup) {
    // Supervised models of that version were trained without character n-grams.
    newArgs->maxn = 0;
  }
  if (!knownModel(newArgs->model)) {
    throw wrongFormat(name,
                      "unknown model kind " + std::to_string(static_cast<int>(newArgs->model)));
  }
  if (!knownLoss(newArgs->loss)) {
    throw std::runtime_error("Unknown loss");
  }
  if (newArgs->dim < 1) {
    throw wrongFormat(name, "dimension " + std::to_string(newArgs->dim) + " is below 1");
  }
  if (newArgs->bucket < 0) {
    throw wrongFormat(name, "negative bucket count");
  }
  if (newArgs->maxn > Args::kMaxCharNgramLength) {
    throw wrongFormat(name, "character n-grams of up to " + std::to_string(newArgs->maxn) +
                                " characters (at most " +
                                std::to_string(Args::kMaxCharNgramLength) + " are supported)");
  }
  if (newArgs->wordNgrams > Args::kMaxWordNgramLength) {
    throw wrongFormat(name, "word n-grams of up to " + std::to_string(newArgs->wordNgrams) +
                                " words (at most " + std::to_string(Args::kMaxWordNgramLength) +
                                " are supported)");
  }
  if (newArgs->bucket == 0 && (newArgs->maxn > 0 || newArgs->wordNgrams > 1)) {
    throw wrongFormat(name, "n-grams are enabled but there are no buckets");
  }

  std::shared_ptr<Dictionary> newDict;
  try {
    newDict = std::make_shared<Dictionary>(newArgs, in);
  } catch (const std::invalid_argument& e) {
    throw wrongFormat(name, clause(e.what()));
  }
  const int64_t nwords = newDict->nwords();
  const int64_t nlabels = newDict->nlabels();
  if (nwords + nlabels == 0) {
    throw wrongFormat(name, "the dictionary has no entries");
  }
  if (nwords + newArgs->bucket > kMaxRows) {
    throw wrongFormat(name, "too many words and buckets");
  }

  uint8_t inputFlag = 0;
  if (!binaryio::readValue(in, inputFlag)) {
    throw wrongFormat(name, "the file ends before the input matrix");
  }
  const bool newQuant = inputFlag != 0;
  std::shared_ptr<Matrix> newInput;
  if (newQuant) {
    newInput = std::make_shared<QuantMatrix>();
  } else {
    newInput = std::make_shared<DenseMatrix>();
  }
  try {
    newInput->load(in);
  } catch (const std::invalid_argument& e) {
    throw wrongFormat(name, "input matrix: " + clause(e.what()));
  }
  if (!newQuant && newDict->isPruned()) {
    throw std::invalid_argument(
        "Invalid model file.\n"
        "Please download the updated model from the project's web site.\n"
        "See the entry about pruned models in the project's issue tracker for more "
        "information.\n");
  }
  // Rows every feature id of the dictionary can reach: the words, then either all buckets or,
  // after pruning, the buckets that were kept.
  const int64_t featureRows =
      nwords +
      (newDict->isPruned() ? pruneMapSizeOf(*newDict) : static_cast<int64_t>(newArgs->bucket));
  if (newInput->size(1) != newArgs->dim) {
    throw wrongFormat(name, "the input matrix has " + std::to_string(newInput->size(1)) +
                                " columns but the dimension is " + std::to_string(newArgs->dim));
  }
  if (newInput->size(0) < featureRows || newInput->size(0) > kMaxRows) {
    throw wrongFormat(name, "the input matrix has " + std::to_string(newInput->size(0)) +
                                " rows for " + std::to_string(featureRows) + " features");
  }

  uint8_t outputFlag = 0;
  if (!binaryio::readValue(in, outputFlag)) {
    throw wrongFormat(name, "the file ends before the output matrix");
  }
  newArgs->qout = outputFlag != 0;
  std::shared_ptr<Matrix> newOutput;
  if (newQuant && newArgs->qout) {
    newOutput = std::make_shared<QuantMatrix>();
  } else {
    newOutput = std::make_shared<DenseMatrix>();
  }
  try {
    newOutput->load(in);
  } catch (const std::invalid_argument& e) {
    throw wrongFormat(name, "output matrix: " + clause(e.what()));
  }
  const int64_t targets = newArgs->model == model_name::sup ? nlabels : nwords;
  if (newOutput->size(1) != newArgs->dim) {
    throw wrongFormat(name, "the output matrix has " + std::to_string(newOutput->size(1)) +
                                " columns but the dimension is " + std::to_string(newArgs->dim));
  }
  if (newOutput->size(0) < targets || newOutput->size(0) > kMaxRows) {
    throw wrongFormat(name, "the output matrix has " + std::to_string(newOutput->size(0)) +
                                " rows for " + std::to_string(targets) + " targets");
  }
  if (newArgs->loss == loss_name::hs) {
    // Counts written by training are positive and sorted, which keeps the tree shallow; other
    // counts could build a degenerate tree of quadratic size or overrun the builder.
    const std::vector<int64_t> counts = newDict->getCounts(
        newArgs->model == model_name::sup ? entry_type::label : entry_type::word);
    if (counts.empty() || static_cast<int64_t>(counts.size()) > kMaxTreeTargets) {
      throw wrongFormat(name, "no hierarchical softmax tree can be built over " +
                                  std::to_string(counts.size()) + " targets");
    }
    int64_t total = 0;
    for (size_t i = 0; i < counts.size(); i++) {
      if (counts[i] < 1 || counts[i] >= kMaxTreeCount - total ||
          (i > 0 && counts[i] > counts[i - 1])) {
        throw wrongFormat(name, "target counts unfit for a hierarchical softmax tree");
      }
      total += counts[i];
    }
  }

  // Commit. Only the loss and the model are left to build; should that fail, the previous
  // contents come back (the previous loss refers to the output slot, which is restored too).
  auto oldArgs = std::move(args);
  auto oldDict = std::move(dict);
  auto oldInput = std::move(inputMatrix);
  auto oldOutput = std::move(outputMatrix);
  args = newArgs;
  dict = newDict;
  inputMatrix = newInput;
  outputMatrix = newOutput;
  try {
    auto loss = createLoss(outputMatrix);
    auto newModel =
        std::make_shared<Model>(inputMatrix, outputMatrix, loss, args->model == model_name::sup);
    model = std::move(newModel);
  } catch (...) {
    args = std::move(oldArgs);
    dict = std::move(oldDict);
    inputMatrix = std::move(oldInput);
    outputMatrix = std::move(oldOutput);
    throw;
  }
  quant = newQuant;
  // The cache was computed from the previous model's vocabulary and rows.
  wordVectors.reset();
}

// ---------------------------------------------------------------------------------------------
// Vector files and pretrained vectors

void Velmora::saveVectors(const std::string& filename) {
  if (!inputMatrix || !outputMatrix || !dict) {
    throw std::runtime_error(kNeverTrained);
  }
  SafeOutputFile file(filename, std::ios_base::out, " cannot be opened for saving vectors!");
  std::ofstream& out = file.stream();
  out << dict->nwords() << " " << args->dim << std::endl;
  Vector vec(args->dim);
  for (int32_t i = 0; i < dict->nwords(); i++) {
    const std::string word = dict->getWord(i);
    getWordVector(vec, word);
    out << word << " " << vec << "\n";
  }
  file.commit();
}

void Velmora::saveOutput(const std::string& filename) {
  SafeOutputFile file(filename, std::ios_base::out, " cannot be opened for saving vectors!");
  if (quant) {
    throw std::invalid_argument("Option -saveOutput is not supported for quantized models.");
  }
  if (!inputMatrix || !outputMatrix || !dict) {
    throw std::runtime_error(kNeverTrained);
  }
  std::ofstream& out = file.stream();
  const bool supervisedModel = args->model == model_name::sup;
  const int32_t n = supervisedModel ? dict->nlabels() : dict->nwords();
  out << n << " " << args->dim << std::endl;
  Vector vec(args->dim);
  for (int32_t i = 0; i < n; i++) {
    const std::string word = supervisedModel ? dict->getLabel(i) : dict->getWord(i);
    vec.zero();
    vec.addRow(*outputMatrix, i);
    out << word << " " << vec << "\n";
  }
  file.commit();
}

std::shared_ptr<Matrix> Velmora::getInputMatrixFromFile(const std::string& filename) {
  std::ifstream in(filename);
  if (!in.is_open()) {
    throw std::invalid_argument(filename + " cannot be opened for loading!");
  }
  int64_t n = 0;
  int64_t dim = 0;
  if (!(in >> n >> dim)) {
    throw wrongFormat(filename,
                      "the first line must hold the number of vectors and their "
                      "dimension");
  }
  if (dim != args->dim) {
    throw std::invalid_argument("Dimension of pretrained vectors (" + std::to_string(dim) +
                                ") does not match dimension (" + std::to_string(args->dim) + ")!");
  }
  if (n < 0) {
    throw wrongFormat(filename, "negative number of vectors");
  }

  // Storage grows with the vectors actually read, never with the count the header announces.
  std::vector<std::string> words;
  std::vector<real> values;
  std::string word;
  for (int64_t i = 0; i < n; i++) {
    if (!(in >> word)) {
      throw wrongFormat(filename, "the file ends before vector " + std::to_string(i + 1) + " of " +
                                      std::to_string(n));
    }
    for (int64_t j = 0; j < dim; j++) {
      real value = 0.0f;
      if (!(in >> value)) {
        throw wrongFormat(filename, "value " + std::to_string(j + 1) + " of vector " +
                                        std::to_string(i + 1) + " (" + word +
                                        ") is missing or not a number");
      }
      values.push_back(value);
    }
    dict->add(word);
    words.push_back(word);
  }
  in.close();

  dict->threshold(1, 0);
  dict->init();
  auto input = std::static_pointer_cast<DenseMatrix>(createRandomMatrix());
  for (size_t i = 0; i < words.size(); i++) {
    const int32_t id = dict->getId(words[i]);
    if (id < 0 || id >= dict->nwords()) {
      continue;
    }
    std::copy(values.begin() + static_cast<int64_t>(i) * dim,
              values.begin() + static_cast<int64_t>(i + 1) * dim,
              input->data() + static_cast<int64_t>(id) * dim);
  }
  return input;
}

// ---------------------------------------------------------------------------------------------
// Inference and vector queries

void Velmora::requireModel() const {
  if (!dict || !inputMatrix || !outputMatrix || !model) {
    throw std::runtime_error(kNeverTrained);
  }
}

void Velmora::predict(int32_t k, const std::vector<int32_t>& words, Predictions& predictions,
                      real threshold) const {
  if (words.empty()) {
    return;
  }
  requireModel();
  Model::State state(args->dim, dict->nlabels(), 0);
  if (args->model != model_name::sup) {
    throw std::invalid_argument("Model needs to be supervised for prediction!");
  }
  model->predict(words, k, threshold, predictions, state);
}

bool Velmora::predictLine(std::istream& in, std::vector<std::pair<real, std::string>>& predictions,
                          int32_t k, real threshold) const {
  predictions.clear();
  if (in.peek() == EOF) {
    return false;
  }
  requireModel();
  std::vector<int32_t> words;
  std::vector<int32_t> labels;
  dict->getLine(in, words, labels);
  Predictions scored;
  predict(k, words, scored, threshold);
  predictions.reserve(scored.size());
  for (const auto& p : scored) {
    predictions.push_back(std::make_pair(std::exp(p.first), dict->getLabel(p.second)));
  }
  return true;
}

void Velmora::test(std::istream& in, int32_t k, real threshold, Meter& meter) const {
  requireModel();
  in.clear();
  in.seekg(0, std::ios_base::beg);
  std::vector<int32_t> line;
  std::vector<int32_t> labels;
  Predictions predictions;
  int64_t lines = 0;
  while (in.peek() != EOF) {
    if (++lines % kTestInterruptLines == 0) {
      checkInterrupt();
    }
    dict->getLine(in, line, labels);
    if (!labels.empty() && !line.empty()) {
      predictions.clear();
      predict(k, line, predictions, threshold);
      meter.log(labels, predictions);
    }
  }
}

std::tuple<int64_t, double, double> Velmora::test(std::istream& in, int32_t k, real threshold) {
  Meter meter;
  test(in, k, threshold, meter);
  return std::tuple<int64_t, double, double>(static_cast<int64_t>(meter.getLoggedExamples()),
                                             meter.precision(), meter.recall());
}

void Velmora::getWordVector(Vector& vec, const std::string& word) const {
  requireModel();
  const std::vector<int32_t> ngrams = dict->getSubwords(word);
  vec.zero();
  for (int32_t id : ngrams) {
    addInputVector(vec, id);
  }
  if (!ngrams.empty()) {
    vec.mul(1.0f / static_cast<real>(ngrams.size()));
  }
}

void Velmora::getSubwordVector(Vector& vec, const std::string& subword) const {
  vec.zero();
  const int32_t id = getSubwordId(subword);
  if (id >= 0) {
    addInputVector(vec, id);
  }
}

int32_t Velmora::getSubwordId(const std::string& subword) const {
  requireModel();
  if (args->bucket <= 0) {
    return -1;
  }
  const uint32_t h = dict->hash(subword) % static_cast<uint32_t>(args->bucket);
  // The dictionary maps the bucket to its row, which after pruning may be none at all.
  std::vector<int32_t> row;
  dict->pushHash(row, static_cast<int32_t>(h));
  return row.empty() ? -1 : row[0];
}

std::vector<std::pair<std::string, Vector>> Velmora::getNgramVectors(
    const std::string& word) const {
  requireModel();
  std::vector<std::pair<std::string, Vector>> result;
  std::vector<int32_t> ngrams;
  std::vector<std::string> substrings;
  dict->getSubwords(word, ngrams, substrings);
  for (size_t i = 0; i < ngrams.size(); i++) {
    Vector vec(args->dim);
    if (ngrams[i] >= 0) {
      addInputVector(vec, ngrams[i]);
    }
    result.push_back(std::make_pair(substrings[i], std::move(vec)));
  }
  return result;
}

void Velmora::getSentenceVector(std::istream& in, Vector& svec) {
  requireModel();
  svec.zero();
  if (args->model == model_name::sup) {
    std::vector<int32_t> line;
    std::vector<int32_t> labels;
    dict->getLine(in, line, labels);
    for (int32_t id : line) {
      addInputVector(svec, id);
    }
    if (!line.empty()) {
      svec.mul(1.0f / static_cast<real>(line.size()));
    }
    return;
  }
  std::string sentence;
  std::getline(in, sentence);
  std::istringstream iss(sentence);
  std::string word;
  Vector vec(args->dim);
  int32_t count = 0;
  while (iss >> word) {
    getWordVector(vec, word);
    const real norm = vec.norm();
    if (norm > 0) {
      vec.mul(1.0f / norm);
      svec.addVector(vec);
      count++;
    }
  }
  if (count > 0) {
    svec.mul(1.0f / static_cast<real>(count));
  }
}

void Velmora::precomputeWordVectors(DenseMatrix& wordVectorMatrix) {
  requireModel();
  if (wordVectorMatrix.rows() != dict->nwords() || wordVectorMatrix.cols() != args->dim) {
    throw std::invalid_argument("The word-vector matrix must have one row per word and " +
                                std::to_string(args->dim) + " columns.");
  }
  Vector vec(args->dim);
  wordVectorMatrix.zero();
  for (int32_t i = 0; i < dict->nwords(); i++) {
    if (i % kWordVectorInterruptRows == kWordVectorInterruptRows - 1) {
      checkInterrupt();
    }
    getWordVector(vec, dict->getWord(i));
    const real norm = vec.norm();
    if (norm > 0) {
      wordVectorMatrix.addVectorToRow(vec, i, 1.0f / norm);
    }
  }
}

void Velmora::lazyComputeWordVectors() {
  if (!wordVectors) {
    requireModel();
    // Built aside, so an interrupted build leaves no half-filled cache behind.
    auto vectors = std::make_unique<DenseMatrix>(dict->nwords(), args->dim);
    precomputeWordVectors(*vectors);
    wordVectors = std::move(vectors);
  }
}

std::vector<std::pair<real, std::string>> Velmora::getNN(const DenseMatrix& wordVectorMatrix,
                                                         const Vector& query, int32_t k,
                                                         const std::set<std::string>& banned) {
  requireModel();
  std::vector<std::pair<real, std::string>> heap;
  if (k == 0) {
    return heap;
  }
  if (wordVectorMatrix.rows() < dict->nwords() || wordVectorMatrix.cols() != query.size()) {
    throw std::invalid_argument("The word-vector matrix does not match the vocabulary.");
  }
  real queryNorm = query.norm();
  if (std::abs(queryNorm) < 1e-8) {
    queryNorm = 1;
  }
  const bool limited = k > 0;
  const size_t limit = limited ? static_cast<size_t>(k) : 0;
  if (limited) {
    heap.reserve(std::min(limit, static_cast<size_t>(dict->nwords())) + 1);
  }
  for (int32_t i = 0; i < dict->nwords(); i++) {
    std::string word = dict->getWord(i);
    if (banned.count(word) != 0) {
      continue;
    }
    const real similarity = wordVectorMatrix.dotRow(query, i) / queryNorm;
    if (limited && heap.size() == limit && similarity < heap.front().first) {
      continue;
    }
    heap.push_back(std::make_pair(similarity, std::move(word)));
    std::push_heap(heap.begin(), heap.end(), compareNeighbours);
    if (limited && heap.size() > limit) {
      std::pop_heap(heap.begin(), heap.end(), compareNeighbours);
      heap.pop_back();
    }
  }
  std::sort_heap(heap.begin(), heap.end(), compareNeighbours);
  return heap;
}

std::vector<std::pair<real, std::string>> Velmora::getNN(const std::string& word, int32_t k) {
  requireModel();
  Vector query(args->dim);
  getWordVector(query, word);
  lazyComputeWordVectors();
  return getNN(*wordVectors, query, k, {word});
}

std::vector<std::pair<real, std::string>> Velmora::getAnalogies(int32_t k, const std::string& wordA,
                                                                const std::string& wordB,
                                                                const std::string& wordC) {
  requireModel();
  Vector query(args->dim);
  query.zero();
  Vector buffer(args->dim);
  getWordVector(buffer, wordA);
  query.addVector(buffer, static_cast<real>(1.0 / (buffer.norm() + 1e-8)));
  getWordVector(buffer, wordB);
  query.addVector(buffer, static_cast<real>(-1.0 / (buffer.norm() + 1e-8)));
  getWordVector(buffer, wordC);
  query.addVector(buffer, static_cast<real>(1.0 / (buffer.norm() + 1e-8)));
  lazyComputeWordVectors();
  return getNN(*wordVectors, query, k, {wordA, wordB, wordC});
}

void Velmora::addInputVector(Vector& vec, int32_t ind) const { vec.addRow(*inputMatrix, ind); }

int32_t Velmora::getWordId(const std::string& word) const {
  if (!dict) {
    return -1;
  }
  return dict->getId(word);
}

int32_t Velmora::getDimension() const { return args->dim; }

bool Velmora::isQuant() const { return quant; }

std::shared_ptr<const Dictionary> Velmora::getDictionary() const { return dict; }

Args Velmora::getArgs() const { return *args; }

std::shared_ptr<const DenseMatrix> Velmora::getInputMatrix() const {
  if (quant) {
    throw std::runtime_error("Can't export quantized matrix");
  }
  auto dense = std::dynamic_pointer_cast<const DenseMatrix>(inputMatrix);
  return dense ? dense : std::make_shared<const DenseMatrix>();
}

std::shared_ptr<const DenseMatrix> Velmora::getOutputMatrix() const {
  if (quant && args->qout) {
    throw std::runtime_error("Can't export quantized matrix");
  }
  auto dense = std::dynamic_pointer_cast<const DenseMatrix>(outputMatrix);
  return dense ? dense : std::make_shared<const DenseMatrix>();
}

// ---------------------------------------------------------------------------------------------
// Quantization

namespace {

// Every codebook starts from 256 distinct rows of the matrix, so it needs at least that many.
void requireQuantizableRows(int64_t rows) {
  if (rows < ProductQuantizer::centroidCount) {
    throw std::invalid_argument("Matrix too small for quantization, must have at least " +
                                std::to_string(ProductQuantizer::centroidCount) + " rows");
  }
}

std::shared_ptr<DenseMatrix> copyOf(const DenseMatrix& source) {
  auto copy = std::make_shared<DenseMatrix>(source.rows(), source.cols());
  std::copy(source.data(), source.data() + source.rows() * source.cols(), copy->data());
  return copy;
}

// The retraining workers read the file from evenly spaced offsets and wrap around at its end;
// a file that cannot be read, or that holds no token at all, would leave them waiting for
// tokens for ever.
void checkRetrainingFile(const Dictionary& dict, const std::string& path) {
  std::error_code ec;
  std::ifstream ifs;
  if (!std::filesystem::is_directory(path, ec)) {
    ifs.open(path);
  }
  if (!ifs.is_open()) {
    throw std::invalid_argument(path + " cannot be opened for training!");
  }
  std::string token;
  if (!dict.readWord(ifs, token)) {
    throw std::invalid_argument(path + " holds no words to train on!");
  }
}

}  // namespace

std::vector<int32_t> Velmora::selectEmbeddings(int32_t cutoff) const {
  auto input = std::dynamic_pointer_cast<const DenseMatrix>(inputMatrix);
  if (!input || !dict) {
    throw std::invalid_argument("Rows can only be selected from a dense input matrix.");
  }
  const int64_t rows = input->rows();
  Vector norms(rows);
  input->l2NormRow(norms);
  std::vector<int32_t> idx(static_cast<size_t>(rows));
  std::iota(idx.begin(), idx.end(), 0);
  const int32_t eosid = dict->getId(Dictionary::EOS);
  // A total order (equal norms fall back to the lower id), so every sort algorithm and every
  // platform keeps the same rows in the same order.
  auto before = [&norms, eosid](int32_t a, int32_t b) {
    if (a == b) {
      return false;
    }
    if (a == eosid) {
      return true;
    }
    if (b == eosid) {
      return false;
    }
    if (norms[a] != norms[b]) {
      return norms[a] > norms[b];
    }
    return a < b;
  };
  const size_t keep = static_cast<size_t>(std::min<int64_t>(std::max(cutoff, 0), rows));
  // Only the kept rows need to be in order.
  if (keep < idx.size()) {
    std::nth_element(idx.begin(), idx.begin() + static_cast<int64_t>(keep), idx.end(), before);
    idx.resize(keep);
  }
  std::sort(idx.begin(), idx.end(), before);
  return idx;
}

void Velmora::quantize(const Args& request) {
  // Every precondition is checked before anything changes, so a refused request leaves the
  // engine exactly as it was.
  if (!dict || !inputMatrix || !outputMatrix || !model) {
    throw std::invalid_argument("Model never trained: there is no model to quantize.");
  }
  if (args->model != model_name::sup) {
    throw std::invalid_argument("For now we only support quantization of supervised models");
  }
  const auto denseInput = std::dynamic_pointer_cast<DenseMatrix>(inputMatrix);
  const auto denseOutput = std::dynamic_pointer_cast<DenseMatrix>(outputMatrix);
  if (quant || !denseInput || !denseOutput) {
    throw std::invalid_argument("The model is already quantized.");
  }
  if (request.dsub < 1 || request.dsub > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("Invalid argument: -dsub must be at least 1.");
  }
  const int32_t dsub = static_cast<int32_t>(request.dsub);
  const int64_t rows = denseInput->rows();
  const bool pruning = request.cutoff > 0 && request.cutoff < static_cast<uint64_t>(rows);
  const bool retraining = pruning && request.retrain;
  requireQuantizableRows(pruning ? static_cast<int64_t>(request.cutoff) : rows);
  if (request.qout) {
    requireQuantizableRows(denseOutput->rows());
  }
  if (!pruning && request.qnorm) {
    // A diverged row would stop the quantizer only after it has started rescaling the
    // engine's own rows; finding it here leaves them untouched.
    Vector norms(rows);
    denseInput->l2NormRow(norms);
  }

  Args updated = *args;
  updated.input = request.input;
  updated.qout = request.qout;
  updated.output = request.output;
  if (retraining) {
    updated.epoch = request.epoch;
    updated.lr = request.lr;
    updated.thread = request.thread;
    updated.verbose = request.verbose;
    checkTrainingArgs(updated);
    checkRetrainingFile(*dict, updated.input);
  }

  // The new parts are built aside; the engine's own matrices are never written to (except the
  // dense input with qnorm, see below), so a failure can put the previous model back.
  const Args previousArgs = *args;
  const auto previousDict = dict;
  const auto previousInput = inputMatrix;
  const auto previousOutput = outputMatrix;
  const auto previousModel = model;
  bool inputConsumed = false;
  auto restore = [&]() {
    *args = previousArgs;
    dict = previousDict;
    inputMatrix = previousInput;
    outputMatrix = previousOutput;
    model = previousModel;
    quant = false;
    if (inputConsumed) {
      // Quantizing with qnorm divides the rows of the matrix it is given by their norms. The
      // engine's own input matrix no longer holds the trained values, so the engine reads as
      // never trained rather than answering from altered rows.
      inputMatrix.reset();
      outputMatrix.reset();
      model.reset();
      wordVectors.reset();
    }
  };

  try {
    std::shared_ptr<Dictionary> newDict = dict;
    std::shared_ptr<DenseMatrix> in = denseInput;
    if (pruning) {
      std::vector<int32_t> idx = selectEmbeddings(static_cast<int32_t>(request.cutoff));
      // The engine keeps its own vocabulary until the quantized model is complete.
      newDict = std::make_shared<Dictionary>(*dict);
      newDict->prune(idx);
      const int64_t cols = denseInput->cols();
      in = std::make_shared<DenseMatrix>(static_cast<int64_t>(idx.size()), cols);
      for (size_t i = 0; i < idx.size(); i++) {
        const real* row = denseInput->data() + static_cast<int64_t>(idx[i]) * cols;
        std::copy(row, row + cols, in->data() + static_cast<int64_t>(i) * cols);
      }
    }
    // Retraining updates the output rows and quantizing them with qnorm rescales them: both
    // work on a copy (one row per label, small next to the input matrix).
    std::shared_ptr<DenseMatrix> out = denseOutput;
    if (retraining || request.qout) {
      out = copyOf(*denseOutput);
    }

    if (retraining) {
      *args = updated;
      dict = newDict;
      inputMatrix = in;
      outputMatrix = out;
      auto loss = createLoss(outputMatrix);
      model = std::make_shared<Model>(inputMatrix, outputMatrix, loss, true);
      startThreads();
    }

    inputConsumed = !pruning && request.qnorm;
    auto quantizedInput = std::make_shared<QuantMatrix>(std::move(*in), dsub, request.qnorm);
    std::shared_ptr<Matrix> newOutput = out;
    if (request.qout) {
      newOutput = std::make_shared<QuantMatrix>(std::move(*out), 2, request.qnorm);
    }

    *args = updated;
    dict = newDict;
    inputMatrix = quantizedInput;
    outputMatrix = newOutput;
    quant = true;
    auto loss = createLoss(outputMatrix);
    model = std::make_shared<Model>(inputMatrix, outputMatrix, loss, true);
  } catch (...) {
    restore();
    throw;
  }
  // Cached word vectors were computed from the dense rows and the unpruned vocabulary.
  wordVectors.reset();
}

}  // namespace velmora

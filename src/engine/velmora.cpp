/*
 * Holds one model and offers training, saving, loading, prediction, vector queries and
 * quantization on it. New models are put together as ModelParts outside the engine and go in
 * through install, which also drops the cached word vectors; a load that fails therefore leaves
 * the former model in place. Training installs its parts before it runs, and quantizing may alter
 * the input rows on the way, so these two can change the engine even when they throw. Queries on
 * word vectors share one cached matrix, which has to be cleared whenever the input rows change.
 */
#include "velmora.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/console.h"
#include "base/utils.h"
#include "compression/quantization.h"
#include "compression/quantmatrix.h"
#include "files/modelfile.h"
#include "files/safeoutputfile.h"
#include "files/vectorfile.h"
#include "model/modelparts.h"
#include "numerics/compactmatrix.h"
#include "training/continuation.h"
#include "training/featureweights.h"
#include "training/validation.h"

namespace velmora {

namespace {

// Number of lines test() reads between two checks for an interrupt.
constexpr int64_t kTestInterruptLines = 1000;

const char* const kNeverTrained = "Model never trained";

// A matrix the engine hands out for export: an empty matrix when the engine has none.
std::shared_ptr<const DenseMatrix> denseOrEmpty(const std::shared_ptr<Matrix>& matrix) {
  if (!matrix) {
    return std::make_shared<const DenseMatrix>();
  }
  // A compact matrix is expanded for the caller, while a dense one is handed out as the engine's
  // own object, not a copy. A later change to the engine's rows shows through the returned
  // pointer.
  if (auto compact = std::dynamic_pointer_cast<const CompactMatrix>(matrix)) {
    return compact->toDense();
  }
  auto dense = std::dynamic_pointer_cast<const DenseMatrix>(matrix);
  if (!dense) {
    throw std::runtime_error("Can't export quantized matrix");
  }
  return dense;
}

// Bytes of the values (or codes and codebooks) a matrix holds.
int64_t matrixBytes(const Matrix& matrix) {
  if (const auto* compact = dynamic_cast<const CompactMatrix*>(&matrix)) {
    return compact->memoryBytes() + static_cast<int64_t>(sizeof(CompactMatrix));
  }
  if (const auto* quantized = dynamic_cast<const QuantMatrix*>(&matrix)) {
    // Capacity is counted instead of size because it is what the vectors have really allocated.
    int64_t bytes =
        static_cast<int64_t>(quantized->rowCodes().capacity() + quantized->normCodes().capacity());
    for (const ProductQuantizer* q : {quantized->quantizer(), quantized->normQuantizer()}) {
      // A quantizer can be absent, in which case it adds nothing.
      if (q != nullptr) {
        bytes += static_cast<int64_t>(q->centroids().capacity() * sizeof(real));
      }
    }
    return bytes + static_cast<int64_t>(sizeof(QuantMatrix));
  }
  // Any other matrix is taken to be dense, with one real per element: 1000 rows of 100 columns
  // count 100000 * sizeof(real) bytes plus the object.
  return matrix.size(0) * matrix.size(1) * static_cast<int64_t>(sizeof(real)) +
         static_cast<int64_t>(sizeof(DenseMatrix));
}

}  // namespace

// args exists from the start, so getArgs and getDimension work on an engine without a model; the
// other parts stay null, which is what the checks for a trained model look at.
Velmora::Velmora() : args(std::make_shared<Args>()), quant(false) {}

// ---------------------------------------------------------------------------------------------
// Training

void Velmora::setMonitorHook(std::function<void()> hook) {
  trainer.setMonitorHook(std::move(hook));
}

// Takes the parts by value and only moves them, so a caller that passes a copy keeps its own
// record, and the exchange cannot stop halfway. quantizeWithinSize relies on both.
void Velmora::install(ModelParts parts) noexcept {
  args = std::move(parts.args);
  dict = std::move(parts.dict);
  inputMatrix = std::move(parts.input);
  outputMatrix = std::move(parts.output);
  model = std::move(parts.model);
  quant = parts.quant;
  // The cache was computed from the previous model's vocabulary and rows.
  wordVectors.clear();
}

void Velmora::train(const Args& request) { train(request, TrainingOptions()); }

// Checks the request, builds the parts in a local variable, then installs and trains them.
// Whatever throws before install leaves the engine with the model it had, so new checks belong
// above that call.
void Velmora::train(const Args& request, const TrainingOptions& options) {
  ModelParts parts;
  parts.args = std::make_shared<Args>(request);
  const Args& a = *parts.args;
  if (a.input == "-") {
    throw std::invalid_argument("Cannot use stdin for training!");
  }
  checkTrainingArgs(a);
  const bool validating = !options.validationFile.empty();
  if (validating && a.model != model_name::sup) {
    throw std::invalid_argument("Validation during training needs a classifier.");
  }
  if (options.earlyStopping > 0 && !validating) {
    throw std::invalid_argument("Early stopping needs a validation set.");
  }
  if (options.idfWeighting && a.model != model_name::sup) {
    throw std::invalid_argument("Weighting features by idf needs a classifier.");
  }
  // Written as a negated range so that NaN is refused too: both comparisons are false for it.
  if (!(options.outputRate > 0.0 && options.outputRate <= 1000.0)) {
    throw std::invalid_argument("The output rate must be a number above 0 and at most 1000.");
  }
  if (options.outputRate != 1.0 && a.model != model_name::sup) {
    throw std::invalid_argument("An output rate of its own needs a classifier.");
  }
  if (validating && (options.validationK < 1 || options.validationPoints < 1)) {
    throw std::invalid_argument("Validation needs k and the points per epoch to be at least 1.");
  }
  // The cheap check comes before the training file is opened; the continuation itself is built
  // further down, when the stream is there to read from.
  if (options.initial != nullptr) {
    checkContinuation(options.initial->currentParts(), a);
  }
  // Every worker sizes the file and reads it from its own offset.
  utils::requireRegularFile(a.input);
  std::ifstream ifs(a.input);
  if (!ifs.is_open()) {
    throw std::invalid_argument(a.input + " cannot be opened for training!");
  }
  TrainingPlan plan;
  if (options.initial != nullptr) {
    Continuation c = continueFrom(options.initial->currentParts(), a, ifs);
    // This replaces parts.args, so the reference a must not be used from here on; the code after
    // the branches reads *parts.args instead.
    parts = std::move(c.parts);
    plan.tokensPerEpoch = c.tokensPerEpoch;
  } else {
    parts.dict = std::make_shared<Dictionary>(parts.args);
    parts.dict->readFromFile(ifs, a.input, a.thread);
    if (a.model == model_name::sup && parts.dict->nlabels() == 0) {
      throw std::invalid_argument(a.input + " contains no labels with the prefix " + a.label + ".");
    }
    // Refused before any matrix is made, as reading vectors or filling a large matrix would be
    // wasted on a loss that does not exist.
    if (!knownLoss(a.loss)) {
      throw std::runtime_error("Unknown loss");
    }
    if (!a.pretrainedVectors.empty()) {
      parts.input = readPretrainedVectors(a.pretrainedVectors, a, *parts.dict);
    } else {
      parts.input = trainingInputMatrix(a, *parts.dict);
    }
    parts.output = trainingOutputMatrix(a, *parts.dict);
    assemble(parts);
  }
  if (options.idfWeighting) {
    // Reads the training file again through the same stream, which is why the stream is closed
    // only afterwards. The dictionary and the input matrix must be complete by now.
    plan.rowRates = idfRowRates(*parts.dict, ifs, parts.input->size(0));
  }
  plan.outputRate = static_cast<real>(options.outputRate);
  ifs.close();
  std::unique_ptr<ValidationWatch> watch;
  if (validating) {
    // The watch keeps a reference to the Args. install moves the shared pointers and not the
    // objects behind them, so the reference holds for the whole run.
    watch = std::make_unique<ValidationWatch>(options.validationFile, *parts.args, *parts.dict,
                                              options.validationK, options.earlyStopping);
    plan.checkpointsPerEpoch = options.validationPoints;
    // The model is looked up when the callback runs, after install has put the new one in place.
    // The history's size at that moment serves as the number of the point being scored.
    plan.checkpoint = [this, &watch](TrainingPoint& point) {
      return watch->atPoint(*model, point, trainer.history().size());
    };
    plan.report = [&watch]() { watch->report(); };
  }
  // Reset before the run, so that a run that throws does not leave the kept point of an earlier
  // one behind.
  keptPoint_ = -1;
  // The run trains the installed model, so a run that stops early (an abort, an interrupt, a
  // diverging row) leaves its partly trained model in the engine.
  install(std::move(parts));
  trainer.run(*args, *dict, *model, plan);
  // Without a recorded point there is no last point to compare with, and back() on an empty
  // history would be undefined.
  if (watch && !trainer.history().empty()) {
    const std::vector<TrainingPoint>& history = trainer.history();
    keptPoint_ =
        watch->keepBest(*model, trainer.stoppedEarly(), history.back(), history.size() - 1);
    // keepBest may have put other rows into the input matrix, so vectors cached since install
    // would no longer match.
    wordVectors.clear();
  }
}

void Velmora::abort() { trainer.abort(); }

void Velmora::startThreads() {
  if (!dict || !inputMatrix || !outputMatrix || !model) {
    throw std::runtime_error(kNeverTrained);
  }
  // Trains the installed model further with the default plan: no checkpoints, no validation.
  trainer.run(*args, *dict, *model);
}

void Velmora::printInfo(real progress, real loss, std::ostream& out) {
  trainer.printInfo(*args, progress, loss, out);
}

std::vector<int64_t> Velmora::getTargetCounts() const { return targetCounts(*args, *dict); }

// ---------------------------------------------------------------------------------------------
// Model file

void Velmora::signModel(std::ostream& out) { writeSignature(out); }

// Reads the signature from the stream and so moves its position; the version is read along with it
// but not handed on.
bool Velmora::checkModel(std::istream& in) {
  int32_t version = 0;
  return readSignature(in, version);
}

namespace {

// A model file must read back before it replaces the file of that name: a model that the
// reader refuses (a word the vocabulary cannot hold, a weight that is not finite) would
// otherwise destroy a good model. The file is read once more, from the page cache as a rule,
// keeping only its dictionary in memory.
void checkModelOnSave(SafeOutputFile& file, const std::string& filename) {
  file.checkBeforeMove(
      [filename](const std::string& temporary) { checkModelFile(temporary, filename); });
}

}  // namespace

void Velmora::saveModel(const std::string& filename) {
  // The model is written to a temporary file that takes the final name only in commit(), so an
  // exception on the way does not cost the file already there.
  SafeOutputFile file(filename, std::ios_base::binary, " cannot be opened for saving!");
  if (!inputMatrix || !outputMatrix || !dict) {
    throw std::runtime_error(kNeverTrained);
  }
  checkModelOnSave(file, filename);
  saveModel(file.stream());
  file.commit();
}

int64_t Velmora::modelFileSize(bool compactForm) const {
  if (!inputMatrix || !outputMatrix || !dict) {
    throw std::runtime_error(kNeverTrained);
  }
  // The qualified name picks the free function; without it the call would find this method
  // instead.
  return velmora::modelFileSize(*args, *dict, *inputMatrix, quant, *outputMatrix, compactForm);
}

bool Velmora::compactInput() const {
  return std::dynamic_pointer_cast<const CompactMatrix>(inputMatrix) != nullptr;
}

void Velmora::saveModel(std::ostream& out, bool compactForm) const {
  if (!inputMatrix || !outputMatrix || !dict) {
    throw std::runtime_error(kNeverTrained);
  }
  writeModel(out, *args, *dict, *inputMatrix, quant, *outputMatrix, compactForm);
}

void Velmora::loadModel(const std::string& filename) {
  utils::requireRegularFile(filename);
  std::ifstream ifs(filename, std::ios_base::in | std::ios_base::binary);
  if (!ifs.is_open()) {
    throw std::invalid_argument(filename + " cannot be opened for loading!");
  }
  install(readModel(ifs, filename));
}

void Velmora::loadModel(std::istream& in, bool allowCompact) {
  install(readModel(in, "The model stream", allowCompact));
}

// ---------------------------------------------------------------------------------------------
// Vector files

void Velmora::saveVectors(const std::string& filename) {
  if (!inputMatrix || !outputMatrix || !dict) {
    throw std::runtime_error(kNeverTrained);
  }
  SafeOutputFile file(filename, std::ios_base::out, " cannot be opened for saving vectors!");
  writeWordVectors(file.stream());
  file.commit();
}

void Velmora::writeWordVectors(std::ostream& out) {
  // The callback fills the vector it is handed and returns the word to print beside it. It must
  // not change the engine, as it goes to the writer together with a thread count.
  writeVectors(
      out, dict->nwords(), args->dim,
      [this](int32_t i, Vector& vec) {
        std::string word = dict->getWord(i);
        getWordVector(vec, word);
        return word;
      },
      args->thread);
}

void Velmora::saveOutput(const std::string& filename) {
  SafeOutputFile file(filename, std::ios_base::out, " cannot be opened for saving vectors!");
  if (quant) {
    throw std::invalid_argument("Option -saveOutput is not supported for quantized models.");
  }
  if (!inputMatrix || !outputMatrix || !dict) {
    throw std::runtime_error(kNeverTrained);
  }
  writeOutputVectors(file.stream());
  file.commit();
}

void Velmora::writeOutputVectors(std::ostream& out) {
  const bool supervisedModel = args->model == model_name::sup;
  const int32_t n = supervisedModel ? dict->nlabels() : dict->nwords();
  // A model made from a vector file can have fewer output rows than words; without this check the
  // loop would ask for rows that do not exist.
  if (outputMatrix->size(0) < n) {
    throw std::invalid_argument(
        "This model holds word vectors only: it has no output vectors to save.");
  }
  writeVectors(
      out, n, args->dim,
      [&](int32_t i, Vector& vec) {
        // The vector may still hold the previous row, and addRow adds to it, so it is zeroed
        // first. Going through addRow works for any kind of matrix.
        vec.zero();
        vec.addRow(*outputMatrix, i);
        return supervisedModel ? dict->getLabel(i) : dict->getWord(i);
      },
      args->thread);
}

// Writes the model, the word vectors and, if named, the output vectors to temporaries, and moves
// them only after the last one is finished. A failure while writing the vectors therefore leaves
// the old model file untouched as well.
void Velmora::saveRun(const std::string& modelFile, const std::string& vectorFile,
                      const std::string& outputFile) {
  if (!inputMatrix || !outputMatrix || !dict) {
    throw std::runtime_error(kNeverTrained);
  }
  if (!outputFile.empty() && quant) {
    throw std::invalid_argument("Option -saveOutput is not supported for quantized models.");
  }
  // Each file is complete (and closed) before the next is begun; an exception on the way
  // removes the temporaries written so far.
  SafeOutputFile model(modelFile, std::ios_base::binary, " cannot be opened for saving!");
  checkModelOnSave(model, modelFile);
  writeModel(model.stream(), *args, *dict, *inputMatrix, quant, *outputMatrix);
  model.finish();
  SafeOutputFile vectors(vectorFile, std::ios_base::out, " cannot be opened for saving vectors!");
  writeWordVectors(vectors.stream());
  vectors.finish();
  std::unique_ptr<SafeOutputFile> output;
  if (!outputFile.empty()) {
    output = std::make_unique<SafeOutputFile>(outputFile, std::ios_base::out,
                                              " cannot be opened for saving vectors!");
    writeOutputVectors(output->stream());
    output->finish();
  }
  model.moveIntoPlace();
  vectors.moveIntoPlace();
  if (output) {
    output->moveIntoPlace();
  }
}

int64_t Velmora::loadWordVectors(const std::string& filename,
                                 const WordVectorReadOptions& options) {
  WordVectorTable table = readWordVectors(filename, options);
  // The count is taken before the table is moved from in the next statement.
  const int64_t read = static_cast<int64_t>(table.words.size());
  install(wordVectorModel(std::move(table)));
  return read;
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
  // Without words there is nothing to average, so predictions is left as it came. This return also
  // comes before the model checks.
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
  // Tells the end of the input from a line that yields nothing: the first returns false, the
  // second true with an empty list.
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
    // The scores arrive as logarithms: a first of 0 becomes a probability of 1, and about -0.69
    // becomes 0.5.
    predictions.push_back(std::make_pair(std::exp(p.first), dict->getLabel(p.second)));
  }
  return true;
}

void Velmora::test(std::istream& in, int32_t k, real threshold, Meter& meter) const {
  requireModel();
  // A stream read to its end before may carry the fail bit, and seekg does nothing while that is
  // set; so the state is cleared first.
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
    // Lines without a known label or without a word are left out of the meter altogether, so they
    // lower neither precision nor recall.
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

// The vector of a word is the mean of the input rows of its subword ids: three ids give the sum of
// three rows times 1/3. A word without any id gets the zero vector.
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

// Leaves vec at zero when the subword has no row, so the caller cannot tell this from a row of
// zeros; getSubwordId can.
void Velmora::getSubwordVector(Vector& vec, const std::string& subword) const {
  vec.zero();
  const int32_t id = getSubwordId(subword);
  if (id >= 0) {
    addInputVector(vec, id);
  }
}

int32_t Velmora::getSubwordId(const std::string& subword) const {
  requireModel();
  // Without buckets there are no subword rows, and the modulo below would divide by zero.
  if (args->bucket <= 0) {
    return -1;
  }
  // Folds the hash into the range of the buckets: with bucket = 4, a hash of 10 becomes 2.
  // Different subwords can thus share a row.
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
    // A negative id has no row to add. The substring still gets its entry, so the result holds one
    // pair for each id.
    if (ngrams[i] >= 0) {
      addInputVector(vec, ngrams[i]);
    }
    result.push_back(std::make_pair(substrings[i], std::move(vec)));
  }
  return result;
}

// Reads one line and averages it in one of two ways. A classifier takes the mean of the input rows
// of the line's ids, as they are; other models take the mean of the word vectors, each first
// scaled to length 1.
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
    // A zero vector cannot be scaled to length 1 and is not counted either: with two usable words
    // and one zero vector the sum is divided by 2, not 3.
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

// The returned function holds a plain pointer to this engine, so it must not outlive it, and it
// reads whatever model is installed when it is called.
WordVectorFn Velmora::wordVectorFn() const {
  return [this](Vector& vec, const std::string& word) { getWordVector(vec, word); };
}

void Velmora::precomputeWordVectors(DenseMatrix& wordVectorMatrix) {
  requireModel();
  velmora::precomputeWordVectors(*dict, args->dim, wordVectorFn(), wordVectorMatrix);
}

std::vector<std::pair<real, std::string>> Velmora::getNN(const DenseMatrix& wordVectorMatrix,
                                                         const Vector& query, int32_t k,
                                                         const std::set<std::string>& banned) {
  requireModel();
  return nearestWords(*dict, wordVectorMatrix, query, k, banned);
}

std::vector<std::pair<real, std::string>> Velmora::getNN(const std::string& word, int32_t k) {
  requireModel();
  Vector query(args->dim);
  getWordVector(query, word);
  // The cached matrix covers the whole vocabulary, so queries after the first can reuse it until
  // install clears the cache.
  const DenseMatrix& rows = wordVectors.get(*dict, args->dim, wordVectorFn());
  // A word is its own nearest neighbour, so it is banned from the answer; getAnalogies bans its
  // three words for the same reason.
  return getNN(rows, query, k, {word});
}

std::vector<std::pair<real, std::string>> Velmora::getAnalogies(int32_t k, const std::string& wordA,
                                                                const std::string& wordB,
                                                                const std::string& wordC) {
  requireModel();
  Vector query(args->dim);
  analogyQuery(wordVectorFn(), wordA, wordB, wordC, query);
  const DenseMatrix& rows = wordVectors.get(*dict, args->dim, wordVectorFn());
  return getNN(rows, query, k, {wordA, wordB, wordC});
}

std::vector<std::vector<std::pair<real, std::string>>> Velmora::getNNBatch(
    const DenseMatrix& queries, int32_t k, const std::vector<std::set<std::string>>& banned,
    int32_t threads, int32_t vocabularyLimit) {
  requireModel();
  // Queries of another width could not be compared with the cached rows, which have dim columns.
  if (queries.cols() != args->dim) {
    throw std::invalid_argument("The query vectors must have " + std::to_string(args->dim) +
                                " elements.");
  }
  const DenseMatrix& rows = wordVectors.get(*dict, args->dim, wordVectorFn());
  return nearestWords(*dict, rows, queries, k, banned, threads, vocabularyLimit);
}

void Velmora::addInputVector(Vector& vec, int32_t ind) const { vec.addRow(*inputMatrix, ind); }

int32_t Velmora::getWordId(const std::string& word) const {
  // An engine without a dictionary answers as it does for an unknown word, with a negative id, and
  // does not throw.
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
  return denseOrEmpty(inputMatrix);
}

std::shared_ptr<const DenseMatrix> Velmora::getOutputMatrix() const {
  // Quantizing can leave the output matrix dense, so it stays available for export unless qout was
  // set.
  if (quant && args->qout) {
    throw std::runtime_error("Can't export quantized matrix");
  }
  return denseOrEmpty(outputMatrix);
}

std::unique_ptr<Explainer> Velmora::explainer() const {
  requireModel();
  if (args->model != model_name::sup) {
    throw std::invalid_argument("Only a classifier's predictions can be explained.");
  }
  return std::make_unique<Explainer>(dict, args, model);
}

// An estimate made by adding up the parts: the objects, the dictionary, both matrices, the cached
// word vectors and whatever tables the loss in use keeps.
int64_t Velmora::memoryBytes() const {
  requireModel();
  int64_t bytes = static_cast<int64_t>(sizeof(Velmora)) + static_cast<int64_t>(sizeof(Args)) +
                  dict->memoryBytes() + matrixBytes(*inputMatrix) + matrixBytes(*outputMatrix) +
                  wordVectors.bytes();
  if (const auto* ns = dynamic_cast<const NegativeSamplingLoss*>(model->loss.get())) {
    bytes += ns->indexBytes();
  }
  if (const auto* hs = dynamic_cast<const HierarchicalSoftmaxLoss*>(model->loss.get())) {
    bytes += static_cast<int64_t>(hs->getTree().size() * sizeof(HierarchicalSoftmaxLoss::Node));
    for (const std::vector<int32_t>& path : hs->getPaths()) {
      // Each entry of a path counts sizeof(int32_t) + 1 = 5 bytes, and each path two vector
      // objects besides: a path of 10 entries adds 50 bytes plus those two.
      bytes += static_cast<int64_t>(path.size() * (sizeof(int32_t) + 1) + 2 * sizeof(path));
    }
  }
  return bytes + static_cast<int64_t>(sizeof(Loss));
}

// ---------------------------------------------------------------------------------------------
// Quantization

std::vector<int32_t> Velmora::selectEmbeddings(int32_t cutoff) const {
  auto input = std::dynamic_pointer_cast<const DenseMatrix>(inputMatrix);
  if (!input || !dict) {
    throw std::invalid_argument("Rows can only be selected from a dense input matrix.");
  }
  return velmora::selectEmbeddings(*input, *dict, cutoff);
}

// Quantizes, measures the file size and lowers the cutoff until the model fits or the attempts run
// out. On false the last quantized model, still too large, stays installed. request.cutoff holds
// the cutoff last used in either case.
bool Velmora::quantizeWithinSize(Args& request, int64_t maxBytes, int attempts) {
  const auto denseInput = std::dynamic_pointer_cast<DenseMatrix>(inputMatrix);
  if (!denseInput || quant) {
    quantize(request);  // refuses with its own message
  }
  const uint64_t rows = static_cast<uint64_t>(denseInput->rows());
  // The unquantized parts stay shared with this record. Quantizing without pruning takes over
  // the engine's own input rows, so they are copied for a later attempt first.
  ModelParts original = currentParts();
  bool copied = false;
  uint64_t previousCutoff = 0;
  int64_t previousSize = 0;
  for (int attempt = 1;; attempt++) {
    // A cutoff of 0, or one that covers all rows, means that no row is dropped.
    const bool pruning = request.cutoff > 0 && request.cutoff < rows;
    // The copy costs as much memory as the input matrix, so it is made once at most, and not on
    // the last attempt, after which nothing is restored.
    if (!pruning && !copied && attempt < attempts) {
      original.input = copyOf(*denseInput);
      // The recorded model was built around the old input matrix; it is dropped and assembled
      // again so that it uses the copy.
      original.model.reset();
      assemble(original);
      copied = true;
    }
    quantize(request);
    const int64_t size = modelFileSize();
    if (size <= maxBytes) {
      return true;
    }
    const uint64_t current = pruning ? request.cutoff : rows;
    const double excess = static_cast<double>(size - maxBytes);
    // The first step lowers the cutoff in proportion to the size. The codebooks and the output
    // matrix do not shrink with it, so later steps take the bytes one row was seen to cost from
    // the last two attempts, with a tenth to spare.
    double lowered =
        static_cast<double>(current) * static_cast<double>(maxBytes) / static_cast<double>(size);
    // Say 10000 rows gave 20 MB and 15 MB are allowed: the first step goes to 10000 * 15 / 20 =
    // 7500 rows. If these give 16 MB, a row costs 4 MB / 2500 = 1600 bytes, and the 1 MB still too
    // much takes 1.1 * 625 = 687.5 rows, plus one: 6811.5, cut to 6811. The condition also rules
    // out dividing by zero.
    if (previousCutoff > current && previousSize > size) {
      const double bytesPerRow =
          static_cast<double>(previousSize - size) / static_cast<double>(previousCutoff - current);
      lowered = static_cast<double>(current) - 1.1 * excess / bytesPerRow - 1.0;
    }
    previousCutoff = current;
    previousSize = size;
    if (attempt >= attempts || lowered < 256.0) {
      return false;
    }
    // The bound current - 1 makes every attempt use a smaller cutoff than the one before, so no
    // size is tried twice.
    request.cutoff = static_cast<size_t>(std::min(lowered, static_cast<double>(current - 1)));
    // The next attempt must start from the unquantized rows, as quantize refuses a model that is
    // quantized already. The record is passed as a copy and stays usable for further attempts.
    install(original);
  }
}

// Chooses the starting cutoff for quantizeWithinSize, which then measures real file sizes. A model
// that is already quantized or not dense goes to quantize, which reports why it cannot be done.
bool Velmora::quantizeToSize(Args& request, int64_t maxBytes) {
  const auto denseInput = std::dynamic_pointer_cast<DenseMatrix>(inputMatrix);
  const auto denseOutput = std::dynamic_pointer_cast<DenseMatrix>(outputMatrix);
  if (quant || !denseInput || !denseOutput) {
    quantize(request);  // refuses with its own message
    return modelFileSize() <= maxBytes;
  }
  const int estimate = cutoffForFileSize(*denseInput, *denseOutput, request.qout, request.qnorm,
                                         static_cast<int>(request.dsub), maxBytes);
  // The estimate allows every row a share of the dictionary, the rows of buckets too, and so
  // may prune a model that fits whole. The size of the whole model quantized follows from the
  // shapes of its matrices: only they change.
  const int64_t rows = denseInput->rows();
  // A dsub of 0 is raised to 1 for the size formula.
  const int32_t dsub = static_cast<int32_t>(std::max<size_t>(request.dsub, 1));
  // Takes the present file size and exchanges the dense input's share for the quantized one: a 120
  // MB file with 100 MB of input that quantizes to 15 MB comes to 35 MB.
  int64_t whole = modelFileSize() - DenseMatrix::savedSize(rows, denseInput->cols()) +
                  QuantMatrix::savedSize(rows, denseInput->cols(), dsub, request.qnorm);
  if (request.qout) {
    whole += QuantMatrix::savedSize(denseOutput->rows(), denseOutput->cols(), kOutputDsub,
                                    request.qnorm) -
             DenseMatrix::savedSize(denseOutput->rows(), denseOutput->cols());
  }
  // 0 asks for no pruning. It is chosen when the whole model fits, or when the estimate would keep
  // every row anyway.
  request.cutoff = whole <= maxBytes || estimate >= rows ? 0 : static_cast<size_t>(estimate);
  return quantizeWithinSize(request, maxBytes, kSizeAttempts);
}

// Copies the pointers and not the matrices: whoever changes a matrix through these parts changes
// the engine's own.
ModelParts Velmora::currentParts() const {
  return ModelParts{args, dict, inputMatrix, outputMatrix, quant, model};
}

// Builds the quantized model from the shared parts and installs it when that succeeds. A failure
// before the input rows were touched leaves the engine as it was.
void Velmora::quantize(const Args& request) {
  bool inputRescaled = false;
  try {
    install(quantizeModel(currentParts(), request, trainer, inputRescaled));
  } catch (...) {
    // The flag is set by quantizeModel and is the only sign here that the shared rows have
    // changed. The arguments and the dictionary stay, so word ids can still be looked up, while
    // requireModel throws.
    if (inputRescaled) {
      // The engine's input matrix no longer holds the trained values: the engine reads as
      // never trained rather than answering from altered rows.
      install(ModelParts{args, dict, nullptr, nullptr, false, nullptr});
    }
    throw;
  }
}

}  // namespace velmora

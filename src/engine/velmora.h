#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "files/wordvectorfile.h"
#include "model/loss.h"
#include "model/model.h"
#include "model/modelparts.h"
#include "numerics/densematrix.h"
#include "numerics/matrix.h"
#include "numerics/real.h"
#include "numerics/vector.h"
#include "queries/explanation.h"
#include "queries/meter.h"
#include "queries/neighbours.h"
#include "settings/args.h"
#include "training/history.h"
#include "training/trainer.h"
#include "vocabulary/dictionary.h"

namespace velmora {

class Velmora;

// What a training run may do beyond the settings of its arguments.
struct TrainingOptions {
  // The model the run continues from (see training/continuation.h), or null for a fresh model.
  // It is only read: the run trains a copy.
  const Velmora* initial = nullptr;
  // A labelled file scored at `validationPoints` points per epoch, the last one at the end,
  // with the `validationK` most probable labels; empty for none. Classifiers only.
  std::string validationFile;
  int32_t validationK = 1;
  int32_t validationPoints = 1;
  // Stop after this many validation points without a lower validation loss, keeping the
  // model of the best point seen (a copy of its rows, as large as the model); 0 never stops.
  int32_t earlyStopping = 0;
  // Train a classifier as if each feature of a text were weighted by its inverse document
  // frequency in the training texts (see training/featureweights.h). The model and its file
  // are those of any classifier; only the training differs.
  bool idfWeighting = false;
  // A classifier's output rows (one per label) learn at this multiple of the learning rate;
  // 1 trains them as the input rows.
  double outputRate = 1.0;
};

// The engine: one object holds everything a model consists of and offers training,
// persistence, queries, evaluation and quantization. The work itself is done by the units it
// delegates to: modelparts.h (what a model consists of and how it is put together), trainer.h
// (the training threads), modelfile.h (the binary model file), vectorfile.h (text vector
// files), safeoutputfile.h (atomic writes), neighbours.h (word-vector queries) and
// quantization.h. Training, loading and quantizing build a complete new model aside and
// replace the engine's in one step; a training run then trains the model it installed.
class Velmora {
 public:
  using AbortError = Trainer::AbortError;

  Velmora();

  // Training.
  void train(const Args& request);
  // The same run with what `options` adds. Options that make no sense together, or with this
  // kind of model, are refused with std::invalid_argument before the data is read.
  void train(const Args& request, const TrainingOptions& options);
  // The points of the latest run (see Trainer::history), validation scores included.
  const std::vector<TrainingPoint>& trainingHistory() const { return trainer.history(); }
  // The history number of the point whose model the latest run kept with early stopping, or
  // -1 (the model is that of the end of the run).
  int64_t keptPoint() const { return keptPoint_; }
  void abort();
  void startThreads();
  void printInfo(real progress, real loss, std::ostream& out);
  std::vector<int64_t> getTargetCounts() const;

  // Called on the calling thread about every 100 milliseconds while a run's workers are busy
  // (after the live progress line, if any). The autotune driver uses it to print its own
  // progress from the main thread.
  void setMonitorHook(std::function<void()> hook);

  // Model file.
  void saveModel(const std::string& filename);
  // The bytes saveModel would write, counted without writing them.
  int64_t modelFileSize(bool compactForm = false) const;
  // Whether the input matrix is compact: it stores only the rows training reaches.
  bool compactInput() const;
  // Both forms read a whole model file, signature first, and replace the engine's model only
  // when all of it was read; errors name the file, or "The model stream".
  void loadModel(const std::string& filename);
  // `allowCompact` also reads the compact form of the input matrix (see saveModel).
  void loadModel(std::istream& in, bool allowCompact = false);
  // Writes the bytes of the model file (signature included) to `out`; the stream's state tells
  // whether they all arrived. With `compactForm` a compact input matrix keeps its compact form,
  // which only loadModel(in, true) reads: the form of serialized models, never of files.
  void saveModel(std::ostream& out, bool compactForm = false) const;
  void signModel(std::ostream& out);
  // Reads the signature only: true when this library reads files of that version.
  bool checkModel(std::istream& in);

  // Vector files and pretrained vectors.
  void saveVectors(const std::string& filename);
  void saveOutput(const std::string& filename);
  // The files of a training run, all or none: the model file, the word vectors and, unless
  // `outputFile` is empty, the output vectors are written to temporary files, and only when
  // every one is complete are they moved to their names. Throws like the single saves, with
  // each final name left as it was.
  void saveRun(const std::string& modelFile, const std::string& vectorFile,
               const std::string& outputFile);
  // Replaces the model by the word vectors of a text file (see wordVectorModel) and returns
  // the number of vectors read; the model is unchanged when reading fails.
  int64_t loadWordVectors(const std::string& filename, const WordVectorReadOptions& options);

  // Inference and vector queries.
  void predict(int32_t k, const std::vector<int32_t>& words, Predictions& predictions,
               real threshold = 0.0) const;
  bool predictLine(std::istream& in, std::vector<std::pair<real, std::string>>& predictions,
                   int32_t k, real threshold) const;
  void test(std::istream& in, int32_t k, real threshold, Meter& meter) const;
  std::tuple<int64_t, double, double> test(std::istream& in, int32_t k, real threshold = 0.0);
  void getWordVector(Vector& vec, const std::string& word) const;
  void getSubwordVector(Vector& vec, const std::string& subword) const;
  void getSentenceVector(std::istream& in, Vector& svec);
  std::vector<std::pair<std::string, Vector>> getNgramVectors(const std::string& word) const;
  std::vector<std::pair<real, std::string>> getNN(const std::string& word, int32_t k);
  std::vector<std::pair<real, std::string>> getNN(const DenseMatrix& wordVectors,
                                                  const Vector& query, int32_t k,
                                                  const std::set<std::string>& banned);
  std::vector<std::pair<real, std::string>> getAnalogies(int32_t k, const std::string& wordA,
                                                         const std::string& wordB,
                                                         const std::string& wordC);
  // Many queries at once on up to `threads` threads (the calling one among them): for row q
  // of `queries` what getNN(wordVectors, row q, k, banned[q]) gives, bit for bit; `banned`
  // may be empty (no word is banned). The work and its buffers never grow with k beyond the
  // vocabulary. A positive `vocabularyLimit` searches only the first that many words (the most
  // frequent ones, in the dictionary's order).
  std::vector<std::vector<std::pair<real, std::string>>> getNNBatch(
      const DenseMatrix& queries, int32_t k, const std::vector<std::set<std::string>>& banned,
      int32_t threads, int32_t vocabularyLimit = 0);
  void precomputeWordVectors(DenseMatrix& wordVectors);
  void addInputVector(Vector& vec, int32_t ind) const;
  int32_t getWordId(const std::string& word) const;
  int32_t getSubwordId(const std::string& subword) const;
  int32_t getDimension() const;
  bool isQuant() const;
  std::shared_ptr<const Dictionary> getDictionary() const;
  Args getArgs() const;
  std::shared_ptr<const DenseMatrix> getInputMatrix() const;
  std::shared_ptr<const DenseMatrix> getOutputMatrix() const;

  // Explains this classifier's predictions (see queries/explanation.h). The explainer shares
  // the model's parts, so it stays valid when the engine's model is replaced. Throws
  // "Model never trained" without a model and std::invalid_argument for a model that is not a
  // classifier.
  std::unique_ptr<Explainer> explainer() const;
  // Bytes of memory the model takes in this engine: its matrices, vocabulary and loss tables,
  // and the word-vector cache once a neighbour query has built it.
  int64_t memoryBytes() const;

  // Quantization.
  void quantize(const Args& request);
  // quantize(request), then the size of the model file it would save is measured: while that
  // is above `maxBytes`, the cutoff falls in proportion and the unquantized model is quantized
  // again, `attempts` times in all at most. True when the model fits; `request.cutoff` then
  // holds the cutoff used. False leaves the last, too large, quantized model in the engine.
  bool quantizeWithinSize(Args& request, int64_t maxBytes, int attempts);
  // Quantizes as `request` asks, the cutoff chosen so that the model file takes at most
  // `maxBytes`: every row is kept first when the whole model quantized takes at most that, the
  // estimate of cutoffForFileSize otherwise, then quantizeWithinSize with kSizeAttempts
  // attempts measures and lowers it. The request's cutoff is not read; on
  // return it holds the cutoff of the last quantization (0: every row kept).
  bool quantizeToSize(Args& request, int64_t maxBytes);
  std::vector<int32_t> selectEmbeddings(int32_t cutoff) const;

 private:
  // The engine's model as parts.
  ModelParts currentParts() const;
  // Replaces the whole model by `parts` in one step.
  void install(ModelParts parts) noexcept;
  // Throws "Model never trained" when the engine holds no model to answer from.
  void requireModel() const;
  void writeWordVectors(std::ostream& out);
  void writeOutputVectors(std::ostream& out);
  WordVectorFn wordVectorFn() const;

  std::shared_ptr<Args> args;
  std::shared_ptr<Dictionary> dict;
  std::shared_ptr<Matrix> inputMatrix;
  std::shared_ptr<Matrix> outputMatrix;
  std::shared_ptr<Model> model;
  bool quant;
  WordVectorCache wordVectors;
  Trainer trainer;
  int64_t keptPoint_ = -1;
};

}  // namespace velmora

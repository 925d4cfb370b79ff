#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "args.h"
#include "densematrix.h"
#include "dictionary.h"
#include "loss.h"
#include "matrix.h"
#include "meter.h"
#include "model.h"
#include "real.h"
#include "vector.h"

namespace velmora {

// The size of a cache line on the processors this library is tuned for.
constexpr size_t kCacheLine = 64;

// The engine: one object holds everything a model consists of and offers training,
// persistence, queries, evaluation and quantization.
class Velmora {
 public:
  class AbortError : public std::runtime_error {
   public:
    AbortError() : std::runtime_error("Aborted.") {}
  };

  Velmora();

  // Training.
  void train(const Args& request);
  void abort();
  void startThreads();
  void trainThread(int32_t threadId);
  bool keepTraining(int64_t ntokens) const;
  void supervised(Model::State& state, real lr, const std::vector<int32_t>& line,
                  const std::vector<int32_t>& labels);
  void cbow(Model::State& state, real lr, const std::vector<int32_t>& line);
  void skipgram(Model::State& state, real lr, const std::vector<int32_t>& line);
  void printInfo(real progress, real loss, std::ostream& out);
  std::shared_ptr<Matrix> createRandomMatrix() const;
  std::shared_ptr<Matrix> createTrainOutputMatrix() const;
  std::shared_ptr<Loss> createLoss(std::shared_ptr<Matrix>& output);
  std::vector<int64_t> getTargetCounts() const;

  // Called on the calling thread about every 100 milliseconds while a run's workers are busy
  // (after the live progress line, if any). The autotune driver uses it to print its own
  // progress from the main thread.
  void setMonitorHook(std::function<void()> hook);

  // Model file.
  void saveModel(const std::string& filename);
  void loadModel(const std::string& filename);
  void loadModel(std::istream& in);
  void signModel(std::ostream& out);
  bool checkModel(std::istream& in);

  // Vector files and pretrained vectors.
  void saveVectors(const std::string& filename);
  void saveOutput(const std::string& filename);
  std::shared_ptr<Matrix> getInputMatrixFromFile(const std::string& filename);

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
  void precomputeWordVectors(DenseMatrix& wordVectors);
  void lazyComputeWordVectors();
  void addInputVector(Vector& vec, int32_t ind) const;
  int32_t getWordId(const std::string& word) const;
  int32_t getSubwordId(const std::string& subword) const;
  int32_t getDimension() const;
  bool isQuant() const;
  std::shared_ptr<const Dictionary> getDictionary() const;
  Args getArgs() const;
  std::shared_ptr<const DenseMatrix> getInputMatrix() const;
  std::shared_ptr<const DenseMatrix> getOutputMatrix() const;

  // Quantization.
  void quantize(const Args& request);
  std::vector<int32_t> selectEmbeddings(int32_t cutoff) const;

 private:
  void recordError(std::exception_ptr error);
  bool hasError() const;
  // Reads sections 3 to 8 of a model file; errors name `name` (the file) first.
  void loadSections(std::istream& in, const std::string& name);
  // Throws "Model never trained" when the engine holds no model to answer from.
  void requireModel() const;

  std::shared_ptr<Args> args;
  std::shared_ptr<Dictionary> dict;
  std::shared_ptr<Matrix> inputMatrix;
  std::shared_ptr<Matrix> outputMatrix;
  std::shared_ptr<Model> model;
  // Every worker adds to the count and thread 0 stores the loss many thousand times a second;
  // each sits on a cache line of its own, so that those writes do not keep taking away from
  // the other processors the line holding the pointers and flags they read on every step.
  alignas(kCacheLine) std::atomic<int64_t> tokenCount;
  alignas(kCacheLine) std::atomic<real> averageLoss;
  alignas(kCacheLine) std::chrono::steady_clock::time_point startTime;
  bool quant;
  int32_t version;
  std::unique_ptr<DenseMatrix> wordVectors;
  // The error recorded during a run; the flag lets every keepTraining check see it without
  // taking the lock.
  std::exception_ptr trainError;
  mutable std::mutex trainErrorMutex;
  std::atomic<bool> trainErrorSet;
  std::function<void()> monitorHook;
  // Workers still running; the last one to finish wakes the monitor, so a run ends (and its
  // rate is taken) when its work does, not at the monitor's next tick.
  std::mutex workersMutex;
  std::condition_variable workersDone;
  int32_t workersRunning;
};

}  // namespace velmora

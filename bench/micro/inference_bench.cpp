// Prediction throughput of trained classifiers and nearest-neighbour query rates, on models
// trained here from generated text (the shape of the data matters, not its meaning).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "numerics/random.h"
#include "settings/args.h"
#include "velmora.h"

namespace velmora {
namespace {

std::string tempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/velmora_bench_" + name;
}

// Documents of 20 words from a 5000-word vocabulary, each labelled with one of `labels`.
std::vector<std::string> labelledDocuments(int labels, int count) {
  // The fixed seed gives the same documents on every run, so timings from separate runs compare
  // like with like.
  Rng rng = makeRng(7);
  std::vector<std::string> docs;
  for (int d = 0; d < count; d++) {
    const int label = uniformInt(rng, 0, labels - 1);
    std::ostringstream line;
    line << "__label__" << label;
    // Each label owns a window of words starting at label * 37 modulo 5000. Label 999 starts from
    // 36963, which wraps to w1963; labels 0 and 1 start at w0 and w37, so neighbouring windows
    // overlap and the classes are not trivially separable.
    for (int w = 0; w < 20; w++) {
      // Words near the label's own range make the task learnable.
      const int word = (label * 37 + uniformInt(rng, 0, 200)) % 5000;
      line << " w" << word;
    }
    docs.push_back(line.str());
  }
  return docs;
}

struct Classifier {
  std::shared_ptr<Velmora> engine;
  std::vector<std::string> texts;
};

// Trains one classifier per pair of label count and loss, and keeps it for the life of the
// process, so the k = 1 and k = 5 cases share a model. The returned reference stays valid while
// later calls add entries, because inserting into a std::map does not move existing elements.
const Classifier& classifier(int labels, loss_name loss) {
  static std::map<std::pair<int, int>, Classifier> cache;
  const auto key = std::make_pair(labels, static_cast<int>(loss));
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  const std::vector<std::string> docs = labelledDocuments(labels, 20000);
  const std::string path = tempPath("classifier.txt");
  {
    std::ofstream out(path);
    for (const std::string& d : docs) out << d << "\n";
  }
  Args args;
  args.input = path;
  args.output = tempPath("classifier");
  args.model = model_name::sup;
  args.loss = loss;
  args.minCount = 1;
  // With no character n-grams and no buckets, subword hashing adds nothing to the cost of a
  // prediction.
  args.minn = 0;
  args.maxn = 0;
  args.bucket = 0;
  args.lr = 0.5;
  args.epoch = 2;
  args.dim = 100;
  args.thread = 4;
  args.verbose = 0;
  Classifier c;
  c.engine = std::make_shared<Velmora>();
  c.engine->train(args);
  std::remove(path.c_str());
  for (int i = 0; i < 1000; i++) {
    // Drops the label and its space, so "__label__3 w120 w131" is kept as "w120 w131" and the
    // answer is not part of the query.
    c.texts.push_back(docs[i].substr(docs[i].find(' ') + 1));
  }
  return cache.emplace(key, std::move(c)).first->second;
}

void BM_PredictLine(benchmark::State& state) {
  const int labels = static_cast<int>(state.range(0));
  const loss_name loss = state.range(1) == 0 ? loss_name::softmax : loss_name::hs;
  const int k = static_cast<int>(state.range(2));
  // Fetched before the loop, so any training this call sets off stays outside the timing.
  const Classifier& c = classifier(labels, loss);
  std::vector<std::pair<real, std::string>> predictions;
  size_t i = 0;
  for (auto _ : state) {
    // The stream is built inside the timed loop, so its construction counts towards each
    // prediction. The index wraps round after the last text.
    std::istringstream in(c.texts[i++ % c.texts.size()]);
    c.engine->predictLine(in, predictions, k, 0.0);
    benchmark::DoNotOptimize(predictions.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(loss == loss_name::softmax ? "softmax" : "hs") + " texts/s");
}
BENCHMARK(BM_PredictLine)
    ->ArgNames({"labels", "hs", "k"})
    ->Args({10, 0, 1})
    ->Args({10, 0, 5})
    ->Args({1000, 0, 1})
    ->Args({1000, 0, 5})
    ->Args({10, 1, 1})
    ->Args({10, 1, 5})
    ->Args({1000, 1, 1})
    ->Args({1000, 1, 5});

// Word vectors over a vocabulary of 100000 words (each word occurs five times).
Velmora& wordVectors() {
  static std::unique_ptr<Velmora> engine;
  if (engine) return *engine;
  const std::string path = tempPath("corpus.txt");
  {
    std::ofstream out(path);
    for (int line = 0; line < 25000; line++) {
      for (int w = 0; w < 20; w++) {
        const int word = (line * 20 + w) % 100000;
        out << "v" << word << (w + 1 < 20 ? " " : "\n");
      }
    }
  }
  Args args;
  args.input = path;
  args.output = tempPath("vectors");
  args.model = model_name::sg;
  args.minCount = 1;
  args.maxn = 0;
  args.bucket = 0;
  args.epoch = 1;
  args.dim = 100;
  args.thread = 8;
  args.verbose = 0;
  engine = std::make_unique<Velmora>();
  engine->train(args);
  std::remove(path.c_str());
  engine->getNN("v1", 10);  // builds the normalised word-vector cache once
  return *engine;
}

void BM_NearestNeighbours(benchmark::State& state) {
  Velmora& engine = wordVectors();
  const int k = static_cast<int>(state.range(0));
  int i = 0;
  for (auto _ : state) {
    // Each iteration asks for the next word, and the modulo keeps every name inside the vocabulary
    // written by wordVectors. Building the query string is part of the measured time.
    auto result = engine.getNN("v" + std::to_string(i++ % 100000), k);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("queries/s, 100000 words");
}
BENCHMARK(BM_NearestNeighbours)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

#include "batchqueries.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <istream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/console.h"
#include "base/workers.h"
#include "model/model.h"
#include "modelpayload.h"
#include "numerics/vector.h"
#include "vocabulary/dictionary.h"

namespace velmora {

namespace {

// Runs body(block, scratch) for every block, on up to `threads` workers that take the blocks in
// turn (base/workers.h). Each worker owns one Scratch, made by `make`. With one thread, or when
// no thread can be started, the calling thread does the work itself and polls between blocks.
template <typename MakeScratch, typename Body>
void runBlocks(size_t items, int32_t threads, MakeScratch make, Body body) {
  const size_t blocks = (items + kBatchBlock - 1) / kBatchBlock;
  if (blocks == 0) {
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  WorkerJob job;
  job.work = [&](int32_t, InterruptPoll& poll) {
    // The polls inside one long item (a text of hundreds of megabytes) stop it once the run is
    // asked to stop.
    const WorkerStopScope scope(stop);
    auto scratch = make();
    for (size_t block; !stop.load(std::memory_order_relaxed) &&
                       (block = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
      body(block, scratch);
      poll();
    }
  };
  job.stop = [&stop] { stop.store(true, std::memory_order_relaxed); };
  const size_t wanted = std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), blocks);
  runWorkers(static_cast<int32_t>(wanted), CallerRole::worksWhenAlone, job);
}

// A reusable stream over one item at a time, so that no stream is built per item.
struct ItemStream {
  ItemStream() : buffer(nullptr, 0), in(&buffer) {}
  std::istream& over(const TextView& text) {
    buffer.reset(text.data, text.size);
    in.clear();
    return in;
  }
  MemoryInput buffer;
  std::istream in;
};

}  // namespace

namespace {

// Runs body(i, scratch) for every item i, block by block on the workers (see runBlocks).
template <typename MakeScratch, typename Body>
void runItems(size_t items, int32_t threads, MakeScratch make, Body body) {
  runBlocks(items, threads, make, [&](size_t b, auto& scratch) {
    const size_t end = std::min(items, (b + 1) * kBatchBlock);
    for (size_t i = b * kBatchBlock; i < end; i++) {
      body(i, scratch);
    }
  });
}

std::shared_ptr<const Dictionary> trainedDictionary(const Velmora& engine) {
  std::shared_ptr<const Dictionary> dict = engine.getDictionary();
  if (!dict) {
    throw std::runtime_error("Model never trained");
  }
  return dict;
}

// Calls visit(i, predictions) with the predictions of every text i that has bytes, as
// predictLine makes them (most probable first), in order within each block.
template <typename Visit>
void predictTexts(const Velmora& engine, const std::vector<TextView>& texts, int32_t k,
                  real threshold, int32_t threads, Visit visit) {
  const std::shared_ptr<const Dictionary> dict = trainedDictionary(engine);
  struct Scratch {
    ItemStream stream;
    std::vector<int32_t> words;
    std::vector<int32_t> labels;
    Predictions scored;
  };
  runItems(
      texts.size(), threads, [] { return std::make_unique<Scratch>(); },
      [&](size_t i, std::unique_ptr<Scratch>& s) {
        if (texts[i].size == 0) {
          return;
        }
        dict->getLine(s->stream.over(texts[i]), s->words, s->labels);
        s->scored.clear();
        engine.predict(k, s->words, s->scored, threshold);
        visit(i, s->scored);
      });
}

void writeRow(ColumnMajor out, size_t i, const Vector& vec) {
  for (int64_t j = 0; j < vec.size(); j++) {
    out.data[j * out.rows + static_cast<int64_t>(i)] = static_cast<double>(vec[j]);
  }
}

}  // namespace

std::vector<PredictionBlock> predictBatch(const Velmora& engine, const std::vector<TextView>& texts,
                                          int32_t k, real threshold, int32_t threads) {
  std::vector<PredictionBlock> blocks((texts.size() + kBatchBlock - 1) / kBatchBlock);
  for (size_t b = 0; b < blocks.size(); b++) {
    blocks[b].counts.assign(std::min(kBatchBlock, texts.size() - b * kBatchBlock), 0);
  }
  predictTexts(engine, texts, k, threshold, threads, [&](size_t i, const Predictions& scored) {
    PredictionBlock& out = blocks[i / kBatchBlock];
    out.counts[i % kBatchBlock] = static_cast<int32_t>(scored.size());
    for (const auto& p : scored) {
      out.labels.push_back(p.second);
      out.probabilities.push_back(std::exp(p.first));
    }
  });
  return blocks;
}

void predictAllBatch(const Velmora& engine, const std::vector<TextView>& texts, int32_t threads,
                     const std::vector<int32_t>& columnOfLabel, double* const* columns) {
  if (columnOfLabel.size() != static_cast<size_t>(trainedDictionary(engine)->nlabels())) {
    throw std::invalid_argument("Every label of the model needs a column.");
  }
  predictTexts(engine, texts, -1, 0.0, threads, [&](size_t i, const Predictions& scored) {
    for (int32_t column : columnOfLabel) {
      columns[column][i] = 0.0;
    }
    for (const auto& p : scored) {
      columns[columnOfLabel[static_cast<size_t>(p.second)]][i] =
          static_cast<double>(std::exp(p.first));
    }
  });
}

void sentenceVectorsBatch(Velmora& engine, const std::vector<TextView>& texts, int32_t threads,
                          ColumnMajor out) {
  const int32_t dim = engine.getDimension();
  struct Scratch {
    explicit Scratch(int32_t d) : vec(d) {}
    ItemStream stream;
    Vector vec;
  };
  runItems(
      texts.size(), threads, [dim] { return std::make_unique<Scratch>(dim); },
      [&](size_t i, std::unique_ptr<Scratch>& s) {
        engine.getSentenceVector(s->stream.over(texts[i]), s->vec);
        writeRow(out, i, s->vec);
      });
}

void wordVectorsBatch(const Velmora& engine, const std::vector<TextView>& words, int32_t threads,
                      ColumnMajor out) {
  const int32_t dim = engine.getDimension();
  struct Scratch {
    explicit Scratch(int32_t d) : vec(d) {}
    std::string word;
    Vector vec;
  };
  runItems(
      words.size(), threads, [dim] { return std::make_unique<Scratch>(dim); },
      [&](size_t i, std::unique_ptr<Scratch>& s) {
        s->word.assign(words[i].data, words[i].size);
        engine.getWordVector(s->vec, s->word);
        writeRow(out, i, s->vec);
      });
}

std::vector<Explanation> explainBatch(const Velmora& engine, const std::vector<TextView>& texts,
                                      const std::vector<int32_t>& labels, int32_t k, bool byWord,
                                      int32_t threads) {
  {
    // The model, k and the labels are checked here, on an empty text, before any worker starts.
    ItemStream empty;
    Explanation none;
    engine.explainer()->explain(empty.over(TextView{"", 0}), labels, k, byWord, none);
  }
  std::vector<Explanation> out(texts.size());
  struct Scratch {
    explicit Scratch(std::unique_ptr<Explainer> e) : explainer(std::move(e)) {}
    std::unique_ptr<Explainer> explainer;
    ItemStream stream;
  };
  runItems(
      texts.size(), threads, [&engine] { return std::make_unique<Scratch>(engine.explainer()); },
      [&](size_t i, std::unique_ptr<Scratch>& s) {
        if (texts[i].size == 0) {
          return;
        }
        s->explainer->explain(s->stream.over(texts[i]), labels, k, byWord, out[i]);
      });
  return out;
}

namespace {

// Whether word a with weight wa ranks before word b with weight wb.
bool ranksBefore(const std::pair<double, int32_t>& a, const std::pair<double, int32_t>& b) {
  return a.first > b.first || (a.first == b.first && a.second < b.second);
}

}  // namespace

std::vector<LabelFeatures> labelFeaturesBatch(const Velmora& engine,
                                              const std::vector<int32_t>& labels, int32_t top,
                                              int32_t threads) {
  const std::shared_ptr<const Dictionary> dict = trainedDictionary(engine);
  const int32_t dim = engine.getDimension();
  const size_t labelCount = labels.size();
  std::vector<double> labelVectors(labelCount * static_cast<size_t>(dim));
  {
    std::unique_ptr<Explainer> explainer = engine.explainer();
    for (size_t l = 0; l < labelCount; l++) {
      explainer->labelVector(labels[l], labelVectors.data() + l * static_cast<size_t>(dim));
    }
  }
  const size_t nwords = static_cast<size_t>(dict->nwords());
  const size_t keep = top < 0 ? nwords : std::min(nwords, static_cast<size_t>(top));
  using Ranked = std::pair<double, int32_t>;
  // Each worker keeps, per label, a heap of its best `keep` words whose front is the weakest;
  // the heaps outlive the workers and are merged at the end.
  struct Scratch {
    std::unique_ptr<Explainer> explainer;
    std::vector<std::vector<Ranked>> best;
    std::vector<double> weights;
  };
  std::mutex mutex;
  std::vector<std::shared_ptr<Scratch>> all;
  runItems(
      keep == 0 ? 0 : nwords, threads,
      [&] {
        auto s = std::make_shared<Scratch>();
        s->explainer = engine.explainer();
        s->best.resize(labelCount);
        s->weights.resize(labelCount);
        std::lock_guard<std::mutex> lock(mutex);
        all.push_back(s);
        return s;
      },
      [&](size_t w, std::shared_ptr<Scratch>& s) {
        s->explainer->wordWeights(static_cast<int32_t>(w), labelVectors.data(), labelCount,
                                  s->weights.data());
        for (size_t l = 0; l < labelCount; l++) {
          std::vector<Ranked>& heap = s->best[l];
          const Ranked candidate(s->weights[l], static_cast<int32_t>(w));
          if (heap.size() == keep) {
            if (!ranksBefore(candidate, heap.front())) {
              continue;
            }
            std::pop_heap(heap.begin(), heap.end(), ranksBefore);
            heap.back() = candidate;
          } else {
            heap.push_back(candidate);
          }
          std::push_heap(heap.begin(), heap.end(), ranksBefore);
        }
      });
  std::vector<LabelFeatures> result(labelCount);
  std::vector<Ranked> merged;
  for (size_t l = 0; l < labelCount; l++) {
    merged.clear();
    for (const auto& s : all) {
      merged.insert(merged.end(), s->best[l].begin(), s->best[l].end());
    }
    std::sort(merged.begin(), merged.end(), ranksBefore);
    merged.resize(std::min(merged.size(), keep));
    for (const Ranked& r : merged) {
      result[l].words.push_back(r.second);
      result[l].weights.push_back(r.first);
    }
  }
  return result;
}

}  // namespace velmora

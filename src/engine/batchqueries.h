#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "queries/explanation.h"

#include "numerics/real.h"
#include "velmora.h"

// Queries over many texts or words at once, spread over worker threads. Every item is answered
// by the same code as a single query, so the results do not depend on the number of threads.
//
// Call these on the front end's main thread: it waits for the workers and polls for a user
// interrupt (interruptRequested()) before the work and about every 20 ms during it, including
// with one thread, where the work runs on the calling thread itself. An interrupt stops every
// worker and raises UserInterrupt; nothing is returned then. Workers touch only the engine
// (read-only), the items and the output buffers; the first error a worker meets is raised on the
// calling thread after all have stopped.
namespace velmora {

// Bytes of one text or word; they must stay valid and unchanged during the call.
struct TextView {
  const char* data;
  size_t size;
};

// Items are handed out in blocks of this many, in order.
constexpr size_t kBatchBlock = 256;

// Predictions of a range of texts: for text i of the block, counts[i] pairs, stored after those
// of the texts before it; labels are dictionary label ids, probabilities as predictLine gives
// them (most probable first).
struct PredictionBlock {
  std::vector<int32_t> counts;
  std::vector<int32_t> labels;
  std::vector<real> probabilities;
};

// The predictions of texts[b * kBatchBlock, ...) are in block b. Texts are read like lines of
// a labelled file (predictLine): an empty text has no prediction.
std::vector<PredictionBlock> predictBatch(const Velmora& engine, const std::vector<TextView>& texts,
                                          int32_t k, real threshold, int32_t threads);

// The probability of every label for each text: columns[c][i] gets, for text i, that of the
// label whose column is c = columnOfLabel[label] (as predictLine gives it), or 0 where the
// label is not predicted. Every label needs a column; a column may serve several labels (the
// last one written wins). Rows of texts of no bytes are left as they are.
void predictAllBatch(const Velmora& engine, const std::vector<TextView>& texts, int32_t threads,
                     const std::vector<int32_t>& columnOfLabel, double* const* columns);

// A matrix of doubles stored column by column, as R stores one: element (i, j) is at
// data[j * rows + i]. Each worker writes only the rows of its own items.
struct ColumnMajor {
  double* data;
  int64_t rows;
};

// Row i of `out` gets the sentence vector of texts[i] (getSentenceVector), `out.rows` being the
// number of texts and the matrix having the model's dimension as columns.
void sentenceVectorsBatch(Velmora& engine, const std::vector<TextView>& texts, int32_t threads,
                          ColumnMajor out);

// Row i of `out` gets the word vector of words[i] (getWordVector).
void wordVectorsBatch(const Velmora& engine, const std::vector<TextView>& words, int32_t threads,
                      ColumnMajor out);

// Explanations of many texts (see queries/explanation.h): element i explains texts[i], read
// like a line of a labelled file, for `labels` (label indices) or, when `labels` is empty, for
// its k most probable labels (k = -1: all). A text of no bytes gets an empty explanation: no
// rows and no labels.
std::vector<Explanation> explainBatch(const Velmora& engine, const std::vector<TextView>& texts,
                                      const std::vector<int32_t>& labels, int32_t k, bool byWord,
                                      int32_t threads);

// The words of a label with the largest weights (see Explainer::wordWeights), largest first;
// of two equal weights the lower word id comes first.
struct LabelFeatures {
  std::vector<int32_t> words;
  std::vector<double> weights;
};

// For each of `labels` (label indices) its `top` words (every word for top < 0), the whole
// vocabulary searched on up to `threads` threads; the result does not depend on their number.
std::vector<LabelFeatures> labelFeaturesBatch(const Velmora& engine,
                                              const std::vector<int32_t>& labels, int32_t top,
                                              int32_t threads);

}  // namespace velmora

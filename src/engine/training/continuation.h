#pragma once

#include <cstdint>
#include <istream>

#include "model/modelparts.h"
#include "settings/args.h"

namespace velmora {

// A training run that starts from an existing model instead of fresh matrices. The model's
// words and labels keep their ids and rows; those new in the data follow them, their input rows
// drawn as a fresh training draws them and their output rows zero, as a fresh training starts
// them. Counts are the model's plus the data's, so subsampling and negative sampling see both.
// The model's own settings (dim, minn, maxn, wordNgrams, bucket, loss, and ws, neg and t when
// not given) are kept; the initial model is never changed.
//
// Hierarchical softmax builds its tree from the label (or word) counts, and its output rows
// belong to the tree's inner nodes. When the summed counts give the same tree, the rows are
// kept; otherwise they would be read against other nodes, so they start again from zero (the
// input rows are kept) and `outputReset` says so.
struct Continuation {
  // Assembled and ready to train.
  ModelParts parts;
  // The tokens of one pass over the new data: the run's budget is its epochs times this.
  int64_t tokensPerEpoch = 0;
  int32_t newWords = 0;
  int32_t newLabels = 0;
  bool outputReset = false;
};

// Throws std::invalid_argument, with a message saying what to do instead, when `initial`
// cannot be trained further with `request`: a quantized model, a model of word vectors without
// output rows (read from a vector file), a model of the other kind, pretrained vectors given
// too, or settings given in `request` (its manual options) that would change the shapes of the
// model's matrices, each named.
void checkContinuation(const ModelParts& initial, const Args& request);

// Reads the new data (request.input) and builds the parts of the run; checkContinuation first.
// The dictionary's summary is printed at verbosity above 0.
Continuation continueFrom(const ModelParts& initial, const Args& request, std::istream& data);

}  // namespace velmora

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/loss.h"
#include "model/model.h"
#include "numerics/compactmatrix.h"
#include "numerics/densematrix.h"
#include "numerics/matrix.h"
#include "settings/args.h"
#include "vocabulary/dictionary.h"

namespace velmora {

// What a model consists of: its arguments, its vocabulary, its two matrices and the network
// that joins them through a loss.
struct ModelParts {
  std::shared_ptr<Args> args;
  std::shared_ptr<Dictionary> dict;
  std::shared_ptr<Matrix> input;
  std::shared_ptr<Matrix> output;
  // The input matrix is quantized; args->qout tells the same of the output matrix.
  bool quant = false;
  // Null until the parts are assembled.
  std::shared_ptr<Model> model;
};

bool knownModel(model_name model);
bool knownLoss(loss_name loss);

// The counts of what the output rows stand for: the labels of a supervised model, otherwise
// the words.
std::vector<int64_t> targetCounts(const Args& args, const Dictionary& dict);

// A fresh input matrix for training: a row per word and per bucket, uniformly random with the
// seed of `args`. Throws std::invalid_argument when the rows would not fit 32-bit ids.
std::shared_ptr<DenseMatrix> randomInputMatrix(const Args& args, const Dictionary& dict);

// The input matrix training starts from: randomInputMatrix()'s values, and for word vectors
// with subwords a compact matrix that stores only the rows of the words and of their
// subwords, the only rows training changes; the others keep the random fill, which is made
// again wherever they are read.
std::shared_ptr<Matrix> trainingInputMatrix(const Args& args, const Dictionary& dict);

// A fresh output matrix for training, all zeros: a row per label of a supervised model,
// otherwise per word.
std::shared_ptr<DenseMatrix> trainingOutputMatrix(const Args& args, const Dictionary& dict);

// The loss `args` asks for over `output`. Throws std::runtime_error("Unknown loss") for a loss
// kind it does not know.
std::shared_ptr<Loss> createLoss(const Args& args, const Dictionary& dict,
                                 std::shared_ptr<Matrix> output);

// Builds the loss and the network over the parts' matrices into parts.model. Changes nothing
// else, so a failure (createLoss's errors) leaves the parts as they were.
void assemble(ModelParts& parts);

}  // namespace velmora

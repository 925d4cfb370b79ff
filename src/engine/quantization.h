#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "densematrix.h"
#include "dictionary.h"

// The pieces of turning a trained supervised model into a quantized one: choosing the input
// rows to keep, copying them, and the checks that must pass before any part of the model
// changes.
namespace velmora {

// A quantized output matrix holds sub-vectors of this many columns.
constexpr int32_t kOutputDsub = 2;

// The ids of the rows of `input` that pruning to `cutoff` rows keeps, in the order the pruned
// matrix holds them: the end-of-sentence word first, then by decreasing norm, equal norms by
// increasing id. A total order, so every platform keeps the same rows in the same order.
std::vector<int32_t> selectEmbeddings(const DenseMatrix& input, const Dictionary& dict,
                                      int32_t cutoff);

// The rows `idx` of `source`, in that order.
std::shared_ptr<DenseMatrix> selectRows(const DenseMatrix& source, const std::vector<int32_t>& idx);

std::shared_ptr<DenseMatrix> copyOf(const DenseMatrix& source);

// Every codebook starts from 256 distinct rows of the matrix, so it needs at least that many;
// throws std::invalid_argument otherwise.
void requireQuantizableRows(int64_t rows);

// The retraining workers read the file from evenly spaced offsets and wrap around at its end;
// a file that cannot be read, or that holds no token at all, would leave them waiting for
// tokens for ever. Throws std::invalid_argument for such a file.
void checkRetrainingFile(const Dictionary& dict, const std::string& path);

}  // namespace velmora

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/modelparts.h"
#include "numerics/densematrix.h"
#include "settings/args.h"
#include "training/trainer.h"
#include "vocabulary/dictionary.h"

// Turning a trained supervised model into a compressed one: pruning its vocabulary to the
// input rows of largest norm, retraining what is left, and product-quantizing its matrices.
namespace velmora {

// A quantized output matrix holds sub-vectors of this many columns.
constexpr int32_t kOutputDsub = 2;

// Quantizations of one model tried against a size limit, the first with the estimated cutoff,
// each later one with a cutoff lowered in proportion to the measured excess.
constexpr int kSizeAttempts = 4;

// The largest vocabulary cutoff whose quantized model (qout, qnorm, sub-vectors of dsub
// columns) is estimated to fit in `fileSize` bytes, from the dense matrices `input` and
// `output` of the model before quantizing; 256 when even that little is estimated not to fit.
// A first guess: the size the quantized model takes is measured afterwards.
int cutoffForFileSize(const DenseMatrix& input, const DenseMatrix& output, bool qout, bool qnorm,
                      int dsub, int64_t fileSize);

// The ids of the rows of `input` that pruning to `cutoff` rows keeps, in the order the pruned
// matrix holds them: the end-of-sentence word first, then by decreasing norm, equal norms by
// increasing id. A total order, so every platform keeps the same rows in the same order.
std::vector<int32_t> selectEmbeddings(const DenseMatrix& input, const Dictionary& dict,
                                      int32_t cutoff);

// A copy of every value of `source`.
std::shared_ptr<DenseMatrix> copyOf(const DenseMatrix& source);

// The quantized form of `current`, a trained dense supervised model, as `request` asks:
// request.cutoff > 0 below the row count prunes the input matrix to that many rows
// (selectEmbeddings) and its vocabulary with it, retrained with `trainer` when request.retrain
// (with the request's input, epoch, lr, thread and verbose); the input matrix is quantized in
// sub-vectors of request.dsub columns, the output matrix too with request.qout, each row
// normalised first with request.qnorm. The result is assembled; the request's input, output and
// qout go into its arguments.
//
// Every check runs before any work (the untrained, unsupervised or quantized model, a bad dsub,
// too few rows to quantize, bad retraining values or file), so a refused request changes
// nothing. Nothing of `current` is written to, with one exception: quantizing with qnorm and
// without pruning divides the rows of current.input by their norms in place, sparing a copy of
// the largest matrix. inputRescaled tells, when this throws, whether that has begun.
ModelParts quantizeModel(const ModelParts& current, const Args& request, Trainer& trainer,
                         bool& inputRescaled);

// Where the progress of quantizing the input matrix goes: called on the calling thread after
// each of its codebooks is learnt, with the codebooks done and their number, when the request's
// verbose is above 1. Without a hook (the default, and the command line's setting) nothing is
// called. Quantizing uses the request's `thread` threads wherever the result does not depend on
// them, so the model is the same for any number.
using QuantizeProgressHook = void (*)(int32_t done, int32_t total);
void setQuantizeProgressHook(QuantizeProgressHook hook);

}  // namespace velmora

#include "compression/quantization.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <system_error>

#include "base/utils.h"
#include "compression/productquantizer.h"
#include "compression/quantmatrix.h"
#include "model/modelparts.h"
#include "numerics/vector.h"

namespace velmora {

namespace {

std::shared_ptr<DenseMatrix> selectRows(const DenseMatrix& source,
                                        const std::vector<int32_t>& idx) {
  const int64_t cols = source.cols();
  auto selected = std::make_shared<DenseMatrix>(static_cast<int64_t>(idx.size()), cols);
  for (size_t i = 0; i < idx.size(); i++) {
    const real* row = source.data() + static_cast<int64_t>(idx[i]) * cols;
    std::copy(row, row + cols, selected->data() + static_cast<int64_t>(i) * cols);
  }
  return selected;
}

void requireQuantizableRows(int64_t rows) {
  if (rows < ProductQuantizer::centroidCount) {
    throw std::invalid_argument("Matrix too small for quantization, must have at least " +
                                std::to_string(ProductQuantizer::centroidCount) + " rows");
  }
}

void checkRetrainingFile(const Dictionary& dict, const std::string& path) {
  utils::requireRegularFile(path);
  std::error_code ec;
  std::ifstream ifs;
  if (!std::filesystem::is_directory(path, ec)) {
    ifs.open(path);
  }
  if (!ifs.is_open()) {
    throw std::invalid_argument(path + " cannot be opened for training!");
  }
  std::string token;
  if (!dict.readWord(ifs, token)) {
    throw std::invalid_argument(path + " holds no words to train on!");
  }
}

std::atomic<QuantizeProgressHook> quantizeProgressHook{nullptr};

}  // namespace

void setQuantizeProgressHook(QuantizeProgressHook hook) { quantizeProgressHook.store(hook); }

std::shared_ptr<DenseMatrix> copyOf(const DenseMatrix& source) {
  auto copy = std::make_shared<DenseMatrix>(source.rows(), source.cols());
  std::copy(source.data(), source.data() + source.rows() * source.cols(), copy->data());
  return copy;
}

std::vector<int32_t> selectEmbeddings(const DenseMatrix& input, const Dictionary& dict,
                                      int32_t cutoff) {
  const int64_t rows = input.rows();
  Vector norms(rows);
  input.l2NormRow(norms);
  std::vector<int32_t> idx(static_cast<size_t>(rows));
  std::iota(idx.begin(), idx.end(), 0);
  const int32_t eosid = dict.getId(Dictionary::EOS);
  auto before = [&norms, eosid](int32_t a, int32_t b) {
    if (a == b) {
      return false;
    }
    if (a == eosid) {
      return true;
    }
    if (b == eosid) {
      return false;
    }
    if (norms[a] != norms[b]) {
      return norms[a] > norms[b];
    }
    return a < b;
  };
  const size_t keep = static_cast<size_t>(std::min<int64_t>(std::max(cutoff, 0), rows));
  // Only the kept rows need to be in order.
  if (keep < idx.size()) {
    std::nth_element(idx.begin(), idx.begin() + static_cast<int64_t>(keep), idx.end(), before);
    idx.resize(keep);
  }
  std::sort(idx.begin(), idx.end(), before);
  return idx;
}

int cutoffForFileSize(const DenseMatrix& input, const DenseMatrix& output, bool qout, bool qnorm,
                      int dsub, int64_t fileSize) {
  const int64_t outRows = output.size(0);
  const int64_t outCols = output.size(1);
  const int64_t inCols = input.size(1);

  // An estimate, made before quantizing: the output matrix as the writer will store it (its
  // norm codebook left out), the input matrix's codebooks, a fixed allowance for the signature,
  // the argument section, the flag bytes and the headers, and for every kept input row its
  // codes and an allowance for its share of the dictionary. All in 64 bits: limits of 2G and
  // more are ordinary.
  constexpr int64_t kFixedAllowance = 107;
  constexpr int64_t kDictionaryAllowancePerRow = 10;
  const int64_t outputBytes =
      qout ? QuantMatrix::savedSize(outRows, outCols, kOutputDsub, false) + (qnorm ? outRows : 0)
           : DenseMatrix::savedSize(outRows, outCols);
  const int64_t available =
      fileSize - kFixedAllowance - ProductQuantizer::codebookBytes(inCols) - outputBytes;
  const int64_t subvectorSize = std::max(dsub, 1);
  const int64_t subvectors = (inCols + subvectorSize - 1) / subvectorSize;
  const int64_t cutoff = available / (subvectors + (qnorm ? 1 : 0) + kDictionaryAllowancePerRow);
  if (cutoff > 255) {
    return static_cast<int>(std::min<int64_t>(cutoff, INT32_MAX));
  }
  return 256;
}

ModelParts quantizeModel(const ModelParts& current, const Args& request, Trainer& trainer,
                         bool& inputRescaled) {
  inputRescaled = false;
  const auto& args = current.args;
  const auto& dict = current.dict;
  // Every precondition is checked before any work, so a refused request changes nothing.
  if (!dict || !current.input || !current.output || !current.model) {
    throw std::invalid_argument("Model never trained: there is no model to quantize.");
  }
  if (args->model != model_name::sup) {
    throw std::invalid_argument("For now we only support quantization of supervised models");
  }
  const auto denseInput = std::dynamic_pointer_cast<DenseMatrix>(current.input);
  const auto denseOutput = std::dynamic_pointer_cast<DenseMatrix>(current.output);
  if (current.quant || !denseInput || !denseOutput) {
    throw std::invalid_argument("The model is already quantized.");
  }
  const std::string badDsub = request.invalidValue("dsub");
  if (!badDsub.empty()) {
    throw std::invalid_argument("Invalid argument: " + badDsub + ".");
  }
  const int32_t dsub = static_cast<int32_t>(request.dsub);
  const int64_t rows = denseInput->rows();
  const bool pruning = request.cutoff > 0 && request.cutoff < static_cast<uint64_t>(rows);
  const bool retraining = pruning && request.retrain;
  requireQuantizableRows(pruning ? static_cast<int64_t>(request.cutoff) : rows);
  if (request.qout) {
    requireQuantizableRows(denseOutput->rows());
  }
  if (!pruning && request.qnorm) {
    // A diverged row would stop the quantizer only after it has started rescaling the model's
    // own rows; finding it here leaves them untouched.
    Vector norms(rows);
    denseInput->l2NormRow(norms);
  }

  Args updated = *args;
  updated.input = request.input;
  updated.qout = request.qout;
  updated.output = request.output;
  if (retraining) {
    updated.epoch = request.epoch;
    updated.lr = request.lr;
    updated.thread = request.thread;
    updated.verbose = request.verbose;
    checkTrainingArgs(updated);
    checkRetrainingFile(*dict, updated.input);
  }

  // The new parts are built aside; `current` is only read (but see inputRescaled).
  ModelParts next;
  next.args = std::make_shared<Args>(updated);
  next.dict = dict;
  std::shared_ptr<DenseMatrix> in = denseInput;
  if (pruning) {
    std::vector<int32_t> idx =
        selectEmbeddings(*denseInput, *dict, static_cast<int32_t>(request.cutoff));
    auto pruned = std::make_shared<Dictionary>(*dict);
    pruned->prune(idx);
    next.dict = pruned;
    in = selectRows(*denseInput, idx);
  }
  // Retraining updates the output rows and quantizing them with qnorm rescales them: both work
  // on a copy (one row per label, small next to the input matrix).
  std::shared_ptr<DenseMatrix> out = denseOutput;
  if (retraining || request.qout) {
    out = copyOf(*denseOutput);
  }
  if (retraining) {
    ModelParts dense = next;
    dense.input = in;
    dense.output = out;
    assemble(dense);
    trainer.run(*dense.args, *dense.dict, *dense.model);
  }

  // Quantizing with qnorm divides the rows of the matrix it is given by their norms; without
  // pruning, those are the current model's own rows.
  inputRescaled = !pruning && request.qnorm;
  const int32_t threads = request.thread;
  std::function<void(int32_t, int32_t)> progress;
  const QuantizeProgressHook hook = quantizeProgressHook.load();
  if (hook != nullptr && request.verbose > 1) {
    progress = [hook](int32_t done, int32_t total) { hook(done, total); };
  }
  next.input =
      std::make_shared<QuantMatrix>(std::move(*in), dsub, request.qnorm, threads, progress);
  next.output = out;
  if (request.qout) {
    next.output =
        std::make_shared<QuantMatrix>(std::move(*out), kOutputDsub, request.qnorm, threads);
  }
  next.quant = true;
  assemble(next);
  return next;
}

}  // namespace velmora

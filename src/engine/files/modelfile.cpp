#include "files/modelfile.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include "base/binaryio.h"
#include "base/utils.h"
#include "compression/quantmatrix.h"
#include "model/modelformat.h"
#include "numerics/compactmatrix.h"
#include "numerics/densematrix.h"

namespace velmora {

namespace {

using modelformat::kMaxRows;
using modelformat::kMaxTreeCount;
using modelformat::kMaxTreeTargets;
using utils::wrongFormat;

// Counts what is written to it and keeps none of it.
class ByteCounter : public std::streambuf {
 public:
  int64_t count() const { return count_; }

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count_ += n;
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      count_++;
    }
    return traits_type::not_eof(c);
  }

 private:
  int64_t count_ = 0;
};

// Drops the trailing full stop of a section reader's message so it reads as one clause.
std::string clause(const char* message) {
  std::string text(message);
  if (!text.empty() && text.back() == '.') {
    text.pop_back();
  }
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// A matrix flag byte; `which` names the matrix it precedes.
bool readFlag(std::istream& in, const std::string& name, const char* which) {
  uint8_t flag = 0;
  if (!binaryio::readValue(in, flag)) {
    throw wrongFormat(name, std::string("the file ends before the ") + which + " matrix");
  }
  return flag != 0;
}

// A matrix section and its shape. With `keep` false a dense matrix is only checked (see
// DenseMatrix::check) and `matrix` stays null.
struct MatrixSection {
  std::shared_ptr<Matrix> matrix;
  int64_t rows = 0;
  int64_t cols = 0;
};

MatrixSection readMatrix(std::istream& in, const std::string& name, const char* which,
                         bool quantized, bool keep) {
  MatrixSection section;
  try {
    if (!quantized && !keep) {
      DenseMatrix::check(in, section.rows, section.cols);
      return section;
    }
    if (quantized) {
      section.matrix = std::make_shared<QuantMatrix>();
    } else {
      section.matrix = std::make_shared<DenseMatrix>();
    }
    section.matrix->load(in);
  } catch (const std::invalid_argument& e) {
    throw wrongFormat(name, std::string(which) + " matrix: " + clause(e.what()));
  }
  section.rows = section.matrix->size(0);
  section.cols = section.matrix->size(1);
  return section;
}

// A matrix needs a column per dimension and exactly a row for each of `rows` ids (`what` names
// them): more would be memory no id reaches, and a count that does not follow from the
// dictionary means the file is not what training wrote.
void checkShape(const MatrixSection& matrix, const std::string& name, const char* which,
                int64_t rows, const char* what, int64_t dim) {
  if (matrix.cols != dim) {
    throw wrongFormat(name, std::string("the ") + which + " matrix has " +
                                std::to_string(matrix.cols) + " columns but the dimension is " +
                                std::to_string(dim));
  }
  if (matrix.rows != rows) {
    throw wrongFormat(name, std::string("the ") + which + " matrix has " +
                                std::to_string(matrix.rows) + " rows for " + std::to_string(rows) +
                                " " + what);
  }
}

}  // namespace

void writeSignature(std::ostream& out) {
  binaryio::writeValue(out, modelformat::kMagic);
  binaryio::writeValue(out, modelformat::kVersion);
}

bool readSignature(std::istream& in, int32_t& version) {
  int32_t magic = 0;
  if (!binaryio::readValue(in, magic) || magic != modelformat::kMagic) {
    return false;
  }
  int32_t fileVersion = 0;
  if (!binaryio::readValue(in, fileVersion)) {
    return false;
  }
  version = fileVersion;
  return fileVersion <= modelformat::kVersion;
}

void writeModel(std::ostream& out, const Args& args, const Dictionary& dict, const Matrix& input,
                bool quant, const Matrix& output, bool compactForm) {
  writeSignature(out);
  args.save(out);
  dict.save(out);
  const auto* compact = dynamic_cast<const CompactMatrix*>(&input);
  if (compactForm && compact != nullptr) {
    binaryio::writeValue(out, modelformat::kCompactMatrix);
    compact->saveCompact(out);
  } else {
    binaryio::writeValue(out, quant ? modelformat::kQuantizedMatrix : modelformat::kDenseMatrix);
    input.save(out);
  }
  binaryio::writeValue(out, args.qout ? modelformat::kQuantizedMatrix : modelformat::kDenseMatrix);
  output.save(out);
}

int64_t modelFileSize(const Args& args, const Dictionary& dict, const Matrix& input, bool quant,
                      const Matrix& output, bool compactForm) {
  ByteCounter counter;
  std::ostream out(&counter);
  const auto* compact = dynamic_cast<const CompactMatrix*>(&input);
  if (compact == nullptr) {
    writeModel(out, args, dict, input, quant, output);
    return counter.count();
  }
  // The rows a compact matrix does not store would have to be made only to be counted: its
  // sections' sizes follow from its shape.
  const DenseMatrix none;
  writeModel(out, args, dict, none, false, output);
  const int64_t section = compactForm ? compact->compactSize()
                                      : DenseMatrix::savedSize(compact->size(0), compact->size(1));
  return counter.count() - DenseMatrix::savedSize(0, 0) + section;
}

namespace {

// Everything after the signature of a file of format `version`, not assembled yet. With `keep`
// false the dense matrices are checked without being kept (their parts stay null).
// `allowCompact` accepts an input matrix in the compact form of serialized models.
ModelParts readSections(std::istream& in, const std::string& name, int32_t version, bool keep,
                        bool allowCompact) {
  auto newArgs = std::make_shared<Args>();
  newArgs->load(in);
  if (!in) {
    throw wrongFormat(name, "the argument section is truncated");
  }
  if (version == modelformat::kVersionWithoutSupervisedNgrams &&
      newArgs->model == model_name::sup) {
    newArgs->maxn = 0;
  }
  if (!knownModel(newArgs->model)) {
    throw wrongFormat(name,
                      "unknown model kind " + std::to_string(static_cast<int>(newArgs->model)));
  }
  if (!knownLoss(newArgs->loss)) {
    throw std::runtime_error("Unknown loss");
  }
  if (newArgs->dim < 1) {
    throw wrongFormat(name, "dimension " + std::to_string(newArgs->dim) + " is below 1");
  }
  if (newArgs->dim > Args::kMaxDimension) {
    throw wrongFormat(name, "dimension " + std::to_string(newArgs->dim) + " is above " +
                                std::to_string(Args::kMaxDimension) + ", the largest supported");
  }
  // Retraining a loaded model samples this many negatives per update.
  if (newArgs->neg < 0 || newArgs->neg > Args::kMaxNegatives) {
    throw wrongFormat(name, std::to_string(newArgs->neg) + " negatives per update (from 0 to " +
                                std::to_string(Args::kMaxNegatives) + " are supported)");
  }
  if (newArgs->bucket < 0) {
    throw wrongFormat(name, "negative bucket count");
  }
  if (newArgs->maxn > Args::kMaxCharNgramLength) {
    throw wrongFormat(name, "character n-grams of up to " + std::to_string(newArgs->maxn) +
                                " characters (at most " +
                                std::to_string(Args::kMaxCharNgramLength) + " are supported)");
  }
  if (newArgs->wordNgrams > Args::kMaxWordNgramLength) {
    throw wrongFormat(name, "word n-grams of up to " + std::to_string(newArgs->wordNgrams) +
                                " words (at most " + std::to_string(Args::kMaxWordNgramLength) +
                                " are supported)");
  }
  if (newArgs->bucket == 0 && (newArgs->maxn > 0 || newArgs->wordNgrams > 1)) {
    throw wrongFormat(name, "n-grams are enabled but there are no buckets");
  }

  std::shared_ptr<Dictionary> newDict;
  try {
    newDict = std::make_shared<Dictionary>(newArgs, in);
  } catch (const std::invalid_argument& e) {
    throw wrongFormat(name, clause(e.what()));
  }
  const int64_t nwords = newDict->nwords();
  const int64_t nlabels = newDict->nlabels();
  if (nwords + nlabels == 0) {
    throw wrongFormat(name, "the dictionary has no entries");
  }
  if (nwords + newArgs->bucket > kMaxRows) {
    throw wrongFormat(name, "too many words and buckets");
  }

  uint8_t inputFlag = 0;
  if (!binaryio::readValue(in, inputFlag)) {
    throw wrongFormat(name, "the file ends before the input matrix");
  }
  const bool compactInput = allowCompact && inputFlag == modelformat::kCompactMatrix;
  const bool newQuant = inputFlag != 0 && !compactInput;
  MatrixSection newInput;
  if (compactInput) {
    std::shared_ptr<CompactMatrix> compact;
    try {
      compact = CompactMatrix::readCompact(in);
    } catch (const std::invalid_argument& e) {
      throw wrongFormat(name, std::string("input matrix: ") + clause(e.what()));
    }
    // Its fixed rows are the words' rows; the buckets follow them.
    if (compact->fixedRows() != nwords) {
      throw wrongFormat(name, "the compact input matrix stores " +
                                  std::to_string(compact->fixedRows()) + " word rows for " +
                                  std::to_string(nwords) + " words");
    }
    newInput.rows = compact->size(0);
    newInput.cols = compact->size(1);
    newInput.matrix = compact;
  } else {
    newInput = readMatrix(in, name, "input", newQuant, keep);
  }
  if (!newQuant && newDict->isPruned()) {
    throw std::invalid_argument(
        "Invalid model file.\n"
        "Please download the updated model from the project's web site.\n"
        "See the entry about pruned models in the project's issue tracker for more "
        "information.\n");
  }
  // Rows every feature id of the dictionary can reach: the words, then either all buckets or,
  // after pruning, the buckets that were kept.
  const int64_t featureRows =
      nwords +
      (newDict->isPruned() ? newDict->pruneMapSize() : static_cast<int64_t>(newArgs->bucket));
  checkShape(newInput, name, "input", featureRows, "features", newArgs->dim);

  newArgs->qout = readFlag(in, name, "output");
  // A set output flag in a dense model still means a dense output matrix.
  const MatrixSection newOutput = readMatrix(in, name, "output", newQuant && newArgs->qout, keep);
  const int64_t targets = newArgs->model == model_name::sup ? nlabels : nwords;
  // A dense word-vector model without output rows holds vectors read from a text file: its
  // queries never reach the output matrix.
  const bool vectorsOnly = newArgs->model != model_name::sup && !newQuant && newOutput.rows == 0;
  checkShape(newOutput, name, "output", vectorsOnly ? 0 : targets, "targets", newArgs->dim);
  if (newArgs->loss == loss_name::hs) {
    // Counts written by training are positive and sorted, which keeps the tree shallow; other
    // counts could build a degenerate tree of quadratic size or overrun the builder.
    const std::vector<int64_t> counts = newDict->getCounts(
        newArgs->model == model_name::sup ? entry_type::label : entry_type::word);
    if (counts.empty() || static_cast<int64_t>(counts.size()) > kMaxTreeTargets) {
      throw wrongFormat(name, "no hierarchical softmax tree can be built over " +
                                  std::to_string(counts.size()) + " targets");
    }
    int64_t total = 0;
    for (size_t i = 0; i < counts.size(); i++) {
      if (counts[i] < 1 || counts[i] >= kMaxTreeCount - total ||
          (i > 0 && counts[i] > counts[i - 1])) {
        throw wrongFormat(name, "target counts unfit for a hierarchical softmax tree");
      }
      total += counts[i];
    }
  }

  return ModelParts{newArgs, newDict, newInput.matrix, newOutput.matrix, newQuant, nullptr};
}

}  // namespace

ModelParts readModel(std::istream& in, const std::string& name, bool allowCompact) {
  int32_t version = 0;
  if (!readSignature(in, version)) {
    throw std::invalid_argument(name + " has wrong file format!");
  }
  ModelParts parts = readSections(in, name, version, true, allowCompact);
  assemble(parts);
  return parts;
}

void checkModelFile(const std::string& path, const std::string& name) {
  std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
  int32_t version = 0;
  if (!in.is_open() || !readSignature(in, version)) {
    throw std::invalid_argument(name + " has wrong file format!");
  }
  readSections(in, name, version, false, false);
}

}  // namespace velmora

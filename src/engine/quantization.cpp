/*
 * Ranks the rows of an input matrix by norm, copies rows into new dense matrices, and throws when
 * a matrix or a training file fails its checks. Entry i of the list from selectEmbeddings() names
 * the source row that selectRows() puts at row i of the smaller matrix, so the list must be kept
 * if old ids are to be mapped to new ones.
 */
#include "quantization.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <system_error>

#include "productquantizer.h"
#include "utils.h"
#include "vector.h"

namespace velmora {

std::vector<int32_t> selectEmbeddings(const DenseMatrix& input, const Dictionary& dict,
                                      int32_t cutoff) {
  const int64_t rows = input.rows();
  Vector norms(rows);
  input.l2NormRow(norms);
  std::vector<int32_t> idx(static_cast<size_t>(rows));
  std::iota(idx.begin(), idx.end(), 0);
  const int32_t eosid = dict.getId(Dictionary::EOS);
  auto before = [&norms, eosid](int32_t a, int32_t b) {
    // Without this test the end-of-sentence row would come before itself, and the standard
    // algorithms require an ordering where no element does.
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
  // A cutoff outside the range is clamped: with 10 rows, -3 keeps none and 50 keeps all 10.
  const size_t keep = static_cast<size_t>(std::min<int64_t>(std::max(cutoff, 0), rows));
  // Only the kept rows need to be in order.
  if (keep < idx.size()) {
    std::nth_element(idx.begin(), idx.begin() + static_cast<int64_t>(keep), idx.end(), before);
    idx.resize(keep);
  }
  std::sort(idx.begin(), idx.end(), before);
  return idx;
}

std::shared_ptr<DenseMatrix> selectRows(const DenseMatrix& source,
                                        const std::vector<int32_t>& idx) {
  const int64_t cols = source.cols();
  auto selected = std::make_shared<DenseMatrix>(static_cast<int64_t>(idx.size()), cols);
  for (size_t i = 0; i < idx.size(); i++) {
    // The ids are not checked, so each must be a valid row of the source.
    const real* row = source.data() + static_cast<int64_t>(idx[i]) * cols;
    std::copy(row, row + cols, selected->data() + static_cast<int64_t>(i) * cols);
  }
  return selected;
}

std::shared_ptr<DenseMatrix> copyOf(const DenseMatrix& source) {
  auto copy = std::make_shared<DenseMatrix>(source.rows(), source.cols());
  std::copy(source.data(), source.data() + source.rows() * source.cols(), copy->data());
  return copy;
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
  // On some platforms a stream opens a directory without an error, so a directory is left unopened
  // and meets the same exception as an unreadable file.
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

}  // namespace velmora

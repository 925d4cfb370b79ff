#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "numerics/densematrix.h"
#include "numerics/real.h"
#include "numerics/vector.h"
#include "vocabulary/dictionary.h"

// Word-vector queries: the nearest words to a vector by cosine similarity, analogies, and the
// matrix of unit-length word vectors they search, built once per model on first use.
namespace velmora {

// Fills `vec` with the vector of `word`.
using WordVectorFn = std::function<void(Vector& vec, const std::string& word)>;

// Fills `rows` (one row per word of `dict`, `dim` columns, else std::invalid_argument) with the
// word vectors scaled to unit length; a word whose vector is zero keeps a zero row. Polls for a
// user interrupt every so many rows, so it runs on the main thread only.
void precomputeWordVectors(const Dictionary& dict, int32_t dim, const WordVectorFn& wordVector,
                           DenseMatrix& rows);

// The k words whose rows are most similar to `query` (cosine, the rows being unit length),
// best first, skipping the `banned` ones; every word for a negative k, none for k = 0. Throws
// std::invalid_argument when `rows` holds fewer rows than words or its width is not the
// query's.
std::vector<std::pair<real, std::string>> nearestWords(const Dictionary& dict,
                                                       const DenseMatrix& rows, const Vector& query,
                                                       int32_t k,
                                                       const std::set<std::string>& banned);

// The same for many queries at once (one row of `queries` each) on up to `threads` threads:
// element q is what the one-query form gives for row q and the words of banned[q] (`banned`
// empty: none is banned), bit for bit. A positive `vocabularyLimit` below the vocabulary's size
// searches only the first that many words: the dictionary keeps words by decreasing count, so
// they are the most frequent ones, as evaluations over a common vocabulary want.
std::vector<std::vector<std::pair<real, std::string>>> nearestWords(
    const Dictionary& dict, const DenseMatrix& rows, const DenseMatrix& queries, int32_t k,
    const std::vector<std::set<std::string>>& banned, int32_t threads, int32_t vocabularyLimit = 0);

// The query "a is to b as c is to ?": the unit vectors of a and c minus that of b.
void analogyQuery(const WordVectorFn& wordVector, const std::string& wordA,
                  const std::string& wordB, const std::string& wordC, Vector& query);
// The same from the three vectors themselves.
void analogyQuery(const Vector& a, const Vector& b, const Vector& c, Vector& query);

// The unit-length word-vector matrix of one model, built on first use. Clear it whenever the
// model's vocabulary or input rows change.
class WordVectorCache {
 public:
  // Builds the matrix when there is none; an interrupted build leaves none behind.
  const DenseMatrix& get(const Dictionary& dict, int32_t dim, const WordVectorFn& wordVector);
  void clear() { rows_.reset(); }
  // Bytes of the matrix, 0 before it is built.
  int64_t bytes() const {
    return rows_ ? rows_->rows() * rows_->cols() * static_cast<int64_t>(sizeof(real)) : 0;
  }

 private:
  std::unique_ptr<DenseMatrix> rows_;
};

}  // namespace velmora

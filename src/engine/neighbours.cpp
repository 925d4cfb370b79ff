/*
 * Ranks the words of a vocabulary by cosine similarity to a query vector. The word vectors are
 * first laid out as matrix rows of unit length, so that a row's dot product with the query,
 * divided by the query's norm, is the cosine. The cache builds that matrix on first use and keeps
 * it for later searches, and an analogy is turned into an ordinary query vector for the same
 * search.
 */
#include "neighbours.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "console.h"

namespace velmora {

namespace {

constexpr int32_t kWordVectorInterruptRows = 10000;

// Ordering by "greater" puts the smallest similarity at the front of the heap, where it is cheap
// to compare and evict, and makes sort_heap() return the best match first.
bool compareNeighbours(const std::pair<real, std::string>& l,
                       const std::pair<real, std::string>& r) {
  return l.first > r.first;
}

}  // namespace

void precomputeWordVectors(const Dictionary& dict, int32_t dim, const WordVectorFn& wordVector,
                           DenseMatrix& rows) {
  if (rows.rows() != dict.nwords() || rows.cols() != dim) {
    throw std::invalid_argument("The word-vector matrix must have one row per word and " +
                                std::to_string(dim) + " columns.");
  }
  Vector vec(dim);
  rows.zero();
  for (int32_t i = 0; i < dict.nwords(); i++) {
    if (i % kWordVectorInterruptRows == kWordVectorInterruptRows - 1) {
      checkInterrupt();
    }
    wordVector(vec, dict.getWord(i));
    const real norm = vec.norm();
    // A word with a zero vector keeps the zero row set above and so scores 0, instead of dividing
    // by zero.
    if (norm > 0) {
      rows.addVectorToRow(vec, i, 1.0f / norm);
    }
  }
}

std::vector<std::pair<real, std::string>> nearestWords(const Dictionary& dict,
                                                       const DenseMatrix& rows, const Vector& query,
                                                       int32_t k,
                                                       const std::set<std::string>& banned) {
  std::vector<std::pair<real, std::string>> heap;
  // Zero asks for nothing; a negative k means no limit and returns every word that is not banned.
  if (k == 0) {
    return heap;
  }
  if (rows.rows() < dict.nwords() || rows.cols() != query.size()) {
    throw std::invalid_argument("The word-vector matrix does not match the vocabulary.");
  }
  real queryNorm = query.norm();
  // A query of practically zero length has no direction; dividing by 1 keeps its similarities
  // finite.
  if (std::abs(queryNorm) < 1e-8) {
    queryNorm = 1;
  }
  const bool limited = k > 0;
  const size_t limit = limited ? static_cast<size_t>(k) : 0;
  if (limited) {
    // One extra place, because the heap briefly holds limit + 1 entries between the push and the
    // pop. The minimum keeps a huge k from reserving more than the vocabulary can fill.
    heap.reserve(std::min(limit, static_cast<size_t>(dict.nwords())) + 1);
  }
  for (int32_t i = 0; i < dict.nwords(); i++) {
    std::string word = dict.getWord(i);
    if (banned.count(word) != 0) {
      continue;
    }
    const real similarity = rows.dotRow(query, i) / queryNorm;
    // With k = 2 and similarities 0.9 and 0.5 held, 0.4 is skipped here, while 0.7 is pushed and
    // 0.5 then popped. A tie with the front is not skipped.
    if (limited && heap.size() == limit && similarity < heap.front().first) {
      continue;
    }
    heap.push_back(std::make_pair(similarity, std::move(word)));
    std::push_heap(heap.begin(), heap.end(), compareNeighbours);
    if (limited && heap.size() > limit) {
      std::pop_heap(heap.begin(), heap.end(), compareNeighbours);
      heap.pop_back();
    }
  }
  std::sort_heap(heap.begin(), heap.end(), compareNeighbours);
  return heap;
}

// Forms A - B + C from vectors scaled to about unit length, so that no word dominates by its norm.
// The 1e-8 keeps a zero vector from dividing by zero.
void analogyQuery(const WordVectorFn& wordVector, const std::string& wordA,
                  const std::string& wordB, const std::string& wordC, Vector& query) {
  query.zero();
  Vector buffer(query.size());
  wordVector(buffer, wordA);
  query.addVector(buffer, static_cast<real>(1.0 / (buffer.norm() + 1e-8)));
  wordVector(buffer, wordB);
  query.addVector(buffer, static_cast<real>(-1.0 / (buffer.norm() + 1e-8)));
  wordVector(buffer, wordC);
  query.addVector(buffer, static_cast<real>(1.0 / (buffer.norm() + 1e-8)));
}

const DenseMatrix& WordVectorCache::get(const Dictionary& dict, int32_t dim,
                                        const WordVectorFn& wordVector) {
  if (!rows_) {
    // Filled as a local and moved in only when complete: an exception on the way, such as a failed
    // shape check, leaves the cache empty for the next call. Once filled, the arguments are no
    // longer looked at.
    auto rows = std::make_unique<DenseMatrix>(dict.nwords(), dim);
    precomputeWordVectors(dict, dim, wordVector, *rows);
    rows_ = std::move(rows);
  }
  return *rows_;
}

}  // namespace velmora

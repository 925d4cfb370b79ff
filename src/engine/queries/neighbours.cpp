/*
 * Turns words into unit-length rows and ranks them against query vectors by cosine similarity. The
 * cache fills its matrix through the precompute step on first request, and callers hand that
 * matrix to the searches. A single query is wrapped as a one-row batch, so both forms share one
 * path into the vector search, whose row numbers are then mapped back to words. Analogy queries
 * are built separately and leave their result unnormalised.
 */
#include "queries/neighbours.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/console.h"
#include "queries/vectorsearch.h"

namespace velmora {

namespace {

constexpr int32_t kWordVectorInterruptRows = 10000;

}  // namespace

void precomputeWordVectors(const Dictionary& dict, int32_t dim, const WordVectorFn& wordVector,
                           DenseMatrix& rows) {
  if (rows.rows() != dict.nwords() || rows.cols() != dim) {
    throw std::invalid_argument("The word-vector matrix must have one row per word and " +
                                std::to_string(dim) + " columns.");
  }
  Vector vec(dim);
  // Rows are filled by adding to them, so old contents must be cleared first; this also leaves
  // zero rows for words skipped below.
  rows.zero();
  for (int32_t i = 0; i < dict.nwords(); i++) {
    if (i % kWordVectorInterruptRows == kWordVectorInterruptRows - 1) {
      checkInterrupt();
    }
    wordVector(vec, dict.getWord(i));
    const real norm = vec.norm();
    if (norm > 0) {
      rows.addVectorToRow(vec, i, 1.0f / norm);
    }
  }
}

std::vector<std::pair<real, std::string>> nearestWords(const Dictionary& dict,
                                                       const DenseMatrix& rows, const Vector& query,
                                                       int32_t k,
                                                       const std::set<std::string>& banned) {
  if (k == 0) {
    return {};
  }
  DenseMatrix one(1, query.size());
  std::copy(query.data(), query.data() + query.size(), one.data());
  return std::move(nearestWords(dict, rows, one, k, {banned}, 1).front());
}

std::vector<std::vector<std::pair<real, std::string>>> nearestWords(
    const Dictionary& dict, const DenseMatrix& rows, const DenseMatrix& queries, int32_t k,
    const std::vector<std::set<std::string>>& banned, int32_t threads, int32_t vocabularyLimit) {
  const size_t m = static_cast<size_t>(queries.rows());
  std::vector<std::vector<std::pair<real, std::string>>> lists(m);
  // Returns before the shape checks: k = 0 gives one empty list per query even if the matrix does
  // not fit.
  if (k == 0 || m == 0) {
    return lists;
  }
  // Surplus rows are accepted, since the search below stops at the vocabulary's size at most.
  if (rows.rows() < dict.nwords() || rows.cols() != queries.cols()) {
    throw std::invalid_argument("The word-vector matrix does not match the vocabulary.");
  }
  if (!banned.empty() && banned.size() != m) {
    throw std::invalid_argument("Give one set of banned words per query, or none.");
  }
  // Asked only for rows that would enter a heap: a few per query, unless every word is asked.
  const vectorsearch::Excluded excluded = [&](int64_t q, int32_t row) {
    return !banned.empty() && !banned[q].empty() && banned[q].count(dict.getWord(row)) != 0;
  };
  // With 50000 words, a limit of 30000 searches 30000 rows; a limit of 0, a negative one or 60000
  // searches all 50000.
  const int64_t searched = vocabularyLimit > 0 && vocabularyLimit < dict.nwords()
                               ? vocabularyLimit
                               : static_cast<int64_t>(dict.nwords());
  const std::vector<vectorsearch::Neighbours> found =
      vectorsearch::search({rows.data(), searched, rows.cols()},
                           {queries.data(), queries.rows(), queries.cols()}, k, threads, excluded);
  for (size_t q = 0; q < m; q++) {
    lists[q].reserve(found[q].size());
    for (const auto& [similarity, row] : found[q]) {
      lists[q].emplace_back(similarity, dict.getWord(row));
    }
  }
  return lists;
}

void analogyQuery(const WordVectorFn& wordVector, const std::string& wordA,
                  const std::string& wordB, const std::string& wordC, Vector& query) {
  Vector a(query.size()), b(query.size()), c(query.size());
  wordVector(a, wordA);
  wordVector(b, wordB);
  wordVector(c, wordC);
  analogyQuery(a, b, c, query);
}

void analogyQuery(const Vector& a, const Vector& b, const Vector& c, Vector& query) {
  // Zeroed before the inputs are read, so `query` must not be the same object as a, b or c.
  query.zero();
  // The small term keeps the division finite for a zero vector, which then adds nothing.
  query.addVector(a, static_cast<real>(1.0 / (a.norm() + 1e-8)));
  query.addVector(b, static_cast<real>(-1.0 / (b.norm() + 1e-8)));
  query.addVector(c, static_cast<real>(1.0 / (c.norm() + 1e-8)));
}

const DenseMatrix& WordVectorCache::get(const Dictionary& dict, int32_t dim,
                                        const WordVectorFn& wordVector) {
  // Once built, the matrix is returned whatever the arguments are; the reference holds until
  // clear().
  if (!rows_) {
    auto rows = std::make_unique<DenseMatrix>(dict.nwords(), dim);
    precomputeWordVectors(dict, dim, wordVector, *rows);
    rows_ = std::move(rows);
  }
  return *rows_;
}

}  // namespace velmora

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/console.h"
#include "engine_fixtures.h"
#include "numerics/densematrix.h"
#include "numerics/rowops.h"
#include "numerics/vector.h"
#include "queries/vectorsearch.h"
#include "test_console.h"
#include "velmora.h"

namespace velmora {
namespace {

using vectorsearch::Kernel;
using vectorsearch::Neighbours;

// The single scan the batched search must reproduce: every row in order, one dot product
// each, a heap of at most k entries with the lowest similarity at the front.
Neighbours plainScan(const std::vector<real>& rows, int64_t n, int64_t dim, const real* query,
                     int32_t k, const std::set<int32_t>& banned) {
  Neighbours heap;
  if (k == 0) return heap;
  Vector q(dim);
  for (int64_t j = 0; j < dim; j++) q[j] = query[j];
  real norm = q.norm();
  if (std::abs(norm) < 1e-8) norm = 1;
  auto lowestFirst = [](const std::pair<real, int32_t>& l, const std::pair<real, int32_t>& r) {
    return l.first > r.first;
  };
  const size_t limit = static_cast<size_t>(std::max(k, 0));
  for (int32_t i = 0; i < n; i++) {
    if (banned.count(i) != 0) continue;
    const real dot = rowops::dot(rows.data() + i * dim, query, dim);
    if (std::isnan(dot)) throw DenseMatrix::EncounteredNaNError();
    const real similarity = dot / norm;
    if (k > 0 && heap.size() == limit && similarity < heap.front().first) continue;
    heap.push_back({similarity, i});
    std::push_heap(heap.begin(), heap.end(), lowestFirst);
    if (k > 0 && heap.size() > limit) {
      std::pop_heap(heap.begin(), heap.end(), lowestFirst);
      heap.pop_back();
    }
  }
  std::sort_heap(heap.begin(), heap.end(), lowestFirst);
  return heap;
}

// Rows of length 1 as the word-vector cache holds them; `distinct` > 0 draws every row from
// that many vectors of small dyadic values, so that many similarities tie exactly.
std::vector<real> unitRows(int64_t n, int64_t dim, uint32_t seed, int distinct = 0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<real> uniform(-1.0f, 1.0f);
  std::uniform_int_distribution<int> small(-4, 4);
  std::vector<real> raw(static_cast<size_t>(n * dim));
  std::vector<real> pool(static_cast<size_t>(std::max(distinct, 1) * dim));
  for (real& x : pool) x = static_cast<real>(small(rng)) / 4.0f;
  for (int64_t i = 0; i < n; i++) {
    const int64_t from = distinct > 0 ? static_cast<int64_t>(rng() % distinct) : -1;
    for (int64_t j = 0; j < dim; j++) {
      raw[i * dim + j] = from >= 0 ? pool[from * dim + j] : uniform(rng);
    }
  }
  std::vector<real> rows(raw.size());
  vectorsearch::normaliseRows({raw.data(), n, dim}, rows.data());
  return rows;
}

std::vector<real> randomQueries(int64_t m, int64_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<real> normal(0.0f, 1.0f);
  std::vector<real> q(static_cast<size_t>(m * dim));
  for (real& x : q) x = normal(rng);
  return q;
}

// Bitwise equality, so that -0 against 0 and NaN against NaN are told apart as the bytes are.
void expectSameBits(const Neighbours& got, const Neighbours& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].second, want[i].second) << where << " position " << i;
    EXPECT_EQ(std::memcmp(&got[i].first, &want[i].first, sizeof(real)), 0)
        << where << " position " << i << ": " << got[i].first << " vs " << want[i].first;
  }
}

struct Case {
  const char* name;
  int64_t rows;
  int64_t dim;
  int64_t queries;
  int distinct;  // 0: random rows; otherwise rows drawn from this many vectors (ties)
  std::vector<int32_t> ks;
};

TEST(VectorSearch, EveryKernelAndThreadCountGivesTheScanBitForBit) {
  const Case cases[] = {
      {"one dimension", 300, 1, 9, 0, {1, 10, -1}},
      {"odd sizes", 1003, 37, 21, 0, {0, 1, 7, 1003, 5000, -1}},
      {"many ties", 2500, 16, 40, 6, {1, 10, 400, -1}},
      {"a few queries, many rows", 9000, 100, 3, 0, {10, 17}},
      {"many queries", 700, 24, 333, 0, {10}},
      {"more queries than a group", 600, 300, 150, 3, {5, INT32_MAX}},
  };
  for (const Case& c : cases) {
    const std::vector<real> rows = unitRows(c.rows, c.dim, 7, c.distinct);
    std::vector<real> queries = randomQueries(c.queries, c.dim, 11);
    // Query 0 is all zeros (its length counts as 1); query 1 is one of the rows, so that its
    // similarities tie with the rows equal to it.
    std::fill(queries.begin(), queries.begin() + c.dim, 0.0f);
    if (c.queries > 1) std::copy(rows.begin(), rows.begin() + c.dim, queries.begin() + c.dim);
    // Queries 2 and 3 have an infinite length: similarities 0, and NaN where the products
    // overflow too (infinity over infinity), which the scan keeps instead of refusing.
    if (c.queries > 3) {
      std::fill(queries.begin() + 2 * c.dim, queries.begin() + 3 * c.dim, 1e25f);
      std::fill(queries.begin() + 3 * c.dim, queries.begin() + 4 * c.dim, 3e38f);
    }
    // Each query excludes its own index as a row (the query word itself) and row 5.
    auto excluded = [](int64_t q, int32_t row) { return row == q || row == 5; };
    for (int32_t k : c.ks) {
      std::vector<Neighbours> want;
      for (int64_t q = 0; q < c.queries; q++) {
        want.push_back(plainScan(rows, c.rows, c.dim, queries.data() + q * c.dim, k,
                                 {static_cast<int32_t>(q), 5}));
      }
      for (Kernel kernel : vectorsearch::availableKernels()) {
        for (int32_t threads : {1, 3, 8}) {
          const std::string where = std::string(c.name) + ", k " + std::to_string(k) + ", kernel " +
                                    std::to_string(static_cast<int>(kernel)) + ", threads " +
                                    std::to_string(threads);
          const std::vector<Neighbours> got =
              vectorsearch::search({rows.data(), c.rows, c.dim}, {queries.data(), c.queries, c.dim},
                                   k, threads, excluded, kernel);
          ASSERT_EQ(got.size(), want.size()) << where;
          for (size_t q = 0; q < got.size(); q++) {
            expectSameBits(got[q], want[q], where + ", query " + std::to_string(q));
          }
        }
      }
    }
  }
}

TEST(VectorSearch, KBeyondTheRowsGivesEveryRowOnce) {
  const std::vector<real> rows = unitRows(50, 8, 3, 4);
  const std::vector<real> queries = randomQueries(2, 8, 4);
  const auto got = vectorsearch::search({rows.data(), 50, 8}, {queries.data(), 2, 8}, INT32_MAX, 4,
                                        [](int64_t, int32_t row) { return row == 0; });
  for (const Neighbours& n : got) {
    ASSERT_EQ(n.size(), 49u);
    std::set<int32_t> seen;
    for (const auto& p : n) seen.insert(p.second);
    EXPECT_EQ(seen.size(), 49u);
    EXPECT_EQ(seen.count(0), 0u);
  }
  EXPECT_TRUE(vectorsearch::search({rows.data(), 0, 8}, {queries.data(), 2, 8}, 10, 2)[0].empty());
}

TEST(VectorSearch, NaNIsAnErrorUnlessTheRowIsExcluded) {
  std::vector<real> rows = unitRows(5000, 12, 5);
  rows[4321 * 12 + 3] = std::numeric_limits<real>::quiet_NaN();
  const std::vector<real> queries = randomQueries(20, 12, 6);
  for (int32_t threads : {1, 4}) {
    EXPECT_THROW(
        vectorsearch::search({rows.data(), 5000, 12}, {queries.data(), 20, 12}, 3, threads),
        DenseMatrix::EncounteredNaNError);
    const auto got =
        vectorsearch::search({rows.data(), 5000, 12}, {queries.data(), 20, 12}, 3, threads,
                             [](int64_t, int32_t row) { return row == 4321; });
    EXPECT_EQ(got[7], plainScan(rows, 5000, 12, queries.data() + 7 * 12, 3, {4321}));
  }
}

TEST(VectorSearch, PollsForInterruptsOnEveryThreadCount) {
  const std::vector<real> rows = unitRows(20000, 16, 8);
  const std::vector<real> queries = randomQueries(64, 16, 9);
  for (int32_t threads : {1, 6}) {
    test::setInterrupt(true);
    EXPECT_THROW(
        vectorsearch::search({rows.data(), 20000, 16}, {queries.data(), 64, 16}, 5, threads),
        UserInterrupt);
    EXPECT_THROW(
        vectorsearch::search({rows.data(), 20000, 16}, {queries.data(), 1, 16}, 5, threads),
        UserInterrupt);
    test::setInterrupt(false);
  }
  // An interrupt that comes while the work runs: the caller polls between its pieces of work,
  // once per poll interval (with one thread nothing polls after the work). The first poll,
  // before the work, finds nothing; the work is made to last several intervals (the first rows
  // the queries take wait a millisecond each), so a later poll comes while it runs.
  std::atomic<int> slowRows{200};
  const auto slow = [&slowRows](int64_t, int32_t) {
    if (slowRows.fetch_sub(1) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  test::setInterruptAfterPolls(1);
  EXPECT_THROW(vectorsearch::search({rows.data(), 20000, 16}, {queries.data(), 64, 16}, 5, 1, slow),
               UserInterrupt);
  test::setInterrupt(false);
  EXPECT_EQ(vectorsearch::search({rows.data(), 20000, 16}, {queries.data(), 1, 16}, 5, 6)[0],
            plainScan(rows, 20000, 16, queries.data(), 5, {}));
}

TEST(VectorSearch, SimilarityMatrixHoldsTheScansValues) {
  const int64_t n = 2100, dim = 19, m = 13;
  const std::vector<real> rows = unitRows(n, dim, 12, 5);
  std::vector<real> queries = randomQueries(m, dim, 13);
  std::fill(queries.begin() + dim, queries.begin() + 2 * dim, 0.0f);
  const Neighbours all = plainScan(rows, n, dim, queries.data() + 4 * dim, -1, {});
  for (Kernel kernel : vectorsearch::availableKernels()) {
    std::vector<real> out(static_cast<size_t>(m * n));
    vectorsearch::similarities({rows.data(), n, dim}, {queries.data(), m, dim}, 5, out.data(),
                               kernel);
    for (int64_t q = 0; q < m; q++) {
      real norm = vectorsearch::queryNorm(queries.data() + q * dim, dim);
      if (std::abs(norm) < 1e-8) norm = 1;
      for (int64_t i = 0; i < n; i++) {
        const real want = rowops::dot(rows.data() + i * dim, queries.data() + q * dim, dim) / norm;
        ASSERT_EQ(std::memcmp(&out[q * n + i], &want, sizeof(real)), 0) << q << " " << i;
      }
    }
    for (const auto& p : all) EXPECT_EQ(out[4 * n + p.second], p.first);
  }
}

TEST(VectorSearch, NormalisedRowsAreTheWordVectorCachesRows) {
  const int64_t n = 40, dim = 13;
  std::vector<real> raw = randomQueries(n, dim, 21);
  std::fill(raw.begin() + 3 * dim, raw.begin() + 4 * dim, 0.0f);
  raw[7 * dim] = -0.0f;
  std::vector<real> out(raw.size());
  vectorsearch::normaliseRows({raw.data(), n, dim}, out.data());
  DenseMatrix cache(n, dim);
  Vector v(dim);
  for (int64_t i = 0; i < n; i++) {
    for (int64_t j = 0; j < dim; j++) v[j] = raw[i * dim + j];
    if (v.norm() > 0) cache.addVectorToRow(v, i, 1.0f / v.norm());
  }
  EXPECT_EQ(std::memcmp(out.data(), cache.data(), out.size() * sizeof(real)), 0);
}

// The engine's word queries, one at a time and in batches, against the scan over its own
// word-vector matrix: words of the vocabulary, words outside it (vectors from n-grams), a word
// without any (the zero vector), analogies, and k beyond the vocabulary.
TEST(VectorSearch, EngineWordQueriesAreTheScansAnswers) {
  fixtures::TempDir dir;
  const std::string corpus = dir.file("plain.txt");
  fixtures::writeFile(corpus, fixtures::plainCorpus());
  Velmora engine;
  engine.train(fixtures::unsupervisedArgs(corpus, model_name::sg));
  const auto dict = engine.getDictionary();
  const int32_t nwords = dict->nwords();
  const int64_t dim = engine.getDimension();
  DenseMatrix cache(nwords, dim);
  engine.precomputeWordVectors(cache);
  const std::vector<real> rows(cache.data(), cache.data() + nwords * dim);
  auto scan = [&](const Vector& query, int32_t k, const std::set<std::string>& banned) {
    std::set<int32_t> ids;
    for (int32_t i = 0; i < nwords; i++) {
      if (banned.count(dict->getWord(i)) != 0) ids.insert(i);
    }
    std::vector<std::pair<real, std::string>> words;
    for (const auto& [similarity, row] : plainScan(rows, nwords, dim, query.data(), k, ids)) {
      words.emplace_back(similarity, dict->getWord(row));
    }
    return words;
  };

  const std::vector<std::string> words = {
      dict->getWord(0), dict->getWord(3),          "kingly", "zzzqqq",
      "\xe2\x82",       dict->getWord(nwords - 1), ""};
  DenseMatrix queries(static_cast<int64_t>(words.size()), dim);
  std::vector<std::set<std::string>> banned;
  for (size_t q = 0; q < words.size(); q++) {
    Vector v(dim);
    engine.getWordVector(v, words[q]);
    std::copy(v.data(), v.data() + dim, queries.data() + q * dim);
    banned.push_back({words[q]});
  }
  for (int32_t k : {1, 10, nwords - 1, nwords + 5, INT32_MAX, -1}) {
    SCOPED_TRACE(k);
    for (int32_t threads : {1, 4}) {
      const auto batch = engine.getNNBatch(queries, k, banned, threads);
      const auto open = engine.getNNBatch(queries, k, {}, threads);
      ASSERT_EQ(batch.size(), words.size());
      for (size_t q = 0; q < words.size(); q++) {
        Vector v(dim);
        engine.getWordVector(v, words[q]);
        const auto want = scan(v, k, {words[q]});
        EXPECT_EQ(batch[q], want) << words[q];
        EXPECT_EQ(engine.getNN(words[q], k), want) << words[q];
        EXPECT_EQ(open[q], scan(v, k, {})) << words[q];
      }
    }
    // A vocabulary limit searches the most frequent words only: the same answers as the full
    // search with every later word banned. A limit at or above the vocabulary is no limit.
    for (int32_t limit : {1, 5, nwords - 1, nwords, nwords + 3}) {
      SCOPED_TRACE(limit);
      const auto limited = engine.getNNBatch(queries, k, banned, 3, limit);
      for (size_t q = 0; q < words.size(); q++) {
        Vector v(dim);
        engine.getWordVector(v, words[q]);
        std::set<std::string> outside = {words[q]};
        for (int32_t i = limit; i < nwords; i++) outside.insert(dict->getWord(i));
        EXPECT_EQ(limited[q], scan(v, k, outside)) << words[q];
      }
    }
    Vector a(dim), b(dim), c(dim), query(dim);
    engine.getWordVector(a, words[0]);
    engine.getWordVector(b, words[1]);
    engine.getWordVector(c, words[2]);
    query.addVector(a, static_cast<real>(1.0 / (a.norm() + 1e-8)));
    query.addVector(b, static_cast<real>(-1.0 / (b.norm() + 1e-8)));
    query.addVector(c, static_cast<real>(1.0 / (c.norm() + 1e-8)));
    EXPECT_EQ(engine.getAnalogies(k, words[0], words[1], words[2]),
              scan(query, k, {words[0], words[1], words[2]}));
  }
}

}  // namespace
}  // namespace velmora

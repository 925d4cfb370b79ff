#include "compression/productquantizer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/binaryio.h"
#include "base/console.h"
#include "base/workers.h"

namespace velmora {

namespace {

// Distance terms (one per centroid and component) computed between two interrupt polls: a few
// milliseconds of work.
constexpr int64_t kTermsPerPoll = int64_t{1} << 24;

// subCount and lastDsub of the sizing rule.
void sizing(int32_t dimension, int32_t dsub, int32_t& subCount, int32_t& lastDsub) {
  subCount = dimension / dsub;
  lastDsub = dimension % dsub;
  if (lastDsub == 0) {
    lastDsub = dsub;
  } else {
    subCount++;
  }
}

}  // namespace

real distL2(const real* x, const real* y, int32_t d) {
  real dist = 0.0f;
  for (int32_t i = 0; i < d; i++) {
    const real diff = x[i] - y[i];
    dist += diff * diff;
  }
  return dist;
}

ProductQuantizer::ProductQuantizer()
    : dimension_(0), subCount_(0), dsub_(0), lastDsub_(0), rng_() {}

ProductQuantizer::ProductQuantizer(int32_t dimension, int32_t dsub)
    : dimension_(dimension), subCount_(0), dsub_(dsub), lastDsub_(0), rng_(quantizerSeed) {
  if (dimension < 0 || dsub < 1) {
    throw std::invalid_argument("Invalid product quantizer shape.");
  }
  sizing(dimension, dsub, subCount_, lastDsub_);
  centroids_.assign(static_cast<size_t>(dimension) * centroidCount, 0.0f);
}

real* ProductQuantizer::get_centroids(int32_t m, uint8_t i) {
  const int64_t start = static_cast<int64_t>(m) * centroidCount * dsub_;
  if (m == subCount_ - 1) {
    return &centroids_[start + static_cast<int64_t>(i) * lastDsub_];
  }
  return &centroids_[start + static_cast<int64_t>(i) * dsub_];
}

const real* ProductQuantizer::get_centroids(int32_t m, uint8_t i) const {
  const int64_t start = static_cast<int64_t>(m) * centroidCount * dsub_;
  if (m == subCount_ - 1) {
    return &centroids_[start + static_cast<int64_t>(i) * lastDsub_];
  }
  return &centroids_[start + static_cast<int64_t>(i) * dsub_];
}

real ProductQuantizer::assign_centroid(const real* x, const real* c0, uint8_t* code,
                                       int32_t d) const {
  const real* c = c0;
  real dis = distL2(x, c, d);
  code[0] = 0;
  for (int32_t j = 1; j < centroidCount; j++) {
    c += d;
    const real disij = distL2(x, c, d);
    if (disij < dis) {
      code[0] = static_cast<uint8_t>(j);
      dis = disij;
    }
  }
  return dis;
}

namespace {

// The nearest centroid of each of n points (see Estep), polling for an interrupt as it goes
// when `poll` (work split over threads polls between its chunks instead).
void nearestCentroids(const real* x, const real* centroids, uint8_t* codes, int32_t d, int32_t n,
                      bool poll) {
  constexpr int32_t centroidCount = ProductQuantizer::centroidCount;
  // Same result as assign_centroid for every point, computed for all 256 centroids at once:
  // with the codebook transposed, the distances accumulate component by component in the same
  // order as distL2 does, and a loop over centroids vectorises. The nearest centroid is then the
  // first one holding the smallest distance, which is what the sequential strict scan keeps.
  std::vector<real> transposed(static_cast<size_t>(d) * centroidCount);
  for (int32_t k = 0; k < centroidCount; k++) {
    for (int32_t j = 0; j < d; j++) {
      transposed[static_cast<size_t>(j) * centroidCount + k] =
          centroids[static_cast<int64_t>(k) * d + j];
    }
  }
  constexpr int32_t kLanes = 8;
  // One pass over a codebook of wide sub-vectors takes seconds; polling every few million
  // distance terms lets an interrupt stop it within a fraction of one.
  const int32_t pointsPerPoll = static_cast<int32_t>(
      std::max<int64_t>(1, kTermsPerPoll / (static_cast<int64_t>(centroidCount) * d)));
  int32_t untilPoll = pointsPerPoll;
  real dist[centroidCount];
  for (int32_t i = 0; i < n; i++) {
    if (--untilPoll == 0) {
      untilPoll = pointsPerPoll;
      if (poll) {
        checkInterrupt();
      }
    }
    const real* point = x + static_cast<int64_t>(i) * d;
    for (int32_t k = 0; k < centroidCount; k++) {
      dist[k] = 0.0f;
    }
    for (int32_t j = 0; j < d; j++) {
      const real xj = point[j];
      const real* cj = transposed.data() + static_cast<size_t>(j) * centroidCount;
      for (int32_t k = 0; k < centroidCount; k++) {
        const real diff = xj - cj[k];
        dist[k] += diff * diff;
      }
    }
    if (std::isnan(dist[0])) {
      // Nothing compares below NaN: the scan keeps centroid 0.
      codes[i] = 0;
      continue;
    }
    // Running minima start from centroid 0's distance, so NaN distances are never taken.
    real lanes[kLanes];
    for (int32_t l = 0; l < kLanes; l++) {
      lanes[l] = dist[0];
    }
    for (int32_t k = 0; k < centroidCount; k += kLanes) {
      for (int32_t l = 0; l < kLanes; l++) {
        const real v = dist[k + l];
        lanes[l] = v < lanes[l] ? v : lanes[l];
      }
    }
    real best = lanes[0];
    for (int32_t l = 1; l < kLanes; l++) {
      best = lanes[l] < best ? lanes[l] : best;
    }
    int32_t k = 0;
    while (k < centroidCount - 1 && dist[k] != best) {
      k++;
    }
    codes[i] = static_cast<uint8_t>(k);
  }
}

// Points handed out at a time: enough work to be worth a thread's turn, few enough that the
// calling thread polls often.
constexpr int32_t kPointsPerChunk = 1024;

// Runs body(begin, end) over consecutive chunks covering [0, n), taken in turn by up to
// `threads` workers (base/workers.h), the calling thread among them; it polls for an interrupt
// between its chunks. Which worker does which chunk changes nothing when each point's result
// depends on that point alone.
template <typename Body>
void forChunks(int32_t n, int32_t threads, Body body) {
  const int32_t chunks = (n + kPointsPerChunk - 1) / kPointsPerChunk;
  const int32_t wanted = std::max(1, std::min(threads, chunks));
  std::atomic<int32_t> next{0};
  std::atomic<bool> stop{false};
  WorkerJob job;
  job.work = [&](int32_t, InterruptPoll& poll) {
    for (int32_t chunk; !stop.load(std::memory_order_relaxed) &&
                        (chunk = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
      const int32_t begin = chunk * kPointsPerChunk;
      body(begin, std::min(n, begin + kPointsPerChunk));
      poll();
    }
  };
  job.stop = [&stop] { stop.store(true, std::memory_order_relaxed); };
  runWorkers(wanted, CallerRole::worksFirst, job);
}

}  // namespace

void ProductQuantizer::Estep(const real* x, const real* centroids, uint8_t* codes, int32_t d,
                             int32_t n) const {
  nearestCentroids(x, centroids, codes, d, n, true);
}

void ProductQuantizer::assignInParallel(const real* x, const real* centroids, uint8_t* codes,
                                        int32_t d, int32_t n) const {
  // Each point's centroid depends on that point alone: any split gives the same codes.
  forChunks(n, threads_, [&](int32_t begin, int32_t end) {
    nearestCentroids(x + static_cast<int64_t>(begin) * d, centroids, codes + begin, d, end - begin,
                     false);
  });
}

void ProductQuantizer::MStep(const real* x0, real* centroids, const uint8_t* codes, int32_t d,
                             int32_t n) {
  std::array<int32_t, centroidCount> nelts{};
  std::fill(centroids, centroids + static_cast<int64_t>(d) * centroidCount, 0.0f);

  for (int32_t i = 0; i < n; i++) {
    const int32_t k = codes[i];
    real* c = centroids + static_cast<int64_t>(k) * d;
    const real* x = x0 + static_cast<int64_t>(i) * d;
    for (int32_t j = 0; j < d; j++) {
      c[j] += x[j];
    }
    nelts[k]++;
  }

  for (int32_t k = 0; k < centroidCount; k++) {
    const real z = static_cast<real>(nelts[k]);
    if (z != 0.0f) {
      real* c = centroids + static_cast<int64_t>(k) * d;
      for (int32_t j = 0; j < d; j++) {
        c[j] /= z;
      }
    }
  }

  // Empty clusters take half of a cluster chosen with probability growing with its size. An
  // empty cluster implies at most 255 non-empty ones over n >= 256 points, so some cluster has
  // at least two points and the search ends.
  for (int32_t k = 0; k < centroidCount; k++) {
    if (nelts[k] != 0) {
      continue;
    }
    int32_t m = 0;
    while (uniformReal(rng_) * static_cast<double>(n - centroidCount) >=
           static_cast<double>(nelts[m] - 1)) {
      m = (m + 1) % centroidCount;
    }
    real* ck = centroids + static_cast<int64_t>(k) * d;
    real* cm = centroids + static_cast<int64_t>(m) * d;
    std::memcpy(ck, cm, sizeof(real) * d);
    for (int32_t j = 0; j < d; j++) {
      const real sign = (j % 2 == 0) ? -1.0f : 1.0f;
      ck[j] += sign * eps;
      cm[j] -= sign * eps;
    }
    nelts[k] = nelts[m] / 2;
    nelts[m] -= nelts[k];
  }
}

void ProductQuantizer::kmeans(const real* x, real* c, int32_t n, int32_t d) {
  if (n < centroidCount) {
    // Every centroid starts as a distinct point.
    throw std::invalid_argument("Matrix too small for quantization, must have at least " +
                                std::to_string(centroidCount) + " rows");
  }
  std::vector<int32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  shuffle(perm, rng_);
  for (int32_t i = 0; i < centroidCount; i++) {
    std::memcpy(c + static_cast<int64_t>(i) * d, x + static_cast<int64_t>(perm[i]) * d,
                d * sizeof(real));
  }
  std::vector<uint8_t> codes(n, 0);
  // Passes too short to poll inside still poll once their terms add up.
  const int64_t termsPerPass = static_cast<int64_t>(n) * centroidCount * d;
  int64_t termsSincePoll = 0;
  for (int32_t i = 0; i < iterations; i++) {
    assignInParallel(x, c, codes.data(), d, n);
    MStep(x, c, codes.data(), d, n);
    termsSincePoll += termsPerPass;
    if (termsSincePoll >= kTermsPerPoll) {
      termsSincePoll = 0;
      checkInterrupt();
    }
  }
}

void ProductQuantizer::train(int32_t n, const real* x) {
  if (n < centroidCount) {
    throw std::invalid_argument("Matrix too small for quantization, must have at least " +
                                std::to_string(centroidCount) + " rows");
  }
  std::vector<int32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  const int32_t np = std::min(n, maxTrainPoints);
  std::vector<real> xslice(static_cast<size_t>(np) * dsub_);
  for (int32_t m = 0; m < subCount_; m++) {
    // Training a large matrix takes long; the user may stop it between two codebooks.
    checkInterrupt();
    const int32_t d = (m == subCount_ - 1) ? lastDsub_ : dsub_;
    if (np != n) {
      shuffle(perm, rng_);
    }
    for (int32_t j = 0; j < np; j++) {
      std::memcpy(xslice.data() + static_cast<int64_t>(j) * d,
                  x + static_cast<int64_t>(perm[j]) * dimension_ + static_cast<int64_t>(m) * dsub_,
                  d * sizeof(real));
    }
    kmeans(xslice.data(), get_centroids(m, 0), np, d);
    if (progress_) {
      progress_(m + 1, subCount_);
    }
  }
}

void ProductQuantizer::compute_code(const real* x, uint8_t* code) const {
  for (int32_t m = 0; m < subCount_; m++) {
    const int32_t d = (m == subCount_ - 1) ? lastDsub_ : dsub_;
    assign_centroid(x + static_cast<int64_t>(m) * dsub_, get_centroids(m, 0), code + m, d);
  }
}

void ProductQuantizer::compute_codes(const real* x, uint8_t* codes, int32_t n) const {
  // Coding millions of rows takes long too; each row's code depends on that row alone.
  forChunks(n, threads_, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; i++) {
      compute_code(x + static_cast<int64_t>(i) * dimension_,
                   codes + static_cast<int64_t>(i) * subCount_);
    }
  });
}

namespace {

// The sub-quantizers before the last all hold sub-vectors of D values; with D known when
// compiling, decoding a row is straight-line code instead of a loop per sub-vector. Both keep
// the order of every sum of the general loops, so they give the same values.
template <int32_t D>
real mulCodes(const real* x, const uint8_t* code, const real* centroids, int32_t count, real res) {
  for (int32_t m = 0; m < count; m++) {
    const real* c =
        centroids + (static_cast<int64_t>(m) * ProductQuantizer::centroidCount + code[m]) * D;
    const real* xm = x + static_cast<int64_t>(m) * D;
    for (int32_t j = 0; j < D; j++) {
      res += xm[j] * c[j];
    }
  }
  return res;
}

template <int32_t D>
void addCodes(real* x, const uint8_t* code, const real* centroids, int32_t count, real alpha) {
  for (int32_t m = 0; m < count; m++) {
    const real* c =
        centroids + (static_cast<int64_t>(m) * ProductQuantizer::centroidCount + code[m]) * D;
    real* xm = x + static_cast<int64_t>(m) * D;
    for (int32_t j = 0; j < D; j++) {
      xm[j] += alpha * c[j];
    }
  }
}

// Runs body(std::integral_constant<int32_t, D>()) with D = dsub for the usual sub-vector sizes
// and answers true; any other size answers false and is left to the general loops.
template <typename Body>
bool withFixedWidth(int32_t dsub, Body&& body) {
  switch (dsub) {
    case 1:
      body(std::integral_constant<int32_t, 1>());
      return true;
    case 2:
      body(std::integral_constant<int32_t, 2>());
      return true;
    case 4:
      body(std::integral_constant<int32_t, 4>());
      return true;
    case 8:
      body(std::integral_constant<int32_t, 8>());
      return true;
    default:
      return false;
  }
}

}  // namespace

real ProductQuantizer::mulcode(const Vector& x, const uint8_t* codes, int32_t t, real alpha) const {
  real res = 0.0f;
  const uint8_t* code = codes + static_cast<int64_t>(subCount_) * t;
  const real* xd = x.data();
  int32_t m = 0;
  const int32_t leading = subCount_ - 1;
  if (leading > 0 && withFixedWidth(dsub_, [&](auto width) {
        res = mulCodes<decltype(width)::value>(xd, code, centroids_.data(), leading, res);
      })) {
    m = leading;
  }
  for (; m < subCount_; m++) {
    const int32_t d = (m == subCount_ - 1) ? lastDsub_ : dsub_;
    const real* c = get_centroids(m, code[m]);
    const real* xm = xd + static_cast<int64_t>(m) * dsub_;
    for (int32_t j = 0; j < d; j++) {
      res += xm[j] * c[j];
    }
  }
  return res * alpha;
}

void ProductQuantizer::addcode(Vector& x, const uint8_t* codes, int32_t t, real alpha) const {
  const uint8_t* code = codes + static_cast<int64_t>(subCount_) * t;
  real* xd = x.data();
  int32_t m = 0;
  const int32_t leading = subCount_ - 1;
  if (leading > 0 && withFixedWidth(dsub_, [&](auto width) {
        addCodes<decltype(width)::value>(xd, code, centroids_.data(), leading, alpha);
      })) {
    m = leading;
  }
  for (; m < subCount_; m++) {
    const int32_t d = (m == subCount_ - 1) ? lastDsub_ : dsub_;
    const real* c = get_centroids(m, code[m]);
    real* xm = xd + static_cast<int64_t>(m) * dsub_;
    for (int32_t j = 0; j < d; j++) {
      xm[j] += alpha * c[j];
    }
  }
}

void ProductQuantizer::save(std::ostream& out) const {
  binaryio::writeValue(out, dimension_);
  binaryio::writeValue(out, subCount_);
  binaryio::writeValue(out, dsub_);
  binaryio::writeValue(out, lastDsub_);
  out.write(reinterpret_cast<const char*>(centroids_.data()),
            static_cast<std::streamsize>(centroids_.size() * sizeof(real)));
}

int64_t ProductQuantizer::codebookBytes(int64_t dimension) {
  return dimension * centroidCount * static_cast<int64_t>(sizeof(real));
}

int64_t ProductQuantizer::savedSize(int64_t dimension) {
  return 4 * static_cast<int64_t>(sizeof(int32_t)) + codebookBytes(dimension);
}

void ProductQuantizer::load(std::istream& in) {
  int32_t dimension = 0;
  int32_t subCount = 0;
  int32_t dsub = 0;
  int32_t lastDsub = 0;
  if (!binaryio::readValue(in, dimension) || !binaryio::readValue(in, subCount) ||
      !binaryio::readValue(in, dsub) || !binaryio::readValue(in, lastDsub)) {
    throw std::invalid_argument("Product quantizer section is truncated.");
  }
  // Only shapes of the sizing rule keep every code and centroid access inside the codebooks.
  // The all-zero header is what an empty, default-constructed quantizer writes.
  const bool empty = dimension == 0 && subCount == 0 && dsub == 0 && lastDsub == 0;
  int32_t expectedSubCount = 0;
  int32_t expectedLastDsub = 0;
  if (dimension >= 0 && dsub >= 1) {
    sizing(dimension, dsub, expectedSubCount, expectedLastDsub);
  }
  if (!empty &&
      (dimension < 0 || dsub < 1 || subCount != expectedSubCount || lastDsub != expectedLastDsub)) {
    in.setstate(std::ios_base::failbit);
    throw std::invalid_argument("Invalid product quantizer shape.");
  }
  std::vector<real> centroids;
  if (!binaryio::readArray(in, centroids, static_cast<uint64_t>(dimension) * centroidCount)) {
    throw std::invalid_argument("Product quantizer section is truncated.");
  }
  if (firstNonFinite(centroids.data(), static_cast<int64_t>(centroids.size())) >= 0) {
    throw std::invalid_argument(
        "A centroid holds a weight that is not a finite number (NaN or infinite).");
  }
  dimension_ = dimension;
  subCount_ = subCount;
  dsub_ = dsub;
  lastDsub_ = lastDsub;
  centroids_.swap(centroids);
}

}  // namespace velmora

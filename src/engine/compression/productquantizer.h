#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <vector>

#include "numerics/random.h"
#include "numerics/real.h"
#include "numerics/vector.h"

namespace velmora {

// Squared Euclidean distance of two d-component vectors, summed from component 0.
real distL2(const real* x, const real* y, int32_t d);

// Compresses vectors of a fixed dimension into one byte per sub-vector: the dimension is cut
// into consecutive sub-vectors of dsub components (the last one possibly shorter) and each
// position gets its own codebook of 256 centroids learned by k-means.
//
// Codebook layout: sub-quantizer m < subCount - 1 starts at m * 256 * dsub with centroid i at
// (m * 256 + i) * dsub; the last one starts at (subCount - 1) * 256 * dsub with centroid i a
// further i * lastDsub along. All codebooks together hold dimension * 256 values.
class ProductQuantizer {
 public:
  static constexpr int32_t codeBits = 8;
  static constexpr int32_t centroidCount = 1 << codeBits;
  static constexpr int32_t maxPointsPerCluster = 256;
  static constexpr int32_t maxTrainPoints = maxPointsPerCluster * centroidCount;
  static constexpr int32_t quantizerSeed = 1234;
  static constexpr int32_t iterations = 25;
  static constexpr real eps = 1e-7f;

  // Empty quantizer to be filled by load; its engine has the default seed.
  ProductQuantizer();
  // Sized, untrained quantizer with zero codebooks. Throws std::invalid_argument when
  // dimension is negative or dsub is below 1.
  ProductQuantizer(int32_t dimension, int32_t dsub);

  int32_t dimension() const { return dimension_; }
  int32_t subCount() const { return subCount_; }
  int32_t dsub() const { return dsub_; }
  int32_t lastDsub() const { return lastDsub_; }
  const std::vector<real>& centroids() const { return centroids_; }

  real* get_centroids(int32_t m, uint8_t i);
  const real* get_centroids(int32_t m, uint8_t i) const;

  // Learns every codebook from n rows of dimension() values at x. Throws std::invalid_argument
  // "Matrix too small for quantization, must have at least 256 rows" when n < 256.
  void train(int32_t n, const real* x);
  void compute_code(const real* x, uint8_t* code) const;
  void compute_codes(const real* x, uint8_t* codes, int32_t n) const;

  // Threads for the work whose results do not depend on them: assigning points to their
  // nearest centroids in every pass of k-means, and coding rows. The codebooks are learnt one
  // after the other, since each draws from the random stream where the one before stopped.
  // Results are the same, bit for bit, for any number. 1 by default; not saved.
  void setThreads(int32_t threads) { threads_ = threads < 1 ? 1 : threads; }
  // Called on the calling thread after each codebook is learnt, with the codebooks done and
  // their number. None by default; not saved.
  void setProgress(std::function<void(int32_t done, int32_t total)> progress) {
    progress_ = std::move(progress);
  }

  // Products with row t of a code set (its code at codes + t * subCount()).
  real mulcode(const Vector& x, const uint8_t* codes, int32_t t, real alpha) const;
  void addcode(Vector& x, const uint8_t* codes, int32_t t, real alpha) const;

  real assign_centroid(const real* x, const real* c0, uint8_t* code, int32_t d) const;
  void Estep(const real* x, const real* centroids, uint8_t* codes, int32_t d, int32_t n) const;
  void MStep(const real* x0, real* centroids, const uint8_t* codes, int32_t d, int32_t n);
  void kmeans(const real* x, real* c, int32_t n, int32_t d);

  void save(std::ostream& out) const;
  // The bytes of the codebooks of a quantizer of `dimension` components, and the bytes save()
  // writes for such a quantizer once sized.
  static int64_t codebookBytes(int64_t dimension);
  static int64_t savedSize(int64_t dimension);
  // Reads the binary form. A damaged section (a shape the sizing rule cannot produce, more
  // centroid values than a seekable stream still holds, or the stream ending early) throws
  // std::invalid_argument, leaves the stream's failbit set and keeps the quantizer unchanged.
  void load(std::istream& in);

 private:
  int32_t dimension_;
  int32_t subCount_;
  int32_t dsub_;
  int32_t lastDsub_;
  // Estep over points [begin, end) on up to threads_ threads, the calling one among them; only
  // the calling thread polls for an interrupt.
  void assignInParallel(const real* x, const real* centroids, uint8_t* codes, int32_t d,
                        int32_t n) const;

  std::vector<real> centroids_;
  Rng rng_;
  int32_t threads_ = 1;
  std::function<void(int32_t, int32_t)> progress_;
};

}  // namespace velmora

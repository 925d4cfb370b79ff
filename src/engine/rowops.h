#pragma once

#include <cstdint>

#include "real.h"

// The innermost loops of training and prediction, on raw contiguous rows.
//
// The element-wise kernels work in blocks of eight so that g++ at -O2 (whose cheap vectoriser
// leaves a plain loop of unknown length scalar) emits packed instructions for them. Each element
// still sees exactly the operations of the plain loop, in the same order, so the results are the
// same bit for bit. The pointers must not overlap.
namespace velmora {
namespace rowops {

constexpr int64_t kBlock = 8;

// dst[j] += src[j]
inline void add(real* __restrict dst, const real* __restrict src, int64_t n) {
  int64_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    for (int64_t k = 0; k < kBlock; k++) {
      dst[j + k] += src[j + k];
    }
  }
  for (; j < n; j++) {
    dst[j] += src[j];
  }
}

// dst[j] += scale * src[j]
inline void addScaled(real* __restrict dst, const real* __restrict src, real scale, int64_t n) {
  int64_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    for (int64_t k = 0; k < kBlock; k++) {
      dst[j + k] += scale * src[j + k];
    }
  }
  for (; j < n; j++) {
    dst[j] += scale * src[j];
  }
}

// dst[j] *= scale
inline void scale(real* __restrict dst, real factor, int64_t n) {
  int64_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    for (int64_t k = 0; k < kBlock; k++) {
      dst[j + k] *= factor;
    }
  }
  for (; j < n; j++) {
    dst[j] *= factor;
  }
}

// dst[j] /= divisor (a true division, not a multiplication by the reciprocal)
inline void divide(real* __restrict dst, real divisor, int64_t n) {
  int64_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    for (int64_t k = 0; k < kBlock; k++) {
      dst[j + k] /= divisor;
    }
  }
  for (; j < n; j++) {
    dst[j] /= divisor;
  }
}

// Sum of a[j] * b[j] with a single accumulator, j = 0 first: the order is part of the result.
inline real dot(const real* a, const real* b, int64_t n) {
  real sum = 0.0f;
  for (int64_t j = 0; j < n; j++) {
    sum += a[j] * b[j];
  }
  return sum;
}

}  // namespace rowops
}  // namespace velmora

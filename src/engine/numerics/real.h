#pragma once

#include <cmath>
#include <cstdint>

namespace velmora {

// The engine's scalar: every parameter, score and gradient is a 32-bit IEEE float.
using real = float;

// Index of the first value that is NaN or infinite, or -1 when every value is a finite number.
// v - v is 0 for a finite value and NaN otherwise; summed in eight lanes per block, the scan
// vectorises, and only a block with a bad value is searched one by one.
inline int64_t firstNonFinite(const real* values, int64_t n) {
  constexpr int64_t kBlock = 1024;
  constexpr int kLanes = 8;
  for (int64_t start = 0; start < n; start += kBlock) {
    const int64_t end = start + kBlock < n ? start + kBlock : n;
    real lanes[kLanes] = {};
    int64_t i = start;
    for (; i + kLanes <= end; i += kLanes) {
      for (int l = 0; l < kLanes; l++) {
        lanes[l] += values[i + l] - values[i + l];
      }
    }
    real sum = 0.0f;
    for (int l = 0; l < kLanes; l++) {
      sum += lanes[l];
    }
    for (; i < end; i++) {
      sum += values[i] - values[i];
    }
    if (sum != 0.0f) {
      for (int64_t j = start; j < end; j++) {
        if (!std::isfinite(values[j])) {
          return j;
        }
      }
    }
  }
  return -1;
}

}  // namespace velmora

/*
 * Turns outputs of the caller's engine, the only state kept between calls, into uniform reals,
 * bounded integers and normal deviates.
 */
#include "numerics/random.h"

#include <cmath>

namespace velmora {

namespace {
constexpr uint64_t kRange = 2147483646;      // number of distinct engine outputs
constexpr uint32_t kMaxOffset = 2147483645;  // largest output minus smallest
}  // namespace

double uniformReal(Rng& rng) {
  const double x1 = static_cast<double>(rng() - 1);
  const double x2 = static_cast<double>(rng() - 1);
  const double r = static_cast<double>(kRange);
  double u = (x1 + x2 * r) / (r * r);
  // The largest quotient, 1 - 1 / (r * r), rounds to 1.0 in double.
  if (u >= 1.0) {
    u = std::nextafter(1.0, 0.0);
  }
  return u;
}

int32_t uniformInt(Rng& rng, int32_t a, int32_t b) {
  const uint32_t range = static_cast<uint32_t>(b) - static_cast<uint32_t>(a);
  if (range < kMaxOffset) {
    const uint32_t buckets = range + 1;
    const uint32_t scale = kMaxOffset / buckets;
    // For a = 1, b = 6, scale is 357913940 and limit 2147483640; the six offsets from there up are
    // redrawn, so each result stays equally likely.
    const uint32_t limit = buckets * scale;
    uint32_t x;
    do {
      x = static_cast<uint32_t>(rng() - 1);
    } while (x >= limit);
    return static_cast<int32_t>(static_cast<uint32_t>(a) + x / scale);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(rng() - 1));
}

uint64_t shuffleIndex(Rng& rng, uint64_t i) {
  const uint64_t buckets = i + 1;
  // Needs i below 2147483645: beyond it s is 0 and the loop never ends.
  const uint64_t s = kMaxOffset / buckets;
  uint64_t r;
  do {
    r = rng() - 1;
  } while (r >= buckets * s);
  return r / s;
}

double normalDeviate(Rng& rng, double sigma) {
  double x, y, r2;
  // Redraws points outside the unit circle, and the origin, where log(r2) / r2 has no finite
  // value.
  do {
    x = 2.0 * uniformReal(rng) - 1.0;
    y = 2.0 * uniformReal(rng) - 1.0;
    r2 = x * x + y * y;
  } while (r2 > 1.0 || r2 == 0.0);
  const double mult = std::sqrt(-2.0 * std::log(r2) / r2);
  return y * mult * sigma;
}

}  // namespace velmora

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "numerics/random.h"

namespace velmora {
namespace {

constexpr uint64_t kModulus = 2147483647;
constexpr uint64_t kMultiplier = 48271;

uint64_t powMod(uint64_t base, uint64_t exp) {
  uint64_t result = 1;
  base %= kModulus;
  while (exp > 0) {
    if (exp & 1) {
      result = result * base % kModulus;
    }
    base = base * base % kModulus;
    exp >>= 1;
  }
  return result;
}

// An engine whose next output is `output` (in [1, 2147483646]): the state is output / 48271
// modulo the prime modulus.
Rng engineProducing(uint64_t output) {
  const uint64_t inverse = powMod(kMultiplier, kModulus - 2);
  return Rng(static_cast<Rng::result_type>(output * inverse % kModulus));
}

// Copy of `rng` advanced by `steps` outputs.
Rng advanced(Rng rng, int steps) {
  for (int i = 0; i < steps; i++) {
    rng();
  }
  return rng;
}

TEST(RandomEngine, MatchesTheMinimalStandardSequence) {
  Rng rng;
  Rng::result_type last = 0;
  for (int i = 0; i < 10000; i++) {
    last = rng();
  }
  EXPECT_EQ(last, 399268537u);

  Rng crafted = engineProducing(2147483646);
  EXPECT_EQ(crafted(), 2147483646u);
}

TEST(RandomEngine, SeedsAreTakenAsUnsigned32BitValues) {
  struct Case {
    int64_t seed;
    uint64_t sameAs;
  };
  const Case cases[] = {
      {0, 1},            // a state of 0 becomes 1
      {2147483647, 1},   // 0 modulo the modulus
      {-1, 1},           // 4294967295 = 2 * 2147483647 + 1
      {-2, 1},           // 4294967294 = 2 * 2147483647
      {-3, 2147483646},  // 4294967293 = 2147483647 + 2147483646
      {2147483646, 2147483646},
      {12345, 12345},
  };
  for (const Case& c : cases) {
    Rng a = makeRng(static_cast<uint32_t>(c.seed));
    Rng b(static_cast<Rng::result_type>(c.sameAs));
    for (int i = 0; i < 5; i++) {
      ASSERT_EQ(a(), b()) << "seed " << c.seed << " output " << i;
    }
  }
  // The engine's own word is wider than 32 bits: a negative seed passed straight in would land
  // on another state, which is what makeRng exists to prevent.
  EXPECT_NE(makeRng(static_cast<uint32_t>(-1))(),
            Rng(static_cast<Rng::result_type>(int64_t{-1}))());
}

TEST(RandomUniformReal, CombinesTwoOutputsLowFirst) {
  const double r = 2147483646.0;
  for (uint64_t first : {uint64_t{1}, uint64_t{2}, uint64_t{1000}, uint64_t{2147483646}}) {
    Rng rng = engineProducing(first);
    Rng copy = rng;
    const double x1 = static_cast<double>(copy() - 1);
    const double x2 = static_cast<double>(copy() - 1);
    const double u = uniformReal(rng);
    EXPECT_EQ(u, (x1 + x2 * r) / (r * r)) << first;
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    EXPECT_TRUE(rng == advanced(engineProducing(first), 2)) << "must consume two outputs";
  }
}

TEST(RandomUniformInt, MapsOutputsByScaledBuckets) {
  struct Case {
    int32_t a;
    int32_t b;
    uint64_t output;
    int32_t expected;
  };
  // [0, 2]: scale 715827881; [-3, 3]: scale 306783377; full range: offset by output - 1.
  const Case cases[] = {
      {0, 2, 1, 0},
      {0, 2, 715827881, 0},
      {0, 2, 715827882, 1},
      {0, 2, 2147483643, 2},
      {-3, 3, 1, -3},
      {-3, 3, 306783378, -2},
      {-3, 3, 2147483639, 3},
      {5, 5, 2147483645, 5},
      {0, 2147483645, 2147483646, 2147483645},
      {-10, 2147483635, 1, -10},
      {-1, 2147483644, 7, 5},
  };
  for (const Case& c : cases) {
    Rng rng = engineProducing(c.output);
    EXPECT_EQ(uniformInt(rng, c.a, c.b), c.expected)
        << "[" << c.a << ", " << c.b << "] output " << c.output;
    EXPECT_TRUE(rng == advanced(engineProducing(c.output), 1));
  }
}

TEST(RandomUniformInt, RejectsOutputsPastTheLastFullBucket) {
  struct Case {
    int32_t a;
    int32_t b;
    uint64_t rejected;  // an output whose offset lies at or beyond buckets * scale
  };
  const Case cases[] = {
      {0, 2, 2147483644},  // limit 2147483643
      {0, 2, 2147483646},
      {-3, 3, 2147483640},  // limit 2147483639
      {1, 1, 2147483646},   // limit 2147483645: even one bucket can reject
  };
  for (const Case& c : cases) {
    Rng rng = engineProducing(c.rejected);
    Rng next = advanced(rng, 1);
    const int32_t expected = uniformInt(next, c.a, c.b);  // the draw that follows rejection
    const int32_t value = uniformInt(rng, c.a, c.b);
    EXPECT_EQ(value, expected);
    EXPECT_TRUE(rng == next) << "[" << c.a << ", " << c.b << "] must skip the rejected output";
  }
}

TEST(RandomUniformInt, SingletonRangeStillConsumesAnOutput) {
  Rng rng = makeRng(42);
  for (int i = 0; i < 100; i++) {
    Rng before = rng;
    EXPECT_EQ(uniformInt(rng, 1, 1), 1);
    EXPECT_FALSE(rng == before);
  }
  Rng expected = advanced(makeRng(42), 100);  // no rejection for these outputs
  EXPECT_TRUE(rng == expected);
}

TEST(RandomShuffle, IndexUsesRejectionOnTheSameBuckets) {
  struct Case {
    uint64_t i;
    uint64_t output;
    uint64_t expected;
  };
  // i = 2: s = 715827881, limit 2147483643. i = 1: s = 1073741822, limit 2147483644.
  const Case cases[] = {
      {2, 1, 0},          {2, 715827882, 1},  {2, 2147483643, 2}, {1, 1073741822, 0},
      {1, 1073741823, 1}, {1, 2147483644, 1}, {0, 2147483645, 0},
  };
  for (const Case& c : cases) {
    Rng rng = engineProducing(c.output);
    EXPECT_EQ(shuffleIndex(rng, c.i), c.expected) << "i " << c.i << " output " << c.output;
    EXPECT_TRUE(rng == advanced(engineProducing(c.output), 1));
  }
  // Offsets from buckets * s upwards are redrawn: 2147483643 for i = 2, 2147483644 for i = 1.
  const std::pair<uint64_t, uint64_t> rejected[] = {
      {2, 2147483644}, {2, 2147483646}, {1, 2147483645}, {1, 2147483646}};
  for (const auto& [i, output] : rejected) {
    Rng rng = engineProducing(output);
    Rng next = advanced(rng, 1);
    const uint64_t expected = shuffleIndex(next, i);
    EXPECT_EQ(shuffleIndex(rng, i), expected);
    EXPECT_TRUE(rng == next);
  }
}

TEST(RandomShuffle, SwapsEachPositionFromTheFrontWithAnEarlierOne) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{10}, size_t{1000}}) {
    std::vector<int> items(n);
    std::iota(items.begin(), items.end(), 0);
    std::vector<int> expected = items;
    Rng rng = makeRng(7);
    Rng replay = rng;
    for (size_t i = 1; i < n; i++) {
      std::swap(expected[i], expected[shuffleIndex(replay, i)]);
    }
    shuffle(items, rng);
    EXPECT_EQ(items, expected);
    EXPECT_TRUE(rng == replay);
    std::vector<int> sorted = items;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < n; i++) {
      ASSERT_EQ(sorted[i], static_cast<int>(i));
    }
  }
  // The same seed always gives the same permutation; another seed gives another one.
  std::vector<int> a(50), b(50), c(50);
  std::iota(a.begin(), a.end(), 0);
  b = a;
  c = a;
  Rng ra = makeRng(3), rb = makeRng(3), rc = makeRng(4);
  shuffle(a, ra);
  shuffle(b, rb);
  shuffle(c, rc);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(RandomNormal, PolarMethodScalesWithSigmaAndRepeats) {
  Rng a = makeRng(11);
  Rng b = makeRng(11);
  double sum = 0.0;
  double sumSquares = 0.0;
  const int count = 20000;
  for (int i = 0; i < count; i++) {
    const double x = normalDeviate(a, 1.0);
    EXPECT_EQ(normalDeviate(b, 2.0), 2.0 * x);
    sum += x;
    sumSquares += x * x;
  }
  const double mean = sum / count;
  EXPECT_NEAR(mean, 0.0, 0.05);
  EXPECT_NEAR(sumSquares / count - mean * mean, 1.0, 0.05);

  // One accepted pair: the deviate is y * sqrt(-2 ln(r2) / r2) from two uniforms, each call
  // starting afresh (no deviate carried over).
  Rng rng = makeRng(5);
  Rng replay = rng;
  double x, y, r2;
  do {
    x = 2.0 * uniformReal(replay) - 1.0;
    y = 2.0 * uniformReal(replay) - 1.0;
    r2 = x * x + y * y;
  } while (r2 > 1.0 || r2 == 0.0);
  EXPECT_EQ(normalDeviate(rng, 1.5), y * std::sqrt(-2.0 * std::log(r2) / r2) * 1.5);
  EXPECT_TRUE(rng == replay);
}

}  // namespace
}  // namespace velmora

#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

// The engine's single source of randomness. The standard library's distribution classes use
// different algorithms on different platforms, so every rule is written out here: the same seed
// gives the same draws everywhere.
namespace velmora {

// Multiplier 48271, modulus 2147483647; outputs lie in [1, 2147483646]. Its seeding rule is
// fixed by the language standard (state = seed mod 2147483647, a state of 0 becomes 1).
using Rng = std::minstd_rand;

// An engine seeded with `seed` taken as an unsigned 32-bit value, so -1 acts as 4294967295 (state
// 1) and 0 and 2147483647 give the same sequence. Seeding Rng with a signed value directly would
// widen it to the engine's 64-bit word first and change the state of negative seeds.
inline Rng makeRng(uint32_t seed) { return Rng(seed); }

// Uniform real in [0, 1) from two successive outputs, computed in double precision.
double uniformReal(Rng& rng);

// Uniform integer in the closed range [a, b] by rejection (b - a below 2147483645, or equal).
int32_t uniformInt(Rng& rng, int32_t a, int32_t b);

// Uniform index in [0, i] as used by the shuffle: rejection on floor(2147483645 / (i + 1)).
uint64_t shuffleIndex(Rng& rng, uint64_t i);

// Fisher-Yates from the front: for i = 1 .. n - 1 swap element i with a uniform j in [0, i].
template <typename T>
void shuffle(std::vector<T>& items, Rng& rng) {
  for (size_t i = 1; i < items.size(); i++) {
    std::swap(items[i], items[shuffleIndex(rng, i)]);
  }
}

// Normal deviate with mean 0 and the given standard deviation, by the Marsaglia polar method
// with a fresh distribution each call (no cached second deviate).
double normalDeviate(Rng& rng, double sigma);

}  // namespace velmora

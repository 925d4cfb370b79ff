#pragma once

#include <cstdint>
#include <limits>

// The constants of the binary model file, shared by its writer, its reader and the code whose
// limits the reader enforces. A model file is, in order: the magic number and the format
// version (32 bits each), the argument section, the dictionary, a flag byte telling whether the
// input matrix is quantized, the input matrix, a flag byte telling whether the output matrix is
// quantized, and the output matrix. Every field is little-endian as the machine writes it.
namespace velmora {
namespace modelformat {

constexpr int32_t kMagic = 793712314;
// The version this library writes; it reads every version up to this one.
constexpr int32_t kVersion = 12;
// Supervised models of this version were trained without character n-grams.
constexpr int32_t kVersionWithoutSupervisedNgrams = 11;

// The values of the two matrix flag bytes.
constexpr uint8_t kDenseMatrix = 0;
constexpr uint8_t kQuantizedMatrix = 1;

// Feature ids and matrix rows are 32-bit.
constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();

// The hierarchical softmax tree builder marks nodes it has not built yet with this count, so
// every leaf and every sum of leaves has to stay below it.
constexpr int64_t kMaxTreeCount = 1000000000000000LL;
// A tree over n targets has 2n - 1 nodes, counted in 32 bits.
constexpr int64_t kMaxTreeTargets = int64_t{1} << 30;

}  // namespace modelformat
}  // namespace velmora

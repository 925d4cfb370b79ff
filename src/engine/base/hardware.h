#pragma once

#include <cstddef>

namespace velmora {

// The size of a cache line on the processors this library is tuned for.
constexpr size_t kCacheLine = 64;

}  // namespace velmora

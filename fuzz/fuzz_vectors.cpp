// libFuzzer target: see velmora::fuzz::vectors in entries.h.
#include <cstddef>
#include <cstdint>

#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::vectors(data, size);
  return 0;
}

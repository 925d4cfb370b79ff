// libFuzzer target: see velmora::fuzz::options in entries.h.
#include <cstddef>
#include <cstdint>

#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::options(data, size);
  return 0;
}

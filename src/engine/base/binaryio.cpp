/*
 * Measures what is left of a stream; readArray relies on it to refuse oversized counts before
 * allocating.
 */
#include "base/binaryio.h"

namespace velmora {
namespace binaryio {

int64_t remainingBytes(std::istream& in) {
  if (!in.good()) {
    return -1;
  }
  const std::istream::pos_type here = in.tellg();
  if (here == std::istream::pos_type(-1)) {
    in.clear();
    return -1;
  }
  in.seekg(0, std::ios_base::end);
  const std::istream::pos_type end = in.tellg();
  // seekg does nothing on a failed stream, so errors are cleared before returning to `here`.
  in.clear();
  in.seekg(here);
  if (in.fail() || end == std::istream::pos_type(-1) || end < here) {
    in.clear();
    return -1;
  }
  return static_cast<int64_t>(end - here);
}

bool readBytes(std::istream& in, std::vector<char>& out, uint64_t count) {
  return readArray(in, out, count);
}

}  // namespace binaryio
}  // namespace velmora

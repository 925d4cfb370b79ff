#pragma once

#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <vector>

// Raw little-endian fields of the binary sections, and reading helpers that never allocate more
// than a stream can deliver: sections come from files that may be damaged or hostile.
namespace velmora {
namespace binaryio {

template <typename T>
void writeValue(std::ostream& out, const T& value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Reads one field; false (with the stream's failbit set) when the stream ends first.
template <typename T>
bool readValue(std::istream& in, T& value) {
  in.read(reinterpret_cast<char*>(&value), sizeof(T));
  return static_cast<size_t>(in.gcount()) == sizeof(T) && !in.fail();
}

// Bytes between the read position and the end of a seekable stream, or -1 when the stream
// cannot tell (a pipe, a failed stream). The read position and state are left as they were.
int64_t remainingBytes(std::istream& in);

// Reads `count` bytes into `out` (resized to exactly that). Returns false, with the stream's
// failbit set and `out` in an unspecified state, when the stream holds fewer bytes. Memory grows
// with the bytes actually read, so a huge announced count cannot exhaust memory by itself.
bool readBytes(std::istream& in, std::vector<char>& out, uint64_t count);

// Same for an array of trivially copyable elements stored back to back.
template <typename T>
bool readArray(std::istream& in, std::vector<T>& out, uint64_t count) {
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / sizeof(T) ||
      count > out.max_size()) {
    in.setstate(std::ios_base::failbit);
    return false;
  }
  const uint64_t bytes = count * sizeof(T);
  const int64_t remaining = remainingBytes(in);
  if (remaining >= 0) {
    if (static_cast<uint64_t>(remaining) < bytes) {
      in.setstate(std::ios_base::failbit);
      return false;
    }
    out.assign(static_cast<size_t>(count), T());
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
    return static_cast<uint64_t>(in.gcount()) == bytes && !in.fail();
  }
  // Unknown length: read in bounded chunks so the buffer only grows as data arrives.
  constexpr uint64_t kChunk = (uint64_t{1} << 20) / sizeof(T) + 1;
  out.clear();
  uint64_t done = 0;
  while (done < count) {
    const uint64_t step = count - done < kChunk ? count - done : kChunk;
    out.resize(static_cast<size_t>(done + step));
    in.read(reinterpret_cast<char*>(out.data() + done),
            static_cast<std::streamsize>(step * sizeof(T)));
    if (static_cast<uint64_t>(in.gcount()) != step * sizeof(T) || in.fail()) {
      in.setstate(std::ios_base::failbit);
      return false;
    }
    done += step;
  }
  return true;
}

}  // namespace binaryio
}  // namespace velmora

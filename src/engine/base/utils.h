#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace velmora {
namespace utils {

// Seeks the stream to its end and returns that position: the file's size in bytes. The stream
// is left at the end.
int64_t size(std::ifstream& ifs);

// Clears the stream's error state (a reader may have hit the end), then moves to byte `pos`.
void seek(std::ifstream& ifs, int64_t pos);

// The error for a file whose contents are not what its reader expects: "<name> has wrong file
// format: <what>".
std::invalid_argument wrongFormat(const std::string& name, const std::string& what);

// Input files that are sized, read by several threads or read twice must be regular files: a
// device never ends (/dev/zero) and opening a FIFO waits for a writer, beyond the reach of an
// interrupt. Throws std::invalid_argument naming the path when it is a device, FIFO or socket;
// a missing path or a directory is left to the caller, whose open then fails with its own
// message. Only the path's status is read, so nothing blocks.
void requireRegularFile(const std::string& path);

// Bytes a UTF-8 lead byte announces for its character; 0 for a byte that cannot start one.
inline size_t utf8Length(unsigned char c) {
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    return 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    return 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    return 4;
  }
  return 0;
}

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing
// above U+10FFFF.
bool isValidUtf8(const char* data, size_t size);

// Seconds from `start` to `end`.
double getDuration(const std::chrono::steady_clock::time_point& start,
                   const std::chrono::steady_clock::time_point& end);

// A number of seconds written as hours, minutes and seconds ("  1h 2m 5s" for 3725, with the
// stream's fill character padding each field).
class ClockPrint {
 public:
  explicit ClockPrint(int32_t duration) : duration_(duration) {}

  friend std::ostream& operator<<(std::ostream& out, const ClockPrint& me);

 private:
  int32_t duration_;
};

}  // namespace utils
}  // namespace velmora

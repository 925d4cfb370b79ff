#pragma once

#include <chrono>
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

/*
 * Small stateless helpers that position streams, reject special files, format durations and
 * validate UTF-8. wrongFormat only builds its exception, leaving the throw to the caller.
 */
#include "base/utils.h"

#include <sys/stat.h>

#include <iomanip>
#include <stdexcept>

namespace velmora {
namespace utils {

int64_t size(std::ifstream& ifs) {
  ifs.seekg(std::streamoff(0), std::ios_base::end);
  // tellg gives -1 on a failed stream, so an unopened file yields -1.
  return static_cast<int64_t>(ifs.tellg());
}

void seek(std::ifstream& ifs, int64_t pos) {
  ifs.clear();
  ifs.seekg(std::streampos(pos));
}

std::invalid_argument wrongFormat(const std::string& name, const std::string& what) {
  return std::invalid_argument(name + " has wrong file format: " + what);
}

void requireRegularFile(const std::string& path) {
  struct stat status;
  // stat follows symbolic links, so a link to a FIFO is judged by its target.
  if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
    return;
  }
  const char* kind = "special file";
  if (S_ISFIFO(status.st_mode)) {
    kind = "FIFO (named pipe)";
  } else if (S_ISCHR(status.st_mode)) {
    kind = "character device";
  } else if (S_ISBLK(status.st_mode)) {
    kind = "block device";
  } else if (S_ISSOCK(status.st_mode)) {
    kind = "socket";
  }
  throw std::invalid_argument(path + " is a " + kind +
                              ", not a regular file: give the path of a file on disk (copy "
                              "a stream into a file first).");
}

double getDuration(const std::chrono::steady_clock::time_point& start,
                   const std::chrono::steady_clock::time_point& end) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
  return static_cast<double>(nanoseconds.count()) / 1e9;
}

std::ostream& operator<<(std::ostream& out, const ClockPrint& me) {
  // 7384 seconds gives 2 hours, leaving 184, which is 3 minutes and 4 seconds.
  const int32_t etah = me.duration_ / 3600;
  const int32_t etam = (me.duration_ % 3600) / 60;
  const int32_t etas = (me.duration_ % 3600) % 60;
  out << std::setw(3) << etah << "h" << std::setw(2) << etam << "m";
  out << std::setw(2) << etas << "s";
  return out;
}

bool isValidUtf8(const char* data, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size;) {
    const size_t length = utf8Length(p[i]);
    // Tests the length before the loop below reads ahead: a character cut off by the end of the
    // data is malformed.
    if (length == 0 || i + length > size) {
      return false;
    }
    for (size_t k = 1; k < length; k++) {
      if ((p[i + k] & 0xC0) != 0x80) {
        return false;
      }
    }
    if (length == 3) {
      // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which fits two
      // bytes; after 0xED, 0xA0 and up gives surrogates from U+D800.
      if ((p[i] == 0xE0 && p[i + 1] < 0xA0) || (p[i] == 0xED && p[i + 1] >= 0xA0)) {
        return false;
      }
    } else if (length == 4) {
      // 0xF0 0x8F would stay below U+10000, and 0xF4 0x90 starts at U+110000.
      if ((p[i] == 0xF0 && p[i + 1] < 0x90) || (p[i] == 0xF4 && p[i + 1] >= 0x90)) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

}  // namespace utils
}  // namespace velmora

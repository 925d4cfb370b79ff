/*
 * Output goes to a uniquely named temporary file, which is either renamed over the final name or
 * deleted. Two fields track it: a non-empty temporary_ means there is still a file to remove, and
 * listed_ holds its entry in the shared cleanup list. Discarding and renaming both reset the two,
 * so the destructor's discard() finds nothing to delete after a successful commit. finish() must
 * come before moveIntoPlace(), which renames without looking at the stream.
 */
#include "safeoutputfile.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tempfiles.h"

namespace velmora {

SafeOutputFile::SafeOutputFile(const std::string& filename, std::ios_base::openmode mode,
                               const std::string& openFailureSuffix)
    : filename_(filename) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t clock =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 16 && !out_.is_open(); attempt++) {
    // Only the low 24 bits reach the name. The counter lands on the top four of them, so sixteen
    // consecutive counts give sixteen different names for one object.
    const uint64_t stamp = (clock * 0x9E3779B97F4A7C15ull) ^ (counter.fetch_add(1) << 20) ^
                           reinterpret_cast<uintptr_t>(this);
    std::ostringstream name;
    name << filename << ".tmp" << std::hex << (stamp & 0xFFFFFFull);
    std::error_code ec;
    if (std::filesystem::exists(name.str(), ec)) {
      continue;
    }
    temporary_ = name.str();
    out_.open(temporary_, mode | std::ios_base::out | std::ios_base::trunc);
  }
  if (!out_.is_open()) {
    temporary_.clear();
    throw std::invalid_argument(filename + openFailureSuffix);
  }
  listed_ = TemporaryFileList::add(temporary_);
}

SafeOutputFile::~SafeOutputFile() { discard(); }

void SafeOutputFile::discard() {
  if (out_.is_open()) {
    out_.close();
  }
  if (!temporary_.empty()) {
    std::error_code ec;
    std::filesystem::remove(temporary_, ec);
    temporary_.clear();
  }
  TemporaryFileList::remove(listed_);
  listed_ = -1;
}

void SafeOutputFile::commit() {
  finish();
  moveIntoPlace();
}

void SafeOutputFile::finish() {
  if (!out_.is_open()) {
    return;
  }
  out_.flush();
  // The state is read before close() and again after it, because closing can itself fail.
  const bool written = !out_.fail();
  out_.close();
  if (!written || out_.fail()) {
    discard();
    throw std::runtime_error(filename_ +
                             " could not be written completely; it was left as it was.");
  }
}

void SafeOutputFile::moveIntoPlace() {
  if (temporary_.empty()) {
    return;
  }
  std::error_code ec;
  const std::filesystem::file_status previous = std::filesystem::status(filename_, ec);
  if (!ec && std::filesystem::is_regular_file(previous)) {
    std::filesystem::permissions(temporary_, previous.permissions(), ec);
  }
  // Failing to read or copy the permissions does not stop the move; only the rename decides
  // success.
  ec.clear();
  std::filesystem::rename(temporary_, filename_, ec);
  if (ec) {
    discard();
    throw std::runtime_error(filename_ + " could not be written: " + ec.message() + ".");
  }
  temporary_.clear();
  TemporaryFileList::remove(listed_);
  listed_ = -1;
}

void probeWritable(const std::string& filename, const std::string& failureSuffix) {
  std::error_code ec;
  if (std::filesystem::is_directory(filename, ec)) {
    throw std::invalid_argument(filename + failureSuffix);
  }
  SafeOutputFile probe(filename, std::ios_base::binary, failureSuffix);
  probe.discard();
}

}  // namespace velmora

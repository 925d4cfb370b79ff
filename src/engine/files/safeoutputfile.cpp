/*
 * Writes a file under a temporary name in its destination folder, then renames it over the final
 * name, so readers see either the old file or the complete new one. The stream writes through a
 * buffer that counts bytes and looks for a user interrupt; once it finds one, it refuses further
 * output. Finishing flushes, closes and optionally checks the temporary, and only then may the
 * move follow. Each failure on that path ends in discarding, which can be repeated harmlessly.
 */
#include "files/safeoutputfile.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/console.h"
#include "base/tempfiles.h"

namespace velmora {

namespace {

constexpr std::streamsize kBytesPerPoll = std::streamsize{1} << 22;

std::atomic<SaveEventHook> saveEventHook{nullptr};

// Loads the hook once, so a concurrent reset to null cannot fall between the test and the call.
void announce(SaveEvent event, const std::string& filename) {
  const SaveEventHook hook = saveEventHook.load();
  if (hook != nullptr) {
    hook(event, filename);
  }
}

// The file a chain of symbolic links starting at `filename` ends at (`filename` itself when it is
// no link). A chain too long to be followed (a loop) is left to the rename, which then replaces
// its first link.
std::string linkTarget(const std::string& filename) {
  namespace fs = std::filesystem;
  fs::path path(filename);
  for (int depth = 0; depth < 40; depth++) {
    std::error_code ec;
    // A missing path is no link either, so a dangling link yields the file it names, which the
    // save then creates.
    if (!fs::is_symlink(fs::symlink_status(path, ec))) {
      return path.string();
    }
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) {
      return filename;
    }
    // A relative target counts from the link's own folder: /a/m leading to ../b/m becomes
    // /a/../b/m.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return filename;
}

}  // namespace

void setSaveEventHook(SaveEventHook hook) { saveEventHook.store(hook); }

// The interrupted state sticks: after the first hit every later call returns false without asking
// again.
bool SafeOutputFile::PollingFileBuffer::poll(std::streamsize bytes) {
  sincePoll_ += bytes;
  if (!interrupted_ && sincePoll_ >= kBytesPerPoll) {
    sincePoll_ = 0;
    interrupted_ = interruptRequested();
  }
  return !interrupted_;
}

bool SafeOutputFile::PollingFileBuffer::pollNow() {
  sincePoll_ = 0;
  if (!interrupted_) {
    interrupted_ = interruptRequested();
  }
  return !interrupted_;
}

std::streamsize SafeOutputFile::PollingFileBuffer::xsputn(const char* s, std::streamsize n) {
  if (!poll(n)) {
    // A count short of n makes the ostream set its badbit, so later writes stop at once.
    return 0;
  }
  return std::filebuf::xsputn(s, n);
}

// Reached whenever the put area is full: its contents, and the byte, are what was written
// since the last call.
SafeOutputFile::PollingFileBuffer::int_type SafeOutputFile::PollingFileBuffer::overflow(
    int_type c) {
  if (!poll(static_cast<std::streamsize>(pptr() - pbase()) + 1)) {
    return traits_type::eof();
  }
  return std::filebuf::overflow(c);
}

SafeOutputFile::SafeOutputFile(const std::string& filename, std::ios_base::openmode mode,
                               const std::string& openFailureSuffix)
    : filename_(filename), target_(linkTarget(filename)) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t clock =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 16 && !buffer_.is_open(); attempt++) {
    // Of the 24 bits kept for the name, the shifted counter reaches the top four: consecutive
    // counter values change the leading hex digit, giving a retry another name.
    const uint64_t stamp = (clock * 0x9E3779B97F4A7C15ull) ^ (counter.fetch_add(1) << 20) ^
                           reinterpret_cast<uintptr_t>(this);
    std::ostringstream name;
    name << target_ << ".tmp" << std::hex << (stamp & 0xFFFFFFull);
    std::error_code ec;
    if (std::filesystem::exists(name.str(), ec)) {
      continue;
    }
    temporary_ = name.str();
    buffer_.open(temporary_, mode | std::ios_base::out | std::ios_base::trunc);
  }
  if (!buffer_.is_open()) {
    temporary_.clear();
    throw std::invalid_argument(filename + openFailureSuffix);
  }
  listed_ = TemporaryFileList::add(temporary_);
  announce(SaveEvent::opened, filename_);
}

SafeOutputFile::~SafeOutputFile() { discard(); }

void SafeOutputFile::discard() {
  if (buffer_.is_open()) {
    buffer_.close();
  }
  if (!temporary_.empty()) {
    std::error_code ec;
    std::filesystem::remove(temporary_, ec);
    temporary_.clear();
  }
  // Unlisted only after removal, so a signal arriving in between still finds the temporary listed.
  TemporaryFileList::remove(listed_);
  listed_ = -1;
}

void SafeOutputFile::commit() {
  finish();
  moveIntoPlace();
}

void SafeOutputFile::finish() {
  // Lets commit() follow an earlier finish(): the closed buffer skips straight to the move.
  if (!buffer_.is_open()) {
    return;
  }
  out_.flush();
  // Catches an interrupt that came after the last 4 MiB threshold, or during a save too small to
  // reach it.
  buffer_.pollNow();
  const bool written = !out_.fail();
  const bool closed = buffer_.close() != nullptr;
  // Tested before the write result, because refused output also fails the stream and would be
  // reported as an incomplete write.
  if (buffer_.interrupted()) {
    discard();
    throw UserInterrupt();
  }
  if (!written || !closed) {
    discard();
    throw std::runtime_error(filename_ +
                             " could not be written completely; it was left as it was.");
  }
  if (check_) {
    try {
      check_(temporary_);
    } catch (const UserInterrupt&) {
      // The check of a large file polls too; interrupted, the save ends as it would while
      // writing.
      discard();
      throw;
    } catch (const std::exception& e) {
      discard();
      throw std::runtime_error(filename_ +
                               " was not saved, since what was written would not read back (" +
                               e.what() + "); it was left as it was.");
    }
  }
}

void SafeOutputFile::moveIntoPlace() {
  if (temporary_.empty()) {
    return;
  }
  announce(SaveEvent::renaming, filename_);
  std::error_code ec;
  const std::filesystem::file_status previous = std::filesystem::status(target_, ec);
  if (!ec && std::filesystem::is_regular_file(previous)) {
    // Set before the rename, so the new file never appears under the final name with other
    // permissions. A failure here does not stop the save.
    std::filesystem::permissions(temporary_, previous.permissions(), ec);
  }
  ec.clear();
  std::filesystem::rename(temporary_, target_, ec);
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
  // A temporary could be created beside a directory, but the final rename could not replace it
  // with a file.
  if (std::filesystem::is_directory(filename, ec)) {
    throw std::invalid_argument(filename + failureSuffix);
  }
  SafeOutputFile probe(filename, std::ios_base::binary, failureSuffix);
  probe.discard();
}

}  // namespace velmora

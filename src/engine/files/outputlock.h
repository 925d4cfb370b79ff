#pragma once

#include <string>

namespace velmora {

// Held by a run for as long as it may write the files of one output name, so that two runs
// given the same name cannot leave a mixture of their files: the second fails at once instead
// of waiting. The lock is an advisory lock (flock) on "<base>.lock", which the operating system
// releases when the holder ends however it ends; the holder removes the file when it lets go
// (or is ended by a signal, see TemporaryFileList), and a file left by a killed run does not
// block the next one.
class OutputLock {
 public:
  // Throws std::runtime_error naming `base` when another run holds the lock, and
  // std::invalid_argument(`unwritableName` + `unwritableSuffix`) when the lock file cannot be
  // created (the folder is missing or not writable: nothing could be saved there either).
  OutputLock(const std::string& base, const std::string& unwritableName,
             const std::string& unwritableSuffix);
  ~OutputLock();

  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  int listed_ = -1;
};

}  // namespace velmora

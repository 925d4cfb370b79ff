#include "files/outputlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/tempfiles.h"

namespace velmora {

OutputLock::OutputLock(const std::string& base, const std::string& unwritableName,
                       const std::string& unwritableSuffix)
    : path_(base + ".lock") {
  // A holder that lets go removes the file; a run that opened it just before may then lock the
  // removed file. Locking is therefore confirmed by the path still naming the locked file.
  for (int attempt = 0; attempt < 16; attempt++) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      throw std::invalid_argument(unwritableName + unwritableSuffix);
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      // The file is the holder's now, whoever created it.
      ::close(fd_);
      fd_ = -1;
      if (error == EWOULDBLOCK) {
        throw std::runtime_error(base + " is being written by another run right now (it holds " +
                                 path_ + "); wait for it to finish or choose another output.");
      }
      // A file system without locks: nobody can hold one there, so the run goes on unlocked.
      ::unlink(path_.c_str());
      return;
    }
    struct stat held;
    struct stat named;
    if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      listed_ = TemporaryFileList::add(path_);
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
  throw std::runtime_error(path_ + " keeps being replaced; it cannot be locked.");
}

OutputLock::~OutputLock() {
  if (fd_ < 0) {
    return;
  }
  // Removed while still locked: a run that opened it meanwhile finds it gone and starts over.
  ::unlink(path_.c_str());
  TemporaryFileList::remove(listed_);
  ::close(fd_);
}

}  // namespace velmora

#pragma once

#include <string>

namespace velmora {

// Files that exist only while an operation runs (the temporary files of saves, the lock of an
// output path), listed where a signal handler can find them: a program ended by a signal
// removes them instead of leaving them beside the user's files. Registration is lock-free and
// a fixed number of paths are held; a path that does not fit is simply not listed.
class TemporaryFileList {
 public:
  // Lists `path` and returns its slot, or -1 when the list is full or the path too long.
  static int add(const std::string& path);
  // Takes the slot's path off the list; -1 is ignored.
  static void remove(int slot);
  // Unlinks every listed path. Async-signal-safe: only atomic loads and unlink().
  static void unlinkAll();
  // For a program that ends on SIGINT, SIGTERM and SIGHUP: from now on each of them (unless
  // it was ignored) unlinks every listed path, then ends the program as the signal would have.
  // A library inside another program (R) leaves the signals to that program.
  static void unlinkAllOnSignals();
};

}  // namespace velmora

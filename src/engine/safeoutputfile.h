#pragma once

#include <fstream>
#include <ios>
#include <string>

namespace velmora {

// A file written beside its final name and moved into place only when every byte arrived. A
// failed save therefore never leaves a truncated file under the final name, and never destroys
// the file that was there before.
//
// The constructor opens a fresh temporary file next to `filename` (throwing
// std::invalid_argument with the message `filename + openFailureSuffix` when none can be
// opened); stream() writes to it; commit() moves it into place; destruction without a
// successful commit() removes it.
class SafeOutputFile {
 public:
  SafeOutputFile(const std::string& filename, std::ios_base::openmode mode,
                 const std::string& openFailureSuffix);

  SafeOutputFile(const SafeOutputFile&) = delete;
  SafeOutputFile& operator=(const SafeOutputFile&) = delete;

  ~SafeOutputFile();

  std::ofstream& stream() { return out_; }

  // Removes the temporary file; the final name is left as it was.
  void discard();

  // Checks that everything was written and moves the file into place, keeping the permissions
  // of a file it replaces. Throws std::runtime_error, leaving the final name as it was, when
  // a write failed or the move is refused.
  void commit();

  // commit() in two steps, for several files that must appear together: finish() checks and
  // closes (throwing, with the temporary removed, like commit()); moveIntoPlace() then renames.
  void finish();
  void moveIntoPlace();

 private:
  std::string filename_;
  std::string temporary_;
  std::ofstream out_;
  // The temporary's entry in the list that signal handlers clean up.
  int listed_ = -1;
};

// Fails early, before long work whose result is to be saved as `filename`, when no file can be
// created beside it: throws std::invalid_argument(filename + failureSuffix). Only a temporary
// file of its own is created and removed; `filename` itself is never opened, created or removed.
void probeWritable(const std::string& filename, const std::string& failureSuffix);

}  // namespace velmora

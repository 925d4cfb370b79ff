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

 private:
  std::string filename_;
  std::string temporary_;
  std::ofstream out_;
};

}  // namespace velmora

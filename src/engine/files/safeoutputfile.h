#pragma once

#include <fstream>
#include <functional>
#include <ios>
#include <string>

namespace velmora {

// A file written beside its final name and moved into place only when every byte arrived. A
// failed save therefore never leaves a truncated file under the final name, and never destroys
// the file that was there before.
//
// When `filename` is a symbolic link, the file it leads to is the one written (the temporary
// lies beside that file) and the link stays as it is, as users of links expect.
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

  std::ostream& stream() { return out_; }

  // Removes the temporary file; the final name is left as it was.
  void discard();

  // Has finish() run `check` on the temporary file's path once it is complete and closed: an
  // exception from it makes finish() fail as a failed write does (std::runtime_error naming the
  // file and the check's message, the temporary removed), so that nothing `check` refuses ever
  // replaces the file that was there.
  void checkBeforeMove(std::function<void(const std::string& temporary)> check) {
    check_ = std::move(check);
  }

  // Checks that everything was written and moves the file into place, keeping the permissions
  // of a file it replaces. Throws std::runtime_error, leaving the final name as it was, when
  // a write failed or the move is refused.
  void commit();

  // commit() in two steps, for several files that must appear together: finish() checks and
  // closes (throwing, with the temporary removed, like commit()); moveIntoPlace() then renames.
  // An interrupt found while writing, or pending when finish() is called, makes finish() (and
  // so commit()) throw UserInterrupt, the temporary removed and the final name left as it was.
  // finish() is a save's last interrupt poll: a file that passed it is moved into place.
  void finish();
  void moveIntoPlace();

 private:
  // A file buffer that polls for a user interrupt every few megabytes written. On one it refuses
  // further output, so the writer fails fast, and finish() reports the interrupt.
  class PollingFileBuffer : public std::filebuf {
   public:
    bool interrupted() const { return interrupted_; }
    // Polls now, however little was written since the last poll.
    bool pollNow();

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;

   private:
    bool poll(std::streamsize bytes);
    std::streamsize sincePoll_ = 0;
    bool interrupted_ = false;
  };

  std::string filename_;
  // The file written: filename_, or the file its chain of links ends at.
  std::string target_;
  std::string temporary_;
  std::function<void(const std::string&)> check_;
  PollingFileBuffer buffer_;
  std::ostream out_{&buffer_};
  // The temporary's entry in the list that signal handlers clean up.
  int listed_ = -1;
};

// Moments of every save, for tests that must make something happen at exactly that point (a
// signal raised there, say): `opened` once the temporary file exists, before anything is
// written; `renaming` after the save's last interrupt poll, just before the file is moved
// into place. The hook receives the final file name. Without a hook (the default) nothing is
// called.
enum class SaveEvent { opened, renaming };
using SaveEventHook = void (*)(SaveEvent event, const std::string& filename);
void setSaveEventHook(SaveEventHook hook);

// Fails early, before long work whose result is to be saved as `filename`, when no file can be
// created beside it: throws std::invalid_argument(filename + failureSuffix). Only a temporary
// file of its own is created and removed; `filename` itself is never opened, created or removed.
void probeWritable(const std::string& filename, const std::string& failureSuffix);

}  // namespace velmora

#pragma once

#include <atomic>
#include <ostream>
#include <stdexcept>

// The engine's only ways out to the user. Each front end (the R binding, the C++ test tree,
// the command-line tool) supplies the definitions, so the engine never depends on R.
namespace velmora {

// Process-wide console stream. Its format state (precision, notation) persists between calls
// and some output formats rely on that.
extern std::ostream Rcout;

// Where a command-line program would end: returns for 0, otherwise never returns normally.
void exit_velmora(int code);

// True when the user has asked to interrupt long work. Called on the main thread only.
bool interruptRequested();

// Raised on the main thread when a poll finds a pending user interrupt; the front end turns it
// into its own notion of an interrupt.
class UserInterrupt : public std::runtime_error {
 public:
  UserInterrupt() : std::runtime_error("Interrupted by the user.") {}
};

// Polls the interrupt hook and throws UserInterrupt when an interrupt is pending; on a thread
// inside a WorkerStopScope, also when that scope's flag is raised.
void checkInterrupt();

// A worker thread cannot poll the user's interrupt; the main thread that waits for it polls
// instead and raises a flag. Inside this scope checkInterrupt() on the worker's thread sees that
// flag, so that the polls of long work inside one item (a text of hundreds of megabytes) stop
// the worker as they would stop the main thread. Scopes do not nest.
class WorkerStopScope {
 public:
  explicit WorkerStopScope(const std::atomic<bool>& stop);
  ~WorkerStopScope();
  WorkerStopScope(const WorkerStopScope&) = delete;
  WorkerStopScope& operator=(const WorkerStopScope&) = delete;
};

}  // namespace velmora

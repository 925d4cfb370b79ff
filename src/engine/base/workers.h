#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>

// The one way the engine runs work on several threads while the calling thread stays
// responsive: the calling thread, which alone may reach the interrupt hook and the console,
// watches the workers and polls for a user interrupt at a fixed interval, and no thread ever
// outlives the call.
namespace velmora {

// How often the calling thread polls for an interrupt, and wakes for its other periodic work
// (the live progress line, a training monitor), while the workers run. At 50 milliseconds an
// interrupt takes effect well within the tenth of a second that a user notices, while the
// calling thread wakes only 20 times a second: each wake costs a few microseconds, a poll of R
// about one, so the polling takes far less than a thousandth of a core. The progress line is
// redrawn as often, which is smooth to the eye and cheap for any console.
constexpr std::chrono::milliseconds kPollInterval(50);

// Polls for an interrupt from work that runs on the calling thread itself, at most once every
// kPollInterval, so that work of many small pieces can poll after every piece at the cost of
// reading the clock. On a worker thread it never polls.
class InterruptPoll {
 public:
  explicit InterruptPoll(bool onCaller);
  // Throws UserInterrupt when the interval has passed since the last poll and an interrupt is
  // pending.
  void operator()();

 private:
  bool onCaller_;
  std::chrono::steady_clock::time_point last_;
};

// Who does what in runWorkers.
enum class CallerRole {
  // Every worker runs on a thread of its own, all of them or none (a thread that cannot be
  // started ends the call with WorkersNotStarted); the caller only watches.
  watches,
  // The caller is worker 0 and watches the others once its own work is done; workers whose
  // thread cannot be started are left out.
  worksFirst,
  // Every worker runs on a thread of its own; when none can be started, or only one worker is
  // asked for, the caller does worker 0's work alone.
  worksWhenAlone,
};

// A thread of a `CallerRole::watches` run could not be started; the workers already started
// were stopped and joined.
class WorkersNotStarted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WorkerJob {
  // The work of one worker. It takes its share from shared state (a counter, a queue) and
  // returns once there is none left or stop() was called. `poll` is to be called between
  // pieces of work: it polls for an interrupt when the work runs on the calling thread.
  std::function<void(int32_t worker, InterruptPoll& poll)> work;
  // Asks every worker to return soon. Called at most once per run, on the calling thread or on
  // the worker whose work failed.
  std::function<void()> stop;
  // Optional: called on the calling thread after each poll while workers run; it may throw.
  std::function<void()> tick;
};

// Runs job.work for workers 0 to threads - 1 (at least one) as `role` says, and returns when
// every one of them has returned; returns the number of workers that ran. The calling thread
// polls for an interrupt before anything starts and every kPollInterval while it waits.
//
// The first of these stops the run: an exception from a worker's work, a pending interrupt, an
// exception from job.tick. Then job.stop() is called, every worker is joined, and that first
// exception is rethrown (UserInterrupt for the interrupt).
int32_t runWorkers(int32_t threads, CallerRole role, const WorkerJob& job);

}  // namespace velmora

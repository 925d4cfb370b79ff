/*
 * Runs one job on several threads while the calling thread polls for interrupts. Each thread
 * reports its start, end and first error to a shared state guarded by one mutex, on which the
 * caller waits in slices of one poll interval. Errors never leave a thread directly: they are
 * stored, the run is stopped, and the caller rethrows after joining.
 */
#include "base/workers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/console.h"

namespace velmora {

InterruptPoll::InterruptPoll(bool onCaller)
    : onCaller_(onCaller), last_(std::chrono::steady_clock::now()) {}

void InterruptPoll::operator()() {
  if (!onCaller_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ >= kPollInterval) {
    // Set before the check, which may throw, so the next poll still waits a full interval.
    last_ = now;
    checkInterrupt();
  }
}

namespace {

// What the workers of one run share with the calling thread.
class RunState {
 public:
  explicit RunState(const WorkerJob& job) : job_(job) {}

  // Keeps the first error and stops the run.
  void fail(std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) {
        error_ = error;
      }
    }
    // Called after the lock is released, since stop() takes the same non-recursive mutex.
    stop();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) {
        return;
      }
      // Flag set under the lock, callback run outside it: job_.stop runs at most once and never
      // holds up other threads.
      stopped_ = true;
    }
    if (job_.stop) {
      job_.stop();
    }
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

  void started() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_++;
  }

  void ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_--;
    done_.notify_all();
  }

  // Waits up to one poll interval; true when no worker is running any more.
  bool waitAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, kPollInterval, [this] { return running_ == 0; });
  }

  std::exception_ptr error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

  // Runs one worker's work, keeping what it throws.
  void work(int32_t worker, bool onCaller) {
    InterruptPoll poll(onCaller);
    try {
      job_.work(worker, poll);
    } catch (...) {
      fail(std::current_exception());
    }
  }

 private:
  const WorkerJob& job_;
  std::mutex mutex_;
  std::condition_variable done_;
  int32_t running_ = 0;
  bool stopped_ = false;
  std::exception_ptr error_;
};

}  // namespace

int32_t runWorkers(int32_t threads, CallerRole role, const WorkerJob& job) {
  // An interrupt already pending stops the work before it starts, however short it would be.
  checkInterrupt();
  const int32_t wanted = std::max(threads, 1);
  if (role == CallerRole::worksWhenAlone && wanted == 1) {
    InterruptPoll poll(true);
    job.work(0, poll);
    return 1;
  }

  RunState state(job);
  std::vector<std::thread> workers;
  std::exception_ptr notStarted;
  try {
    workers.reserve(static_cast<size_t>(wanted));
    for (int32_t w = role == CallerRole::worksFirst ? 1 : 0; w < wanted; w++) {
      // Counted before the thread exists, so waitAll() cannot see zero while a worker is still
      // starting.
      state.started();
      try {
        workers.emplace_back([&state, w] {
          state.work(w, false);
          state.ended();
        });
      } catch (...) {
        // No thread will report this end; without it waitAll() would never return true.
        state.ended();
        throw;
      }
    }
  } catch (const std::exception& e) {
    // std::system_error when the system refuses a thread, std::bad_alloc for the list.
    if (role == CallerRole::watches) {
      notStarted = std::make_exception_ptr(WorkersNotStarted(e.what()));
      state.stop();
    }
  }

  if (role == CallerRole::worksWhenAlone && workers.empty()) {
    InterruptPoll poll(true);
    job.work(0, poll);
    return 1;
  }
  if (role == CallerRole::worksFirst) {
    state.work(0, true);
  }
  while (!state.waitAll()) {
    // Once stopping, only wait: a further poll or tick could throw again. waitAll() blocks, so
    // this does not spin.
    if (notStarted || state.stopped()) {
      continue;
    }
    try {
      checkInterrupt();
      if (job.tick) {
        job.tick();
      }
    } catch (...) {
      state.fail(std::current_exception());
    }
  }
  for (std::thread& w : workers) {
    // Needed even at a count of zero, as destroying a joinable std::thread terminates the program.
    w.join();
  }
  if (notStarted) {
    std::rethrow_exception(notStarted);
  }
  if (std::exception_ptr error = state.error()) {
    std::rethrow_exception(error);
  }
  return static_cast<int32_t>(workers.size()) + (role == CallerRole::worksFirst ? 1 : 0);
}

}  // namespace velmora

/*
 * Turns a pending interrupt or the current thread's raised stop flag into UserInterrupt.
 */
#include "base/console.h"

namespace velmora {

namespace {
thread_local const std::atomic<bool>* workerStop = nullptr;
}  // namespace

// Keeps only the address, so `stop` must outlive the scope.
WorkerStopScope::WorkerStopScope(const std::atomic<bool>& stop) { workerStop = &stop; }

WorkerStopScope::~WorkerStopScope() { workerStop = nullptr; }

void checkInterrupt() {
  if (interruptRequested() ||
      (workerStop != nullptr && workerStop->load(std::memory_order_relaxed))) {
    throw UserInterrupt();
  }
}

}  // namespace velmora

/*
 * Gives the test programs an in-memory console and an interrupt flag in place of real ones, both
 * held in globals that outlive a test, so each test resets what it uses.
 */
#include <atomic>
#include <cstdint>
#include <sstream>

#include "base/console.h"
#include "test_console.h"

namespace {
std::stringbuf consoleBuffer;
std::atomic<bool> interruptPending{false};
std::atomic<int64_t> pollsBeforeInterrupt{-1};
}  // namespace

namespace velmora {

std::ostream Rcout(&consoleBuffer);

void exit_velmora(int code) {
  if (code != 0) {
    throw test::ExitCalled{code};
  }
}

bool interruptRequested() {
  // Set to 2, two polls answer false, the poll that finds 0 raises the flag, and the counter stops
  // at -1.
  if (pollsBeforeInterrupt.load() >= 0 && pollsBeforeInterrupt.fetch_sub(1) == 0) {
    interruptPending.store(true);
  }
  return interruptPending.load();
}

namespace test {

std::string consoleText() { return consoleBuffer.str(); }

void clearConsole() {
  consoleBuffer.str("");
  Rcout.clear();
  Rcout.copyfmt(std::ostream(nullptr));
}

void setInterrupt(bool pending) {
  pollsBeforeInterrupt.store(-1);
  interruptPending.store(pending);
}

void setInterruptAfterPolls(int64_t polls) {
  interruptPending.store(false);
  pollsBeforeInterrupt.store(polls);
}

}  // namespace test
}  // namespace velmora

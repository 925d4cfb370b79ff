#include <atomic>
#include <sstream>

#include "console.h"
#include "test_console.h"

namespace {
std::stringbuf consoleBuffer;
std::atomic<bool> interruptPending{false};
}  // namespace

namespace velmora {

std::ostream Rcout(&consoleBuffer);

void exit_velmora(int code) {
  if (code != 0) {
    throw test::ExitCalled{code};
  }
}

bool interruptRequested() { return interruptPending.load(); }

namespace test {

std::string consoleText() { return consoleBuffer.str(); }

void clearConsole() {
  consoleBuffer.str("");
  Rcout.clear();
  Rcout.copyfmt(std::ostream(nullptr));
}

void setInterrupt(bool pending) { interruptPending.store(pending); }

}  // namespace test
}  // namespace velmora

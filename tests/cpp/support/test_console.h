#pragma once

#include <cstdint>
#include <string>

// The C++ test tree's console: a buffer the tests read, an exit hook that throws, and an
// interrupt hook the tests set.
namespace velmora {
namespace test {

// Thrown by exit_velmora for a non-zero code.
struct ExitCalled {
  int code;
};

// Everything written to Rcout since the last clearConsole().
std::string consoleText();
// Empties the buffer and resets the stream's format state to a fresh stream's.
void clearConsole();
// Makes interruptRequested() answer `pending` until changed again.
void setInterrupt(bool pending);
// Lets `polls` interrupt polls answer false, then answers true from the next one on (until
// setInterrupt is called): shows whether long work polls at all between two points.
void setInterruptAfterPolls(int64_t polls);

}  // namespace test
}  // namespace velmora

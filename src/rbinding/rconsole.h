#pragma once

#include <exception>
#include <string>

// Takes an interrupt that R has pending, without raising it: true when there was one. On R's
// main thread only.
bool takePendingInterrupt();

// Where the engine's console text goes during one call of a class method that runs on R's
// behalf. Outside such a call it goes to R's console, as for `execute`.
enum class ConsoleRoute {
  // Kept back, nothing shown; the text is available to the caller.
  held,
  // Complete lines as R messages; a line redrawn with carriage returns (a progress line) is
  // sent once, as it finally reads.
  lines,
  // As `lines`, and a line being redrawn is shown as it changes, redrawn in place.
  live
};

// Sends the engine's console text along `route` while it exists. One at a time, on R's main
// thread. Text written by other threads is forwarded by the main thread, as for the console.
//
// R code runs for each message (the handlers of suppressMessages() and others). When such code
// leaves the call by a jump (an error, or a handler of tryCatch()), the jump is held, the
// engine is asked to stop as after an interrupt, and finish() resumes the jump once the
// engine's frames have returned.
class ConsoleRedirect {
 public:
  explicit ConsoleRedirect(ConsoleRoute route);
  ~ConsoleRedirect();
  ConsoleRedirect(const ConsoleRedirect&) = delete;
  ConsoleRedirect& operator=(const ConsoleRedirect&) = delete;

  // Sends what is left (an unfinished line counts as finished) and restores the console. Then
  // resumes a held R jump by throwing it.
  void finish();
  // Whether R code run for a message has left by a jump that finish() will resume.
  bool jumpHeld() const;
  // The text kept back (route `held`).
  std::string heldText() const;
};

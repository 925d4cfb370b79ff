#pragma once

#include <string>
#include <vector>

#include "dispatcher.h"
#include "test_console.h"

// Running the dispatcher from the C++ tests as the command line would.
namespace velmora {
namespace test {

// What runCommand() answers when the command returned without calling the exit hook.
constexpr int kReturned = -1000;

// Runs the dispatcher on a command vector, program name first; the code given to the exit
// hook, or kReturned. The console is left as it is.
inline int runCommand(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) {
    argv.push_back(&w[0]);
  }
  try {
    main_velmorar(static_cast<int>(argv.size()), argv.data());
  } catch (const ExitCalled& exit) {
    return exit.code;
  }
  return kReturned;
}

// What a usage or help printer writes on a cleared console.
inline std::string printedBy(void (*printer)()) {
  clearConsole();
  printer();
  return consoleText();
}

}  // namespace test
}  // namespace velmora

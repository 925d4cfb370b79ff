// The command-line tool's console and exit hook: a terminal program may print to standard
// output and end the process.
#include <cstdlib>
#include <iostream>

#include "base/console.h"

namespace velmora {

std::ostream Rcout(std::cout.rdbuf());

void exit_velmora(int code) {
  if (code == 0) {
    return;
  }
  Rcout.flush();
  std::exit(code);
}

bool interruptRequested() { return false; }

}  // namespace velmora

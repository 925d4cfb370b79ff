// Command-line front end: runs one command of the engine's dispatcher.
#include <exception>
#include <iostream>

#include "base/console.h"
#include "base/tempfiles.h"
#include "dispatcher.h"

int main(int argc, char** argv) {
  // An interrupted save leaves the previous file as it was and nothing beside it.
  velmora::TemporaryFileList::unlinkAllOnSignals();
  try {
    return velmora::main_velmorar(argc, argv);
  } catch (const std::exception& e) {
    velmora::Rcout.flush();
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

/*
 * Routes command input through one file-wide pointer; to restore, pass setStandardInput the
 * pointer its earlier call returned.
 */
#include "standardinput.h"

#include <iostream>

namespace velmora {

namespace {
std::istream* substitute = nullptr;
}  // namespace

std::istream& standardInput() { return substitute != nullptr ? *substitute : std::cin; }

std::istream* setStandardInput(std::istream* in) {
  std::istream* previous = substitute;
  substitute = in;
  return previous;
}

}  // namespace velmora

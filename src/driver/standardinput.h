#pragma once

#include <istream>

namespace velmora {

// The stream the query commands read when they are given "-" or read interactively: the
// process's standard input unless a caller has substituted another stream.
std::istream& standardInput();

// Makes standardInput() return `in` (standard input again for nullptr); returns the stream
// used before, or nullptr when that was standard input. The caller keeps `in` alive.
std::istream* setStandardInput(std::istream* in);

}  // namespace velmora

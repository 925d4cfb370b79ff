#pragma once

namespace velmora {

// The engine's scalar: every parameter, score and gradient is a 32-bit IEEE float.
using real = float;

}  // namespace velmora

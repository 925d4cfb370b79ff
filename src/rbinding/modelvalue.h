#pragma once

#include <memory>
#include <string>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

namespace velmora {
class Velmora;
}  // namespace velmora

// A model as an R value: a raw vector whose bytes are the model's payload (a checked header
// and the model file's bytes), held as the engine itself. The bytes are produced only when R
// serializes the vector (saveRDS, serialize, save, sending to a cluster worker) or when
// something reads them directly, which the package's own code never does; restoring builds the
// engine from them at once, so a damaged or newer payload fails in readRDS() itself. R writes
// a vector's plain contents instead of this compact state under serialize(version = 2); that
// stream then holds the same payload, restored on first use (restoreEngine).

// A new value sharing `engine`, whose model must be complete (trained or loaded).
SEXP makeModelValue(std::shared_ptr<velmora::Velmora> engine);

// The engine of a value made by makeModelValue, or null for any other R object.
std::shared_ptr<velmora::Velmora> engineOfValue(SEXP value);

// The engine of a model value, or one built from a plain raw vector holding a payload (the
// contents of a model value written as plain bytes). Throws for anything else, with the
// payload's own error for damaged or newer payloads.
std::shared_ptr<velmora::Velmora> restoreEngine(SEXP value);

// 32 hexadecimal digits drawn from the system's random source: the identity of a model object
// that travels with it when it is serialized, so that a cluster worker can tell that it holds
// the model already. Drawn outside R's random number generator, which stays untouched.
std::string uniqueToken();

// A weak reference holding `value` for as long as `key` lives. R serializes a weak reference
// as an empty one, so an object held this way is left out of saveRDS() and of what a cluster
// worker is sent: the engine object of a model (an Rcpp object whose serialized form holds its
// whole class, megabytes that nothing can use once restored).
SEXP holdForKey(SEXP key, SEXP value);

// The value a weak reference from holdForKey holds; NULL when it holds none (a restored one)
// or for any other R object.
SEXP heldValue(SEXP reference);

// Registers the value's class with R; called once when the package's library is loaded.
void registerModelValueClass(DllInfo* dll);

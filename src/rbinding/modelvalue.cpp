/*
 * Wraps an engine as an ALTREP raw vector, so that R can store, copy and serialize a model as if
 * it were its payload bytes. The value's first data slot is an external pointer owning a Holder;
 * the second is R's NULL until something asks for the bytes, then keeps them. Saving goes through
 * valueSerializedState and payloadOf, reading back through valueUnserialize and restoreInto, which
 * builds a new engine. registerModelValueClass has to run first, since making or recognising a
 * value relies on valueClass.
 */
#include "modelvalue.h"

#include <R_ext/Altrep.h>
#include <Rinterface.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <random>
#include <string>

#include "base/console.h"
#include "modelpayload.h"
#include "velmora.h"

namespace {

R_altrep_class_t valueClass;

// What the value's external pointer owns.
struct Holder {
  // Shared, not copied: duplicates of a value use the same engine, which lives until its last
  // owner goes.
  std::shared_ptr<velmora::Velmora> engine;
  // The length R sees, measured when the holder is made. writePayload is given exactly this much
  // room, so the payload's size must not change afterwards.
  R_xlen_t payloadBytes;
};

// R reports errors by a long jump, which must not cross a frame that holds C++ objects. The
// C++ work therefore runs in functions that catch everything and leave the message here; the
// caller raises the R error after they have returned.
struct Failure {
  // A fixed array rather than a std::string, so that Rf_error can jump out of a frame holding a
  // Failure without skipping a destructor.
  char message[1024] = {};
  // The work stopped at a user interrupt, which the caller raises as R's own.
  bool interrupted = false;
  void set(const char* what) { std::snprintf(message, sizeof(message), "%s", what); }
  bool failed() const { return message[0] != '\0'; }
};

// Also runs for a pointer that was never filled, where deleting null does nothing.
void finalizeHolder(SEXP pointer) {
  delete static_cast<Holder*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

Holder* holderOf(SEXP value) {
  return static_cast<Holder*>(R_ExternalPtrAddr(R_altrep_data1(value)));
}

// An external pointer that owns a new holder; returned unprotected.
SEXP newHolderPointer() {
  SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  // Registered while the address is still null, so a holder stored later already has its cleanup.
  // TRUE asks R to run it at exit too.
  R_RegisterCFinalizerEx(pointer, finalizeHolder, TRUE);
  UNPROTECT(1);
  return pointer;
}

bool fillHolder(SEXP pointer, const std::shared_ptr<velmora::Velmora>& engine, Failure& failure) {
  try {
    const int64_t bytes = velmora::payloadSize(*engine);
    R_SetExternalPtrAddr(pointer, new Holder{engine, static_cast<R_xlen_t>(bytes)});
    return true;
  } catch (const std::exception& e) {
    failure.set(e.what());
  } catch (...) {
    failure.set("The model could not be measured.");
  }
  return false;
}

// The handlers go from specific to general: an interrupt must be told apart from a damaged
// payload, because the caller raises the two differently.
bool restoreInto(SEXP pointer, const Rbyte* data, R_xlen_t size, Failure& failure) {
  try {
    std::shared_ptr<velmora::Velmora> engine =
        velmora::readPayload(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    R_SetExternalPtrAddr(pointer, new Holder{engine, size});
    return true;
  } catch (const velmora::UserInterrupt& e) {
    failure.interrupted = true;
    failure.set(e.what());
  } catch (const std::bad_alloc&) {
    failure.set("Not enough memory to restore the serialized model.");
  } catch (const std::exception& e) {
    failure.set(e.what());
  } catch (...) {
    failure.set("The serialized model could not be restored.");
  }
  return false;
}

bool writeInto(const Holder& holder, Rbyte* out, Failure& failure) {
  try {
    velmora::writePayload(*holder.engine, reinterpret_cast<char*>(out),
                          static_cast<size_t>(holder.payloadBytes));
    return true;
  } catch (const std::exception& e) {
    failure.set(e.what());
  } catch (...) {
    failure.set("The model could not be written to memory.");
  }
  return false;
}

// A plain raw vector holding the payload of `value`.
SEXP payloadOf(SEXP value) {
  const Holder* holder = holderOf(value);
  if (holder == nullptr) {
    Rf_error("This model value has lost its model.");
  }
  // The allocation may jump, so it comes before any C++ work.
  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, holder->payloadBytes));
  Failure failure;
  if (!writeInto(*holder, RAW(bytes), failure)) {
    UNPROTECT(1);
    Rf_error("%s", failure.message);
  }
  UNPROTECT(1);
  return bytes;
}

// Creating the value allocates, hence the protection of `pointer`. The result is returned
// unprotected.
SEXP valueFromPointer(SEXP pointer) {
  PROTECT(pointer);
  SEXP value = R_new_altrep(valueClass, pointer, R_NilValue);
  UNPROTECT(1);
  return value;
}

// ALTREP methods.

R_xlen_t valueLength(SEXP value) {
  const Holder* holder = holderOf(value);
  return holder == nullptr ? 0 : holder->payloadBytes;
}

// Bytes made here are not kept with the value, so saving a model does not leave a second copy of
// it in memory.
SEXP valueSerializedState(SEXP value) {
  SEXP materialised = R_altrep_data2(value);
  return materialised != R_NilValue ? materialised : payloadOf(value);
}

SEXP valueUnserialize(SEXP, SEXP state) {
  if (TYPEOF(state) != RAWSXP) {
    Rf_error("The serialized model is damaged: its state is not a raw vector.");
  }
  SEXP pointer = PROTECT(newHolderPointer());
  Failure failure;
  if (!restoreInto(pointer, RAW(state), XLENGTH(state), failure)) {
    UNPROTECT(1);
    if (failure.interrupted) {
      // The poll took R's pending interrupt; it is raised again, as Rcpp raises one.
      Rf_onintr();
    }
    // Also reached should Rf_onintr return, so a failed restore never yields a value.
    Rf_error("%s", failure.message);
  }
  SEXP value = valueFromPointer(pointer);
  UNPROTECT(1);
  return value;
}

// Deep and shallow copies are alike: a new holder on the same engine, whatever the model's size.
// Returning a null pointer leaves the copying to R's default method.
SEXP valueDuplicate(SEXP value, Rboolean) {
  const Holder* holder = holderOf(value);
  if (holder == nullptr) {
    return nullptr;
  }
  SEXP pointer = PROTECT(newHolderPointer());
  Holder* copy = nullptr;
  try {
    copy = new Holder(*holder);
  } catch (...) {
    copy = nullptr;
  }
  // The error is raised only here because a long jump must not leave a catch block.
  if (copy == nullptr) {
    UNPROTECT(1);
    Rf_error("Not enough memory to copy a model value.");
  }
  R_SetExternalPtrAddr(pointer, copy);
  SEXP result = valueFromPointer(pointer);
  UNPROTECT(1);
  return result;
}

// Reading the bytes themselves (serialize(version = 2), or a user's `x[1:10]`) writes the
// payload once into a vector kept with the value.
void* valueDataptr(SEXP value, Rboolean) {
  SEXP materialised = R_altrep_data2(value);
  if (materialised == R_NilValue) {
    materialised = payloadOf(value);
    // Storing the vector in the value protects it from collection, so the returned pointer
    // outlives this call.
    R_set_altrep_data2(value, materialised);
  }
  return RAW(materialised);
}

// Must not produce the bytes: null tells R that they are not at hand.
const void* valueDataptrOrNull(SEXP value) {
  SEXP materialised = R_altrep_data2(value);
  return materialised == R_NilValue ? nullptr : RAW(materialised);
}

// The size is printed as a double because a long vector's length can exceed an int. TRUE tells R
// that the description is done.
Rboolean valueInspect(SEXP value, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" velmorar model value (%.0f bytes%s)\n", static_cast<double>(valueLength(value)),
          R_altrep_data2(value) == R_NilValue ? "" : ", materialised");
  return TRUE;
}

}  // namespace

SEXP makeModelValue(std::shared_ptr<velmora::Velmora> engine) {
  SEXP pointer = PROTECT(newHolderPointer());
  Failure failure;
  if (!fillHolder(pointer, engine, failure)) {
    // `engine` is still alive in this frame: the caller (a module method) catches this.
    UNPROTECT(1);
    throw std::runtime_error(failure.message);
  }
  SEXP value = valueFromPointer(pointer);
  UNPROTECT(1);
  return value;
}

// The class decides, not the content: a plain raw vector with the same bytes gives null.
std::shared_ptr<velmora::Velmora> engineOfValue(SEXP value) {
  if (!ALTREP(value) || !R_altrep_inherits(value, valueClass)) {
    return nullptr;
  }
  const Holder* holder = holderOf(value);
  return holder == nullptr ? nullptr : holder->engine;
}

// A model value hands over its engine without producing bytes. A plain raw vector is read anew at
// each call, so two calls build two engines.
std::shared_ptr<velmora::Velmora> restoreEngine(SEXP value) {
  if (std::shared_ptr<velmora::Velmora> engine = engineOfValue(value)) {
    return engine;
  }
  if (TYPEOF(value) != RAWSXP) {
    throw velmora::PayloadError("The serialized model is damaged: it is not a raw vector.");
  }
  return velmora::readPayload(reinterpret_cast<const char*>(RAW(value)),
                              static_cast<size_t>(XLENGTH(value)));
}

void registerModelValueClass(DllInfo* dll) {
  // R writes the class and package names into serialized values and finds the class by them, so
  // renaming either would cut off files already saved.
  valueClass = R_make_altraw_class("velmorar_model_value", "velmorar", dll);
  R_set_altrep_Length_method(valueClass, valueLength);
  R_set_altrep_Serialized_state_method(valueClass, valueSerializedState);
  R_set_altrep_Unserialize_method(valueClass, valueUnserialize);
  R_set_altrep_Duplicate_method(valueClass, valueDuplicate);
  R_set_altrep_Inspect_method(valueClass, valueInspect);
  R_set_altvec_Dataptr_method(valueClass, valueDataptr);
  R_set_altvec_Dataptr_or_null_method(valueClass, valueDataptrOrNull);
}

std::string uniqueToken() {
  std::random_device source;
  static const char digits[] = "0123456789abcdef";
  std::string token;
  // Four draws of 32 bits give eight digits each, lowest four bits first: 0x2f becomes "f2000000".
  for (int i = 0; i < 4; i++) {
    uint32_t bits = source();
    for (int j = 0; j < 8; j++, bits >>= 4) {
      token.push_back(digits[bits & 15]);
    }
  }
  return token;
}

// R accepts only reference objects, such as environments and external pointers, as the key.
SEXP holdForKey(SEXP key, SEXP value) { return R_MakeWeakRef(key, value, R_NilValue, FALSE); }

SEXP heldValue(SEXP reference) {
  // R_WeakRefValue raises an error for other types, so they are turned away first.
  if (TYPEOF(reference) != WEAKREFSXP) {
    return R_NilValue;
  }
  return R_WeakRefValue(reference);
}

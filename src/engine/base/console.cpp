#include "base/console.h"

namespace velmora {

void checkInterrupt() {
  if (interruptRequested()) {
    throw UserInterrupt();
  }
}

}  // namespace velmora

#include "dispatcher.h"

namespace velmora {

int main_velmorar(int, char**) { return 0; }

}  // namespace velmora

#pragma once

#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

// Runs part(k) for every k below `parts`: part 0 on the calling thread, the others on threads of
// their own. Parts whose thread cannot be started (no thread to spare) run on the calling thread
// too, so every part runs once; for work that needs no interrupt poll, such as making the rows
// of a matrix, which computes the same values wherever it runs.
template <typename Part>
void runParts(unsigned parts, Part part) {
  std::vector<std::thread> threads;
  try {
    for (unsigned k = 1; k < parts; k++) {
      threads.emplace_back(part, k);
    }
  } catch (const std::system_error&) {
    for (unsigned k = static_cast<unsigned>(threads.size()) + 1; k < parts; k++) {
      part(k);
    }
  }
  part(0);
  for (auto& t : threads) {
    t.join();
  }
}

}  // namespace velmora

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "numerics/real.h"

namespace velmora {

// Writes a list of (score, text) pairs the way the prediction and query commands show them: on
// one line, the texts separated by blanks, each followed by a blank and its score when
// printProb, then a line end (also for an empty list); or, when multiline, one line per pair.
// Scores are written in the console's current format.
void printPredictions(const std::vector<std::pair<real, std::string>>& predictions, bool printProb,
                      bool multiline);

}  // namespace velmora

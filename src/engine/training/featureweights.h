#pragma once

#include <cstdint>
#include <istream>
#include <vector>

#include "numerics/real.h"
#include "vocabulary/dictionary.h"

namespace velmora {

// Learning-rate factors of a classifier's input rows that train it as if every feature of a
// text (word, word n-gram bucket, character n-gram) were weighted by its inverse document
// frequency: for a linear model trained by gradient steps, multiplying a feature by c is the
// same as starting its row c times larger and stepping it c * c times faster. The stored rows
// are then those of the weighted features, so the model predicts as any other, from the
// unweighted average of its rows, and its file is an ordinary model file.
//
// Reads the labelled lines of `in` from its start to its end once. The weight of a row is
// log((1 + texts) / (1 + texts with the row)) + 1, divided by the mean weight of the rows'
// occurrences, so the learning rate of an average occurrence is unchanged; the factor is its
// square. Rows no text uses keep the factor 1 (training never reaches them).
std::vector<real> idfRowRates(const Dictionary& dict, std::istream& in, int64_t rows);

}  // namespace velmora

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "numerics/densematrix.h"
#include "numerics/vector.h"
#include "settings/args.h"
#include "vocabulary/dictionary.h"

// Text vector files: a first line "<count> <dimension>", then one line per vector, its name
// followed by its values, separated by spaces.
namespace velmora {

// Fills `vec` (already of the file's dimension) with vector i and returns its name.
using VectorRow = std::function<std::string(int32_t i, Vector& vec)>;

// Writes the header line and `count` vector lines. With `threads` above 1 the lines are made
// on that many threads, a block of lines each, and written in order: the same bytes. `row`
// must then be safe to call from several threads at once.
void writeVectors(std::ostream& out, int32_t count, int32_t dim, const VectorRow& row,
                  int32_t threads = 1);

// The input matrix of a training run that starts from pretrained vectors: every name of the
// file is added to `dict` as a word (the dictionary is then thresholded at one occurrence and
// initialised), and the rows of a fresh random input matrix (randomInputMatrix) that belong to
// those words take the file's values. Throws std::invalid_argument when the file cannot be
// opened, its dimension is not args.dim, or it is malformed; storage grows with the vectors
// actually read, never with the count the header announces.
std::shared_ptr<DenseMatrix> readPretrainedVectors(const std::string& filename, const Args& args,
                                                   Dictionary& dict);

}  // namespace velmora

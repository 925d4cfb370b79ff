#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/modelparts.h"
#include "numerics/real.h"

namespace velmora {

// Word vectors read from a text file: one word per line followed by its values, in one of two
// layouts. With a header, the first line holds the number of vectors and their dimension (the
// layout the engine writes); without one, every line is a vector and the first line's values
// fix the dimension.
struct WordVectorTable {
  std::vector<std::string> words;
  // words.size() rows of `dim` values, row-major.
  std::vector<real> values;
  int64_t dim = 0;
  bool header = false;
};

struct WordVectorReadOptions {
  enum class Header { detect, present, absent };
  // `detect` takes a first line of exactly two whole numbers for a header.
  Header header = Header::detect;
  // Stops after this many vectors when not negative (the rest of the file is not checked).
  int64_t maxWords = -1;
  // Called on the calling thread every few megabytes and at the end, with the bytes consumed,
  // the file's size (0 when unknown) and the vectors read so far. It may throw to abandon the
  // read.
  std::function<void(int64_t done, int64_t total, int64_t vectors)> progress;
};

// Reads the file. Throws std::invalid_argument naming the file and, for a bad line, its number
// and what is wrong with it: a row with more or fewer values than the dimension, a value that
// is not a finite number, a dimension above Args::kMaxDimension, a word that wordProblem()
// refuses (UTF-8 checked), fewer rows than a header announces, no vectors at all; and a binary
// model file for what it is. Rows past the number a header announces are not read. Lines that
// hold only white space are skipped; a line may end with spaces, a tab or a carriage return. A
// UTF-8 byte-order mark at the start of the file is skipped.
WordVectorTable readWordVectors(const std::string& filename,
                                const WordVectorReadOptions& options = {});

// What keeps the `size` bytes at `word` from being a vocabulary word, as a clause that follows
// a line number ("holds a word ..."); empty when nothing does. A word may hold neither a NUL
// byte nor more than Dictionary::MAX_WORD_BYTES bytes (a model holding such a word could not be
// read back); with `utf8`, it must also be valid UTF-8.
std::string wordProblem(const char* word, size_t size, bool utf8);

// A model of word vectors only, made of the table (whose storage it takes over): a skip-gram
// model without character n-grams or buckets whose input rows are the vectors, in the order
// of the words' first appearance. A word listed twice keeps its last vector. Such a model
// answers every query of a word-vector model; its output matrix has no rows, since nothing
// was trained, so it cannot write output vectors. The parts are assembled (`model` is set).
// Throws std::invalid_argument for an empty table.
ModelParts wordVectorModel(WordVectorTable&& table);

}  // namespace velmora

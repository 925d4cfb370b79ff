#include "files/vectorfile.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/utils.h"
#include "files/wordvectorfile.h"
#include "model/modelparts.h"
#include "numerics/threadparts.h"

namespace velmora {

using utils::wrongFormat;

namespace {

// Where the token ending at byte `end` of the file lies, for an error's message: its line
// (from 1) in a regular file, its vector's number (from 1) in a pipe, which cannot be read again.
std::string placeOf(const std::string& filename, std::streamoff end, size_t tokenSize,
                    int64_t vector) {
  std::error_code ec;
  if (end < 0 || !std::filesystem::is_regular_file(filename, ec)) {
    return "vector " + std::to_string(vector);
  }
  std::streamoff offset = end - static_cast<std::streamoff>(tokenSize);
  std::ifstream in(filename, std::ios_base::binary);
  int64_t line = 1;
  char buffer[1 << 16];
  while (offset > 0 && in) {
    in.read(buffer, std::min<std::streamoff>(offset, sizeof(buffer)));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    line += std::count(buffer, buffer + got, '\n');
    offset -= got;
  }
  return "line " + std::to_string(line);
}

}  // namespace

void writeVectors(std::ostream& out, int32_t count, int32_t dim, const VectorRow& row,
                  int32_t threads) {
  out << count << " " << dim << std::endl;
  // Lines of a few thousand words each block, so that a block's text (about 1.2 kB a line at
  // dimension 100) stays a small part of the model's memory. Writing the numbers as text costs
  // more than computing the vectors, and a file of many words would otherwise take seconds on
  // one thread, so the blocks of a round are made on threads and written in order.
  constexpr int64_t kLinesPerPart = 2048;
  const int64_t blocks = (static_cast<int64_t>(count) + kLinesPerPart - 1) / kLinesPerPart;
  const unsigned parts =
      static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(threads, blocks)));
  std::vector<std::string> texts(parts);
  std::vector<std::exception_ptr> errors(parts);
  for (int64_t begin = 0; begin < count; begin += kLinesPerPart * parts) {
    runParts(parts, [&](unsigned k) {
      try {
        // The stream's own format (precision, flags, locale), so that each value is written as
        // the stream would write it.
        std::ostringstream text;
        text.copyfmt(out);
        text.exceptions(std::ios_base::goodbit);
        Vector vec(dim);
        const int64_t first = begin + static_cast<int64_t>(k) * kLinesPerPart;
        const int64_t last = std::min<int64_t>(first + kLinesPerPart, count);
        for (int64_t i = first; i < last; i++) {
          const std::string name = row(static_cast<int32_t>(i), vec);
          text << name << " " << vec << "\n";
        }
        texts[k] = std::move(text).str();
      } catch (...) {
        errors[k] = std::current_exception();
      }
    });
    for (unsigned k = 0; k < parts; k++) {
      if (errors[k]) {
        std::rethrow_exception(errors[k]);
      }
      out.write(texts[k].data(), static_cast<std::streamsize>(texts[k].size()));
      texts[k].clear();
    }
  }
}

std::shared_ptr<DenseMatrix> readPretrainedVectors(const std::string& filename, const Args& args,
                                                   Dictionary& dict) {
  std::ifstream in(filename, std::ios_base::binary);
  if (!in.is_open()) {
    throw std::invalid_argument(filename + " cannot be opened for loading!");
  }
  // A UTF-8 byte-order mark before the header is no part of it. Bytes are taken only while
  // they match, since the file may be a pipe: a partial mark then fails as a bad header.
  for (const char c : {'\xEF', '\xBB', '\xBF'}) {
    if (in.peek() != static_cast<unsigned char>(c)) {
      break;
    }
    in.get();
  }
  int64_t n = 0;
  int64_t dim = 0;
  if (!(in >> n >> dim)) {
    throw wrongFormat(filename,
                      "the first line must hold the number of vectors and their "
                      "dimension");
  }
  if (dim != args.dim) {
    throw std::invalid_argument("Dimension of pretrained vectors (" + std::to_string(dim) +
                                ") does not match dimension (" + std::to_string(args.dim) + ")!");
  }
  if (n < 0) {
    throw wrongFormat(filename, "negative number of vectors");
  }

  // Storage grows with the vectors actually read, never with the count the header announces.
  std::vector<std::string> words;
  std::vector<real> values;
  std::string word;
  for (int64_t i = 0; i < n; i++) {
    if (!(in >> word)) {
      throw wrongFormat(filename, "the file ends before vector " + std::to_string(i + 1) + " of " +
                                      std::to_string(n));
    }
    // A word the vocabulary cannot hold would make a model that does not read back.
    const std::string problem = wordProblem(word.data(), word.size(), false);
    if (!problem.empty()) {
      throw wrongFormat(filename,
                        placeOf(filename, in.tellg(), word.size(), i + 1) + " " + problem);
    }
    for (int64_t j = 0; j < dim; j++) {
      real value = 0.0f;
      if (!(in >> value)) {
        throw wrongFormat(filename, "value " + std::to_string(j + 1) + " of vector " +
                                        std::to_string(i + 1) + " (" + word +
                                        ") is missing or not a number");
      }
      values.push_back(value);
    }
    dict.add(word);
    words.push_back(word);
  }
  in.close();

  dict.threshold(1, 0);
  dict.init();
  auto input = randomInputMatrix(args, dict);
  for (size_t i = 0; i < words.size(); i++) {
    const int32_t id = dict.getId(words[i]);
    if (id < 0 || id >= dict.nwords()) {
      continue;
    }
    std::copy(values.begin() + static_cast<int64_t>(i) * dim,
              values.begin() + static_cast<int64_t>(i + 1) * dim,
              input->data() + static_cast<int64_t>(id) * dim);
  }
  return input;
}

}  // namespace velmora

#include "files/vectorfile.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/utils.h"
#include "model/modelparts.h"

namespace velmora {

using utils::wrongFormat;

void writeVectors(std::ostream& out, int32_t count, int32_t dim, const VectorRow& row) {
  out << count << " " << dim << std::endl;
  Vector vec(dim);
  for (int32_t i = 0; i < count; i++) {
    const std::string name = row(i, vec);
    out << name << " " << vec << "\n";
  }
}

std::shared_ptr<DenseMatrix> readPretrainedVectors(const std::string& filename, const Args& args,
                                                   Dictionary& dict) {
  std::ifstream in(filename);
  if (!in.is_open()) {
    throw std::invalid_argument(filename + " cannot be opened for loading!");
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

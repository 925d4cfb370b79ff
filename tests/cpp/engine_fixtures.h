#pragma once

// Small corpora, argument records and file helpers shared by the engine's tests.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/modelformat.h"
#include "numerics/densematrix.h"
#include "settings/args.h"
#include "velmora.h"
#include "vocabulary/dictionary.h"

namespace velmora {
namespace fixtures {

// A directory of its own under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-engine-XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = buffer.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

// Two labels whose lines share no word: any working classifier separates them.
inline std::string separableCorpus(int repeats = 8) {
  const char* lines[] = {
      "__label__fruit apple banana cherry sweet juicy\n",
      "__label__sky cloud rain wind storm thunder\n",
      "__label__fruit banana mango apple ripe sweet\n",
      "__label__sky wind cloud blue thunder rain\n",
      "__label__fruit cherry mango juicy ripe\n",
      "__label__sky storm blue cloud wind\n",
  };
  std::string text;
  for (int r = 0; r < repeats; r++) {
    for (const char* line : lines) {
      text += line;
    }
  }
  return text;
}

// Plain text with a small, repetitive vocabulary for word vectors.
inline std::string plainCorpus(int repeats = 20) {
  const char* lines[] = {
      "the cat sat on the mat and the dog sat on the rug\n",
      "a king and a queen rule the land with the prince\n",
      "the dog chased the cat around the garden and the house\n",
      "the queen spoke to the king about the prince and the land\n",
  };
  std::string text;
  for (int r = 0; r < repeats; r++) {
    for (const char* line : lines) {
      text += line;
    }
  }
  return text;
}

// Arguments for fast, quiet, single-threaded, reproducible runs.
inline Args supervisedArgs(const std::string& input) {
  Args a;
  a.input = input;
  a.model = model_name::sup;
  a.loss = loss_name::softmax;
  a.dim = 10;
  a.epoch = 10;
  a.lr = 0.5;
  a.minCount = 1;
  a.minn = 0;
  a.maxn = 0;
  a.wordNgrams = 1;
  a.bucket = 0;
  a.thread = 1;
  a.verbose = 0;
  a.seed = 7;
  return a;
}

inline Args unsupervisedArgs(const std::string& input, model_name model) {
  Args a;
  a.input = input;
  a.model = model;
  a.loss = loss_name::ns;
  a.dim = 10;
  a.epoch = 3;
  a.lr = 0.05;
  a.minCount = 1;
  a.minn = 3;
  a.maxn = 4;
  a.bucket = 1000;
  a.thread = 1;
  a.verbose = 0;
  a.seed = 3;
  a.t = 1.0;  // keep every word: the fixture is far too small for subsampling
  return a;
}

inline std::vector<real> values(const DenseMatrix& m) {
  return std::vector<real>(m.data(), m.data() + m.rows() * m.cols());
}

// The label the engine ranks first for a text, or "" when it predicts none.
inline std::string topLabel(const Velmora& engine, const std::string& text) {
  std::istringstream in(text);
  std::vector<std::pair<real, std::string>> predictions;
  engine.predictLine(in, predictions, 1, 0.0f);
  return predictions.empty() ? std::string() : predictions[0].second;
}

template <typename T>
void patch(std::string& bytes, size_t offset, const T& value) {
  std::memcpy(&bytes[offset], &value, sizeof(T));
}

template <typename T>
T peek(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Where the parts of a saved model with dense matrices begin: the fixed offsets are those of the
// layout in model/modelformat.h, the others follow from the dictionary's saved length and the
// matrices' shapes.
struct ModelLayout {
  size_t inputFlag;
  size_t inputRows;
  size_t inputCols;
  size_t inputValues;
  size_t outputFlag;
  size_t outputRows;
  size_t outputCols;
  size_t outputValues;
  size_t end;

  explicit ModelLayout(const Velmora& engine) {
    namespace layout = modelformat::layout;
    std::ostringstream dict;
    engine.getDictionary()->save(dict);
    inputFlag = layout::kDictionaryAt + dict.str().size();
    inputRows = inputFlag + layout::kMatrixFlagSize;
    inputCols = inputRows + sizeof(int64_t);
    inputValues = inputRows + layout::kDenseHeaderSize;
    const auto input = engine.getInputMatrix();
    outputFlag = inputValues + static_cast<size_t>(input->rows() * input->cols()) * sizeof(real);
    outputRows = outputFlag + layout::kMatrixFlagSize;
    outputCols = outputRows + sizeof(int64_t);
    outputValues = outputRows + layout::kDenseHeaderSize;
    const auto output = engine.getOutputMatrix();
    end = outputValues + static_cast<size_t>(output->rows() * output->cols()) * sizeof(real);
  }
};

// The offset of the token of dictionary entry `index` in a model file's bytes.
inline size_t entryOffset(const std::string& bytes, int32_t index) {
  size_t at = modelformat::layout::kEntriesAt;
  for (int32_t i = 0; i < index; i++) {
    at = bytes.find('\0', at) + 1 + modelformat::layout::kEntryTailSize;
  }
  return at;
}

// The offset of the count of dictionary entry `index` (its type byte follows it).
inline size_t entryCountOffset(const std::string& bytes, int32_t index) {
  return bytes.find('\0', entryOffset(bytes, index)) + 1;
}

// The offsets of the prune pairs of a model file whose dictionary was pruned, in file order.
inline std::vector<size_t> prunePairOffsets(const std::string& bytes) {
  namespace layout = modelformat::layout;
  const int32_t nentries = peek<int32_t>(bytes, layout::kNentriesAt);
  const int64_t pairs = peek<int64_t>(bytes, layout::kPruneMapSizeAt);
  const size_t first = entryOffset(bytes, nentries);
  std::vector<size_t> offsets;
  for (int64_t p = 0; p < pairs; p++) {
    offsets.push_back(first + static_cast<size_t>(p) * layout::kPrunePairSize);
  }
  return offsets;
}

}  // namespace fixtures
}  // namespace velmora

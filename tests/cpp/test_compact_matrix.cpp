// The compact input matrix stands for the dense matrix training would have used: every row it
// does not store holds exactly the random fill, wherever it is read, and training a word-vector
// model on it writes the same bytes as training on the whole matrix.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixtures.h"
#include "files/modelfile.h"
#include "model/modelparts.h"
#include "modelpayload.h"
#include "numerics/compactmatrix.h"
#include "numerics/densematrix.h"
#include "numerics/vector.h"
#include "test_console.h"
#include "training/trainer.h"
#include "velmora.h"

namespace velmora {
namespace {

using fixtures::TempDir;
using fixtures::unsupervisedArgs;
using fixtures::writeFile;

std::string bytesOf(const Matrix& m) {
  std::ostringstream out;
  m.save(out);
  return out.str();
}

UniformFill fillOf(int64_t rows, int64_t cols, uint32_t threads, int32_t seed) {
  UniformFill fill;
  fill.rows = rows;
  fill.cols = cols;
  fill.bound = 1.0f / static_cast<real>(cols);
  fill.threads = threads;
  fill.seed = seed;
  return fill;
}

TEST(UniformFill, RowsAreThoseOfTheWholeFill) {
  // Blocks that end inside a row, a tail after the tenth block that only an eleventh thread
  // fills, blocks of one element, and a matrix too small for any block.
  const struct { int64_t rows, cols; } shapes[] = {{37, 7}, {1000, 10}, {5, 3}, {3, 2}, {1, 1}};
  for (const auto& shape : shapes) {
    for (uint32_t threads : {1u, 3u, 10u, 12u}) {
      for (int32_t seed : {0, 1, -1, 2147483647}) {
        DenseMatrix dense(shape.rows, shape.cols);
        const UniformFill fill = fillOf(shape.rows, shape.cols, threads, seed);
        dense.uniform(fill.bound, threads, seed);
        std::vector<real> row(static_cast<size_t>(shape.cols));
        for (int64_t i = 0; i < shape.rows; i++) {
          fill.fillRow(i, row.data());
          ASSERT_EQ(
              std::memcmp(row.data(), dense.data() + i * shape.cols, row.size() * sizeof(real)), 0)
              << shape.rows << " x " << shape.cols << ", " << threads << " threads, seed " << seed
              << ", row " << i;
        }
      }
    }
  }
}

TEST(CompactMatrix, ReadsWritesAndSavesAsTheDenseMatrix) {
  const int64_t words = 4;
  const int64_t rows = 60;
  const int64_t dim = 6;
  const std::vector<int32_t> buckets = {0, 1, 7, 30, 55};
  const UniformFill fill = fillOf(rows, dim, 12, 9);
  CompactMatrix compact(fill, words, buckets);
  auto dense = std::make_shared<DenseMatrix>(rows, dim);
  dense->uniform(fill.bound, fill.threads, fill.seed);
  EXPECT_EQ(compact.storedCount(), words + static_cast<int64_t>(buckets.size()));

  // The same writes on stored rows, by the interface and through the stored rows directly.
  Vector step(dim);
  for (int64_t j = 0; j < dim; j++) {
    step[j] = 0.25f * static_cast<real>(j + 1);
  }
  for (int64_t row : {int64_t{2}, words + 7, words + 55}) {
    compact.addVectorToRow(step, row, 0.5f);
    dense->addVectorToRow(step, row, 0.5f);
  }
  compact.stored()->data()[compact.storedRow(words + 30) * dim] += 1.0f;
  dense->at(words + 30, 0) += 1.0f;
  EXPECT_EQ(compact.storedRow(words + 8), -1);
  EXPECT_THROW(compact.addVectorToRow(step, words + 8, 1.0f), std::logic_error);

  EXPECT_EQ(bytesOf(compact), bytesOf(*dense));
  EXPECT_EQ(bytesOf(*compact.toDense()), bytesOf(*dense));
  for (int32_t row = 0; row < rows; row++) {
    Vector a(dim);
    Vector b(dim);
    a.zero();
    b.zero();
    compact.addRowToVector(a, row, 0.75f);
    dense->addRowToVector(b, row, 0.75f);
    ASSERT_EQ(std::memcmp(a.data(), b.data(), dim * sizeof(real)), 0) << "row " << row;
    ASSERT_EQ(compact.dotRow(step, row), dense->dotRow(step, row)) << "row " << row;
  }
  std::ostringstream dumpCompact;
  std::ostringstream dumpDense;
  compact.dump(dumpCompact);
  dense->dump(dumpDense);
  EXPECT_EQ(dumpCompact.str(), dumpDense.str());

  // The compact form keeps the stored rows and the fill.
  std::ostringstream form;
  compact.saveCompact(form);
  EXPECT_EQ(static_cast<int64_t>(form.str().size()), compact.compactSize());
  std::istringstream in(form.str());
  auto back = CompactMatrix::readCompact(in);
  EXPECT_EQ(bytesOf(*back), bytesOf(*dense));
}

// Saving makes the unstored rows of a block on several threads, between stored ones: the bytes
// are those of the whole fill, for thread counts that split blocks evenly and unevenly.
TEST(CompactMatrix, SavesOnSeveralThreadsTheBytesOfTheDenseMatrix) {
  const int64_t words = 30;
  const int64_t rows = 9000;
  const int64_t dim = 5;
  std::vector<int32_t> buckets;
  for (int32_t b = 3; b < rows - words; b += 7) {
    buckets.push_back(b);
  }
  for (uint32_t threads : {1u, 3u, 8u, 12u}) {
    const UniformFill fill = fillOf(rows, dim, threads, 4);
    CompactMatrix compact(fill, words, buckets);
    auto dense = std::make_shared<DenseMatrix>(rows, dim);
    dense->uniform(fill.bound, fill.threads, fill.seed);
    Vector step(dim);
    step.zero();
    step[1] = 1.0f;
    for (int64_t row : {int64_t{0}, words + 3, words + 10 + 7 * 40}) {
      compact.addVectorToRow(step, row, 2.0f);
      dense->addVectorToRow(step, row, 2.0f);
    }
    EXPECT_EQ(bytesOf(compact), bytesOf(*dense)) << threads << " threads";
  }
}

TEST(CompactMatrix, DamagedCompactFormsAreRefused) {
  CompactMatrix compact(fillOf(20, 3, 2, 1), 2, {3, 9});
  std::ostringstream form;
  compact.saveCompact(form);
  const std::string good = form.str();
  auto refuse = [](const std::string& bytes, const char* what) {
    std::istringstream in(bytes);
    EXPECT_THROW(CompactMatrix::readCompact(in), std::invalid_argument) << what;
  };
  refuse(good.substr(0, good.size() - 1), "truncated rows");
  refuse(good.substr(0, 20), "truncated header");
  // Fields: rows, cols, fixed rows (int64), bound (float), threads, seed (32-bit), count
  // (int64), then the bucket rows.
  const size_t countAt = 3 * 8 + 4 + 4 + 4;
  std::string tooMany = good;
  fixtures::patch(tooMany, countAt, int64_t{19});
  refuse(tooMany, "more stored buckets than buckets");
  std::string unordered = good;
  fixtures::patch(unordered, countAt + 8, int32_t{9});
  refuse(unordered, "bucket rows out of order");
  std::string outside = good;
  fixtures::patch(outside, countAt + 12, int32_t{18});
  refuse(outside, "a bucket row past the matrix");
}

TEST(CompactMatrix, UnstoredRowsReadFromManyThreadsAtOnceAgree) {
  const int64_t dim = 100;
  CompactMatrix compact(fillOf(5000, dim, 8, 4), 10, {0, 17});
  const std::string expected = bytesOf(*compact.toDense());
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); t++) {
    threads.emplace_back([&, t]() {
      DenseMatrix copy(compact.size(0), dim);
      for (int64_t r = 0; r < compact.size(0); r++) {
        Vector v(dim);
        v.zero();
        compact.addRowToVector(v, static_cast<int32_t>(r));
        std::memcpy(copy.data() + r * dim, v.data(), dim * sizeof(real));
      }
      seen[t] = bytesOf(copy);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const std::string& s : seen) {
    EXPECT_TRUE(s == expected);
  }
}

class CompactTraining : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir.file("plain.txt"), fixtures::plainCorpus());
    test::setInterrupt(false);
  }

  // The model file of training as it was before the compact matrix: on the whole dense one.
  static std::string denseModelBytes(const Args& a) {
    ModelParts parts;
    parts.args = std::make_shared<Args>(a);
    parts.dict = std::make_shared<Dictionary>(parts.args);
    std::ifstream in(a.input);
    parts.dict->readFromFile(in);
    parts.input = randomInputMatrix(a, *parts.dict);
    parts.output = trainingOutputMatrix(a, *parts.dict);
    assemble(parts);
    Trainer trainer;
    trainer.run(a, *parts.dict, *parts.model);
    std::ostringstream out;
    writeModel(out, a, *parts.dict, *parts.input, false, *parts.output);
    return out.str();
  }

  static std::vector<real> vectorOf(const Velmora& engine, const std::string& word) {
    Vector v(engine.getDimension());
    engine.getWordVector(v, word);
    return std::vector<real>(v.data(), v.data() + v.size());
  }

  TempDir dir;
};

TEST_F(CompactTraining, WordVectorModelsKeepTheirBytesVectorsAndPayloads) {
  for (model_name kind : {model_name::sg, model_name::cbow}) {
    SCOPED_TRACE(kind == model_name::sg ? "skipgram" : "cbow");
    const Args a = unsupervisedArgs(dir.file("plain.txt"), kind);
    Velmora engine;
    engine.train(a);
    ASSERT_TRUE(engine.compactInput());
    std::ostringstream out;
    engine.saveModel(static_cast<std::ostream&>(out));
    const std::string bytes = out.str();
    EXPECT_TRUE(bytes == denseModelBytes(a));
    EXPECT_EQ(engine.modelFileSize(), static_cast<int64_t>(bytes.size()));

    // A file keeps every row it holds, and gives the same vectors, for words of the
    // vocabulary and for words made only of n-grams no word has.
    std::istringstream in(bytes);
    Velmora loaded;
    loaded.loadModel(in);
    EXPECT_FALSE(loaded.compactInput());
    for (const char* word : {"cat", "queen", "garden", "zebra", "qqqzzz"}) {
      EXPECT_EQ(vectorOf(engine, word), vectorOf(loaded, word)) << word;
    }
    EXPECT_TRUE(bytesOf(*engine.getInputMatrix()) == bytesOf(*loaded.getInputMatrix()));

    // The serialized form keeps the compact matrix, and reads back to the same model.
    std::vector<char> payload(static_cast<size_t>(payloadSize(engine)));
    writePayload(engine, payload.data(), payload.size());
    EXPECT_EQ(payload[8], 2);
    EXPECT_LT(payload.size(), bytes.size());
    std::unique_ptr<Velmora> restored = readPayload(payload.data(), payload.size());
    EXPECT_TRUE(restored->compactInput());
    std::ostringstream again;
    restored->saveModel(static_cast<std::ostream&>(again));
    EXPECT_TRUE(again.str() == bytes);
    // A payload of a model with every row, as earlier versions wrote them all, still reads.
    std::vector<char> plain(static_cast<size_t>(payloadSize(loaded)));
    writePayload(loaded, plain.data(), plain.size());
    EXPECT_EQ(plain[8], 1);
    EXPECT_EQ(plain.size(), kPayloadHeaderSize + bytes.size());
    std::ostringstream plainAgain;
    readPayload(plain.data(), plain.size())->saveModel(static_cast<std::ostream&>(plainAgain));
    EXPECT_TRUE(plainAgain.str() == bytes);
    // The compact form is no form of a file: a file's reader takes it for a quantized matrix
    // and refuses it.
    std::ostringstream form;
    engine.saveModel(form, true);
    std::istringstream formIn(form.str());
    Velmora refused;
    EXPECT_THROW(refused.loadModel(formIn), std::invalid_argument);
  }
}

}  // namespace
}  // namespace velmora

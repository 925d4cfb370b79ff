#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <cmath>
#include <sstream>

#include "engine_fixtures.h"
#include "files/vectorfile.h"
#include "files/wordvectorfile.h"
#include "velmora.h"

namespace velmora {
namespace {

using fixtures::TempDir;
using fixtures::writeFile;
using Header = WordVectorReadOptions::Header;

WordVectorTable readText(const std::string& text, WordVectorReadOptions options = {}) {
  TempDir dir;
  const std::string path = dir.file("vectors.txt");
  writeFile(path, text);
  return readWordVectors(path, options);
}

std::string errorOf(const std::string& text, WordVectorReadOptions options = {}) {
  try {
    readText(text, options);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(VectorFileWriter, ThreadsWriteTheBytesOfOneThreadAndPassErrorsOn) {
  // Enough lines for several blocks per thread, the last block partial; values of every
  // magnitude and sign, so that any change of format shows.
  const int32_t count = 9000;
  const int32_t dim = 5;
  const VectorRow row = [](int32_t i, Vector& vec) {
    for (int32_t j = 0; j < dim; j++) {
      vec[j] = static_cast<real>((i % 7 - 3) * std::pow(10.0, (i + j) % 13 - 6) / 3.0);
    }
    return "w" + std::to_string(i);
  };
  // The lines as the stream itself writes them, one by one; a precision of its own, so that a
  // block made without the stream's format shows.
  std::ostringstream expected;
  expected.precision(5);
  expected << count << " " << dim << "\n";
  Vector vec(dim);
  for (int32_t i = 0; i < count; i++) {
    const std::string name = row(i, vec);
    expected << name << " " << vec << "\n";
  }
  // More threads than blocks starts no more parts than there are blocks.
  for (int32_t threads : {1, 2, 3, 8, 1024}) {
    std::ostringstream many;
    many.precision(5);
    writeVectors(many, count, dim, row, threads);
    EXPECT_EQ(many.str(), expected.str()) << threads << " threads";
  }
  EXPECT_EQ(expected.str().substr(0, 7), "9000 5\n");

  const VectorRow failing = [&](int32_t i, Vector& vec) {
    if (i == 7000) {
      throw std::invalid_argument("row 7000");
    }
    return row(i, vec);
  };
  std::ostringstream partial;
  EXPECT_THROW(writeVectors(partial, count, dim, failing, 3), std::invalid_argument);
}

TEST(WordVectorFile, ReadsBothLayoutsAlike) {
  const std::vector<std::string> files = {
      // as the engine writes it: header, a space after every value
      "3 2\nthe 0.5 -1 \ncat 2e-3 4 \n</s> 0 0 \n",
      // without a header, tabs, a carriage return, a blank line, no final line feed
      "the\t0.5 -1\r\ncat 2e-3\t+4\n\n</s> 0 0",
  };
  for (const std::string& text : files) {
    SCOPED_TRACE(text);
    const WordVectorTable t = readText(text);
    EXPECT_EQ(t.dim, 2);
    EXPECT_EQ(t.words, (std::vector<std::string>{"the", "cat", "</s>"}));
    EXPECT_EQ(t.values, (std::vector<real>{0.5f, -1.0f, 0.002f, 4.0f, 0.0f, 0.0f}));
  }
  EXPECT_TRUE(readText(files[0]).header);
  EXPECT_FALSE(readText(files[1]).header);
}

TEST(WordVectorFile, HeaderChoiceAndLimit) {
  // Two whole numbers on a headerless file of dimension one read as a header unless told.
  const std::string numbers = "7 1\nb 2\n";
  WordVectorReadOptions absent;
  absent.header = Header::absent;
  const WordVectorTable t = readText(numbers, absent);
  EXPECT_EQ(t.words, (std::vector<std::string>{"7", "b"}));
  EXPECT_EQ(t.dim, 1);

  WordVectorReadOptions limited;
  limited.maxWords = 2;
  // Rows past the limit are neither stored nor checked.
  const WordVectorTable first = readText("a 1 2\nb 3 4\nc oops\n", limited);
  EXPECT_EQ(first.words.size(), 2u);
  EXPECT_EQ(first.values.size(), 4u);
  // Rows past the number the header announces are not read either.
  EXPECT_EQ(readText("1 2\na 1 2\nb 3\n").words.size(), 1u);
}

TEST(WordVectorFile, BadFilesNameTheLine) {
  struct Case {
    std::string text;
    std::string message;
    Header header;
  };
  const std::vector<Case> cases = {
      {"2 3\na 1 2 3\nb 1 2\n", "line 3 has 2 values, the vectors have 3", Header::detect},
      {"a 1 2\nb 1 2 3 4\n", "line 2 has 4 values, the vectors have 2", Header::detect},
      {"a 1 2\nb 1 x2\n", "line 2 value 2 \"x2\" is not a number", Header::detect},
      {"a 1 2\nb 1 2.5.1\n", "line 2 value 2 \"2.5.1\" is not a number", Header::detect},
      {"a 1 2\nb nan 2\n", "line 2 value 1 \"nan\" is not a finite number", Header::detect},
      {"a 1 2\nb 1 1e999\n", "line 2 value 2 \"1e999\" is out of range", Header::detect},
      {"3 2\na 1 2\nb 1 2\n", "the header announces 3 vectors but the file holds 2",
       Header::detect},
      {"a 1 2\n", "line 1 is not a header (the number of vectors and their dimension)",
       Header::present},
      {"2 0\n", "line 1 announces vectors of dimension 0", Header::detect},
      {"lonely\n", "line 1 holds a word without values", Header::detect},
      {"\n  \n", "holds no vectors", Header::detect},
      {"0 5\n", "holds no vectors", Header::detect},
      {"a 1\n" + std::string(5000, 'w') + " 2\n", "line 2 holds a word of 5000 bytes",
       Header::detect},
      // Bytes no vocabulary word can hold: the word would come back cut at the NUL, and its
      // model would not read back.
      {std::string("2 2\nki\0ng 1 0\nqueen 0.8 0.6\n", 28),
       "line 2 holds a word with a NUL byte after \"ki\"", Header::detect},
      {"a 1\nb\xE9t 2\n", "line 2 holds a word that is not valid UTF-8 text", Header::detect},
      {"a 1\n\xC0\xAF 2\n", "line 2 holds a word that is not valid UTF-8 text", Header::detect},
      // The dimension a header announces is checked before anything is reserved for it.
      {"1 500000000\nx", "line 1 announces vectors of dimension 500000000 (at most",
       Header::detect},
      {"1 2147483647\nx", "line 1 announces vectors of dimension 2147483647 (at most",
       Header::detect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WordVectorReadOptions options;
    options.header = c.header;
    EXPECT_NE(errorOf(c.text, options).find(c.message), std::string::npos)
        << errorOf(c.text, options);
  }
  EXPECT_NE(errorOf("a 1\nb\n").find("vectors.txt: line 2 has 0 values"), std::string::npos);
  // A value too small for a real reads as zero.
  EXPECT_EQ(readText("a 1e-60 -1e-60\n").values, (std::vector<real>{0.0f, -0.0f}));
  EXPECT_THROW(readWordVectors("/nonexistent/vectors.vec"), std::invalid_argument);
  // A dimension the engine cannot hold is refused when the model is built.
  WordVectorTable wide;
  wide.words = {"a"};
  wide.dim = Args::kMaxDimension + 1;
  wide.values.assign(static_cast<size_t>(wide.dim), 0.0f);
  EXPECT_THROW(wordVectorModel(std::move(wide)), std::invalid_argument);
}

TEST(WordVectorFile, ByteOrderMarkAndModelFiles) {
  const WordVectorTable marked = readText("\xEF\xBB\xBFking 1 0\nqueen 0.8 0.6\n");
  EXPECT_EQ(marked.words, (std::vector<std::string>{"king", "queen"}));
  EXPECT_TRUE(readText("\xEF\xBB\xBF"
                       "1 2\nking 1 0\n")
                  .header);
  // Only at the start of the file: elsewhere the mark is a word's bytes.
  EXPECT_EQ(readText("a 1\n\xEF\xBB\xBF"
                     "b 2\n")
                .words[1],
            "\xEF\xBB\xBF"
            "b");

  TempDir dir;
  Velmora engine;
  const std::string vec = dir.file("words.vec");
  writeFile(vec, "king 1 0\nqueen 0.8 0.6\n");
  engine.loadWordVectors(vec, {});
  const std::string bin = dir.file("words.bin");
  engine.saveModel(bin);
  try {
    readWordVectors(bin);
    ADD_FAILURE() << "a model file read as word vectors";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), bin + " is a model file, not a text file of word vectors.");
  }
}

TEST(WordVectorFile, LinesAcrossReadChunksAndProgress) {
  // Enough rows to span several of the reader's chunks, with a long final line.
  std::string text;
  const int rows = 120000;
  const int dim = 20;
  for (int i = 0; i < rows; i++) {
    text += "w" + std::to_string(i);
    for (int j = 0; j < dim; j++) text += " " + std::to_string((i + j) % 97) + ".25";
    text += "\n";
  }
  std::vector<int64_t> reported;
  WordVectorReadOptions options;
  options.progress = [&](int64_t done, int64_t total, int64_t) {
    EXPECT_EQ(total, static_cast<int64_t>(text.size()));
    reported.push_back(done);
  };
  const WordVectorTable t = readText(text, options);
  ASSERT_EQ(t.words.size(), static_cast<size_t>(rows));
  EXPECT_EQ(t.words[rows - 1], "w" + std::to_string(rows - 1));
  for (int i : {0, 70001, rows - 1}) {
    for (int j = 0; j < dim; j++) {
      ASSERT_EQ(t.values[static_cast<size_t>(i) * dim + j], ((i + j) % 97) + 0.25f);
    }
  }
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported.back(), static_cast<int64_t>(text.size()));
}

std::vector<real> vectorOf(const Velmora& engine, const std::string& word) {
  Vector v(engine.getDimension());
  engine.getWordVector(v, word);
  return std::vector<real>(v.data(), v.data() + v.size());
}

class WordVectorModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // "king" twice: its last row counts. A name with the label prefix is a word like any other.
    const std::string text =
        "king 9 9\nqueen 0.8 0.6\nking 1 0\nman 0 1\n__label__x 0.5 0.5\nzero 0 0\n";
    path = dir.file("words.vec");
    writeFile(path, text);
    read = engine.loadWordVectors(path, {});
  }
  TempDir dir;
  std::string path;
  Velmora engine;
  int64_t read = 0;
};

TEST_F(WordVectorModel, AnswersVectorQueriesFromTheFileRows) {
  EXPECT_EQ(read, 6);
  const auto dict = engine.getDictionary();
  ASSERT_EQ(dict->nwords(), 5);
  EXPECT_EQ(dict->nlabels(), 0);
  const std::vector<std::string> order = {"king", "queen", "man", "__label__x", "zero"};
  for (int32_t i = 0; i < 5; i++) EXPECT_EQ(dict->getWord(i), order[i]);
  const Args args = engine.getArgs();
  EXPECT_EQ(args.model, model_name::sg);
  EXPECT_EQ(args.dim, 2);
  EXPECT_EQ(args.bucket, 0);
  EXPECT_EQ(args.maxn, 0);

  EXPECT_EQ(vectorOf(engine, "king"), (std::vector<real>{1.0f, 0.0f}));
  EXPECT_EQ(vectorOf(engine, "__label__x"), (std::vector<real>{0.5f, 0.5f}));
  // No subwords: a word outside the vocabulary has the zero vector.
  EXPECT_EQ(vectorOf(engine, "kings"), (std::vector<real>{0.0f, 0.0f}));

  const auto nn = engine.getNN("king", 2);
  ASSERT_EQ(nn.size(), 2u);
  EXPECT_EQ(nn[0].second, "queen");
  EXPECT_NEAR(nn[0].first, 0.8f, 1e-6);
  // king - man + queen, the three words excluded.
  const auto analogy = engine.getAnalogies(1, "king", "man", "queen");
  ASSERT_EQ(analogy.size(), 1u);
  EXPECT_EQ(analogy[0].second, "__label__x");

  // The mean of unit-length word vectors; the zero vector and unknown words do not count.
  std::istringstream line("king man zero unknown\n");
  Vector sentence(2);
  engine.getSentenceVector(line, sentence);
  EXPECT_NEAR(sentence[0], 0.5f, 1e-6);
  EXPECT_NEAR(sentence[1], 0.5f, 1e-6);
}

TEST_F(WordVectorModel, SavesAndLoadsButHasNoOutputRows) {
  const std::string bin = dir.file("words.bin");
  engine.saveModel(bin);
  Velmora loaded;
  loaded.loadModel(bin);
  EXPECT_EQ(loaded.getDictionary()->nwords(), 5);
  EXPECT_EQ(vectorOf(loaded, "queen"), (std::vector<real>{0.8f, 0.6f}));
  EXPECT_EQ(loaded.getNN("king", 1)[0].second, "queen");
  EXPECT_THROW(loaded.saveOutput(dir.file("words.output")), std::invalid_argument);

  // The vectors written back as text read as the same model.
  const std::string vec = dir.file("again.vec");
  loaded.saveVectors(vec);
  Velmora again;
  again.loadWordVectors(vec, {});
  EXPECT_EQ(vectorOf(again, "man"), (std::vector<real>{0.0f, 1.0f}));
}

TEST_F(WordVectorModel, FailedReadKeepsTheModel) {
  const std::string bad = dir.file("bad.vec");
  writeFile(bad, "a 1 2\nb 1\n");
  EXPECT_THROW(engine.loadWordVectors(bad, {}), std::invalid_argument);
  EXPECT_EQ(engine.getDictionary()->nwords(), 5);
  EXPECT_EQ(vectorOf(engine, "king"), (std::vector<real>{1.0f, 0.0f}));
}

}  // namespace
}  // namespace velmora

/*
 * Trains small engines on generated corpora and checks what reaches the disk and what comes back:
 * the binary model file, the text vector files and the files written by the training command. Most
 * model tests follow one path: train and save, edit the saved bytes at offsets taken from the
 * layout table, load the result and compare the message or the predictions. Refused loads go into
 * an engine that already holds a model, so the tests also show that the old model survives. The
 * fixtures for vector files and for the command derive from the model file fixture and share its
 * temporary directory and two corpora. Expected numbers such as 10 columns, 2 labels and 1000
 * bucket rows follow from those corpora and argument helpers, so a change there moves many
 * expectations here.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "compression/quantmatrix.h"
#include "engine_fixtures.h"
#include "numerics/densematrix.h"
#include "run_command.h"
#include "test_console.h"
#include "velmora.h"
#include "vocabulary/dictionary.h"

namespace velmora {
namespace {

using fixtures::fileExists;
using fixtures::patch;
using fixtures::peek;
using fixtures::readFile;
using fixtures::separableCorpus;
using fixtures::supervisedArgs;
using fixtures::TempDir;
using fixtures::unsupervisedArgs;
using fixtures::values;
using fixtures::writeFile;

// The offsets of the model file, from its layout table.
namespace fmt = modelformat::layout;
using Layout = fixtures::ModelLayout;
using fixtures::entryCountOffset;

// Gathers one list of predictions for each line that predictLine accepts, until it returns false.
// Results are compared with ==, so two models count as equal only if labels, order and exact
// scores agree.
std::vector<std::vector<std::pair<real, std::string>>> predictAll(const Velmora& engine,
                                                                  const std::string& text) {
  std::istringstream in(text);
  std::vector<std::vector<std::pair<real, std::string>>> all;
  std::vector<std::pair<real, std::string>> predictions;
  // The same vector is passed to each call and copied into the result, so a later line cannot
  // alter what was stored for an earlier one.
  while (engine.predictLine(in, predictions, -1, 0.0f)) {
    all.push_back(predictions);
  }
  return all;
}

// GoogleTest builds a new fixture object for each test, so each test starts with its own directory
// holding just the two corpora. Tests that count or compare directory entries rely on that.
class ModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Console text is shared between tests; clearing it keeps the output of an earlier test out of
    // later checks.
    test::clearConsole();
    labelled = dir.file("labelled.txt");
    plain = dir.file("plain.txt");
    writeFile(labelled, separableCorpus());
    writeFile(plain, fixtures::plainCorpus(5));
  }

  // A supervised model with word bigrams, so that its input matrix has bucket rows.
  Args bigramArgs() const {
    // The 1000 buckets give an input matrix of nwords + 1000 rows, a sum that the damage tests
    // check and then miss by one in both directions.
    Args a = supervisedArgs(labelled);
    a.wordNgrams = 2;
    a.bucket = 1000;
    a.epoch = 5;
    return a;
  }

  // The engine belongs to the caller, who can compare its matrices and dictionary with the file
  // afterwards. Reusing a name within one test replaces the earlier file.
  std::string trainAndSave(const Args& a, const std::string& name, Velmora& engine) {
    engine.train(a);
    const std::string path = dir.file(name);
    engine.saveModel(path);
    return path;
  }

  // The message of the std::invalid_argument raised by loading `bytes` into `engine`.
  std::string loadError(Velmora& engine, const std::string& bytes) {
    // The name is fixed, so callers build the expected message from dir.file("damaged.bin"). Each
    // call overwrites the bytes of the one before.
    const std::string path = dir.file("damaged.bin");
    writeFile(path, bytes);
    try {
      engine.loadModel(path);
    } catch (const std::invalid_argument& e) {
      // This handler must stand before the one for std::exception, which is a base class and would
      // otherwise take these errors too and add its prefix.
      return e.what();
    } catch (const std::exception& e) {
      return std::string("other exception: ") + e.what();
    }
    // A successful load is reported as text as well, so one string comparison tells acceptance,
    // refusal and an unexpected exception type apart.
    return "loaded";
  }

  // Holds the files that the tests create. Its entries() list, taken before and after a failed
  // save, reveals a temporary file left behind.
  TempDir dir;
  std::string labelled;
  std::string plain;
};

// Every field at a fixed offset of the layout table holds what the engine saved there, and the
// parts after them follow one another as the table says, to the last byte of the file.
TEST_F(ModelFileTest, LayoutTableDescribesTheBytesWritten) {
  Velmora engine;
  const std::string bytes = readFile(trainAndSave(bigramArgs(), "m.bin", engine));
  const Args& a = engine.getArgs();
  const auto dict = engine.getDictionary();
  EXPECT_EQ(peek<int32_t>(bytes, fmt::kMagicAt), modelformat::kMagic);
  EXPECT_EQ(peek<int32_t>(bytes, fmt::kVersionAt), modelformat::kVersion);
  // These fields are all stored as int32_t, so one loop can read them. The loss and model enums
  // are cast to the type they have in the file; the double and the int64_t fields are checked
  // separately below.
  const struct {
    size_t at;
    int32_t value;
  } fields[] = {{fmt::kArgDimAt, a.dim},
                {fmt::kArgWsAt, a.ws},
                {fmt::kArgEpochAt, a.epoch},
                {fmt::kArgMinCountAt, a.minCount},
                {fmt::kArgNegAt, a.neg},
                {fmt::kArgWordNgramsAt, a.wordNgrams},
                {fmt::kArgLossAt, static_cast<int32_t>(a.loss)},
                {fmt::kArgModelAt, static_cast<int32_t>(a.model)},
                {fmt::kArgBucketAt, a.bucket},
                {fmt::kArgMinnAt, a.minn},
                {fmt::kArgMaxnAt, a.maxn},
                {fmt::kArgLrUpdateRateAt, a.lrUpdateRate},
                {fmt::kNentriesAt, dict->nwords() + dict->nlabels()},
                {fmt::kNwordsAt, dict->nwords()},
                {fmt::kNlabelsAt, dict->nlabels()}};
  for (const auto& f : fields) {
    EXPECT_EQ(peek<int32_t>(bytes, f.at), f.value) << "offset " << f.at;
  }
  EXPECT_EQ(peek<double>(bytes, fmt::kArgTAt), a.t);
  EXPECT_EQ(peek<int64_t>(bytes, fmt::kNtokensAt), dict->ntokens());
  // The size of the prune map is -1 for a dictionary that was not pruned, which keeps it distinct
  // from a map with zero entries.
  EXPECT_EQ(peek<int64_t>(bytes, fmt::kPruneMapSizeAt), -1);
  // An entry starts with its word and a terminating NUL, hence the + 1. The int64_t count follows,
  // so its offset depends on the length of the word and has to come from entryCountOffset.
  EXPECT_EQ(bytes.substr(fmt::kEntriesAt, dict->getWord(0).size() + 1), dict->getWord(0) + '\0');
  EXPECT_EQ(peek<int64_t>(bytes, entryCountOffset(bytes, 0)), dict->getCounts(entry_type::word)[0]);

  // Behind the entries no offset is fixed, because words differ in length and the matrices in
  // size. Layout works out these positions from the engine that wrote the file.
  const Layout layout(engine);
  EXPECT_EQ(bytes[layout.inputFlag], modelformat::kDenseMatrix);
  EXPECT_EQ(peek<int64_t>(bytes, layout.inputRows), engine.getInputMatrix()->rows());
  EXPECT_EQ(peek<int64_t>(bytes, layout.inputCols), a.dim);
  EXPECT_EQ(peek<real>(bytes, layout.inputValues), engine.getInputMatrix()->data()[0]);
  EXPECT_EQ(bytes[layout.outputFlag], modelformat::kDenseMatrix);
  EXPECT_EQ(peek<int64_t>(bytes, layout.outputRows), dict->nlabels());
  EXPECT_EQ(peek<int64_t>(bytes, layout.outputCols), a.dim);
  // Equality with the file size shows that no byte follows the output matrix and that the computed
  // sizes of all parts add up.
  EXPECT_EQ(layout.end, bytes.size());
}

// The bytes are spelled out here instead of being taken from the constants, so a changed constant
// or byte order fails. Read as little-endian, they are the magic 0x2F4F16BA and the version 0x0C,
// which is 12.
TEST_F(ModelFileTest, FileStartsWithMagicAndVersion) {
  Velmora engine;
  const std::string bytes = readFile(trainAndSave(bigramArgs(), "m.bin", engine));
  const unsigned char expected[] = {0xBA, 0x16, 0x4F, 0x2F, 0x0C, 0x00, 0x00, 0x00};
  // Stops the test on a short file, since memcmp below would read past its end.
  ASSERT_GT(bytes.size(), sizeof(expected));
  EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof(expected)), 0);
  EXPECT_EQ(bytes.size(), Layout(engine).end);
  EXPECT_EQ(engine.modelFileSize(), static_cast<int64_t>(bytes.size()));

  std::ostringstream sign;
  engine.signModel(sign);
  // signModel writes the 8 signature bytes and nothing else, which lets assemble() use it as the
  // start of a file.
  EXPECT_EQ(sign.str(), bytes.substr(0, 8));
}

// Loads each saved file into a fresh engine and saves it again. Equal files alone would not show
// that the engine in memory is right, so matrices, arguments, dictionary and results are compared
// as well.
TEST_F(ModelFileTest, SaveAndLoadRoundTripByteForByte) {
  const struct {
    const char* name;
    Args args;
  } cases[] = {
      {"supervised", bigramArgs()},
      {"skipgram", unsupervisedArgs(plain, model_name::sg)},
      {"cbow-hs",
       [&] {
         // The lambda is called on the spot, which allows the loss to be changed inside the table
         // initializer.
         Args a = unsupervisedArgs(plain, model_name::cbow);
         a.loss = loss_name::hs;
         return a;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Velmora trained;
    const std::string first = trainAndSave(c.args, "first.bin", trained);
    Velmora loaded;
    loaded.loadModel(first);
    // A second name keeps the first file intact, so that the comparison really reads two files.
    const std::string second = dir.file("second.bin");
    loaded.saveModel(second);
    EXPECT_EQ(readFile(first), readFile(second));

    EXPECT_FALSE(loaded.isQuant());
    EXPECT_EQ(values(*loaded.getInputMatrix()), values(*trained.getInputMatrix()));
    EXPECT_EQ(values(*loaded.getOutputMatrix()), values(*trained.getOutputMatrix()));
    // Arguments and dictionary are compared through their serialized text, which covers each field
    // that save() and dump() write.
    std::ostringstream argsTrained;
    std::ostringstream argsLoaded;
    trained.getArgs().save(argsTrained);
    loaded.getArgs().save(argsLoaded);
    EXPECT_EQ(argsTrained.str(), argsLoaded.str());
    std::ostringstream dictTrained;
    std::ostringstream dictLoaded;
    trained.getDictionary()->dump(dictTrained);
    loaded.getDictionary()->dump(dictLoaded);
    EXPECT_EQ(dictTrained.str(), dictLoaded.str());
    // Labels can be predicted only by the supervised model; the word models are compared by
    // nearest neighbours instead. The 6 results guard against two empty lists that would compare
    // equal.
    if (c.args.model == model_name::sup) {
      const auto expected = predictAll(trained, separableCorpus(1));
      EXPECT_EQ(predictAll(loaded, separableCorpus(1)), expected);
      EXPECT_EQ(expected.size(), 6u);
    } else {
      EXPECT_EQ(loaded.getNN("king", 3), trained.getNN("king", 3));
    }
  }
}

// Loading from a stream has no path to report, so its messages speak of "The model stream" where
// the file form names the file.
TEST_F(ModelFileTest, StreamFormReadsAWholeModelFile) {
  Velmora trained;
  const std::string bytes = readFile(trainAndSave(bigramArgs(), "m.bin", trained));
  std::istringstream in(bytes);
  Velmora loaded;
  loaded.loadModel(in);
  EXPECT_EQ(predictAll(loaded, separableCorpus(1)), predictAll(trained, separableCorpus(1)));

  // A probe of another stream before changes nothing in how this one is read.
  std::istringstream probe(bytes);
  ASSERT_TRUE(loaded.checkModel(probe));
  // Both refusals come from different stages. The first 100 bytes still contain the signature, so
  // reading goes on and the message ends in a colon and a reason. Dropping the first 8 bytes
  // removes the signature, which gives the plain message.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } refusals[] = {
      {"truncated", bytes.substr(0, 100), "The model stream has wrong file format: "},
      {"no signature", bytes.substr(8), "The model stream has wrong file format!"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    std::istringstream damaged(r.bytes);
    try {
      loaded.loadModel(damaged);
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 can match only at the start of the text, so a result of 0 means
      // "begins with". The reason behind the prefix is left open.
      EXPECT_EQ(std::string(e.what()).rfind(r.message, 0), 0u) << e.what();
    }
    // The engine was loaded before the loop, so equal predictions show that a refused stream did
    // not replace or alter its model.
    EXPECT_EQ(predictAll(loaded, separableCorpus(1)), predictAll(trained, separableCorpus(1)));
  }
}

// Only the upper bound counts: 13 and the largest int32_t are refused, while 0 and -5 load.
// Version 11 is special, as a supervised model of that version comes back with maxn 0 although 3
// is stored.
TEST_F(ModelFileTest, VersionsUpToTwelveAreAccepted) {
  Args a = bigramArgs();
  // With character n-grams enabled, maxn is nonzero in the file, so its reset for version 11 can
  // be told from a value that was 0 anyway.
  a.minn = 2;
  a.maxn = 3;
  Velmora sup;
  const std::string supBytes = readFile(trainAndSave(a, "sup.bin", sup));
  Velmora sg;
  const std::string sgBytes =
      readFile(trainAndSave(unsupervisedArgs(plain, model_name::sg), "sg.bin", sg));
  const struct {
    int32_t version;
    bool accepted;
    int supMaxn;
  } cases[] = {{12, true, 3},
               {13, false, 0},
               {11, true, 0},
               {10, true, 3},
               {0, true, 3},
               {-5, true, 3},
               {std::numeric_limits<int32_t>::max(), false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::string bytes = supBytes;
    patch(bytes, fmt::kVersionAt, c.version);
    Velmora engine;
    if (!c.accepted) {
      // A version that is too high is rejected along with the signature, so the message ends in an
      // exclamation mark and gives no reason.
      EXPECT_EQ(loadError(engine, bytes), dir.file("damaged.bin") + " has wrong file format!");
      continue;
    }
    EXPECT_EQ(loadError(engine, bytes), "loaded");
    EXPECT_EQ(engine.getArgs().maxn, c.supMaxn);
    // Version 11 touches supervised models only.
    std::string unsupervised = sgBytes;
    patch(unsupervised, fmt::kVersionAt, c.version);
    EXPECT_EQ(loadError(engine, unsupervised), "loaded");
    // 4 is the value the unsupervised model was saved with, and it must come back for each
    // accepted version, 11 included.
    EXPECT_EQ(engine.getArgs().maxn, 4);
  }
}

TEST_F(ModelFileTest, NotAModelFile) {
  Velmora engine;
  const std::string path = dir.file("damaged.bin");
  // The inputs end at different points of the signature: no bytes, 3 of the 4 magic bytes, and the
  // whole magic with a single byte of the version. The last one is long enough but starts with
  // other bytes.
  for (const std::string& bytes :
       {std::string(), std::string("\xBA\x16\x4F", 3), std::string("\xBA\x16\x4F\x2F\x0C", 5),
        std::string("#!/bin/sh\necho hello\n")}) {
    EXPECT_EQ(loadError(engine, bytes), path + " has wrong file format!");
  }
  // A file that cannot be opened gets its own message, so a wrong path is not mistaken for a
  // damaged model.
  const std::string missing = dir.file("missing.bin");
  try {
    engine.loadModel(missing);
    ADD_FAILURE() << "loaded";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), missing + " cannot be opened for loading!");
  }
}

// The check for a trained model has to come before the target is opened. Otherwise a failed save
// would create an empty file or cut an existing one to nothing.
TEST_F(ModelFileTest, SavingAnUntrainedEngineLeavesNoFile) {
  Velmora engine;
  const std::string path = dir.file("untrained.bin");
  try {
    engine.saveModel(path);
    ADD_FAILURE() << "saved";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Model never trained");
  }
  // SetUp wrote two files, so a third entry would be a target or temporary file created by the
  // failed save.
  EXPECT_TRUE(dir.entries().size() == 2u) << "only the two corpora remain";
  // An existing file is not touched.
  writeFile(path, "previous");
  EXPECT_THROW(engine.saveModel(path), std::runtime_error);
  EXPECT_EQ(readFile(path), "previous");
  EXPECT_THROW(engine.saveVectors(path), std::runtime_error);
  EXPECT_EQ(readFile(path), "previous");
  EXPECT_THROW(engine.modelFileSize(), std::runtime_error);
}

// Saving can fail at two stages with different types: std::invalid_argument if the target cannot
// be opened, std::runtime_error if the finished data cannot be put in place. Neither type derives
// from the other, so each handler accepts just its own stage.
TEST_F(ModelFileTest, UnwritablePathsAreReported) {
  Velmora engine;
  engine.train(bigramArgs());
  const std::string nowhere = dir.file("no/such/dir/m.bin");
  try {
    engine.saveModel(nowhere);
    ADD_FAILURE() << "saved";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), nowhere + " cannot be opened for saving!");
  }
  // Both members have the same signature, so a list of member pointers runs them through one body.
  // Their message says "saving vectors", unlike the one of saveModel.
  for (auto save : {&Velmora::saveVectors, &Velmora::saveOutput}) {
    try {
      (engine.*save)(nowhere);
      ADD_FAILURE() << "saved";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), nowhere + " cannot be opened for saving vectors!");
    }
  }

  // A directory in the way: nothing can be renamed onto it, and nothing is left behind.
  const std::string blocked = dir.file("blocked");
  // Creating a child as well makes the directory non-empty, so it cannot be replaced, and its
  // survival can be checked at the end.
  std::filesystem::create_directories(blocked + "/inside");
  // Taken after the directory exists and before the save, so that any difference comes from the
  // save alone.
  const auto before = dir.entries();
  try {
    engine.saveModel(blocked);
    ADD_FAILURE() << "saved";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(blocked + " could not be written", 0), 0u) << e.what();
  }
  EXPECT_EQ(dir.entries(), before);
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inside"));
}

// Files may grow to `bytes` only while this lives; writing beyond fails instead of raising
// SIGXFSZ.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, not for one file, so an object of this class should
  // live just as long as the save under test.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    // By default SIGXFSZ ends the process. Ignoring it before the limit is lowered makes an
    // oversized write fail with an error that the save can report.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    // Only the soft limit changes. An unprivileged process may raise it again up to the hard
    // limit, but could not restore a hard limit it had lowered.
    limited.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    // The limit is lifted before the handler returns, so there is no moment at which the limit is
    // in force and the signal could end the process.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  // Tells whether setrlimit succeeded. Without this check a save that was never limited would look
  // like a save that ignored a write error.
  bool active() const { return active_; }

 private:
  rlimit previous_;
  // Has the type that std::signal returns, so the earlier handler can be handed back unchanged.
  void (*previousHandler_)(int);
  bool active_;
};

TEST_F(ModelFileTest, FailedWritesKeepThePreviousFile) {
  Velmora engine;
  engine.train(bigramArgs());
  // Each limit has to be smaller than the file that its save writes. The model holds 1000 bucket
  // rows of 10 values and passes 4096 bytes easily, while the output file has only 2 rows of text
  // and needs a limit as low as 64.
  const struct {
    const char* name;
    void (Velmora::*save)(const std::string&);
    rlim_t limit;
  } cases[] = {{"model", &Velmora::saveModel, 4096},
               {"vectors", &Velmora::saveVectors, 256},
               {"output", &Velmora::saveOutput, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".out");
    writeFile(path, "the previous version");
    // A new file under the common umask 022 would get mode 0644. With 0640, the check at the end
    // can tell kept permissions from default ones.
    chmod(path.c_str(), 0640);
    const auto before = dir.entries();
    std::string error;
    {
      // The block ends the limit before the checks and the second save, which needs to write the
      // whole file.
      FileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.active());
      try {
        (engine.*c.save)(path);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    }
    // If nothing was thrown, error is empty and the search yields npos, so a save that wrongly
    // succeeds fails here too.
    EXPECT_EQ(error.rfind(path + " could not be written", 0), 0u) << error;
    EXPECT_EQ(readFile(path), "the previous version");
    EXPECT_EQ(dir.entries(), before) << "no temporary file is left";

    // Without the limit the same save replaces the file and keeps its permissions.
    (engine.*c.save)(path);
    EXPECT_NE(readFile(path), "the previous version");
    struct stat info;
    // info is filled only if stat succeeds, so the test must stop here on failure before the mode
    // is read.
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // st_mode also carries the file type; the mask leaves the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
  }
}

// The output flag alone does not make the output matrix quantized. If the input matrix is dense,
// the rows after the flag are read as dense, while qout still records what the file said.
TEST_F(ModelFileTest, QflagOnADenseModelStillMeansDenseOutput) {
  Velmora trained;
  std::string bytes = readFile(trainAndSave(bigramArgs(), "m.bin", trained));
  const Layout layout(trained);
  // Makes sure that the byte about to be changed is the flag with its dense value, and not some
  // other byte at a wrong offset.
  ASSERT_EQ(bytes[layout.outputFlag], 0);
  bytes[layout.outputFlag] = 1;
  Velmora loaded;
  ASSERT_EQ(loadError(loaded, bytes), "loaded");
  EXPECT_TRUE(loaded.getArgs().qout);
  EXPECT_FALSE(loaded.isQuant());
  EXPECT_EQ(values(*loaded.getOutputMatrix()), values(*trained.getOutputMatrix()));
}

// Assembles a model file from an engine's arguments and dictionary with the given matrices.
std::string assemble(Velmora& engine, const Dictionary& dict, bool quantInput, const Matrix& input,
                     bool qout, const Matrix& output) {
  // The parts must be written in the order in which loading reads them: signature, arguments,
  // dictionary, then a flag byte before each matrix. Flags and matrices are separate parameters
  // and are not compared, so a caller can also build a file that does not match itself. The
  // dictionary is passed separately so that a pruned copy can replace the engine's own.
  std::ostringstream out;
  engine.signModel(out);
  engine.getArgs().save(out);
  dict.save(out);
  out.put(quantInput ? 1 : 0);
  input.save(out);
  out.put(qout ? 1 : 0);
  output.save(out);
  return out.str();
}

// Copies the first `rows` rows into a new matrix. The values lie row after row in one block, so
// one copy of rows * cols values does it; `rows` must not exceed the rows of the source.
DenseMatrix copyRows(const DenseMatrix& m, int64_t rows) {
  DenseMatrix copy(rows, m.cols());
  std::copy(m.data(), m.data() + rows * m.cols(), copy.data());
  return copy;
}

// Runs a model with quantized input and dense output through loading, predicting and saving, then
// checks that the quantized state goes away when a dense model is loaded into the same engine.
TEST_F(ModelFileTest, QuantizedInputMatrix) {
  Velmora trained;
  trained.train(bigramArgs());
  const auto input = trained.getInputMatrix();
  const QuantMatrix quantized(copyRows(*input, input->rows()), 2, false);
  // The input flag is set and the output flag is not, which matches the matrices passed and the
  // state that a later save has to reproduce.
  const std::string bytes = assemble(trained, *trained.getDictionary(), true, quantized, false,
                                     *trained.getOutputMatrix());
  Velmora loaded;
  ASSERT_EQ(loadError(loaded, bytes), "loaded");
  EXPECT_TRUE(loaded.isQuant());
  try {
    // The engine has no dense rows to hand out, so the accessor throws. Code that needs the input
    // matrix should ask isQuant() first.
    loaded.getInputMatrix();
    ADD_FAILURE() << "exported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Can't export quantized matrix");
  }
  EXPECT_EQ(values(*loaded.getOutputMatrix()), values(*trained.getOutputMatrix()));
  EXPECT_EQ(predictAll(loaded, separableCorpus(1)).size(), 6u);

  // Output rows of a quantized model cannot be written, and no file is left.
  const std::string outputFile = dir.file("q.output");
  try {
    loaded.saveOutput(outputFile);
    ADD_FAILURE() << "saved";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Option -saveOutput is not supported for quantized models.");
  }
  EXPECT_FALSE(fileExists(outputFile));
  // Word vectors go through the matrix interface and work.
  loaded.saveVectors(dir.file("q.vec"));
  EXPECT_TRUE(fileExists(dir.file("q.vec")));

  // A saved quantized model reads back the same.
  loaded.saveModel(dir.file("q.bin"));
  // The file was assembled by hand, so equality also shows that saveModel writes the parts in the
  // same order and with the same flags.
  EXPECT_EQ(readFile(dir.file("q.bin")), bytes);

  // A dense model loaded afterwards is dense again.
  loaded.loadModel(trainAndSave(bigramArgs(), "dense.bin", trained));
  EXPECT_FALSE(loaded.isQuant());
  EXPECT_NO_THROW(loaded.getInputMatrix());

  // A code count that disagrees with the shape.
  std::string damaged = bytes;
  // This layout describes a dense model, yet inputFlag is valid here because it precedes the
  // matrices and both files share arguments and dictionary. The offsets behind it would not fit
  // the quantized file.
  const Layout layout(trained);
  patch(damaged, layout.inputFlag + fmt::kMatrixFlagSize + fmt::kQuantizedCodeSizeAt, int32_t{7});
  EXPECT_EQ(
      loadError(loaded, damaged).rfind(dir.file("damaged.bin") + " has wrong file format: ", 0),
      0u);
  // The engine held the dense model before this load, so it would report true if the refused file
  // had been partly applied.
  EXPECT_FALSE(loaded.isQuant());
}

// A pruned dictionary keeps only some of the buckets, so the number of input rows must match the
// kept ones. It is accepted together with a quantized input matrix and refused with a dense one.
TEST_F(ModelFileTest, PrunedDictionaries) {
  Velmora trained;
  trained.train(bigramArgs());
  std::ostringstream saved;
  trained.getDictionary()->save(saved);
  auto args = std::make_shared<Args>(trained.getArgs());
  std::istringstream in(saved.str());
  // The dictionary is rebuilt from its saved bytes, so pruning changes this copy and leaves the
  // one in the trained engine whole.
  Dictionary pruned(args, in);
  const int32_t nwords = pruned.nwords();
  // Rows below nwords belong to words and the rows from nwords on to buckets. Since all words and
  // the first 291 buckets are kept, the leading nwords + 291 rows of the trained matrix are just
  // the kept ones, and copyRows can cut them out without reordering.
  std::vector<int32_t> keep;
  for (int32_t i = 0; i < nwords; i++) keep.push_back(i);
  for (int32_t b = 0; b < 291; b++) keep.push_back(nwords + b);
  pruned.prune(keep);
  ASSERT_TRUE(pruned.isPruned());

  const auto input = trained.getInputMatrix();
  const DenseMatrix denseRows = copyRows(*input, nwords + 291);
  Velmora loaded;
  const std::string dense =
      assemble(trained, pruned, false, denseRows, false, *trained.getOutputMatrix());
  const std::string message = loadError(loaded, dense);
  EXPECT_EQ(message.rfind("Invalid model file.\n", 0), 0u) << message;
  // The refusal spans several lines and does not name the file; counting line breaks checks its
  // shape without repeating the wording.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 3);

  const QuantMatrix fitting(copyRows(*input, nwords + 291), 2, false);
  EXPECT_EQ(loadError(loaded,
                      assemble(trained, pruned, true, fitting, false, *trained.getOutputMatrix())),
            "loaded");
  EXPECT_TRUE(loaded.isQuant());
  EXPECT_EQ(predictAll(loaded, separableCorpus(1)).size(), 6u);

  // One row short: the last kept bucket would be read past the end.
  const QuantMatrix tooSmall(copyRows(*input, nwords + 290), 2, false);
  EXPECT_NE(loadError(loaded,
                      assemble(trained, pruned, true, tooSmall, false, *trained.getOutputMatrix()))
                .find("has wrong file format: the input matrix has"),
            std::string::npos);
}

// One engine takes all the cuts in turn. A load that changed anything before failing would show up
// in the predictions after that cut or a later one.
TEST_F(ModelFileTest, TruncatedFilesAreRefusedAndTheEngineKeepsItsModel) {
  Velmora engine;
  const std::string good = readFile(trainAndSave(bigramArgs(), "m.bin", engine));
  const auto expected = predictAll(engine, separableCorpus(1));
  const Layout layout(engine);
  // Cuts at the end of each fixed part, inside fields and at the start of each matrix.
  std::vector<size_t> lengths = {fmt::kArgsAt,           fmt::kArgWsAt,       fmt::kArgBucketAt,
                                 fmt::kDictionaryAt - 1, fmt::kDictionaryAt,  fmt::kNwordsAt + 2,
                                 fmt::kNtokensAt + 4,    fmt::kEntriesAt - 1, fmt::kEntriesAt,
                                 fmt::kEntriesAt + 1,    layout.inputFlag,    layout.inputRows,
                                 layout.inputCols,       layout.inputValues,  layout.outputFlag - 1,
                                 layout.outputFlag,      layout.outputRows,   layout.end - 1};
  // Starting at 9 leaves the 8 signature bytes whole, so each cut gives a message with a reason.
  // The step of 997 is odd, so successive cuts fall at different alignments within the 4-byte and
  // 8-byte fields.
  for (size_t n = 9; n < good.size(); n += 997) lengths.push_back(n);
  const std::string prefix = dir.file("damaged.bin") + " has wrong file format: ";
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    // The cut file is otherwise intact, so the refusal can only come from the missing end.
    const std::string message = loadError(engine, good.substr(0, n));
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_EQ(predictAll(engine, separableCorpus(1)), expected);
  }
}

// Each case damages a copy of a valid file so that one particular check has to refuse it. Checks
// run in a fixed sequence, so a case must keep everything else plausible, or an earlier check
// would answer with another message.
TEST_F(ModelFileTest, InconsistentFilesAreRefused) {
  Velmora engine;
  const std::string good = readFile(trainAndSave(bigramArgs(), "m.bin", engine));
  Velmora hsEngine;
  Args hsArgs = bigramArgs();
  hsArgs.loss = loss_name::hs;
  const std::string hs = readFile(trainAndSave(hsArgs, "hs.bin", hsEngine));
  const Layout layout(engine);
  const int32_t nwords = engine.getDictionary()->nwords();
  const int64_t inputRows = peek<int64_t>(good, layout.inputRows);
  // One row per word and one per bucket. The cases below with 1001 buckets, one row fewer and one
  // row more each break this sum by one.
  ASSERT_EQ(inputRows, nwords + 1000);
  // Entries are stored with the words first, so index nwords is the first label. The hierarchical
  // softmax file is used because its tree is built from the label counts.
  const size_t firstLabelCount = entryCountOffset(hs, nwords);
  // Confirms the offset before it is damaged. The tree cases replace 24 by 0, by 1, which puts the
  // first label below the next one in a descending list, and by 2 to the power of 62, where adding
  // two such counts would overflow int64_t.
  ASSERT_EQ(peek<int64_t>(hs, firstLabelCount), 24);

  const struct {
    const char* name;
    // Points to one of the two valid files. The loop copies it, so damage does not carry over to
    // the next case.
    const std::string* base;
    std::function<void(std::string&)> damage;
    // Looked for anywhere in the message, so it may stop before parts that vary, such as row
    // counts.
    const char* expected;
  } cases[] = {
      {"dim 0", &good, [](std::string& b) { patch(b, fmt::kArgDimAt, int32_t{0}); },
       "has wrong file format: dimension 0 is below 1"},
      {"dim above the maximum", &good,
       [](std::string& b) { patch(b, fmt::kArgDimAt, std::numeric_limits<int32_t>::max()); },
       "has wrong file format: dimension 2147483647 is above 65536, the largest supported"},
      {"negatives beyond the bound", &good,
       [](std::string& b) { patch(b, fmt::kArgNegAt, std::numeric_limits<int32_t>::max()); },
       "has wrong file format: 2147483647 negatives per update (from 0 to 1000 are supported)"},
      {"dim differs", &good, [](std::string& b) { patch(b, fmt::kArgDimAt, int32_t{11}); },
       "has wrong file format: the input matrix has 10 columns but the dimension is 11"},
      {"model kind", &good, [](std::string& b) { patch(b, fmt::kArgModelAt, int32_t{9}); },
       "has wrong file format: unknown model kind 9"},
      {"bucket 0", &good, [](std::string& b) { patch(b, fmt::kArgBucketAt, int32_t{0}); },
       "has wrong file format: n-grams are enabled but there are no buckets"},
      {"bucket negative", &good, [](std::string& b) { patch(b, fmt::kArgBucketAt, int32_t{-4}); },
       "has wrong file format: negative bucket count"},
      {"huge bucket", &good,
       [](std::string& b) { patch(b, fmt::kArgBucketAt, std::numeric_limits<int32_t>::max()); },
       "has wrong file format: too many words and buckets"},
      {"more buckets than rows", &good, [](std::string& b) { patch(b, fmt::kArgBucketAt, 1001); },
       "has wrong file format: the input matrix has"},
      {"no entries", &good,
       [](std::string& b) {
         // All three counters are cleared together. If only one were 0, they would contradict each
         // other and the file would be refused as corrupt before the test for an empty dictionary.
         patch(b, fmt::kNentriesAt, int32_t{0});
         patch(b, fmt::kNwordsAt, int32_t{0});
         patch(b, fmt::kNlabelsAt, int32_t{0});
       },
       "has wrong file format: the dictionary has no entries"},
      {"counts disagree", &good, [](std::string& b) { patch(b, fmt::kNwordsAt, int32_t{3}); },
       "has wrong file format: corrupt dictionary in model file"},
      {"negative entries", &good, [](std::string& b) { patch(b, fmt::kNentriesAt, int32_t{-16}); },
       "has wrong file format: corrupt dictionary in model file"},
      {"label among words", &good,
       [&](std::string& b) { b[entryCountOffset(b, 0) + sizeof(int64_t)] = 1; },
       "has wrong file format: corrupt dictionary in model file"},
      {"input rows negative", &good,
       [&](std::string& b) { patch(b, layout.inputRows, int64_t{-1}); },
       "has wrong file format: input matrix: invalid matrix dimensions"},
      {"input rows beyond the file", &good,
       [&](std::string& b) { patch(b, layout.inputRows, int64_t{1} << 40); },
       "has wrong file format: input matrix: dense matrix section is truncated"},
      {"input rows short", &good,
       [&](std::string& b) { patch(b, layout.inputRows, inputRows - 1); },
       "has wrong file format: the input matrix has"},
      {"input rows beyond the features", &good,
       [&](std::string& b) {
         // The extra row is really added, 10 zero values in front of the output flag. Changing
         // just the count would shift the reading of the output part and hide the check for
         // surplus rows.
         patch(b, layout.inputRows, inputRows + 1);
         b.insert(layout.outputFlag, 10 * sizeof(real), '\0');
       },
       "has wrong file format: the input matrix has"},
      {"output rows beyond the targets", &good,
       [&](std::string& b) {
         // The output matrix ends the file, so the third row can be appended there. Without it the
         // section would count as truncated.
         patch(b, layout.outputRows, int64_t{3});
         b.insert(b.size(), 10 * sizeof(real), '\0');
       },
       "has wrong file format: the output matrix has 3 rows for 2 targets"},
      {"quantized flag on dense rows", &good, [&](std::string& b) { b[layout.inputFlag] = 1; },
       "has wrong file format: input matrix: "},
      {"output rows short", &good, [&](std::string& b) { patch(b, layout.outputRows, int64_t{1}); },
       "has wrong file format: the output matrix has 1 rows for 2 targets"},
      {"output columns", &good,
       [&](std::string& b) {
         // 4 rows of 5 hold 20 values, as many as 2 rows of 10. The section therefore has the
         // right length and only the comparison with the dimension can notice the change.
         patch(b, layout.outputRows, int64_t{4});
         patch(b, layout.outputCols, int64_t{5});
       },
       "has wrong file format: the output matrix has 5 columns but the dimension is 10"},
      {"output rows huge", &good,
       [&](std::string& b) { patch(b, layout.outputRows, int64_t{1} << 40); },
       "has wrong file format: output matrix: dense matrix section is truncated"},
      {"NaN input weight", &good,
       [&](std::string& b) {
         // Value 3 * 10 + 7 = 37 lies in row 3, column 7, and the message has to name that row.
         patch(b, layout.inputValues + (3 * 10 + 7) * sizeof(real),
               std::numeric_limits<real>::quiet_NaN());
       },
       "has wrong file format: input matrix: row 3 holds a weight that is not a finite number"},
      {"infinite output weight", &good,
       [&](std::string& b) {
         // With 10 columns, value 12 is column 2 of row 1.
         patch(b, layout.outputValues + 12 * sizeof(real), std::numeric_limits<real>::infinity());
       },
       "has wrong file format: output matrix: row 1 holds a weight that is not a finite number"},
      {"tree count 0", &hs, [&](std::string& b) { patch(b, firstLabelCount, int64_t{0}); },
       "has wrong file format: target counts unfit for a hierarchical softmax tree"},
      {"tree counts unsorted", &hs, [&](std::string& b) { patch(b, firstLabelCount, int64_t{1}); },
       "has wrong file format: target counts unfit for a hierarchical softmax tree"},
      {"tree count huge", &hs, [&](std::string& b) { patch(b, firstLabelCount, int64_t{1} << 62); },
       "has wrong file format: target counts unfit for a hierarchical softmax tree"},
  };
  // Computed once before any damaged file is loaded, so each later comparison refers to the
  // original model.
  const auto expected = predictAll(engine, separableCorpus(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = *c.base;
    c.damage(bytes);
    const std::string message = loadError(engine, bytes);
    EXPECT_EQ(message.rfind(dir.file("damaged.bin") + " ", 0), 0u) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_EQ(predictAll(engine, separableCorpus(1)), expected);
  }

  std::string unknownLoss = good;
  // An unknown loss is refused while the arguments are read, with another exception type and
  // without the file name. The prefix comes from loadError.
  patch(unknownLoss, fmt::kArgLossAt, int32_t{9});
  EXPECT_EQ(loadError(engine, unknownLoss), "other exception: Unknown loss");
  EXPECT_EQ(predictAll(engine, separableCorpus(1)), expected);
}

// ---------------------------------------------------------------------------------------------
// Text vector files and pretrained vectors

class VectorFileTest : public ModelFileTest {};

// The corpus has the words a and b, and the end of line adds </s>, so the file holds 3 words of
// dimension 2.
TEST_F(VectorFileTest, WordVectorFileFormat) {
  const std::string corpus = dir.file("ab.txt");
  writeFile(corpus, "a b a b b a\n");
  Args a = unsupervisedArgs(corpus, model_name::sg);
  a.dim = 2;
  // Without character n-grams and buckets the input matrix has word rows only.
  a.maxn = 0;
  a.bucket = 0;
  Velmora engine;
  engine.train(a);
  const std::string path = dir.file("ab.vec");
  engine.saveVectors(path);
  const std::string text = readFile(path);
  // The header gives words and dimension. Each value is followed by a space, the last one on a
  // line too, so there is a blank before each line break.
  const std::regex format("3 2\n((a|b|</s>) -?[0-9.]+(e-?[0-9]+)? -?[0-9.]+(e-?[0-9]+)? \n){3}");
  EXPECT_TRUE(std::regex_match(text, format)) << text;

  // Each line holds the word's vector with five significant digits.
  std::istringstream in(text);
  int64_t n = 0;
  int64_t d = 0;
  in >> n >> d;
  for (int i = 0; i < n; i++) {
    std::string word;
    double x = 0;
    double y = 0;
    in >> word >> x >> y;
    Vector vec(2);
    engine.getWordVector(vec, word);
    // Rounding to five significant digits changes a value by at most 5e-5 of its size, which lies
    // within 1e-4. The added 1e-9 covers values at or near zero.
    EXPECT_NEAR(x, vec[0], std::abs(vec[0]) * 1e-4 + 1e-9) << word;
    EXPECT_NEAR(y, vec[1], std::abs(vec[1]) * 1e-4 + 1e-9) << word;
    EXPECT_EQ(engine.getDictionary()->getWord(i), word);
  }
}

// The same call names rows by labels for a supervised model and by words for a word model, since
// these are what each of them predicts.
TEST_F(VectorFileTest, OutputRowsAreNamedByTheirTargets) {
  Velmora engine;
  engine.train(bigramArgs());
  const std::string path = dir.file("m.output");
  engine.saveOutput(path);
  std::istringstream in(readFile(path));
  int64_t n = 0;
  int64_t d = 0;
  in >> n >> d;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(d, 10);
  const auto output = engine.getOutputMatrix();
  for (int32_t i = 0; i < n; i++) {
    std::string label;
    in >> label;
    EXPECT_EQ(label, engine.getDictionary()->getLabel(i));
    EXPECT_EQ(label.rfind("__label__", 0), 0u);
    for (int64_t j = 0; j < d; j++) {
      double value = 0;
      in >> value;
      EXPECT_NEAR(value, output->at(i, j), std::abs(output->at(i, j)) * 1e-4 + 1e-9);
    }
  }
  std::string rest;
  // Nothing may follow the last value; a further token would mean a surplus row or column.
  EXPECT_FALSE(in >> rest);

  Velmora sg;
  sg.train(unsupervisedArgs(plain, model_name::sg));
  sg.saveOutput(path);
  std::istringstream words(readFile(path));
  words >> n;
  EXPECT_EQ(n, sg.getDictionary()->nwords());
}

// The file brings one word of the corpus twice, one word the corpus lacks, and leaves out the
// corpus word "cloud", so each way a row can be initialized is covered.
TEST_F(VectorFileTest, PretrainedVectorsSeedTheMatrixAndJoinTheVocabulary) {
  const std::string pretrained = dir.file("pre.vec");
  writeFile(pretrained,
            "3 10\n"
            "apple 1 2 3 4 5 6 7 8 9 10 \n"
            "zebra 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 -0.5 \n"
            "apple 9 9 9 9 9 9 9 9 9 9\n");
  Args a = supervisedArgs(labelled);
  a.pretrainedVectors = pretrained;
  // Zero epochs mean no updates, so the matrix still holds its initial values and they can be
  // compared exactly.
  a.epoch = 0;
  Velmora engine;
  engine.train(a);
  const auto dict = engine.getDictionary();
  const auto input = engine.getInputMatrix();
  // Serves as the baseline: same corpus and arguments without vectors. Only zebra is new, so
  // nwords grows by 1. Each of the 3 rows counts as a token, the repeated apple included, so
  // ntokens grows by 3.
  Velmora plainRun;
  Args b = supervisedArgs(labelled);
  b.epoch = 0;
  plainRun.train(b);
  EXPECT_EQ(dict->nwords(), plainRun.getDictionary()->nwords() + 1);
  EXPECT_EQ(dict->ntokens(), plainRun.getDictionary()->ntokens() + 3);

  const int32_t zebra = engine.getWordId("zebra");
  ASSERT_GE(zebra, 0);
  EXPECT_EQ(input->at(zebra, 0), 0.5f);
  EXPECT_EQ(input->at(zebra, 9), -0.5f);
  // A word listed twice ends with its last row.
  const int32_t apple = engine.getWordId("apple");
  for (int j = 0; j < 10; j++) EXPECT_EQ(input->at(apple, j), 9.0f);
  // A training word without a pretrained vector starts from random values.
  const int32_t cloud = engine.getWordId("cloud");
  bool nonZero = false;
  for (int j = 0; j < 10; j++) {
    EXPECT_LE(std::abs(input->at(cloud, j)), 0.1f);
    // The bound above would also accept a row of zeros, so at least one value has to differ from
    // 0.
    nonZero = nonZero || input->at(cloud, j) != 0.0f;
  }
  EXPECT_TRUE(nonZero);
}

TEST_F(VectorFileTest, SavedVectorsReadBackAsPretrainedVectors) {
  Args a = unsupervisedArgs(plain, model_name::sg);
  // Without n-grams a word's vector is its own input row, so the saved values can be compared with
  // the matrix directly.
  a.maxn = 0;
  a.bucket = 0;
  Velmora first;
  first.train(a);
  const std::string path = dir.file("first.vec");
  first.saveVectors(path);
  a.pretrainedVectors = path;
  a.epoch = 0;
  Velmora second;
  second.train(a);
  const auto dict = first.getDictionary();
  for (int32_t i = 0; i < dict->nwords(); i++) {
    // Rows are matched by word, not by index, because pretrained words are added to the counts and
    // the second vocabulary may be ordered differently.
    const int32_t id = second.getWordId(dict->getWord(i));
    ASSERT_GE(id, 0);
    for (int j = 0; j < a.dim; j++) {
      const real original = first.getInputMatrix()->at(i, j);
      EXPECT_NEAR(second.getInputMatrix()->at(id, j), original, std::abs(original) * 1e-4);
    }
  }
}

TEST_F(VectorFileTest, MalformedPretrainedFilesAreRefused) {
  const struct {
    const char* name;
    const char* content;
    const char* expected;  // after the file name; empty for the dimension message
  } cases[] = {
      {"dimension", "3 50\nx 1\n", nullptr},
      {"empty", "", " has wrong file format: the first line must hold"},
      {"no dimension", "3\n", " has wrong file format: the first line must hold"},
      {"negative count", "-2 10\n", " has wrong file format: negative number of vectors"},
      {"ends early", "2 10\nalpha 1 2 3 4 5 6 7 8 9 10\n",
       " has wrong file format: the file ends before vector 2 of 2"},
      {"short vector", "1 10\nalpha 1 2 3\n",
       " has wrong file format: value 4 of vector 1 (alpha) is missing or not a number"},
      {"not a number", "1 10\nalpha 1 2 x 4 5 6 7 8 9 10\n",
       " has wrong file format: value 3 of vector 1 (alpha) is missing or not a number"},
      // Words no vocabulary can hold: the model saved after training would not read back.
      {"NUL in a word", "2 10\n\na 1 2 3 4 5 6 7 8 9 10\nki\x01ng 1 2 3 4 5 6 7 8 9 10\n",
       " has wrong file format: line 4 holds a word with a NUL byte after \"ki\""},
      {"long word", "1 10\nlong 1 2 3 4 5 6 7 8 9 10\n",
       " has wrong file format: line 2 holds a word of 5000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.vec");
    std::string content = c.content;
    // A NUL cannot stand in a C string literal: \x01 stands for it.
    std::replace(content.begin(), content.end(), '\x01', '\0');
    // The placeholder is expanded here, which keeps a word of 5000 bytes out of the table.
    const size_t longWord = content.find("long");
    if (longWord != std::string::npos) content.replace(longWord, 4, std::string(5000, 'w'));
    writeFile(path, content);
    Args a = supervisedArgs(labelled);
    a.pretrainedVectors = path;
    // Matches the 10 in the other headers, so only the case with 50 can fail on the dimension.
    a.dim = 10;
    Velmora engine;
    try {
      engine.train(a);
      ADD_FAILURE() << "trained";
    } catch (const std::invalid_argument& e) {
      // This message does not start with the file name, so it is compared as a whole.
      if (c.expected == nullptr) {
        EXPECT_STREQ(e.what(),
                     "Dimension of pretrained vectors (50) does not match dimension (10)!");
      } else {
        EXPECT_EQ(std::string(e.what()).rfind(path + c.expected, 0), 0u) << e.what();
      }
    }
  }
  Args a = supervisedArgs(labelled);
  a.pretrainedVectors = dir.file("missing.vec");
  Velmora engine;
  // A mark before the header is skipped.
  writeFile(dir.file("marked.vec"),
            "\xEF\xBB\xBF"
            "1 10\nzebra 1 2 3 4 5 6 7 8 9 10\n");
  Args marked = supervisedArgs(labelled);
  marked.pretrainedVectors = dir.file("marked.vec");
  marked.dim = 10;
  marked.epoch = 0;
  engine.train(marked);
  EXPECT_GE(engine.getWordId("zebra"), 0);
  try {
    // The engine has just trained successfully, so this refusal comes from the missing file alone.
    engine.train(a);
    ADD_FAILURE() << "trained";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), a.pretrainedVectors + " cannot be opened for loading!");
  }
}

// ---------------------------------------------------------------------------------------------
// The training command

class TrainCommandTest : public ModelFileTest {
 protected:
  // Runs one command vector on a cleared console.
  int run(std::vector<std::string> words) {
    // After a run the console holds only what this command printed. Exceptions pass through to the
    // caller, who can still read the text printed before the failure.
    test::clearConsole();
    return test::runCommand(std::move(words));
  }
};

TEST_F(TrainCommandTest, WritesTheModelAndVectorFiles) {
  const struct {
    const char* command;
    const std::string* input;
    const char* epoch;
  } cases[] = {{"supervised", &labelled, "20"}, {"skipgram", &plain, "2"}, {"cbow", &plain, "2"}};
  for (const auto& c : cases) {
    // Both runs of a command differ in the option alone, which ties the presence of the .output
    // file to it.
    for (bool saveOutput : {false, true}) {
      SCOPED_TRACE(std::string(c.command) + (saveOutput ? " -saveOutput" : ""));
      // Each run has its own base name, so files from an earlier run cannot satisfy the checks of
      // a later one.
      const std::string out = dir.file(std::string(c.command) + (saveOutput ? "-o" : ""));
      std::vector<std::string> words = {"velmora", c.command,   "-input",  *c.input, "-output",
                                        out,       "-dim",      "10",      "-epoch", c.epoch,
                                        "-bucket", "1000",      "-thread", "2",      "-verbose",
                                        "0",       "-minCount", "1"};
      if (saveOutput) words.push_back("-saveOutput");
      EXPECT_EQ(run(words), test::kReturned);
      EXPECT_EQ(test::consoleText(), "");
      EXPECT_TRUE(fileExists(out + ".bin"));
      EXPECT_TRUE(fileExists(out + ".vec"));
      EXPECT_EQ(fileExists(out + ".output"), saveOutput);
      Velmora loaded;
      loaded.loadModel(out + ".bin");
      // The vector file begins with the word count and the dimension given by -dim; the count is
      // taken from the model saved by the same run.
      EXPECT_EQ(readFile(out + ".vec")
                    .rfind(std::to_string(loaded.getDictionary()->nwords()) + " 10\n", 0),
                0u);
    }
  }
  Velmora classifier;
  classifier.loadModel(dir.file("supervised.bin"));
  // Uses the model that the loop left behind. The indexes pick the first line, "apple banana", and
  // the first prediction for it.
  EXPECT_EQ(predictAll(classifier, "apple banana\ncloud rain\n")[0][0].second, "__label__fruit");
}

TEST_F(TrainCommandTest, UnwritableModelPathFailsBeforeTraining) {
  const std::string out = dir.file("no/such/dir/m");
  try {
    run({"velmora", "supervised", "-input", labelled, "-output", out});
    ADD_FAILURE() << "trained";
  } catch (const std::invalid_argument& e) {
    // The text ends in a full stop, whereas saveModel ends its own message with an exclamation
    // mark, so this is the command's check made ahead of training.
    EXPECT_EQ(e.what(), out + ".bin cannot be opened for saving.");
  }
  // This run is not silenced with -verbose 0, so reading the dictionary would have printed
  // something. An empty console shows that the command stopped before that.
  EXPECT_EQ(test::consoleText(), "");
}

// The command checks that the model path is writable before it trains, and that check must neither
// leave an empty file behind nor touch an existing one.
TEST_F(TrainCommandTest, FailedTrainingKeepsAnExistingModelAndCreatesNone) {
  const std::string out = dir.file("m");
  const std::string missing = dir.file("missing.txt");
  EXPECT_THROW(run({"velmora", "supervised", "-input", missing, "-output", out}),
               std::invalid_argument);
  EXPECT_FALSE(fileExists(out + ".bin"));

  writeFile(out + ".bin", "an older model");
  EXPECT_THROW(run({"velmora", "supervised", "-input", missing, "-output", out}),
               std::invalid_argument);
  EXPECT_EQ(readFile(out + ".bin"), "an older model");

  // A diverging run fails too, after training, with the old file intact.
  try {
    // A learning rate of 1e30 drives the weights out of range, so the run ends in an error instead
    // of a model.
    run({"velmora", "supervised", "-input", labelled, "-output", out, "-lr", "1e30", "-epoch",
         "100000", "-verbose", "0"});
    ADD_FAILURE() << "trained";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Encountered NaN.");
  }
  EXPECT_EQ(readFile(out + ".bin"), "an older model");
  // The vectors are not written either, so no .vec file appears beside the older model.
  EXPECT_FALSE(fileExists(out + ".vec"));
}

TEST_F(TrainCommandTest, InterruptedTrainingWritesNoModel) {
  const std::string out = dir.file("m");
  // The dictionary of this small file is read without a poll; the monitor of the endless run
  // sees the pending interrupt.
  test::setInterrupt(true);
  // The interrupt is already pending when the command starts, since a million epochs would
  // otherwise keep the test busy. The low learning rate helps the weights stay finite, so that the
  // interrupt ends the run and not a NaN.
  EXPECT_THROW(run({"velmora", "supervised", "-input", labelled, "-output", out, "-epoch",
                    "1000000", "-lr", "0.01"}),
               UserInterrupt);
  // The flag outlives the test and would interrupt later training. EXPECT_THROW does not leave the
  // function on failure, so this line is still reached.
  test::setInterrupt(false);
  // The label count is printed once the dictionary has been read, so the interrupt arrived during
  // training and not before it.
  EXPECT_NE(test::consoleText().find("Number of labels: 2"), std::string::npos);
  EXPECT_FALSE(fileExists(out + ".bin"));
  EXPECT_FALSE(fileExists(out + ".vec"));
}

}  // namespace
}  // namespace velmora

// Inputs that are not plain files, and reads that never reach a token.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "autotune.h"
#include "base/console.h"
#include "base/tempfiles.h"
#include "base/utils.h"
#include "engine_fixtures.h"
#include "files/outputlock.h"
#include "files/safeoutputfile.h"
#include "files/wordvectorfile.h"
#include "run_command.h"
#include "settings/args.h"
#include "test_console.h"
#include "velmora.h"
#include "vocabulary/dictionary.h"

namespace velmora {
namespace {

using fixtures::TempDir;
using fixtures::writeFile;

struct InterruptReset {
  ~InterruptReset() { test::setInterrupt(false); }
};

// The message of the std::invalid_argument that `body` throws, or a failure.
template <typename Body>
std::string refusal(Body&& body) {
  try {
    body();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing was refused";
  return "";
}

std::string fifoIn(const TempDir& dir) {
  const std::string path = dir.file("fifo");
  if (mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot create a FIFO");
  }
  return path;
}

TEST(SpecialFiles, OnlyDevicesFifosAndSocketsAreRefused) {
  TempDir dir;
  const std::string fifo = fifoIn(dir);
  writeFile(dir.file("plain.txt"), "a b\n");
  // Missing paths and directories are the callers' to report with their own messages.
  for (const std::string& accepted : {dir.file("plain.txt"), dir.file("missing"), dir.path()}) {
    EXPECT_NO_THROW(utils::requireRegularFile(accepted)) << accepted;
  }
  const struct {
    std::string path;
    const char* kind;
  } refused[] = {{fifo, " is a FIFO (named pipe), not a regular file"},
                 {"/dev/zero", " is a character device, not a regular file"},
                 {"/dev/null", " is a character device, not a regular file"}};
  for (const auto& c : refused) {
    EXPECT_EQ(0u, refusal([&] { utils::requireRegularFile(c.path); }).find(c.path + c.kind));
  }
}

TEST(SpecialFiles, EvaluationAndValidationFilesMustBeRegularFiles) {
  TempDir dir;
  const std::string fifo = fifoIn(dir);
  const std::string corpus = dir.file("train.txt");
  writeFile(corpus, fixtures::separableCorpus());
  Velmora trained;
  Args a = fixtures::supervisedArgs(corpus);
  trained.train(a);
  const std::string model = dir.file("m.bin");
  trained.saveModel(model);

  // Opening the FIFO would wait for a writer that never comes.
  Velmora engine;
  EXPECT_EQ(fifo +
                " is a FIFO (named pipe), not a regular file: give the path of a file on "
                "disk (copy a stream into a file first).",
            refusal([&] { engine.loadModel(fifo); }));
  Args fromFifo = fixtures::supervisedArgs(fifo);
  EXPECT_NE(std::string::npos, refusal([&] { engine.train(fromFifo); }).find("is a FIFO"));
  test::clearConsole();
  EXPECT_NE(std::string::npos, refusal([&] {
                                 test::runCommand({"velmora", "test", model, fifo});
                               }).find("is a FIFO"));
  // A vector file read as a model likewise. Pretrained vectors are read once, from the start:
  // a pipe serves them (a shell's process substitution, say).
  for (const std::string& special : {fifo, std::string("/dev/zero")}) {
    EXPECT_NE(std::string::npos,
              refusal([&] { readWordVectors(special); }).find(special + " is a "));
  }
  Args search = fixtures::supervisedArgs(corpus);
  search.autotuneValidationFile = "/dev/zero";
  search.autotuneDuration = 5;
  Autotune autotune(std::make_shared<Velmora>());
  EXPECT_NE(std::string::npos,
            refusal([&] { autotune.train(search); }).find("/dev/zero is a character device"));
}

TEST(SpecialFiles, ReadingPollsThroughSeparatorsAndOverlongTokens) {
  InterruptReset reset;
  auto args = std::make_shared<Args>();
  args->verbose = 0;
  // Millions of bytes that never complete a token: no per-token poll is ever reached.
  for (const std::string& text : {std::string(10000000, '\0'), std::string(10000000, 'x')}) {
    Dictionary dict(args);
    std::istringstream in(text);
    test::setInterruptAfterPolls(0);
    EXPECT_THROW(dict.readFromFile(in), UserInterrupt);
    test::setInterrupt(false);
  }
}

// Runs `body` in a child process; tells how the child ended: "signal N" or "exit N".
template <typename Body>
std::string childEnd(Body&& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                             : "exit " + std::to_string(WEXITSTATUS(status));
}

std::string bySignal(int sig) { return "signal " + std::to_string(sig); }

TEST(TemporaryFiles, SignalsRemoveListedFilesAndStillEndTheProgram) {
  TempDir dir;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string listed = dir.file("m.bin.tmp1");
    const std::string unlisted = dir.file("m.bin");
    writeFile(unlisted, "previous model");
    EXPECT_EQ(bySignal(sig), childEnd([&] {
                TemporaryFileList::unlinkAllOnSignals();
                writeFile(listed, "half a model");
                TemporaryFileList::add(listed);
                raise(sig);
              }));
    EXPECT_EQ(std::vector<std::string>{"m.bin"}, dir.entries());
  }
  // A path taken off the list stays, and a process without the handlers keeps the default.
  const std::string kept = dir.file("kept");
  EXPECT_EQ(bySignal(SIGTERM), childEnd([&] {
              TemporaryFileList::unlinkAllOnSignals();
              writeFile(kept, "done");
              TemporaryFileList::remove(TemporaryFileList::add(kept));
              raise(SIGTERM);
            }));
  EXPECT_TRUE(fixtures::fileExists(kept));
}

TEST(TemporaryFiles, ASaveEndedBySignalLeavesThePreviousFileAndNoTemporary) {
  TempDir dir;
  const std::string model = dir.file("m.bin");
  writeFile(model, "previous model");
  EXPECT_EQ(bySignal(SIGTERM), childEnd([&] {
              TemporaryFileList::unlinkAllOnSignals();
              SafeOutputFile file(model, std::ios_base::binary, " cannot be opened for saving!");
              file.stream() << std::string(100000, 'x') << std::flush;
              raise(SIGTERM);
            }));
  EXPECT_EQ(std::vector<std::string>{"m.bin"}, dir.entries());
  EXPECT_EQ("previous model", fixtures::readFile(model));
}

TEST(TemporaryFiles, AnInterruptDuringASaveLeavesThePreviousFile) {
  InterruptReset reset;
  TempDir dir;
  const std::string corpus = dir.file("train.txt");
  writeFile(corpus, fixtures::separableCorpus());
  // Bucket rows enough for a file of several megabytes: saves poll as they write.
  Args a = fixtures::supervisedArgs(corpus);
  a.wordNgrams = 2;
  a.bucket = 300000;
  a.epoch = 1;
  Velmora engine;
  engine.train(a);
  const std::string model = dir.file("m.bin");
  writeFile(model, "previous model");
  writeFile(dir.file("m.vec"), "previous vectors");
  test::setInterruptAfterPolls(0);
  EXPECT_THROW(engine.saveModel(model), UserInterrupt);
  test::setInterruptAfterPolls(0);
  EXPECT_THROW(engine.saveRun(model, dir.file("m.vec"), ""), UserInterrupt);
  test::setInterrupt(false);
  EXPECT_EQ((std::vector<std::string>{"m.bin", "m.vec", "train.txt"}), dir.entries());
  EXPECT_EQ("previous model", fixtures::readFile(model));
  EXPECT_EQ("previous vectors", fixtures::readFile(dir.file("m.vec")));
  engine.saveModel(model);
  EXPECT_EQ(engine.modelFileSize(), static_cast<int64_t>(std::filesystem::file_size(model)));
}

// Sets the pending interrupt when a save reaches `event`, for the test's duration.
class InterruptAtSaveEvent {
 public:
  explicit InterruptAtSaveEvent(SaveEvent event) {
    at_ = event;
    setSaveEventHook(&InterruptAtSaveEvent::hook);
  }
  ~InterruptAtSaveEvent() {
    setSaveEventHook(nullptr);
    test::setInterrupt(false);
  }
  InterruptAtSaveEvent(const InterruptAtSaveEvent&) = delete;
  InterruptAtSaveEvent& operator=(const InterruptAtSaveEvent&) = delete;

 private:
  static void hook(SaveEvent event, const std::string&) {
    if (event == at_) {
      test::setInterrupt(true);
    }
  }
  static SaveEvent at_;
};
SaveEvent InterruptAtSaveEvent::at_ = SaveEvent::opened;

TEST(TemporaryFiles, AnInterruptPendingWhenASmallSaveEndsIsItsLastPoll) {
  TempDir dir;
  const std::string corpus = dir.file("train.txt");
  writeFile(corpus, fixtures::separableCorpus());
  Velmora engine;
  engine.train(fixtures::supervisedArgs(corpus));
  const std::string model = dir.file("m.bin");
  const std::string vectors = dir.file("m.vec");
  // Far fewer bytes than a poll interval: only the end of the write polls.
  for (SaveEvent event : {SaveEvent::opened, SaveEvent::renaming}) {
    writeFile(model, "previous model");
    writeFile(vectors, "previous vectors");
    {
      InterruptAtSaveEvent interrupt(event);
      if (event == SaveEvent::opened) {
        EXPECT_THROW(engine.saveModel(model), UserInterrupt);
        test::setInterrupt(false);
        EXPECT_THROW(engine.saveRun(model, vectors, ""), UserInterrupt);
        EXPECT_EQ("previous model", fixtures::readFile(model));
        EXPECT_EQ("previous vectors", fixtures::readFile(vectors));
      } else {
        // Past the last poll the save completes; the interrupt stays pending for the caller.
        engine.saveRun(model, vectors, "");
        EXPECT_TRUE(interruptRequested());
        EXPECT_EQ(engine.modelFileSize(), static_cast<int64_t>(std::filesystem::file_size(model)));
        EXPECT_NE("previous vectors", fixtures::readFile(vectors));
      }
    }
    EXPECT_EQ((std::vector<std::string>{"m.bin", "m.vec", "train.txt"}), dir.entries());
  }
}

// The training command on a small corpus, quiet and on one thread.
std::vector<std::string> trainCommand(const std::string& corpus, const std::string& output,
                                      std::vector<std::string> extra = {}) {
  std::vector<std::string> words{"velmora", "supervised", "-input",   corpus,   "-output",
                                 output,    "-dim",       "10",       "-epoch", "2",
                                 "-thread", "1",          "-verbose", "0"};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

class RunOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clearConsole();
    corpus = dir.file("train.txt");
    writeFile(corpus, fixtures::separableCorpus());
  }
  // Entries of the folder other than the corpus.
  std::vector<std::string> outputs() const {
    std::vector<std::string> names = dir.entries();
    names.erase(std::remove(names.begin(), names.end(), "train.txt"), names.end());
    return names;
  }
  TempDir dir;
  std::string corpus;
};

TEST_F(RunOutputTest, ARunThatCannotWriteEveryFileChangesNone) {
  // The sizes of this run's files, then room for the model file but not for the vectors (the
  // limit is per file): the simulated full disk fails the second file.
  const std::string reference = dir.file("ref");
  ASSERT_EQ(test::kReturned, test::runCommand(trainCommand(corpus, reference, {"-saveOutput"})));
  const auto bin = std::filesystem::file_size(reference + ".bin");
  const auto vec = std::filesystem::file_size(reference + ".vec");
  ASSERT_LT(bin + 100, vec);
  for (const std::string& name : {"ref.bin", "ref.vec", "ref.output"}) {
    std::filesystem::remove(dir.file(name));
  }

  const std::string out = dir.file("m");
  writeFile(out + ".bin", "old model");
  writeFile(out + ".vec", "old vectors");
  const std::string ended = childEnd([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(bin + (vec - bin) / 2);
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      test::runCommand(trainCommand(corpus, out, {"-saveOutput"}));
    } catch (const std::runtime_error& e) {
      _exit(std::string(e.what()) == out +
                                         ".vec could not be written completely; it was left "
                                         "as it was."
                ? 0
                : 3);
    }
    _exit(4);
  });
  // Exit 0: the expected error came.
  EXPECT_EQ("exit 0", ended);
  EXPECT_EQ((std::vector<std::string>{"m.bin", "m.vec"}), outputs());
  EXPECT_EQ("old model", fixtures::readFile(out + ".bin"));
  EXPECT_EQ("old vectors", fixtures::readFile(out + ".vec"));
}

TEST_F(RunOutputTest, PretrainedWordsThatCannotBeSavedKeepTheOutputsModel) {
  const std::string out = dir.file("m");
  ASSERT_EQ(test::kReturned, test::runCommand(trainCommand(corpus, out)));
  const std::string model = fixtures::readFile(out + ".bin");
  const std::string pretrained = dir.file("pre.vec");
  std::string vectors = "2 10\nki";
  vectors += '\0';
  vectors += "ng 1 2 3 4 5 6 7 8 9 10\nqueen 1 2 3 4 5 6 7 8 9 10\n";
  writeFile(pretrained, vectors);
  try {
    test::runCommand(trainCommand(corpus, out, {"-pretrainedVectors", pretrained}));
    ADD_FAILURE() << "trained";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("line 2 holds a word with a NUL byte"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(model, fixtures::readFile(out + ".bin"));
  EXPECT_EQ((std::vector<std::string>{"m.bin", "m.vec", "pre.vec"}), outputs());
}

TEST_F(RunOutputTest, AModelThatWouldNotReadBackNeverReplacesOne) {
  Velmora engine;
  engine.train(fixtures::supervisedArgs(corpus));
  const std::string model = dir.file("m.bin");
  const std::string vectors = dir.file("m.vec");
  engine.saveModel(model);
  const std::string good = fixtures::readFile(model);
  writeFile(vectors, "previous vectors");
  // A fault that would give bytes the reader refuses: a weight that is not a number.
  const_cast<DenseMatrix&>(*engine.getInputMatrix()).at(1, 2) = std::nanf("");
  const std::string expected = model +
                               " was not saved, since what was written would not read back (" +
                               model + " has wrong file format: input matrix: row 1 holds a weight";
  for (int run = 0; run < 2; run++) {
    try {
      if (run == 0) {
        engine.saveModel(model);
      } else {
        engine.saveRun(model, vectors, "");
      }
      ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
    }
    EXPECT_EQ(good, fixtures::readFile(model));
    EXPECT_EQ("previous vectors", fixtures::readFile(vectors));
    EXPECT_EQ((std::vector<std::string>{"m.bin", "m.vec"}), outputs());
  }
}

TEST_F(RunOutputTest, SavingOntoALinkWritesTheFileItLeadsTo) {
  namespace fs = std::filesystem;
  Velmora engine;
  engine.train(fixtures::supervisedArgs(corpus));
  // A relative link to a file in the same folder, and an absolute link to one elsewhere
  // reached through a second link.
  TempDir elsewhere;
  writeFile(dir.file("target.bin"), "old model");
  writeFile(elsewhere.file("far.bin"), "old model");
  fs::create_symlink("target.bin", dir.file("near.bin"));
  fs::create_symlink(elsewhere.file("far.bin"), elsewhere.file("hop.bin"));
  fs::create_symlink(elsewhere.file("hop.bin"), dir.file("far.bin"));
  fs::permissions(elsewhere.file("far.bin"), fs::perms(0640));
  for (const std::string& link : {dir.file("near.bin"), dir.file("far.bin")}) {
    engine.saveModel(link);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    Velmora loaded;
    loaded.loadModel(link);
    EXPECT_EQ(loaded.getDictionary()->nlabels(), engine.getDictionary()->nlabels());
  }
  EXPECT_EQ(fixtures::readFile(dir.file("target.bin")), fixtures::readFile(dir.file("far.bin")));
  EXPECT_EQ(fs::perms(0640), fs::status(elsewhere.file("far.bin")).permissions());
  // A training run's files through links, with nothing left beside the links or targets.
  fs::create_symlink("target.vec", dir.file("near.vec"));
  engine.saveRun(dir.file("near.bin"), dir.file("near.vec"), "");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.file("near.vec"))));
  EXPECT_EQ(engine.getDictionary()->nwords(),
            std::stoi(fixtures::readFile(dir.file("target.vec"))));
  EXPECT_EQ(
      (std::vector<std::string>{"far.bin", "near.bin", "near.vec", "target.bin", "target.vec"}),
      outputs());
  EXPECT_EQ((std::vector<std::string>{"far.bin", "hop.bin"}), elsewhere.entries());
}

TEST_F(RunOutputTest, ASecondRunOnTheSameOutputFailsAtOnce) {
  const std::string out = dir.file("m");
  {
    OutputLock first(out, out + ".bin", " cannot be opened for saving.");
    try {
      test::runCommand(trainCommand(corpus, out));
      ADD_FAILURE() << "the second run went on";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(out + " is being written by another run right now (it holds " + out +
                    ".lock); wait for it to finish or choose another output.",
                std::string(e.what()));
    }
    EXPECT_EQ(std::vector<std::string>{"m.lock"}, outputs());
    // Quantizing writes under the same name.
    try {
      test::runCommand({"velmora", "quantize", "-input", corpus, "-output", out});
      ADD_FAILURE() << "quantized";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("is being written by another run"));
    }
  }
  // Once the first lets go, and also past a lock file that a killed run left behind.
  EXPECT_EQ(test::kReturned, test::runCommand(trainCommand(corpus, out)));
  EXPECT_EQ((std::vector<std::string>{"m.bin", "m.vec"}), outputs());
  writeFile(out + ".lock", "");
  EXPECT_EQ(test::kReturned, test::runCommand(trainCommand(corpus, out)));
  EXPECT_EQ((std::vector<std::string>{"m.bin", "m.vec"}), outputs());
}

TEST_F(RunOutputTest, TheEarlyWritabilityCheckNeverOpensTheModelsName) {
  // Opening a FIFO for writing waits for a reader: a check that opens the final name hangs
  // (the alarm then ends the child), one that probes beside it does not.
  const std::string out = dir.file("m");
  ASSERT_EQ(0, mkfifo((out + ".bin").c_str(), 0600));
  const std::string ended = childEnd([&] {
    alarm(60);
    try {
      test::runCommand(trainCommand(corpus, out));
    } catch (...) {
      _exit(5);
    }
  });
  EXPECT_EQ("exit 0", ended);
  // The model replaced the FIFO.
  EXPECT_TRUE(std::filesystem::is_regular_file(out + ".bin"));
  EXPECT_EQ((std::vector<std::string>{"m.bin", "m.vec"}), outputs());
  // And a folder that does not exist fails early, creating nothing.
  try {
    test::runCommand(trainCommand(corpus, dir.file("none/m")));
    ADD_FAILURE() << "trained";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(dir.file("none/m") + ".bin cannot be opened for saving.", std::string(e.what()));
  }
}

}  // namespace
}  // namespace velmora

// Inputs that are not plain files, and reads that never reach a token.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "args.h"
#include "autotune.h"
#include "console.h"
#include "dictionary.h"
#include "engine_fixtures.h"
#include "run_command.h"
#include "tempfiles.h"
#include "test_console.h"
#include "utils.h"
#include "velmora.h"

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

// Runs `body` in a child process and returns the signal that ended it (0 when it exited).
template <typename Body>
int signalEndingChild(Body&& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(TemporaryFiles, SignalsRemoveListedFilesAndStillEndTheProgram) {
  TempDir dir;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string listed = dir.file("m.bin.tmp1");
    const std::string unlisted = dir.file("m.bin");
    writeFile(unlisted, "previous model");
    const int ended = signalEndingChild([&] {
      TemporaryFileList::unlinkAllOnSignals();
      writeFile(listed, "half a model");
      TemporaryFileList::add(listed);
      raise(sig);
    });
    EXPECT_EQ(sig, ended);
    EXPECT_EQ(std::vector<std::string>{"m.bin"}, dir.entries());
  }
  // A path taken off the list stays, and a process without the handlers keeps the default.
  const std::string kept = dir.file("kept");
  EXPECT_EQ(SIGTERM, signalEndingChild([&] {
              TemporaryFileList::unlinkAllOnSignals();
              writeFile(kept, "done");
              TemporaryFileList::remove(TemporaryFileList::add(kept));
              raise(SIGTERM);
            }));
  EXPECT_TRUE(fixtures::fileExists(kept));
}

}  // namespace
}  // namespace velmora

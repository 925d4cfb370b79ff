// Long work inside one call polls for an interrupt while it runs: one huge text, a large model
// read from a file or from memory, and workers busy with one long item.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "batchqueries.h"
#include "engine_fixtures.h"
#include "modelpayload.h"
#include "test_console.h"
#include "velmora.h"

namespace velmora {
namespace {

using fixtures::TempDir;
using fixtures::writeFile;

struct InterruptReset {
  ~InterruptReset() { test::setInterrupt(false); }
};

// One line of `tokens` words (with a label first when `label`).
std::string longLine(int tokens, bool label) {
  std::string line = label ? "__label__fruit" : "";
  for (int i = 0; i < tokens; i++) {
    line += i % 2 == 0 ? " apple" : " cloud";
  }
  return line + "\n";
}

class LongWork : public ::testing::Test {
 protected:
  void SetUp() override {
    corpus = dir.file("train.txt");
    writeFile(corpus, fixtures::separableCorpus());
    Args a = fixtures::supervisedArgs(corpus);
    a.wordNgrams = 2;
    a.bucket = 1000;
    a.epoch = 1;
    engine.train(a);
  }
  InterruptReset reset;
  TempDir dir;
  std::string corpus;
  Velmora engine;
};

TEST_F(LongWork, OneLongTextPollsAsItIsRead) {
  // The batch polls once before its work; the only other polls are inside the one text.
  const std::string text = longLine(1 << 18, false);
  const std::vector<TextView> texts{{text.data(), text.size()}};
  test::setInterruptAfterPolls(1);
  EXPECT_THROW(predictBatch(engine, texts, 1, 0.0, 1), UserInterrupt);
  test::setInterrupt(false);
  EXPECT_EQ(predictBatch(engine, texts, 1, 0.0, 1)[0].counts[0], 1);

  // Evaluation polls every thousand lines, and inside each long line.
  std::istringstream lines(longLine(1 << 18, true) + longLine(1 << 18, true));
  test::setInterruptAfterPolls(0);
  EXPECT_THROW(engine.test(lines, 1), UserInterrupt);
}

TEST_F(LongWork, WorkersStopInsideALongItem) {
  std::atomic<bool> stop{false};
  std::string outcome;
  std::thread worker([&] {
    const WorkerStopScope scope(stop);
    try {
      checkInterrupt();
      stop.store(true);
      checkInterrupt();
      outcome = "not stopped";
    } catch (const UserInterrupt&) {
      outcome = "stopped";
    }
  });
  worker.join();
  EXPECT_EQ(outcome, "stopped");
  // Outside a scope a raised flag means nothing.
  EXPECT_NO_THROW(checkInterrupt());

  // Texts enough for blocks on two workers, each text long enough to need its own polls: the
  // main thread's first poll comes while the workers are inside their first texts.
  const std::string text = longLine(1 << 20, false);
  const std::vector<TextView> texts(2 * kBatchBlock, TextView{text.data(), text.size()});
  test::setInterruptAfterPolls(1);
  EXPECT_THROW(predictBatch(engine, texts, 1, 0.0, 2), UserInterrupt);
}

TEST_F(LongWork, LargeModelsPollAsTheyAreRead) {
  // More values than one read of a matrix takes between polls.
  Args a = fixtures::supervisedArgs(corpus);
  a.wordNgrams = 2;
  a.bucket = 2000000;
  a.dim = 10;
  a.epoch = 0;
  Velmora large;
  large.train(a);
  const std::string model = dir.file("large.bin");
  large.saveModel(model);
  Velmora loaded;
  test::setInterruptAfterPolls(0);
  EXPECT_THROW(loaded.loadModel(model), UserInterrupt);

  std::vector<char> payload(static_cast<size_t>(payloadSize(modelByteSize(large))));
  writePayload(large, payload.data(), payload.size());
  test::setInterruptAfterPolls(0);
  EXPECT_THROW(readPayload(payload.data(), payload.size()), UserInterrupt);
  test::setInterrupt(false);
  EXPECT_EQ(readPayload(payload.data(), payload.size())->getDictionary()->nwords(),
            large.getDictionary()->nwords());
}

}  // namespace
}  // namespace velmora

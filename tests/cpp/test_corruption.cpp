// Damaged model files: every truncation and thousands of random byte changes of a small
// supervised and a small quantized model must either load or be refused with the loader's own
// messages; never crash, hang or ask for an absurd amount of memory. Every damaged model that
// does load must still answer predictions, word vectors, neighbours and dumps (under the
// sanitizer build, without touching memory it does not own).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "../../fuzz/entries.h"
#include "engine_fixtures.h"
#include "numerics/random.h"
#include "velmora.h"

// The largest single allocation made while a damaged file is loaded and used. The sanitizer
// builds bring their own allocator (which reports oversized requests itself), so the count is
// kept only in the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef VELMORA_COUNT_ALLOCATIONS
#define VELMORA_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> countingAllocations{false};
std::atomic<size_t> largestAllocation{0};
}  // namespace

#if VELMORA_COUNT_ALLOCATIONS
// Every other form of new and delete of the standard library goes through these two.
void* operator new(size_t size) {
  if (countingAllocations.load(std::memory_order_relaxed)) {
    size_t seen = largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

void operator delete(void* p) noexcept { std::free(p); }
#endif

namespace velmora {
namespace {

using fixtures::TempDir;

// Above the largest buffer a model of a few kilobytes may legitimately need: the table of
// negative sampling has ten million 32-bit entries whatever the vocabulary.
constexpr size_t kAbsurdAllocation = size_t{64} << 20;

// Seconds are not measured; the point of the bound is that no damaged file may make the loader
// allocate without limit. Any such allocation fails the case that caused it.
struct AllocationWatch {
  AllocationWatch() {
    largestAllocation.store(0);
    countingAllocations.store(true);
  }
  ~AllocationWatch() { countingAllocations.store(false); }
  size_t largest() const { return largestAllocation.load(); }
};

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The messages the model loader and its section readers refuse a file with.
bool isLoaderMessage(const std::string& path, const std::string& message) {
  return startsWith(message, path + " has wrong file format") || message == "Unknown loss" ||
         startsWith(message, "Invalid model file.\n");
}

std::string trainModel(const TempDir& dir, const Args& args, bool quantize) {
  const std::string input = dir.file("train.txt");
  fixtures::writeFile(input, fuzz::detail::labelledText());
  Args a = args;
  a.input = input;
  Velmora engine;
  engine.train(a);
  if (quantize) {
    Args q = a;
    q.output = dir.file("quantized");
    q.cutoff = 256;
    q.qnorm = true;
    q.dsub = 2;
    engine.quantize(q);
  }
  const std::string path = dir.file(quantize ? "model.vqz" : "model.bin");
  engine.saveModel(path);
  return fixtures::readFile(path);
}

const std::string& supervisedModel() {
  static const std::string bytes = [] {
    TempDir dir;
    return trainModel(dir, fuzz::detail::smallSupervisedArgs(""), false);
  }();
  return bytes;
}

const std::string& quantizedModel() {
  static const std::string bytes = [] {
    TempDir dir;
    Args a = fuzz::detail::smallSupervisedArgs("");
    a.bucket = 300;  // a product quantizer needs 256 rows
    return trainModel(dir, a, true);
  }();
  return bytes;
}

struct Tally {
  int loaded = 0;
  int refused = 0;
};

// What the stream loader calls the data in its messages.
const std::string kStreamName = "The model stream";

// Loads `bytes` as the file loader does (here from memory: thousands of files would spend the
// time on the file system) and uses the model when it loads.
void tryModel(const std::string& bytes, Tally& tally, const std::string& what) {
  SCOPED_TRACE(what);
  Velmora engine;
  AllocationWatch watch;
  bool loaded = false;
  try {
    std::istringstream in(bytes, std::ios_base::in | std::ios_base::binary);
    engine.loadModel(in);
    loaded = true;
  } catch (const std::invalid_argument& e) {
    EXPECT_TRUE(isLoaderMessage(kStreamName, e.what())) << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(isLoaderMessage(kStreamName, e.what())) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected " << typeid(e).name() << ": " << e.what();
  }
  if (loaded) {
    tally.loaded++;
    EXPECT_NO_THROW(fuzz::exerciseModel(engine));
  } else {
    tally.refused++;
  }
  EXPECT_LT(watch.largest(), kAbsurdAllocation);
}

struct Case {
  const char* name;
  const std::string& (*model)();
};

const Case kModels[] = {{"supervised", supervisedModel}, {"quantized", quantizedModel}};

TEST(ModelCorruption, TheUndamagedModelsLoadAndAnswer) {
  TempDir dir;
  for (const Case& c : kModels) {
    Tally tally;
    tryModel(c.model(), tally, c.name);
    EXPECT_EQ(tally.loaded, 1) << c.name;
    fixtures::writeFile(dir.file(c.name), c.model());
    Velmora engine;
    engine.loadModel(dir.file(c.name));
    EXPECT_EQ(engine.isQuant(), std::string(c.name) == "quantized");
  }
}

TEST(ModelCorruption, EveryTruncationIsRefusedWithTheLoadersMessage) {
  for (const Case& c : kModels) {
    const std::string& bytes = c.model();
    Tally tally;
    for (size_t length = 0; length < bytes.size(); length++) {
      tryModel(bytes.substr(0, length), tally,
               std::string(c.name) + " cut to " + std::to_string(length) + " bytes");
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
    // The last section is a matrix of known size: every cut lands inside some section.
    EXPECT_EQ(tally.loaded, 0) << c.name;
    EXPECT_EQ(tally.refused, static_cast<int>(bytes.size())) << c.name;
  }
}

TEST(ModelCorruption, RandomByteChangesLoadOrAreRefused) {
  constexpr int kFlips = 2500;
  for (const Case& c : kModels) {
    const std::string& original = c.model();
    Rng rng = makeRng(20240601u);
    Tally tally;
    for (int i = 0; i < kFlips; i++) {
      std::string bytes = original;
      // One to three bytes changed; each keeps none of its old value's bits by chance only.
      const int changes = uniformInt(rng, 1, 3);
      std::string what = std::string(c.name) + " flip " + std::to_string(i) + ":";
      for (int k = 0; k < changes; k++) {
        const size_t at =
            static_cast<size_t>(uniformInt(rng, 0, static_cast<int32_t>(bytes.size()) - 1));
        const char mask = static_cast<char>(uniformInt(rng, 1, 255));
        bytes[at] = static_cast<char>(bytes[at] ^ mask);
        what += " byte " + std::to_string(at) + " ^ " + std::to_string(mask & 0xff);
      }
      tryModel(bytes, tally, what);
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
    // Changes inside the matrices keep the file readable, changes to the header mostly do not:
    // both outcomes must occur, or the damage never reached one of the two.
    EXPECT_GT(tally.loaded, 0) << c.name;
    EXPECT_GT(tally.refused, 0) << c.name;
    ::testing::Test::RecordProperty(std::string(c.name) + "_loaded", tally.loaded);
    ::testing::Test::RecordProperty(std::string(c.name) + "_refused", tally.refused);
  }
}

using fixtures::prunePairOffsets;

// Gives the first two prune pairs (in file order) the same bucket, with the highest compacted
// index in pair `highestAt` (0 or 1). The indices are a permutation, so swapping two keeps it one.
std::string repeatBucket(const std::string& original, size_t highestAt) {
  std::string bytes = original;
  const std::vector<size_t> pairs = prunePairOffsets(bytes);
  const int32_t highest = static_cast<int32_t>(pairs.size()) - 1;
  for (size_t p = 0; p < pairs.size(); p++) {
    if (fixtures::peek<int32_t>(bytes, pairs[p] + 4) == highest) {
      fixtures::patch(bytes, pairs[p] + 4, fixtures::peek<int32_t>(bytes, pairs[highestAt] + 4));
      fixtures::patch(bytes, pairs[highestAt] + 4, highest);
      break;
    }
  }
  fixtures::patch(bytes, pairs[0], fixtures::peek<int32_t>(bytes, pairs[1]));
  return bytes;
}

// Two prune pairs for the same bucket: the later one wins, one pair fewer remains, and the
// remaining compacted indices must stay below that count. The file the engine then writes has
// to count the pairs it really holds, so that it reads back as the same model.
TEST(ModelCorruption, RepeatedPruneBucketsAreRefused) {
  TempDir dir;
  const std::string& original = quantizedModel();
  ASSERT_GE(prunePairOffsets(original).size(), 3u);

  // A repeated bucket keeps its last pair, so the dictionary reaches one row fewer than the
  // matrix holds: whichever pair survives, the file is not what quantization wrote.
  for (int which : {0, 1}) {
    const std::string path = dir.file("repeated.vqz");
    fixtures::writeFile(path, repeatBucket(original, which));
    try {
      Velmora engine;
      engine.loadModel(path);
      ADD_FAILURE() << "a repeated bucket was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(isLoaderMessage(path, e.what())) << e.what();
    }
  }
  Velmora engine;
  const std::string path = dir.file("intact.vqz");
  fixtures::writeFile(path, original);
  EXPECT_NO_THROW(engine.loadModel(path));
}

// A word yields about its length times maxn character n-grams, a line about its length times
// wordNgrams word n-grams. Training refuses lengths beyond the bounds and the loader refuses
// files that ask for them, so a small file cannot demand unbounded work from a query; up to
// the bounds, a model trains, saves and loads back.
TEST(ModelCorruption, NgramLengthsAreBoundedForTrainingAndLoading) {
  struct Bound {
    const char* name;
    int Args::*field;
    int32_t limit;
    size_t offset;  // in the file
  };
  const Bound bounds[] = {
      {"maxn", &Args::maxn, Args::kMaxCharNgramLength, modelformat::layout::kArgMaxnAt},
      {"wordNgrams", &Args::wordNgrams, Args::kMaxWordNgramLength,
       modelformat::layout::kArgWordNgramsAt},
  };
  TempDir dir;
  fixtures::writeFile(dir.file("train.txt"), fuzz::detail::labelledText());
  for (const Bound& bound : bounds) {
    SCOPED_TRACE(bound.name);
    Args a = fuzz::detail::smallSupervisedArgs(dir.file("train.txt"));
    a.*bound.field = bound.limit;
    Velmora engine;
    engine.train(a);
    const std::string path = dir.file("longest.bin");
    engine.saveModel(path);
    Velmora loaded;
    ASSERT_NO_THROW(loaded.loadModel(path));
    EXPECT_EQ(loaded.getArgs().*bound.field, bound.limit);
    std::istringstream line("alpha beta gamma zeta unseen words\n");
    std::vector<std::pair<real, std::string>> predictions;
    EXPECT_TRUE(loaded.predictLine(line, predictions, 1, 0.0f));

    for (const int32_t value : {bound.limit + 1, std::numeric_limits<int32_t>::max()}) {
      SCOPED_TRACE(value);
      a.*bound.field = value;
      Velmora refused;
      EXPECT_THROW(refused.train(a), std::invalid_argument);
      std::string bytes = fixtures::readFile(path);
      fixtures::patch(bytes, bound.offset, value);
      const std::string patched = dir.file("patched.bin");
      fixtures::writeFile(patched, bytes);
      try {
        Velmora damaged;
        damaged.loadModel(patched);
        ADD_FAILURE() << bound.name << " " << value << " was accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(isLoaderMessage(patched, e.what())) << e.what();
        EXPECT_NE(std::string(e.what()).find(std::to_string(value)), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace velmora

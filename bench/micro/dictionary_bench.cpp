// Vocabulary building and line encoding on real text.
//
// Needs the raw corpus, uncompressed once with
//   xz -dc /work/shared/data/corpus.txt.xz > /tmp/corpus.txt
// Without it every case here is skipped with a message.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "numerics/random.h"
#include "settings/args.h"
#include "vocabulary/dictionary.h"

namespace velmora {
namespace {

const char* const kCorpus = "/tmp/corpus.txt";
const char* const kMissing =
    "/tmp/corpus.txt is missing: xz -dc /work/shared/data/corpus.txt.xz > /tmp/corpus.txt";
// Line-encoding cases work on the first lines of the corpus, held in memory.
constexpr size_t kSliceBytes = 16u << 20;

double peakResidentMegabytes() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

int64_t fileSize(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<int64_t>(in.tellg()) : -1;
}

// The first kSliceBytes of the corpus, cut after a line feed; empty when the file is absent.
const std::string& corpusSlice() {
  static const std::string slice = [] {
    std::ifstream in(kCorpus, std::ios::binary);
    std::string text(kSliceBytes, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    const size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
  }();
  return slice;
}

std::shared_ptr<Args> benchArgs(model_name model) {
  auto args = std::make_shared<Args>();
  args->verbose = 0;
  args->model = model;
  if (model == model_name::sup) {
    args->minCount = 1;
    args->wordNgrams = 2;
  }
  return args;
}

// Whole corpus into a fresh dictionary, as training starts: tokenizing, counting,
// thresholding, sampling table and subword lists.
void BM_ReadFromFile(benchmark::State& state) {
  const int64_t bytes = fileSize(kCorpus);
  if (bytes < 0) {
    state.SkipWithError(kMissing);
    return;
  }
  int64_t tokens = 0;
  int32_t words = 0;
  for (auto _ : state) {
    Dictionary dict(benchArgs(model_name::sg));
    std::ifstream in(kCorpus, std::ios::binary);
    dict.readFromFile(in);
    tokens = dict.ntokens();
    words = dict.nwords();
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(tokens) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["nwords"] = words;
  state.counters["peak_rss_MB"] = peakResidentMegabytes();
}
BENCHMARK(BM_ReadFromFile)->Unit(benchmark::kMillisecond)->Iterations(2);

// Encodes every line of the slice once per iteration into reused vectors.
template <typename Encode>
void encodeSlice(benchmark::State& state, model_name model, Encode encode) {
  const std::string& slice = corpusSlice();
  if (slice.empty()) {
    state.SkipWithError(kMissing);
    return;
  }
  Dictionary dict(benchArgs(model));
  {
    std::istringstream in(slice);
    dict.readFromFile(in);
  }
  std::istringstream in(slice);
  std::vector<int32_t> words;
  std::vector<int32_t> labels;
  Rng rng(1);
  int64_t tokens = 0;
  int64_t features = 0;
  for (auto _ : state) {
    in.clear();
    in.seekg(0);
    while (true) {
      const int32_t n = encode(dict, in, words, labels, rng);
      if (n == 0 && in.eof()) {
        break;
      }
      tokens += n;
      features += static_cast<int64_t>(words.size());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(slice.size()) *
                          static_cast<int64_t>(state.iterations()));
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["features/token"] =
      tokens > 0 ? static_cast<double>(features) / static_cast<double>(tokens) : 0.0;
}

// Skip-gram lines: lookups and subsampling draws.
void BM_GetLineUnsupervised(benchmark::State& state) {
  encodeSlice(state, model_name::sg,
              [](const Dictionary& dict, std::istream& in, std::vector<int32_t>& words,
                 std::vector<int32_t>&, Rng& rng) { return dict.getLine(in, words, rng); });
}
BENCHMARK(BM_GetLineUnsupervised)->Unit(benchmark::kMillisecond);

// Classifier lines with character n-grams (3 to 6) and word bigrams.
void BM_GetLineSupervised(benchmark::State& state) {
  encodeSlice(state, model_name::sup,
              [](const Dictionary& dict, std::istream& in, std::vector<int32_t>& words,
                 std::vector<int32_t>& labels, Rng&) { return dict.getLine(in, words, labels); });
}
BENCHMARK(BM_GetLineSupervised)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

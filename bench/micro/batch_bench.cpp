// The engine's stage of threaded scoring: predictBatch over many texts at several thread
// counts, without any front end's conversions. The model and the texts (one per line) come
// from VELMORA_BENCH_MODEL and VELMORA_BENCH_TEXTS, as bench/values/run.R writes them; without
// them the case is skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "batchqueries.h"
#include "velmora.h"

namespace velmora {
namespace {

struct Workload {
  std::shared_ptr<Velmora> engine;
  std::vector<std::string> lines;
  std::vector<TextView> views;
};

const Workload* workload() {
  static std::unique_ptr<Workload> loaded = [] {
    const char* model = std::getenv("VELMORA_BENCH_MODEL");
    const char* texts = std::getenv("VELMORA_BENCH_TEXTS");
    if (model == nullptr || texts == nullptr) return std::unique_ptr<Workload>();
    auto w = std::make_unique<Workload>();
    w->engine = std::make_shared<Velmora>();
    w->engine->loadModel(model);
    std::ifstream in(texts);
    std::string line;
    while (std::getline(in, line)) w->lines.push_back(line + "\n");
    for (const std::string& l : w->lines) w->views.push_back({l.data(), l.size()});
    return w;
  }();
  return loaded.get();
}

void BM_PredictBatch(benchmark::State& state) {
  const Workload* w = workload();
  if (w == nullptr) {
    state.SkipWithError("set VELMORA_BENCH_MODEL and VELMORA_BENCH_TEXTS");
    return;
  }
  const int32_t threads = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(predictBatch(*w->engine, w->views, 1, 0.0f, threads));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w->views.size()));
}
// One thread, min(cores, 8) and all cores.
void threadCounts(benchmark::internal::Benchmark* b) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  b->ArgName("threads")->Arg(1)->Arg(std::min(cores, 8));
  if (cores > 8) b->Arg(cores);
}
BENCHMARK(BM_PredictBatch)
    ->Apply(threadCounts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace velmora

/*
 * Times the matrix-row kernels against a vector, and the training of a product quantizer. The
 * three row benchmarks each build a RowFixture of the requested dimension and walk its rows in a
 * circle. They report elements rather than calls as items, so rates at different dimensions can be
 * compared.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "compression/productquantizer.h"
#include "numerics/densematrix.h"
#include "numerics/vector.h"

namespace velmora {
namespace {

constexpr int64_t kRows = 1000;

// Rows cycle through a small matrix so the data stays in cache: the kernels, not memory, are
// measured.
struct RowFixture {
  explicit RowFixture(int64_t dim) : mat(kRows, dim), vec(dim) {
    mat.uniform(0.5f, 11, 1);
    for (int64_t j = 0; j < dim; j++) {
      vec[j] = 0.001f * static_cast<real>(j);
    }
  }
  DenseMatrix mat;
  Vector vec;
};

void BM_DotRow(benchmark::State& state) {
  RowFixture f(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    // The product is otherwise unused, so without this the compiler could drop the call.
    benchmark::DoNotOptimize(f.mat.dotRow(f.vec, i));
    i = (i + 1) % kRows;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DotRow)->Arg(100)->Arg(300);

void BM_AddVectorToRow(benchmark::State& state) {
  RowFixture f(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    // Alternating signs keep the rows bounded however long the benchmark runs.
    f.mat.addVectorToRow(f.vec, i, (i & 1) ? 0.01f : -0.01f);
    benchmark::ClobberMemory();
    i = (i + 1) % kRows;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddVectorToRow)->Arg(100)->Arg(300);

void BM_AddRowToVector(benchmark::State& state) {
  RowFixture f(state.range(0));
  // This loop keeps a 32-bit row index, unlike the two above, so kRows is narrowed for the modulo;
  // 1000 fits easily.
  int32_t i = 0;
  for (auto _ : state) {
    f.mat.addRowToVector(f.vec, i, (i & 1) ? 0.01f : -0.01f);
    benchmark::ClobberMemory();
    i = (i + 1) % static_cast<int32_t>(kRows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddRowToVector)->Arg(100)->Arg(300);

void BM_ProductQuantizerTrain(benchmark::State& state) {
  const int32_t rows = 100000;
  const int32_t dim = 100;
  DenseMatrix mat(rows, dim);
  // Filled once, outside the timing, so each quantizer trains on the same data.
  mat.uniform(1.0f, 11, 7);
  for (auto _ : state) {
    // A new quantizer per iteration means no training starts from earlier centroids; its
    // construction is timed too.
    ProductQuantizer pq(dim, static_cast<int32_t>(state.range(0)));
    pq.train(rows, mat.data());
    benchmark::DoNotOptimize(pq.centroids().data());
  }
}
// One fixed iteration stops the library from repeating a slow training to reach its minimum time.
BENCHMARK(BM_ProductQuantizerTrain)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace velmora

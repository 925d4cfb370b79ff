#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "numerics/real.h"

// Exact nearest-neighbour search by cosine similarity among the rows of a matrix, for many
// queries at once.
//
// For a query q and a row r the similarity is dot(r, q) / |q|, where the dot product adds the
// products r[j] * q[j] one at a time, j = 0 first, in single precision, and |q| is the query's
// length computed the same way (a length below 1e-8 counts as 1). The rows are expected to be
// of length 1 (or 0), so this is the cosine. The answer for each query is what one scan of the
// rows in order gives with a heap of at most k entries (lowest similarity at the front, an
// equal similarity at the boundary replacing the earlier row): the same rows, in the same order,
// with the same similarities bit for bit, however many queries are asked together and however
// many threads share the work. The products are computed several rows and queries side by side
// with vector instructions, but every sum keeps its own order and no multiply-add is fused.
namespace velmora {
namespace vectorsearch {

// The instruction sets the dot products can run with; each gives the same bits.
enum class Kernel { plain, sse2, avx2 };

// The kernels this processor can run, plain first; the last is the fastest.
std::vector<Kernel> availableKernels();
Kernel bestKernel();

// A query's neighbours: (similarity, row) pairs, most similar first.
using Neighbours = std::vector<std::pair<real, int32_t>>;

// True when `row` must not be returned for query number `query` (for example the query word
// itself). Asked only about rows that would otherwise enter the query's heap, and from several
// threads at once.
using Excluded = std::function<bool(int64_t query, int32_t row)>;

struct Matrix {
  const real* data = nullptr;  // rows x dim, row-major
  int64_t rows = 0;
  int64_t dim = 0;
};

// The k nearest rows of `rows` for each query (row q of `queries`, which has rows.dim columns).
// A negative k returns every row that is not excluded, sorted; k = 0 returns nothing. The
// work and its buffers never grow with k beyond the number of rows. The calling thread takes
// part in the work and polls for interrupts (checkInterrupt); a NaN similarity of a row that
// is not excluded raises DenseMatrix::EncounteredNaNError. At most `threads` threads run.
std::vector<Neighbours> search(const Matrix& rows, const Matrix& queries, int32_t k,
                               int32_t threads, const Excluded& excluded = nullptr,
                               Kernel kernel = bestKernel());

// The similarity of every query with every row: out[q * rows.rows + i] is the similarity
// search() gives for query q and row i (NaN is kept here, not raised).
void similarities(const Matrix& rows, const Matrix& queries, int32_t threads, real* out,
                  Kernel kernel = bestKernel());

// The length of a vector as the scan takes it: squares added in order in single precision.
real queryNorm(const real* query, int64_t dim);

// Copies `rows` into `out` (rows.rows x rows.dim), each row scaled to length 1 the way the
// engine's word-vector cache is built (row * (1 / |row|), a zero row left zero).
void normaliseRows(const Matrix& rows, real* out);

}  // namespace vectorsearch
}  // namespace velmora

#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

// The binary model file: its layout, byte by byte, and the constants shared by its writer, its
// reader and the code whose limits the reader enforces. Every number is little-endian as the
// machine writes it; there is no padding. The first 92 bytes are at fixed offsets; after them
// each part's length follows from counts written before it.
//
//   offset  bytes          field
//   ------  -------------  ----------------------------------------------------------------
//   0       4              int32 magic number (kMagic)
//   4       4              int32 format version (kVersion)
//   8       56             the arguments: twelve int32 (dim, ws, epoch, minCount, neg,
//                          wordNgrams, loss, model, bucket, minn, maxn, lrUpdateRate), then
//                          float64 t (Args::save)
//   64      28             the dictionary's counts: int32 nentries, int32 nwords, int32 nlabels,
//                          int64 ntokens, int64 pruneMapSize (-1 when never pruned)
//   92      per entry      nentries entries, words first, then labels: the token's bytes, a 0
//                          byte, int64 count, int8 type (0 word, 1 label)
//           8 per pair     pruneMapSize pairs (when above 0): int32 bucket, int32 the row it
//                          keeps among the compacted bucket rows (Dictionary::save)
//           1              the input matrix's flag: kDenseMatrix or kQuantizedMatrix
//           ...            the input matrix, dense or quantized as below
//           1              the output matrix's flag
//           ...            the output matrix
//
// A dense matrix (DenseMatrix::save): int64 rows, int64 cols, then rows x cols float32, row by
// row.
//
// A quantized matrix (QuantMatrix::save): uint8 qnorm (1 when the row norms are quantized apart),
// int64 rows, int64 cols, int32 codeSize (rows x the quantizer's sub-vector count), codeSize
// bytes of codes (row by row), the quantizer; with qnorm, then rows bytes of norm codes and the
// norms' one-dimensional quantizer.
//
// A quantizer (ProductQuantizer::save): int32 dimension, int32 sub-vector count, int32 dsub,
// int32 the last sub-vector's dimension, then 256 centroids of dimension float32 each
// (dimension x 256 float32).
namespace velmora {
namespace modelformat {

constexpr int32_t kMagic = 793712314;
// The version this library writes; it reads every version up to this one.
constexpr int32_t kVersion = 12;
// Supervised models of this version were trained without character n-grams.
constexpr int32_t kVersionWithoutSupervisedNgrams = 11;

// The values of the two matrix flag bytes.
constexpr uint8_t kDenseMatrix = 0;
constexpr uint8_t kQuantizedMatrix = 1;
// Never in a file: the input matrix in its compact form, in the payloads of serialized models.
constexpr uint8_t kCompactMatrix = 2;

// Feature ids and matrix rows are 32-bit.
constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();

// The hierarchical softmax tree builder marks nodes it has not built yet with this count, so
// every leaf and every sum of leaves has to stay below it.
constexpr int64_t kMaxTreeCount = 1000000000000000LL;
// A tree over n targets has 2n - 1 nodes, counted in 32 bits.
constexpr int64_t kMaxTreeTargets = int64_t{1} << 30;

// The offsets and sizes of the table above.
namespace layout {

constexpr size_t kMagicAt = 0;
constexpr size_t kVersionAt = 4;

// The arguments, in the order they are written.
constexpr size_t kArgsAt = 8;
constexpr size_t kArgDimAt = kArgsAt + 0;
constexpr size_t kArgWsAt = kArgsAt + 4;
constexpr size_t kArgEpochAt = kArgsAt + 8;
constexpr size_t kArgMinCountAt = kArgsAt + 12;
constexpr size_t kArgNegAt = kArgsAt + 16;
constexpr size_t kArgWordNgramsAt = kArgsAt + 20;
constexpr size_t kArgLossAt = kArgsAt + 24;
constexpr size_t kArgModelAt = kArgsAt + 28;
constexpr size_t kArgBucketAt = kArgsAt + 32;
constexpr size_t kArgMinnAt = kArgsAt + 36;
constexpr size_t kArgMaxnAt = kArgsAt + 40;
constexpr size_t kArgLrUpdateRateAt = kArgsAt + 44;
constexpr size_t kArgTAt = kArgsAt + 48;
constexpr size_t kArgsSize = 12 * sizeof(int32_t) + sizeof(double);

// The dictionary's counts, then its entries.
constexpr size_t kDictionaryAt = kArgsAt + kArgsSize;
constexpr size_t kNentriesAt = kDictionaryAt + 0;
constexpr size_t kNwordsAt = kDictionaryAt + 4;
constexpr size_t kNlabelsAt = kDictionaryAt + 8;
constexpr size_t kNtokensAt = kDictionaryAt + 12;
constexpr size_t kPruneMapSizeAt = kDictionaryAt + 20;
constexpr size_t kDictionaryCountsSize = 3 * sizeof(int32_t) + 2 * sizeof(int64_t);
constexpr size_t kEntriesAt = kDictionaryAt + kDictionaryCountsSize;
// What follows an entry's token and its 0 byte: the count and the type.
constexpr size_t kEntryTailSize = sizeof(int64_t) + sizeof(int8_t);
constexpr size_t kPrunePairSize = 2 * sizeof(int32_t);

constexpr size_t kMatrixFlagSize = sizeof(uint8_t);
// A dense matrix's rows and cols, before its values.
constexpr size_t kDenseHeaderSize = 2 * sizeof(int64_t);
// A quantized matrix's qnorm byte, rows, cols and codeSize, before its codes.
constexpr size_t kQuantizedRowsAt = sizeof(uint8_t);
constexpr size_t kQuantizedCodeSizeAt = kQuantizedRowsAt + 2 * sizeof(int64_t);
constexpr size_t kQuantizedHeaderSize = kQuantizedCodeSizeAt + sizeof(int32_t);
// A quantizer's four int32 before its centroids.
constexpr size_t kQuantizerHeaderSize = 4 * sizeof(int32_t);
constexpr size_t kCentroidCount = 256;

static_assert(kEntriesAt == 92, "the fixed part of the file is 92 bytes");

}  // namespace layout

}  // namespace modelformat
}  // namespace velmora

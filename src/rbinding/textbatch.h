#pragma once

#include <Rcpp.h>

#include <vector>

#include "batchqueries.h"

// Many texts of R handed to the engine as one block of bytes: a "packed batch", list(bytes =
// raw vector, ends = double vector, invalid = number). Item i is bytes[ends[i - 1], ends[i])
// (from 0 for the first). The block is made on R's main thread, so that the engine's worker
// threads read plain bytes and never an R string, and it is what a cluster worker receives: a
// raw vector serializes as one copy of its bytes, and the worker reads its texts in place
// instead of building an R string per text.
//
// The items are texts[from], ..., texts[to] (positions from 1; to = from - 1 for none), so that
// a piece of a long vector is packed without a copy of its strings being made first.
//
// Every item is UTF-8: strings marked as UTF-8 or as bytes, and native strings in a UTF-8
// locale, are checked as they are; latin1 and other native strings are converted. `invalid` is
// 0, or the position in `texts` of the first string that is not valid UTF-8, and then nothing
// was packed. With `lines`, each text becomes a line of a labelled file: its line feeds and
// carriage returns become spaces, a line feed ends it, and NA packs as no bytes at all (which
// the engine's queries answer with nothing). Without, items are packed as they are (NA as
// "NA").
Rcpp::List packTexts(Rcpp::CharacterVector texts, bool lines, bool nativeUtf8, double from,
                     double to);

// Views of the items of a packed batch, pointing into `bytes`; throws when `ends` does not
// describe `bytes`.
std::vector<velmora::TextView> packedViews(const Rcpp::RawVector& bytes,
                                           const Rcpp::NumericVector& ends);

#include "textbatch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/utils.h"

namespace {

struct Utf8Text {
  const char* data;
  size_t size;
};

// Eight bytes at a time: most texts are plain ASCII, and checking them byte by byte as UTF-8
// would cost more than the copy they get.
bool isAscii(const char* data, size_t size) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    high |= word;
  }
  for (; i < size; i++) {
    high |= static_cast<unsigned char>(data[i]);
  }
  return (high & UINT64_C(0x8080808080808080)) == 0;
}

// The UTF-8 bytes of a string; data is nullptr when they are not valid UTF-8. Conversions
// allocate in R's transient memory, released when the call returns.
Utf8Text utf8Bytes(SEXP s, bool nativeUtf8) {
  Utf8Text b{CHAR(s), static_cast<size_t>(LENGTH(s))};
  const cetype_t encoding = Rf_getCharCE(s);
  const bool asIs =
      encoding == CE_UTF8 || encoding == CE_BYTES || (encoding == CE_NATIVE && nativeUtf8);
  if (isAscii(b.data, b.size)) {
    return b;
  }
  if (!asIs) {
    Rcpp::unwindProtect([&] {
      b.data = Rf_translateCharUTF8(s);
      return R_NilValue;
    });
    b.size = std::strlen(b.data);
  }
  if (!velmora::utils::isValidUtf8(b.data, b.size)) {
    b.data = nullptr;
  }
  return b;
}

// A line of a labelled file: no line break inside, one at the end. Copied whole and then
// searched, since line breaks inside a text are rare and memchr is much faster than a test of
// every byte.
char* copyLine(const Utf8Text& b, char* out) {
  std::memcpy(out, b.data, b.size);
  for (const char c : {'\n', '\r'}) {
    char* at = out;
    char* const end = out + b.size;
    while ((at = static_cast<char*>(std::memchr(at, c, static_cast<size_t>(end - at)))) !=
           nullptr) {
      *at++ = ' ';
    }
  }
  out[b.size] = '\n';
  return out + b.size + 1;
}

}  // namespace

Rcpp::List packTexts(Rcpp::CharacterVector texts, bool lines, bool nativeUtf8, double from,
                     double to) {
  if (!(from >= 1 && to <= static_cast<double>(texts.size()) && from == std::floor(from) &&
        to == std::floor(to) && to >= from - 1)) {
    Rcpp::stop("`from` and `to` must give a range of the texts' positions.");
  }
  const R_xlen_t first = static_cast<R_xlen_t>(from) - 1;
  const R_xlen_t n = static_cast<R_xlen_t>(to) - first;
  std::vector<Utf8Text> items(static_cast<size_t>(n));
  size_t total = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP s = STRING_ELT(texts, first + i);
    if (lines && s == NA_STRING) {
      items[static_cast<size_t>(i)] = {nullptr, 0};
      continue;
    }
    const Utf8Text b = utf8Bytes(s, nativeUtf8);
    if (b.data == nullptr) {
      return Rcpp::List::create(Rcpp::Named("bytes") = Rcpp::RawVector(0),
                                Rcpp::Named("ends") = Rcpp::NumericVector(0),
                                Rcpp::Named("invalid") = static_cast<double>(first + i + 1));
    }
    items[static_cast<size_t>(i)] = b;
    total += b.size + (lines ? 1 : 0);
  }
  Rcpp::RawVector bytes(
      Rcpp::unwindProtect([&] { return Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(total)); }));
  Rcpp::NumericVector ends(Rcpp::unwindProtect([&] { return Rf_allocVector(REALSXP, n); }));
  char* out = reinterpret_cast<char*>(RAW(bytes));
  char* const start = out;
  for (R_xlen_t i = 0; i < n; i++) {
    const Utf8Text& b = items[static_cast<size_t>(i)];
    if (!lines) {
      std::memcpy(out, b.data, b.size);
      out += b.size;
    } else if (b.data != nullptr) {
      out = copyLine(b, out);
    }
    ends[i] = static_cast<double>(out - start);
  }
  return Rcpp::List::create(Rcpp::Named("bytes") = bytes, Rcpp::Named("ends") = ends,
                            Rcpp::Named("invalid") = 0.0);
}

std::vector<velmora::TextView> packedViews(const Rcpp::RawVector& bytes,
                                           const Rcpp::NumericVector& ends) {
  const char* data = reinterpret_cast<const char*>(RAW(bytes));
  const double size = static_cast<double>(bytes.size());
  std::vector<velmora::TextView> views(static_cast<size_t>(ends.size()));
  double begin = 0;
  for (R_xlen_t i = 0; i < ends.size(); i++) {
    const double end = ends[i];
    // Also false for NaN.
    if (!(end >= begin && end <= size && end == std::floor(end))) {
      Rcpp::stop("Not a packed batch of texts: its ends must rise within its bytes.");
    }
    views[static_cast<size_t>(i)] = {data + static_cast<size_t>(begin),
                                     static_cast<size_t>(end - begin)};
    begin = end;
  }
  return views;
}

#include "files/wordvectorfile.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/console.h"
#include "base/utils.h"
#include "model/modelformat.h"
#include "vocabulary/dictionary.h"

namespace velmora {

namespace {

constexpr size_t kChunkBytes = size_t(1) << 24;
constexpr int64_t kRowsPerPoll = int64_t{1} << 16;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

const char* skipBlanks(const char* p, const char* end) {
  while (p < end && isBlank(*p)) p++;
  return p;
}

const char* fieldEnd(const char* p, const char* end) {
  while (p < end && !isBlank(*p)) p++;
  return p;
}

// A whole non-negative decimal number, as a header holds.
bool parseCount(const char* begin, const char* end, int64_t& out) {
  if (begin == end) return false;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  return ec == std::errc() && ptr == end && out >= 0;
}

// The usual short decimals ("-0.01234", "1.5e-05") without the general conversion: a mantissa
// of at most 24 bits scaled by a power of ten up to 10^10, both exact as reals, so one
// multiplication or division gives the correctly rounded value, the same as the general
// conversion. Returns false for anything else, which the caller hands to the general one.
bool parseShortDecimal(const char* p, const char* end, real& out) {
  static const real kPowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  uint32_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  const char* start = p;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    if (++digits > 8) return false;
    mantissa = mantissa * 10 + static_cast<uint32_t>(*p - '0');
  }
  bool any = p > start;
  if (p < end && *p == '.') {
    const char* fraction = ++p;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
      if (++digits > 8) return false;
      mantissa = mantissa * 10 + static_cast<uint32_t>(*p - '0');
    }
    exponent = -static_cast<int>(p - fraction);
    any = any || p > fraction;
  }
  if (!any) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    p++;
    bool negativeExponent = false;
    if (p < end && (*p == '-' || *p == '+')) negativeExponent = *p++ == '-';
    int e = 0;
    const char* exponentStart = p;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
      if (p - exponentStart > 3) return false;
      e = e * 10 + (*p - '0');
    }
    if (p == exponentStart) return false;
    exponent += negativeExponent ? -e : e;
  }
  if (p != end || mantissa > (uint32_t(1) << 24) || exponent < -10 || exponent > 10) return false;
  real value = static_cast<real>(mantissa);
  value = exponent < 0 ? value / kPowers[-exponent] : value * kPowers[exponent];
  out = negative ? -value : value;
  return true;
}

std::string quoted(const char* begin, const char* end) {
  constexpr size_t kShown = 40;
  const size_t n = static_cast<size_t>(end - begin);
  std::string text(begin, n < kShown ? n : kShown);
  if (n > kShown) text += "...";
  return "\"" + text + "\"";
}

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool startsWithMark(const char* begin, const char* end) {
  return end - begin >= 3 && std::memcmp(begin, kByteOrderMark, 3) == 0;
}

class Reader {
 public:
  Reader(const std::string& filename, const WordVectorReadOptions& options)
      : filename_(filename), options_(options) {}

  WordVectorTable read() {
    // A FIFO would block the open itself, and a device such as /dev/zero never ends a line.
    utils::requireRegularFile(filename_);
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(filename_.c_str(), "rb"), std::fclose);
    if (!file) {
      throw std::invalid_argument(filename_ + " cannot be opened for loading!");
    }
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
      const long size = std::ftell(file.get());
      totalBytes_ = size > 0 ? size : 0;
      std::rewind(file.get());
    }
    std::vector<char> buffer(kChunkBytes);
    size_t kept = 0;  // bytes of an unfinished line at the start of the buffer
    bool atEnd = false;
    while (!atEnd && !done()) {
      if (kept == buffer.size()) buffer.resize(buffer.size() * 2);
      const size_t got = std::fread(buffer.data() + kept, 1, buffer.size() - kept, file.get());
      if (got == 0) {
        if (std::ferror(file.get())) fail("cannot be read");
        atEnd = true;
      }
      consumed_ += static_cast<int64_t>(got);
      const char* p = buffer.data();
      const char* end = buffer.data() + kept + got;
      while (p < end && !done()) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (!eol) {
          if (!atEnd) break;
          eol = end;  // the last line has no line feed
        }
        line(p, eol);
        p = eol < end ? eol + 1 : end;
      }
      kept = static_cast<size_t>(end - p);
      if (kept > 0 && p != buffer.data()) std::memmove(buffer.data(), p, kept);
      report();
    }
    if (table_.header && !done()) {
      fail("the header announces " + std::to_string(announced_) + " vectors but the file holds " +
           std::to_string(table_.words.size()));
    }
    if (table_.words.empty()) fail("holds no vectors");
    if (table_.values.capacity() > table_.values.size() + table_.values.size() / 4) {
      table_.values.shrink_to_fit();
    }
    return std::move(table_);
  }

 private:
  bool done() const {
    const int64_t n = static_cast<int64_t>(table_.words.size());
    if (options_.maxWords >= 0 && n >= options_.maxWords) return true;
    return table_.header && sawFirst_ && n >= announced_;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument(filename_ + ": " + what);
  }

  [[noreturn]] void failLine(const std::string& what) const {
    fail("line " + std::to_string(lineNumber_) + " " + what);
  }

  void report() {
    if (options_.progress) {
      options_.progress(consumed_, totalBytes_, static_cast<int64_t>(table_.words.size()));
    }
  }

  void reserveRows(int64_t rows) {
    if (options_.maxWords >= 0 && rows > options_.maxWords) rows = options_.maxWords;
    // A value takes at least two bytes ("0 "), so the file bounds the rows it can hold
    // whatever a header claims.
    const int64_t bound = totalBytes_ / (2 * table_.dim + 2) + 1;
    if (totalBytes_ > 0 && rows > bound) rows = bound;
    if (rows > 0) {
      table_.words.reserve(static_cast<size_t>(rows));
      table_.values.reserve(static_cast<size_t>(rows * table_.dim));
    }
  }

  void line(const char* begin, const char* end) {
    lineNumber_++;
    if (lineNumber_ == 1) {
      // A binary model file has NUL bytes in its first four; say what it is rather than show
      // them as a word.
      int32_t magic = 0;
      if (end - begin >= 4) std::memcpy(&magic, begin, sizeof(magic));
      if (magic == modelformat::kMagic) {
        throw std::invalid_argument(filename_ +
                                    " is a model file, not a text file of word vectors.");
      }
      // Editors on some systems begin a UTF-8 file with a byte-order mark; it is not part of
      // the first word.
      if (startsWithMark(begin, end)) begin += 3;
    }
    const char* p = skipBlanks(begin, end);
    if (p == end) return;
    const char* wordEnd = fieldEnd(p, end);
    if (!sawFirst_) {
      sawFirst_ = true;
      if (firstLine(p, wordEnd, end, begin)) return;
    }
    const std::string problem = wordProblem(p, static_cast<size_t>(wordEnd - p), true);
    if (!problem.empty()) failLine(problem);
    table_.words.emplace_back(p, wordEnd);
    const size_t base = table_.values.size();
    table_.values.resize(base + static_cast<size_t>(table_.dim));
    real* row = table_.values.data() + base;
    int64_t count = 0;
    p = skipBlanks(wordEnd, end);
    while (p < end) {
      const char* valueEnd = fieldEnd(p, end);
      if (count == table_.dim) {
        int64_t more = 0;
        for (; p < end; p = skipBlanks(fieldEnd(p, end), end)) more++;
        failLine("has " + std::to_string(count + more) + " values, the vectors have " +
                 std::to_string(table_.dim));
      }
      row[count] = parseValue(p, valueEnd, count);
      count++;
      p = skipBlanks(valueEnd, end);
    }
    if (count != table_.dim) {
      failLine("has " + std::to_string(count) + " values, the vectors have " +
               std::to_string(table_.dim));
    }
  }

  real parseValue(const char* begin, const char* end, int64_t position) const {
    real value = 0;
    if (parseShortDecimal(begin, end, value)) return value;
    // from_chars takes no leading plus sign, which some writers put before positive values.
    const char* start = (*begin == '+' && end - begin > 1) ? begin + 1 : begin;
    auto [ptr, ec] = std::from_chars(start, end, value);
    if (ec == std::errc::result_out_of_range) {
      // Too small for a real is zero; too large is an error.
      double wide = 0;
      auto [widePtr, wideEc] = std::from_chars(start, end, wide);
      if (wideEc == std::errc() && widePtr == end && std::fabs(wide) < 1) {
        return static_cast<real>(wide);
      }
      failLine("value " + std::to_string(position + 1) + " " + quoted(begin, end) +
               " is out of range");
    }
    if (ec != std::errc() || ptr != end) {
      failLine("value " + std::to_string(position + 1) + " " + quoted(begin, end) +
               " is not a number");
    }
    if (!std::isfinite(value)) {
      failLine("value " + std::to_string(position + 1) + " " + quoted(begin, end) +
               " is not a finite number");
    }
    return value;
  }

  // Returns true when the first line is a header (consumed), false when it is a vector, whose
  // dimension it then fixes.
  bool firstLine(const char* word, const char* wordEnd, const char* end, const char* begin) {
    using Header = WordVectorReadOptions::Header;
    const char* second = skipBlanks(wordEnd, end);
    const char* secondEnd = fieldEnd(second, end);
    int64_t n = 0;
    int64_t d = 0;
    const bool twoCounts = parseCount(word, wordEnd, n) && parseCount(second, secondEnd, d) &&
                           skipBlanks(secondEnd, end) == end;
    if (options_.header == Header::present || (options_.header == Header::detect && twoCounts)) {
      if (!twoCounts) {
        failLine("is not a header (the number of vectors and their dimension): " +
                 quoted(begin, end));
      }
      if (d < 1) failLine("announces vectors of dimension " + std::to_string(d));
      // Checked before anything is reserved for the rows: a header is a few bytes, the memory
      // it can ask for is not.
      if (d > Args::kMaxDimension) {
        failLine("announces vectors of dimension " + std::to_string(d) + " (at most " +
                 std::to_string(Args::kMaxDimension) + " are supported)");
      }
      table_.header = true;
      table_.dim = d;
      announced_ = n;
      reserveRows(n);
      return true;
    }
    int64_t values = 0;
    for (const char* p = second; p < end; p = skipBlanks(fieldEnd(p, end), end)) values++;
    if (values == 0) failLine("holds a word without values: " + quoted(begin, end));
    if (values > Args::kMaxDimension) {
      failLine("has " + std::to_string(values) + " values (vectors of at most " +
               std::to_string(Args::kMaxDimension) + " are supported)");
    }
    table_.dim = values;
    const int64_t lineBytes = end - begin + 1;
    reserveRows(totalBytes_ > 0 ? totalBytes_ / lineBytes + totalBytes_ / lineBytes / 8 + 16 : 0);
    return false;
  }

  const std::string& filename_;
  const WordVectorReadOptions& options_;
  WordVectorTable table_;
  int64_t totalBytes_ = 0;
  int64_t consumed_ = 0;
  int64_t lineNumber_ = 0;
  int64_t announced_ = 0;
  bool sawFirst_ = false;
};

}  // namespace

std::string wordProblem(const char* word, size_t size, bool utf8) {
  if (size > Dictionary::MAX_WORD_BYTES) {
    return "holds a word of " + std::to_string(size) + " bytes (at most " +
           std::to_string(Dictionary::MAX_WORD_BYTES) + " are supported)";
  }
  // The vocabulary stores a word up to a NUL byte, so such a word would come back as another
  // word, and the model saved from it would not read back.
  const void* nul = std::memchr(word, 0, size);
  if (nul != nullptr) {
    const char* at = static_cast<const char*>(nul);
    return "holds a word with a NUL byte after " + quoted(word, at);
  }
  if (utf8 && !utils::isValidUtf8(word, size)) {
    return "holds a word that is not valid UTF-8 text; convert the file to UTF-8 (for example "
           "with iconv)";
  }
  return std::string();
}

ModelParts wordVectorModel(WordVectorTable&& table) {
  const int64_t rows = static_cast<int64_t>(table.words.size());
  if (rows == 0 || table.dim < 1 ||
      table.values.size() != static_cast<size_t>(rows) * static_cast<size_t>(table.dim)) {
    throw std::invalid_argument("Word vectors need at least one word and one value per word.");
  }
  if (table.dim > Args::kMaxDimension) {
    throw std::invalid_argument("Word vectors of dimension " + std::to_string(table.dim) +
                                " are not supported (at most " +
                                std::to_string(Args::kMaxDimension) + ").");
  }
  ModelParts parts;
  parts.args = std::make_shared<Args>();
  Args& args = *parts.args;
  args.model = model_name::sg;
  args.loss = loss_name::ns;
  args.dim = static_cast<int>(table.dim);
  args.minn = 0;
  args.maxn = 0;
  args.bucket = 0;
  args.wordNgrams = 1;
  args.minCount = 1;
  args.qout = false;

  // Every name is a word: while the vocabulary is built no name can begin with the label
  // prefix, since names hold no white space.
  const std::string prefix = args.label;
  args.label = "\n";
  parts.dict = std::make_shared<Dictionary>(parts.args);
  Dictionary& dict = *parts.dict;
  // The row of each id (its last appearance); ids follow first appearances.
  std::vector<int64_t> rowOf;
  rowOf.reserve(table.words.size());
  // Growing by doubling would move millions of entries at a time, beyond the reach of polls.
  dict.reserve(table.words.size());
  for (int64_t i = 0; i < rows; i++) {
    // Millions of words take seconds to add.
    if ((i + 1) % kRowsPerPoll == 0) {
      checkInterrupt();
    }
    const int32_t id = dict.getId(table.words[i]);
    if (id >= 0) {
      rowOf[id] = i;
      continue;
    }
    dict.add(table.words[i]);
    rowOf.push_back(i);
  }
  std::vector<std::string>().swap(table.words);
  // All counts are 1, so the stable sort keeps the order of first appearance.
  dict.threshold(1, 0);
  dict.init();
  args.label = prefix;

  const int64_t nwords = dict.nwords();
  if (nwords > modelformat::kMaxRows) {
    throw std::invalid_argument("Too many words: at most " + std::to_string(modelformat::kMaxRows) +
                                " are supported.");
  }
  // Rows move in place, in increasing id order: row id, once overwritten, is needed by no later
  // id, since each id's row lies at or after its first appearance, which is at or after the id.
  const size_t dim = static_cast<size_t>(table.dim);
  real* values = table.values.data();
  for (int64_t id = 0; id < nwords; id++) {
    if ((id + 1) % kRowsPerPoll == 0) {
      checkInterrupt();
    }
    if (rowOf[id] != id) {
      std::copy(values + rowOf[id] * dim, values + (rowOf[id] + 1) * dim, values + id * dim);
    }
  }
  table.values.resize(static_cast<size_t>(nwords) * dim);
  parts.input = std::make_shared<DenseMatrix>(nwords, table.dim, std::move(table.values));
  parts.output = std::make_shared<DenseMatrix>(0, table.dim);
  parts.quant = false;
  parts.model = std::make_shared<Model>(parts.input, parts.output,
                                        createLoss(args, dict, parts.output), false);
  return parts;
}

WordVectorTable readWordVectors(const std::string& filename, const WordVectorReadOptions& options) {
  return Reader(filename, options).read();
}

}  // namespace velmora

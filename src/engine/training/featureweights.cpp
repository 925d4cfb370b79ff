/*
 * Counts in one pass over the stream how many texts use each row and how often, then goes over the
 * rows twice: once for the mean weight, once for the factors. The stream is left at its end.
 */
#include "training/featureweights.h"

#include <cmath>
#include <stdexcept>

#include "base/console.h"

namespace velmora {

namespace {
// Lines read between two interrupt polls.
constexpr int64_t kLinesPerPoll = 4096;
}  // namespace

std::vector<real> idfRowRates(const Dictionary& dict, std::istream& in, int64_t rows) {
  if (rows <= 0) {
    return {};
  }
  const size_t count = static_cast<size_t>(rows);
  std::vector<int64_t> texts(count, 0);
  std::vector<int64_t> occurrences(count, 0);
  // The last text that counted each row, so a row repeated in a text counts it once.
  std::vector<int64_t> lastText(count, -1);
  std::vector<int32_t> line;
  std::vector<int32_t> labels;
  int64_t textCount = 0;
  // A fail state left by an earlier read would make the seek fail, so it is cleared first.
  in.clear();
  in.seekg(std::streampos(0));
  while (in.peek() != std::char_traits<char>::eof()) {
    if (textCount % kLinesPerPoll == 0) {
      checkInterrupt();
    }
    dict.getLine(in, line, labels);
    if (!line.empty()) {
      for (int32_t id : line) {
        if (id < 0 || id >= rows) {
          throw std::logic_error("A feature of a training text has no input row.");
        }
        const size_t r = static_cast<size_t>(id);
        occurrences[r]++;
        if (lastText[r] != textCount) {
          lastText[r] = textCount;
          texts[r]++;
        }
      }
      textCount++;
    }
    if (in.eof()) {
      break;
    }
  }
  std::vector<real> rates(count, 1.0f);
  // A row's text count never exceeds textCount, so the logarithm is not negative and the weight is
  // at least 1.
  auto idf = [&](size_t r) {
    return std::log((1.0 + static_cast<double>(textCount)) /
                    (1.0 + static_cast<double>(texts[r]))) +
           1.0;
  };
  double weighted = 0.0;
  double total = 0.0;
  for (size_t r = 0; r < count; r++) {
    if (texts[r] > 0) {
      weighted += idf(r) * static_cast<double>(occurrences[r]);
      total += static_cast<double>(occurrences[r]);
    }
  }
  // Without any feature the mean would be 0 / 0.
  if (total == 0.0) {
    return rates;
  }
  const double mean = weighted / total;
  for (size_t r = 0; r < count; r++) {
    if (texts[r] > 0) {
      // With 3 texts, a row in all of them weighs 1 and a row in one weighs 1.693; at 3 and 1
      // occurrences the mean is 1.173 and the factors about 0.73 and 2.08.
      const double c = idf(r) / mean;
      rates[r] = static_cast<real>(c * c);
    }
  }
  return rates;
}

}  // namespace velmora

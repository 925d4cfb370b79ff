/*
 * Scores a labelled set against a model while that model trains, and can hold on to the best
 * weights seen. The file is encoded once into word and label ids, so a later scoring runs the
 * model over texts in memory, split into parts that each fill a tally of their own.
 * ValidationWatch starts a scoring at each checkpoint, writes the result into the training point
 * and answers whether training goes on. Text for the console is gathered under a lock and printed
 * later by report(). keepBest belongs after the run, since it may overwrite the model's matrices.
 */
#include "training/validation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "base/console.h"
#include "base/utils.h"
#include "model/loss.h"
#include "numerics/threadparts.h"

namespace velmora {

namespace {

// What one thread adds up over its share of the texts.
struct Tally {
  // Divisor of precision, as gold is of recall. Both are summed over the texts before dividing, so
  // a text with many labels weighs more than one with a single label.
  int64_t predicted = 0;
  int64_t gold = 0;
  int64_t correct = 0;
  double loss = 0.0;
  // Texts with at least one known label. This can be lower than the number of texts scored, so the
  // mean loss needs a divisor of its own.
  int64_t lossTexts = 0;
  std::exception_ptr error;
};

}  // namespace

ValidationSet::ValidationSet(const std::string& path, const Dictionary& dict) {
  utils::requireRegularFile(path);
  std::ifstream in(path);
  if (!in.is_open()) {
    throw std::invalid_argument(path + " cannot be opened for validation!");
  }
  std::string text;
  std::vector<int32_t> words;
  std::vector<int32_t> labels;
  std::string token;
  while (std::getline(in, text)) {
    // std::getline strips the newline; it is put back so that the dictionary reads a finished
    // line.
    std::istringstream line(text + "\n");
    dict.getLine(line, words, labels);
    // The labels the dictionary dropped: tokens of the label kind that it does not know.
    int32_t unknown = 0;
    std::istringstream tokens(text);
    while (dict.readWord(tokens, token)) {
      // A text with one known and two unknown labels ends up with one entry in labels and unknown
      // = 2.
      if (dict.getType(token) == entry_type::label && dict.getId(token) < 0) {
        unknown++;
      }
    }
    // A text whose labels are all unknown stays in: it has no loss, but its labels raise the gold
    // count and so lower recall.
    if (words.empty() || (labels.empty() && unknown == 0)) {
      continue;
    }
    examples_.push_back(Example{words, labels, unknown});
    unknownLabels_ += unknown;
  }
  if (examples_.empty()) {
    throw std::invalid_argument(path + " holds no labelled text to validate with.");
  }
}

ValidationSet::Score ValidationSet::score(const Model& model, int32_t k, bool oneVsAll,
                                          int32_t threads) const {
  const int64_t rows = model.outputMatrix->size(0);
  // Cuts k to the range from 1 to the number of output rows: with 3 rows, k = 5 asks for 3 labels
  // and k = 0 for 1.
  const int32_t limit = static_cast<int32_t>(std::min<int64_t>(std::max(k, 1), rows));
  const int32_t dim = static_cast<int32_t>(model.inputMatrix->size(1));
  const size_t n = examples_.size();
  // Small sets get fewer parts than threads: 100 texts give at most 100 / 64 + 1 = 2 parts, even
  // with 8 threads.
  const size_t parts = static_cast<size_t>(
      std::max<int64_t>(1, std::min<int64_t>(threads, static_cast<int64_t>(n / 64 + 1))));
  std::vector<Tally> tallies(parts);
  auto scorePart = [&](size_t part) {
    Tally& t = tallies[part];
    try {
      // Each part has its own state and buffers; the model is shared and only read.
      Model::State state(dim, static_cast<int32_t>(rows), 0);
      Predictions predictions;
      predictions.reserve(static_cast<size_t>(limit) + 1);
      std::vector<int32_t> target(1);
      // These half-open ranges meet without gap or overlap: 10 texts in 3 parts give 0 to 2, 3 to
      // 5 and 6 to 9.
      for (size_t i = part * n / parts; i < (part + 1) * n / parts; i++) {
        const Example& e = examples_[i];
        model.computeHidden(e.words, state);
        predictions.clear();
        model.loss->predict(limit, 0.0f, predictions, state);
        t.predicted += static_cast<int64_t>(predictions.size());
        t.gold += static_cast<int64_t>(e.labels.size()) + e.unknown;
        for (const auto& p : predictions) {
          if (std::find(e.labels.begin(), e.labels.end(), p.second) != e.labels.end()) {
            t.correct++;
          }
        }
        // No known label means no target for the loss; the text has already been counted for
        // precision and recall.
        if (e.labels.empty()) {
          continue;
        }
        double loss = 0.0;
        if (oneVsAll) {
          loss = model.loss->forward(e.labels, -1, state, 0.0f, false);
        } else {
          for (size_t j = 0; j < e.labels.size(); j++) {
            loss += model.loss->forward(e.labels, static_cast<int32_t>(j), state, 0.0f, false);
          }
          loss /= static_cast<double>(e.labels.size());
        }
        t.loss += loss;
        t.lossTexts++;
      }
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is kept here and
      // thrown again on the calling thread.
      t.error = std::current_exception();
    }
  };
  // A part whose thread cannot be started runs on this thread: the score is the same.
  runParts(static_cast<unsigned>(parts), [&](unsigned part) { scorePart(part); });
  Tally total;
  for (const Tally& t : tallies) {
    if (t.error) {
      std::rethrow_exception(t.error);
    }
    total.predicted += t.predicted;
    total.gold += t.gold;
    total.correct += t.correct;
    total.loss += t.loss;
    total.lossTexts += t.lossTexts;
  }
  // A ratio without a divisor becomes NaN, which cannot be mistaken for a real score of 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Score s;
  s.precision = total.predicted > 0 ? static_cast<double>(total.correct) / total.predicted : nan;
  s.recall = total.gold > 0 ? static_cast<double>(total.correct) / total.gold : nan;
  s.loss = total.lossTexts > 0 ? total.loss / static_cast<double>(total.lossTexts) : nan;
  return s;
}

ValidationWatch::ValidationWatch(const std::string& path, const Args& args, const Dictionary& dict,
                                 int32_t k, int32_t patience)
    : set_(path, dict),
      args_(args),
      k_(k),
      patience_(patience),
      bestLoss_(std::numeric_limits<double>::infinity()) {
  if (set_.unknownLabels() > 0 && args.verbose > 0) {
    Rcout << "The validation set has " << set_.unknownLabels()
          << " labels that the model lacks; they count as labels never found.\n"
          << std::flush;
  }
}

bool ValidationWatch::atPoint(const Model& model, TrainingPoint& point, size_t index) {
  const ValidationSet::Score s =
      set_.score(model, k_, args_.loss == loss_name::ova, std::max(args_.thread, 1));
  point.validated = true;
  point.precision = s.precision;
  point.recall = s.recall;
  point.validationLoss = s.loss;
  if (args_.verbose > 1) {
    std::ostringstream line;
    line << "\rValidation at epoch " << std::fixed << std::setprecision(2) << point.epoch
         << ": precision " << std::setprecision(4) << s.precision << ", recall " << s.recall
         << ", loss " << s.loss << "\n";
    std::lock_guard<std::mutex> lock(reportMutex_);
    pending_ += line.str();
  }
  if (patience_ <= 0) {
    return true;
  }
  // The infinite start value lets the first finite loss become the best. An equal or NaN loss
  // compares false and counts as a point without improvement.
  if (s.loss < bestLoss_) {
    bestLoss_ = s.loss;
    bestIndex_ = static_cast<int64_t>(index);
    bestEpoch_ = point.epoch;
    sinceBest_ = 0;
    const Matrix& input = *model.inputMatrix;
    const Matrix& output = *model.outputMatrix;
    bestInput_.assign(input.rowData(), input.rowData() + input.size(0) * input.size(1));
    bestOutput_.assign(output.rowData(), output.rowData() + output.size(0) * output.size(1));
    return true;
  }
  // With a patience of 2, the losses 0.50, 0.52, 0.51 stop training at the third point, where
  // sinceBest_ reaches 2.
  return ++sinceBest_ < patience_;
}

void ValidationWatch::report() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(reportMutex_);
    // Swapping keeps the lock short: the printing happens after it is released.
    text.swap(pending_);
  }
  if (!text.empty()) {
    Rcout << text << std::flush;
  }
}

int64_t ValidationWatch::keepBest(Model& model, bool stopped, const TrainingPoint& last,
                                  size_t lastIndex) {
  // bestIndex_ is still negative when no point had a finite loss, so there are no saved rows to
  // put back.
  if (patience_ <= 0 || bestIndex_ < 0) {
    return -1;
  }
  // Every comparison with NaN is false, so a last point without a usable loss has to be tested for
  // separately.
  const bool earlier = bestLoss_ < last.validationLoss || std::isnan(last.validationLoss);
  if (earlier) {
    std::copy(bestInput_.begin(), bestInput_.end(), model.inputMatrix->rowData());
    std::copy(bestOutput_.begin(), bestOutput_.end(), model.outputMatrix->rowData());
  }
  if (args_.verbose > 0 && (stopped || earlier)) {
    const std::ios_base::fmtflags flags = Rcout.flags();
    Rcout << std::fixed << std::setprecision(2);
    if (stopped) {
      Rcout << "Early stopping at epoch " << last.epoch << ": the validation loss did not "
            << "improve for " << patience_ << " points. ";
    }
    Rcout << "Keeping the model of epoch " << bestEpoch_ << ", whose validation loss "
          << std::setprecision(4) << bestLoss_ << " is the lowest seen.\n"
          << std::flush;
    Rcout.flags(flags);
  }
  return earlier ? bestIndex_ : static_cast<int64_t>(lastIndex);
}

}  // namespace velmora

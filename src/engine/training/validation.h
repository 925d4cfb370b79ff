#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "model/model.h"
#include "settings/args.h"
#include "training/history.h"
#include "vocabulary/dictionary.h"

namespace velmora {

// A labelled set scored while a classifier trains: its lines are encoded once, with the
// dictionary of the run, and scored at every checkpoint.
class ValidationSet {
 public:
  struct Score {
    // Of the k most probable labels: the share that are labels of their text, and the share
    // of the texts' labels found among them. Labels the model lacks count among the texts'
    // labels and can never be found.
    double precision;
    double recall;
    // The model's own loss, without updating it, averaged over the labels the model knows:
    // the loss of each label as the target, averaged per text, then over texts (ova: the loss
    // of the text with all its labels). NaN when no text has a label the model knows.
    double loss;
  };

  // Reads the labelled file `path` (the format of training files). Lines without a word or
  // without a label are skipped, as evaluation skips them. Throws std::invalid_argument when
  // the file cannot be read or holds no line to score.
  ValidationSet(const std::string& path, const Dictionary& dict);

  // The texts scored, and how many of their labels the model lacks.
  int64_t examples() const { return static_cast<int64_t>(examples_.size()); }
  int64_t unknownLabels() const { return unknownLabels_; }

  // Scores `model` on up to `threads` threads, the calling one among them; the model must not
  // change meanwhile. `oneVsAll` selects the loss's form of target.
  Score score(const Model& model, int32_t k, bool oneVsAll, int32_t threads) const;

 private:
  struct Example {
    std::vector<int32_t> words;
    std::vector<int32_t> labels;
    int32_t unknown;
  };
  std::vector<Example> examples_;
  int64_t unknownLabels_ = 0;
};

// Scores a validation set at a run's checkpoints and, with early stopping, keeps a copy of the
// rows of the model with the lowest validation loss seen: one copy of both matrices, as large
// as the model itself, refreshed at every new best point.
class ValidationWatch {
 public:
  // `patience`: stop after that many points without a lower validation loss; 0 never stops.
  ValidationWatch(const std::string& path, const Args& args, const Dictionary& dict, int32_t k,
                  int32_t patience);

  // The checkpoint callback: scores `model` into `point` (the point's number in the history is
  // `index`) and returns false when training should stop. Runs on any thread: its line for the
  // console (verbosity above 1) waits for report().
  bool atPoint(const Model& model, TrainingPoint& point, size_t index);
  // Prints the lines of the points scored since the last call; on the calling thread only.
  void report();

  // Puts the best rows back into `model` when the last point, number `lastIndex`, was worse;
  // returns the history number of the point whose model it holds then, or -1 without early
  // stopping. Says so at verbosity above 0.
  int64_t keepBest(Model& model, bool stopped, const TrainingPoint& last, size_t lastIndex);

  const ValidationSet& set() const { return set_; }

 private:
  ValidationSet set_;
  const Args& args_;
  int32_t k_;
  int32_t patience_;
  int32_t sinceBest_ = 0;
  double bestLoss_;
  int64_t bestIndex_ = -1;
  double bestEpoch_ = 0.0;
  std::vector<real> bestInput_;
  std::vector<real> bestOutput_;
  std::mutex reportMutex_;
  std::string pending_;
};

}  // namespace velmora

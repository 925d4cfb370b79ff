#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "model/loss.h"
#include "model/model.h"
#include "numerics/real.h"
#include "numerics/vector.h"
#include "settings/args.h"
#include "vocabulary/dictionary.h"

// Why a classifier scores a text as it does. A label's score is linear in the text's input rows:
// the hidden vector is the mean of the rows, so the part each row contributes to a label's
// score is (row . u) / N, N being the number of rows and u the label's output vector. The
// contributions of a text therefore add up to the score, with no remainder.
//
// The score and u depend on the loss:
// - softmax, one-vs-all, negative sampling: u is the label's output row and the score is the
//   logit the probability is made from (softmax over all labels, or the logistic function);
// - hierarchical softmax: u is the signed sum of the output rows of the tree nodes on the
//   label's path, + for a step into a right subtree and - for a left one, so the score is the
//   signed sum of the node scores along the path. The label's probability is the product of
//   the logistic function of each signed node score, which no single sum determines; the
//   signed sum grows with each node's confidence in the label's direction.
namespace velmora {

enum class FeatureKind : uint8_t { word = 0, charNgram = 1, wordNgram = 2, endOfLine = 3 };

// One input row of a text. Every word of the text has a `word` row (`endOfLine` for the end of
// the line), followed by the rows of its character n-grams; word n-grams follow all words, as
// the line encoding orders them. A word the model holds no row for (a word outside the
// vocabulary, or one that pruning dropped) keeps its line with row -1 and contributes nothing.
struct ExplainedRow {
  FeatureKind kind;
  // The input-matrix row, or -1.
  int32_t row;
  // Position of the word in the text (from 0) that produced the row; for a word n-gram, the
  // position of its first word.
  int32_t word;
  // The text that produced the row: the word, the n-gram's characters (with the word-boundary
  // markers "<" and ">"), or the words of a word n-gram separated by single spaces; bytes
  // [textBegin, textBegin + textSize) of Explanation::texts.
  uint32_t textBegin;
  uint32_t textSize;
};

struct Explanation {
  std::vector<ExplainedRow> rows;
  std::string texts;
  // Rows that have an input row (row >= 0): N, the divisor of the mean.
  int32_t rowCount = 0;
  // The labels explained (label indices, from 0), their scores (the sum of their
  // contributions, in double precision) and probabilities: as the engine predicts over all
  // labels (predictLine) with its 1e-5 offset taken off and kept within 0 and 1; 0 for a label
  // prediction does not report (a pruned branch of hierarchical softmax), and for every label
  // of a text without rows.
  std::vector<int32_t> labels;
  std::vector<double> scores;
  std::vector<double> probabilities;
  // The sum of those probabilities over every label of the model, not only those explained.
  double probabilityTotal = 0.0;
  // contributions[l * rows.size() + r]: row r's part of the score of labels[l].
  std::vector<double> contributions;

  std::string text(const ExplainedRow& row) const {
    return texts.substr(row.textBegin, row.textSize);
  }
  void clear();
};

// Explains texts with one classifier. Holds scratch space for one text at a time: use one per
// thread. The dictionary and the model must outlive it and stay unchanged.
class Explainer {
 public:
  // Throws std::invalid_argument when the model has no labels.
  Explainer(std::shared_ptr<const Dictionary> dict, std::shared_ptr<const Args> args,
            std::shared_ptr<const Model> model);

  // Reads one line from `in`, as prediction reads it (labels in the text are ignored), and
  // explains it for `labels` (label indices), or when `labels` is empty for the k most
  // probable labels in the order prediction gives them (k = -1: all labels; k above the number
  // of labels: all). A text without rows gets no label when labels are chosen by k. With
  // `byWord`, each word's character n-gram rows are added into the word's own row (a word's
  // line then carries the part of the whole word); word n-grams keep their own lines.
  // Throws std::invalid_argument for k below 1 (other than -1) and for a label out of range.
  void explain(std::istream& in, const std::vector<int32_t>& labels, int32_t k, bool byWord,
               Explanation& out);

  // u of label `label` (see the top of this file), in double precision, into `out` (dim
  // values). Throws std::invalid_argument for a label out of range.
  void labelVector(int32_t label, double* out);

  // The weight of word `word` (a word id) for each label whose u is given (`labelVectors`
  // holds `labelCount` of them, dim values each): the score one occurrence of the word adds to
  // a text of N rows, times N, that is the sum of its rows (its character n-grams included)
  // times u. weights[l] gets the weight for label vector l.
  void wordWeights(int32_t word, const double* labelVectors, size_t labelCount, double* weights);

 private:
  void readRows(std::istream& in, Explanation& out);
  void chooseLabels(const std::vector<int32_t>& labels, int32_t k, Explanation& out);
  void contribute(Explanation& out);
  void mergeByWord(Explanation& out);
  // The values of input row `row`, as the model adds them into the hidden vector.
  const real* inputRow(int32_t row);

  std::shared_ptr<const Dictionary> dict_;
  std::shared_ptr<const Args> args_;
  std::shared_ptr<const Model> model_;
  const HierarchicalSoftmaxLoss* tree_;
  int32_t dim_;
  int32_t nlabels_;
  Model::State state_;
  Predictions predictions_;
  std::vector<double> probabilityOf_;
  std::vector<int32_t> ids_;
  std::vector<int32_t> hashes_;
  std::vector<uint32_t> wordText_;
  std::vector<int32_t> subwords_;
  std::vector<std::string> substrings_;
  std::vector<double> labelVectors_;
  Vector decoded_;
  Vector outputRow_;
  std::string token_;
};

}  // namespace velmora

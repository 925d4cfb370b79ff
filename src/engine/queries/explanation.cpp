/*
 * Splits the score of a label for one line of text into a part for each input row the line uses.
 * explain() turns the line into rows, asks the model for probabilities and labels, then takes the
 * dot product of each row with each label's vector and divides it by the row count, so the parts
 * add up to the score. The steps pass data through ids_, probabilityOf_ and other members that
 * each call overwrites, so they must run in that order and one Explainer cannot serve two calls at
 * once.
 */
#include "queries/explanation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velmora {

namespace {

// Products in double precision, so that the parts of a score add up to it with no more than
// double rounding, however many rows a text has.
double dotDouble(const real* x, const double* u, int64_t n) {
  double sum = 0.0;
  for (int64_t j = 0; j < n; j++) {
    sum += static_cast<double>(x[j]) * u[j];
  }
  return sum;
}

// The engine adds 1e-5 to a probability before taking its logarithm; the probability itself is
// wanted here.
double plainProbability(real score) {
  const double p = static_cast<double>(std::exp(score)) - 1e-5;
  // Rounding can leave the difference slightly outside the range: a score of log(1e-5) comes back
  // as about 0, perhaps just below it.
  return std::min(std::max(p, 0.0), 1.0);
}

}  // namespace

void Explanation::clear() {
  rows.clear();
  texts.clear();
  rowCount = 0;
  labels.clear();
  scores.clear();
  probabilities.clear();
  probabilityTotal = 0.0;
  contributions.clear();
}

// The later initialisers read model_ and dict_ because the parameters have been moved from, so
// those members must be declared before the ones that use them. tree_ stays null unless the loss
// is a hierarchical softmax, and labelVector() chooses its method by that.
Explainer::Explainer(std::shared_ptr<const Dictionary> dict, std::shared_ptr<const Args> args,
                     std::shared_ptr<const Model> model)
    : dict_(std::move(dict)),
      args_(std::move(args)),
      model_(std::move(model)),
      tree_(dynamic_cast<const HierarchicalSoftmaxLoss*>(model_->loss.get())),
      dim_(static_cast<int32_t>(model_->inputMatrix->size(1))),
      nlabels_(dict_->nlabels()),
      state_(dim_, nlabels_, 0),
      decoded_(dim_),
      outputRow_(dim_) {
  if (nlabels_ <= 0) {
    throw std::invalid_argument("The model has no labels to explain.");
  }
}

// For a quantized matrix the result points into decoded_, so it holds only until the next call.
// Callers finish with one row before they ask for another.
const real* Explainer::inputRow(int32_t row) {
  const Matrix& input = *model_->inputMatrix;
  if (const real* rows = input.rowData()) {
    return rows + static_cast<int64_t>(row) * dim_;
  }
  // A quantized row decoded as the model adds it into the hidden vector: from zero.
  decoded_.zero();
  input.addRowToVector(decoded_, row);
  return decoded_.data();
}

// Writes dim_ doubles to out, the vector whose dot product with the hidden vector is the label's
// score. Without a tree that is the label's own output row.
void Explainer::labelVector(int32_t label, double* out) {
  if (label < 0 || label >= nlabels_) {
    throw std::invalid_argument("Label index out of range.");
  }
  std::fill(out, out + dim_, 0.0);
  auto add = [&](int32_t row, double sign) {
    outputRow_.zero();
    model_->outputMatrix->addRowToVector(outputRow_, row);
    for (int32_t j = 0; j < dim_; j++) {
      out[j] += sign * static_cast<double>(outputRow_[j]);
    }
  };
  if (tree_ == nullptr) {
    add(label, 1.0);
    return;
  }
  // With a tree the vector is a signed sum of the rows on the label's path: path 7, 4 with code
  // true, false gives row 7 minus row 4. The score is then a sum of signed node scores, not the
  // logarithm of the probability.
  const std::vector<int32_t>& path = tree_->getPaths()[static_cast<size_t>(label)];
  const std::vector<bool>& code = tree_->getCodes()[static_cast<size_t>(label)];
  for (size_t t = 0; t < path.size(); t++) {
    add(path[t], code[t] ? 1.0 : -1.0);
  }
}

void Explainer::readRows(std::istream& in, Explanation& out) {
  // The rows in the order Dictionary::getLine (supervised) gives the line's features, each
  // with where it came from.
  dict_->reset(in);
  ids_.clear();
  hashes_.clear();
  wordText_.clear();
  int32_t position = 0;
  auto addRow = [&](FeatureKind kind, int32_t row, int32_t word, size_t begin, size_t size) {
    out.rows.push_back(
        ExplainedRow{kind, row, word, static_cast<uint32_t>(begin), static_cast<uint32_t>(size)});
    // A word without a row of its own is still listed, with a negative row, but is left out of
    // ids_ and so out of the prediction and of rowCount.
    if (row >= 0) {
      ids_.push_back(row);
    }
  };
  while (dict_->readWord(in, token_)) {
    const uint32_t h = dict_->hash(token_);
    const int32_t id = dict_->getId(token_, h);
    const entry_type type = id < 0 ? dict_->getType(token_) : dict_->getType(id);
    const bool endOfLine = token_ == Dictionary::EOS;
    if (type == entry_type::word) {
      const size_t begin = out.texts.size();
      out.texts += token_;
      // Two entries per word, offset and size in out.texts, so word w is found at 2 * w and 2 * w
      // + 1 when the word n-grams are spelled out below.
      wordText_.push_back(static_cast<uint32_t>(begin));
      wordText_.push_back(static_cast<uint32_t>(token_.size()));
      // The word's own id first when it has one, then the rows of its character n-grams.
      dict_->getSubwords(token_, subwords_, substrings_);
      // The word's own row is added separately, so the loop skips it in subwords_. An unknown word
      // has no such first entry and the loop starts at 0.
      const size_t own = id >= 0 ? 1 : 0;
      addRow(endOfLine ? FeatureKind::endOfLine : FeatureKind::word, id, position, begin,
             token_.size());
      for (size_t i = own; i < subwords_.size(); i++) {
        const size_t at = out.texts.size();
        out.texts += substrings_[i];
        addRow(FeatureKind::charNgram, subwords_[i], position, at, substrings_[i].size());
      }
      hashes_.push_back(static_cast<int32_t>(h));
      position++;
    }
    if (endOfLine) {
      break;
    }
  }
  const size_t span = static_cast<size_t>(std::max(args_->wordNgrams, 1));
  for (size_t i = 0; i < hashes_.size(); i++) {
    // Starts at two words, since single words are already listed: with wordNgrams 2, the words a b
    // c give "a b" and "b c".
    for (size_t j = i + 1; j < hashes_.size() && j < i + span; j++) {
      const int32_t row = dict_->wordNgramRow(hashes_.data() + i, j - i + 1);
      if (row < 0) {
        continue;
      }
      token_.clear();
      for (size_t w = i; w <= j; w++) {
        if (w > i) {
          token_ += ' ';
        }
        token_.append(out.texts, wordText_[2 * w], wordText_[2 * w + 1]);
      }
      const size_t at = out.texts.size();
      out.texts += token_;
      addRow(FeatureKind::wordNgram, row, static_cast<int32_t>(i), at, token_.size());
    }
  }
  out.rowCount = static_cast<int32_t>(ids_.size());
}

// Labels given by the caller are used as they stand, in their order and with repeats, and k then
// only has to be valid. Otherwise the model's best k are taken, or every predicted label for -1. A
// line with no rows gets no labels unless the caller named some.
void Explainer::chooseLabels(const std::vector<int32_t>& labels, int32_t k, Explanation& out) {
  if (k != -1 && k <= 0) {
    throw std::invalid_argument("k needs to be 1 or higher!");
  }
  for (int32_t label : labels) {
    if (label < 0 || label >= nlabels_) {
      throw std::invalid_argument("Label index out of range.");
    }
  }
  // Labels that the prediction does not return keep probability 0.
  probabilityOf_.assign(static_cast<size_t>(nlabels_), 0.0);
  long double total = 0;
  predictions_.clear();
  if (!ids_.empty()) {
    // Every label's probability, from the same call that prediction makes.
    model_->predict(ids_, -1, 0.0f, predictions_, state_);
    for (const auto& p : predictions_) {
      const double probability = plainProbability(p.first);
      probabilityOf_[static_cast<size_t>(p.second)] = probability;
      total += probability;
    }
  }
  out.probabilityTotal = static_cast<double>(total);
  if (!labels.empty()) {
    out.labels = labels;
  } else if (!ids_.empty()) {
    // When k is -1 or covers every label, the first prediction already holds the answer and is
    // reused.
    if (k != -1 && k < nlabels_) {
      predictions_.clear();
      model_->predict(ids_, k, 0.0f, predictions_, state_);
    }
    for (const auto& p : predictions_) {
      out.labels.push_back(p.second);
    }
  }
}

// Fills a table with one line of rowTotal values per label: with 3 rows, label 1 and row 2 are at
// 1 * 3 + 2 = 5. Rows without an id keep 0 there.
void Explainer::contribute(Explanation& out) {
  const size_t rowTotal = out.rows.size();
  const size_t labelCount = out.labels.size();
  out.contributions.assign(labelCount * rowTotal, 0.0);
  out.scores.assign(labelCount, 0.0);
  labelVectors_.resize(labelCount * static_cast<size_t>(dim_));
  for (size_t l = 0; l < labelCount; l++) {
    labelVector(out.labels[l], labelVectors_.data() + l * static_cast<size_t>(dim_));
  }
  if (out.rowCount == 0) {
    return;
  }
  // The hidden vector is the mean of the rows used, so the divisor is rowCount, which leaves out
  // rows without an id, and not rowTotal.
  const double n = static_cast<double>(out.rowCount);
  for (size_t r = 0; r < rowTotal; r++) {
    const int32_t row = out.rows[r].row;
    if (row < 0) {
      continue;
    }
    // Each row is fetched once for all labels, which saves decoding a quantized row again per
    // label.
    const real* x = inputRow(row);
    for (size_t l = 0; l < labelCount; l++) {
      const double c = dotDouble(x, labelVectors_.data() + l * static_cast<size_t>(dim_), dim_) / n;
      out.contributions[l * rowTotal + r] = c;
      out.scores[l] += c;
    }
  }
}

// Folds character n-grams into their word by adding up their contributions. The scores stay the
// same, and rowCount still counts the rows before merging.
void Explainer::mergeByWord(Explanation& out) {
  const size_t rowTotal = out.rows.size();
  const size_t labelCount = out.labels.size();
  // kept[r]: the line row r goes to. A word's n-gram rows follow the word's own row.
  std::vector<size_t> kept(rowTotal);
  size_t lines = 0;
  for (size_t r = 0; r < rowTotal; r++) {
    if (out.rows[r].kind == FeatureKind::charNgram && lines > 0) {
      kept[r] = lines - 1;
    } else {
      // Compacting in place works because lines never exceeds r. Rows word, n-gram, n-gram, word
      // give kept 0, 0, 0, 1.
      out.rows[lines] = out.rows[r];
      kept[r] = lines++;
    }
  }
  std::vector<double> merged(labelCount * lines, 0.0);
  for (size_t l = 0; l < labelCount; l++) {
    for (size_t r = 0; r < rowTotal; r++) {
      merged[l * lines + kept[r]] += out.contributions[l * rowTotal + r];
    }
  }
  out.rows.resize(lines);
  out.contributions.swap(merged);
}

void Explainer::explain(std::istream& in, const std::vector<int32_t>& labels, int32_t k,
                        bool byWord, Explanation& out) {
  out.clear();
  readRows(in, out);
  chooseLabels(labels, k, out);
  for (int32_t label : out.labels) {
    out.probabilities.push_back(probabilityOf_[static_cast<size_t>(label)]);
  }
  contribute(out);
  if (byWord) {
    mergeByWord(out);
  }
}

// Takes labelCount vectors of dim_ doubles laid end to end, as labelVector() writes them. The
// weights are plain sums over the word's rows, not divided by a row count as in contribute(),
// because that count depends on the text.
void Explainer::wordWeights(int32_t word, const double* labelVectors, size_t labelCount,
                            double* weights) {
  if (word < 0 || word >= dict_->nwords()) {
    throw std::invalid_argument("Word id out of range.");
  }
  std::fill(weights, weights + labelCount, 0.0);
  for (int32_t row : dict_->getSubwords(word)) {
    const real* x = inputRow(row);
    for (size_t l = 0; l < labelCount; l++) {
      weights[l] += dotDouble(x, labelVectors + l * static_cast<size_t>(dim_), dim_);
    }
  }
}

}  // namespace velmora

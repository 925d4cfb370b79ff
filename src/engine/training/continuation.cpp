/*
 * Turns a trained model and a training request into the starting state of a further run, keeping
 * what was learned. continueFrom first calls checkContinuation, whose refusals the later casts and
 * row arithmetic depend on. It then merges the settings, counts the new data, extends a copy of
 * the dictionary and grows both matrices to match. Row order ties these steps together: old
 * entries stay in front, new ones follow, and hashed feature rows come last in the input matrix.
 * The initial parts are only read.
 */
#include "training/continuation.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console.h"
#include "model/loss.h"
#include "model/modelformat.h"
#include "numerics/compactmatrix.h"
#include "numerics/densematrix.h"
#include "numerics/random.h"
#include "vocabulary/dictionary.h"

namespace velmora {

namespace {

std::string kindName(model_name model) {
  switch (model) {
    case model_name::sup:
      return "supervised";
    case model_name::cbow:
      return "cbow";
    case model_name::sg:
      return "skipgram";
  }
  return "unknown";
}

// The settings that fix the shapes of the matrices (or the meaning of their rows).
struct ShapeSetting {
  const char* option;
  // A pointer to member lets one table both compare two records and copy between them.
  int Args::*field;
};

// The loss shapes the model too, but its field is not an int, so both users of this table handle
// it separately.
const ShapeSetting kShapeSettings[] = {
    {"dim", &Args::dim},
    {"minn", &Args::minn},
    {"maxn", &Args::maxn},
    {"bucket", &Args::bucket},
    {"wordNgrams", &Args::wordNgrams},
};

// The initial rows of `rows` x `cols`, then new rows: uniform draws for an input matrix, zeros
// for an output matrix. `bucketRows` trailing rows of the initial matrix (its hashed features)
// move to the end.
std::shared_ptr<DenseMatrix> grownMatrix(const DenseMatrix& initial, int64_t keptRows,
                                         int64_t newRows, int64_t bucketRows, const Args& args,
                                         bool random) {
  const int64_t cols = initial.cols();
  // With 3 kept, 2 new and 4 bucket rows, rows 0-2 are the old entries, 3-4 the new ones and 5-8
  // the buckets.
  auto grown = std::make_shared<DenseMatrix>(keptRows + newRows + bucketRows, cols);
  const real* from = initial.data();
  real* to = grown->data();
  std::copy(from, from + keptRows * cols, to);
  // Without random, the new rows stay as the constructor left them.
  if (random) {
    // Every new row is drawn, from the run's seed: a fresh matrix leaves the blocks of threads
    // it did not start at zero, which would leave new words without a start of their own.
    Rng rng = makeRng(static_cast<uint32_t>(args.seed));
    // A draw u becomes u * 2 * bound - bound: with dim 100 the bound is 0.01, and a draw of 0.75
    // gives 0.005.
    const double bound = 1.0 / args.dim;
    for (real* v = to + keptRows * cols; v < to + (keptRows + newRows) * cols; v++) {
      *v = static_cast<real>(uniformReal(rng) * 2 * bound - bound);
    }
  }
  std::copy(from + keptRows * cols, from + (keptRows + bucketRows) * cols,
            to + (keptRows + newRows) * cols);
  return grown;
}

// Builds the Huffman tree of each count list and compares the results, since different counts can
// still give the same tree: doubling 4, 2, 1 changes no path. The trees need only the counts, so
// an empty matrix suffices.
bool sameTree(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  auto none = std::make_shared<DenseMatrix>();
  HierarchicalSoftmaxLoss first(none, a);
  HierarchicalSoftmaxLoss second(none, b);
  return first.getPaths() == second.getPaths() && first.getCodes() == second.getCodes();
}

}  // namespace

// Throws std::invalid_argument at the first failed check. The null test must stay first because
// everything after it dereferences the parts.
void checkContinuation(const ModelParts& initial, const Args& request) {
  if (!initial.args || !initial.dict || !initial.input || !initial.output) {
    throw std::invalid_argument("The initial model holds no trained model to continue from.");
  }
  const Args& a = *initial.args;
  if (initial.quant || (a.qout && !std::dynamic_pointer_cast<DenseMatrix>(initial.output)) ||
      initial.dict->isPruned()) {
    throw std::invalid_argument(
        "A quantized model cannot be trained further: continue training from the dense model "
        "it was compressed from.");
  }
  const bool supervised = a.model == model_name::sup;
  const int64_t targets = supervised ? initial.dict->nlabels() : initial.dict->nwords();
  // The output matrix needs one row per label (classifier) or per word (word vectors). With any
  // other number, rows appended for new targets would not line up with their dictionary entries.
  if (initial.output->size(0) != targets) {
    throw std::invalid_argument(
        "The initial model holds word vectors only (read from a vector file): it has no output "
        "rows to continue training from. Give its vectors as pretrained vectors instead.");
  }
  if (supervised != (request.model == model_name::sup)) {
    throw std::invalid_argument(
        supervised ? "The initial model is a classifier: word vectors cannot be trained from it."
                   : "The initial model holds word vectors (" + kindName(a.model) +
                         "): a classifier cannot be trained from it. Give its vectors as "
                         "pretrained vectors instead.");
  }
  // Classifier against word vectors is already settled, so only cbow against skipgram can differ
  // here.
  if (request.model != a.model) {
    throw std::invalid_argument("The initial model was trained with " + kindName(a.model) +
                                " and continues with it, not with " + kindName(request.model) +
                                ".");
  }
  if (!request.pretrainedVectors.empty()) {
    throw std::invalid_argument(
        "Pretrained vectors and an initial model cannot be given together: the initial model's "
        "rows are where training starts.");
  }
  std::string changed;
  for (const ShapeSetting& s : kShapeSettings) {
    // Only explicitly given options can conflict; a differing default is silently replaced by the
    // model's value in continueFrom. Conflicts are collected so that one message names them all,
    // as in "-dim 50 (the model has 100), -minn 2 (the model has 3)".
    if (request.isManual(s.option) && request.*s.field != a.*s.field) {
      changed += std::string(changed.empty() ? "" : ", ") + "-" + s.option + " " +
                 std::to_string(request.*s.field) + " (the model has " +
                 std::to_string(a.*s.field) + ")";
    }
  }
  if (request.isManual("loss") && request.loss != a.loss) {
    changed += std::string(changed.empty() ? "" : ", ") + "-loss " +
               request.lossToString(request.loss) + " (the model has " + a.lossToString(a.loss) +
               ")";
  }
  if (!changed.empty()) {
    throw std::invalid_argument(
        "Continued training keeps the shape of the initial model; these settings would change "
        "it: " +
        changed + ". Leave them out, or train a new model.");
  }
}

Continuation continueFrom(const ModelParts& initial, const Args& request, std::istream& data) {
  checkContinuation(initial, request);
  const Args& old = *initial.args;
  // Starting from the request lets settings not overwritten below, such as lr and epoch, come from
  // the new run.
  auto args = std::make_shared<Args>(request);
  for (const ShapeSetting& s : kShapeSettings) {
    (*args).*s.field = old.*s.field;
  }
  args->loss = old.loss;
  // Settings of the model that the file keeps: unless given again, training goes on with them.
  const char* kept[] = {"ws", "neg", "t", "minCount"};
  for (const char* name : kept) {
    if (request.isManual(name)) {
      continue;
    }
    const std::string option(name);
    if (option == "ws") {
      args->ws = old.ws;
    } else if (option == "neg") {
      args->neg = old.neg;
    } else if (option == "t") {
      args->t = old.t;
    } else {
      args->minCount = old.minCount;
    }
  }

  // The new data's vocabulary, every entry counted; the thresholds apply to new entries only.
  auto counting = std::make_shared<Args>(*args);
  // Filtering here would lose the counts of known words that are rare in the new data. With a
  // minCount of 5, an old word seen twice must still reach extend.
  counting->minCount = 1;
  counting->minCountLabel = 0;
  counting->verbose = 0;
  Dictionary more(counting);
  more.readFromFile(data, request.input, request.thread);
  if (args->model == model_name::sup && more.nlabels() == 0) {
    throw std::invalid_argument(args->input + " contains no labels with the prefix " + args->label +
                                ".");
  }

  Continuation c;
  c.tokensPerEpoch = more.ntokens();
  // Extending a copy leaves initial.dict with the old sizes and counts, which the matrix growth
  // and the tree comparison below still need.
  auto dict = std::make_shared<Dictionary>(args, *initial.dict);
  const auto added = dict->extend(more, args->minCount, args->minCountLabel);
  c.newWords = added.first;
  c.newLabels = added.second;
  if (args->verbose > 0) {
    Rcout << "\rRead " << more.ntokens() / 1000000 << "M words\n";
    Rcout << "Number of words:  " << dict->nwords() << " (" << c.newWords << " new)\n";
    Rcout << "Number of labels: " << dict->nlabels() << " (" << c.newLabels << " new)\n"
          << std::flush;
  }

  // Word vectors trained in this process keep only the bucket rows their words use; the
  // continued model starts from all of them.
  std::shared_ptr<const DenseMatrix> wholeInput;
  if (auto compact = std::dynamic_pointer_cast<const CompactMatrix>(initial.input)) {
    wholeInput = compact->toDense();
  }
  // wholeInput owns the expanded matrix and must outlive this reference. An input of any other
  // matrix type makes the cast throw std::bad_cast.
  const auto& input = wholeInput ? *wholeInput : dynamic_cast<const DenseMatrix&>(*initial.input);
  const auto& output = dynamic_cast<const DenseMatrix&>(*initial.output);
  const int64_t oldWords = initial.dict->nwords();
  // Whatever follows the word rows counts as buckets: 2500 rows with 500 words leave 2000.
  const int64_t bucketRows = input.rows() - oldWords;
  // Checked before grownMatrix allocates anything.
  if (dict->nwords() + bucketRows > modelformat::kMaxRows) {
    throw std::invalid_argument("The input matrix would need more than " +
                                std::to_string(modelformat::kMaxRows) + " rows.");
  }
  c.parts.args = args;
  c.parts.dict = dict;
  c.parts.input = grownMatrix(input, oldWords, c.newWords, bucketRows, *args, true);
  const bool supervised = args->model == model_name::sup;
  const int64_t oldTargets = output.rows();
  const int64_t newTargets = supervised ? c.newLabels : c.newWords;
  auto grownOutput = grownMatrix(output, oldTargets, newTargets, 0, *args, false);
  // Under hierarchical softmax an output row belongs to an inner node of the tree, not to a
  // target. Once the tree changes, an old row would describe a different split, so all are
  // cleared. New counts for old targets can cause this even when no target is added.
  if (args->loss == loss_name::hs &&
      !sameTree(targetCounts(old, *initial.dict), targetCounts(*args, *dict))) {
    grownOutput->zero();
    c.outputReset = true;
    if (args->verbose > 0) {
      Rcout << "The new counts change the hierarchical softmax tree: its output rows start "
               "again from zero; the input rows are kept.\n"
            << std::flush;
    }
  }
  c.parts.output = grownOutput;
  c.parts.quant = false;
  // Comes last, once the settings, dictionary and both matrices are in place.
  assemble(c.parts);
  return c;
}

}  // namespace velmora

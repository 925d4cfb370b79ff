#pragma once

#include <Rcpp.h>

#include <memory>
#include <string>

namespace velmora {
class Velmora;
}  // namespace velmora

// The model object R users hold: runs command vectors and answers queries on a loaded model.
// It owns exactly one engine at a time; every load replaces it.
class velmorar {
 public:
  velmorar();
  ~velmorar();
  velmorar(const velmorar&) = delete;
  velmorar& operator=(const velmorar&) = delete;

  void load(std::string path);
  Rcpp::List predict(Rcpp::CharacterVector texts, int k, float threshold);
  void execute(Rcpp::CharacterVector commands);
  Rcpp::NumericVector get_word_ids(Rcpp::CharacterVector words);
  Rcpp::NumericVector get_vector(std::string word);
  Rcpp::NumericMatrix get_vectors(Rcpp::CharacterVector words);
  Rcpp::List get_parameters();
  Rcpp::CharacterVector get_dictionary();
  Rcpp::CharacterVector get_labels();
  Rcpp::NumericVector get_nn_by_word(std::string word, int k);
  Rcpp::CharacterVector tokenize(std::string text);
  Rcpp::NumericMatrix get_sentence_embeddings(Rcpp::CharacterVector texts);
  void print_help();

  // Beyond the thirteen methods above, whose order and behaviour are fixed.

  // Evaluates the loaded classifier on a labelled file with the k most probable labels above
  // threshold. Returns the counts and values as R data instead of printing them: "examples",
  // overall "precision", "recall", "f1", and "labels", a list of equal-length vectors, one
  // element per model label in label order ("label" with its prefix, "precision", "recall",
  // "f1", "gold", "predicted", "correct"). Undefined ratios are NaN.
  Rcpp::List evaluate(std::string path, int k, float threshold);
  // Whether the loaded model is product-quantized (a compressed model file).
  bool is_quantized();
  // The engine's options that the R functions set, with the defaults the command word implies
  // ("supervised", "skipgram", "cbow"; any other word gives the plain defaults), in the order of
  // the option help: "name" (the R argument name), "option" (the engine's, without dash),
  // "default" (a list: logical, integer, double or string; the loss by keyword), and "lowest" and
  // "highest", the range training accepts (whole numbers: inclusive; numbers: above "lowest",
  // at most "highest"; NA without a bound), and "stored", the option's rank among the settings
  // a model file stores (0 when it stores none). Besides these equal-length columns: "losses",
  // the names of the losses ("name" for the R functions, "option" the engine's keyword, and
  // "distribution", whether a classifier's probabilities over its labels sum to 1), and
  // "models", the kinds of model ("name", the command word that trains one, and "parameter",
  // the name get_parameters() gives it). Needs no loaded model, except for the command word
  // "model", which gives the loaded model's own settings as the defaults (the engine's plain
  // defaults for those its file does not store).
  Rcpp::List get_options(std::string command);
  // Nearest words of many query vectors at once (one row per query, one column per
  // dimension), on `thread` threads: for each query what get_nn_by_word gives for a word with
  // that vector, except that query q excludes the words of banned[q] (banned may be empty: no
  // word is excluded). Returns a list of equal-length vectors in long form, most similar first
  // within each query: "query" (1-based row), "rank", "word", "similarity".
  // `restrict` > 0 searches only the first that many words of the vocabulary (the most
  // frequent ones); 0 searches them all.
  Rcpp::List get_nn_vectors(Rcpp::NumericMatrix queries, Rcpp::List banned, int k, int thread,
                            int restrict);
  // Words closest (cosine similarity) to a - b + c for each row of a, b and c, that is, words
  // that relate to c as a relates to b, each vector scaled to about unit length first: the
  // neighbours of get_nn_vectors for those query vectors, in its long form.
  Rcpp::List get_analogies(Rcpp::NumericMatrix a, Rcpp::NumericMatrix b, Rcpp::NumericMatrix c,
                           Rcpp::List banned, int k, int thread, int restrict);
  // The cosine similarity of each row of x with each row of y, as the neighbour searches
  // compute it with y's rows in the place of the vocabulary's.
  // With `pairwise`, x and y have the same number of rows and the result is one column: the
  // similarity of row i of x with row i of y, the number the full matrix holds at [i, i].
  Rcpp::NumericMatrix get_similarities(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, int thread,
                                       bool pairwise);
  // Runs a command vector as `execute` does, but the console text of the command goes to R's
  // message stream: route 1 sends each line once, as it finally reads (a progress line redrawn
  // with carriage returns becomes its final state), route 2 also shows a line being redrawn as
  // it changes, and route 0 holds all text back, adding its first line to the error when the
  // command fails. Returns the text held back (empty for routes 1 and 2).
  std::string execute_messages(Rcpp::CharacterVector commands, int route);
  // The trials of the last automatic search run by execute_messages on this object, one
  // element per trial in the order they ran: "trial", the arguments "epoch", "lr", "dim",
  // "word_ngrams", "minn", "maxn", "bucket", "loss" (its R name), "dsub", "cutoff" (0 without a
  // size limit), then "score" (NaN when the trial has none), "seconds", "improved" (it became the
  // best so far) and "outcome" ("scored", "diverged", "out of memory", "too large",
  // "no buckets" or "stopped"). Empty columns when no search ran. The attribute
  // "interrupted" says whether SIGINT ended the search early; a search so ended without a
  // scored trial makes execute_messages raise R's interrupt instead of the command's error.
  Rcpp::List autotune_trials();
  // Runs a training command vector ("velmora", then "supervised", "skipgram" or "cbow" and
  // its options) as execute_messages does, with what `extras` adds: "initial", a model value
  // from as_value() to continue training from (or NULL); "validation", a labelled file scored
  // during training ("" for none), with "k" labels at "points" points per epoch; and
  // "early_stopping", the points without a better validation loss after which training stops
  // (0: never). The run's history is then given by training_history().
  std::string train_messages(Rcpp::CharacterVector commands, int route, Rcpp::List extras);
  // The history of the last run of train_messages on this object, one element per point:
  // "progress", "epoch", "loss", "validation_precision", "validation_recall",
  // "validation_loss" (NA where the point scored no validation set) and "kept" (TRUE for the
  // point whose model the run returned).
  Rcpp::List training_history();
  // Replaces the model by the word vectors of a text file, a model of word vectors only (see
  // velmora::wordVectorModel). header: 1 when the file starts with the line "<count>
  // <dimension>", 0 when it does not, -1 to tell from its first line. max_words: read at most
  // that many vectors, or all when negative. progress: show a progress line on the console.
  // Returns the number of vectors read (a word listed twice counts twice). The model is kept
  // when the read fails.
  double read_word_vectors(std::string path, int header, double max_words, bool progress);
  // Writes the word vectors of the vocabulary to a text file with a header line, the file that
  // training writes beside the model and reads as pretrained vectors.
  void save_vectors(std::string path);

  // The loaded model as an R value (see modelvalue.h): a raw vector that shares this object's
  // engine and serializes as the model's bytes.
  SEXP as_value();
  // Replaces the model by that of an R value from as_value(), shared, or by the model of a
  // payload held in a plain raw vector. A value that cannot be restored leaves the object as
  // it was. True when the engine is shared with `value`, false when it was read from bytes.
  bool restore(SEXP value);
  // Loads a model from the bytes of a model file held in a raw vector.
  void load_bytes(Rcpp::RawVector bytes);
  // Writes the loaded model to `path` under a temporary name and renames it into place, so that
  // the file at `path`, if any, is replaced whole or not at all.
  void save(std::string path);
  // The size in bytes of the loaded model's file.
  double model_size();
  // Makes the engine that the last word-vector training command on this object trained the
  // object's model (the command wrote its files too): true when there was one. Such a model
  // keeps only the n-gram rows its words use, where one read from the file holds them all.
  bool adopt_trained();
  // predict, get_sentence_embeddings and get_vectors over a packed batch of texts or words
  // (see textbatch.h) on `threads` engine threads, with the same answers as those methods; the
  // R objects are built on the calling thread after the workers have finished, and a user
  // interrupt is polled while they run. Predictions come as list(counts, labels,
  // probabilities): per text the number of labels predicted, then for all texts in turn each
  // label (its position in get_labels(), from 1) and its probability, most probable first.
  // Unlike predict, the probabilities are the model's own (see predict_packed in the source).
  // A text of no bytes gets no prediction and a zero vector.
  Rcpp::List predict_packed(Rcpp::RawVector bytes, Rcpp::NumericVector ends, int k, float threshold,
                            int threads);
  Rcpp::NumericMatrix get_sentence_embeddings_packed(Rcpp::RawVector bytes,
                                                     Rcpp::NumericVector ends, int threads);
  Rcpp::NumericMatrix get_vectors_packed(Rcpp::RawVector bytes, Rcpp::NumericVector ends,
                                         int threads);
  // The quantize command's work with a size target: `commands` is a quantize command vector
  // ("velmora", "quantize", then options, -output naming the base of the dense model file
  // "<output>.bin"; -cutoff is not read) and `max_size` a size as -autotune-modelsize takes it
  // ("300K", "2M", bytes). The cutoff is chosen as autotune chooses it for its size limit: an
  // estimate first, then the quantized model is measured and the cutoff lowered in proportion
  // while it is too large, a bounded number of times; with -retrain each pruned model is
  // retrained. The console text goes along `route` as for execute_messages. Returns "fits",
  // "cutoff" (the rows kept; 0 when every row was) and "size" (bytes of the model file) of the
  // last model tried. When it fits, it replaces this object's model; otherwise the object is
  // left as it was.
  Rcpp::List quantize_to_size(Rcpp::CharacterVector commands, std::string max_size, int route);
  // How often each word of get_dictionary() occurred in the data the model was trained on, in
  // the same order. The end-of-line token "</s>" counts the line feeds that data held.
  Rcpp::NumericVector get_word_counts();

  // Explanations of a packed batch of texts (see velmora::explainBatch) on `threads` threads,
  // in long form: one element per text, label and input row (or word, with `by_word`), as a
  // list of equal-length vectors "text" (position in the batch, from 1), "label" (position in
  // get_labels()), "token", "kind" (1 word, 2 character n-gram, 3 word n-gram, 4 end of
  // line), "row" (the input row from 1, NA for a word without one), "contribution", "score"
  // and "probability" (the engine's offset taken off; with `normalize` divided by the sum over
  // every label, as predict() does for type = "prob"). `labels` are positions in
  // get_labels(), or empty for the k most probable. A text without an explanation has one
  // element per label asked for (one without a label under k), NA but for text and label.
  Rcpp::List explain_packed(Rcpp::RawVector bytes, Rcpp::NumericVector ends,
                            Rcpp::IntegerVector labels, int k, bool by_word, bool normalize,
                            int threads);
  // The `top` words of largest weight for each of `labels` (positions in get_labels()), every
  // word for top < 0 (see velmora::labelFeaturesBatch): "label", "rank" (from 1), "word" and
  // "weight", label after label.
  Rcpp::List get_label_features(Rcpp::IntegerVector labels, int top, int threads);
  // Bytes of memory the loaded model takes in the engine (velmora::Velmora::memoryBytes).
  double memory_size();

 private:
  void requireLoaded() const;
  void runCommands(Rcpp::CharacterVector commands);

  struct TrialLog;
  struct RunHistory;

  // Shared with the R values made by as_value(); every load replaces it by a fresh engine.
  std::shared_ptr<velmora::Velmora> engine;
  // The engine of the last word-vector training command, until adopt_trained() takes it.
  std::shared_ptr<velmora::Velmora> trained;
  bool model_loaded;
  std::unique_ptr<TrialLog> trialLog;
  std::unique_ptr<RunHistory> runHistory;
};

// How many calls of save, save_vectors and execute_messages, on any model object, have run to
// their end in this process: for a save or a training command, the files are then complete and
// in place. A call that raised an error or an interrupt does not count.
double completedCalls();

// Takes an interrupt R has pending, so that it is not raised: true when there was one. With
// completedCalls(), lets R code tell an interrupt that came once a save had finished from one
// that stopped it.
bool takeInterrupt();

// Why `path` is no file on disk that can be read without blocking or without end (it names a
// FIFO, a device or a socket): the engine's message; an empty string for a regular file, a
// directory or a missing path.
std::string specialFileProblem(std::string path);

// Fails with the message "<filename> cannot be opened for saving!" when no file can be created
// beside `filename`, before long work whose result is to be saved there; `filename` itself is
// not touched (see velmora::probeWritable).
void probeSaveTarget(std::string filename);

// Exposes the model class to R.
//
// To add a method: declare it in velmorar.h (with a contract comment), define it in
// velmorar.cpp, and add one `.add("r_name", &velmorar::cppName, "What it does")` line to the
// group of its job below (or a new group with its own one-line comment). The number of
// arguments R must give is taken from the C++ signature. A query that already has a method
// gets no second one: extend that method, and let the R functions add the options. Functions
// that need no model object are functions of the package namespace instead, declared in
// src/rfunctions.cpp, whose glue Rcpp::compileAttributes() writes.
#include <Rcpp.h>

#include "velmorar.h"

namespace {

// Each method accepts exactly the number of arguments it is declared with.
template <int N>
bool takesArgs(SEXP*, int nargs) {
  return nargs == N;
}

// Registers methods with a validator that accepts exactly their C++ number of arguments.
class Methods {
 public:
  explicit Methods(Rcpp::class_<velmorar>& cls) : cls(cls) {}

  template <typename Result, typename... Args>
  Methods& add(const char* name, Result (velmorar::*method)(Args...), const char* doc) {
    cls.method(name, method, doc, &takesArgs<static_cast<int>(sizeof...(Args))>);
    return *this;
  }

 private:
  Rcpp::class_<velmorar>& cls;
};

}  // namespace

void exposeModelClass() {
  Rcpp::class_<velmorar> cls("velmorar", "");
  cls.constructor("Managed velmora model");
  Methods methods(cls);

  // The thirteen methods R users have always had: names, order, arguments, results and texts
  // are fixed. The R functions answer the same queries through the methods further down.
  methods.add("load", &velmorar::load, "Load a model")
      .add("predict", &velmorar::predict, "Make a prediction")
      .add("execute", &velmorar::execute, "Execute commands")
      .add("get_word_ids", &velmorar::get_word_ids, "Get ID of of provided words")
      .add("get_vector", &velmorar::get_vector, "Get vector related to the provided word")
      .add("get_vectors", &velmorar::get_vectors, "Get vectors related to provided words")
      .add("get_parameters", &velmorar::get_parameters, "Get parameters used to train the model")
      .add("get_dictionary", &velmorar::get_dictionary, "List all words learned")
      .add("get_labels", &velmorar::get_labels, "List all labels")
      .add("get_nn_by_word", &velmorar::get_nn_by_word,
           "Get nearest neighbour words, providing a word")
      .add("tokenize", &velmorar::tokenize, "Tokenize a text in words")
      .add("get_sentence_embeddings", &velmorar::get_sentence_embeddings,
           "Get the dense representation of sentences")
      .add("print_help", &velmorar::print_help, "Print command helps");

  // Queries of many texts, words or vectors at once on several threads: one method per query,
  // the path every R function takes.
  methods
      .add("predict_packed", &velmorar::predict_packed,
           "Make predictions for a packed batch of texts on several threads")
      .add("get_sentence_embeddings_packed", &velmorar::get_sentence_embeddings_packed,
           "Get sentence vectors of a packed batch of texts on several threads")
      .add("get_vectors_packed", &velmorar::get_vectors_packed,
           "Get word vectors of a packed batch of words on several threads")
      .add("get_nn_vectors", &velmorar::get_nn_vectors,
           "Get nearest neighbour words of many query vectors at once, among all words or "
           "the most frequent ones")
      .add("get_analogies", &velmorar::get_analogies,
           "Get words closest to a - b + c for many rows of vectors at once")
      .add("get_similarities", &velmorar::get_similarities,
           "Get the cosine similarities of two sets of vectors, every pair or row by row");

  // Explanations of a classifier's predictions and the words that weigh most for its labels.
  methods
      .add("explain_packed", &velmorar::explain_packed,
           "Explain the predictions of a packed batch of texts row by row")
      .add("get_label_features", &velmorar::get_label_features,
           "Get the words of largest weight for each label");

  // Facts about the loaded model and the engine's options.
  methods.add("is_quantized", &velmorar::is_quantized, "Whether the model is quantized")
      .add("model_size", &velmorar::model_size, "Size in bytes of the model file")
      .add("memory_size", &velmorar::memory_size, "Bytes of memory the model takes")
      .add("adopt_trained", &velmorar::adopt_trained,
           "Keep the model the last word-vector training command trained")
      .add("get_word_counts", &velmorar::get_word_counts,
           "How often each word of the dictionary occurred in the training data")
      .add("get_options", &velmorar::get_options,
           "The engine's training options with the defaults of a command word")
      .add("evaluate", &velmorar::evaluate,
           "Evaluate a classifier on a labelled file, per label too");

  // Commands run with their console text sent to R: training, the automatic search, the
  // quantization to a size.
  methods
      .add("execute_messages", &velmorar::execute_messages,
           "Execute commands, their console text sent as R messages")
      .add("train_messages", &velmorar::train_messages,
           "Train as execute_messages does, from an initial model or with validation")
      .add("training_history", &velmorar::training_history,
           "The history of the last run of train_messages")
      .add("autotune_trials", &velmorar::autotune_trials,
           "The trials of the last automatic search run by execute_messages")
      .add("quantize_to_size", &velmorar::quantize_to_size,
           "Quantize a model file to at most a given size");

  // Files: the model file and the text files of word vectors.
  methods.add("save", &velmorar::save, "Save the model to a file, replacing it whole")
      .add("save_vectors", &velmorar::save_vectors, "Write the word vectors to a text file")
      .add("read_word_vectors", &velmorar::read_word_vectors,
           "Replace the model by the word vectors of a text file");

  // The model as an R value: what model objects hold and serialization writes.
  methods.add("as_value", &velmorar::as_value, "The model as a serializable R value")
      .add("restore", &velmorar::restore, "Restore a model from its R value")
      .add("load_bytes", &velmorar::load_bytes, "Load a model from the bytes of a model file");
}

// Exposes the model class to R.
#include <Rcpp.h>

#include "modelvalue.h"
#include "textbatch.h"
#include "velmorar.h"

namespace {

// Each method accepts exactly the number of arguments it is declared with.
template <int N>
bool takesArgs(SEXP*, int nargs) {
  return nargs == N;
}

}  // namespace

RCPP_MODULE(VELMORAR_MODULE) {
  Rcpp::class_<velmorar>("velmorar", "")
      .constructor("Managed velmora model")
      .method("load", &velmorar::load, "Load a model", &takesArgs<1>)
      .method("predict", &velmorar::predict, "Make a prediction", &takesArgs<3>)
      .method("execute", &velmorar::execute, "Execute commands", &takesArgs<1>)
      .method("get_word_ids", &velmorar::get_word_ids, "Get ID of of provided words", &takesArgs<1>)
      .method("get_vector", &velmorar::get_vector, "Get vector related to the provided word",
              &takesArgs<1>)
      .method("get_vectors", &velmorar::get_vectors, "Get vectors related to provided words",
              &takesArgs<1>)
      .method("get_parameters", &velmorar::get_parameters, "Get parameters used to train the model",
              &takesArgs<0>)
      .method("get_dictionary", &velmorar::get_dictionary, "List all words learned", &takesArgs<0>)
      .method("get_labels", &velmorar::get_labels, "List all labels", &takesArgs<0>)
      .method("get_nn_by_word", &velmorar::get_nn_by_word,
              "Get nearest neighbour words, providing a word", &takesArgs<2>)
      .method("tokenize", &velmorar::tokenize, "Tokenize a text in words", &takesArgs<1>)
      .method("get_sentence_embeddings", &velmorar::get_sentence_embeddings,
              "Get the dense representation of sentences", &takesArgs<1>)
      .method("print_help", &velmorar::print_help, "Print command helps", &takesArgs<0>)
      .method("get_analogies", &velmorar::get_analogies,
              "Get words closest to a - b + c, providing three words", &takesArgs<4>)
      .method("evaluate", &velmorar::evaluate,
              "Evaluate a classifier on a labelled file, per label too", &takesArgs<3>)
      .method("is_quantized", &velmorar::is_quantized, "Whether the model is quantized",
              &takesArgs<0>)
      .method("get_options", &velmorar::get_options,
              "The engine's training options with the defaults of a command word", &takesArgs<1>)
      .method("get_nn_vectors", &velmorar::get_nn_vectors,
              "Get nearest neighbour words of many query vectors at once, among all words or "
              "the most frequent ones",
              &takesArgs<5>)
      .method("get_analogy_queries", &velmorar::get_analogy_queries,
              "Get the query vectors a - b + c of analogies", &takesArgs<3>)
      .method("get_similarities", &velmorar::get_similarities,
              "Get the cosine similarities of two sets of vectors, every pair or row by row",
              &takesArgs<4>)
      .method("as_value", &velmorar::as_value, "The model as a serializable R value", &takesArgs<0>)
      .method("restore", &velmorar::restore, "Restore a model from its R value", &takesArgs<1>)
      .method("load_bytes", &velmorar::load_bytes, "Load a model from the bytes of a model file",
              &takesArgs<1>)
      .method("save", &velmorar::save, "Save the model to a file, replacing it whole",
              &takesArgs<1>)
      .method("model_size", &velmorar::model_size, "Size in bytes of the model file", &takesArgs<0>)
      .method("predict_packed", &velmorar::predict_packed,
              "Make predictions for a packed batch of texts on several threads", &takesArgs<5>)
      .method("predict_probabilities_packed", &velmorar::predict_probabilities_packed,
              "Get the probability of every label for a packed batch of texts", &takesArgs<5>)
      .method("get_sentence_embeddings_packed", &velmorar::get_sentence_embeddings_packed,
              "Get sentence vectors of a packed batch of texts on several threads", &takesArgs<3>)
      .method("get_vectors_packed", &velmorar::get_vectors_packed,
              "Get word vectors of a packed batch of words on several threads", &takesArgs<3>)
      .method("execute_messages", &velmorar::execute_messages,
              "Execute commands, their console text sent as R messages", &takesArgs<2>)
      .method("autotune_trials", &velmorar::autotune_trials,
              "The trials of the last automatic search run by execute_messages", &takesArgs<0>)
      .method("read_word_vectors", &velmorar::read_word_vectors,
              "Replace the model by the word vectors of a text file", &takesArgs<4>)
      .method("save_vectors", &velmorar::save_vectors, "Write the word vectors to a text file",
              &takesArgs<1>)
      .method("completed_calls", &velmorar::completed_calls,
              "How many saves and commands on this object ran to their end", &takesArgs<0>)
      .method("take_interrupt", &velmorar::take_interrupt,
              "Take an interrupt R has pending without raising it", &takesArgs<0>)
      .method("get_word_counts", &velmorar::get_word_counts,
              "How often each word of the dictionary occurred in the training data", &takesArgs<0>)
      .method("quantize_to_size", &velmorar::quantize_to_size,
              "Quantize a model file to at most a given size", &takesArgs<3>)
      .method("explain_packed", &velmorar::explain_packed,
              "Explain the predictions of a packed batch of texts row by row", &takesArgs<7>)
      .method("get_label_features", &velmorar::get_label_features,
              "Get the words of largest weight for each label", &takesArgs<3>)
      .method("memory_size", &velmorar::memory_size, "Bytes of memory the model takes",
              &takesArgs<0>)
      .method("train_messages", &velmorar::train_messages,
              "Train as execute_messages does, from an initial model or with validation",
              &takesArgs<3>)
      .method("training_history", &velmorar::training_history,
              "The history of the last run of train_messages", &takesArgs<0>);
  Rcpp::function("pack_texts", &packTexts,
                 "Pack texts or words into one block of UTF-8 bytes for the batch methods");
  Rcpp::function("unique_token", &uniqueToken, "A token no other model object has");
  Rcpp::function("hold_for_key", &holdForKey,
                 "A weak reference to a value for as long as its key lives, never serialized");
  Rcpp::function("held_value", &heldValue, "The value of a weak reference from hold_for_key");
  Rcpp::function("special_file_problem", &specialFileProblem,
                 "Why a path names no file on disk (a FIFO, a device), or an empty string");
  Rcpp::function("probe_writable", &probeSaveTarget,
                 "Fail unless a file can be created beside the given file name");
}

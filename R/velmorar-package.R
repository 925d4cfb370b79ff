#' velmorar: word vectors and fast text classification
#'
#' The package trains word embeddings and linear text classifiers with a multi-threaded C++
#' engine, evaluates and compresses them, and answers queries on trained models.
#'
#' Start with [train_classifier()] or [train_word_vectors()]; [load_model()] opens a model
#' file. The vignette, `vignette("velmorar")`, walks through classification, word vectors and
#' compression on the sample data of [velmorar_example()]. The model class [velmorar] runs the
#' engine's commands directly.
#'
#' @keywords internal
#' @aliases velmorar-package
#' @useDynLib velmorar, .registration = TRUE
#' @import methods
#' @importFrom Rcpp loadModule
#' @importFrom stats predict
#' @importFrom stats update
"_PACKAGE"

#' The model class
#'
#' Objects of class `velmorar` hold one engine instance; the functions of this package use it
#' for their work, and it can be used directly too. Create one with `new(velmorar)`.
#'
#' Commands: `$execute(commands)` runs a command vector whose first element stands for the
#' program name and whose second is the command word (`"supervised"`, `"skipgram"`, `"cbow"`,
#' `"test"`, `"test-label"`, `"quantize"`, `"dump"` and others), printing what the command
#' prints; `$print_help()` prints the training options with their defaults. Commands that read
#' standard input (given `"-"` as a file) are not meant for use from R.
#' `$execute_messages(commands, route)` runs a command the same way but sends its console
#' text to R's message stream (route 1: each line once, as it finally reads; 2: also a live
#' progress line; 0: nothing, the first line of the text joining the error when the command
#' fails), and `$autotune_trials()` then gives the trials of an automatic search it ran, as a
#' list of columns.
#'
#' Queries, after `$load(path)` of a model file: `$predict(texts, k, threshold)`,
#' `$get_vector(word)`, `$get_vectors(words)`, `$get_word_ids(words)`, `$get_dictionary()`,
#' `$get_labels()`, `$get_parameters()`, `$get_nn_by_word(word, k)`, `$tokenize(text)`,
#' `$get_sentence_embeddings(texts)`, `$evaluate(path, k, threshold)` (precision, recall and F1
#' on a labelled file, overall and per label), `$is_quantized()` and `$get_word_counts()` (how
#' often each word of `$get_dictionary()` occurred in the training data, in that order).
#'
#' Models in memory: `$as_value()` gives the loaded model as a raw vector that shares the engine
#' and serializes as the model's bytes (what model objects keep); `$restore(value)` takes the
#' model of such a value, or of its bytes; `$load_bytes(bytes)` loads the bytes of a model file
#' held in a raw vector; `$save(path)` writes the model file, replacing a file at `path` whole;
#' `$model_size()` gives its size in bytes. `$quantize_to_size(commands, max_size, route)` runs a quantize command
#' vector on the model file `<output>.bin` with the cutoff chosen so that the quantized model
#' takes at most `max_size` bytes (`"300K"`, `"2M"`, ...), found as autotune finds it; it gives
#' `fits`, `cutoff` and `size`, and the model is replaced by the quantized one when it fits.
#'
#' Many texts at once, on several threads: the texts or words go to the engine as one block of
#' UTF-8 bytes made by the module's function `pack_texts(texts, lines, native_utf8)` (a list of
#' `bytes`, the `ends` of the items in it, and `invalid`, the position of a string that is not
#' valid UTF-8, or 0). `$predict_packed(bytes, ends, k, threshold, threads)` answers like
#' `$predict()` with a list of `counts` (labels per text, `k = -1` for all), `labels`
#' (positions in `$get_labels()`) and `probabilities`, the probabilities that
#' [predict.velmorar_model()] reports; `$get_sentence_embeddings_packed(bytes, ends, threads)`
#' and `$get_vectors_packed(bytes, ends, threads)` answer like `$get_sentence_embeddings()` and
#' `$get_vectors()`. These are the methods the package's functions use.
#'
#' Many vector queries at once, on `thread` threads: `$get_nn_vectors(queries, banned, k,
#' thread, restrict)` (nearest words of the rows of a matrix, query q excluding the words of
#' `banned[[q]]`, among the `restrict` most frequent words or all for 0; a list of vectors
#' "query", "rank", "word", "similarity"), `$get_analogies(a, b, c, banned, k, thread,
#' restrict)` (the same for the queries `a - b + c` of rows of three matrices, words closest to
#' `c` as `a` is to `b`) and `$get_similarities(x, y, thread, pairwise)` (cosine similarities
#' of the rows of two matrices, or of their rows pair by pair).
#'
#' @name velmorar
#' @aliases velmorar Rcpp_velmorar Rcpp_velmorar-class
#' @export velmorar
#' @examples
#' model <- new(velmorar)
#' model$print_help()
NULL

Rcpp::loadModule("VELMORAR_MODULE", TRUE)

.onLoad <- function(libname, pkgname) {
  # The tidymodels engine is registered with parsnip whenever parsnip is loaded, before this
  # package or after it; parsnip itself is not loaded for it.
  register <- function(...) {
    tryCatch(register_parsnip(), error = function(e) {
      warning("velmorar could not register its parsnip model: ", conditionMessage(e),
              call. = FALSE)
    })
  }
  if (isNamespaceLoaded("parsnip")) register()
  setHook(packageEvent("parsnip", "onLoad"), register)
}

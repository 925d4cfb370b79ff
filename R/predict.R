# Queries on a trained model: label predictions, word and sentence vectors.

#' Predict labels of texts
#'
#' Predicts the most probable labels of each text with a classifier, as labels or with their
#' probabilities.
#'
#' Each element of `newdata` is one document, read the way a line of a labelled file is read
#' (end of line included), so that predictions agree with [evaluate_model()]: line feeds and
#' carriage returns inside a text count as spaces. Strings are converted to UTF-8 as in
#' [train_classifier()]. An `NA` text gives `NA` (a missing label, or a row of `NA`
#' probabilities). Words the model does not know are ignored; a text without any known word is
#' labelled from the end-of-line token alone, as an empty line would be. Probabilities are
#' those the engine reports, each about 0.00001 above the model's probability.
#'
#' @param object A classifier (a model object from [train_classifier()] or [load_model()]).
#' @param newdata A character vector of texts.
#' @param type `"class"` for labels, `"prob"` for a data frame of probabilities with one column
#'   per label, or `"list"` for a list with, per text, the probabilities of its most probable
#'   labels named by label.
#' @param k The number of most probable labels to return per text, or `Inf` for all. By default
#'   1 for `type = "class"` and all labels for the other types.
#' @param threshold Labels with a probability below this are left out.
#' @param thread Number of engine threads that score the texts; `NULL` (the default) for the
#'   package's default number of threads, and 1 per worker with `cl`. The result does not
#'   depend on it.
#' @param cl `NULL`, or a cluster from the parallel package whose workers score the texts
#'   (see [velmorar_parallel]); the result is the same as without it.
#' @param ... Not used.
#' @return For `type = "class"` and `k = 1`, a factor with one label per text (levels: those of
#'   the factor the model was trained from in this session, otherwise the model's labels in
#'   sorted order); for larger `k`, a list with a character vector of labels per text, most
#'   probable first. For `type = "prob"`, a data frame with one row per text and one column per
#'   label (in the order of the factor levels), `NA` for labels that are not among the `k` most
#'   probable or fall below `threshold`. For `type = "list"`, a list of named numeric vectors,
#'   most probable first. Names of `newdata` are kept as names (or row names).
#' @export
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' model <- train_classifier(train$text, train$label, dim = 10, word_ngrams = 2,
#'                           bucket = 10000, thread = 2, verbose = 0)
#' texts <- c(tax = "we must cut taxes and the size of government",
#'            war = "the union must be preserved")
#' predict(model, texts)
#' predict(model, texts, k = 2)
#' round(predict(model, texts, type = "prob"), 3)
#' predict(model, texts, type = "list", k = 3)
predict.velmorar_model <- function(object, newdata, type = "class", k = NULL, threshold = 0,
                                   thread = NULL, cl = NULL, ...) {
  check_classifier(object, "predict()")
  if (missing(newdata)) fail("`newdata` is missing: give the texts to label.")
  type <- check_choice(type, c("class", "prob", "list"), "type")
  if (is.null(k)) k <- if (type == "class") 1 else Inf
  engine_k <- if (identical(k, Inf)) -1L else check_whole(k, "k", min = 1)
  threshold <- check_number(threshold, "threshold", max = 1, zero = TRUE)
  thread <- scoring_threads(thread, cl)
  cl <- check_cluster(cl)
  names <- names(newdata)
  texts <- prepare_texts(newdata, "newdata", na = "keep")
  present <- !is.na(texts)

  found <- vector("list", length(texts))
  found[present] <- score_predict(object, as_lines(texts[present]), engine_k, threshold, thread,
                                  cl)
  # The label names arrive marked as UTF-8.
  levels <- model_levels(object)

  if (type == "class") {
    if (identical(engine_k, 1L)) {
      first <- vapply(found, function(p) if (length(p) > 0L) names(p)[1] else NA_character_, "")
      result <- factor(first, levels = levels)
      names(result) <- names
      return(result)
    }
    result <- lapply(found, function(p) if (is.null(p)) NA_character_ else names(p))
  } else if (type == "list") {
    result <- lapply(found, function(p) if (is.null(p)) NA_real_ else p)
  } else {
    table <- matrix(NA_real_, nrow = length(texts), ncol = length(levels),
                    dimnames = list(NULL, levels))
    for (i in which(present)) {
      p <- found[[i]]
      table[i, names(p)] <- unname(p)
    }
    result <- as.data.frame(table, optional = TRUE)
    names(result) <- levels
    if (!is.null(names) && !anyDuplicated(names) && !anyNA(names)) row.names(result) <- names
    return(result)
  }
  names(result) <- names
  result
}

#' Word and sentence vectors
#'
#' `word_vectors()` gives the vector of each word: the mean of its own vector and its
#' character n-gram vectors, so that words outside the vocabulary get a vector from their
#' n-grams (or zeros, without n-grams). `sentence_vectors()` gives one vector per text: for
#' word-vector models the mean of the texts' unit-length word vectors, for classifiers the
#' hidden representation the classifier uses.
#'
#' Texts are prepared as for [predict.velmorar_model()]: line feeds count as spaces, and an
#' `NA` text gives a row of `NA`. Words and texts are converted to UTF-8 as in
#' [train_classifier()]; words must not be `NA`.
#'
#' @param model A model object.
#' @param words A character vector of words.
#' @param texts A character vector of texts.
#' @inheritParams predict.velmorar_model
#' @return A numeric matrix with one row per word (named by the word) or per text (named by
#'   the names of `texts`), and one column per dimension.
#' @export
#' @examples
#' model <- train_word_vectors(file = velmorar_example("austen"), dim = 10, epoch = 1,
#'                             bucket = 10000, thread = 2, verbose = 0)
#' word_vectors(model, c("sister", "sisterly"))
#' sentence_vectors(model, c(a = "she was very happy", b = "he wrote a letter"))
word_vectors <- function(model, words, thread = NULL, cl = NULL) {
  check_model(model)
  words <- check_words(words, "words")
  thread <- scoring_threads(thread, cl)
  cl <- check_cluster(cl)
  vectors <- score_words(model, words, thread, cl)
  if (length(words) > 0L) rownames(vectors) <- mark_utf8(words)
  vectors
}

#' @rdname word_vectors
#' @export
sentence_vectors <- function(model, texts, thread = NULL, cl = NULL) {
  check_model(model)
  thread <- scoring_threads(thread, cl)
  cl <- check_cluster(cl)
  names <- names(texts)
  texts <- prepare_texts(texts, "texts", na = "keep")
  present <- !is.na(texts)
  vectors <- matrix(NA_real_, nrow = length(texts), ncol = model$parameters$dim)
  vectors[present, ] <- score_sentences(model, as_lines(texts[present]), thread, cl)
  if (!is.null(names)) rownames(vectors) <- names
  vectors
}

# Texts end with a line feed, as the lines of a file do: the engine then reads the same
# features (the end-of-line token included) as in training and in evaluate_model().
as_lines <- function(texts) paste0(texts, "\n")

check_words <- function(words, name) {
  if (is.factor(words)) words <- as.character(words)
  if (!is.character(words)) {
    fail("`", name, "` must be a character vector, not ", describe_value(words), ".")
  }
  if (anyNA(words)) fail("`", name, "` must not contain NA.")
  as_utf8(words, name)
}

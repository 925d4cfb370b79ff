# The generic functions R users reach for on a model: its word vectors as a matrix or a data
# frame, its dimensions and its number of training texts.

#' Word vectors of a model as a matrix or a data frame
#'
#' `as.matrix()` gives the vector of every word of the vocabulary, one row per word (named by
#' the word, most frequent first, the end-of-line token `"</s>"` included) and one column per
#' dimension: the same vectors as [word_vectors()] of [vocabulary()]. `as.data.frame()` gives
#' them with the words in a first column `token` and the dimensions in columns `d1`, `d2`,
#' ..., the form that recipe steps for word embeddings take (such as
#' `textrecipes::step_word_embeddings()`). `dim()` is the number of words and the
#' dimension; `nobs()` the number of texts (lines) the model was trained on in this session,
#' `NA` for a model loaded from a file, which does not store it.
#'
#' @param x,object A model object.
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return `as.matrix()`: a numeric matrix. `as.data.frame()`: a data frame. `dim()`: an
#'   integer vector of two elements. `nobs()`: a number.
#' @name velmorar_model_methods
#' @examples
#' model <- train_word_vectors(file = velmorar_example("austen"), dim = 10, epoch = 1,
#'                             bucket = 10000, thread = 2, verbose = 0)
#' dim(model)
#' nobs(model)
#' m <- as.matrix(model)
#' m[c("sister", "letter"), 1:3]
#' head(as.data.frame(model)[, 1:4], 3)
NULL

#' @rdname velmorar_model_methods
#' @export
as.matrix.velmorar_model <- function(x, ...) {
  check_model(x, "x")
  words <- vocabulary(x)
  vectors <- model_handle(x)$get_vectors(words)
  if (length(words) > 0L) rownames(vectors) <- words
  vectors
}

#' @rdname velmorar_model_methods
#' @export
as.data.frame.velmorar_model <- function(x, row.names = NULL, optional = FALSE, ...) {
  vectors <- as.matrix.velmorar_model(x)
  result <- data.frame(token = rownames(vectors) %||% character(), stringsAsFactors = FALSE)
  columns <- as.data.frame(unname(vectors), optional = TRUE)
  names(columns) <- paste0("d", seq_len(ncol(vectors)))
  result <- cbind(result, columns)
  row.names(result) <- NULL
  result
}

#' @rdname velmorar_model_methods
#' @export
dim.velmorar_model <- function(x) {
  c(as.integer(x$parameters$n_words), as.integer(x$parameters$dim))
}

#' @rdname velmorar_model_methods
#' @importFrom stats nobs
#' @export
nobs.velmorar_model <- function(object, ...) {
  n <- object$n_texts
  if (is.null(n)) NA_real_ else as.numeric(n)
}

`%||%` <- function(x, y) if (is.null(x)) y else x

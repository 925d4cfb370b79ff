# The generic functions R users reach for on a model: its word vectors as a matrix or a data
# frame, its dimensions and its number of training texts.

#' Word vectors of a model as a matrix or a data frame
#'
#' `as.matrix()` gives the vector of every word of the vocabulary, one row per word (named by
#' the word, most frequent first, the end-of-line token `"</s>"` included) and one column per
#' dimension: the same vectors as [word_vectors()] of [vocabulary()]. `as.data.frame()` gives
#' them with the words in a first column `token` and the dimensions in columns `d1`, `d2`,
#' ... as a plain data frame; `tibble::as_tibble()` gives the same columns as a tibble, which
#' is what `textrecipes::step_word_embeddings()` takes as `embeddings` (it refuses a plain
#' data frame). `dim()` is the number of words and the
#' dimension; `nobs()` the number of texts (lines) the model was trained on in this session,
#' `NA` for a model loaded from a file, which does not store it.
#'
#' @param x,object A model object.
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @section Restoring a model without the package:
#' R restores the model's compact form only through the package that wrote it, loading
#' velmorar for it when it can. A model restored by [readRDS()], [load()] or [unserialize()]
#' in an R session that cannot load velmorar (where it is not installed, or fails to load)
#' cannot be rebuilt: the model's bytes come back as `raw(0)`, with a warning, and saving that
#' object again writes the empty vector, so the model is lost from that copy. Install and load
#' the package first (`library(velmorar)`) in every session and on every worker that restores
#' models; the file written by [saveRDS()] is not harmed by such a read and restores whole
#' once the package can be loaded.
#'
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
  word_vectors(x, vocabulary(x))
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

#' Labels and vocabulary of a model
#'
#' `labels()` gives a classifier's labels without their prefix, most frequent first (the
#' order of the model); `vocabulary()` gives the words of a model, most frequent first,
#' including the end-of-line token `"</s>"`.
#'
#' @param object,model A model object.
#' @param ... Not used.
#' @return A character vector.
#' @export
#' @examples
#' model <- train_classifier(file = velmorar_example("sotu_train"), dim = 10,
#'                           thread = 2, verbose = 0)
#' labels(model)
#' head(vocabulary(model))
labels.velmorar_model <- function(object, ...) {
  check_model(object, "object")
  strip_prefix(model_handle(object)$get_labels())
}

model_title <- function(x) {
  p <- x$parameters
  what <- switch(x$kind, supervised = "classifier", "word vectors")
  title <- if (from_vector_file(x)) {
    # The file held words and their vectors, nothing about how they were trained.
    "velmorar word vectors (vectors read from a file)"
  } else {
    sprintf("velmorar %s (%s, %s loss%s)", what, x$kind, p$loss_name,
            if (x$quantized) ", quantized" else "")
  }
  sizes <- if (x$kind == "supervised") {
    sprintf("%d labels, %d words, dimension %d", p$nlabels, p$n_words, p$dim)
  } else {
    sprintf("%d words, dimension %d", p$n_words, p$dim)
  }
  c(title, paste0("  ", sizes))
}

#' Print and summarise a model
#'
#' `print()` shows the kind of model, its sizes and where it came from; `summary()` adds the
#' parameters
#' stored in the model file, the training arguments when the model was trained in this
#' session, and a classifier's labels. A model from [read_word_vectors()] is shown as
#' "vectors read from a file" with only what the file held: its words and their dimension.
#'
#' @param x,object A model object (or its summary).
#' @param ... Not used.
#' @return `print()`: `x`, invisibly. `summary()`: an object of class
#'   `summary.velmorar_model`, a list with `kind`, `quantized`, `path` (the file the model was
#'   read from or trained into, or `NULL`), `file_size` (the size in bytes of its model file),
#'   `memory_size` (the bytes it holds in memory: less than `file_size` for word vectors with
#'   character n-grams trained in R, or restored from such a model's serialization, which keep
#'   only the n-gram rows their words use; their file holds every row),
#'   `n_words`, `n_labels`, `labels`, `parameters` (a data frame of the stored parameters),
#'   `training` (a list, or `NULL`), for a model from [autotune_classifier()], `autotune`
#'   (its record of the search, whose best trials are printed), for a model from
#'   [tune_classifier()], `tuning` (its record, whose best candidates are printed), and for a
#'   model trained with `pretrain = TRUE`, `pretraining` (words, dimension and seconds of the
#'   first stage).
#' @export
#' @examples
#' model <- train_classifier(file = velmorar_example("sotu_train"), dim = 10,
#'                           thread = 2, verbose = 0)
#' print(model)
#' summary(model)
print.velmorar_model <- function(x, ...) {
  cat(model_title(x), sep = "\n")
  p <- x$parameters
  features <- c(
    if (p$word_ngram > 1L) sprintf("word n-grams up to %d", p$word_ngram),
    if (p$max_ngram > 0L) sprintf("character n-grams %d-%d", p$min_ngram, p$max_ngram),
    if (p$bucket > 0L && (p$word_ngram > 1L || p$max_ngram > 0L)) {
      sprintf("%d buckets", p$bucket)
    }
  )
  if (length(features) > 0L) cat("  ", paste(features, collapse = ", "), "\n", sep = "")
  cat(model_place(x$size, x$path, x$memory), "\n", sep = "")
  invisible(x)
}

#' @rdname print.velmorar_model
#' @export
summary.velmorar_model <- function(object, ...) {
  check_model(object, "object")
  p <- object$parameters
  # The settings the model file stores, by their R names, in the file's order.
  settings <- model_handle(object)$get_options("model")
  stored <- which(settings$stored > 0L)
  stored <- stored[order(settings$stored[stored])]
  if (from_vector_file(object)) stored <- stored[settings$name[stored] == "dim"]
  parameters <- data.frame(
    parameter = settings$name[stored],
    value = vapply(settings$default[stored], function(v) format(v), ""),
    row.names = NULL, stringsAsFactors = FALSE
  )
  structure(
    list(
      kind = object$kind, quantized = object$quantized, path = object$path,
      file_size = object$size, memory_size = object$memory %||% object$size,
      n_words = p$n_words, n_labels = p$nlabels,
      labels = if (object$kind == "supervised") labels(object) else character(),
      parameters = parameters, training = object$training, title = model_title(object),
      autotune = object$autotune, tuning = object$tuning, pretraining = object$pretraining
    ),
    class = "summary.velmorar_model"
  )
}

# Whether a model holds vectors read by read_word_vectors(): its training parameters are
# the engine's defaults, not facts about it.
from_vector_file <- function(x) isTRUE(x$from_vector_file)

# Lines of the pieces joined by ", ", wrapped to the console's width between pieces only, so
# that "name = value" never breaks apart.
wrap_whole <- function(pieces, indent = 2L) {
  glue <- "\001"
  lines <- strwrap(paste(gsub(" ", glue, pieces, fixed = TRUE), collapse = ", "),
                   indent = indent, exdent = indent)
  gsub(glue, " ", lines, fixed = TRUE)
}

# The line saying where a model lives: in memory, with the file it came from, if any. Word
# vectors trained in this session keep only the n-gram rows their words use (the others are
# the random start, made again when read), and so take less memory than their file.
model_place <- function(size, path, memory = size) {
  memory <- memory %||% size
  paste0("  in memory: ", file_size_text(memory),
         if (memory < size) paste0(" (", file_size_text(size), " as a file)"),
         if (!is.null(path)) paste0(", from ", path) else ", not saved to a file")
}

#' @rdname print.velmorar_model
#' @export
print.summary.velmorar_model <- function(x, ...) {
  cat(x$title, sep = "\n")
  cat(model_place(x$file_size, x$path, x$memory_size), "\n", sep = "")
  cat("\nStored parameters:\n")
  print(x$parameters, row.names = FALSE, right = FALSE)
  if (!is.null(x$training)) {
    shown <- x$training[!vapply(x$training, is.null, logical(1))]
    shown <- shown[setdiff(names(shown), c("verbose", "history"))]
    cat("\nTrained in this session with:\n")
    cat(wrap_whole(paste(names(shown), vapply(shown, format, ""), sep = " = ")), sep = "\n")
  }
  if (!is.null(x$pretraining)) {
    cat(sprintf("\nPretrained skip-gram vectors: %d words, dimension %d, in %.1f s\n",
                x$pretraining$words, x$pretraining$dim, x$pretraining$seconds))
  }
  if (!is.null(x$autotune)) format_autotune(x$autotune)
  if (!is.null(x$tuning)) format_tuning(x$tuning)
  if (length(x$labels) > 0L) {
    cat("\nLabels (most frequent first):\n")
    cat(strwrap(paste(x$labels, collapse = ", "), indent = 2, exdent = 2), sep = "\n")
  }
  invisible(x)
}

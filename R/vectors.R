# Word vectors from text files that other tools (or this package) wrote.

#' Read word vectors from a text file
#'
#' Loads pretrained word vectors, such as those published for many languages, from a text
#' file and returns a model of word vectors that answers [word_vectors()],
#' [nearest_neighbors()], [analogies()], [sentence_vectors()] and the other queries of
#' word-vector models, and can start the training of a classifier or of word vectors as
#' `pretrained_vectors`.
#'
#' Two layouts are read: the `.vec` layout, whose first line holds the number of vectors and
#' their dimension (what the training functions write beside a model), and the layout without
#' that line, one word per line followed by its values, whose first line's values fix the
#' dimension. By default the layout is told from the first line: two whole numbers and
#' nothing else make a header. Values are separated by spaces or tabs; lines may end with
#' spaces or a carriage return, and blank lines are skipped. A line whose number of values is
#' not the dimension, or with a value that is not a finite number, is an error naming the line;
#' so is a file with fewer vectors than its header announces (vectors past that number are not
#' read), a word holding a NUL byte, more than 4096 bytes or bytes that are not UTF-8 text, and
#' a header announcing more values per vector than the engine supports. A byte-order mark at
#' the start of the file is skipped. A model file (`.bin`) is refused with advice to read it
#' with [load_model()].
#'
#' The model has no character n-grams: a word outside the file's vocabulary has the zero
#' vector. Its vocabulary is the file's words in the file's order (for most published files,
#' most frequent first); a word listed twice keeps its last vector, with a warning. A
#' sentence vector is the average of the unit-length vectors of the text's words, words with a
#' zero vector (unknown words among them) left out, as for every word-vector model. The model
#' keeps the vectors in memory: about words x dimension x 4 bytes (2.4 GB for 2 million words
#' of dimension 300).
#'
#' @param path Path of the vector file.
#' @param header `NA` to tell the layout from the first line, `TRUE` when the file begins with
#'   the line of the count and the dimension, `FALSE` when it does not.
#' @param max_words Read only the first `max_words` vectors (`Inf`: all).
#' @param verbose `TRUE` or a level of 1 or more: show a progress line while reading (outside
#'   interactive sessions only its final state, as an R message; see [velmorar_defaults]);
#'   `FALSE` or 0: nothing. By default [interactive()].
#' @return A model object of class `velmorar_model` (see [load_model()]) of kind
#'   `"skipgram"`, holding word vectors only.
#' @export
#' @examples
#' path <- tempfile(fileext = ".vec")
#' writeLines(c("3 2", "king 1 0", "queen 0.8 0.6", "man 0 1"), path)
#' vectors <- read_word_vectors(path)
#' vectors
#' nearest_neighbors(vectors, "king", k = 2)
#' sentence_vectors(vectors, "king man")
read_word_vectors <- function(path, header = NA, max_words = Inf, verbose = interactive()) {
  path <- check_file(path, "path")
  if (!is.logical(header) || length(header) != 1L) {
    fail("`header` must be NA, TRUE or FALSE, not ", describe_value(header), ".")
  }
  if (!identical(max_words, Inf)) max_words <- check_whole(max_words, "max_words", min = 1)
  verbose <- check_verbose(verbose) >= 1L
  handle <- methods::new(velmorar)
  read_file <- function(progress) {
    tryCatch(
      handle$read_word_vectors(path, if (is.na(header)) -1L else as.integer(header),
                               if (is.finite(max_words)) max_words else -1, progress),
      error = function(e) {
        # The reverse of the mistake load_model() explains: a model file given here.
        if (!endsWith(conditionMessage(e), "is a model file, not a text file of word vectors.")) {
          stop(e)
        }
        fail(conditionMessage(e), " Read it with load_model().")
      })
  }
  if (verbose && !live_progress()) {
    # Without a live console (Rscript, knitr, a log) the progress line is shown once, in its
    # final state, as an R message rather than redrawn on the output.
    printed <- utils::capture.output(read <- read_file(TRUE))
    final <- sub(".*\r", "", printed)
    for (line in final[nzchar(final)]) message(line)
  } else {
    read <- read_file(verbose)
  }
  words <- handle$get_parameters()$n_words
  if (read > words) {
    warning(format(read - words), " of the vectors in ", encodeString(path, quote = "\""),
            " repeat a word listed before; each such word keeps its last vector.",
            call. = FALSE)
  }
  model_from_handle(handle, path)
}

# The path of a vector file for `pretrained_vectors`: a file as it is, or a model's word
# vectors written to a temporary file (marked so, for its removal after training).
pretrained_file <- function(x) {
  if (!inherits(x, "velmorar_model")) {
    # The engine would wait for ever in opening a FIFO without a writer, deaf to interrupts.
    path <- check_file(x, "pretrained_vectors")
    problem <- special_file_problem(path)
    if (nzchar(problem)) fail("`pretrained_vectors`: ", problem)
    return(path)
  }
  path <- tempfile("velmorar_pretrained_", fileext = ".vec")
  written <- FALSE
  on.exit(if (!written) unlink(path))
  naming_temporary_files(model_handle(x)$save_vectors(path), stats::setNames(
    path, paste0("the vectors of `pretrained_vectors` (in R's temporary folder ", dirname(path),
                 ")")))
  written <- TRUE
  structure(path, temporary = TRUE)
}

# A model object around an engine object that holds a model read from `path`.
model_from_handle <- function(handle, path) {
  model <- new_model(handle, path = path)
  model$from_vector_file <- TRUE
  model
}

# tibble::as_tibble() of a model: its word vectors with the words in a first `token` column and
# the dimensions in columns d1, d2, ..., the tibble that textrecipes::step_word_embeddings()
# takes as `embeddings` (it refuses plain data frames). Registered for tibble's generic when
# tibble is loaded.
#' @exportS3Method tibble::as_tibble
as_tibble.velmorar_model <- function(x, ...) {
  check_model(x, "x")
  words <- vocabulary(x)
  vectors <- word_vectors(x, words)
  columns <- as.data.frame(unname(vectors), optional = TRUE)
  names(columns) <- paste0("d", seq_len(ncol(vectors)))
  tibble::as_tibble(cbind(data.frame(token = words, stringsAsFactors = FALSE), columns))
}

# The defaults that belong to R rather than to the engine: the number of threads, the seed and
# the amount of output. Every other training default is the engine's.

#' Threads, seeds and output of the R functions
#'
#' The number of threads, the seed of the random generator and the amount of output are the R
#' functions' own defaults; every other training default is the engine's.
#'
#' @section Threads:
#' Functions with a `thread` argument use, when it is not given, the first of these that is
#' set: the option `velmorar.threads` (`options(velmorar.threads = 4)`), the environment
#' variable `VELMORAR_THREADS`, and otherwise the number of cores of the machine
#' ([parallel::detectCores()]). Under the core limit of `R CMD check` (the environment
#' variable `_R_CHECK_LIMIT_CORES_` set to anything but `"false"`) the default is at most 2.
#' An explicit `thread` is used as it is.
#'
#' One rule holds for `thread` in every function (training, [autotune_classifier()],
#' [quantize_model()], [predict()], [word_vectors()], [sentence_vectors()],
#' [nearest_neighbors()], [analogies()], [vector_similarity()]) and for the option and the
#' environment variable: a whole number from 1 to 1024; anything else is refused, naming the
#' argument. More threads than the machine has cores only add overhead.
#'
#' @section Seeds:
#' When `seed` is not given, the engine's seed is drawn from R's random generator, so that
#' `set.seed()` before a training call makes it repeatable: with `thread = 1`, the same
#' `set.seed()` gives the same model twice and another seed a different model. With several
#' threads the order in which threads update the model varies from run to run and so does the
#' model. An explicit `seed` is used as it is.
#'
#' @section Output:
#' `verbose` takes `TRUE` (the default), `FALSE`, or a level: 0 (the same as `FALSE`) prints
#' nothing, 1 the vocabulary sizes and one summary line at the end of training, 2 (the same as
#' `TRUE`) also a live progress line; [autotune_classifier()] shows the log of every trial at
#' 3. Everything the functions print is an R message: [suppressMessages()], knitr's chunk
#' option `message = FALSE` and `sink(type = "message")` apply to it.
#'
#' The live progress line, redrawn in place, appears only in interactive sessions; elsewhere
#' (`Rscript`, knitr, a log file) each progress display is written once, as its final line.
#' The option `velmorar.progress` decides this when it is set (`TRUE` for the live line,
#' `FALSE` for final lines); its default is [interactive()].
#'
#' Training functions announce, at `verbose` 1 and above, a model that will take more than
#' 200 MB: a model's memory and file size is about (words + buckets) x dim x 4 bytes (buckets
#' count only with word n-grams or character n-grams).
#'
#' @name velmorar_defaults
#' @aliases velmorar.threads velmorar.progress VELMORAR_THREADS
#' @examples
#' old <- options(velmorar.threads = 2)
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' set.seed(42)
#' a <- train_classifier(train$text, train$label, dim = 10, thread = 1, verbose = FALSE)
#' set.seed(42)
#' b <- train_classifier(train$text, train$label, dim = 10, thread = 1, verbose = FALSE)
#' identical(predict(a, train$text[1:20], type = "prob"),
#'           predict(b, train$text[1:20], type = "prob"))
#' options(old)
NULL

# The default number of threads: option, environment variable, cores; at most 2 under the
# core limit of R CMD check.
default_threads <- function() {
  threads <- getOption("velmorar.threads")
  if (!is.null(threads)) {
    threads <- check_default_threads(threads, "The option velmorar.threads")
  } else {
    variable <- Sys.getenv("VELMORAR_THREADS")
    if (nzchar(variable)) {
      value <- suppressWarnings(as.numeric(variable))
      threads <- check_default_threads(if (is.na(value)) variable else value,
                                       "The environment variable VELMORAR_THREADS")
    } else {
      threads <- parallel::detectCores()
      if (is.na(threads) || threads < 1L) threads <- 1L
      threads <- as.integer(threads)
    }
  }
  if (check_limits_cores()) threads <- min(threads, 2L)
  threads
}

check_default_threads <- function(x, what) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x == round(x) &&
    x >= 1 && x <= max_threads
  if (!ok) {
    fail(what, " must be a single whole number of threads from 1 to ", max_threads, ", not ",
         describe_value(x), ".")
  }
  as.integer(x)
}

# The most threads any function starts: far above the cores of any machine these run on, and
# low enough that a mistyped count (5000, 1e9) is refused instead of exhausting the system.
max_threads <- 1024L

# An explicit `thread` argument, by the same rule in every function.
check_threads <- function(thread, name = "thread") {
  check_whole(thread, name, min = 1, max = max_threads)
}

check_limits_cores <- function() {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  nzchar(limit) && !identical(tolower(limit), "false")
}

# A seed for the engine drawn from R's random generator, so that set.seed() governs training.
default_seed <- function() {
  sample.int(.Machine$integer.max, 1L)
}

# `verbose` as a level: TRUE is 2, FALSE is 0, otherwise a whole number from 0 to `max`.
check_verbose <- function(verbose, max = 2L) {
  if (is.logical(verbose) && length(verbose) == 1L && !is.na(verbose)) {
    return(if (verbose) 2L else 0L)
  }
  ok <- is.numeric(verbose) && length(verbose) == 1L && !is.na(verbose) &&
    verbose == round(verbose) && verbose >= 0 && verbose <= max
  if (!ok) {
    fail("`verbose` must be TRUE, FALSE or a whole number from 0 to ", max, ", not ",
         describe_value(verbose), ".")
  }
  as.integer(verbose)
}

# Whether progress is shown as a live line redrawn in place, or only as its final line.
live_progress <- function() {
  live <- getOption("velmorar.progress")
  if (is.null(live)) {
    return(interactive())
  }
  isTRUE(live)
}

# The R side's defaults filled in and `verbose` as a level.
r_defaults <- function(thread, seed, verbose, max_verbose = 2L) {
  list(thread = if (is.null(thread)) default_threads() else thread,
       seed = if (is.null(seed)) default_seed() else seed,
       verbose = check_verbose(verbose, max_verbose))
}

# An information line at verbosity 1 and above, as an R message.
say <- function(verbose, ...) {
  if (verbose >= 1L) message(...)
  invisible(NULL)
}

elapsed_text <- function(since) {
  seconds <- as.numeric(difftime(Sys.time(), since, units = "secs"))
  if (seconds < 60) sprintf("%.1f s", seconds) else sprintf("%.1f min", seconds / 60)
}

# Announces a model of more than 200 MB before training: its input matrix alone holds
# (words + buckets) x dim numbers of 4 bytes, and the words are not known yet.
announce_size <- function(values, command, limit = 200e6) {
  if (is.null(values[["verbose"]]) || values[["verbose"]] < 1L) {
    return(invisible(NULL))
  }
  names <- c("bucket", "dim", "word_ngrams", "maxn")
  v <- utils::modifyList(engine_defaults(command)[names], values[intersect(names, names(values))])
  hashed <- command != "supervised" || v$word_ngrams > 1L || v$maxn > 0L
  bucket <- if (hashed) v$bucket else 0
  bytes <- as.numeric(bucket) * v$dim * 4
  if (bytes > limit) {
    message(sprintf(paste0(
      "The model will take more than %s of memory and file: (words + %s buckets) x %d ",
      "dimensions x 4 bytes. Lower `bucket` or `dim` for a smaller model."),
      file_size_text(bytes), format(bucket, big.mark = ",", scientific = FALSE), v$dim))
  }
  invisible(NULL)
}

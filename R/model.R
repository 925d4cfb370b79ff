# The model object of the R interface: the engine's model held in memory, with the facts about
# it that the model file does not store.

kind_names <- c(supervised = "supervised", sg = "skipgram", cbow = "cbow")

# Builds a "velmorar_model" around an engine object holding a model. The object depends on no
# file: `path` only records where the model came from. Its state keeps the model as an R value
# (see velmorar_value()), which is what serialization writes, and the engine object that
# queries use; the engine object does not survive serialization and is made again on first use.
new_model <- function(handle, path = NULL, training = NULL, levels = NULL) {
  parameters <- handle$get_parameters()
  state <- new.env(parent = emptyenv())
  state$handle <- hold_for_key(state, handle)
  state$value <- handle$as_value()
  state$token <- unique_token()
  structure(
    list(
      path = path,
      kind = unname(kind_names[parameters$model_name]),
      quantized = handle$is_quantized(),
      parameters = parameters,
      training = training,
      levels = levels,
      size = handle$model_size(),
      state = state
    ),
    class = "velmorar_model"
  )
}

# A model from a model file: the file is read whole and is not needed afterwards.
model_from_file <- function(path, training = NULL, levels = NULL, keep_path = TRUE) {
  handle <- methods::new(velmorar)
  handle$load(path)
  new_model(handle, path = if (keep_path) path, training = training, levels = levels)
}

check_model <- function(model, name = "model") {
  if (!inherits(model, "velmorar_model")) {
    fail("`", name, "` must be a model from train_classifier(), train_word_vectors() or ",
         "load_model(), not ", describe_value(model), ".")
  }
  invisible(model)
}

check_classifier <- function(model, what) {
  check_model(model)
  if (model$kind != "supervised") {
    fail(what, " needs a classifier; this model holds word vectors (", model$kind, ").")
  }
  invisible(model)
}

# The engine object of a model. The state holds it by a weak reference, which serialization
# writes empty: a model restored by unserialize() (readRDS(), load(), a cluster worker) has
# its model value but no engine object, and a new one shares the value's engine. A value written by serialize(version = 2)
# comes back as plain bytes; its model is checked and read here, on first use.
model_handle <- function(model) {
  state <- model$state
  if (!is.environment(state)) fail("`model` has lost its state; it is not a usable model.")
  handle <- held_value(state$handle)
  if (is.null(handle)) {
    handle <- methods::new(velmorar)
    if (!handle$restore(state$value)) state$value <- handle$as_value()
    state$handle <- hold_for_key(state, handle)
  }
  handle
}

#' Load and save models
#'
#' `load_model()` reads a model file (`.bin`, or `.vqz` for a quantized model) written by any
#' of the training functions, by [quantize_model()], by `save_model()` or by a training
#' command. `save_model()` writes a model to a file. Text files of word vectors (`.vec`) are
#' read by [read_word_vectors()]; given to `load_model()`, a text file is refused saying so.
#'
#' A model object holds its model in memory and depends on no file: once `load_model()` or a
#' training function has returned, the file may be deleted or replaced and the model goes on
#' working. Models trained without `output` leave no file behind. A model is an ordinary R
#' value: [saveRDS()] and [readRDS()], [serialize()] and [unserialize()], [save()] and
#' [load()] keep it whole (in this session or another one, on this machine or another), and it
#' can be sent to the workers of a cluster or used as a global of the future package. The
#' serialized form is the model file's bytes with a small header of their own (a check value
#' included), produced only when R serializes the model; damage is detected when it is
#' restored, and a model serialized by a newer version of velmorar is refused with a message
#' saying so. Under `serialize(version = 2)`, which cannot write R's compact form, the model's
#' bytes are written as a raw vector; the model keeps that copy in memory for as long as it
#' lives, and the restored model checks and reads it when first used.
#'
#' A model object knows `kind` (`"supervised"`, `"skipgram"` or `"cbow"`), `quantized`,
#' `parameters` (the values of `$get_parameters()` of the [velmorar] class), `size` (the size
#' in bytes of its model file), `path` (the file it was read from or trained into, or `NULL`)
#' and, for models trained in this session, `training` (the arguments used).
#'
#' `save_model()` writes the file under a temporary name beside `path` and renames it into
#' place when every byte is written, so an existing file at `path` is replaced whole or, when
#' the save fails (a full disk, say), left as it was; a hard link to the old file keeps the old
#' model. When the file name in `path` has no extension, the model's extension is added:
#' `".bin"`, or `".vqz"` for a quantized model, the same file that `output = path` of the
#' training functions writes. A `path` with an extension is used as it is.
#'
#' An interrupt (Ctrl-C) that comes while the file is written stops `save_model()` as usual and
#' leaves the old file as it was. One that comes once the file is complete stops it too, with an
#' error of class `"velmorar_interrupted_after_save"` whose message says that the save
#' finished and names the file (the condition's `files`): nothing was lost. The functions that
#' write files with `output` ([train_classifier()], [train_word_vectors()],
#' [autotune_classifier()], [quantize_model()]) report an interrupt the same way.
#'
#' Not everything a training run used is stored in the model file: a loaded model reports the
#' engine defaults for `learning_rate`, `min_count_label` and `label_prefix`.
#'
#' @param path Path of a model file.
#' @param model A model object (class `velmorar_model`).
#' @return `load_model()`: a model object. `save_model()`: the path of the file written (with
#'   the extension added, if any), invisibly.
#' @export
#' @examples
#' model <- train_classifier(file = velmorar_example("sotu_train"), dim = 10,
#'                           thread = 2, verbose = 0)
#' path <- save_model(model, file.path(tempdir(), "sotu"))
#' basename(path)
#' again <- load_model(path)
#' identical(labels(again), labels(model))
#'
#' # A model is an R value: it survives saveRDS() and readRDS() without its file.
#' rds <- tempfile(fileext = ".rds")
#' saveRDS(again, rds)
#' unlink(path)
#' identical(labels(readRDS(rds)), labels(model))
load_model <- function(path) {
  path <- check_file(path, "path")
  tryCatch(model_from_file(path), error = function(e) {
    # Text files are what users most often give here by mistake: a file of word vectors, or
    # the training data.
    if (!endsWith(conditionMessage(e), "has wrong file format!") || !looks_like_text(path)) {
      stop(e)
    }
    fail(conditionMessage(e), " It is a text file, not a model file: read a text file of ",
         "word vectors (.vec) with read_word_vectors(), and train on labelled text with ",
         "train_classifier(file = ).")
  })
}

# Whether a file begins like text: a model file has zero bytes among its first ones.
looks_like_text <- function(path) {
  bytes <- readBin(path, "raw", 512L)
  length(bytes) > 0L && !any(bytes == as.raw(0L))
}

#' @rdname load_model
#' @export
save_model <- function(model, path) {
  check_model(model)
  check_string(path, "path")
  path <- path.expand(path)
  if (dir.exists(path)) fail("`path` names a directory: ", encodeString(path, quote = "\""), ".")
  if (!grepl("\\.[[:alnum:]]+$", basename(path))) {
    path <- paste0(path, if (model$quantized) ".vqz" else ".bin")
    if (dir.exists(path)) {
      fail("`path` names a directory: ", encodeString(path, quote = "\""), ".")
    }
  }
  if (!dir.exists(dirname(path))) {
    fail("The directory of `path` does not exist: ", encodeString(dirname(path), quote = "\""),
         ".")
  }
  handle <- model_handle(model)
  commit_files(handle, path, handle$save(path))
  invisible(path)
}

# Evaluates `commit`, a call of `handle`'s that writes `files` and moves them into place (a save,
# or a training command with an output), then `then`, and returns the value of `then`. An
# interrupt that stops the call before its files are in place reaches the caller as it is: the
# old files are intact. An interrupt that comes once they are in place, pending when the call
# returns or arriving during `then`, is an error of class "velmorar_interrupted_after_save"
# saying that the save finished: the caller stops, as asked, knowing that nothing was lost.
commit_files <- function(handle, files, commit, then = NULL) {
  before <- handle$completed_calls()
  saved <- function() stop(interrupted_after_save(files))
  withCallingHandlers({
    commit
    if (handle$take_interrupt()) saved()
    then
  }, interrupt = function(e) if (handle$completed_calls() > before) saved())
}

interrupted_after_save <- function(files) {
  names <- encodeString(files, quote = "\"")
  listed <- if (length(names) > 1L) {
    paste(paste(names[-length(names)], collapse = ", "), "and", names[length(names)])
  } else {
    names
  }
  structure(
    class = c("velmorar_interrupted_after_save", "error", "condition"),
    list(message = paste0("Interrupted after the save had finished: ", listed,
                          if (length(names) > 1L) " are" else " is",
                          " complete and in place; nothing was lost."),
         call = NULL, files = files)
  )
}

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

#' @rdname labels.velmorar_model
#' @export
vocabulary <- function(model) {
  check_model(model)
  mark_utf8(model_handle(model)$get_dictionary())
}

# The label names that predictions carry: the prefix's length is cut off, as the engine does.
strip_prefix <- function(labels) {
  mark_utf8(substring(labels, nchar(label_prefix, type = "bytes") + 1L))
}

# Predicted classes are factors with these levels: those recorded when the model was trained
# in this session (the training factor's own levels, or the factor() order of the training
# labels), then any label of the model they miss, in sorted order.
model_levels <- function(model) {
  known <- labels(model)
  c(model$levels, sort(setdiff(known, model$levels)))
}

model_title <- function(x) {
  p <- x$parameters
  what <- switch(x$kind, supervised = "classifier", "word vectors")
  title <- sprintf("velmorar %s (%s, %s loss%s)", what, x$kind, p$loss_name,
                   if (x$quantized) ", quantized" else "")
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
#' session, and a classifier's labels.
#'
#' @param x,object A model object (or its summary).
#' @param ... Not used.
#' @return `print()`: `x`, invisibly. `summary()`: an object of class
#'   `summary.velmorar_model`, a list with `kind`, `quantized`, `path` (the file the model was
#'   read from or trained into, or `NULL`), `file_size` (the size in bytes of its model file),
#'   `n_words`, `n_labels`, `labels`, `parameters` (a data frame of the stored parameters),
#'   `training` (a list, or `NULL`) and, for a model from [autotune_classifier()], `autotune`
#'   (its record of the search, whose best trials are printed).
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
  cat(model_place(x$size, x$path), "\n", sep = "")
  invisible(x)
}

#' @rdname print.velmorar_model
#' @export
summary.velmorar_model <- function(object, ...) {
  check_model(object, "object")
  p <- object$parameters
  stored <- list(
    dim = p$dim, ws = p$context_window_size, epoch = p$epoch, min_count = p$min_count,
    neg = p$n_sampled_negatives, word_ngrams = p$word_ngram, loss = p$loss_name,
    bucket = p$bucket, minn = p$min_ngram, maxn = p$max_ngram,
    lr_update_rate = p$learning_rate_update, t = p$sampling_threshold
  )
  parameters <- data.frame(
    parameter = names(stored),
    value = vapply(stored, function(v) format(v), ""),
    row.names = NULL, stringsAsFactors = FALSE
  )
  structure(
    list(
      kind = object$kind, quantized = object$quantized, path = object$path,
      file_size = object$size, n_words = p$n_words, n_labels = p$nlabels,
      labels = if (object$kind == "supervised") labels(object) else character(),
      parameters = parameters, training = object$training, title = model_title(object),
      autotune = object$autotune
    ),
    class = "summary.velmorar_model"
  )
}

# Lines of the pieces joined by ", ", wrapped to the console's width between pieces only, so
# that "name = value" never breaks apart.
wrap_whole <- function(pieces, indent = 2L) {
  glue <- "\001"
  lines <- strwrap(paste(gsub(" ", glue, pieces, fixed = TRUE), collapse = ", "),
                   indent = indent, exdent = indent)
  gsub(glue, " ", lines, fixed = TRUE)
}

# The line saying where a model lives: in memory, with the file it came from, if any.
model_place <- function(size, path) {
  paste0("  in memory: ", file_size_text(size),
         if (!is.null(path)) paste0(", from ", path) else ", not saved to a file")
}

#' @rdname print.velmorar_model
#' @export
print.summary.velmorar_model <- function(x, ...) {
  cat(x$title, sep = "\n")
  cat(model_place(x$file_size, x$path), "\n", sep = "")
  cat("\nStored parameters:\n")
  print(x$parameters, row.names = FALSE, right = FALSE)
  if (!is.null(x$training)) {
    shown <- x$training[!vapply(x$training, is.null, logical(1))]
    shown <- shown[setdiff(names(shown), "verbose")]
    cat("\nTrained in this session with:\n")
    cat(wrap_whole(paste(names(shown), vapply(shown, format, ""), sep = " = ")), sep = "\n")
  }
  if (!is.null(x$autotune)) format_autotune(x$autotune)
  if (length(x$labels) > 0L) {
    cat("\nLabels (most frequent first):\n")
    cat(strwrap(paste(x$labels, collapse = ", "), indent = 2, exdent = 2), sep = "\n")
  }
  invisible(x)
}

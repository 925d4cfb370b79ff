# The model object of the R interface: the engine's model held in memory, with the facts about
# it that the model file does not store.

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
      kind = model_kind(parameters$model_name),
      quantized = handle$is_quantized(),
      parameters = parameters,
      training = training,
      levels = levels,
      size = handle$model_size(),
      memory = handle$memory_size(),
      state = state
    ),
    class = "velmorar_model"
  )
}

# The kind of a model ("supervised", "skipgram" or "cbow", the command word that trains it) from
# the name $get_parameters() gives it.
model_kind <- function(name) {
  models <- option_table()$models
  models$name[match(name, models$parameter)]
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
  commit_files(path, model_handle(model)$save(path))
  invisible(path)
}

# Evaluates `commit`, a call of a model object's that writes `files` and moves them into place
# (a save, or a training command with an output), then `then`, and returns the value of `then`. An
# interrupt that stops the call before its files are in place reaches the caller as it is: the
# old files are intact. An interrupt that comes once they are in place, pending when the call
# returns or arriving during `then`, is an error of class "velmorar_interrupted_after_save"
# saying that the save finished: the caller stops, as asked, knowing that nothing was lost.
commit_files <- function(files, commit, then = NULL) {
  before <- completed_calls()
  saved <- function() stop(interrupted_after_save(files))
  withCallingHandlers({
    commit
    if (take_interrupt()) saved()
    then
  }, interrupt = function(e) if (completed_calls() > before) saved())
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

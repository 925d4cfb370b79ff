# The model object of the R interface: a loaded engine object together with its model file.

kind_names <- c(supervised = "supervised", sg = "skipgram", cbow = "cbow")

# Builds a "velmorar_model" from a model file. A temporary file is removed when the object is
# garbage-collected (or when R ends), so that trained models leave nothing in tempdir().
new_model <- function(path, temporary = FALSE, training = NULL, levels = NULL) {
  handle <- methods::new(velmorar)
  handle$load(path)
  parameters <- handle$get_parameters()
  state <- new.env(parent = emptyenv())
  state$handle <- handle
  state$path <- path
  if (temporary) {
    reg.finalizer(state, function(e) unlink(e$path), onexit = TRUE)
  }
  structure(
    list(
      path = path,
      kind = unname(kind_names[parameters$model_name]),
      quantized = handle$is_quantized(),
      parameters = parameters,
      training = training,
      levels = levels,
      temporary = temporary,
      state = state
    ),
    class = "velmorar_model"
  )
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

# The engine object of a model. An object restored with readRDS() has lost it (external
# pointers are not saved); it is loaded again from the model file while that still exists.
model_handle <- function(model) {
  state <- model$state
  pointer <- tryCatch(state$handle$.pointer, error = function(e) NULL)
  if (is.null(pointer) || identical(pointer, methods::new("externalptr"))) {
    if (!file.exists(model$path)) {
      fail("The model's file no longer exists: ", encodeString(model$path, quote = "\""),
           ". Keep models with save_model() and open them with load_model().")
    }
    handle <- methods::new(velmorar)
    handle$load(model$path)
    state$handle <- handle
  }
  state$handle
}

#' Load and save models
#'
#' `load_model()` opens a model file (`.bin`, or `.vqz` for a quantized model) written by any
#' of the training functions, by [quantize_model()] or by a training command. `save_model()`
#' copies a model's file to `path`, replacing a file of that name.
#'
#' A model object holds the loaded model and knows its file: `path`, `kind` (`"supervised"`,
#' `"skipgram"` or `"cbow"`), `quantized`, `parameters` (the values of `$get_parameters()` of
#' the [velmorar] class) and, for models trained in this session, `training` (the arguments
#' used). Models trained without `output` live in a temporary file that is removed with the
#' object; `save_model()` keeps them. An object saved with [saveRDS()] and restored in the same
#' session reopens its file when it is next used.
#'
#' Not everything a training run used is stored in the model file: a loaded model reports the
#' engine defaults for `learning_rate`, `min_count_label` and `label_prefix`.
#'
#' @param path Path of a model file.
#' @param model A model object (class `velmorar_model`).
#' @return `load_model()`: a model object. `save_model()`: `path`, invisibly.
#' @export
#' @examples
#' model <- train_classifier(file = velmorar_example("sotu_train"), dim = 10,
#'                           thread = 2, verbose = 0)
#' path <- file.path(tempdir(), "sotu.bin")
#' save_model(model, path)
#' again <- load_model(path)
#' identical(labels(again), labels(model))
load_model <- function(path) {
  path <- check_file(path, "path")
  new_model(path)
}

#' @rdname load_model
#' @export
save_model <- function(model, path) {
  check_model(model)
  check_string(path, "path")
  path <- path.expand(path)
  if (dir.exists(path)) fail("`path` names a directory: ", encodeString(path, quote = "\""), ".")
  if (!file.exists(model$path)) {
    fail("The model's file no longer exists: ", encodeString(model$path, quote = "\""), ".")
  }
  if (!dir.exists(dirname(path))) {
    fail("The directory of `path` does not exist: ", encodeString(dirname(path), quote = "\""),
         ".")
  }
  same <- file.exists(path) && normalizePath(path) == normalizePath(model$path)
  if (!same && !file.copy(model$path, path, overwrite = TRUE)) {
    fail("Could not write the model to ", encodeString(path, quote = "\""), ".")
  }
  invisible(path)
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

# Predicted classes are factors with these levels: the levels of the factor the model was
# trained from in this session, otherwise the model's labels in sorted order.
model_levels <- function(model) {
  if (!is.null(model$levels)) model$levels else sort(labels(model))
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
#' `print()` shows the kind of model, its sizes and its file; `summary()` adds the parameters
#' stored in the model file, the training arguments when the model was trained in this
#' session, and a classifier's labels.
#'
#' @param x,object A model object (or its summary).
#' @param ... Not used.
#' @return `print()`: `x`, invisibly. `summary()`: an object of class
#'   `summary.velmorar_model`, a list with `kind`, `quantized`, `path`, `file_size` (bytes),
#'   `n_words`, `n_labels`, `labels`, `parameters` (a data frame of the stored parameters) and
#'   `training` (a list, or `NULL`).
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
  where <- if (x$temporary) "temporary file" else "file"
  cat(sprintf("  %s: %s (%s)\n", where, x$path, file_size_text(file.size(x$path))))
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
      file_size = file.size(object$path), n_words = p$n_words, n_labels = p$nlabels,
      labels = if (object$kind == "supervised") labels(object) else character(),
      parameters = parameters, training = object$training, title = model_title(object)
    ),
    class = "summary.velmorar_model"
  )
}

#' @rdname print.velmorar_model
#' @export
print.summary.velmorar_model <- function(x, ...) {
  cat(x$title, sep = "\n")
  cat(sprintf("  file: %s (%s)\n", x$path, file_size_text(x$file_size)))
  cat("\nStored parameters:\n")
  print(x$parameters, row.names = FALSE, right = FALSE)
  if (!is.null(x$training)) {
    shown <- x$training[!vapply(x$training, is.null, logical(1))]
    shown <- shown[setdiff(names(shown), "verbose")]
    cat("\nTrained in this session with:\n")
    cat(strwrap(paste(names(shown), vapply(shown, format, ""), sep = " = ", collapse = ", "),
                indent = 2, exdent = 2), sep = "\n")
  }
  if (length(x$labels) > 0L) {
    cat("\nLabels (most frequent first):\n")
    cat(strwrap(paste(x$labels, collapse = ", "), indent = 2, exdent = 2), sep = "\n")
  }
  invisible(x)
}

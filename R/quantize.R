# Compression of classifiers.

#' Compress a classifier
#'
#' Makes a classifier much smaller: optionally keeps only the `cutoff` words and n-grams with
#' the largest vectors (and retrains on the pruned vocabulary), then replaces the vectors by
#' product-quantized codes of one byte per `dsub` components. The model given is not changed;
#' the compressed model is a new `.vqz` file.
#'
#' Retraining reads training data, given as `texts` and `labels` or as `file` and prepared as in
#' [train_classifier()]; `epoch`, `lr`, `thread` and `verbose` apply to it (the defaults of
#' `epoch` and `lr` are the engine's). Quantized models answer predictions, evaluations, word
#' and sentence vectors and neighbour queries like the dense model they came from, with some
#' loss of accuracy.
#'
#' @param model A classifier that is not quantized yet.
#' @param output Base name of the compressed model: it is written to `output.vqz`, replacing a
#'   file there whole. With `NULL` the compressed model lives in memory only, as for
#'   [train_classifier()]. An interrupt once the file is written is reported as in
#'   [save_model()].
#' @param cutoff Number of words and n-grams to keep (0 keeps all; otherwise at least 256).
#' @param retrain Whether to retrain after pruning (needs `cutoff` and training data).
#' @param texts,labels,file Training data for retraining.
#' @param qnorm Whether the norms of the vectors are quantized separately.
#' @param qout Whether the output matrix (one row per label) is quantized too; it needs at least
#'   256 labels.
#' @param dsub Size of each sub-vector; `NULL` takes the engine's default.
#' @param epoch,lr,thread,verbose Training arguments of the retraining (`NULL`: the engine's
#'   default for `epoch` and `lr`); `verbose` also governs the messages of compression.
#'   `thread` and `verbose` take the package's defaults (see [velmorar_defaults]).
#' @return A model object of class `velmorar_model` for the compressed model.
#' @export
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' model <- train_classifier(train$text, train$label, dim = 10, thread = 2, verbose = 0)
#' small <- quantize_model(model, cutoff = 1000, retrain = TRUE, texts = train$text,
#'                         labels = train$label, thread = 2, verbose = 0)
#' small
#' small$size / model$size
quantize_model <- function(model, output = NULL, cutoff = 0, retrain = FALSE, texts = NULL,
                           labels = NULL, file = NULL, qnorm = FALSE, qout = FALSE, dsub = NULL,
                           epoch = NULL, lr = NULL, thread = NULL, verbose = TRUE) {
  check_classifier(model, "quantize_model()")
  if (is.null(thread)) thread <- default_threads()
  verbose <- check_verbose(verbose)
  if (model$quantized) fail("This model is quantized already.")
  cutoff <- check_whole(cutoff, "cutoff", min = 0)
  if (cutoff > 0L && cutoff < 256L) {
    fail("`cutoff` must be 0 (keep every row) or at least 256, not ", cutoff, ".")
  }
  retrain <- check_flag(retrain, "retrain")
  values <- c(
    list(cutoff = if (cutoff > 0L) cutoff else NULL, retrain = retrain,
         qnorm = check_flag(qnorm, "qnorm"), qout = check_flag(qout, "qout")),
    check_training(list(dsub = dsub, epoch = epoch, lr = lr, thread = thread, verbose = verbose),
                   "quantize")
  )
  output <- check_output(output)
  has_data <- !is.null(texts) || !is.null(file)
  if (retrain && cutoff == 0L) {
    fail("Retraining follows pruning: give a `cutoff` with `retrain = TRUE`.")
  }
  if (retrain && !has_data) {
    fail("Retraining needs the training data: give `texts` and `labels`, or `file`.")
  }
  if (!retrain && (has_data || !is.null(labels))) {
    fail("Training data are used only for retraining: set `retrain = TRUE` or leave them out.")
  }
  # The command reads `base.bin` and writes `base.vqz`: it works on the model written to a
  # directory of its own, removed when this returns.
  work <- tempfile("velmorar_quantize_")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  base <- file.path(work, "model")
  model_handle(model)$save(paste0(base, ".bin"))
  # Without retraining the command reads no training data, but it wants an input name.
  input <- paste0(base, ".bin")
  if (retrain) {
    data <- labelled_input(texts, labels, file, "texts", "labels", training = TRUE)
    on.exit(unlink(data$temporary), add = TRUE)
    input <- data$path
  }
  say(values[["verbose"]], if (retrain) {
    sprintf("Pruning to %d rows, retraining for %s epochs and quantizing", cutoff,
            format(training_record(values, "quantize", "epoch")$epoch))
  } else if (cutoff > 0L) {
    sprintf("Pruning to %d rows and quantizing", cutoff)
  } else {
    "Quantizing"
  })
  started <- Sys.time()
  run_command(c("quantize", "-input", input, "-output", base,
                engine_options(values, option_names())), values[["verbose"]])
  say(values[["verbose"]], sprintf("Compressed the model in %s", elapsed_text(started)))
  handle <- methods::new(velmorar)
  handle$load(paste0(base, ".vqz"))
  # The engine writes the file under a temporary name and renames it into place, so a file
  # already at `output.vqz` is replaced whole or not at all.
  target <- if (!is.null(output)) paste0(output, ".vqz")
  if (is.null(target)) {
    return(compressed_model(model, handle, target, values, cutoff))
  }
  commit_files(handle, target, handle$save(target),
               compressed_model(model, handle, target, values, cutoff))
}

# The model object of a compressed model in `handle`, with the compression settings (the rows
# kept: `cutoff`) added to the training record of `model`.
compressed_model <- function(model, handle, target, values, cutoff) {
  retrain <- values[["retrain"]]
  settings <- training_record(values, "quantize", c("dsub", "epoch", "lr", "thread"))
  compression <- list(cutoff = cutoff, retrain = retrain, qnorm = values[["qnorm"]],
                      qout = values[["qout"]], dsub = settings$dsub)
  if (retrain) compression <- c(compression, settings[c("epoch", "lr", "thread")])
  training <- c(model$training[setdiff(names(model$training), names(compression))],
                compression)
  small <- new_model(handle, path = target, training = training, levels = model$levels)
  small$n_texts <- model$n_texts
  small
}

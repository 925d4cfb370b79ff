# Compression of classifiers.

#' Compress a classifier
#'
#' Makes a classifier much smaller: optionally keeps only the `cutoff` words and n-grams with
#' the largest vectors (and retrains on the pruned vocabulary), then replaces the vectors by
#' product-quantized codes of one byte per `dsub` components. The model given is not changed;
#' the compressed model is a new `.vqz` file.
#'
#' Retraining reads training data, given as `texts` and `labels` or as `file` and prepared as in
#' [train_classifier()]; `epoch`, `lr`, `thread` and `verbose` apply to it (by default `epoch`
#' and `lr` are those the model was trained with; every other training argument always is).
#' The compression runs on `thread` threads where that leaves the result as it is: the model is
#' the same, byte for byte, for any `thread`. With `verbose` at 2 or more a progress line shows
#' the codebooks learnt. Quantized models answer predictions, evaluations, word
#' and sentence vectors and neighbour queries like the dense model they came from, with some
#' loss of accuracy.
#'
#' With `model_size`, the compressed model is made to fit a size in bytes, found the way
#' [autotune_classifier()] keeps its `model_size`: the number of rows to keep is first
#' estimated, then the compressed model's size (the bytes its file takes) is measured and, while
#' it is too large, fewer rows are kept in proportion to the excess and the model compressed
#' again from the original, a few times at most. With `retrain = TRUE` every pruned model is
#' retrained before it is measured. The model returned (and the file written) is never larger
#' than `model_size`; when no model of at least 256 rows fits, the call fails and writes no
#' file. The rows kept are recorded as `cutoff` in `training` (0 when every row fits).
#'
#' @param model A classifier that is not quantized yet.
#' @param output Base name of the compressed model: it is written to `output.vqz`, replacing a
#'   file there whole. With `NULL` the compressed model lives in memory only, as for
#'   [train_classifier()]. An interrupt once the file is written is reported as in
#'   [save_model()].
#' @param cutoff Number of words and n-grams to keep (0 keeps all; otherwise at least 256).
#' @param retrain Whether to retrain after pruning (needs `cutoff` or `model_size`, and training
#'   data).
#' @param texts,labels,file Training data for retraining.
#' @param qnorm Whether the norms of the vectors are quantized separately.
#' @param qout Whether the output matrix (one row per label) is quantized too; it needs at least
#'   256 labels.
#' @param dsub Size of each sub-vector; `NULL` takes the engine's default.
#' @param epoch,lr,thread,verbose Training arguments of the retraining (`NULL`: the model's own
#'   `epoch` and `lr`); `thread` also sets the threads of the compression, and `verbose` its
#'   messages.
#'   `thread` and `verbose` take the package's defaults (see [velmorar_defaults]).
#' @param model_size Largest size of the compressed model, in bytes: a number (above 2147483647,
#'   a multiple of 1000), or a string such as `"300K"` or `"2M"` (suffixes k, M, G: powers of
#'   1000), as for [autotune_classifier()].
#'   It chooses how many rows to keep, so it cannot be given with `cutoff`.
#' @return A model object of class `velmorar_model` for the compressed model.
#' @export
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' model <- train_classifier(train$text, train$label, dim = 10, thread = 2, verbose = 0)
#' small <- quantize_model(model, cutoff = 1000, retrain = TRUE, texts = train$text,
#'                         labels = train$label, thread = 2, verbose = 0)
#' small
#' small$size / model$size
#'
#' # At most 20 kB, the rows to keep found by measuring the compressed model.
#' tiny <- quantize_model(model, model_size = "20K", verbose = 0)
#' tiny$size
#' tiny$training$cutoff
quantize_model <- function(model, output = NULL, cutoff = 0, retrain = FALSE, texts = NULL,
                           labels = NULL, file = NULL, qnorm = FALSE, qout = FALSE, dsub = NULL,
                           epoch = NULL, lr = NULL, thread = NULL, verbose = TRUE,
                           model_size = NULL) {
  check_classifier(model, "quantize_model()")
  if (is.null(thread)) thread <- default_threads()
  verbose <- check_verbose(verbose)
  if (model$quantized) fail("This model is quantized already.")
  cutoff <- check_whole(cutoff, "cutoff", min = 0)
  if (cutoff > 0L && cutoff < 256L) {
    fail("`cutoff` must be 0 (keep every row) or at least 256, not ", cutoff, ".")
  }
  retrain <- check_flag(retrain, "retrain")
  # Retraining continues the model's own training: its epochs and learning rate unless others
  # are given.
  if (retrain) {
    if (is.null(epoch)) epoch <- model$parameters$epoch
    if (is.null(lr)) lr <- model$parameters$learning_rate
  }
  values <- c(
    list(cutoff = if (cutoff > 0L) cutoff else NULL, retrain = retrain,
         qnorm = check_flag(qnorm, "qnorm"), qout = check_flag(qout, "qout")),
    check_training(list(dsub = dsub, epoch = epoch, lr = lr, thread = thread, verbose = verbose),
                   "quantize")
  )
  size <- check_model_size(model_size)
  if (!is.null(size) && cutoff > 0L) {
    fail("Give either `cutoff` or `model_size`, not both: `model_size` chooses the cutoff.")
  }
  output <- check_output(output)
  has_data <- !is.null(texts) || !is.null(file)
  if (retrain && cutoff == 0L && is.null(size)) {
    fail("Retraining follows pruning: give a `cutoff` or a `model_size` with `retrain = TRUE`.")
  }
  if (retrain && !has_data) {
    fail("Retraining needs the training data: give `texts` and `labels`, or `file`.")
  }
  if (!retrain && (has_data || !is.null(labels))) {
    fail("Training data are used only for retraining: set `retrain = TRUE` or leave them out.")
  }
  # A folder that takes no file fails the call now, not after the compression.
  target <- if (!is.null(output)) paste0(output, ".vqz")
  if (!is.null(target)) probe_writable(target)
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
  epochs <- format(training_record(values, "quantize", "epoch")$epoch)
  say(values[["verbose"]], if (!is.null(size)) {
    sprintf("Quantizing to at most %s bytes%s", size,
            if (retrain) sprintf(", retraining for %s epochs after pruning", epochs) else "")
  } else if (retrain) {
    sprintf("Pruning to %d rows, retraining for %s epochs and quantizing", cutoff, epochs)
  } else if (cutoff > 0L) {
    sprintf("Pruning to %d rows and quantizing", cutoff)
  } else {
    "Quantizing"
  })
  started <- Sys.time()
  arguments <- c("quantize", "-input", input, "-output", base,
                 engine_options(values, option_names()))
  handle <- methods::new(velmorar)
  # Errors name the user's data and the model, not the package's temporary files.
  temporary_names <- c(if (retrain) data$shown_as, model_file_names(base, "the model"))
  if (is.null(size)) {
    naming_temporary_files({
      run_command(arguments, values[["verbose"]])
      handle$load(paste0(base, ".vqz"))
    }, temporary_names)
  } else {
    fit <- naming_temporary_files(
      handle$quantize_to_size(c("velmora", arguments), size, console_route(values[["verbose"]])),
      temporary_names)
    if (!fit$fits) {
      fail("The model does not fit in `model_size` (", size, " bytes): the smallest ",
           "quantized model tried, keeping ", format(fit$cutoff, big.mark = ","), " of ",
           format(model$parameters$n_words + model$parameters$bucket, big.mark = ","),
           " rows, takes ", format(fit$size, big.mark = ","), " bytes. Give a larger ",
           "`model_size`, a larger `dsub`, or `qout = TRUE` for a model with many labels.")
    }
    cutoff <- as.integer(fit$cutoff)
    kept <- if (cutoff > 0L) paste(format(cutoff, big.mark = ","), "rows") else "every row"
    say(values[["verbose"]], sprintf("Kept %s: the model takes %s bytes", kept,
                                     format(fit$size, big.mark = ",")))
  }
  say(values[["verbose"]], sprintf("Compressed the model in %s", elapsed_text(started)))
  # The engine writes the file under a temporary name and renames it into place, so a file
  # already at `output.vqz` is replaced whole or not at all.
  if (is.null(target)) {
    return(compressed_model(model, handle, target, values, cutoff, size))
  }
  commit_files(target, handle$save(target),
               compressed_model(model, handle, target, values, cutoff, size))
}

# The model object of a compressed model in `handle`, with the compression settings (the rows
# kept: `cutoff`; the size target, if any) added to the training record of `model`.
compressed_model <- function(model, handle, target, values, cutoff, size) {
  retrain <- values[["retrain"]]
  settings <- training_record(values, "quantize", c("dsub", "epoch", "lr", "thread"))
  compression <- list(cutoff = cutoff, retrain = retrain, qnorm = values[["qnorm"]],
                      qout = values[["qout"]], dsub = settings$dsub)
  if (!is.null(size)) compression$model_size <- size
  if (retrain) compression <- c(compression, settings[c("epoch", "lr", "thread")])
  training <- c(model$training[setdiff(names(model$training), names(compression))],
                compression)
  small <- new_model(handle, path = target, training = training, levels = model$levels)
  small$n_texts <- model$n_texts
  small$text_side <- model$text_side
  small
}

# The record an automatic search leaves with its model.

# Adds the trials of a search to a tuned model: `model$autotune` holds the best validation
# score, the number of the best trial and a data frame of every trial, and the arguments of the
# best trial (which the final model was trained with) join the training record, `lr` among
# them, which the model file does not store.
with_autotune_record <- function(model, trials, size_limited) {
  interrupted <- isTRUE(attr(trials, "interrupted"))
  trials <- as.data.frame(trials, stringsAsFactors = FALSE)
  # The trial cut short by the user's interrupt, rather than by the end of the budget.
  if (interrupted && nrow(trials) > 0L && trials$outcome[nrow(trials)] == "stopped") {
    trials$outcome[nrow(trials)] <- "interrupted"
  }
  for (column in c("trial", "epoch", "dim", "word_ngrams", "minn", "maxn", "bucket", "dsub",
                   "cutoff")) {
    trials[[column]] <- as.integer(trials[[column]])
  }
  trials$score[is.nan(trials$score)] <- NA_real_
  if (!size_limited) trials$dsub <- trials$cutoff <- NULL
  best <- if (any(trials$improved)) max(which(trials$improved)) else NA_integer_
  tuned <- c("epoch", "lr", "dim", "word_ngrams", "minn", "maxn", "bucket", "loss",
             if (size_limited) "dsub")
  if (!is.na(best)) {
    model$training[tuned] <- lapply(trials[best, tuned], function(v) v)
  }
  model$autotune <- list(best_score = if (is.na(best)) NA_real_ else trials$score[best],
                         best_trial = best, trials = trials, interrupted = interrupted)
  model
}

format_autotune <- function(record, digits = 4, shown = 5L) {
  trials <- record$trials
  lines <- sprintf("\nAutomatic search: %d trials in %s s, best validation score %s (trial %s)\n",
                   nrow(trials), format(round(sum(trials$seconds), 1)),
                   format(record$best_score, digits = digits), format(record$best_trial))
  cat(lines)
  if (nrow(trials) > 0L) {
    top <- trials[order(-ifelse(is.na(trials$score), -Inf, trials$score), trials$trial), ]
    top <- utils::head(top[setdiff(names(top), "improved")], shown)
    top$score <- signif(top$score, digits)
    top$lr <- signif(top$lr, 3)
    top$seconds <- round(top$seconds, 2)
    cat("Best trials (all in `model$autotune$trials`):\n")
    print(top, row.names = FALSE)
  }
}

#' Search training arguments for a classifier automatically
#'
#' Trains classifiers with varied arguments for `duration` seconds, scores each on validation
#' data, and trains the final model with the best arguments found. Training arguments given in
#' `...` are kept fixed; the search varies the others among `epoch`, `lr`, `dim`,
#' `word_ngrams`, `minn`, `maxn`, `bucket`, `loss` and, with a size limit, `dsub`.
#'
#' Data are prepared and checked as in [train_classifier()]. With `model_size` the final model
#' is quantized to fit and written as a `.vqz` file.
#'
#' @inheritParams train_classifier
#' @param texts A character vector of texts, one document each, or their tokens (see "Texts as
#'   tokens" in [train_classifier()]).
#' @param valid_texts,valid_labels Validation texts and labels, in the forms that `texts` and
#'   `labels` take.
#' @param file,valid_file Instead of the vectors: labelled training and validation files.
#' @param duration Time budget of the search in seconds.
#' @param metric_label `NULL` to maximise the F1 score over all labels, or one label (without
#'   prefix) whose F1 score is maximised.
#' @param predictions Number of labels predicted per text when scoring (k).
#' @param model_size `NULL` for no limit, or the largest model file size: a number of bytes
#'   (above 2147483647, a multiple of 1000), or a string such as `"2M"` (suffixes k, M, G for
#'   thousands, millions, billions).
#' @param verbose `TRUE` (the default, the same as 2), `FALSE` (the same as 0) or a level: 0
#'   prints nothing, 1 a summary line of the search and of the final training, 2 also a live
#'   progress line in interactive sessions, 3 also the log of every trial. Everything is
#'   printed as R messages.
#' @param ... Training arguments of [train_classifier()] to keep fixed, such as `dim = 50`.
#' @return A model object of class `velmorar_model`, trained with the arguments of the best
#'   trial, which its `training` element lists (`lr` among them, which the model file does
#'   not store). Its element `autotune` keeps what the search found: `best_score`, the best
#'   validation score; `best_trial`, the number of the trial it came from; and `trials`, a data
#'   frame with one row per trial: `trial`, the arguments it trained with (`epoch`, `lr`,
#'   `dim`, `word_ngrams`, `minn`, `maxn`, `bucket`, `loss`, and with `model_size` also `dsub`
#'   and the `cutoff` of its quantization), its validation `score` (`NA` when it has none),
#'   `seconds`, `improved` (whether it became the best so far) and `outcome` (`"scored"`,
#'   `"diverged"`, `"out of memory"`, `"too large"`, `"no buckets"`, `"stopped"` for the
#'   trial the end of the budget cut short, or `"interrupted"` for the one an interrupt cut
#'   short); and `interrupted`, whether an interrupt ended the search. [summary()] shows the
#'   best trials.
#'
#' @section Interrupts:
#' An interrupt (Ctrl-C, Esc) during the search ends the search early, as the command line's
#' search does: the best trial so far is trained again and returned, with a warning of class
#' `"velmorar_autotune_interrupted"` saying so (catch it with [withCallingHandlers()] or
#' [tryCatch()]; its `trials` element holds the trials run). When no trial has been scored
#' yet there is no model to give, and the call ends with R's interrupt condition (caught as
#' `interrupt` by [tryCatch()]). A second interrupt, or one during the final training, stops
#' the call at once like any other.
#'
#' With `model_size`, a search in which every trial that trained was too large once
#' compressed fails saying that the size is the cause.
#' @export
#' @examples
#' \donttest{
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' valid <- read_labelled_text(velmorar_example("sotu_test"))
#' model <- autotune_classifier(train$text, train$label, valid$text, valid$label,
#'                              duration = 3, dim = 10, thread = 2, verbose = 0)
#' summary(model)
#' }
autotune_classifier <- function(texts = NULL, labels = NULL, valid_texts = NULL,
                                valid_labels = NULL, file = NULL, valid_file = NULL,
                                output = NULL, duration = 300, metric_label = NULL,
                                predictions = 1, model_size = NULL, thread = NULL,
                                seed = NULL, verbose = TRUE, ...) {
  fixed <- list(...)
  r <- r_defaults(thread, seed, verbose, max_verbose = 3L)
  thread <- r$thread
  seed <- r$seed
  verbose <- r$verbose
  tunable <- setdiff(names(formals(train_classifier)),
                     c("texts", "labels", "file", "output", "thread", "seed", "verbose", "data",
                       "init_model", "validation", "validation_k", "validation_points",
                       "early_stopping"))
  if (length(fixed) > 0L && (is.null(names(fixed)) || any(!nzchar(names(fixed))))) {
    fail("Training arguments in `...` must be named.")
  }
  unknown <- setdiff(names(fixed), tunable)
  if (length(unknown) > 0L) {
    fail("Unknown training argument", if (length(unknown) > 1L) "s", ": ",
         paste0("`", unknown, "`", collapse = ", "), ".")
  }
  # Only the arguments given are passed on: the search varies every one that is not.
  values <- check_training(c(fixed, list(thread = thread, seed = seed, verbose = verbose)))
  duration <- check_whole(duration, "duration", min = 1)
  predictions <- check_whole(predictions, "predictions", min = 1)
  metric <- "f1"
  if (!is.null(metric_label)) {
    metric_label <- prepare_labels(check_string(metric_label, "metric_label"), 1L,
                                   "metric_label")
    metric <- paste0("f1:", label_prefix, metric_label)
  }
  size <- check_model_size(model_size)
  output <- check_output(output)

  data <- labelled_input(texts, labels, file, "texts", "labels", training = TRUE)
  on.exit(unlink(data$temporary), add = TRUE)
  valid <- labelled_input(valid_texts, valid_labels, valid_file, "valid_texts", "valid_labels",
                          "valid_file")
  on.exit(unlink(valid$temporary), add = TRUE)

  search <- list(autotune_validation = valid$path, autotune_metric = metric,
                 autotune_predictions = predictions, autotune_duration = duration,
                 autotune_model_size = size)
  handle <- methods::new(velmorar)
  model <- tryCatch(
    train_model("supervised", data$path, output, values,
                extra = engine_options(search, option_names()),
                training = c(values, list(duration = duration, metric = metric,
                                          model_size = size)),
                levels = data$levels, model_file = if (is.null(size)) ".bin" else ".vqz",
                own_levels = data$own_levels, n = data$n, tuned = TRUE,
                temporary_names = c(data$shown_as, valid$shown_as), handle = handle),
    error = function(e) {
      if (!is.null(size)) refuse_size_failures(conditionMessage(e), handle$autotune_trials(), size)
      stop(e)
    }
  )
  if (isTRUE(model$autotune$interrupted)) {
    warning(autotune_interrupted(model$autotune))
  }
  model
}

# When no trial was scored because every trial that trained was too large for the size
# limit, the size is the cause, whatever the engine says about the time budget; and the
# engine's own size message names its option, not the R argument.
refuse_size_failures <- function(message, trials, size) {
  if (grepl("Couldn't fulfil model size constraint", message, fixed = TRUE)) {
    fail(message, " In R that is the argument `model_size`, \"", size, "\" here.")
  }
  outcome <- trials$outcome
  too_large <- sum(outcome == "too large")
  if (grepl("Didn't have enough time to train once", message, fixed = TRUE) && too_large > 0L &&
      !any(outcome == "scored")) {
    fail("No trial fitted in `model_size` = \"", size, "\": ",
         if (too_large == 1L) "the one trial that trained was" else {
           paste("all", too_large, "trials that trained were")
         }, " larger once compressed. Give a larger `model_size`, or fix a smaller `dim` ",
         "(such as dim = 10) among the training arguments.")
  }
}

# The warning of a search that the user interrupted: the model is the best trial's so far.
autotune_interrupted <- function(record) {
  trials <- record$trials
  structure(
    class = c("velmorar_autotune_interrupted", "warning", "condition"),
    list(message = sprintf(paste0(
      "The search was interrupted after %d trial%s (%s s): the model is trained with the ",
      "arguments of the best trial by then (trial %d, validation score %s), not with what ",
      "the whole `duration` would have found."), nrow(trials),
      if (nrow(trials) == 1L) "" else "s", format(round(sum(trials$seconds), 1)),
      record$best_trial, format(record$best_score, digits = 4)),
      call = NULL, trials = trials)
  )
}

check_model_size <- function(size) {
  if (is.null(size)) {
    return(NULL)
  }
  if (is.numeric(size)) {
    ok <- length(size) == 1L && !is.na(size) && is.finite(size) && size == round(size) &&
      size >= 1
    # The engine reads at most 2147483647 of a unit: larger sizes are given in thousands,
    # millions or billions of bytes, the largest unit that divides them.
    units <- c(1, K = 1e3, M = 1e6, G = 1e9)
    fits <- if (ok) size %% units == 0 & size / units <= .Machine$integer.max else FALSE
    if (!any(fits)) {
      shown <- if (ok) format(size, scientific = FALSE) else describe_value(size)
      fail("`model_size` must be a whole number of bytes, at least 1 and, above 2147483647, a ",
           "multiple of 1000, not ", shown, ".")
    }
    unit <- if (fits[1]) 1L else max(which(fits))
    return(paste0(format(size / units[unit], scientific = FALSE), names(units)[unit]))
  }
  ok <- is.character(size) && length(size) == 1L && !is.na(size) &&
    grepl("^[0-9]+[kKmMgG]?$", size)
  if (ok) {
    digits <- sub("[kKmMgG]$", "", size)
    ok <- as.numeric(digits) >= 1 && as.numeric(digits) <= .Machine$integer.max
  }
  if (!ok) {
    fail("`model_size` must be a number of bytes or a string such as \"2M\" (a whole number ",
         "with an optional suffix k, M or G), not ", describe_value(size), ".")
  }
  size
}

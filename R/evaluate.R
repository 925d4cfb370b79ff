# Evaluation of classifiers on labelled data.

#' Evaluate a classifier
#'
#' Predicts the `k` most probable labels (above `threshold`) of every labelled text and
#' compares them with the true labels: accuracy, precision (the share of predicted labels that
#' are true), recall (the share of true labels that are predicted) and F1, over all labels
#' (micro averages), as the mean over labels (macro averages) and per label, and the table of
#' true against predicted labels.
#'
#' Data are prepared and checked as in [train_classifier()]. Texts whose labels are all
#' unknown to the model are left out of the evaluation (as the engine does); labels the model
#' does not know are reported with a warning.
#'
#' Accuracy is the share of texts whose most probable label (when it reaches `threshold`) is
#' one of their true labels, whatever `k`. Macro averages are means over the labels that are
#' true labels of some text or predicted for some text; a label never predicted counts with a
#' precision of 0, a label never true with a recall of 0.
#'
#' @param model A classifier, or an ensemble of classifiers from [ensemble_models()].
#' @param texts,labels Texts and their true labels, as for [train_classifier()]: vectors, or
#'   a formula such as `label ~ text` as `texts`, with `data`.
#' @param data With a formula as `texts`: the data frame (or list) holding its columns.
#' @param file Instead of `texts` and `labels`: the path of a labelled text file.
#' @param k Number of labels predicted per text, or `Inf` for all.
#' @param threshold Labels with a probability below this are not predicted.
#' @return An object of class `velmorar_evaluation`, a list with
#'   * `n`, the number of texts evaluated, `k` and `threshold`;
#'   * `accuracy`;
#'   * `micro` and `macro`, named numeric vectors of `precision`, `recall` and `f1`
#'     (`precision`, `recall` and `f1` are also elements of their own, the micro averages);
#'   * `by_label`, a data frame with one row per label of the model (in the model's order):
#'     `label`, `precision`, `recall`, `f1`, `n_true` (texts with that true label),
#'     `n_predicted` and `n_correct`; values that are undefined (a label never predicted has
#'     no precision) are `NA`;
#'   * `confusion`, a [table] of true labels (rows) against most probable labels (columns,
#'     with a column `NA` for texts whose most probable label does not reach `threshold`),
#'     for texts with one label each; `NULL` when some text has several labels.
#'
#'   `as.data.frame()` gives `by_label`, or with `what = "overall"` one row per figure:
#'   `metric`, `average` (`"micro"`, `"macro"` or `NA` for accuracy) and `value`.
#' @export
#' @examples
#' model <- train_classifier(file = velmorar_example("sotu_train"), dim = 10,
#'                           word_ngrams = 2, bucket = 10000, thread = 2, verbose = 0)
#' result <- evaluate_model(model, file = velmorar_example("sotu_test"))
#' result
#' result$macro
#' result$confusion
#' as.data.frame(result, what = "overall")
#' test <- read_labelled_text(velmorar_example("sotu_test"))
#' evaluate_model(model, label ~ text, data = test)$accuracy
evaluate_model <- function(model, texts = NULL, labels = NULL, file = NULL, k = 1,
                           threshold = 0, data = NULL) {
  if (inherits(model, "velmorar_ensemble")) {
    pair <- texts_and_labels(texts, labels, data, "evaluate_model()")
    return(evaluate_ensemble(model, pair, file, k, threshold))
  }
  check_classifier(model, "evaluate_model()")
  engine_k <- check_k(k)
  threshold <- check_number(threshold, "threshold", max = 1, zero = TRUE)
  pair <- texts_and_labels(texts, labels, data, "evaluate_model()")
  data <- labelled_input(pair$texts, pair$labels, file, "texts", "labels")
  on.exit(unlink(data$temporary), add = TRUE)
  known_labels <- labels(model)
  if (!is.null(data$labels)) {
    unknown <- setdiff(unique(unlist(data$labels, use.names = FALSE)), known_labels)
    if (length(unknown) > 0L) {
      warning("The model does not know these labels, which are left out of the evaluation: ",
              paste(utils::head(unknown, 10), collapse = ", "),
              if (length(unknown) > 10L) ", ...", call. = FALSE)
    }
  }
  # The engine checks the file (a FIFO, say) before it is read here.
  raw <- naming_temporary_files(model_handle(model)$evaluate(data$path, engine_k, threshold),
                                data$shown_as)
  if (!is.null(data$labels)) {
    truth <- data$labels
    texts <- data$texts
  } else {
    read <- read_labelled_text(data$path)
    truth <- read$label
    texts <- read$text
  }
  na_for_nan <- function(x) {
    x[is.nan(x)] <- NA_real_
    x
  }
  per_label <- raw$labels
  by_label <- data.frame(
    label = strip_prefix(per_label$label),
    precision = na_for_nan(per_label$precision),
    recall = na_for_nan(per_label$recall),
    f1 = na_for_nan(per_label$f1),
    n_true = per_label$gold,
    n_predicted = per_label$predicted,
    n_correct = per_label$correct,
    stringsAsFactors = FALSE
  )
  # One label order throughout the evaluation, the model's: the engine lists labels as it
  # meets them.
  model_order <- order(match(by_label$label, model_levels(model)))
  by_label <- by_label[model_order, , drop = FALSE]
  rownames(by_label) <- NULL

  # The texts the engine evaluates: those with a label the model knows.
  truth <- if (is.list(truth)) lapply(truth, as.character) else as.list(as.character(truth))
  truth <- lapply(truth, function(l) l[l %in% known_labels])
  kept <- lengths(truth) > 0L
  top <- as.character(predict(model, texts[kept], threshold = threshold, verbose = 0L))
  truth <- truth[kept]
  correct <- mapply(function(p, t) !is.na(p) && p %in% t, top, truth, USE.NAMES = FALSE)
  accuracy <- if (length(correct) > 0L) mean(correct) else NA_real_
  confusion <- NULL
  if (all(lengths(truth) == 1L)) {
    levels <- model_levels(model)
    confusion <- table(true = factor(unlist(truth), levels = levels),
                       predicted = factor(top, levels = levels), useNA = "ifany")
  }

  seen <- by_label$n_true > 0 | by_label$n_predicted > 0
  zero_for_na <- function(x) ifelse(is.na(x), 0, x)
  macro <- if (any(seen)) {
    c(precision = mean(zero_for_na(by_label$precision[seen])),
      recall = mean(zero_for_na(by_label$recall[seen])),
      f1 = mean(zero_for_na(by_label$f1[seen])))
  } else {
    c(precision = NA_real_, recall = NA_real_, f1 = NA_real_)
  }
  micro <- c(precision = na_for_nan(raw$precision), recall = na_for_nan(raw$recall),
             f1 = na_for_nan(raw$f1))
  structure(
    list(n = raw$examples, k = k, threshold = threshold, accuracy = accuracy,
         micro = micro, macro = macro,
         precision = micro[["precision"]], recall = micro[["recall"]], f1 = micro[["f1"]],
         by_label = by_label, confusion = confusion),
    class = "velmorar_evaluation"
  )
}

#' @rdname evaluate_model
#' @param x An evaluation.
#' @param digits Significant digits shown.
#' @param ... Not used.
#' @export
print.velmorar_evaluation <- function(x, digits = 3, ...) {
  cat(sprintf("Evaluation on %s texts, %s predicted per text%s\n", format(x$n),
              if (identical(x$k, Inf)) "all labels" else paste0(x$k, " label",
                                                                if (x$k > 1) "s" else ""),
              if (x$threshold > 0) paste0(" (threshold ", format(x$threshold), ")") else ""))
  figure <- function(v) format(v, digits = digits)
  cat(sprintf("  accuracy %s\n", figure(x$accuracy)))
  cat(sprintf("  micro: precision %s  recall %s  F1 %s\n", figure(x$micro[["precision"]]),
              figure(x$micro[["recall"]]), figure(x$micro[["f1"]])))
  cat(sprintf("  macro: precision %s  recall %s  F1 %s\n", figure(x$macro[["precision"]]),
              figure(x$macro[["recall"]]), figure(x$macro[["f1"]])))
  if (nrow(x$by_label) > 0L) {
    cat("\nPer label:\n")
    shown <- x$by_label
    for (column in c("precision", "recall", "f1")) {
      shown[[column]] <- round(shown[[column]], digits)
    }
    print(shown, row.names = FALSE)
  }
  if (!is.null(x$confusion) && nrow(x$confusion) <= 12L) {
    cat("\nTrue (rows) against predicted (columns) labels:\n")
    print(x$confusion)
  }
  invisible(x)
}

#' @rdname evaluate_model
#' @param row.names,optional Not used.
#' @param what `"labels"` for the figures per label, `"overall"` for the overall figures.
#' @export
as.data.frame.velmorar_evaluation <- function(x, row.names = NULL, optional = FALSE,
                                              what = "labels", ...) {
  what <- check_choice(what, c("labels", "overall"), "what")
  if (what == "labels") {
    return(x$by_label)
  }
  data.frame(
    metric = c("accuracy", names(x$micro), names(x$macro)),
    average = c(NA_character_, rep("micro", length(x$micro)), rep("macro", length(x$macro))),
    value = unname(c(x$accuracy, x$micro, x$macro)),
    stringsAsFactors = FALSE
  )
}

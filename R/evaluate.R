# Evaluation of classifiers on labelled data.

#' Evaluate a classifier
#'
#' Predicts the `k` most probable labels (above `threshold`) of every labelled text and
#' compares them with the true labels: precision (the share of predicted labels that are true),
#' recall (the share of true labels that are predicted) and F1, over all labels and per label.
#'
#' Data are prepared and checked as in [train_classifier()]. Texts without any word the model
#' knows, and texts whose labels are all unknown to the model, are left out of the evaluation
#' (as the engine does); labels the model does not know are reported with a warning.
#'
#' @param model A classifier.
#' @param texts,labels Texts and their true labels, as for [train_classifier()].
#' @param file Instead of `texts` and `labels`: the path of a labelled text file.
#' @param k Number of labels predicted per text, or `Inf` for all.
#' @param threshold Labels with a probability below this are not predicted.
#' @return An object of class `velmorar_evaluation`: a list with `n` (the number of texts
#'   evaluated), `k`, `threshold`, `precision`, `recall`, `f1`, and `by_label`, a data frame
#'   with one row per label of the model (in the model's order): `label`, `precision`,
#'   `recall`, `f1`, `n_true` (texts with that true label), `n_predicted` and `n_correct`.
#'   Values that are undefined (a label never predicted has no precision) are `NA`.
#' @export
#' @examples
#' model <- train_classifier(file = velmorar_example("sotu_train"), dim = 10,
#'                           word_ngrams = 2, bucket = 10000, thread = 2, verbose = 0)
#' result <- evaluate_model(model, file = velmorar_example("sotu_test"))
#' result
#' result$by_label[order(-result$by_label$n_true), ]
evaluate_model <- function(model, texts = NULL, labels = NULL, file = NULL, k = 1,
                           threshold = 0) {
  check_classifier(model, "evaluate_model()")
  engine_k <- if (identical(k, Inf)) -1L else check_whole(k, "k", min = 1)
  threshold <- check_number(threshold, "threshold", max = 1, zero = TRUE)
  data <- labelled_input(texts, labels, file, "texts", "labels")
  on.exit(unlink(data$temporary), add = TRUE)
  if (!is.null(data$labels)) {
    unknown <- setdiff(unique(unlist(data$labels, use.names = FALSE)), labels(model))
    if (length(unknown) > 0L) {
      warning("The model does not know these labels, which are left out of the evaluation: ",
              paste(utils::head(unknown, 10), collapse = ", "),
              if (length(unknown) > 10L) ", ...", call. = FALSE)
    }
  }
  raw <- model_handle(model)$evaluate(data$path, engine_k, threshold)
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
  structure(
    list(n = raw$examples, k = k, threshold = threshold,
         precision = na_for_nan(raw$precision), recall = na_for_nan(raw$recall),
         f1 = na_for_nan(raw$f1), by_label = by_label),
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
  cat(sprintf("  precision %s  recall %s  F1 %s\n", format(x$precision, digits = digits),
              format(x$recall, digits = digits), format(x$f1, digits = digits)))
  if (nrow(x$by_label) > 0L) {
    cat("\nPer label:\n")
    shown <- x$by_label
    for (column in c("precision", "recall", "f1")) {
      shown[[column]] <- round(shown[[column]], digits)
    }
    print(shown, row.names = FALSE)
  }
  invisible(x)
}

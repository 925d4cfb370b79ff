# Tidy summaries with the generics of the broom and tidymodels packages: tidy(), glance() and
# augment() of evaluations and models, and the memory a model takes.

#' Tidy summaries of evaluations and models
#'
#' Methods for the generics `tidy()`, `glance()` and `augment()` of the generics package,
#' which broom and tidymodels attach: they are available once one of those packages is loaded
#' (or called as `generics::tidy()`).
#'
#' * `tidy()` of an evaluation from [evaluate_model()]: one row per label of the model, with
#'   `label`, `precision`, `recall`, `f1` and `support` (the number of texts with that true
#'   label); undefined figures are `NA`. Of a classifier: its [label_features()], the words
#'   that weigh most for each label (`labels` and `top` are passed on).
#' * `glance()` of an evaluation: one row with `accuracy`, the micro and macro averages of
#'   precision, recall and F1, and `n`, the number of texts evaluated. Of a model: one row with
#'   `kind`, `loss`, `dim`, `words`, `labels` (0 for word vectors), `buckets`, `quantized`,
#'   `file_size` (bytes of its model file) and `memory_size` (bytes it takes in memory, see
#'   [model_size()]).
#' * `augment()` of a classifier: `newdata` (a data frame with the texts in column `text`, or
#'   a character vector of texts) with the column `.pred_class` of the most probable labels
#'   and one column `.pred_<label>` per label with its probability, as
#'   [predict()][predict.velmorar_model] gives them.
#'
#' The results are tibbles when the tibble package is installed, data frames otherwise.
#'
#' @param x An evaluation from [evaluate_model()], or a model.
#' @param newdata A data frame holding the texts in the column named by `text`, or a
#'   character vector of texts.
#' @param text The name of the column of `newdata` holding the texts.
#' @param ... For `tidy()` of a classifier, `labels`, `top` and `thread` of
#'   [label_features()]; for `augment()`, `thread` of [predict()][predict.velmorar_model].
#'   Not used otherwise.
#' @return A data frame (a tibble when tibble is installed).
#' @name velmorar_tidy
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' test <- read_labelled_text(velmorar_example("sotu_test"))
#' model <- train_classifier(train$text, train$label, dim = 10, epoch = 25, lr = 0.5,
#'                           thread = 2, verbose = 0)
#' result <- evaluate_model(model, test$text, test$label)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(result))
#'   print(generics::glance(result))
#'   print(generics::glance(model))
#'   print(generics::tidy(model, top = 3))
#'   augmented <- generics::augment(model, test[1:5, ])
#'   print(augmented[, c("label", ".pred_class")])
#' }
NULL

tidy_frame <- function(x) {
  row.names(x) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(x) else x
}

#' @rdname velmorar_tidy
#' @exportS3Method generics::tidy
tidy.velmorar_evaluation <- function(x, ...) {
  by <- x$by_label
  tidy_frame(data.frame(label = by$label, precision = by$precision, recall = by$recall,
                        f1 = by$f1, support = by$n_true, stringsAsFactors = FALSE))
}

#' @rdname velmorar_tidy
#' @exportS3Method generics::glance
glance.velmorar_evaluation <- function(x, ...) {
  tidy_frame(data.frame(
    accuracy = x$accuracy,
    precision_micro = x$micro[["precision"]], recall_micro = x$micro[["recall"]],
    f1_micro = x$micro[["f1"]],
    precision_macro = x$macro[["precision"]], recall_macro = x$macro[["recall"]],
    f1_macro = x$macro[["f1"]],
    n = x$n
  ))
}

#' @rdname velmorar_tidy
#' @exportS3Method generics::tidy
tidy.velmorar_model <- function(x, ...) {
  check_classifier(x, "tidy()")
  tidy_frame(label_features(x, ...))
}

#' @rdname velmorar_tidy
#' @exportS3Method generics::glance
glance.velmorar_model <- function(x, ...) {
  check_model(x, "x")
  p <- x$parameters
  tidy_frame(data.frame(
    kind = x$kind, loss = p$loss_name, dim = p$dim, words = p$n_words,
    labels = if (x$kind == "supervised") p$nlabels else 0L, buckets = p$bucket,
    quantized = x$quantized, file_size = x$size, memory_size = as.numeric(model_size(x)),
    stringsAsFactors = FALSE
  ))
}

#' @rdname velmorar_tidy
#' @exportS3Method generics::augment
augment.velmorar_model <- function(x, newdata, text = "text", ...) {
  check_classifier(x, "augment()")
  if (missing(newdata)) fail("`newdata` is missing: give the texts to label.")
  if (is.character(newdata) || is.factor(newdata)) {
    newdata <- data.frame(text = as.character(newdata), stringsAsFactors = FALSE)
    text <- "text"
  }
  if (!is.data.frame(newdata)) {
    fail("`newdata` must be a data frame or a character vector of texts, not ",
         describe_value(newdata), ".")
  }
  check_string(text, "text")
  if (!text %in% names(newdata)) {
    fail("`newdata` has no column \"", text, "\" of texts; name it with `text`.")
  }
  texts <- newdata[[text]]
  prob <- predict(x, texts, type = "prob", verbose = 0L, ...)
  # The most probable label as the class prediction gives it, ties and all.
  class <- predict(x, texts, verbose = 0L, ...)
  result <- as.data.frame(newdata, stringsAsFactors = FALSE)
  result$.pred_class <- unname(class)
  for (label in names(prob)) result[[paste0(".pred_", label)]] <- prob[[label]]
  tidy_frame(result)
}

#' Memory a model takes
#'
#' `object.size()` of a model object counts only its R parts: the engine's model lives outside
#' R's heap. `model_size()` gives the bytes the model takes in memory: its matrices (or their
#' codes and codebooks, quantized), its vocabulary with its lookup tables, the tables of its
#' loss (about 40 MB for negative sampling) and, once a neighbour query has built it, the
#' matrix of normalised word vectors. The size of the model's file is `model$size`.
#'
#' @param model A model object.
#' @return The number of bytes, of class `"object_size"` (so that `format(x, units = "MB")`
#'   and `print()` work as for [object.size()]).
#' @export
#' @examples
#' model <- train_classifier(file = velmorar_example("sotu_train"), dim = 10,
#'                           thread = 2, verbose = 0)
#' model_size(model)
#' format(model_size(model), units = "MB")
#' object.size(model) < model_size(model)
model_size <- function(model) {
  check_model(model)
  structure(model_handle(model)$memory_size(), class = "object_size")
}

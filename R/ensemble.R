# Ensembles of classifiers: the average of the probabilities of several classifiers of the
# same labels, predicted and evaluated like one model.

#' Average several classifiers
#'
#' `ensemble_models()` combines classifiers trained on the same labels (with other seeds,
#' other arguments, or from [tune_classifier()]) into one ensemble whose probability of each
#' label is the weighted mean of the classifiers' probabilities. An average of a few models is
#' usually a little more accurate than each of them.
#'
#' An ensemble predicts with [predict()] as a model does (`type = "class"` with `k` and
#' `threshold`, `type = "prob"`, the same columns and factor levels as its first model), is
#' evaluated by [evaluate_model()] and prints with [print()] and [summary()]. It is an ordinary
#' R value holding its models, so [saveRDS()], [serialize()] and cluster workers keep it whole.
#' [labels()] gives its labels.
#'
#' [explain_predictions()] explains an ensemble through its models: a classifier's score is a
#' sum of its tokens' contributions, but the ensemble averages probabilities, which are not
#' sums of anything, so it gives each model's contributions to the labels the ensemble ranks
#' first. Files: an ensemble has no model file of its own; keep it with [saveRDS()], or save
#' its models with [save_model()].
#'
#' @param models A list of two or more classifiers (models of kind `"supervised"`), all with
#'   the same labels.
#' @param weights `NULL` for equal weights, or one non-negative weight per model (not all 0);
#'   they are scaled to sum to 1.
#' @return An object of class `velmorar_ensemble`: a list with `models`, `weights` and
#'   `levels`.
#' @seealso [predict.velmorar_ensemble()], [tune_classifier()].
#' @export
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' test <- read_labelled_text(velmorar_example("sotu_test"))
#' models <- lapply(1:3, function(seed) {
#'   train_classifier(train$text, train$label, dim = 10, word_ngrams = 2, bucket = 10000,
#'                    epoch = 10, lr = 0.5, seed = seed, thread = 2, verbose = 0)
#' })
#' both <- ensemble_models(models)
#' both
#' predict(both, c("we must cut taxes", "slavery must end"))
#' evaluate_model(both, test$text, test$label)$accuracy
ensemble_models <- function(models, weights = NULL) {
  if (inherits(models, "velmorar_model") || !is.list(models) || length(models) < 2L) {
    fail("`models` must be a list of two or more classifiers, not ", describe_value(models),
         ".")
  }
  for (i in seq_along(models)) {
    if (!inherits(models[[i]], "velmorar_model") || models[[i]]$kind != "supervised") {
      fail("Element ", i, " of `models` is not a classifier: ",
           if (inherits(models[[i]], "velmorar_model")) {
             paste0("a model of word vectors (", models[[i]]$kind, ")")
           } else {
             describe_value(models[[i]])
           }, ".")
    }
  }
  known <- labels(models[[1]])
  for (i in seq_along(models)[-1L]) {
    other <- labels(models[[i]])
    if (!setequal(other, known)) {
      missing <- setdiff(known, other)
      extra <- setdiff(other, known)
      fail("The models of an ensemble must have the same labels; model ", i, " ",
           if (length(missing) > 0L) paste0("lacks ", shown_string(missing[1])) else
             paste0("has ", shown_string(extra[1]), " too"), ", which model 1 ",
           if (length(missing) > 0L) "has" else "lacks", ".")
    }
  }
  if (is.null(weights)) weights <- rep(1, length(models))
  ok <- is.numeric(weights) && length(weights) == length(models) && !anyNA(weights) &&
    all(is.finite(weights)) && all(weights >= 0) && sum(weights) > 0
  if (!ok) {
    fail("`weights` must be NULL or ", length(models), " non-negative numbers, not all 0, ",
         "not ", describe_value(weights), ".")
  }
  structure(list(models = unname(models), weights = weights / sum(weights),
                 levels = model_levels(models[[1]])),
            class = "velmorar_ensemble")
}

check_ensemble <- function(x, name = "object") {
  if (!inherits(x, "velmorar_ensemble")) {
    fail("`", name, "` must be an ensemble from ensemble_models(), not ", describe_value(x),
         ".")
  }
  invisible(x)
}

#' Predict with an ensemble
#'
#' The probabilities of an ensemble are the weighted mean of its models' probabilities (see
#' [predict.velmorar_model()], whose `type = "prob"` each model gives); its labels are the
#' most probable ones by that mean.
#'
#' @param object An ensemble from [ensemble_models()].
#' @inheritParams predict.velmorar_model
#' @return As from [predict.velmorar_model()]: a factor for `type = "class"` and `k = 1`, a
#'   data frame with `id`, `rank`, `label` and `probability` for larger `k`, a data frame of
#'   probabilities (one column per label) for `type = "prob"`.
#' @export
predict.velmorar_ensemble <- function(object, newdata, type = "class", k = 1, threshold = 0,
                                      thread = NULL, cl = NULL, verbose = TRUE, text = NULL,
                                      ...) {
  warn_unused_dots(match.call(expand.dots = FALSE)$..., "predict()",
                   names(formals(predict.velmorar_ensemble)))
  check_ensemble(object)
  if (missing(newdata)) fail("`newdata` is missing: give the texts to label.")
  # A data frame's texts are found once, by the first model's formula, for all of them.
  newdata <- newdata_texts(object$models[[1]], newdata, text)
  type <- check_choice(type, c("class", "prob"), "type")
  if (type == "prob" && (!missing(k) || !missing(threshold))) {
    fail("`k` and `threshold` choose labels for type = \"class\"; type = \"prob\" gives the ",
         "probability of every label.")
  }
  if (!identical(k, Inf)) k <- check_whole(k, "k", min = 1)
  threshold <- check_number(threshold, "threshold", max = 1, zero = TRUE)
  names <- names(newdata)
  probabilities <- NULL
  for (i in seq_along(object$models)) {
    p <- predict(object$models[[i]], newdata, type = "prob", thread = thread, cl = cl,
                 verbose = verbose)
    p <- as.matrix(p)
    if (!is.null(probabilities)) p <- p[, colnames(probabilities), drop = FALSE]
    probabilities <- if (is.null(probabilities)) {
      object$weights[i] * p
    } else {
      probabilities + object$weights[i] * p
    }
  }
  columns <- colnames(probabilities)
  if (type == "prob") {
    result <- as.data.frame(unname(probabilities))
    names(result) <- columns
    if (!is.null(names) && !anyDuplicated(names) && !anyNA(names)) row.names(result) <- names
    return(result)
  }
  levels <- object$levels
  n <- nrow(probabilities)
  ranks <- if (identical(k, Inf)) length(columns) else min(k, length(columns))
  order_of <- t(apply(probabilities, 1L, function(row) {
    if (anyNA(row)) rep(NA_integer_, length(row)) else order(-row, match(columns, levels))
  }))
  if (n == 0L) order_of <- matrix(integer(), 0L, length(columns))
  top <- order_of[, seq_len(ranks), drop = FALSE]
  top_probability <- matrix(probabilities[cbind(rep(seq_len(n), ranks), as.vector(top))],
                            n, ranks)
  top[is.na(top_probability) | top_probability < threshold] <- NA_integer_
  top_probability[is.na(top)] <- NA_real_
  codes <- matrix(match(columns, levels)[top], n, ranks)
  if (identical(k, 1L)) {
    result <- structure(codes[, 1L], levels = levels, class = "factor")
    names(result) <- names
    return(result)
  }
  result <- data.frame(id = rep(seq_len(n), each = ranks), rank = rep(seq_len(ranks), times = n),
                       label = structure(as.vector(t(codes)), levels = levels, class = "factor"),
                       probability = as.vector(t(top_probability)))
  # The long form of k = Inf, as a model's: only the labels that reach the threshold.
  if (identical(k, Inf)) {
    result <- result[!is.na(result$label), , drop = FALSE]
    row.names(result) <- NULL
  }
  result
}

#' @rdname ensemble_models
#' @param object,x An ensemble.
#' @param ... Not used.
#' @export
labels.velmorar_ensemble <- function(object, ...) {
  check_ensemble(object)
  labels(object$models[[1]])
}

#' @rdname ensemble_models
#' @export
print.velmorar_ensemble <- function(x, ...) {
  sizes <- vapply(x$models, function(m) as.numeric(m$size), numeric(1))
  cat(sprintf("velmorar ensemble of %d classifiers averaging their probabilities\n",
              length(x$models)))
  cat(sprintf("  %d labels, in memory: %s\n", length(x$levels),
              file_size_text(sum(sizes))))
  for (i in seq_along(x$models)) {
    p <- x$models[[i]]$parameters
    cat(sprintf("  model %d: weight %s, %s loss, dimension %d, word n-grams up to %d%s\n", i,
                format(signif(x$weights[i], 3)), p$loss_name, p$dim, p$word_ngram,
                if (p$max_ngram > 0L) {
                  sprintf(", character n-grams %d-%d", p$min_ngram, p$max_ngram)
                } else ""))
  }
  invisible(x)
}

#' @rdname ensemble_models
#' @export
summary.velmorar_ensemble <- function(object, ...) {
  check_ensemble(object)
  structure(list(ensemble = object, models = lapply(object$models, summary)),
            class = "summary.velmorar_ensemble")
}

#' @rdname ensemble_models
#' @export
print.summary.velmorar_ensemble <- function(x, ...) {
  print(x$ensemble)
  for (i in seq_along(x$models)) {
    cat(sprintf("\nModel %d:\n", i))
    print(x$models[[i]])
  }
  if (!is.null(x$ensemble$tuning)) format_tuning(x$ensemble$tuning)
  invisible(x)
}

# evaluate_model() of an ensemble: the same figures, from the ensemble's predictions.
evaluate_ensemble <- function(model, pair, file, k, threshold) {
  engine_k <- if (identical(k, Inf)) Inf else check_whole(k, "k", min = 1)
  threshold <- check_number(threshold, "threshold", max = 1, zero = TRUE)
  data <- labelled_input(pair$texts, pair$labels, file, "texts", "labels")
  on.exit(unlink(data$temporary), add = TRUE)
  if (is.null(data$labels)) {
    read <- read_labelled_text(data$path)
    truth <- read$label
    texts <- read$text
  } else {
    truth <- data$labels
    texts <- data$texts
  }
  known <- labels(model)
  truth <- if (is.list(truth)) lapply(truth, as.character) else as.list(as.character(truth))
  unknown <- setdiff(unique(unlist(truth, use.names = FALSE)), known)
  if (length(unknown) > 0L) {
    warning("The model does not know these labels, which are left out of the evaluation: ",
            paste(utils::head(unknown, 10), collapse = ", "),
            if (length(unknown) > 10L) ", ...", call. = FALSE)
  }
  truth <- lapply(truth, function(l) l[l %in% known])
  kept <- lengths(truth) > 0L
  truth <- truth[kept]
  texts <- texts[kept]
  n <- length(texts)
  ranked <- predict(model, texts, k = if (identical(engine_k, Inf)) Inf else max(engine_k, 2L),
                    threshold = threshold, verbose = 0L)
  if (!identical(engine_k, Inf)) ranked <- ranked[ranked$rank <= engine_k, ]
  ranked <- ranked[!is.na(ranked$label), ]
  predicted <- split(as.character(ranked$label), factor(ranked$id, levels = seq_len(n)))
  top <- as.character(predict(model, texts, threshold = threshold, verbose = 0L))
  correct <- mapply(function(p, t) !is.na(p) && p %in% t, top, truth, USE.NAMES = FALSE)
  hits <- mapply(function(p, t) sum(p %in% t), predicted, truth, USE.NAMES = FALSE)
  levels <- model$levels
  # In the order of the model's levels, as for a model.
  by_label <- do.call(rbind, lapply(intersect(model$levels, known), function(label) {
    n_true <- sum(vapply(truth, function(t) label %in% t, logical(1)))
    n_predicted <- sum(vapply(predicted, function(p) label %in% p, logical(1)))
    n_correct <- sum(mapply(function(p, t) label %in% p && label %in% t, predicted, truth))
    precision <- if (n_predicted > 0) n_correct / n_predicted else NA_real_
    recall <- if (n_true > 0) n_correct / n_true else NA_real_
    # As the engine's: 0 for a label true somewhere but never predicted.
    f1 <- if (n_predicted + n_true > 0) 2 * n_correct / (n_predicted + n_true) else NA_real_
    data.frame(label = label, precision = precision, recall = recall, f1 = f1,
               n_true = n_true, n_predicted = n_predicted, n_correct = n_correct,
               stringsAsFactors = FALSE)
  }))
  n_predicted <- sum(lengths(predicted))
  n_true <- sum(lengths(truth))
  precision <- if (n_predicted > 0) sum(hits) / n_predicted else NA_real_
  recall <- if (n_true > 0) sum(hits) / n_true else NA_real_
  f1 <- if (!is.na(precision) && !is.na(recall) && precision + recall > 0) {
    2 * precision * recall / (precision + recall)
  } else {
    NA_real_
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
  confusion <- NULL
  if (all(lengths(truth) == 1L)) {
    confusion <- table(true = factor(unlist(truth), levels = levels),
                       predicted = factor(top, levels = levels), useNA = "ifany")
  }
  micro <- c(precision = precision, recall = recall, f1 = f1)
  structure(
    list(n = n, k = k, threshold = threshold,
         accuracy = if (n > 0L) mean(correct) else NA_real_, micro = micro, macro = macro,
         precision = precision, recall = recall, f1 = f1, by_label = by_label,
         confusion = confusion),
    class = "velmorar_evaluation"
  )
}

# explain_predictions() of an ensemble: its models' explanations of the labels the ensemble
# ranks first (or of `labels`), model by model.
explain_ensemble <- function(model, newdata, k, labels, by, thread) {
  check_ensemble(model, "model")
  by <- check_choice(if (identical(by, c("row", "word"))) "row" else by, c("row", "word"), "by")
  known <- labels(model)
  texts <- text_vector(newdata, "newdata")
  probabilities <- as.matrix(predict(model, texts, type = "prob", thread = thread,
                                     verbose = 0L))
  columns <- colnames(probabilities)
  if (!is.null(labels)) {
    asked <- known[match_labels(labels, known, "labels")]
    keep <- NULL
  } else {
    k <- check_whole(k, "k", min = 1, max = length(known))
    # The ensemble's k most probable labels of each text, as predict() ranks them.
    ranked <- predict(model, texts, k = max(k, 2L), thread = thread, verbose = 0L)
    ranked <- ranked[ranked$rank <= k & !is.na(ranked$label), , drop = FALSE]
    asked <- unique(as.character(ranked$label))
    if (length(asked) == 0L) asked <- known[1L]
    keep <- paste(ranked$id, ranked$label)
  }
  parts <- lapply(seq_along(model$models), function(i) {
    why <- explain_predictions(model$models[[i]], texts, labels = asked, by = by,
                               thread = thread)
    if (!is.null(keep)) {
      # A text with no probabilities keeps the lines of one label, as for a model.
      none <- is.na(probabilities[why$id, 1L]) & why$label == asked[1L]
      why <- why[paste(why$id, why$label) %in% keep | none, , drop = FALSE]
    }
    data.frame(model = rep(i, nrow(why)), weight = rep(model$weights[i], nrow(why)),
               as.data.frame(unclass(why), stringsAsFactors = FALSE),
               ensemble_probability = probabilities[cbind(why$id, match(as.character(
                 why$label), columns))], stringsAsFactors = FALSE)
  })
  result <- do.call(rbind, parts)
  row.names(result) <- NULL
  attr(result, "by") <- by
  result
}

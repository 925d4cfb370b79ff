# Pictures of results: autoplot() methods for ggplot2's generic, registered when ggplot2 is
# loaded. Each returns a ggplot object built from a plain data frame (also returned by the
# functions that compute the numbers), so users who plot their own way lose nothing.

# ggplot2 is only suggested: say so plainly when it is missing.
need_ggplot2 <- function(what) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    fail(what, " draws with the ggplot2 package, which is not installed: ",
         "install.packages(\"ggplot2\").")
  }
}

#' Plots of evaluations, models, searches and word vectors
#'
#' `autoplot()` methods (ggplot2's generic; available once ggplot2 is loaded) that draw the
#' results of the package as ggplot objects, to which layers, scales and themes can be added.
#'
#' - An evaluation ([evaluate_model()]): `type = "heatmap"` draws the confusion table, true
#'   labels by predicted labels, as counts or, with `normalize = "row"`, as the share of each
#'   true label's texts (labels in the model's order; texts left without a prediction in a
#'   column `(none)`); `type = "labels"` draws precision, recall and F1 per label.
#' - A model: `type = "vectors"` (the default when `words` is given) draws a map of the
#'   `words` and their `k` nearest neighbours: the first two principal components of their unit
#'   vectors, query words marked apart (labels placed by ggrepel when it is installed);
#'   `type = "tuning"` draws each trial of a search (`tune_classifier()`, coloured by racing
#'   round, or [autotune_classifier()]) by its validation score against the elapsed search
#'   time, with the best score so far as a line;
#'   `type = "training"` draws the training loss along training, and the validation score
#'   when training had a validation set.
#' - An ensemble from [tune_classifier()]: the trials of its search, as for a tuned model.
#' - A word-vector evaluation ([evaluate_word_vectors()]): analogy accuracy per section, or the
#'   similarity correlations with `type = "similarity"`.
#'
#' @param object An evaluation, a model, an ensemble, or a word-vector evaluation.
#' @param type What to draw (see Details).
#' @param normalize For a heatmap, `"none"` (counts) or `"row"` (shares of each true label).
#' @param words For a word map, the query words.
#' @param k For a word map, the number of neighbours of each query word.
#' @param thread The number of threads for the neighbour search.
#' @param ... Not used.
#' @return A ggplot object.
#' @name velmorar_autoplot
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' library(ggplot2)
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' test <- read_labelled_text(velmorar_example("sotu_test"))
#' model <- train_classifier(train$text, train$label, dim = 20, epoch = 2, lr = 0.5,
#'                           bucket = 10000, thread = 2, verbose = 0)
#' evaluation <- evaluate_model(model, test$text, test$label)
#' autoplot(evaluation, normalize = "row")
#' autoplot(evaluation, type = "labels")
#' \donttest{
#' austen <- readLines(velmorar_example("austen"), n = 2000)
#' vectors <- train_word_vectors(austen, dim = 10, epoch = 1, minn = 0, maxn = 0, thread = 2,
#'                               verbose = 0)
#' autoplot(vectors, words = c("sister", "letter"), k = 5, thread = 2)
#' }
NULL

#' @rdname velmorar_autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.velmorar_evaluation <- function(object, type = c("heatmap", "labels"),
                                         normalize = c("none", "row"), ...) {
  need_ggplot2("autoplot()")
  type <- match.arg(type)
  normalize <- match.arg(normalize)
  if (type == "labels") {
    table <- label_metrics_long(object)
    return(
      ggplot2::ggplot(table, ggplot2::aes(x = .data$value, y = .data$label,
                                          fill = .data$metric)) +
        ggplot2::geom_col(position = ggplot2::position_dodge(width = 0.8), width = 0.75,
                          na.rm = TRUE) +
        ggplot2::scale_x_continuous(limits = c(0, 1)) +
        ggplot2::guides(fill = ggplot2::guide_legend(reverse = TRUE)) +
        ggplot2::labs(x = NULL, y = NULL, fill = NULL,
                      title = "Precision, recall and F1 per label")
    )
  }
  cells <- confusion_cells(object)
  value <- if (normalize == "row") "share" else "count"
  plot <- ggplot2::ggplot(cells, ggplot2::aes(x = .data$predicted, y = .data$true,
                                              fill = .data[[value]])) +
    ggplot2::geom_tile(colour = "white") +
    ggplot2::scale_fill_gradient(low = "#f7fbff", high = "#08306b",
                                 name = if (value == "share") "share of\ntrue label" else "texts") +
    ggplot2::scale_y_discrete(limits = rev(levels(cells$true))) +
    ggplot2::labs(x = "predicted label", y = "true label", title = "Confusion table") +
    ggplot2::theme(axis.text.x = ggplot2::element_text(angle = 45, hjust = 1))
  if (nlevels(cells$true) <= 20L) {
    shown <- if (value == "share") format(round(cells$share, 2), nsmall = 2) else
      format(cells$count)
    shown[cells$count == 0] <- ""
    plot <- plot + ggplot2::geom_text(ggplot2::aes(label = shown,
                                                   colour = .data[[value]] >
                                                     max(.data[[value]]) / 2),
                                      size = 3, show.legend = FALSE) +
      ggplot2::scale_colour_manual(values = c(`FALSE` = "black", `TRUE` = "white"))
  }
  plot
}

# The confusion table of an evaluation as one row per cell: true and predicted label (factors
# in the model's order, "(none)" for texts without a prediction), count and row share.
confusion_cells <- function(evaluation) {
  confusion <- evaluation$confusion
  if (is.null(confusion)) {
    fail("This evaluation has no confusion table: its texts have several labels each.")
  }
  cells <- as.data.frame(confusion, stringsAsFactors = FALSE, responseName = "count")
  predicted_levels <- colnames(confusion)
  none <- is.na(predicted_levels)
  predicted_levels[none] <- "(none)"
  cells$predicted[is.na(cells$predicted)] <- "(none)"
  cells$true <- factor(cells$true, levels = rownames(confusion)[!is.na(rownames(confusion))])
  cells <- cells[!is.na(cells$true), , drop = FALSE]
  cells$predicted <- factor(cells$predicted, levels = predicted_levels)
  totals <- tapply(cells$count, cells$true, sum)
  cells$share <- ifelse(totals[as.character(cells$true)] > 0,
                        cells$count / totals[as.character(cells$true)], 0)
  rownames(cells) <- NULL
  cells
}

# Precision, recall and F1 of each label in one long table, labels in the evaluation's order.
label_metrics_long <- function(evaluation) {
  by_label <- evaluation$by_label
  metrics <- c("precision", "recall", "f1")
  data.frame(
    label = factor(rep(by_label$label, times = 3L), levels = rev(unique(by_label$label))),
    # Reversed so that the horizontal bars read precision, recall, F1 from the top.
    metric = factor(rep(c("precision", "recall", "F1"), each = nrow(by_label)),
                    levels = c("F1", "recall", "precision")),
    value = unlist(by_label[metrics], use.names = FALSE),
    stringsAsFactors = FALSE
  )
}

#' @rdname velmorar_autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.velmorar_model <- function(object, type = NULL, words = NULL, k = 5, thread = NULL,
                                    ...) {
  need_ggplot2("autoplot()")
  if (is.null(type)) {
    type <- if (!is.null(words)) "vectors" else
      if (!is.null(object$tuning) || !is.null(object$autotune)) "tuning" else "training"
  }
  type <- check_choice(type, c("vectors", "tuning", "training"), "type")
  switch(type,
         vectors = plot_word_map(object, words, k, thread),
         tuning = plot_tuning(object),
         training = plot_training(object))
}

#' @rdname velmorar_autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.velmorar_ensemble <- function(object, ...) {
  need_ggplot2("autoplot()")
  plot_tuning(object)
}

plot_word_map <- function(model, words, k, thread) {
  if (is.null(words)) fail("Give the `words` to draw with their neighbours.")
  map <- word_map(model, words, k, thread)
  plot <- ggplot2::ggplot(map, ggplot2::aes(x = .data$PC1, y = .data$PC2)) +
    ggplot2::geom_point(ggplot2::aes(colour = .data$query_word, shape = .data$role,
                                     size = .data$role)) +
    ggplot2::scale_shape_manual(values = c(query = 17, neighbour = 16)) +
    ggplot2::scale_size_manual(values = c(query = 3.5, neighbour = 2)) +
    ggplot2::labs(x = "first principal component", y = "second principal component",
                  colour = "query", shape = NULL, size = NULL,
                  title = "Words and their nearest neighbours")
  label <- ggplot2::aes(label = .data$word, colour = .data$query_word,
                        fontface = ifelse(.data$role == "query", "bold", "plain"))
  if (requireNamespace("ggrepel", quietly = TRUE)) {
    plot + ggrepel::geom_text_repel(label, size = 3.2, show.legend = FALSE, seed = 1)
  } else {
    plot + ggplot2::geom_text(label, size = 3.2, vjust = -0.8, check_overlap = TRUE,
                              show.legend = FALSE)
  }
}

# The words and their k neighbours on the first two principal components of their unit
# vectors: one row per word drawn (a neighbour of several query words is drawn once, with the
# first of them).
word_map <- function(model, words, k, thread) {
  if (model$kind == "supervised") {
    fail("A word map needs a word-vector model; this model is a classifier.")
  }
  k <- check_whole(k, "k", min = 1)
  words <- check_query_words(words, "words")
  found <- nearest_neighbors(model, words, k = k, thread = thread)
  drawn <- c(words, found$neighbor)
  query_word <- c(words, found$word)
  role <- c(rep("query", length(words)), rep("neighbour", nrow(found)))
  keep <- !duplicated(drawn)
  drawn <- drawn[keep]
  query_word <- query_word[keep]
  role <- role[keep]
  if (length(drawn) < 3L) fail("A word map needs at least three words to draw.")
  vectors <- word_vectors(model, drawn)
  norms <- sqrt(rowSums(vectors^2))
  unit <- vectors / ifelse(norms > 0, norms, 1)
  pcs <- stats::prcomp(unit, center = TRUE, scale. = FALSE, rank. = 2L)$x
  data.frame(word = drawn, query_word = factor(query_word, levels = unique(words)),
             role = factor(role, levels = c("query", "neighbour")), PC1 = pcs[, 1L],
             PC2 = if (ncol(pcs) > 1L) pcs[, 2L] else 0, stringsAsFactors = FALSE,
             row.names = NULL)
}

plot_tuning <- function(model) {
  trials <- tuning_trials(model)
  raced <- !all(is.na(trials$round))
  points <- if (raced) {
    ggplot2::geom_point(ggplot2::aes(y = .data$score, colour = factor(.data$round)),
                        size = 2.2, alpha = 0.8, na.rm = TRUE)
  } else {
    ggplot2::geom_point(ggplot2::aes(y = .data$score), colour = "#e6550d", size = 2.2,
                        alpha = 0.8, na.rm = TRUE)
  }
  ggplot2::ggplot(trials, ggplot2::aes(x = .data$elapsed)) +
    ggplot2::geom_step(ggplot2::aes(y = .data$best), colour = "#08519c", linewidth = 0.8,
                       na.rm = TRUE) +
    points +
    ggplot2::labs(x = "elapsed search time (s)", y = "validation score",
                  colour = if (raced) "round",
                  title = "Trials of the argument search",
                  subtitle = "points: trials; line: best score so far")
}

# The trials of a search (tune_classifier()'s `tuning`, or autotune_classifier()'s
# `autotune`) with the elapsed time at the end of each and the best score so far.
tuning_trials <- function(model) {
  record <- if (!is.null(model$tuning)) model$tuning else model$autotune
  if (is.null(record) || is.null(record$trials) || !NROW(record$trials)) {
    fail("This model has no trials to draw: it was not trained by tune_classifier() or ",
         "autotune_classifier().")
  }
  trials <- record$trials
  seconds <- trials$seconds
  seconds[is.na(seconds)] <- 0
  best <- trials$score
  best[is.na(best)] <- -Inf
  best <- cummax(best)
  best[!is.finite(best)] <- NA_real_
  data.frame(trial = seq_len(nrow(trials)), elapsed = cumsum(seconds), score = trials$score,
             best = best, round = if (is.null(trials$round)) NA_integer_ else trials$round)
}

plot_training <- function(model) {
  history <- training_history(model)
  long <- data.frame(progress = history$progress, what = "training loss", value = history$loss)
  # Validation is scored at checkpoints only: its columns are NA between them.
  for (column in intersect(c("validation_precision", "validation_loss"), names(history))) {
    scored <- !is.na(history[[column]])
    if (any(scored)) {
      long <- rbind(long, data.frame(progress = history$progress[scored],
                                     what = sub("_", " ", column),
                                     value = history[[column]][scored]))
    }
  }
  long$what <- factor(long$what, levels = unique(long$what))
  ggplot2::ggplot(long, ggplot2::aes(x = .data$progress, y = .data$value)) +
    ggplot2::geom_line(colour = "#08519c", na.rm = TRUE) +
    ggplot2::geom_point(data = long[long$what != "training loss", , drop = FALSE],
                        colour = "#08519c", size = 1.5, na.rm = TRUE) +
    ggplot2::facet_wrap(ggplot2::vars(.data$what), ncol = 1L, scales = "free_y") +
    ggplot2::labs(x = "share of training done", y = NULL, title = "Training")
}

training_history <- function(model) {
  history <- model$training$history
  if (is.null(history) || !NROW(history) || is.null(history$loss)) {
    fail("This model has no training history to draw: it was loaded from a file or read ",
         "from vectors, or trained before the history was recorded.")
  }
  history <- as.data.frame(history)
  if (is.null(history$progress)) history$progress <- seq_len(nrow(history)) / nrow(history)
  history
}

#' @rdname velmorar_autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.velmorar_word_evaluation <- function(object, type = c("analogies", "similarity"),
                                              ...) {
  need_ggplot2("autoplot()")
  type <- match.arg(type)
  if (type == "analogies") {
    table <- object$analogies
    if (is.null(table)) fail("This evaluation has no analogies.")
    table$section <- factor(table$section, levels = rev(table$section))
    return(
      ggplot2::ggplot(table, ggplot2::aes(x = .data$accuracy, y = .data$section)) +
        ggplot2::geom_col(fill = "#3182bd", na.rm = TRUE) +
        ggplot2::geom_text(ggplot2::aes(label = paste0(.data$covered, "/", .data$questions)),
                           hjust = -0.1, size = 3, na.rm = TRUE) +
        ggplot2::scale_x_continuous(limits = c(0, 1.15), breaks = seq(0, 1, 0.25)) +
        ggplot2::labs(x = "accuracy on covered questions", y = NULL,
                      title = "Analogy accuracy per section",
                      subtitle = paste0("labels: questions covered by the ",
                                        format(object$restrict_vocab, big.mark = ","),
                                        " most frequent words"))
    )
  }
  table <- object$similarity
  if (is.null(table)) fail("This evaluation has no similarity sets.")
  long <- data.frame(set = rep(table$set, 2L),
                     pairs = rep(c("in vocabulary", "all with vectors"), each = nrow(table)),
                     spearman = c(table$spearman_in_vocabulary, table$spearman_all))
  ggplot2::ggplot(long, ggplot2::aes(x = .data$spearman, y = .data$set, fill = .data$pairs)) +
    ggplot2::geom_col(position = ggplot2::position_dodge(width = 0.8), width = 0.75,
                      na.rm = TRUE) +
    ggplot2::labs(x = "Spearman correlation with human scores", y = NULL, fill = "pairs",
                  title = "Word similarity")
}

# ggplot2's data pronoun, resolved by ggplot2 when the plot is built.
utils::globalVariables(".data")

#' @rdname velmorar_autoplot
#' @param n For an explanation, the number of strongest contributions drawn per text and label.
#' @param texts For an explanation, how many of its texts to draw (the first ones).
#' @exportS3Method ggplot2::autoplot
autoplot.velmorar_explanation <- function(object, n = 10, texts = 4, ...) {
  need_ggplot2("autoplot()")
  n <- check_whole(n, "n", min = 1)
  texts <- check_whole(texts, "texts", min = 1)
  bars <- strongest_contributions(object, n, texts)
  ggplot2::ggplot(bars, ggplot2::aes(x = .data$contribution, y = .data$bar,
                                     fill = .data$direction)) +
    ggplot2::geom_col() +
    ggplot2::geom_vline(xintercept = 0, colour = "grey30") +
    ggplot2::scale_y_discrete(labels = function(b) sub("\r.*$", "", b)) +
    ggplot2::scale_fill_manual(values = c(`for the label` = "#2171b5",
                                          `against the label` = "#cb181d")) +
    ggplot2::facet_wrap(ggplot2::vars(.data$panel), scales = "free_y") +
    ggplot2::labs(x = "contribution to the label's score", y = NULL, fill = NULL,
                  title = "Strongest contributions per text") +
    ggplot2::theme(legend.position = "bottom")
}

# The n contributions of largest size of each text and label of an explanation (its first
# `texts` texts), the occurrences of a token added up, positive and negative marked apart, as
# bars ordered within their panel.
strongest_contributions <- function(explanation, n, texts) {
  x <- as.data.frame(unclass(explanation), stringsAsFactors = FALSE)
  x <- x[!is.na(x$contribution) & x$contribution != 0, , drop = FALSE]
  ids <- utils::head(unique(x$id), texts)
  if (!length(ids)) fail("This explanation has no contributions to draw.")
  x <- x[x$id %in% ids, , drop = FALSE]
  x$panel <- paste0("text ", x$id, ": ", x$label, " (p = ", format(round(x$probability, 2),
                                                                     nsmall = 2), ")")
  # Every occurrence of a token in a text counts towards one bar: a text that repeats a word
  # owes its score to the word, not to one of its occurrences.
  x <- do.call(rbind, lapply(split(x, x$panel, drop = TRUE), function(part) {
    key <- paste(part$kind, part$token, sep = "\r")
    first <- !duplicated(key)
    summed <- part[first, , drop = FALSE]
    summed$contribution <- as.vector(tapply(part$contribution, key, sum)[key[first]])
    summed$occurrences <- as.vector(table(key)[key[first]])
    summed <- summed[order(-abs(summed$contribution)), , drop = FALSE]
    utils::head(summed, n)
  }))
  x$direction <- factor(ifelse(x$contribution > 0, "for the label", "against the label"),
                        levels = c("for the label", "against the label"))
  # A bar per panel and token; the invisible suffix keeps equal tokens of different panels
  # apart on the shared discrete scale, and the order puts the strongest at the top.
  x$bar <- paste0(ifelse(x$occurrences > 1L, paste0(x$token, " (x", x$occurrences, ")"),
                         x$token), "\r", x$panel, "\r", seq_len(nrow(x)))
  x$bar <- factor(x$bar, levels = x$bar[order(x$panel, abs(x$contribution))])
  x$panel <- factor(x$panel, levels = unique(x$panel[order(match(x$id, ids))]))
  rownames(x) <- NULL
  x
}

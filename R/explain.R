# Why a classifier labels a text as it does: the exact part each input row of a text takes in
# a label's score, and the words that weigh most for each label.

explanation_kinds <- c("word", "char_ngram", "word_ngram", "end_of_line")

#' Explain predictions token by token
#'
#' A classifier's score for a label is linear in a text's input rows: the mean of the rows of
#' its words, their character n-grams, its hashed word n-grams and the end of the line,
#' multiplied by the label's output vector. `explain_predictions()` splits each score into the
#' exact part every row takes in it, from the same rows and the same normalisation that
#' [predict()][predict.velmorar_model] uses, for dense, quantized and pruned models alike.
#'
#' For the `"softmax"`, `"ova"` and `"ns"` losses the score of a label is the product of the
#' text's hidden vector with the label's output row, the logit its probability comes from
#' (through the softmax over all labels, or the logistic function). For `"hs"` (hierarchical
#' softmax) a label is a leaf of a binary tree, and its probability is the product of one
#' logistic unit per tree node on its path; there the score is the signed sum of those nodes'
#' scores (positive for a step into the right subtree, negative for a left one), which grows
#' with each node's confidence in the label's direction but does not determine the probability
#' on its own. In every case the contributions of a text and label add up to the score, up to
#' rounding in double precision.
#'
#' Words the model holds no row for (words outside the vocabulary, and the words a pruned
#' model dropped) are listed with a contribution of 0; with character n-grams such a word can
#' still contribute through them. Texts are read as [predict()][predict.velmorar_model] reads
#' them, so every text ends with the end-of-line token `"</s>"`.
#'
#' An ensemble from [ensemble_models()] averages probabilities, which are not sums of
#' anything, so it is explained through its models: for the ensemble's `k` most probable
#' labels of each text (or the `labels` given), the explanation of each of its models, one
#' after the other, with the columns `model` (its number in the ensemble) and `weight` first
#' and `ensemble_probability` (the ensemble's probability of the label) last. Each model's
#' contributions add up to that model's score.
#'
#' @param model A classifier, or an ensemble of classifiers.
#' @param newdata A character vector of texts.
#' @param k The number of most probable labels explained per text, from 1 to the number of
#'   labels; not used with `labels`.
#' @param labels `NULL`, or the labels to explain for every text (names as [labels()] gives
#'   them).
#' @param by `"row"` for one line per input row; `"word"` for one line per word occurrence,
#'   its character n-grams added into it (word n-grams keep lines of their own).
#' @param thread Number of engine threads; `NULL` for the package's default. The result does
#'   not depend on it.
#' @return A data frame of class `velmorar_explanation`, one line per text, label and row (or
#'   word) in the order the model reads them: `id` (the text's position in `newdata`), `label`
#'   (a factor with the levels of [predict()][predict.velmorar_model]), `token` (the word, the
#'   characters of an n-gram with the word-boundary markers `<` and `>`, or the words of a word
#'   n-gram), `kind` (a factor: `"word"`, `"char_ngram"`, `"word_ngram"`, `"end_of_line"`),
#'   `contribution`, and the label's `score` and `probability` (as
#'   `predict(type = "prob")` gives it) repeated on each of its lines. An `NA` text has one line
#'   per label asked for (one line with label `NA` under `k`) and `NA` elsewhere; so has a text
#'   the model reads no row of. The attribute `by` records `by`.
#' @seealso [label_features()] for the words that weigh most for each label.
#' @export
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' model <- train_classifier(train$text, train$label, dim = 10, word_ngrams = 2,
#'                           bucket = 10000, epoch = 25, lr = 0.5, thread = 2, verbose = 0)
#' why <- explain_predictions(model, c("we must cut taxes", "the union must be preserved"))
#' why
#' # The parts add up to the score.
#' tapply(why$contribution, why$id, sum)
#' unique(why[c("id", "label", "score")])
#' head(explain_predictions(model, "we must cut taxes", k = 2, by = "word"))
explain_predictions <- function(model, newdata, k = 1, labels = NULL, by = c("row", "word"),
                                thread = NULL) {
  if (missing(newdata)) fail("`newdata` is missing: give the texts to explain.")
  if (inherits(model, "velmorar_ensemble")) {
    if (!is.null(labels) && !missing(k)) fail("Give `k` or `labels`, not both.")
    return(explain_ensemble(model, newdata, k, labels, by, thread))
  }
  check_classifier(model, "explain_predictions()")
  by <- check_choice(if (identical(by, c("row", "word"))) "row" else by, c("row", "word"), "by")
  known <- labels(model)
  chosen <- integer()
  if (!is.null(labels)) {
    if (!missing(k)) fail("Give `k` or `labels`, not both.")
    chosen <- match_labels(labels, known, "labels")
  } else {
    k <- check_whole(k, "k", min = 1, max = length(known))
  }
  thread <- query_threads(thread)
  texts <- text_vector(newdata, "newdata")
  normalize <- model$parameters$loss_name %in% c("softmax", "hs")
  handle <- model_handle(model)
  parts <- in_chunks(length(texts), 0L, "Explained", "texts", chunk = 25000L * thread,
                     function(at) {
    from <- first_of(at)
    packed <- pack_items(texts, TRUE, "newdata", from, from + length(at) - 1)
    found <- handle$explain_packed(packed$bytes, packed$ends, chosen, k, by == "word",
                                   normalize, thread)
    found$text <- found$text + (from - 1L)
    found
  })
  found <- bind_parts(parts)
  levels <- model_levels(model)
  result <- data.frame(
    id = found$text,
    label = structure(match(known, levels)[found$label], levels = levels, class = "factor"),
    token = mark_utf8(found$token),
    kind = structure(found$kind, levels = explanation_kinds, class = "factor"),
    contribution = found$contribution,
    score = found$score,
    probability = found$probability,
    stringsAsFactors = FALSE
  )
  class(result) <- c("velmorar_explanation", "data.frame")
  attr(result, "by") <- by
  result
}

# Positions (from 1) of the named labels among the model's, refusing unknown ones by name.
match_labels <- function(labels, known, name) {
  if (is.factor(labels)) labels <- as.character(labels)
  if (!is.character(labels) || length(labels) == 0L || anyNA(labels)) {
    fail("`", name, "` must be a character vector of the model's labels, not ",
         describe_value(labels), ".")
  }
  unknown <- setdiff(labels, known)
  if (length(unknown) > 0L) {
    fail("`", name, "` holds label", if (length(unknown) > 1L) "s", " the model does not know: ",
         paste(utils::head(unknown, 10), collapse = ", "), if (length(unknown) > 10L) ", ...",
         ". Its labels are ", paste(utils::head(known, 10), collapse = ", "),
         if (length(known) > 10L) ", ...", ".")
  }
  match(labels, known)
}

#' @rdname explain_predictions
#' @param x An explanation.
#' @param n The number of strongest contributions (largest in absolute value) shown for each
#'   text and label.
#' @param texts The number of texts shown.
#' @param ... Not used.
#' @export
print.velmorar_explanation <- function(x, n = 5, texts = 5, ...) {
  # A selection of columns is an ordinary data frame.
  if (!all(c("id", "label", "token", "kind", "contribution", "score", "probability") %in%
           names(x))) {
    return(invisible(print(as.data.frame(unclass(x), stringsAsFactors = FALSE), ...)))
  }
  ids <- unique(x$id)
  cat(sprintf("Explanation of %d text%s, contributions %s to each label's score\n",
              length(ids), if (length(ids) == 1L) "" else "s",
              if (identical(attr(x, "by"), "word")) "per word occurrence"
              else "per input row"))
  for (id in utils::head(ids, texts)) {
    lines <- x[x$id == id, , drop = FALSE]
    if (all(is.na(lines$score))) {
      cat(sprintf("\nText %d: nothing to explain\n", id))
      next
    }
    for (label in unique(as.character(lines$label))) {
      part <- lines[as.character(lines$label) == label, , drop = FALSE]
      cat(sprintf("\nText %d, label %s: probability %s, score %s\n", id, label,
                  format(part$probability[1], digits = 3), format(part$score[1], digits = 3)))
      part <- part[!is.na(part$contribution), , drop = FALSE]
      top <- utils::head(part[order(-abs(part$contribution)), , drop = FALSE], n)
      if (nrow(top) > 0L) {
        shown <- data.frame(contribution = sprintf("%+.4f", top$contribution),
                            token = top$token, kind = as.character(top$kind))
        names(shown)[1] <- ""
        out <- utils::capture.output(print(shown, row.names = FALSE, right = FALSE))
        cat(paste0("  ", out[-1]), sep = "\n")
      }
    }
  }
  if (length(ids) > texts) {
    cat(sprintf("\n... and %d more text%s\n", length(ids) - texts,
                if (length(ids) - texts == 1L) "" else "s"))
  }
  invisible(x)
}

#' Words that weigh most for each label
#'
#' Ranks the vocabulary's words by their weight for each label of a classifier: the score one
#' occurrence of the word adds to a text of `N` input rows, times `N`, that is the sum of the
#' word's rows (its own and those of its character n-grams) multiplied by the label's output
#' vector (see [explain_predictions()] for what the score is under each loss). A word of
#' weight `w` in a text of `N` rows contributes `w / N` to the label's score. Word n-grams are
#' not words of the vocabulary and are not ranked.
#'
#' @param model A classifier.
#' @param labels `NULL` for every label, or the labels to rank words for.
#' @param top The number of words per label, or `Inf` for all.
#' @inheritParams explain_predictions
#' @return A data frame with `top` lines per label (fewer when the vocabulary is smaller):
#'   `label` (a factor with the levels of [predict()][predict.velmorar_model]), `rank` (1 for
#'   the heaviest word), `word` and `weight`, heaviest first within each label (of two equal
#'   weights the more frequent word first).
#' @export
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' model <- train_classifier(train$text, train$label, dim = 10, epoch = 25, lr = 0.5,
#'                           thread = 2, verbose = 0)
#' label_features(model, labels = c("democratic", "republican"), top = 5)
label_features <- function(model, labels = NULL, top = 20, thread = NULL) {
  check_classifier(model, "label_features()")
  known <- labels(model)
  chosen <- if (is.null(labels)) seq_along(known) else match_labels(labels, known, "labels")
  engine_top <- if (identical(top, Inf)) -1L else check_whole(top, "top", min = 1)
  thread <- query_threads(thread)
  found <- model_handle(model)$get_label_features(chosen, engine_top, thread)
  levels <- model_levels(model)
  data.frame(
    label = structure(match(known, levels)[found$label], levels = levels, class = "factor"),
    rank = found$rank,
    word = mark_utf8(found$word),
    weight = found$weight,
    stringsAsFactors = FALSE
  )
}

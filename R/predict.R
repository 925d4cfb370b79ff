# Queries on a trained model: label predictions, word and sentence vectors.

#' Predict labels of texts
#'
#' Predicts the most probable label of each text with a classifier, the `k` most probable
#' labels, or the probability of every label.
#'
#' Each element of `newdata` is one document, read the way a line of a labelled file is read
#' (end of line included), so that predictions agree with [evaluate_model()]: line feeds and
#' carriage returns inside a text count as spaces. Strings are converted to UTF-8 as in
#' [train_classifier()]. An `NA` text gives `NA` (a missing label, or a row of `NA`
#' probabilities). Words the model does not know are ignored; a text without any known word is
#' labelled from the end-of-line token alone, as an empty line would be.
#'
#' Probabilities are the model's: the small offset (0.00001) that the engine adds before
#' taking logarithms is taken off again, values are kept within 0 and 1, and for the losses
#' that give a distribution over labels (`"softmax"` and `"hs"`) each row of `type = "prob"`
#' sums to 1. With `"ns"` and `"ova"` each label's probability stands on its own. The
#' `$predict()` method of the [velmorar] class reports the engine's values unchanged.
#'
#' The labels are factor levels: the levels of the factor the model was trained from, or, for
#' labels given as a character, numeric or other vector, the labels of the model in the order
#' that [factor()] gives them (so numbers sort as numbers). For models loaded from a file the
#' order is that of [sort()].
#'
#' @param object A classifier (a model object from [train_classifier()] or [load_model()]).
#' @param newdata A character vector of texts.
#' @param type `"class"` for labels, `"prob"` for the probability of every label.
#' @param k With `type = "class"`, the number of most probable labels per text: 1 (the
#'   default) for a factor, more (or `Inf` for all) for a data frame with one row per text and
#'   rank.
#' @param threshold With `type = "class"`, labels with a probability below this are not
#'   predicted.
#' @param thread Number of engine threads that score the texts; `NULL` (the default) for the
#'   package's default number of threads, and 1 per worker with `cl`. The result does not
#'   depend on it.
#' @param cl `NULL`, or a cluster from the parallel package whose workers score the texts
#'   (see [velmorar_parallel]); the result is the same as without it.
#' @param verbose `TRUE` or a level of 1 or more: a large input (100,000 texts or more) is
#'   labelled with a progress line and a summary line, as R messages (see
#'   [velmorar_defaults]). `FALSE` or 0: nothing is shown.
#' @param ... Not used.
#' @return For `type = "class"` and `k = 1`, a factor with one element per text, the most
#'   probable label or `NA` when no label reaches `threshold`, and names from `newdata`.
#'
#'   For `type = "class"` and larger `k`, a data frame with `k` rows per text (or one per label
#'   of the model, when there are fewer): `id` (the position of the text in `newdata`), `rank`
#'   (1 for the most probable label), `label` (a factor, `NA` where no label of that rank
#'   reaches `threshold`) and `probability`.
#'
#'   For `type = "prob"`, a data frame with one row per text (row names from `newdata` when it
#'   has unique names) and one numeric column per label of the model, in the order of the
#'   levels.
#' @seealso [velmorar_defaults] for `verbose`.
#' @export
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' model <- train_classifier(train$text, train$label, dim = 10, word_ngrams = 2,
#'                           bucket = 10000, thread = 2, verbose = 0)
#' texts <- c(tax = "we must cut taxes and the size of government",
#'            war = "the union must be preserved")
#' predict(model, texts)
#' predict(model, texts, k = 2)
#' prob <- predict(model, texts, type = "prob")
#' round(prob, 3)
#' rowSums(prob)
predict.velmorar_model <- function(object, newdata, type = "class", k = 1, threshold = 0,
                                   thread = NULL, cl = NULL, verbose = TRUE, ...) {
  check_classifier(object, "predict()")
  if (missing(newdata)) fail("`newdata` is missing: give the texts to label.")
  type <- check_choice(type, c("class", "prob"), "type")
  if (type == "prob" && (!missing(k) || !missing(threshold))) {
    fail("`k` and `threshold` choose labels for type = \"class\"; type = \"prob\" gives the ",
         "probability of every label.")
  }
  engine_k <- if (identical(k, Inf)) -1L else check_whole(k, "k", min = 1)
  threshold <- check_number(threshold, "threshold", max = 1, zero = TRUE)
  thread <- scoring_threads(thread, cl)
  cl <- check_cluster(cl)
  verbose <- check_verbose(verbose)
  names <- names(newdata)
  texts <- prepare_texts(newdata, "newdata", na = "keep")
  levels <- model_levels(object)

  if (type == "prob") {
    found <- score_texts(object, texts, -1L, 0, thread, cl, verbose)
    known <- labels(object)
    columns <- c(intersect(levels, known), setdiff(known, levels))
    table <- matrix(NA_real_, nrow = length(texts), ncol = length(columns),
                    dimnames = list(NULL, columns))
    for (i in which(!is.na(texts))) {
      p <- found[[i]]
      table[i, ] <- 0
      table[i, names(p)] <- p
    }
    if (object$parameters$loss_name %in% c("softmax", "hs") && ncol(table) > 0L) {
      sums <- rowSums(table)
      table <- table / ifelse(is.na(sums) | sums == 0, 1, sums)
    }
    result <- as.data.frame(table, optional = TRUE)
    names(result) <- columns
    if (!is.null(names) && !anyDuplicated(names) && !anyNA(names)) row.names(result) <- names
    return(result)
  }

  found <- score_texts(object, texts, engine_k, threshold, thread, cl, verbose)
  if (identical(engine_k, 1L)) {
    result <- factor(first_labels(found), levels = levels)
    names(result) <- names
    return(result)
  }
  ranks <- object$parameters$nlabels
  if (engine_k > 0L) ranks <- min(ranks, engine_k)
  n <- length(texts)
  label <- rep(NA_character_, n * ranks)
  probability <- rep(NA_real_, n * ranks)
  for (i in seq_len(n)) {
    p <- found[[i]]
    m <- min(length(p), ranks)
    if (m > 0L) {
      at <- (i - 1L) * ranks + seq_len(m)
      label[at] <- names(p)[seq_len(m)]
      probability[at] <- unname(p)[seq_len(m)]
    }
  }
  data.frame(id = rep(seq_len(n), each = ranks), rank = rep(seq_len(ranks), times = n),
             label = factor(label, levels = levels), probability = probability)
}

# The one place where texts are scored: per text the `k` most probable labels above
# `threshold` (k = -1: all), most probable first and named by label, with the engine's offset
# taken off the probabilities; NULL for an NA text.
score_texts <- function(object, texts, k, threshold, thread, cl, verbose = 0L) {
  present <- which(!is.na(texts))
  found <- vector("list", length(texts))
  lines <- as_lines(texts[present])
  found[present] <- in_chunks(length(present), verbose, "Labelled", "texts", function(at) {
    score_predict(object, lines[at], k, threshold, thread, cl)
  })
  # The label names arrive marked as UTF-8.
  found[present] <- model_probabilities(found[present])
  found
}

# The engine reports exp(log(p + 1e-5)) for a probability p. Corrected for all texts at once:
# a call per text costs far more than the scoring itself on large inputs.
model_probabilities <- function(found) {
  sizes <- lengths(found)
  if (sum(sizes) == 0L) return(found)
  flat <- unlist(found)
  flat[] <- pmin(pmax(flat - 1e-5, 0), 1)
  unname(split(flat, factor(rep.int(seq_along(found), sizes), levels = seq_along(found))))
}

# The name of each text's first (most probable) label, NA where it has none.
first_labels <- function(found) {
  sizes <- lengths(found)
  first <- rep(NA_character_, length(found))
  has <- sizes > 0L
  if (any(has)) {
    starts <- cumsum(c(1L, sizes))[seq_along(found)]
    first[has] <- names(unlist(found))[starts[has]]
  }
  first
}

# Runs `work` over the positions 1..n and binds its list results. Large inputs at `verbose`
# 1 and above go in chunks, with a live progress line where one can be shown and a summary
# line at the end.
in_chunks <- function(n, verbose, done, what, work, large = 100000L, chunk = 20000L) {
  if (verbose < 1L || n < large) {
    return(work(seq_len(n)))
  }
  started <- Sys.time()
  live <- live_progress()
  starts <- seq(1L, n, by = chunk)
  parts <- vector("list", length(starts))
  for (j in seq_along(starts)) {
    at <- starts[j]:min(n, starts[j] + chunk - 1L)
    parts[[j]] <- work(at)
    if (live) {
      message(sprintf("\r%s %s of %s %s", done, format(max(at), big.mark = ","),
                      format(n, big.mark = ","), what), appendLF = FALSE)
    }
  }
  message(if (live) "\r", sprintf("%s %s %s in %s", done, format(n, big.mark = ","), what,
                                  elapsed_text(started)))
  if (is.matrix(parts[[1]])) do.call(rbind, parts) else do.call(c, parts)
}

#' Word and sentence vectors
#'
#' `word_vectors()` gives the vector of each word: the mean of its own vector and its
#' character n-gram vectors, so that words outside the vocabulary get a vector from their
#' n-grams (or zeros, without n-grams). `sentence_vectors()` gives one vector per text: for
#' word-vector models the mean of the texts' unit-length word vectors, for classifiers the
#' hidden representation the classifier uses.
#'
#' Texts are prepared as for [predict.velmorar_model()]: line feeds count as spaces, and an
#' `NA` text gives a row of `NA`. Words and texts are converted to UTF-8 as in
#' [train_classifier()]; words must not be `NA`.
#'
#' @param model A model object.
#' @param words A character vector of words.
#' @param texts A character vector of texts.
#' @inheritParams predict.velmorar_model
#' @return A numeric matrix with one row per word (named by the word) or per text (named by
#'   the names of `texts`), and one column per dimension.
#' @export
#' @examples
#' model <- train_word_vectors(file = velmorar_example("austen"), dim = 10, epoch = 1,
#'                             bucket = 10000, thread = 2, verbose = 0)
#' word_vectors(model, c("sister", "sisterly"))
#' sentence_vectors(model, c(a = "she was very happy", b = "he wrote a letter"))
word_vectors <- function(model, words, thread = NULL, cl = NULL) {
  check_model(model)
  words <- check_words(words, "words")
  thread <- scoring_threads(thread, cl)
  cl <- check_cluster(cl)
  vectors <- score_words(model, words, thread, cl)
  if (length(words) > 0L) rownames(vectors) <- mark_utf8(words)
  vectors
}

#' @rdname word_vectors
#' @param verbose `TRUE` or a level of 1 or more: a large input (100,000 texts or more) goes
#'   with a progress line and a summary line, as R messages (see [velmorar_defaults]).
#'   `FALSE` or 0: nothing is shown.
#' @export
sentence_vectors <- function(model, texts, thread = NULL, cl = NULL, verbose = TRUE) {
  check_model(model)
  thread <- scoring_threads(thread, cl)
  cl <- check_cluster(cl)
  verbose <- check_verbose(verbose)
  names <- names(texts)
  texts <- prepare_texts(texts, "texts", na = "keep")
  present <- which(!is.na(texts))
  lines <- as_lines(texts[present])
  vectors <- matrix(NA_real_, nrow = length(texts), ncol = model$parameters$dim)
  vectors[present, ] <- in_chunks(length(present), verbose, "Embedded", "texts", function(at) {
    score_sentences(model, lines[at], thread, cl)
  })
  if (!is.null(names)) rownames(vectors) <- names
  vectors
}

# Texts end with a line feed, as the lines of a file do: the engine then reads the same
# features (the end-of-line token included) as in training and in evaluate_model().
as_lines <- function(texts) paste0(texts, "\n")

check_words <- function(words, name) {
  if (is.factor(words)) words <- as.character(words)
  if (!is.character(words)) {
    fail("`", name, "` must be a character vector, not ", describe_value(words), ".")
  }
  if (anyNA(words)) fail("`", name, "` must not contain NA.")
  as_utf8(words, name)
}

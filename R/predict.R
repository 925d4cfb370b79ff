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
#' sums to 1. With `"ns"` and `"ova"` each label's probability stands on its own. This is the
#' one difference between the numbers of the package's functions and those of the [velmorar]
#' class's `$predict()` method, which reports the engine's values with the offset.
#'
#' The labels are factor levels: the levels of the factor the model was trained from, or, for
#' labels given as a character, numeric or other vector, the labels of the model in the order
#' that [factor()] gives them (so numbers sort as numbers). For models loaded from a file the
#' order is that of [sort()].
#'
#' @param object A classifier (a model object from [train_classifier()] or [load_model()]).
#' @param newdata The texts: a character vector, tokens (see [train_classifier()]), or a data
#'   frame holding them in a column. For a data frame the column is the one `text` names, or
#'   else the texts of the formula the model was trained with (`label ~ text` reads the column
#'   `text`, `label ~ paste(title, body)` joins two), as predict() methods of other modelling
#'   packages take their training data's columns.
#' @param text With a data frame as `newdata`: the name of its column of texts.
#' @param type `"class"` for labels, `"prob"` for the probability of every label.
#' @param k With `type = "class"`, the number of most probable labels per text: 1 (the
#'   default) for a factor, more for a data frame with one row per text and rank, `Inf` for a
#'   data frame of every label each text gets (the long form).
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
#' @param ... Not used: an argument given here (a misspelled one, such as `treshold`) gets a
#'   warning naming it.
#' @return For `type = "class"` and `k = 1`, a factor with one element per text, the most
#'   probable label or `NA` when no label reaches `threshold`, and names from `newdata`.
#'
#'   For `type = "class"` and larger `k`, a data frame with `k` rows per text (or one per label
#'   of the model, when there are fewer): `id` (the position of the text in `newdata`), `rank`
#'   (1 for the most probable label), `label` (a factor, `NA` where no label of that rank
#'   reaches `threshold`) and `probability`.
#'
#'   For `k = Inf`, the same columns in the long form: one row for each label that reaches
#'   `threshold`, and no row for a text that gets none (an `NA` text among them), so that
#'   `predict(model, texts, k = Inf, threshold = 0.5)` lists just the labels above one half.
#'   With the default `threshold = 0` every text but an `NA` one gets every label of the
#'   model.
#'
#'   For `type = "prob"`, a data frame with one row per text (row names from `newdata` when it
#'   has unique names) and one numeric column per label of the model, in the order of the
#'   levels.
#' @seealso [velmorar_defaults] for `verbose`.
#' @export
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' model <- train_classifier(train$text, train$label, dim = 10, word_ngrams = 2,
#'                           bucket = 10000, epoch = 25, lr = 0.5, thread = 2, verbose = 0)
#' texts <- c(tax = "we must cut taxes and the size of government",
#'            war = "the union must be preserved")
#' predict(model, texts)
#' predict(model, texts, k = 2)
#' prob <- predict(model, texts, type = "prob")
#' round(prob, 3)
#' rowSums(prob)
predict.velmorar_model <- function(object, newdata, type = "class", k = 1, threshold = 0,
                                   thread = NULL, cl = NULL, verbose = TRUE, text = NULL, ...) {
  warn_unused_dots(match.call(expand.dots = FALSE)$..., "predict()",
                   names(formals(predict.velmorar_model)))
  check_classifier(object, "predict()")
  if (missing(newdata)) fail("`newdata` is missing: give the texts to label.")
  newdata <- newdata_texts(object, newdata, text)
  type <- check_choice(type, c("class", "prob"), "type")
  if (type == "prob" && (!missing(k) || !missing(threshold))) {
    fail("`k` and `threshold` choose labels for type = \"class\"; type = \"prob\" gives the ",
         "probability of every label.")
  }
  engine_k <- check_k(k)
  threshold <- check_number(threshold, "threshold", max = 1, zero = TRUE)
  thread <- scoring_threads(thread, cl)
  cl <- check_cluster(cl)
  verbose <- check_verbose(verbose)
  names <- names(newdata)
  texts <- text_vector(newdata, "newdata")
  levels <- model_levels(object)
  known <- labels(object)
  n <- length(texts)

  if (type == "prob") {
    columns <- c(intersect(levels, known), setdiff(known, levels))
    args <- list(columns = match(known, columns),
                 normalize = distribution_loss(object$parameters$loss_name))
    probabilities <- bind_parts(score_items(object, texts, TRUE, "newdata", "probabilities",
                                            args, thread, cl, verbose, "Labelled", "texts"))
    result <- structure(probabilities, names = columns, row.names = .set_row_names(n),
                        class = "data.frame")
    if (!is.null(names) && !anyDuplicated(names) && !anyNA(names)) row.names(result) <- names
    return(result)
  }

  found <- score_texts(object, texts, engine_k, threshold, thread, cl, verbose)
  # Factor codes of the model's labels, in the order the engine numbers them.
  code <- match(known, levels)
  if (identical(engine_k, 1L)) {
    codes <- rep(NA_integer_, n)
    codes[found$counts > 0L] <- code[found$labels]
    result <- structure(codes, levels = levels, class = "factor")
    names(result) <- names
    return(result)
  }
  if (engine_k < 0L) {
    # The long form: only the labels each text gets, none for an NA text or a text whose
    # labels all fall below the threshold.
    return(data.frame(id = rep.int(seq_len(n), found$counts), rank = sequence(found$counts),
                      label = structure(code[found$labels], levels = levels, class = "factor"),
                      probability = found$probabilities))
  }
  ranks <- min(object$parameters$nlabels, engine_k)
  at <- rep.int((seq_len(n) - 1L) * ranks, found$counts) + sequence(found$counts)
  label <- rep(NA_integer_, n * ranks)
  probability <- rep(NA_real_, n * ranks)
  label[at] <- code[found$labels]
  probability[at] <- found$probabilities
  data.frame(id = rep(seq_len(n), each = ranks), rank = rep(seq_len(ranks), times = n),
             label = structure(label, levels = levels, class = "factor"),
             probability = probability)
}

# Whether a loss (by the engine's keyword) gives a distribution over the labels, whose
# probabilities sum to 1.
distribution_loss <- function(loss) {
  losses <- option_table()$losses
  losses$distribution[match(loss, losses$option)]
}

# The texts of `newdata`: as they are, or the column of a data frame that `text` names or that
# the model's formula names (its right side, evaluated in the data frame as at training).
newdata_texts <- function(object, newdata, text) {
  if (!is.data.frame(newdata)) {
    if (!is.null(text)) fail("`text` names a column of `newdata`, which is not a data frame.")
    return(newdata)
  }
  if (!is.null(text)) {
    check_string(text, "text")
    if (!text %in% names(newdata)) {
      fail("`newdata` has no column ", encodeString(text, quote = "\""), "; its columns are ",
           paste0("\"", names(newdata), "\"", collapse = ", "), ".")
    }
    return(unname_texts(newdata[[text]]))
  }
  side <- object$text_side
  if (is.null(side) && length(object$outcome$predictor) == 1L) {
    side <- as.name(object$outcome$predictor)
  }
  if (is.null(side)) {
    fail("`newdata` is a data frame: name its column of texts with `text`, such as ",
         "text = \"", text_column_guess(newdata), "\" (the model was not trained from a ",
         "formula that names it).")
  }
  # Its names are columns of the new data; functions (paste, say) are found as R finds them.
  absent <- setdiff(all.vars(side), names(newdata))
  if (length(absent) > 0L) {
    fail("The texts of the model's formula (", deparse1(side), ") could not be found in ",
         "`newdata`, which has no column ", paste0("\"", absent, "\"", collapse = ", "),
         ". Name its column of texts with `text`.")
  }
  texts <- tryCatch(eval(side, newdata, globalenv()), error = function(e) {
    fail("The texts of the model's formula (", deparse1(side), ") could not be computed in ",
         "`newdata`: ", conditionMessage(e), " Name its column of texts with `text`.")
  })
  if (length(texts) != nrow(newdata)) {
    fail("The texts of the model's formula (", deparse1(side), ") have ", length(texts),
         " elements for the ", nrow(newdata), " rows of `newdata`.")
  }
  unname_texts(texts)
}

# Texts from a data frame carry no names: predictions are in the order of its rows.
unname_texts <- function(x) {
  if (is.character(x) || is.factor(x)) names(x) <- NULL
  x
}

# The column of a data frame that most likely holds texts, for messages.
text_column_guess <- function(data) {
  columns <- names(data)[vapply(data, function(column) {
    is.character(column) || is.factor(column) || is.list(column)
  }, logical(1))]
  if ("text" %in% columns || length(columns) == 0L) "text" else columns[1]
}

# A warning for arguments that went into the `...` of `fn` and are not used, a misspelled
# one most likely: `dots` from match.call(expand.dots = FALSE)$..., `known` the formal
# arguments, the closest of which is suggested.
warn_unused_dots <- function(dots, fn, known) {
  if (length(dots) == 0L) {
    return(invisible(NULL))
  }
  given <- names(dots)
  if (is.null(given)) given <- rep("", length(dots))
  known <- setdiff(known, "...")
  shown <- ifelse(nzchar(given), paste0("`", given, "`"), "an unnamed argument")
  hints <- vapply(given, function(g) {
    if (!nzchar(g)) return("")
    distance <- utils::adist(g, known, ignore.case = TRUE)[1, ]
    close <- min(distance) <= 2 && min(distance) < nchar(g)
    if (close) paste0(" (did you mean `", known[which.min(distance)], "`?)") else ""
  }, "")
  warning(fn, " does not use ", paste0(shown, hints, collapse = ", "), ".", call. = FALSE)
  invisible(NULL)
}

# The one place where texts are scored: list(counts, labels, probabilities), per text the
# number of labels among the `k` most probable (k = -1: all) that reach `threshold`, then for
# all texts in turn each label (its position in labels(object)) and its probability, most
# probable first, as predict() reports them. An NA text has no labels.
score_texts <- function(object, texts, k, threshold, thread, cl, verbose = 0L) {
  bind_parts(score_items(object, texts, TRUE, "newdata", "predict",
                         list(k = k, threshold = threshold), thread, cl, verbose, "Labelled",
                         "texts"))
}

# A character vector of texts (a factor's labels): NA is kept, each element is checked as UTF-8
# and read as a line when the texts are scored.
text_vector <- function(texts, name) {
  texts <- join_tokens(texts, name)
  if (is.factor(texts)) texts <- as.character(texts)
  if (!is.character(texts)) fail_not_character(texts, name)
  texts
}

# Runs `work` over consecutive ranges of the positions 1..n, `chunk` positions at a time
# (`live_chunk` while a live progress line is shown), and returns the list of its results.
# Large inputs at `verbose` 1 and above get a live progress line where one can be shown and a
# summary line at the end.
in_chunks <- function(n, verbose, done, what, work, chunk, live_chunk = chunk,
                      large = 100000L) {
  show <- verbose >= 1L && n >= large
  live <- show && live_progress()
  if (show) started <- Sys.time()
  if (live) chunk <- live_chunk
  starts <- if (n == 0L) 1L else seq(1L, n, by = chunk)
  parts <- vector("list", length(starts))
  for (j in seq_along(starts)) {
    at <- if (n == 0L) integer() else starts[j]:min(n, starts[j] + chunk - 1L)
    parts[[j]] <- work(at)
    if (live) {
      message(sprintf("\r%s %s of %s %s", done, format(max(at), big.mark = ","),
                      format(n, big.mark = ","), what), appendLF = FALSE)
    }
  }
  if (show) {
    message(if (live) "\r", sprintf("%s %s %s in %s", done, format(n, big.mark = ","), what,
                                    elapsed_text(started)))
  }
  parts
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
#' [train_classifier()]. Words follow the rule of every function that takes words (see
#' [nearest_neighbors()]): not `NA`, not empty, no white space.
#'
#' @param model A model object.
#' @param words A character vector of words.
#' @param texts A character vector of texts, or their tokens (see "Texts as tokens" in
#'   [train_classifier()]).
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
  words <- check_query_words(words, "words", utf8 = FALSE)
  thread <- scoring_threads(thread, cl)
  cl <- check_cluster(cl)
  vectors <- bind_rows_of(score_items(model, words, FALSE, "words", "words", NULL, thread, cl,
                                      0L))
  if (length(words) > 0L) rownames(vectors) <- utf8_names(words)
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
  texts <- text_vector(texts, "texts")
  vectors <- bind_rows_of(score_items(model, texts, TRUE, "texts", "sentences", NULL, thread,
                                      cl, verbose, "Embedded", "texts"))
  vectors[is.na(texts), ] <- NA_real_
  if (!is.null(names)) rownames(vectors) <- names
  vectors
}

# A character vector of words (a factor's labels) without NA, as given: word_vectors() checks
# them as UTF-8 on their way to the engine.
word_vector <- function(words, name) {
  if (is.factor(words)) words <- as.character(words)
  if (!is.character(words)) {
    fail("`", name, "` must be a character vector, not ", describe_value(words), ".")
  }
  if (anyNA(words)) {
    fail("`", name, "` must not contain NA; element ", which(is.na(words))[1], " is NA.")
  }
  words
}

# Words checked as UTF-8 here, for the queries that take them one by one.
check_words <- function(words, name) as_utf8(word_vector(words, name), name)

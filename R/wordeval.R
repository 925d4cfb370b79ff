# Word-vector evaluation in one call: analogy questions answered by the nearest unit vector to
# b - a + c over the most frequent words, and the rank correlation of cosine similarities with
# human similarity scores.

#' Evaluate word vectors on analogies and word similarity
#'
#' Scores a word-vector model the way embedding studies do, in one call.
#'
#' **Analogies.** Each question `a b c d` reads "a is to b as c is to d". The answer is the
#' word whose unit vector is nearest (by cosine) to `b - a + c`, computed from the unit vectors
#' of the three words, the three question words excluded (the 3CosAdd rule). Only the
#' `restrict_vocab` most frequent words of the model are searched, and a question with a word
#' outside them counts as not covered; accuracy is the share of covered questions answered
#' right. All questions are answered together on the engine's exact search.
#'
#' **Similarity.** For each set of `(word, word, score)` pairs, the Spearman correlation of the
#' models' cosine similarities with the human scores, reported twice: over the pairs whose
#' words are both in the vocabulary, and over every pair whose two words have a vector, which
#' for a model with character n-grams includes unseen words (their vectors are built from their
#' n-grams; a word none of whose n-grams the model knows has no vector).
#'
#' Words are compared as they are written: the analogy file shipped with the package is lower
#' case, as are the models trained on the package's sample data.
#'
#' The common word-similarity sets (WS-353, SimLex-999, MEN, the rare-words set and others)
#' are not shipped: each is published by its authors under terms of their own, as a file of
#' two words and a score per line, which can be given to `similarity` as it is.
#'
#' @param model A word-vector model from [train_word_vectors()], [read_word_vectors()] or
#'   [load_model()].
#' @param analogies `NULL`, a file of analogy questions (one question of four words per line,
#'   in sections that each start with a line `: name`; `velmorar_example("analogies")` is the
#'   common English set), or a data frame with four character columns `a`, `b`, `c`, `d` (or
#'   the first four columns) and optionally a `section` column.
#' @param similarity `NULL`, or one or several similarity sets: a file (two words and a
#'   number per line, separated by tabs or spaces), a data frame (two character columns and a
#'   numeric one), or a list of them; list names (or file names) name the sets.
#' @param restrict_vocab The number of most frequent words searched for analogy answers
#'   (`Inf` or `NULL`: all).
#' @param thread The number of threads; by default the package's (see [velmorar_defaults]).
#' @return An object of class `"velmorar_word_evaluation"`: a list with `analogies` (a data
#'   frame with one row per section: `section`, `questions`, `covered`, `correct`, `accuracy`),
#'   `analogy_total` (the same over all sections, as a one-row data frame), `similarity` (a data
#'   frame with one row per set: `set`, `pairs`, `pairs_in_vocabulary`,
#'   `spearman_in_vocabulary`, `pairs_with_vectors`, `spearman_all`) and `restrict_vocab`.
#'   Parts not asked for are `NULL`. `as.data.frame()` gives the analogy or similarity table.
#' @seealso [analogies()] and [nearest_neighbors()] for single queries.
#' @export
#' @examples
#' model <- train_word_vectors(readLines(velmorar_example("austen"), n = 2000), dim = 10,
#'                             epoch = 1, bucket = 10000, thread = 2, verbose = 0)
#' pairs <- data.frame(w1 = c("sister", "letter", "happy"),
#'                     w2 = c("brother", "note", "glad"), score = c(8, 7, 9))
#' questions <- data.frame(a = "he", b = "she", c = "his", d = "her")
#' evaluate_word_vectors(model, analogies = questions, similarity = pairs, thread = 2)
#' \donttest{
#' # The common English analogy set, shipped with the package.
#' result <- evaluate_word_vectors(model, analogies = velmorar_example("analogies"),
#'                                 restrict_vocab = 30000, thread = 2)
#' result$analogy_total
#' }
evaluate_word_vectors <- function(model, analogies = NULL, similarity = NULL,
                                  restrict_vocab = 30000, thread = NULL) {
  check_model(model)
  if (model$kind == "supervised") {
    fail("evaluate_word_vectors() needs a word-vector model; this model is a classifier. ",
         "Evaluate classifiers with evaluate_model().")
  }
  if (is.null(analogies) && is.null(similarity)) {
    fail("Give `analogies`, `similarity` or both.")
  }
  restrict <- check_restrict_vocab(restrict_vocab)
  thread <- query_threads(thread)
  questions <- if (!is.null(analogies)) read_analogies(analogies)
  sets <- if (!is.null(similarity)) read_similarity_sets(similarity)
  vocab <- vocabulary(model)
  result <- list(analogies = NULL, analogy_total = NULL, similarity = NULL,
                 restrict_vocab = if (restrict == 0L) length(vocab) else min(restrict,
                                                                              length(vocab)))
  if (!is.null(questions)) {
    scored <- score_analogies(model, questions, vocab, restrict, thread)
    result$analogies <- scored$by_section
    result$analogy_total <- scored$total
  }
  if (!is.null(sets)) {
    result$similarity <- score_similarity(model, sets, vocab, thread)
  }
  structure(result, class = "velmorar_word_evaluation")
}

# Analogy questions as a data frame of section, a, b, c, d (character), from a file or a data
# frame; errors name the line or column at fault.
read_analogies <- function(x) {
  if (is.data.frame(x)) {
    columns <- if (all(c("a", "b", "c", "d") %in% names(x))) c("a", "b", "c", "d") else
      names(x)[seq_len(min(4L, ncol(x)))]
    if (length(columns) < 4L) {
      fail("`analogies` must have four columns of words (a, b, c, d); it has ", ncol(x), ".")
    }
    out <- lapply(columns, function(column) {
      v <- x[[column]]
      if (is.factor(v)) v <- as.character(v)
      if (!is.character(v)) {
        fail("Column `", column, "` of `analogies` must hold words, not ", describe_value(v),
             ".")
      }
      as_utf8(v, "analogies")
    })
    names(out) <- c("a", "b", "c", "d")
    section <- if ("section" %in% names(x)) as.character(x$section) else rep("all", nrow(x))
    return(data.frame(section = section, out, stringsAsFactors = FALSE))
  }
  path <- check_file(x, "analogies")
  lines <- readLines(path, encoding = "UTF-8", warn = FALSE)
  lines <- trimws(lines)
  numbers <- seq_along(lines)
  keep <- nzchar(lines)
  lines <- lines[keep]
  numbers <- numbers[keep]
  is_section <- startsWith(lines, ":")
  if (!length(lines)) fail("The analogy file ", encodeString(x, quote = "\""), " is empty.")
  if (!is_section[1L]) {
    fail("The analogy file ", encodeString(x, quote = "\""), " must start with a section line ",
         "(\": name\"), but line ", numbers[1L], " is a question. Give a data frame for ",
         "questions without sections.")
  }
  section_of <- cumsum(is_section)
  names_of <- trimws(substring(lines[is_section], 2L))
  questions <- lines[!is_section]
  fields <- strsplit(questions, "[ \t]+")
  widths <- lengths(fields)
  bad <- which(widths != 4L)
  if (length(bad)) {
    i <- bad[1L]
    fail("Line ", numbers[!is_section][i], " of the analogy file ", encodeString(x, quote = "\""),
         " has ", widths[i], " words; a question has 4 (\"a b c d\").")
  }
  words <- matrix(unlist(fields, use.names = FALSE), ncol = 4L, byrow = TRUE)
  if (any(!validUTF8(words))) {
    i <- which(!validUTF8(words[, 1L]) | !validUTF8(words[, 2L]) | !validUTF8(words[, 3L]) |
                 !validUTF8(words[, 4L]))[1L]
    fail("Line ", numbers[!is_section][i], " of the analogy file is not valid UTF-8.")
  }
  data.frame(section = names_of[section_of[!is_section]], a = words[, 1L], b = words[, 2L],
             c = words[, 3L], d = words[, 4L], stringsAsFactors = FALSE)
}

# Similarity sets as a named list of data frames (w1, w2, score).
read_similarity_sets <- function(x) {
  sets <- if (is.data.frame(x) || (is.character(x) && !is.list(x))) list(x) else x
  if (!is.list(sets) || !length(sets)) {
    fail("`similarity` must be a file, a data frame, or a list of them.")
  }
  given <- names(sets)
  if (is.null(given)) given <- rep("", length(sets))
  out <- vector("list", length(sets))
  for (i in seq_along(sets)) {
    set <- sets[[i]]
    if (is.character(set) && length(set) > 1L) {
      fail("Give several similarity files as a list, one file per element.")
    }
    name <- given[i]
    if (!nzchar(name)) {
      name <- if (is.character(set)) sub("\\.[^.]*$", "", basename(set)) else paste0("set", i)
    }
    out[[i]] <- read_similarity_set(set, name)
  }
  names(out) <- make.unique(vapply(seq_along(sets), function(i) {
    if (nzchar(given[i])) given[i] else attr(out[[i]], "set")
  }, ""))
  out
}

read_similarity_set <- function(x, name) {
  if (is.data.frame(x)) {
    if (ncol(x) < 3L) {
      fail("Similarity set \"", name, "\" must have three columns (word, word, score); it has ",
           ncol(x), ".")
    }
    w1 <- x[[1L]]
    w2 <- x[[2L]]
    score <- x[[3L]]
    if (is.factor(w1)) w1 <- as.character(w1)
    if (is.factor(w2)) w2 <- as.character(w2)
    if (!is.character(w1) || !is.character(w2)) {
      fail("The first two columns of similarity set \"", name, "\" must hold words.")
    }
    if (!is.numeric(score)) {
      fail("The third column of similarity set \"", name, "\" must hold numbers, not ",
           describe_value(score), ".")
    }
    set <- data.frame(w1 = as_utf8(w1, "similarity"), w2 = as_utf8(w2, "similarity"),
                      score = as.numeric(score), stringsAsFactors = FALSE)
  } else {
    path <- check_file(x, "similarity")
    lines <- readLines(path, encoding = "UTF-8", warn = FALSE)
    numbers <- seq_along(lines)
    keep <- nzchar(trimws(lines))
    fields <- strsplit(trimws(lines[keep]), "[ \t]+")
    numbers <- numbers[keep]
    widths <- lengths(fields)
    bad <- which(widths != 3L)
    if (length(bad)) {
      fail("Line ", numbers[bad[1L]], " of the similarity file ", encodeString(x, quote = "\""),
           " has ", widths[bad[1L]], " fields; a pair has 3 (word, word, score).")
    }
    m <- matrix(unlist(fields, use.names = FALSE), ncol = 3L, byrow = TRUE)
    score <- suppressWarnings(as.numeric(m[, 3L]))
    bad <- which(is.na(score))
    if (length(bad)) {
      fail("Line ", numbers[bad[1L]], " of the similarity file ", encodeString(x, quote = "\""),
           " has the score ", encodeString(m[bad[1L], 3L], quote = "\""), ", not a number.")
    }
    set <- data.frame(w1 = m[, 1L], w2 = m[, 2L], score = score, stringsAsFactors = FALSE)
  }
  attr(set, "set") <- name
  set
}

score_analogies <- function(model, questions, vocab, restrict, thread) {
  searched <- if (restrict == 0L) vocab else vocab[seq_len(min(restrict, length(vocab)))]
  inside <- function(w) w %in% searched
  covered <- inside(questions$a) & inside(questions$b) & inside(questions$c) &
    inside(questions$d)
  correct <- logical(nrow(questions))
  asked <- which(covered)
  if (length(asked)) {
    used <- unique(c(questions$a[asked], questions$b[asked], questions$c[asked]))
    vectors <- word_vectors(model, used)
    row <- function(w) vectors[match(w, used), , drop = FALSE]
    handle <- model_handle(model)
    # b - a + c: the engine's query is its first vector minus its second plus its third.
    banned <- mapply(c, questions$a[asked], questions$b[asked], questions$c[asked],
                     SIMPLIFY = FALSE, USE.NAMES = FALSE)
    found <- handle$get_analogies(row(questions$b[asked]), row(questions$a[asked]),
                                  row(questions$c[asked]), banned, 1L, thread, restrict)
    answer <- rep(NA_character_, length(asked))
    answer[found$query] <- mark_utf8(found$word)
    correct[asked] <- !is.na(answer) & answer == questions$d[asked]
  }
  sections <- unique(questions$section)
  group <- factor(questions$section, levels = sections)
  count <- function(v) as.integer(tapply(v, group, sum))
  by_section <- data.frame(section = sections, questions = as.integer(table(group)),
                           covered = count(covered), correct = count(correct),
                           stringsAsFactors = FALSE)
  by_section$accuracy <- ifelse(by_section$covered > 0L,
                                by_section$correct / by_section$covered, NA_real_)
  total <- data.frame(questions = nrow(questions), covered = sum(covered),
                      correct = sum(correct),
                      accuracy = if (any(covered)) sum(correct) / sum(covered) else NA_real_)
  list(by_section = by_section, total = total)
}

score_similarity <- function(model, sets, vocab, thread) {
  rows <- lapply(names(sets), function(name) {
    set <- sets[[name]]
    known <- set$w1 %in% vocab & set$w2 %in% vocab
    words <- unique(c(set$w1, set$w2))
    words <- words[nzchar(words) & !grepl(separator_pattern, words)]
    vectors <- word_vectors(model, words)
    has_vector <- rowSums(vectors != 0) > 0
    with_vector <- set$w1 %in% words[has_vector] & set$w2 %in% words[has_vector]
    sims <- rep(NA_real_, nrow(set))
    if (any(with_vector)) {
      left <- vectors[match(set$w1[with_vector], words), , drop = FALSE]
      right <- vectors[match(set$w2[with_vector], words), , drop = FALSE]
      sims[with_vector] <- model_handle(model)$get_similarities(left, right, thread, TRUE)[, 1L]
    }
    spearman <- function(keep) {
      if (sum(keep) < 2L) return(NA_real_)
      suppressWarnings(stats::cor(sims[keep], set$score[keep], method = "spearman"))
    }
    data.frame(set = name, pairs = nrow(set), pairs_in_vocabulary = sum(known),
               spearman_in_vocabulary = spearman(known & with_vector),
               pairs_with_vectors = sum(with_vector), spearman_all = spearman(with_vector),
               stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

#' @export
print.velmorar_word_evaluation <- function(x, digits = 3, ...) {
  cat("Word-vector evaluation\n")
  if (!is.null(x$analogy_total)) {
    t <- x$analogy_total
    cat(sprintf("  analogies: accuracy %s on %s of %s questions covered by the %s most frequent words\n",
                format(t$accuracy, digits = digits), format(t$covered, big.mark = ","),
                format(t$questions, big.mark = ","), format(x$restrict_vocab, big.mark = ",")))
    if (nrow(x$analogies) > 1L) {
      shown <- x$analogies
      shown$accuracy <- round(shown$accuracy, digits)
      print(shown, row.names = FALSE)
    }
  }
  if (!is.null(x$similarity)) {
    cat("  word similarity (Spearman):\n")
    shown <- x$similarity
    for (column in c("spearman_in_vocabulary", "spearman_all")) {
      shown[[column]] <- round(shown[[column]], digits)
    }
    print(shown, row.names = FALSE)
  }
  invisible(x)
}

#' @export
as.data.frame.velmorar_word_evaluation <- function(x, row.names = NULL, optional = FALSE,
                                                   what = c("analogies", "similarity"), ...) {
  what <- match.arg(what)
  table <- x[[what]]
  if (is.null(table)) fail("This evaluation has no ", what, " part.")
  table
}

#' Tidy summaries of a word-vector evaluation
#'
#' `tidy()` gives one row per analogy section and one per similarity set (`part`, `name`,
#' `n` the questions or pairs scored, `covered`, and the `estimate`: accuracy or the Spearman
#' correlation over all pairs with vectors); `glance()` one row with the overall analogy
#' accuracy and the questions covered, and the mean Spearman correlation of the similarity
#' sets. For the generics package's `tidy()` and `glance()` (as broom uses them).
#'
#' @param x A word-vector evaluation from [evaluate_word_vectors()].
#' @param ... Not used.
#' @return A data frame.
#' @name tidy.velmorar_word_evaluation
#' @exportS3Method generics::tidy
tidy.velmorar_word_evaluation <- function(x, ...) {
  parts <- list()
  if (!is.null(x$analogies)) {
    a <- x$analogies
    parts$analogies <- data.frame(part = "analogies", name = a$section, n = a$questions,
                                  covered = a$covered, estimate = a$accuracy,
                                  stringsAsFactors = FALSE)
  }
  if (!is.null(x$similarity)) {
    s <- x$similarity
    parts$similarity <- data.frame(part = "similarity", name = s$set, n = s$pairs,
                                   covered = s$pairs_with_vectors, estimate = s$spearman_all,
                                   stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, unname(parts))
  rownames(out) <- NULL
  out
}

#' @rdname tidy.velmorar_word_evaluation
#' @exportS3Method generics::glance
glance.velmorar_word_evaluation <- function(x, ...) {
  t <- x$analogy_total
  data.frame(
    analogy_accuracy = if (is.null(t)) NA_real_ else t$accuracy,
    analogy_questions = if (is.null(t)) NA_integer_ else t$questions,
    analogy_covered = if (is.null(t)) NA_integer_ else t$covered,
    restrict_vocab = x$restrict_vocab,
    similarity_sets = if (is.null(x$similarity)) 0L else nrow(x$similarity),
    mean_spearman = if (is.null(x$similarity)) NA_real_ else
      mean(x$similarity$spearman_all, na.rm = TRUE)
  )
}

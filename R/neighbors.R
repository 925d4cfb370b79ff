# Vector queries: nearest neighbours, analogies and similarity matrices, many queries at once.
# The engine searches the model's unit-length word vectors (kept once per loaded model) on
# several threads; the answers are those of the model's one-query methods, bit for bit.

#' Nearest neighbours and analogies
#'
#' `nearest_neighbors()` finds, for each query, the `k` vocabulary words whose vectors are most
#' similar to it (cosine similarity); a query word itself is excluded. `analogies()` finds the
#' words closest to `a - b + c`, that is, words that relate to `c` as `a` relates to `b` (for
#' `a = "paris"`, `b = "france"`, `c = "italy"`, words like `"rome"`); the query words are
#' excluded. Words outside the vocabulary get their vector from their character n-grams.
#' Query words are converted to UTF-8 as in [train_classifier()]. Every function that takes
#' words ([word_vectors()], [vector_similarity()] and these) takes them by one rule: a word is
#' a string that is not `NA`, not empty and holds no white space (a text is not a word: use
#' [sentence_vectors()] and give its vector); anything else is refused naming its position.
#'
#' A query can also be a vector: a numeric vector with one element per dimension, or a numeric
#' matrix with one row per query (such as rows of [word_vectors()] or [sentence_vectors()], or
#' sums of them). No word is excluded for a vector query. In `analogies()` each of `a`, `b` and
#' `c` may be words or vectors.
#'
#' All queries are answered together, `thread` threads sharing the work; the results do not
#' depend on the number of threads and are those the model's one-query methods give (the same
#' words, order and similarities). The first query of a model builds its matrix of unit-length
#' word vectors (words x dimensions, single precision), which the model keeps.
#'
#' @param model A model object.
#' @param words Query words (a character vector), or query vectors (a numeric vector or a
#'   matrix with one row per query and one column per dimension).
#' @param a,b,c Query words (character vectors) or vectors (as for `words`), recycled to a
#'   common length.
#' @param k The number of words to return per query, or `Inf` for every other word of the
#'   vocabulary, as `k` of [predict.velmorar_model()] takes it.
#' @param restrict_vocab `NULL` to search the whole vocabulary, or a number `n` to search only
#'   its `n` most frequent words (the first `n` of [vocabulary()]; for a model read with
#'   [read_word_vectors()], the first `n` of the file). Query words need not be among them.
#' @param thread The number of threads; by default the package's: the option
#'   `velmorar.threads`, else the environment variable `VELMORAR_THREADS`, else the number of
#'   cores.
#' @return A data frame with one row per word found, most similar first within each query:
#'   the query (`word`, or `a`, `b` and `c`), the `rank`, the `neighbor` (or `word` for
#'   analogies) and the `similarity`. For a vector query the query column holds the row name
#'   of its matrix, or its row number as text. A query gets fewer than `k` rows when the
#'   vocabulary has fewer other words.
#' @seealso [vector_similarity()] for the similarities of given words or texts.
#' @export
#' @examples
#' model <- train_word_vectors(file = velmorar_example("austen"), dim = 10, epoch = 1,
#'                             bucket = 10000, thread = 2, verbose = 0)
#' nearest_neighbors(model, c("sister", "letter"), k = 3, thread = 2)
#' analogies(model, "she", "he", "his", k = 3, thread = 2)
#' # A vector query: the mean of two word vectors.
#' nearest_neighbors(model, colMeans(word_vectors(model, c("sister", "brother"))), k = 3,
#'                   thread = 2)
nearest_neighbors <- function(model, words, k = 10, restrict_vocab = NULL, thread = NULL) {
  check_model(model)
  k <- neighbor_count(model, k)
  restrict <- check_restrict_vocab(restrict_vocab)
  thread <- query_threads(thread)
  query <- query_vectors(model, words, "words")
  handle <- model_handle(model)
  banned <- if (query$words) as.list(query$labels) else list()
  found <- handle$get_nn_vectors(query$vectors, banned, k, thread, restrict)
  data.frame(word = query$labels[found$query], rank = found$rank,
             neighbor = mark_utf8(found$word), similarity = found$similarity,
             stringsAsFactors = FALSE)
}

#' @rdname nearest_neighbors
#' @export
analogies <- function(model, a, b, c, k = 10, restrict_vocab = NULL, thread = NULL) {
  check_model(model)
  k <- neighbor_count(model, k)
  restrict <- check_restrict_vocab(restrict_vocab)
  thread <- query_threads(thread)
  parts <- list(a = query_vectors(model, a, "a"), b = query_vectors(model, b, "b"),
                c = query_vectors(model, c, "c"))
  sizes <- vapply(parts, function(p) length(p$labels), 0L)
  n <- if (min(sizes) == 0L) 0L else max(sizes)
  for (name in names(parts)) {
    if (n > 0L && n %% sizes[[name]] != 0L) {
      fail("`a`, `b` and `c` must have the same length or length 1; `", name, "` has ",
           sizes[[name]], ".")
    }
  }
  take <- lapply(parts, function(p) rep_len(seq_along(p$labels), n))
  banned <- lapply(seq_len(n), function(i) {
    words <- character()
    for (name in names(parts)) {
      if (parts[[name]]$words) words <- c(words, parts[[name]]$labels[take[[name]][i]])
    }
    words
  })
  found <- model_handle(model)$get_analogies(
    parts$a$vectors[take$a, , drop = FALSE], parts$b$vectors[take$b, , drop = FALSE],
    parts$c$vectors[take$c, , drop = FALSE], banned, k, thread, restrict)
  label <- function(name) parts[[name]]$labels[take[[name]][found$query]]
  data.frame(a = label("a"), b = label("b"), c = label("c"), rank = found$rank,
             word = mark_utf8(found$word), similarity = found$similarity,
             stringsAsFactors = FALSE)
}

#' Cosine similarity of words or texts
#'
#' The similarity of every element of `x` with every element of `y` (or of `x` with itself):
#' the cosine of their word vectors ([word_vectors()]) or sentence vectors
#' ([sentence_vectors()]), computed by the engine in single precision as in
#' [nearest_neighbors()]: element `[i, j]` is the similarity that `nearest_neighbors()` reports
#' for the query `x[i]` and the word `y[j]`. Vectors of length zero have similarity 0 with
#' everything; an `NA` text gives a row or column of `NA`.
#'
#' @param model A model object.
#' @param x,y Words or texts (character vectors), or vectors (numeric matrices with one row per
#'   vector, or a numeric vector for one). `y = NULL` compares `x` with itself.
#' @param pairwise `FALSE` for the similarity of every element of `x` with every element of
#'   `y`; `TRUE` for one similarity per pair (`x[i]` with `y[i]`; `x` and `y` of the same
#'   length), the number the full matrix would hold at `[i, i]`.
#' @param type `"word"` to compare word vectors, `"sentence"` to compare sentence vectors
#'   (texts are read as in [sentence_vectors()]). Ignored for numeric `x` and `y`.
#' @param thread The number of threads; by default the package's: the option
#'   `velmorar.threads`, else the environment variable `VELMORAR_THREADS`, else the number of
#'   cores.
#' @return A numeric matrix with one row per element of `x` and one column per element of `y`,
#'   named by the words, the names of the texts, or the row names of the matrices; with
#'   `pairwise = TRUE`, a numeric vector with one similarity per pair.
#' @export
#' @examples
#' model <- train_word_vectors(file = velmorar_example("austen"), dim = 10, epoch = 1,
#'                             bucket = 10000, thread = 2, verbose = 0)
#' vector_similarity(model, c("sister", "brother", "letter"), thread = 2)
#' vector_similarity(model, c(a = "she wrote a letter", b = "he was very happy"),
#'                   "a long letter from her sister", type = "sentence", thread = 2)
#' vector_similarity(model, c("sister", "letter"), c("brother", "note"), pairwise = TRUE)
vector_similarity <- function(model, x, y = NULL, type = "word", pairwise = FALSE,
                              thread = NULL) {
  check_model(model)
  type <- check_choice(type, c("word", "sentence"), "type")
  pairwise <- check_flag(pairwise, "pairwise")
  thread <- query_threads(thread)
  vectors <- function(v, name) {
    if (is.numeric(v)) {
      return(query_vectors(model, v, name)$vectors)
    }
    if (type == "word") {
      return(word_vectors(model, check_query_words(v, name)))
    }
    sentence_vectors(model, v)
  }
  left <- vectors(x, "x")
  right <- if (is.null(y)) left else vectors(y, "y")
  if (pairwise) {
    if (nrow(left) != nrow(right)) {
      fail("With `pairwise = TRUE`, `x` and `y` must have the same length (", nrow(left),
           " and ", nrow(right), ").")
    }
    sims <- model_handle(model)$get_similarities(zero_missing(left), zero_missing(right),
                                                 thread, TRUE)[, 1L]
    sims[!stats::complete.cases(left) | !stats::complete.cases(right)] <- NA_real_
    return(sims)
  }
  sims <- model_handle(model)$get_similarities(zero_missing(left), zero_missing(right), thread,
                                               FALSE)
  sims[!stats::complete.cases(left), ] <- NA_real_
  sims[, !stats::complete.cases(right)] <- NA_real_
  dimnames(sims) <- list(rownames(left), rownames(right))
  sims
}

# The vocabulary limit of a search: 0 (none) for NULL, else a positive whole number.
check_restrict_vocab <- function(restrict_vocab) {
  if (is.null(restrict_vocab) || identical(restrict_vocab, Inf)) {
    return(0L)
  }
  check_whole(restrict_vocab, "restrict_vocab", min = 1)
}

# The number of neighbours to find: `k`, or every word of the model for Inf.
neighbor_count <- function(model, k) {
  k <- check_k(k)
  if (k < 0L) max(1L, as.integer(model$parameters$n_words)) else k
}

# The thread count of a query function: the package default unless given.
query_threads <- function(thread) {
  if (is.null(thread)) {
    return(default_threads())
  }
  check_threads(thread)
}

# Words for every function that takes words: single tokens as the engine reads them, never
# empty or NA. With `utf8 = FALSE` the encoding is left for the engine's batch to check.
check_query_words <- function(words, name, utf8 = TRUE) {
  words <- if (utf8) check_words(words, name) else word_vector(words, name)
  bad <- which(!nzchar(words) | grepl(separator_pattern, words, useBytes = TRUE))
  if (length(bad) > 0L) {
    i <- bad[1]
    what <- if (nzchar(words[i])) "contains white space" else "is empty"
    fail("`", name, "` must hold single words, but element ", i, " (",
         encodeString(words[i], quote = "\""), ") ", what,
         ". For the vector of a text use sentence_vectors().")
  }
  words
}

# The queries as a matrix with one row per query and their labels: words (and a flag saying
# so) or the row names or numbers of the given vectors.
query_vectors <- function(model, x, name) {
  dim <- model$parameters$dim
  if (is.numeric(x) && !is.object(x)) {
    if (is.null(dim(x))) x <- matrix(x, nrow = 1L, dimnames = list(NULL, NULL))
    if (length(dim(x)) != 2L || ncol(x) != dim) {
      fail("`", name, "` must be words, or vectors of the model's ", dim, " dimensions (a ",
           "numeric vector of length ", dim, " or a matrix with ", dim, " columns), not ",
           describe_value(x), ".")
    }
    if (anyNA(x) || any(!is.finite(x))) fail("`", name, "` must not contain NA or infinite values.")
    labels <- rownames(x)
    if (is.null(labels)) labels <- as.character(seq_len(nrow(x)))
    storage.mode(x) <- "double"
    return(list(vectors = x, labels = labels, words = FALSE))
  }
  words <- check_query_words(x, name)
  list(vectors = word_vectors(model, words), labels = mark_utf8(words), words = TRUE)
}

# NA rows (texts that were NA) are searched as zero vectors and blanked afterwards.
zero_missing <- function(m) {
  m[is.na(m)] <- 0
  m
}

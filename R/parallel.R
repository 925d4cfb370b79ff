# Scoring many texts at once: on several engine threads in this process, or split over the
# workers of a cluster from the parallel package. The callers (predict(), sentence_vectors(),
# word_vectors()) turn the engine's answers into their results, so that the answers are the
# same whichever way they were computed.

#' Scoring on several threads and on clusters
#'
#' [predict.velmorar_model()], [sentence_vectors()] and [word_vectors()] score their texts or
#' words on `thread` engine threads, and with `cl` on the workers of a cluster. The results
#' are identical to those of one thread in one process, whatever `thread` and `cl` are: every
#' text is scored by the same code on its own.
#'
#' In one process, the work is spread over `thread` threads of the engine; R's own work
#' (preparing the texts, building the result) runs on R's main thread before and after. An
#' interrupt (Ctrl-C, Esc) stops the workers within a fraction of a second and returns
#' nothing.
#'
#' `cl` is a cluster made by [parallel::makeCluster()] (a PSOCK cluster of processes on this
#' machine or on other hosts, or a FORK cluster). The texts are split into one contiguous
#' chunk per worker; the model is serialized once and sent to each worker once per call (a
#' model is an ordinary R value, see [load_model()]); each worker scores its chunk on `thread`
#' threads, 1 unless given; the chunks' results are put back together in order. Every worker
#' must have velmorar installed; this is checked before any work is sent. To score many
#' batches with one large model, send the model once with [parallel::clusterExport()] and call
#' `predict()` on the workers yourself (for example with [parallel::parLapply()]), which saves
#' sending it with every call.
#'
#' @name velmorar_parallel
#' @seealso `vignette("velmorar")` for a cluster over several hosts and for the future
#'   package.
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' model <- train_classifier(train$text, train$label, dim = 10, thread = 2, verbose = 0)
#' a <- predict(model, train$text, thread = 1)
#' b <- predict(model, train$text, thread = 2)
#' identical(a, b)
#' \donttest{
#' cl <- parallel::makeCluster(2)
#' c <- predict(model, train$text, cl = cl)
#' parallel::stopCluster(cl)
#' identical(a, c)
#' }
NULL

# The number of engine threads of a query: `thread` when given, otherwise the package's
# default in this process and one thread per worker on a cluster.
scoring_threads <- function(thread, cl) {
  if (is.null(thread)) {
    return(if (is.null(cl)) query_threads(NULL) else 1L)
  }
  check_whole(thread, "thread", min = 1, max = 1024)
}

# A cluster from the parallel package whose workers can all load velmorar; checked before any
# work is sent. NULL stays NULL.
check_cluster <- function(cl) {
  if (is.null(cl)) {
    return(NULL)
  }
  if (!inherits(cl, "cluster")) {
    fail("`cl` must be a cluster from parallel::makeCluster(), not ", describe_value(cl), ".")
  }
  if (length(cl) == 0L) fail("`cl` has no workers.")
  # The probe is built in the base environment: sent with a velmorar environment, it would
  # fail on a worker without the package before it could answer.
  probe <- function() {
    ok <- requireNamespace("velmorar", quietly = TRUE)
    if (ok) as.character(utils::packageVersion("velmorar")) else NA_character_
  }
  environment(probe) <- baseenv()
  versions <- tryCatch(
    unlist(parallel::clusterCall(cl, probe)),
    error = function(e) {
      fail("The workers of `cl` did not answer: ", conditionMessage(e))
    }
  )
  missing <- which(is.na(versions))
  if (length(missing) > 0L) {
    fail("The workers of `cl` cannot load velmorar (worker", if (length(missing) > 1L) "s",
         " ", paste(missing, collapse = ", "), "). Install it where they run, the same ",
         "version as here (", as.character(utils::packageVersion("velmorar")), ").")
  }
  cl
}

# Contiguous chunks of `x`, one per worker, of sizes that differ by at most one.
chunks_of <- function(x, n) {
  if (length(x) == 0L) {
    return(list(x))
  }
  n <- min(n, length(x))
  split(x, rep(seq_len(n), diff(floor(seq(0, length(x), length.out = n + 1)))))
}

# Runs `what` over chunks of `items` on the workers of `cl`: the model is serialized once here
# and sent to every worker with its chunk.
on_cluster <- function(cl, model, items, what, ...) {
  shipped <- serialize(model, NULL)
  chunks <- chunks_of(items, length(cl))
  parts <- parallel::clusterApply(cl[seq_along(chunks)], chunks, cluster_worker, shipped, what,
                                  ...)
  parts
}

# Runs on a worker: restores the model and answers one chunk.
cluster_worker <- function(items, shipped, what, ...) {
  model <- unserialize(shipped)
  rm(shipped)
  handle <- model_handle(model)
  switch(what,
    predict = handle$predict_threads(items, ...),
    sentences = handle$get_sentence_embeddings_threads(items, ...),
    words = handle$get_vectors_threads(items, ...)
  )
}

# The engine's predictions of `lines` (a list of probability vectors named by label).
score_predict <- function(model, lines, k, threshold, thread, cl) {
  if (is.null(cl)) {
    return(model_handle(model)$predict_threads(lines, k, threshold, thread))
  }
  unlist(on_cluster(cl, model, lines, "predict", k, threshold, thread), recursive = FALSE,
         use.names = FALSE)
}

# Sentence vectors of `lines`, one row per line.
score_sentences <- function(model, lines, thread, cl) {
  if (is.null(cl)) {
    return(model_handle(model)$get_sentence_embeddings_threads(lines, thread))
  }
  do.call(rbind, on_cluster(cl, model, lines, "sentences", thread))
}

# Word vectors of `words`, one row per word, named by it.
score_words <- function(model, words, thread, cl) {
  if (is.null(cl)) {
    return(model_handle(model)$get_vectors_threads(words, thread))
  }
  do.call(rbind, on_cluster(cl, model, words, "words", thread))
}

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
#' part per worker, sent as one block of UTF-8 bytes each; each worker scores its part on
#' `thread` threads, 1 unless given; the parts' results are put back together in order. The
#' model is serialized once and sent to the workers that do not hold it yet: each worker keeps
#' the last model it was sent (and only that one), so further calls with the same model send
#' only texts, which makes many calls with one large model cheap. Every worker must have
#' velmorar installed; this is checked before any work is sent. An interrupt stops the wait
#' for the workers (or the sending of the model or the texts), not the workers themselves: they
#' finish their parts, and their answers would reach the next call, or they wait for the rest of
#' a message that was cut short. Such a cluster is out of step; the next call says so at once,
#' before it sends anything, and the cluster must be made anew.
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
  check_threads(thread)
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
  # Talking to the workers of a call that was stopped halfway could wait for ever: a worker
  # still reading a message cut short reads the next one as its rest.
  if (cluster_unsettled(cl)) {
    fail("An earlier call on `cl` was interrupted while it sent work to the workers or waited ",
         "for their answers: the cluster is out of step. Stop it with ",
         "parallel::stopCluster() and make a new one.")
  }
  # The probe is built in the base environment: sent with a velmorar environment, it would
  # fail on a worker without the package before it could answer. It returns the token it was
  # sent, so that an answer left over from an interrupted call is not taken for its own.
  probe <- function(token) {
    ok <- requireNamespace("velmorar", quietly = TRUE)
    list(token = token,
         version = if (ok) as.character(utils::packageVersion("velmorar")) else NA_character_)
  }
  environment(probe) <- baseenv()
  token <- unique_token()
  answers <- tryCatch(
    with_cluster(cl, parallel::clusterCall(cl, probe, token)),
    error = function(e) {
      fail("The workers of `cl` did not answer: ", conditionMessage(e))
    }
  )
  in_step <- vapply(answers, function(a) is.list(a) && identical(a$token, token), logical(1))
  if (!all(in_step)) {
    fail("The workers of `cl` answered with the results of an earlier call (one that was ",
         "interrupted, perhaps): the cluster is out of step. Stop it with ",
         "parallel::stopCluster() and make a new one.")
  }
  versions <- vapply(answers, `[[`, "", "version")
  missing <- which(is.na(versions))
  if (length(missing) > 0L) {
    fail("The workers of `cl` cannot load velmorar (worker", if (length(missing) > 1L) "s",
         " ", paste(missing, collapse = ", "), "). Install it where they run, the same ",
         "version as here (", as.character(utils::packageVersion("velmorar")), ").")
  }
  cl
}

# The positions from..to in contiguous ranges c(first, last), one per worker (fewer when there
# are fewer items), of sizes that differ by at most one.
split_range <- function(from, to, workers) {
  n <- to - from + 1
  if (n <= 0) {
    return(list(c(from, to)))
  }
  workers <- min(workers, n)
  ends <- from - 1 + floor(seq_len(workers) * n / workers)
  Map(c, c(from, ends[-workers] + 1), ends)
}

# Packs the texts (`lines`: each read as a line of a labelled file) or words items[from..to]
# for the engine's batch methods (see pack_texts()), refusing a string that is not valid UTF-8
# by its position in `items`.
pack_items <- function(items, lines, name, from = 1, to = length(items)) {
  packed <- pack_texts(items, lines, isTRUE(l10n_info()[["UTF-8"]]), from, to)
  if (packed$invalid > 0) {
    fail_invalid_utf8(items[packed$invalid], packed$invalid, name)
  }
  packed
}

# The engine's answers for a packed batch: `what` is "predict" (`args` holding k and
# threshold), "probabilities" (`args` holding columns and normalize; see label_columns()),
# "sentences" or "words".
answer_packed <- function(handle, packed, what, args, thread) {
  switch(what,
    predict = handle$predict_packed(packed$bytes, packed$ends, args$k, args$threshold, thread),
    probabilities = label_columns(handle$predict_packed(packed$bytes, packed$ends, -1L, 0, thread),
                                  packed$ends, args$columns, args$normalize),
    sentences = handle$get_sentence_embeddings_packed(packed$bytes, packed$ends, thread),
    words = handle$get_vectors_packed(packed$bytes, packed$ends, thread)
  )
}

# The probability of every label for each text of a packed batch, from the predictions of all
# labels: a list of columns, label j (in the order of labels(model)) going to column
# columns[j]. With `normalize` each row is divided by its sum when that is not 0 (rowSums()
# adds it up in long double, so that rounding cannot leave it away from 1). A text of no bytes
# (an NA) gets a row of NA.
label_columns <- function(found, ends, columns, normalize) {
  n <- length(ends)
  m <- matrix(0, n, max(columns, 0L))
  m[cbind(rep.int(seq_len(n), found$counts), columns[found$labels])] <- found$probabilities
  if (normalize) {
    total <- rowSums(m)
    total[which(total == 0)] <- 1
    m <- m / total
  }
  m[diff(c(0, ends)) == 0, ] <- NA_real_
  lapply(seq_len(ncol(m)), function(j) m[, j])
}

# Scores `items` (texts read as lines, or words) in pieces, in this process on `thread` engine
# threads or on the workers of `cl`, and returns the pieces' answers in order. A piece is
# packed just before it is scored, so that the packed bytes never hold more than a piece of
# the input; on a cluster every worker gets an equal part of each piece. Large inputs at
# `verbose` 1 and above show progress between pieces (see in_chunks()).
score_items <- function(model, items, lines, name, what, args, thread, cl, verbose, done, noun) {
  # The pieces are ranges; packing them from `items` itself makes no copy of their strings,
  # which would add to the garbage collector's work (and a collection visits every string).
  if (is.null(cl)) {
    handle <- model_handle(model)
    chunk <- 25000L * thread
    # The probabilities of every label come as the predictions of all labels first, which take
    # more memory than their columns: pieces of about two million values keep that bounded.
    if (what == "probabilities") {
      chunk <- min(chunk, max(1000L, 2000000L %/% max(1L, length(args$columns))))
    }
    return(in_chunks(length(items), verbose, done, noun, chunk = chunk, function(at) {
      packed <- pack_items(items, lines, name, first_of(at), first_of(at) + length(at) - 1)
      answer_packed(handle, packed, what, args, thread)
    }))
  }
  token <- ship_model(cl, model)
  # One round of work per worker, or several between which progress is shown.
  rounds <- in_chunks(length(items), verbose, done, noun, chunk = max(1L, length(items)),
                      live_chunk = 50000L * thread * length(cl), function(at) {
    ranges <- split_range(first_of(at), first_of(at) + length(at) - 1, length(cl))
    packs <- lapply(ranges, function(r) pack_items(items, lines, name, r[1], r[2]))
    with_cluster(cl, parallel::clusterApply(cl[seq_along(packs)], packs, worker_answer, token,
                                            what, args, thread))
  })
  unlist(rounds, recursive = FALSE, use.names = FALSE)
}

# The first of the consecutive positions `at`; 1 when there are none.
first_of <- function(at) if (length(at) > 0L) at[1] else 1L

# The answers of pieces put together, element by element: the list(counts, labels,
# probabilities) of predictions, or the columns of probabilities.
bind_parts <- function(parts) {
  if (length(parts) == 1L) {
    return(parts[[1]])
  }
  bound <- lapply(seq_along(parts[[1]]), function(j) {
    unlist(lapply(parts, `[[`, j), use.names = FALSE)
  })
  names(bound) <- names(parts[[1]])
  bound
}

bind_rows_of <- function(parts) {
  if (length(parts) == 1L) parts[[1]] else do.call(rbind, parts)
}

# The identity of a model object, kept in its state: copies made by serialization share it.
model_token <- function(model) {
  state <- model$state
  if (is.null(state$token)) state$token <- unique_token()
  state$token
}

# The model a process holds as a cluster worker: the last one it was sent, kept so that later
# calls with the same model send nothing.
worker_model <- new.env(parent = emptyenv())

# Makes sure that every worker of `cl` holds `model`; it is serialized once and sent only to
# the workers that lack it. Returns the model's token.
ship_model <- function(cl, model) {
  token <- model_token(model)
  held <- vapply(with_cluster(cl, parallel::clusterCall(cl, worker_holds, token)), isTRUE,
                 logical(1))
  if (!all(held)) {
    shipped <- serialize(model, NULL)
    with_cluster(cl, parallel::clusterCall(cl[!held], worker_keep, token, shipped))
  }
  token
}

# The connections of the clusters whose last exchange with their workers was stopped halfway,
# by the identity of each connection (a new cluster gets new connections, even where it reuses
# their numbers). Nodes without a connection of their own are not followed.
unsettled_connections <- new.env(parent = emptyenv())
unsettled_connections$ids <- list()

connection_ids <- function(cl) {
  ids <- lapply(cl, function(node) {
    if (is.list(node) && inherits(node$con, "connection")) attr(node$con, "conn_id")
  })
  Filter(Negate(is.null), ids)
}

cluster_unsettled <- function(cl) {
  known <- unsettled_connections$ids
  any(vapply(connection_ids(cl), function(id) {
    any(vapply(known, identical, logical(1), id))
  }, logical(1)))
}

# Evaluates `exchange`, a round of messages to the workers of `cl` and of their answers. The
# cluster counts as out of step from the start of the exchange until it has ended, by an answer
# or by an error (after which the messages are in step again); an interrupt leaves it so.
with_cluster <- function(cl, exchange) {
  ids <- connection_ids(cl)
  unsettled_connections$ids <- c(unsettled_connections$ids, ids)
  settle <- function() {
    known <- unsettled_connections$ids
    unsettled_connections$ids <- Filter(function(id) {
      !any(vapply(ids, identical, logical(1), id))
    }, known)
  }
  value <- withCallingHandlers(exchange, error = function(e) settle())
  settle()
  value
}

# These run on the workers.
worker_holds <- function(token) identical(worker_model$token, token)

worker_keep <- function(token, shipped) {
  # The model held before goes first, so that two models are never held at once.
  rm(list = ls(worker_model), envir = worker_model)
  model <- unserialize(shipped)
  rm(shipped)
  model_handle(model)
  worker_model$model <- model
  worker_model$token <- token
  TRUE
}

worker_answer <- function(packed, token, what, args, thread) {
  if (!identical(worker_model$token, token)) {
    stop("This worker no longer holds the model of the call; call again.", call. = FALSE)
  }
  answer_packed(model_handle(worker_model$model), packed, what, args, thread)
}

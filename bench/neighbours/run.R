# Nearest-neighbour queries as an R user makes them: 1,000 query words with k = 10, answered by
# nearest_neighbors() on one thread and on every core, beside R's own way on the same
# normalised matrix (tcrossprod() of the query rows with the whole matrix, then order() or a
# partial sort per row). Run by bench/neighbours/run.sh; the package measured is the one on
# R_LIBS.
#
# Usage: Rscript bench/neighbours/run.R model.bin [model.bin ...]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 0L) stop("usage: Rscript bench/neighbours/run.R model.bin [model.bin ...]")
suppressPackageStartupMessages(library(velmorar))
queries <- as.integer(Sys.getenv("BENCH_QUERIES", "1000"))
k <- 10L
cores <- parallel::detectCores()
has_threads <- "thread" %in% names(formals(nearest_neighbors))

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}
timed <- function(expr) {
  gc()
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}
report <- function(model, method, threads, seconds) {
  cat(sprintf("%-14s %-32s %7s %9.3f %11.1f\n", model, method, threads, seconds,
              queries / seconds))
}

cat(sprintf("%-14s %-32s %7s %9s %11s\n", "model", "method", "threads", "seconds",
            "queries/s"))
for (path in args) {
  name <- sub("\\.bin$", "", basename(path))
  model <- load_model(path)
  words <- vocabulary(model)
  n <- length(words)
  # Query words spread over the whole vocabulary, frequent and rare alike.
  query <- words[unique(round(seq(1, n, length.out = queries)))]
  before <- rss_mb()
  nearest_neighbors(model, query[1], k = k)  # builds the normalised matrix once
  cache_mb <- rss_mb() - before
  runs <- if (has_threads) c(1L, cores) else 1L
  engine <- NULL
  for (threads in runs) {
    call <- if (has_threads) {
      function() nearest_neighbors(model, query, k = k, thread = threads)
    } else {
      function() nearest_neighbors(model, query, k = k)
    }
    seconds <- timed(engine <- call())
    report(name, "nearest_neighbors()", threads, seconds)
  }

  # R's way on the same rows, normalised as the engine does (zero rows stay zero), in blocks
  # of queries so that the similarity block stays a few hundred megabytes.
  m <- word_vectors(model, words)
  norms <- sqrt(rowSums(m * m))
  norms[norms == 0] <- 1
  m <- m / norms
  rownames(m) <- NULL
  index <- match(query, words)
  block <- max(1L, as.integer(5e7 %/% n))
  by_order <- function(sims, i) {
    top <- order(sims, decreasing = TRUE)
    top <- top[top != index[i]][seq_len(k)]
    data.frame(word = query[i], rank = seq_len(k), neighbor = words[top],
               similarity = sims[top])
  }
  by_partial <- function(sims, i) {
    sims[index[i]] <- -Inf
    kth <- sort.int(sims, partial = n - k + 1L)[n - k + 1L]
    top <- which(sims >= kth)
    top <- top[order(sims[top], decreasing = TRUE)][seq_len(k)]
    data.frame(word = query[i], rank = seq_len(k), neighbor = words[top],
               similarity = sims[top])
  }
  r_way <- function(pick) {
    rows <- list()
    for (first in seq(1L, length(query), by = block)) {
      ids <- first:min(length(query), first + block - 1L)
      sims <- tcrossprod(m[index[ids], , drop = FALSE], m)
      for (j in seq_along(ids)) rows[[ids[j]]] <- pick(sims[j, ], ids[j])
    }
    do.call(rbind, rows)
  }
  seconds <- timed(by_order_result <- r_way(by_order))
  report(name, "tcrossprod() + order()", 1L, seconds)
  seconds <- timed(by_partial_result <- r_way(by_partial))
  report(name, "tcrossprod() + partial sort", 1L, seconds)
  # The same neighbours, up to the ties that the two orders break differently, and the
  # similarities within the rounding of the engine's single precision.
  same <- mean(engine$neighbor == by_order_result$neighbor)
  diff <- max(abs(engine$similarity - by_order_result$similarity))
  cat(sprintf("%-14s %d words x %d dims; normalised matrix %.1f MB (%d x %d x 4 bytes); ",
              name, n, ncol(m), n * ncol(m) * 4 / 2^20, n, ncol(m)),
      sprintf("process grew %.1f MB at the first query; neighbours agreeing with R: %.4f, ",
              cache_mb, same),
      sprintf("largest similarity difference %.2g\n", diff), sep = "")
  rm(m, model)
  gc()
}

# What the tuning benchmarks share: the shared labelled sets and the score they report. Sourced
# by run.R, defaults.R, idf.R and rates.R.

# Every shared labelled set, and the one of them whose texts have several labels.
labelled_sets <- c("sotu_party", "debian_section", "brown_genre", "spamassassin",
                   "finefoods_sentiment", "debian_debtags")
multi_label <- "debian_debtags"

# The command line of a comparison over the sets, DATA_DIR THREADS SCRATCH_DIR [SET...]: all
# labelled sets when none is named.
comparison_arguments <- function(args) {
  sets <- args[-(1:3)]
  list(data_dir = args[1], threads = as.integer(args[2]), scratch = args[3],
       sets = if (length(sets) == 0L) labelled_sets else sets)
}

# The first line of a comparison's output: what it compares, when, on how many threads, and
# how busy the machine was.
announce_comparison <- function(what, threads) {
  cat(sprintf("velmorar %s benchmark, %s, %d threads, load %s\n", what,
              format(Sys.time(), "%F %H:%M"), threads,
              paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
}

# Part `part` ("train" or "test") of the shared set `name` from DATA_DIR/classify, unpacked
# into `cache` and kept there for later runs, or into a temporary file when `cache` is NULL.
read_set <- function(data_dir, name, part, cache = NULL) {
  path <- if (is.null(cache)) tempfile(fileext = ".txt") else
    file.path(cache, sprintf("%s.%s.txt", name, part))
  if (is.null(cache)) on.exit(unlink(path))
  if (!file.exists(path)) {
    connection <- xzfile(file.path(data_dir, "classify", sprintf("%s.%s.txt.xz", name, part)))
    writeLines(readLines(connection, encoding = "UTF-8"), path, useBytes = TRUE)
    close(connection)
  }
  read_labelled_text(path)
}

# P@1: the share of texts whose most probable label is one of their labels.
precision_at_1 <- function(model, test) {
  top <- as.character(predict(model, test$text, verbose = 0))
  truth <- if (is.list(test$label)) test$label else as.list(test$label)
  mean(mapply(function(p, t) !is.na(p) && p %in% t, top, truth))
}

# Test P@1 of train_classifier(train, `args`) for each of `seeds`.
seed_scores <- function(train, test, args, seeds, threads) {
  vapply(seeds, function(seed) {
    model <- do.call(train_classifier, c(list(train$text, train$label, thread = threads,
                                              seed = seed, verbose = 0), args))
    precision_at_1(model, test)
  }, numeric(1))
}

# How fast long calls stop on Ctrl-C: each call runs in its own Rscript, which is sent SIGINT
# from this process `delay` seconds after the call began; the figure is the time from the
# signal to the end of that process (which ends as soon as the call returns or is
# interrupted). A call that ends before the signal shows its whole duration instead.
#
# Usage: Rscript bench/interrupts/run.R [library] [delay]
#   library: where the velmorar to measure is installed (build/Rlib by default)
#   delay:   seconds between the start of the call and the signal (1 by default; the
#            reading of word vectors waits 4 times as long, to reach the building of the model,
#            and the preparation of texts 1.5 times, to reach its long steps)
# Environment: SCALE (1 by default) multiplies the sizes, which are those of the reported
# cases: 2 million texts for $get_sentence_embeddings(), one 265 MB text for predict(), one
# 200 MB word for word_vectors(), 250 lines of 1 MB for evaluate_model(file = ), 10 million
# words for read_word_vectors(), 577,000 texts of 150 words for the preparation of
# train_classifier(), a
# 1.6 GB model for load_model() and readRDS(). CASES (a comma-separated list of the names
# below) runs only those. The fixtures need about 6 GB of disk under tempdir() and, for the
# model, twice its size of memory.
#
# Seconds from SIGINT to the end of the process, before and after the calls polled inside long
# items (15 shared cores, SCALE 1, delay 1 s; 4 s for read_word_vectors):
#   $get_sentence_embeddings()   never: the call ended normally after 6.1 s -> 0.15
#   predict() of one 265 MB text               4.1 -> 0.10
#   word_vectors() of a 200 MB word           16.6 -> the whole call takes 0.6 (was 26 s,
#                                                     5.1 GB at its peak, now 0.7 GB)
#   evaluate_model(file = ), 250 x 1 MB        6.2 -> 0.03
#   read_word_vectors(), 10 million words      9.4 -> 0.29
#   train_classifier() of 577,000 texts of 150 words, signal 1.5 s in    7.6 -> 0.15
#   load_model() of 1.6 GB                     3.3 -> 0.13
#   readRDS() of 1.6 GB        9.3 (then an error, not an interrupt) -> 1.6, most of it R's own
#                                                     reading of the bytes, which never polls
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[[1]] else "build/Rlib")
delay <- if (length(args) >= 2) as.numeric(args[[2]]) else 1
scale <- as.numeric(Sys.getenv("SCALE", "1"))
only <- strsplit(Sys.getenv("CASES", ""), ",")[[1]]
.libPaths(c(lib, .libPaths()))
suppressMessages(library(velmorar))

dir <- file.path(tempdir(), "interrupts")
dir.create(dir, showWarnings = FALSE)
fixture <- function(name) file.path(dir, name)
words <- c("we", "must", "cut", "taxes", "now", "and", "the", "union", "shall", "stand")
sized_text <- function(bytes) {
  unit <- paste(words, collapse = " ")
  paste(rep(unit, ceiling(bytes / (nchar(unit) + 1))), collapse = " ")
}

cases <- list(
  sentence_embeddings = list(
    setup = function() {
      writeLines(c(sprintf("%d 50", length(words)),
                   paste(words, vapply(seq_along(words), function(i)
                     paste(sprintf("%.3f", sin(i * seq_len(50))), collapse = " "), ""))),
                 fixture("small.vec"))
      saveRDS(rep(paste(words, collapse = " "), round(2e6 * scale)), fixture("texts.rds"))
    },
    child = c("m <- read_word_vectors(%s)", "texts <- readRDS(%s)",
              "handle <- velmorar:::model_handle(m)"),
    paths = c("small.vec", "texts.rds"),
    call = "handle$get_sentence_embeddings(texts)"),
  predict_one_text = list(
    setup = function() {
      m <- train_classifier(file = velmorar_example("sotu_train"), dim = 20, epoch = 1,
                            word_ngrams = 2, bucket = 100000, thread = 4, verbose = 0)
      save_model(m, fixture("sotu.bin"))
      saveRDS(sized_text(265e6 * scale), fixture("text.rds"), compress = FALSE)
    },
    child = c("m <- load_model(%s)", "text <- readRDS(%s)"),
    paths = c("sotu.bin", "text.rds"),
    call = "predict(m, text)"),
  word_vectors_one_word = list(
    setup = function() {
      m <- train_word_vectors(file = velmorar_example("austen"), dim = 20, epoch = 1,
                              bucket = 100000, thread = 4, verbose = 0)
      save_model(m, fixture("austen.bin"))
    },
    child = c("m <- load_model(%s)", "word <- strrep('a', %s)"),
    paths = c("austen.bin", NA),
    values = c(NA, format(round(200e6 * scale), scientific = FALSE)),
    call = "word_vectors(m, word)"),
  evaluate_file = list(
    setup = function() {
      line <- paste("__label__a", sized_text(1e6))
      writeLines(rep(line, round(250 * scale)), fixture("eval.txt"))
    },
    child = c("m <- load_model(%s)", "path <- %s"),
    paths = c("sotu.bin", "eval.txt"),
    call = "evaluate_model(m, file = path)"),
  read_word_vectors = list(
    setup = function() {
      n <- round(1e7 * scale)
      con <- file(fixture("big.vec"), "w")
      writeLines(sprintf("%d 5", n), con)
      for (start in seq(1, n, by = 1e6)) {
        i <- start:min(n, start + 1e6 - 1)
        writeLines(sprintf("w%d 0.1 0.2 0.3 0.4 0.5", i), con)
      }
      close(con)
    },
    child = "path <- %s",
    paths = "big.vec",
    # Late enough to reach the building of the model, after the file is read.
    delay = 4,
    call = "read_word_vectors(path, verbose = FALSE)"),
  prepare_texts = list(
    setup = function() {
      n <- round(577000 * scale)
      texts <- vapply(seq_len(n), function(i) paste(sample(words, 150, TRUE), collapse = " "),
                      "")
      saveRDS(list(texts = texts, labels = sample(c("a", "b", "c"), n, TRUE)),
              fixture("prepare.rds"))
    },
    child = "d <- readRDS(%s)",
    paths = "prepare.rds",
    # The engine's part (writing the data file, training) polls on its own; the R side comes
    # first, and its long steps begin about a second into the call.
    delay = 1.5,
    call = "train_classifier(d$texts, d$labels, epoch = 50, thread = 1, verbose = 0)"),
  load_model = list(
    setup = function() {
      rows <- round(4e6 * scale)
      m <- train_classifier(c("ball goal", "soup bread"), c("sport", "food"), dim = 100,
                            word_ngrams = 2, bucket = rows, epoch = 1, thread = 4, verbose = 0)
      save_model(m, fixture("large.bin"))
      saveRDS(m, fixture("large.rds"), compress = FALSE)
    },
    child = "path <- %s",
    paths = "large.bin",
    call = "load_model(path)"),
  read_rds = list(
    setup = function() NULL,
    child = "path <- %s",
    paths = "large.rds",
    call = "readRDS(path)")
)

run_case <- function(name, case) {
  values <- if (is.null(case$values)) rep(NA, length(case$paths)) else case$values
  filled <- vapply(seq_along(case$child), function(i) {
    if (!grepl("%s", case$child[i], fixed = TRUE)) return(case$child[i])
    value <- if (is.na(case$paths[i])) values[i] else deparse(fixture(case$paths[i]))
    sprintf(case$child[i], value)
  }, "")
  script <- fixture(paste0(name, ".R"))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressMessages(library(velmorar))",
    filled,
    "start <- Sys.time()",
    "cat('READY\\n')",
    sprintf("r <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')",
            case$call),
    "cat(r, format(as.numeric(Sys.time() - start, units = 'secs')), '\\n')"
  ), script)
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = "|",
                             stderr = "|")
  output <- ""
  while (p$is_alive() && !grepl("READY", output)) {
    p$poll_io(200)
    output <- paste0(output, p$read_output())
  }
  Sys.sleep(if (is.null(case$delay)) delay else case$delay * delay)
  signalled <- Sys.time()
  p$signal(tools::SIGINT)
  p$wait(120000)
  stopped <- as.numeric(Sys.time() - signalled, units = "secs")
  if (p$is_alive()) {
    p$kill()
    return(sprintf("%-22s still running 120 s after the signal (killed)", name))
  }
  output <- paste0(output, p$read_all_output())
  outcome <- sub(".*READY\n", "", output)
  sprintf("%-22s %6.2f s from SIGINT to exit; the call: %s", name, stopped, trimws(outcome))
}

for (name in names(cases)) {
  if (length(only) > 0 && !(name %in% only)) next
  cases[[name]]$setup()
  cat(run_case(name, cases[[name]]), "\n")
}
unlink(dir, recursive = TRUE)

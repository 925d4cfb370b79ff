# Defaults benchmark, run by hand (not part of CI): test precision at one and wall time of the
# engine's defaults against the hand setting (word bigrams, 25 epochs, lr 0.5) with 2,000,000
# and with 500,000 buckets, on every shared classification set; the multi-label set is
# trained with one-vs-all and judged by P@1 as well.
#
# Usage: Rscript bench/tune/defaults.R [data dir] [threads] [output file]
#   Run with R_LIBS=build/Rlib after make install.
Sys.setenv(TZ = Sys.getenv("TZ", "UTC"))
suppressPackageStartupMessages(library(velmorar))

args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                  value = TRUE))), "../.."))
data_dir <- if (length(args) >= 1) args[1] else file.path(root, "..", "shared", "data")
threads <- if (length(args) >= 2) as.integer(args[2]) else 8L
output <- if (length(args) >= 3) args[3] else NULL

source(file.path(root, "bench", "tune", "sets.R"))

settings <- list(
  "defaults" = list(),
  "bigrams, epoch 25, lr 0.5" = list(word_ngrams = 2, epoch = 25, lr = 0.5),
  "bigrams, epoch 25, lr 0.5, 500k buckets" = list(word_ngrams = 2, epoch = 25, lr = 0.5,
                                                   bucket = 500000),
  "bigrams, 500k buckets" = list(word_ngrams = 2, bucket = 500000),
  "bigrams, epoch 25, 500k buckets" = list(word_ngrams = 2, epoch = 25, bucket = 500000)
)
only <- Sys.getenv("SETTINGS")
if (nzchar(only)) settings <- settings[as.integer(strsplit(only, ",")[[1]])]

lines <- character()
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  lines <<- c(lines, line)
}
say("velmorar defaults benchmark, %s, %d threads, %d cores, 3 seeds per setting",
    format(Sys.time(), "%F %H:%M"), threads, parallel::detectCores())
sets <- c("spamassassin", "sotu_party", "debian_section", "brown_genre",
          "finefoods_sentiment", "debian_debtags")
for (set in sets) {
  train <- read_set(data_dir, set, "train")
  test <- read_set(data_dir, set, "test")
  extra <- if (set == "debian_debtags") list(loss = "ova") else list()
  say("")
  say("%s: %d training texts, %d test texts", set, nrow(train), nrow(test))
  say("  %-42s %12s %8s", "setting", "P@1 (sd)", "wall_s")
  for (name in names(settings)) {
    scores <- seconds <- numeric()
    for (seed in 1:3) {
      start <- proc.time()[["elapsed"]]
      model <- do.call(train_classifier, c(list(train$text, train$label, thread = threads,
                                                seed = seed, verbose = 0),
                                           settings[[name]], extra))
      seconds <- c(seconds, proc.time()[["elapsed"]] - start)
      scores <- c(scores, precision_at_1(model, test))
    }
    say("  %-42s %6.4f (%.3f) %8.1f", name, mean(scores), stats::sd(scores), mean(seconds))
  }
}
if (!is.null(output)) writeLines(lines, output)

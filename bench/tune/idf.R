# Features weighted by inverse document frequency against plain ones, run by hand (not part of
# CI; a few minutes): for each shared labelled set, test precision at one of the R defaults
# and of the hand setting (word bigrams, 25 epochs, lr 0.5), each with `idf = FALSE` and
# `idf = TRUE`, over three seeds. Multi-label sets train with one-vs-all and count a text as
# right when its most probable label is one of its labels.
#
# Usage: Rscript bench/tune/idf.R DATA_DIR THREADS SCRATCH_DIR [SET...]
#   Run with R_LIBS pointing at an installed velmorar.
suppressPackageStartupMessages(library(velmorar))

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "sets.R"))

run <- comparison_arguments(commandArgs(trailingOnly = TRUE))
seeds <- 1:3

settings <- list(
  "R defaults" = list(),
  "hand: bigrams, epoch 25, lr 0.5" = list(word_ngrams = 2, epoch = 25, lr = 0.5)
)

dir.create(run$scratch, showWarnings = FALSE, recursive = TRUE)
announce_comparison("idf", run$threads)
for (set in run$sets) {
  train <- read_set(run$data_dir, set, "train", run$scratch)
  test <- read_set(run$data_dir, set, "test", run$scratch)
  extra <- if (set %in% multi_label) list(loss = "ova") else list()
  for (name in names(settings)) {
    for (idf in c(FALSE, TRUE)) {
      scores <- seed_scores(train, test, c(list(idf = idf), settings[[name]], extra), seeds,
                            run$threads)
      cat(sprintf("%-20s %-32s idf %-5s P@1 %s  mean %.4f\n", set, name, idf,
                  paste(sprintf("%.4f", scores), collapse = " "), mean(scores)))
    }
  }
}

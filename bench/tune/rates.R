# The output vectors' learning rate against the input vectors', run by hand (not part of CI;
# about ten minutes): for each shared labelled set, test precision at one of the tuner's
# best-known setting (word bigrams, 25 epochs, lr 0.5, idf weights) and of its one-vs-all
# neighbour at `output_rate` 0.5, 1, 2 and 4, over three seeds. Multi-label sets count a text
# as right when its most probable label is one of its labels, and train with one-vs-all only.
#
# Usage: Rscript bench/tune/rates.R DATA_DIR THREADS SCRATCH_DIR [SET...]
#   Run with R_LIBS pointing at an installed velmorar.
suppressPackageStartupMessages(library(velmorar))

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "sets.R"))

run <- comparison_arguments(commandArgs(trailingOnly = TRUE))
seeds <- 1:3
rates <- c(0.5, 1, 2, 4)

hand <- list(word_ngrams = 2, epoch = 25, lr = 0.5, idf = TRUE)
dir.create(run$scratch, showWarnings = FALSE, recursive = TRUE)
announce_comparison("output-rate", run$threads)
for (set in run$sets) {
  train <- read_set(run$data_dir, set, "train", run$scratch)
  test <- read_set(run$data_dir, set, "test", run$scratch)
  losses <- if (set %in% multi_label) "ova" else c("softmax", "ova")
  for (loss in losses) {
    for (rate in rates) {
      scores <- seed_scores(train, test, c(hand, list(loss = loss, output_rate = rate)), seeds,
                            run$threads)
      cat(sprintf("%-20s %-8s output_rate %-4s P@1 %s  mean %.4f\n", set, loss, format(rate),
                  paste(sprintf("%.4f", scores), collapse = " "), mean(scores)))
    }
  }
}

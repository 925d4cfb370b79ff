# Whether a gap between tune_classifier() and the linear SVM on a test split is larger than the
# test split can tell, run by hand after bench/tune/run.sh (not part of CI; a minute or two):
# for each set and time limit, the two classifiers' predictions of the same test texts are
# compared pair by pair. Prints the difference in P@1 (tune minus SVM), a 95 % interval for it
# from a paired bootstrap of the test texts, and McNemar's exact p-value (the texts only one of
# the two labels right).
#
# The predictions are those run.sh wrote (SPLIT_DIR/SET.tune-LIMIT.pred, SET.svm.pred). A run
# from before run.R wrote them left only the search's record (SET.tune-LIMIT.rds): the
# winner, or its average, is then trained again on all training texts from that record, as
# the tuner's own last step does, and the line says "refitted".
#
# Usage: Rscript bench/tune/paired.R SPLIT_DIR THREADS [SET...]   (LIMITS as for run.sh)
#   Run with R_LIBS pointing at an installed velmorar.
suppressPackageStartupMessages(library(velmorar))

args <- commandArgs(trailingOnly = TRUE)
split_dir <- args[1]
threads <- as.integer(args[2])
sets <- args[-(1:2)]
if (length(sets) == 0L) {
  sets <- c("sotu_party", "debian_section", "brown_genre", "spamassassin",
            "finefoods_sentiment")
}
limits <- as.numeric(strsplit(Sys.getenv("LIMITS", "120,300"), ",")[[1]])
draws <- 2000L

# The tuned classifier of a search's record, trained on all of `train`.
refit <- function(tuning, train) {
  models <- lapply(tuning$members, function(index) {
    row <- tuning$candidates[tuning$candidates$candidate == index, ]
    arguments <- as.list(row[intersect(velmorar:::tuned_arguments, names(row))])
    do.call(train_classifier, c(list(train$text, train$label, thread = threads, seed = 1,
                                     verbose = 0), arguments))
  })
  if (length(models) == 1L) models[[1]] else ensemble_models(models)
}

set.seed(1)
for (set in sets) {
  test <- read_labelled_text(file.path(split_dir, sprintf("%s.test.txt", set)))
  truth <- as.character(test$label)
  svm <- readLines(file.path(split_dir, sprintf("%s.svm.pred", set)))
  train <- NULL
  for (limit in limits) {
    stem <- file.path(split_dir, sprintf("%s.tune-%g", set, limit))
    how <- "as run"
    if (file.exists(paste0(stem, ".pred"))) {
      tuned <- readLines(paste0(stem, ".pred"))
    } else {
      if (is.null(train)) {
        train <- read_labelled_text(file.path(split_dir, sprintf("%s.train.txt", set)))
      }
      model <- refit(readRDS(paste0(stem, ".rds")), train)
      tuned <- as.character(predict(model, test$text, verbose = 0))
      how <- "refitted"
    }
    a <- tuned == truth
    b <- svm == truth
    difference <- mean(a) - mean(b)
    boot <- replicate(draws, {
      k <- sample.int(length(a), replace = TRUE)
      mean(a[k]) - mean(b[k])
    })
    only_tuned <- sum(a & !b)
    only_svm <- sum(!a & b)
    p <- if (only_tuned + only_svm == 0L) 1 else
      stats::binom.test(only_tuned, only_tuned + only_svm)$p.value
    cat(sprintf(paste0("%-20s %3g s  tune %.4f  svm %.4f  difference %+.4f  95 %% [%+.4f, ",
                       "%+.4f]  only tune right %d, only svm %d, McNemar p %.2f  (%s)\n"),
                set, limit, mean(a), mean(b), difference,
                stats::quantile(boot, 0.025), stats::quantile(boot, 0.975), only_tuned,
                only_svm, p, how))
  }
}

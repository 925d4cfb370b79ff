# The resample scores of the hand setting (word bigrams, 25 epochs, lr 0.5) on the tuner's
# default resamples of the training texts, random and with the groups of related texts that
# tune_classifier() finds (groups = "auto"), against its test score: how well each predicts a
# score on new texts. Run by hand (a few minutes for the five sets).
#
# Usage: R_LIBS=<lib with velmorar> Rscript bench/tune/groups.R DATA_DIR THREADS SET...
suppressPackageStartupMessages(library(velmorar))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- args[1]
threads <- as.integer(args[2])
read_set <- function(name, part) {
  connection <- xzfile(file.path(data_dir, "classify", sprintf("%s.%s.txt.xz", name, part)))
  on.exit(close(connection))
  lines <- readLines(connection, encoding = "UTF-8")
  list(label = sub(" .*", "", lines), text = sub("^\\S+ ", "", lines))
}
hand <- function(texts, labels) {
  train_classifier(texts, labels, word_ngrams = 2, epoch = 25, lr = 0.5, thread = threads,
                   seed = 1, verbose = 0)
}
accuracy <- function(model, texts, labels) {
  mean(as.character(predict(model, texts, verbose = 0)) == labels)
}
for (set in args[-(1:2)]) {
  train <- read_set(set, "train")
  test <- read_set(set, "test")
  n <- length(train$text)
  found <- velmorar:::tuning_groups("auto", train$text, train$label)
  resample_score <- function(groups) {
    plan <- velmorar:::resampling_plan(n, train$label, groups, NULL, NULL, 1,
                                       stratify_groups = TRUE)
    mean(vapply(plan$held, function(held) {
      accuracy(hand(train$text[-held], train$label[-held]), train$text[held],
               train$label[held])
    }, numeric(1)))
  }
  random <- resample_score(NULL)
  grouped <- if (is.null(found$groups)) NA_real_ else resample_score(found$groups)
  cat(sprintf(paste0("%s: %s\n  hand setting: resample score random %.4f, with the groups ",
                     "found %s, test %.4f\n"),
              set, found$description, random,
              if (is.na(grouped)) "-" else sprintf("%.4f", grouped),
              accuracy(hand(train$text, train$label), test$text, test$label)))
}

# Tuning benchmark, run by hand (not part of CI; about 15 minutes per set): for each shared
# single-label set, test precision at one (P@1) and wall time of the R defaults, the hand
# setting (word bigrams, 25 epochs, lr 0.5), tune_classifier() with a 120 s and a 300 s limit,
# and the engine's automatic search (autotune_classifier()) with the same budgets, judged on a
# 90/10 stratified validation split of the training texts, which it trains its final model
# without. The split is written to SPLIT_DIR for the linear SVM peer (bench/tune/svm.py),
# which run.sh runs in the same run.
#
# Usage: Rscript bench/tune/run.R DATA_DIR THREADS SPLIT_DIR SET...
#   Run with R_LIBS pointing at an installed velmorar (bench/tune/run.sh does all of it).
Sys.setenv(TZ = Sys.getenv("TZ", "UTC"))
suppressPackageStartupMessages(library(velmorar))

args <- commandArgs(trailingOnly = TRUE)
data_dir <- args[1]
threads <- as.integer(args[2])
split_dir <- args[3]
sets <- args[-(1:3)]
limits <- as.numeric(strsplit(Sys.getenv("LIMITS", "120,300"), ",")[[1]])
# PARTS (defaults, tune, autotune; all by default) resumes a run cut short.
parts <- strsplit(Sys.getenv("PARTS", "defaults,tune,autotune"), ",")[[1]]
part_wanted <- function(part) part %in% parts

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "sets.R"))

say <- function(...) cat(sprintf(...), "\n", sep = "")

say("velmorar tuning benchmark, %s, %d threads, %d cores, load %s",
    format(Sys.time(), "%F %H:%M"), threads, parallel::detectCores(),
    paste(readLines("/proc/loadavg", warn = FALSE), collapse = ""))
for (set in sets) {
  train <- read_set(data_dir, set, "train", split_dir)
  test <- read_set(data_dir, set, "test", split_dir)
  # The validation split of the engine's search and of the SVM's C: 10 % of each label.
  set.seed(20261221)
  valid <- unlist(lapply(split(seq_len(nrow(train)), train$label), function(i) {
    i[sample.int(length(i), floor(length(i) * 0.1))]
  }), use.names = FALSE)
  part <- train[-valid, ]
  write_labelled_text(part$text, part$label, file.path(split_dir, paste0(set, ".part.txt")))
  write_labelled_text(train$text[valid], train$label[valid],
                      file.path(split_dir, paste0(set, ".valid.txt")))
  say("")
  say("%s: %d training texts (%d in the validation split), %d test texts, %d labels", set,
      nrow(train), length(valid), nrow(test), length(unique(train$label)))
  row <- function(what, model, seconds, extra = "") {
    say("  %-34s P@1 %.4f  wall_s %6.1f%s", what, precision_at_1(model, test), seconds, extra)
  }
  timed <- function(expr) {
    start <- proc.time()[["elapsed"]]
    value <- force(expr)
    list(value = value, seconds = proc.time()[["elapsed"]] - start)
  }
  if (part_wanted("defaults")) {
    engine <- training_defaults(engine = TRUE)[c("epoch", "word_ngrams", "bucket")]
    run <- timed(do.call(train_classifier, c(list(train$text, train$label, thread = threads,
                                                  seed = 1, verbose = 0), engine)))
    row("engine defaults", run$value, run$seconds)
    run <- timed(train_classifier(train$text, train$label, thread = threads, seed = 1,
                                  verbose = 0))
    row("R defaults", run$value, run$seconds)
    run <- timed(train_classifier(train$text, train$label, word_ngrams = 2, epoch = 25,
                                  lr = 0.5, thread = threads, seed = 1, verbose = 0))
    row("hand: bigrams, epoch 25, lr 0.5", run$value, run$seconds)
    run <- timed(train_classifier(train$text, train$label, word_ngrams = 2, epoch = 25,
                                  lr = 0.5, idf = TRUE, thread = threads, seed = 1,
                                  verbose = 0))
    row("hand with idf weights", run$value, run$seconds)
    run <- timed(train_classifier(train$text, train$label, word_ngrams = 2, epoch = 25,
                                  lr = 0.5, idf = TRUE, output_rate = 2, thread = threads,
                                  seed = 1, verbose = 0))
    row("hand with idf, output rate 2", run$value, run$seconds)
  }
  for (limit in if (part_wanted("tune")) limits) {
    run <- timed(suppressMessages(tune_classifier(train$text, train$label, time_limit = limit,
                                                  thread = threads, seed = 1)))
    tuning <- run$value$tuning
    # The search's record, for a look at its trials after the run.
    saveRDS(tuning, file.path(split_dir, sprintf("%s.tune-%g.rds", set, limit)))
    writeLines(as.character(predict(run$value, test$text, verbose = 0)),
               file.path(split_dir, sprintf("%s.tune-%g.pred", set, limit)))
    best <- tuning$candidates[tuning$candidates$candidate == tuning$best, ]
    members <- tuning$members
    row(sprintf("tune_classifier %g s", limit), run$value, run$seconds, sprintf(
      "  (%.1f %% of the limit; %d trainings; groups %s%s; won: %s%s)",
      100 * run$seconds / limit, nrow(tuning$trials), tuning$grouping,
      if (!is.na(tuning$top) && !identical(tuning$top, tuning$best)) {
        sprintf(", candidate %d faster than the best-scored %d", tuning$best, tuning$top)
      } else "",
      velmorar:::candidate_text(as.list(best[velmorar:::tuned_arguments])),
      if (length(members) > 1L) {
        sprintf(", averaged with candidates %s: resample score %.4f against %.4f alone",
                paste(members[-1L], collapse = ", "), tuning$ensemble_score, best$mean_score)
      } else ""))
  }
  for (limit in if (part_wanted("autotune")) limits) {
    run <- timed(autotune_classifier(part$text, part$label, train$text[valid],
                                     train$label[valid], duration = limit, thread = threads,
                                     seed = 1, verbose = 0))
    row(sprintf("autotune_classifier %g s", limit), run$value, run$seconds,
        sprintf("  (%.1f %% of the budget)", 100 * run$seconds / limit))
  }
}

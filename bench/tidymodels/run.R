# Tuning benchmark, run by hand (not part of CI): test precision and wall time of a classifier
# tuned by the engine's automatic search with a time budget, by tune_grid() over 5-fold
# resampling on a small grid, with the engine defaults, and with hand settings fixed in
# advance, on the shared sotu_party and debian_section sets.
#
# Usage: Rscript bench/tidymodels/run.R [data dir] [threads] [output file]
#   The data directory defaults to ../shared/data next to the repository, threads to 4; the
#   figures are printed and, with an output file, written there too. The package and the
#   tidymodels packages must be installed (make install puts the package into build/Rlib:
#   run with R_LIBS=build/Rlib).
Sys.setenv(TZ = Sys.getenv("TZ", "UTC"))
suppressPackageStartupMessages({
  library(velmorar)
  library(parsnip)
  library(workflows)
  library(tune)
  library(rsample)
  library(yardstick)
})

args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                  value = TRUE))), "../.."))
data_dir <- if (length(args) >= 1) args[1] else file.path(root, "..", "shared", "data")
threads <- if (length(args) >= 2) as.integer(args[2]) else 4L
output <- if (length(args) >= 3) args[3] else NULL

read_set <- function(name, part) {
  path <- tempfile(fileext = ".txt")
  on.exit(unlink(path))
  xz <- file.path(data_dir, "classify", sprintf("%s.%s.txt.xz", name, part))
  connection <- xzfile(xz)
  writeLines(readLines(connection, encoding = "UTF-8"), path, useBytes = TRUE)
  close(connection)
  read_labelled_text(path)
}

precision_at_1 <- function(model, test) {
  mean(as.character(predict(model, test$text)) == test$label)
}

timed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}

# Hand settings, fixed before any measurement.
hand <- list(
  "engine defaults" = list(),
  "word_ngrams 2, epoch 25, lr 0.5" = list(word_ngrams = 2, epoch = 25, lr = 0.5),
  "word_ngrams 1, epoch 25, lr 0.5" = list(word_ngrams = 1, epoch = 25, lr = 0.5),
  "word_ngrams 2, epoch 50, lr 0.25, dim 50" = list(word_ngrams = 2, epoch = 50, lr = 0.25,
                                                    dim = 50)
)
# The resampled grid: 2 x 2 x 2 settings, 5 folds.
grid <- expand.grid(word_ngrams = c(1L, 2L), epochs = c(10L, 25L), learn_rate = c(0.5, 1.0))

lines <- character()
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  lines <<- c(lines, line)
}

say("velmorar tuning benchmark, %s, %d threads per fit, %d cores", format(Sys.time(), "%F"),
    threads, parallel::detectCores())
for (set in c("sotu_party", "debian_section")) {
  train <- read_set(set, "train")
  test <- read_set(set, "test")
  train$label <- factor(train$label)
  say("")
  say("%s: %d training texts, %d test texts, %d labels", set, nrow(train), nrow(test),
      nlevels(train$label))
  say("  %-44s %10s %8s", "setting", "precision", "wall_s")
  row <- function(what, precision, seconds) {
    say("  %-44s %10.4f %8.1f", what, precision, seconds)
  }

  for (name in names(hand)) {
    run <- timed(do.call(train_classifier, c(list(train$text, train$label, thread = threads,
                                                 seed = 1, verbose = 0), hand[[name]])))
    row(name, precision_at_1(run$value, test), run$seconds)
  }

  set.seed(1)
  folds <- vfold_cv(train, v = 5, strata = label)
  classifier <- velmorar_classifier(learn_rate = tune(), epochs = tune()) |>
    set_engine("velmorar", word_ngrams = tune(), thread = threads, seed = 1)
  flow <- workflow() |> add_model(classifier) |> add_formula(label ~ text)
  tuned <- timed(tune_grid(flow, folds, grid = grid, metrics = metric_set(accuracy)))
  best <- select_best(tuned$value, metric = "accuracy")
  final <- timed(fit(finalize_workflow(flow, best), train))
  test_precision <- mean(predict(final$value, test)$.pred_class == test$label)
  setting <- sprintf("tune_grid, 5 folds x %d (best: wn %d, ep %d, lr %g)", nrow(grid),
                     best$word_ngrams, best$epochs, best$learn_rate)
  row(setting, test_precision, tuned$seconds + final$seconds)
  say("  %-44s %10s %8.1f", "  (of which the final fit)", "", final$seconds)

  # The engine's search on a validation split of the training data, with the same budget as
  # the resampled tuning took, and with a fixed 120 s.
  set.seed(1)
  holdout <- sample(nrow(train), round(nrow(train) / 5))
  budgets <- c(round(tuned$seconds + final$seconds), 120)
  for (budget in unique(budgets)) {
    run <- timed(autotune_classifier(
      train$text[-holdout], as.character(train$label[-holdout]),
      train$text[holdout], as.character(train$label[holdout]),
      duration = budget, thread = threads, seed = 1, verbose = 0
    ))
    row(sprintf("autotune_classifier, %d s budget", budget), precision_at_1(run$value, test),
        run$seconds)
  }
}
if (!is.null(output)) writeLines(lines, output)

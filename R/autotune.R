# The record an automatic search leaves with its model.

# Adds the trials of a search to a tuned model: `model$autotune` holds the best validation
# score, the number of the best trial and a data frame of every trial, and the arguments of the
# best trial (which the final model was trained with) join the training record, `lr` among
# them, which the model file does not store.
with_autotune_record <- function(model, trials, size_limited) {
  trials <- as.data.frame(trials, stringsAsFactors = FALSE)
  for (column in c("trial", "epoch", "dim", "word_ngrams", "minn", "maxn", "bucket", "dsub",
                   "cutoff")) {
    trials[[column]] <- as.integer(trials[[column]])
  }
  trials$loss[trials$loss == "one-vs-all"] <- "ova"
  trials$score[is.nan(trials$score)] <- NA_real_
  if (!size_limited) trials$dsub <- trials$cutoff <- NULL
  best <- if (any(trials$improved)) max(which(trials$improved)) else NA_integer_
  tuned <- c("epoch", "lr", "dim", "word_ngrams", "minn", "maxn", "bucket", "loss",
             if (size_limited) "dsub")
  if (!is.na(best)) {
    model$training[tuned] <- lapply(trials[best, tuned], function(v) v)
  }
  model$autotune <- list(best_score = if (is.na(best)) NA_real_ else trials$score[best],
                         best_trial = best, trials = trials)
  model
}

format_autotune <- function(record, digits = 4, shown = 5L) {
  trials <- record$trials
  lines <- sprintf("\nAutomatic search: %d trials in %s s, best validation score %s (trial %s)\n",
                   nrow(trials), format(round(sum(trials$seconds), 1)),
                   format(record$best_score, digits = digits), format(record$best_trial))
  cat(lines)
  if (nrow(trials) > 0L) {
    top <- trials[order(-ifelse(is.na(trials$score), -Inf, trials$score), trials$trial), ]
    top <- utils::head(top[setdiff(names(top), "improved")], shown)
    top$score <- signif(top$score, digits)
    top$lr <- signif(top$lr, 3)
    top$seconds <- round(top$seconds, 2)
    cat("Best trials (all in `model$autotune$trials`):\n")
    print(top, row.names = FALSE)
  }
}

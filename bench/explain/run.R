# Explanations of predictions as an R user asks for them: 10,000 texts of the debian_section
# test split, restricted to its 50 most frequent sections, explained for their most probable
# label by a classifier of 50 labels, dim 100 and word n-grams 2, on one thread and on every
# core. Three figures each: explain_predictions() by row and by word (the whole R call: the
# engine's work and the data frame of one line per text, label and row), and the engine's
# batch method alone, whose long-form columns explain_predictions() turns into the data frame.
# predict() on the same texts is given for scale. Run by bench/explain/run.sh.
#
# Usage: Rscript bench/explain/run.R train.txt test.txt
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript bench/explain/run.R train.txt test.txt")
suppressPackageStartupMessages(library(velmorar))
cores <- parallel::detectCores()
n <- as.integer(Sys.getenv("BENCH_TEXTS", "10000"))

train <- read_labelled_text(args[1])
test <- read_labelled_text(args[2])
top50 <- names(sort(table(train$label), decreasing = TRUE))[1:50]
train <- train[train$label %in% top50, ]
test <- test[test$label %in% top50, ]
texts <- rep_len(test$text, n)
model <- train_classifier(train$text, train$label, dim = 100, word_ngrams = 2,
                          bucket = 2000000, epoch = 5, lr = 0.5, thread = cores, seed = 1,
                          verbose = 0)

timed <- function(expr) {
  gc()
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}
best_of <- function(times, f) min(vapply(seq_len(times), function(i) timed(f()), 0))
handle <- velmorar:::model_handle(model)
packed <- velmorar:::pack_items(texts, TRUE, "newdata")

cat(sprintf("model: %d labels, dim %d, word n-grams %d, %d words; %d texts, %.1f words each\n",
            model$parameters$nlabels, model$parameters$dim, model$parameters$word_ngram,
            model$parameters$n_words, n, mean(lengths(strsplit(texts, " ")))))
lines <- nrow(explain_predictions(model, texts, thread = cores))
cat(sprintf("explain_predictions() gives %d lines (%.1f per text)\n\n", lines, lines / n))
cat(sprintf("%-36s %7s %9s %10s\n", "call", "threads", "seconds", "texts/s"))
for (threads in unique(c(1L, cores))) {
  runs <- list(
    "explain_predictions(by = \"row\")" = function() {
      explain_predictions(model, texts, thread = threads)
    },
    "explain_predictions(by = \"word\")" = function() {
      explain_predictions(model, texts, by = "word", thread = threads)
    },
    "engine batch (explain_packed)" = function() {
      handle$explain_packed(packed$bytes, packed$ends, integer(), 1L, FALSE, TRUE, threads)
    },
    "predict(), for scale" = function() predict(model, texts, thread = threads)
  )
  for (name in names(runs)) {
    seconds <- best_of(3, runs[[name]])
    cat(sprintf("%-36s %7d %9.3f %10.0f\n", name, threads, seconds, n / seconds))
  }
}

# Time of evaluate_word_vectors() on the full analogy set (restrict_vocab 30,000) and the
# similarity sets, on 1 thread and on all cores, for a dim-100 word-vector model of about
# 100,000 words trained on the shared corpus (one epoch: the speed of the evaluation does not
# depend on how good the vectors are).
#
#   Rscript bench/wordeval/run.R [model.bin]
#
# Without an argument the model is trained first (a few minutes) and kept in
# build/bench-wordeval.bin for later runs. Needs the package installed (make install) and the
# data in ../shared/data (or DATA_DIR).
.libPaths(c("build/Rlib", .libPaths()))
library(velmorar)
args <- commandArgs(trailingOnly = TRUE)
data <- normalizePath(Sys.getenv("DATA_DIR", file.path("..", "shared", "data")))
path <- if (length(args)) args[1] else "build/bench-wordeval.bin"
if (file.exists(path)) {
  model <- load_model(path)
} else {
  corpus <- file.path(tempdir(), "corpus.txt")
  status <- system(paste("xz -dc", shQuote(file.path(data, "corpus.txt.xz")), ">", shQuote(corpus)))
  if (status != 0) stop("could not unpack the corpus")
  model <- train_word_vectors(file = corpus, dim = 100, epoch = 1, min_count = 4,
                              thread = 4, verbose = 1, seed = 1)
  save_model(model, path)
  unlink(corpus)
}
cat(sprintf("model: %d words, dim %d\n", length(vocabulary(model)), model$parameters$dim))
sims <- list.files(file.path(data, "eval", "word-sim"), full.names = TRUE)
sims <- sims[grepl("WS-353-ALL|RW-STANFORD|SIMLEX", sims)]
time <- function(thread, ...) {
  elapsed <- system.time(result <- evaluate_word_vectors(model, thread = thread, ...))[["elapsed"]]
  list(seconds = elapsed, result = result)
}
for (thread in unique(c(1L, parallel::detectCores()))) {
  a <- time(thread, analogies = velmorar_example("analogies"), restrict_vocab = 30000)
  s <- time(thread, similarity = as.list(sims))
  cat(sprintf("%2d threads: analogies %.2f s (%d of %d questions covered, accuracy %.3f); similarity %.2f s\n",
              thread, a$seconds, a$result$analogy_total$covered,
              a$result$analogy_total$questions, a$result$analogy_total$accuracy, s$seconds))
}
print(s$result)

# Word-vector quality against the number of hash buckets of the character n-grams, on two
# slices of the shared corpus: Jane Austen's novels (0.9 M tokens) and every fifth line of the
# whole corpus (6 M tokens). Each model is skip-gram, dim 100, 5 epochs, the other arguments
# the engine's defaults; quality is measured two ways:
#   - analogies: the share of the questions of questions-words.txt whose four words are all
#     among the model's 30,000 most frequent words that are answered right, the answer searched
#     among those 30,000 words (the three question words excluded), on unit-length vectors;
#   - rare words: the Spearman correlation of the cosine similarity of every pair of the RW set
#     (all 2034 pairs: words outside the vocabulary get their vector from their n-grams) with
#     the human scores.
# Both are in points (percent and 100 x Spearman). Figures are printed and, with a third
# argument, written to that file as a Markdown table.
#
#   make install && R_LIBS=build/Rlib Rscript bench/wordvectors/buckets.R \
#     [data dir] [scratch dir] [figures file]
#
# The data dir holds austen.txt, corpus.txt.xz and eval/; the scratch dir gets the unpacked
# slices. VELMORAR_BENCH_BUCKETS (comma-separated) and VELMORAR_BENCH_SEEDS override the
# bucket counts and the seeds; VELMORAR_BENCH_THREADS the training threads (4);
# VELMORAR_BENCH_SLICES the slices ("austen,corpus_fifth"; "corpus" is the whole corpus,
# 31 M tokens, about five times as long to train).
suppressMessages(library(velmorar))
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                   value = TRUE))), "..", ".."))
data_dir <- if (length(args) >= 1) args[1] else file.path(root, "..", "shared", "data")
scratch <- if (length(args) >= 2) args[2] else file.path(root, "build", "benchdata")
figures_file <- if (length(args) >= 3) args[3] else NULL
dir.create(scratch, showWarnings = FALSE, recursive = TRUE)
setting <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) as.numeric(strsplit(value, ",")[[1]]) else default
}
buckets <- setting("VELMORAR_BENCH_BUCKETS", c(2e6, 1e6, 5e5, 2e5, 1e5, 5e4))
seeds <- setting("VELMORAR_BENCH_SEEDS", c(1, 2))
threads <- setting("VELMORAR_BENCH_THREADS", 4)

slices <- list(austen = file.path(data_dir, "austen.txt"),
               corpus_fifth = file.path(scratch, "corpus-fifth.txt"),
               corpus = file.path(scratch, "corpus.txt"))
chosen <- Sys.getenv("VELMORAR_BENCH_SLICES", "austen,corpus_fifth")
slices <- slices[strsplit(chosen, ",")[[1]]]
if (!is.null(slices$corpus_fifth) && !file.exists(slices$corpus_fifth) ||
    !is.null(slices$corpus) && !file.exists(slices$corpus)) {
  con <- xzfile(file.path(data_dir, "corpus.txt.xz"), open = "rb")
  lines <- readLines(con, encoding = "UTF-8")
  close(con)
  writeLines(lines[seq(5L, length(lines), by = 5L)], file.path(scratch, "corpus-fifth.txt"),
             useBytes = TRUE)
  writeLines(lines, file.path(scratch, "corpus.txt"), useBytes = TRUE)
  rm(lines)
}

# Analogy questions: four lower-case words per line, sections start with ":".
questions <- local({
  lines <- readLines(file.path(data_dir, "eval", "questions-words.txt"))
  lines <- lines[!startsWith(lines, ":")]
  words <- do.call(rbind, strsplit(tolower(lines), " ", fixed = TRUE))
  words
})
rare <- utils::read.delim(file.path(data_dir, "eval", "word-sim", "EN-RW-STANFORD.txt"),
                          header = FALSE, quote = "", stringsAsFactors = FALSE,
                          col.names = c("a", "b", "score"))

unit_rows <- function(m) {
  norms <- sqrt(rowSums(m * m))
  norms[norms == 0] <- 1
  m / norms
}

analogy_score <- function(model) {
  words <- setdiff(vocabulary(model), "</s>")
  top <- utils::head(words, 30000L)
  m <- unit_rows(as.matrix(model)[top, , drop = FALSE])
  at <- matrix(match(questions, top), ncol = 4L)
  covered <- stats::complete.cases(at)
  at <- at[covered, , drop = FALSE]
  right <- 0
  for (from in seq(1L, nrow(at), by = 1000L)) {
    rows <- from:min(nrow(at), from + 999L)
    q <- m[at[rows, 2], , drop = FALSE] - m[at[rows, 1], , drop = FALSE] +
      m[at[rows, 3], , drop = FALSE]
    sims <- q %*% t(m)
    for (j in 1:3) sims[cbind(seq_along(rows), at[rows, j])] <- -Inf
    right <- right + sum(max.col(sims, ties.method = "first") == at[rows, 4])
  }
  c(analogies = 100 * right / nrow(at), covered = nrow(at))
}

rare_score <- function(model) {
  a <- unit_rows(word_vectors(model, rare$a))
  b <- unit_rows(word_vectors(model, rare$b))
  100 * stats::cor(rowSums(a * b), rare$score, method = "spearman")
}

lines_out <- c("| slice | words | bucket | seed | analogies % | covered | RW x100 | model MB | seconds |",
               "|---|---|---|---|---|---|---|---|---|")
report <- function(row) {
  line <- paste0("| ", paste(row, collapse = " | "), " |")
  cat(line, "\n", sep = "")
  lines_out <<- c(lines_out, line)
}
cat(lines_out, sep = "\n")
cat("\n")
for (slice in names(slices)) {
  for (bucket in buckets) {
    for (seed in seeds) {
      started <- Sys.time()
      model <- train_word_vectors(file = slices[[slice]], dim = 100, epoch = 5, bucket = bucket,
                                  thread = threads, seed = seed, verbose = 0)
      seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
      analogy <- analogy_score(model)
      report(c(slice, model$parameters$n_words, format(bucket, scientific = FALSE), seed,
               sprintf("%.2f", analogy[["analogies"]]), analogy[["covered"]],
               sprintf("%.2f", rare_score(model)), sprintf("%.0f", model$size / 1e6),
               sprintf("%.0f", seconds)))
      rm(model)
      gc()
    }
  }
}
if (!is.null(figures_file)) writeLines(lines_out, figures_file)

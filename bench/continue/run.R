# Continued training and validation during training, run by hand (not part of CI):
#   Rscript bench/continue/run.R [data dir] [threads]
# with the package installed (make install puts it in build/Rlib; R_LIBS=build/Rlib).
#
# 1. The cost of validation: a classifier trained on sotu_party with and without its test set
#    scored at one point per epoch, three runs each, taken in turns (the machine's load then
#    falls on both alike), median wall time.
# 2. A classifier of about 100 MB (dim 50, 450000 buckets) trained on 10/11 of sotu_party's
#    training part, then continued on the remaining 1/11 (10 % more data), against one trained
#    afresh on all of it: wall time and test precision of both.
suppressMessages(library(velmorar))
args <- commandArgs(trailingOnly = TRUE)
data <- if (length(args) >= 1) args[1] else file.path("..", "shared", "data")
threads <- if (length(args) >= 2) as.integer(args[2]) else 8L
work <- tempfile("velmora-continue-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))
unpack <- function(name) {
  out <- file.path(work, name)
  system2("xz", c("-dc", shQuote(file.path(data, "classify", paste0(name, ".xz")))),
          stdout = out)
  read_labelled_text(out)
}
train <- unpack("sotu_party.train.txt")
test <- unpack("sotu_party.test.txt")
precision <- function(model) evaluate_model(model, test$text, test$label)$precision
timed <- function(expr) {
  start <- Sys.time()
  value <- force(expr)
  list(value = value, seconds = as.numeric(difftime(Sys.time(), start, units = "secs")))
}
cat(sprintf("sotu_party: %d training texts, %d test texts; %d threads\n\n", nrow(train),
            nrow(test), threads))

# 1. Validation at one point per epoch.
settings <- list(dim = 100, epoch = 10, lr = 0.5, word_ngrams = 2, bucket = 2000000,
                 thread = threads, verbose = 0)
run <- function(validation) {
  do.call(train_classifier, c(list(train$text, train$label, seed = 1), settings,
                              if (validation) list(validation = test)))
}
runs <- list(`FALSE` = list(), `TRUE` = list())
for (round in 1:3) {
  for (validation in c(FALSE, TRUE)) {
    key <- as.character(validation)
    runs[[key]][[round]] <- timed(run(validation))
  }
}
rows <- lapply(c(FALSE, TRUE), function(validation) {
  these <- runs[[as.character(validation)]]
  data.frame(validation = validation,
             median_seconds = median(vapply(these, `[[`, 0, "seconds")),
             precision = precision(these[[1]]$value),
             points = sum(!is.na(these[[1]]$value$training$history$validation_loss)))
})
cat("Validation during training (dim 100, 10 epochs, word bigrams, 2M buckets):\n")
print(do.call(rbind, rows), row.names = FALSE)

# 2. Continuing a 100 MB classifier on 10 % more data.
big <- list(dim = 50, lr = 0.5, word_ngrams = 2, bucket = 450000, thread = threads,
            verbose = 0, seed = 1)
n <- nrow(train)
first <- seq_len(round(n * 10 / 11))
initial <- timed(do.call(train_classifier, c(list(train$text[first], train$label[first],
                                                  epoch = 10), big)))
continued <- timed(do.call(update, c(list(initial$value, train$text[-first],
                                          train$label[-first], epoch = 10), big)))
afresh <- timed(do.call(train_classifier, c(list(train$text, train$label, epoch = 10), big)))
cat(sprintf("\nA classifier of %.0f MB on %d texts, then %d texts more:\n",
            initial$value$size / 1e6, length(first), n - length(first)))
print(data.frame(
  model = c("initial", "continued on the 10 % more", "afresh on all"),
  seconds = c(initial$seconds, continued$seconds, afresh$seconds),
  test_precision = c(precision(initial$value), precision(continued$value),
                     precision(afresh$value))), row.names = FALSE)

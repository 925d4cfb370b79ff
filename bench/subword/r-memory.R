# The memory of a word-vector model trained from R, and of its saveRDS() file: trains skip-gram
# vectors with the default character n-grams on a text file, then prints the model's own
# figures (bytes in memory, bytes of its model file), the size of saveRDS() of it, and the
# process's resident memory before training, after it and at its peak (Linux /proc).
#
# Usage: Rscript bench/subword/r-memory.R CORPUS [THREADS] [EPOCH] [BUCKET]
# BUCKET defaults to the engine's 2,000,000 (R's own default for word vectors is 100,000), the
# table whose unused rows the compact form leaves out.
# (run with R_LIBS pointing at an installed velmorar, e.g. build/Rlib after `make install`)
args <- commandArgs(trailingOnly = TRUE)
corpus <- args[1]
threads <- if (length(args) >= 2) as.integer(args[2]) else 4L
epoch <- if (length(args) >= 3) as.integer(args[3]) else 1L
bucket <- if (length(args) >= 4) as.integer(args[4]) else 2000000L
suppressMessages(library(velmorar))

status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
mb <- function(bytes) bytes / 1e6

before <- status_mb("VmRSS")
started <- proc.time()
model <- train_word_vectors(file = corpus, thread = threads, epoch = epoch, bucket = bucket,
                            verbose = 0)
trained <- proc.time() - started
invisible(gc())
after <- status_mb("VmRSS")
rds <- tempfile(fileext = ".rds")
saveRDS(model, rds)
restored <- readRDS(rds)
same <- identical(word_vectors(restored, c("the", "house", "qqqzzzx")),
                  word_vectors(model, c("the", "house", "qqqzzzx")))
cat(sprintf("corpus %s: %d words, %d threads, %d epoch(s), %.0f s\n", basename(corpus),
            summary(model)$n_words, threads, epoch, trained[["elapsed"]]))
cat(sprintf("model in memory (engine's count): %.1f MB\n", mb(model$memory)))
cat(sprintf("model file:                       %.1f MB\n", mb(model$size)))
cat(sprintf("saveRDS() file:                   %.1f MB (restored vectors identical: %s)\n",
            mb(file.size(rds)), same))
cat(sprintf("process resident: %.0f MB before training, %.0f MB after (%.0f MB for the model), ",
            before, after, after - before))
cat(sprintf("peak %.0f MB\n", status_mb("VmHWM")))
print(model)
unlink(rds)

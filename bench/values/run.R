# Models as R values, measured: predict() over 400,000 short texts on one thread, on all cores
# and on a local PSOCK cluster of 4 one-thread workers (the model sent in the call, and held by
# the workers from an earlier call), and type = "prob" on one thread and on all cores; the
# engine's own scoring stage at the same thread counts (bench/micro/batch_bench.cpp, when the
# benchmark build exists); the serialized size, saveRDS() and readRDS() times and the memory
# of a ~100 MB and a ~800 MB model; the time to ship the 100 MB model to 4 workers.
#
#   make install && R_LIBS=build/Rlib Rscript bench/values/run.R [data dir] [figures file]
#
# The data dir holds the shared classification sets (*.train.txt.xz); figures are printed and,
# with a second argument, written to that file too.
suppressMessages(library(velmorar))
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                   value = TRUE))), "..", ".."))
data_dir <- if (length(args) >= 1) args[1] else file.path(root, "..", "shared", "data", "classify")
figures_file <- if (length(args) >= 2) args[2] else NULL
cores <- parallel::detectCores()
work <- tempfile("velmorar-bench-values-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))

lines_out <- character()
report <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  lines_out <<- c(lines_out, line)
}
elapsed <- function(expr) {
  gc()
  unname(system.time(expr)["elapsed"])
}
# The fastest of `times` runs.
best <- function(expr, times = 3) {
  e <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(i) elapsed(eval(e, env)), 0))
}
rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}
mb <- function(bytes) bytes / 1e6

read_set <- function(name) {
  con <- xzfile(file.path(data_dir, paste0(name, ".train.txt.xz")))
  on.exit(close(con))
  readLines(con)
}

# 400,000 short texts: every training line of every set, labels dropped, cut into pieces of
# at most 12 tokens.
all_lines <- unlist(lapply(sub("\\.train\\.txt\\.xz$", "",
                               list.files(data_dir, pattern = "\\.train\\.txt\\.xz$")), read_set))
tokens <- strsplit(gsub("__label__[^ ]+ ?", "", all_lines), " +")
pieces <- unlist(lapply(tokens, function(t) {
  t <- t[nzchar(t)]
  if (length(t) == 0L) return(character())
  vapply(split(t, ceiling(seq_along(t) / 12)), paste, "", collapse = " ")
}), use.names = FALSE)
texts <- rep_len(pieces, 400000)
report("machine: %d cores; texts: %d, %.1f words on average", cores, length(texts),
       mean(lengths(strsplit(texts, " ", fixed = TRUE))))

# A classifier of a few megabytes.
section <- read_set("debian_section")
train_file <- file.path(work, "section.txt")
writeLines(section, train_file)
model <- train_classifier(file = train_file, dim = 20, epoch = 5, thread = cores, verbose = 0)
report("classifier: %d labels, %d words, dim 20, %.1f MB", model$parameters$nlabels,
       model$parameters$n_words, mb(model$size))

# predict() end to end (R's preparation of the texts, the engine, the factor).
one <- best(predict(model, texts, thread = 1))
all <- best(predict(model, texts, thread = cores))
prob_one <- best(predict(model, texts, type = "prob", thread = 1))
prob_all <- best(predict(model, texts, type = "prob", thread = cores))
cl <- parallel::makePSOCKcluster(4)
invisible(parallel::clusterEvalQ(cl, library(velmorar)))
# A first call sends the model to every worker; workers keep it, so later calls send only texts.
# Each first call follows a call with another model, which the workers then hold instead.
other <- train_classifier(file = train_file, dim = 5, epoch = 1, thread = cores, verbose = 0)
first <- min(vapply(1:3, function(i) {
  invisible(predict(other, texts[1:4], cl = cl))
  elapsed(predict(model, texts, cl = cl))
}, 0))
clustered <- best(predict(model, texts, cl = cl))
stopifnot(identical(predict(model, texts, cl = cl), predict(model, texts, thread = 1)))
report("predict() end to end, 1 thread: %.0f texts/s", length(texts) / one)
report("predict() end to end, %d threads: %.0f texts/s (%.2f x 1 thread)", cores,
       length(texts) / all, one / all)
report("predict(type = \"prob\") end to end, 1 thread: %.0f texts/s; %d threads: %.0f texts/s",
       length(texts) / prob_one, cores, length(texts) / prob_all)
report("predict() end to end, PSOCK cluster of 4 one-thread workers, model sent in the call: %.0f texts/s (%.2f x 1 thread)",
       length(texts) / first, one / first)
report("predict() end to end, PSOCK cluster of 4 one-thread workers, model held: %.0f texts/s (%.2f x 1 thread; target 2.5)",
       length(texts) / clustered, one / clustered)

# The engine's scoring stage alone, through the C++ benchmark when it is built.
bench_bin <- file.path(root, "build-bench-values", "velmora_bench")
if (!file.exists(bench_bin)) {
  system2("cmake", c("-S", shQuote(root), "-B", shQuote(file.path(root, "build-bench-values")),
                     "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVELMORA_BENCH=ON"), stdout = FALSE)
  system2("cmake", c("--build", shQuote(file.path(root, "build-bench-values")), "-j4",
                     "--target", "velmora_bench"), stdout = FALSE)
}
if (file.exists(bench_bin)) {
  model_file <- save_model(model, file.path(work, "section"))
  texts_file <- file.path(work, "texts.txt")
  writeLines(texts, texts_file)
  out <- system2(bench_bin, c("--benchmark_filter=BM_PredictBatch",
                              "--benchmark_format=csv"), stdout = TRUE, stderr = FALSE,
                 env = c(paste0("VELMORA_BENCH_MODEL=", model_file),
                         paste0("VELMORA_BENCH_TEXTS=", texts_file)))
  csv <- read.csv(text = out[grep("^name|^\"BM_", out)], stringsAsFactors = FALSE)
  rate <- setNames(csv$items_per_second, sub(".*threads:([0-9]+).*", "\\1", csv$name))
  for (t in names(rate)) {
    report("engine scoring stage, %s thread%s: %.0f texts/s (%.2f x 1 thread; target %.1f)", t,
           if (t == "1") "" else "s", rate[[t]], rate[[t]] / rate[["1"]],
           0.7 * min(as.numeric(t), 8))
  }
} else {
  report("engine scoring stage: benchmark build not available")
}

# Serialization of large models: about 100 MB and 800 MB of weights.
serialization <- function(label, dim, bucket) {
  rss0 <- rss_mb()
  big <- train_classifier(file = train_file, dim = dim, bucket = bucket, word_ngrams = 2,
                          epoch = 1, thread = cores, verbose = 0)
  rss1 <- rss_mb()
  report("%s model: %.1f MB; process memory %.0f MB before training, %.0f MB with the model",
         label, mb(big$size), rss0, rss1)
  rds <- file.path(work, "big.rds")
  for (compress in c(FALSE, TRUE)) {
    save_time <- elapsed(saveRDS(big, rds, compress = compress))
    size <- file.size(rds)
    read_time <- elapsed(restored <- readRDS(rds))
    stopifnot(identical(predict(restored, texts[1:1000]), predict(big, texts[1:1000])))
    report("%s model, saveRDS(compress = %s): %.1f MB file, saveRDS %.2f s, readRDS %.2f s",
           label, compress, mb(size), save_time, read_time)
    rm(restored)
  }
  rss2 <- rss_mb()
  s_time <- elapsed(bytes <- serialize(big, NULL))
  u_time <- elapsed(restored <- unserialize(bytes))
  report("%s model, serialize(): %.1f MB in %.2f s, unserialize() %.2f s; memory after %.0f MB",
         label, mb(length(bytes)), s_time, u_time, rss2)
  rm(bytes, restored)
  invisible(big)
}
big100 <- serialization("100 MB", 50, 480000)
t_ship <- min(vapply(1:3, function(i) {
  invisible(predict(model, texts[1:4], cl = cl))
  elapsed(predict(big100, texts[1:4], cl = cl))
}, 0))
t_held <- best(predict(big100, texts[1:4], cl = cl))
report("100 MB model shipped to 4 PSOCK workers (serialized once, sent, restored on each) and 4 texts scored: %.2f s; the same call once they hold it: %.3f s",
       t_ship, t_held)
parallel::stopCluster(cl)
rm(big100)
invisible(serialization("800 MB", 100, 2000000))

if (!is.null(figures_file)) writeLines(lines_out, figures_file)

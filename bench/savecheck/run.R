# What reading a model back before it replaces a file costs a save: the time of save_model()
# and the peak memory of a process that loads a model and saves it, against one that only
# loads it, for a classifier of about 100 MB and one of about 1 GB.
#
# Usage: Rscript bench/savecheck/run.R [library]   (the library holding the velmorar to
# measure; build/Rlib by default). Run it once with a library built before the change and once
# after, and compare.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else "build/Rlib"
.libPaths(c(lib, .libPaths()))
library(velmorar)

# Figures on 15 shared cores (before -> after): peak memory 168 -> 171 MB for the 100 MB model,
# 1026 -> 1030 MB for the 1 GB one. save_model() itself varied from 0.7 to 15 s for the 1 GB
# model between runs of either version, with the disk shared by other jobs; the check alone,
# timed in C++ on the file just written (checkModelFile), took 0.09 to 0.13 s per gigabyte.

dir <- file.path(tempdir(), "savecheck")
dir.create(dir, showWarnings = FALSE)
texts <- rep(c("the ball hit the goal", "bread and soup for lunch"), 50)
labels <- rep(c("sport", "food"), 50)

# One process per measurement, so that the peak is its own: `what` is "load" or "save".
measure <- function(model_path, what) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "library(velmorar)",
    sprintf("m <- load_model(%s)", deparse(model_path)),
    if (what == "save") c(
      sprintf("out <- %s", deparse(file.path(dir, "out.bin"))),
      "save_model(m, out)",
      "times <- replicate(3, system.time(save_model(m, out))[['elapsed']])",
      "cat(sprintf('%.3f\\n', median(times)))"
    )
  ), script)
  timing <- tempfile()
  output <- system2("/usr/bin/time", c("-f", "%M", "-o", timing, "Rscript", script),
                    stdout = TRUE)
  list(seconds = if (what == "save") as.numeric(output[length(output)]) else NA,
       peak_mb = as.numeric(readLines(timing)[1]) / 1024)
}

for (bucket in c(250000, 2500000)) {
  path <- file.path(dir, sprintf("model-%d.bin", bucket))
  model <- train_classifier(texts, labels, dim = 100, bucket = bucket, word_ngrams = 2,
                            epoch = 1, thread = 4, verbose = 0)
  save_model(model, path)
  rm(model)
  gc()
  size <- file.size(path) / 1e6
  load <- measure(path, "load")
  save <- measure(path, "save")
  cat(sprintf("model %7.0f MB: save_model() %.3f s (median of 3), peak %6.0f MB loading and saving, %6.0f MB loading only (+%.0f MB)\n",
              size, save$seconds, save$peak_mb, load$peak_mb, save$peak_mb - load$peak_mb))
}
unlink(dir, recursive = TRUE)

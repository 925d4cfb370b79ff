# read_labelled_text() against readLines() of the same file: the fastest of 10 runs of each on
# the training part of debian_section (47,876 short lines, one label each), of debian_debtags
# (several labels per line) and on the package's sotu sample (3000 long lines). The ratio must
# stay within 3; the script exits with status 1 when it is not, for the first file.
#
#   make install && R_LIBS=build/Rlib Rscript bench/read/labelled.R [classify data dir]
suppressMessages(library(velmorar))
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                   value = TRUE))), "..", ".."))
data_dir <- if (length(args) >= 1) args[1] else file.path(root, "..", "shared", "data", "classify")
work <- tempfile("velmorar-bench-read-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))
unpack <- function(name) {
  path <- file.path(work, name)
  con <- xzfile(file.path(data_dir, paste0(name, ".xz")), open = "rb")
  writeLines(readLines(con, encoding = "UTF-8"), path, useBytes = TRUE)
  close(con)
  path
}
fastest <- function(f, path, times = 10) {
  min(vapply(seq_len(times), function(i) system.time(f(path))[["elapsed"]], 0))
}
files <- c(unpack("debian_section.train.txt"), unpack("debian_debtags.train.txt"),
           velmorar_example("sotu_train"))
ratios <- numeric()
for (path in files) {
  plain <- fastest(function(p) readLines(p, encoding = "UTF-8", warn = FALSE), path)
  labelled <- fastest(read_labelled_text, path)
  ratios <- c(ratios, labelled / plain)
  cat(sprintf("%-28s %6d lines  readLines %.3f s  read_labelled_text %.3f s  ratio %.1f\n",
              basename(path), length(readLines(path)), plain, labelled, labelled / plain))
}
if (ratios[1] > 3) quit(status = 1)

# Inputs that used to hang, load silently damaged models or fail later with unclear errors.

robust_dir <- file.path(tempdir(), "velmorar-robustness")
dir.create(robust_dir, showWarnings = FALSE)
robust_file <- function(name, lines) {
  path <- file.path(robust_dir, name)
  writeLines(lines, path, useBytes = TRUE)
  path
}
robust_train <- robust_file("train.txt", rep(c(
  "__label__sport ball goal team match",
  "__label__food bread apple soup cheese"
), 20))
robust_args <- list(file = robust_train, dim = 4, epoch = 1, bucket = 0, thread = 1,
                    verbose = 0)

test_that("FIFOs are refused before they are opened, which would wait for a writer", {
  skip_on_os("windows")
  fifo <- file.path(robust_dir, "fifo")
  unlink(fifo)
  skip_if(system2("mkfifo", fifo) != 0, "no mkfifo")
  on.exit(unlink(fifo))
  expect_error(load_model(fifo), "is a FIFO (named pipe), not a regular file", fixed = TRUE)
  model <- do.call(train_classifier, robust_args)
  expect_error(evaluate_model(model, file = fifo), "is a FIFO", fixed = TRUE)
  expect_error(do.call(train_classifier, modifyList(robust_args, list(file = fifo))),
               "is a FIFO", fixed = TRUE)
  expect_error(read_word_vectors(fifo), "is a FIFO", fixed = TRUE)
  expect_error(do.call(train_classifier,
                       modifyList(robust_args, list(pretrained_vectors = fifo))),
               "is a FIFO", fixed = TRUE)
})

test_that("a device is refused as training data instead of being read for ever", {
  skip_if_not(file.exists("/dev/zero"))
  expect_error(do.call(train_classifier, modifyList(robust_args, list(file = "/dev/zero"))),
               "/dev/zero is a character device, not a regular file", fixed = TRUE)
})

test_that("bare and non-UTF-8 labels in a training file are refused naming the line", {
  bare <- robust_file("bare.txt", c("__label__a x y", "__label__ x y"))
  latin1 <- robust_file("latin1.txt", c("__label__a x", "z", "__label__caf\xe9 x"))
  expect_error(do.call(train_classifier, modifyList(robust_args, list(file = bare))),
               paste0(bare, ", line 2: the label prefix __label__ stands alone"), fixed = TRUE)
  expect_error(do.call(train_classifier, modifyList(robust_args, list(file = latin1))),
               paste0(latin1, ", line 3: a label is not valid UTF-8 text"), fixed = TRUE)
})

test_that("load errors name the file and say what to do", {
  model <- do.call(train_classifier, robust_args)
  path <- file.path(robust_dir, "m.bin")
  save_model(model, path)
  bytes <- readBin(path, "raw", file.size(path))
  # The loss code: after magic, version and six 32-bit fields of the arguments.
  damaged <- file.path(robust_dir, "damaged.bin")
  bytes[8 + 4 * 6 + seq_len(4)] <- as.raw(c(9, 0, 0, 0))
  writeBin(bytes, damaged)
  err <- tryCatch(load_model(damaged), error = conditionMessage)
  expect_match(err, "Unknown loss", fixed = TRUE)
  expect_match(err, paste(normalizePath(damaged), "could not be loaded"), fixed = TRUE)
  expect_match(err, "train or save the model again", fixed = TRUE)
})

test_that("saving onto a symbolic link writes the file it leads to and keeps the link", {
  skip_on_os("windows")
  model <- do.call(train_classifier, robust_args)
  target <- file.path(robust_dir, "linked-target.bin")
  link <- file.path(robust_dir, "linked.bin")
  unlink(c(target, link))
  writeLines("old model", target)
  skip_if_not(file.symlink(basename(target), link), "no symbolic links")
  on.exit(unlink(c(target, link)))
  save_model(model, link)
  expect_identical(Sys.readlink(link), basename(target))
  expect_identical(labels(load_model(target)), labels(model))
  expect_length(list.files(robust_dir, pattern = "^linked.*tmp"), 0L)
})

# Runs `setup`, then `call` with SIGINT sent from another process `delay` seconds into it, in a
# fresh Rscript; returns "interrupted" or "finished" and the seconds the call took.
interrupt_outcome <- function(setup, call, delay = 0.5) {
  dir <- tempfile("velmorar-interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "interrupt.R")
  writeLines(c(
    "suppressMessages(library(velmorar))",
    setup,
    sprintf("system(sprintf('(sleep %s; kill -INT %%d) &', Sys.getpid()))", delay),
    "start <- Sys.time()",
    sprintf("r <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')", call),
    "cat(r, as.numeric(Sys.time() - start, units = 'secs'), '\\n')"
  ), script)
  output <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                    stderr = TRUE, timeout = 300,
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  fields <- strsplit(trimws(output[length(output)]), " ")[[1]]
  list(outcome = fields[1], seconds = as.numeric(fields[2]))
}

test_that("an interrupt from another process stops long calls", {
  skip_if_not(.Platform$OS.type == "unix")
  # Millions of texts take seconds; a call that never polls finishes and loses the interrupt.
  embeddings <- interrupt_outcome(c(
    "path <- tempfile(fileext = '.vec')",
    "writeLines(c('king 1 0 0', 'queen 0.8 0.6 0', 'man 0 1 0'), path)",
    "handle <- velmorar:::model_handle(read_word_vectors(path))",
    "texts <- rep('king queen man king queen man king queen man', 5e6)"
  ), "handle$get_sentence_embeddings(texts)")
  expect_identical(embeddings$outcome, "interrupted")
  # The R side of training prepares its texts in pieces, polling between them: without, it
  # runs on for seconds past the signal (the bound is generous: the call stops within
  # milliseconds of it).
  training <- interrupt_outcome(c(
    "words <- c('we', 'must', 'cut', 'taxes', 'now', 'and', 'the', 'union', 'shall', 'stand')",
    "texts <- rep(paste(rep(words, 15), collapse = ' '), 4e5)",
    "labels <- rep(c('a', 'b'), 2e5)"
  ), "train_classifier(texts, labels, epoch = 50, thread = 1, verbose = 0)", delay = 1.5)
  expect_identical(training$outcome, "interrupted")
  expect_lt(training$seconds, 4)
})

test_that("a temporary folder that takes no more leaves no partial files and no own file names", {
  skip_if_not(.Platform$OS.type == "unix")
  skip_if(Sys.which("bash") == "", "no bash")
  # A file size limit (with the signal it raises ignored) makes every write past 64 KB fail
  # as a full disk does, in a process of its own with a temporary folder of its own.
  tmp <- tempfile("velmorar-full-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE))
  script <- file.path(tmp, "full.R")
  # Vectors whose text file (written for `pretrained_vectors`) cannot fit.
  vectors <- file.path(robust_dir, "many.vec")
  writeLines(c("3000 4", sprintf("w%d 0.125 0.25 0.5 0.75", 1:3000)), vectors)
  writeLines(c(
    "suppressMessages(library(velmorar))",
    "try_train <- function(...) {",
    "  message <- tryCatch({ train_classifier(..., thread = 1, verbose = 0); 'trained' },",
    "                      error = conditionMessage)",
    "  cat(message, '|', list.files(tempdir()), '\\n')",
    "}",
    "long <- rep(paste(rep('word', 50), collapse = ' '), 2000)",
    "try_train(long, rep(c('a', 'b'), 1000))",
    "try_train(rep('a b c', 100), rep(c('a', 'b'), 50), word_ngrams = 2)",
    sprintf("vectors <- read_word_vectors('%s')", vectors),
    "try_train(rep('a b c', 100), rep(c('a', 'b'), 50), pretrained_vectors = vectors, dim = 4)",
    "try_train(rep('a b c', 100), rep(c('a', 'b'), 50), word_ngrams = 1)"
  ), script)
  command <- sprintf("trap '' XFSZ; ulimit -f 64; TMPDIR=%s R_LIBS=%s %s %s", shQuote(tmp),
                     shQuote(paste(.libPaths(), collapse = ":")),
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  output <- system2("bash", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE)
  output <- output[grepl("|", output, fixed = TRUE)]
  expect_length(output, 4L)
  # The data that did not fit: named by the argument, and its partial file gone.
  expect_match(output[1], "Could not write `texts` for the engine to R's temporary folder",
               fixed = TRUE)
  # The model that did not fit: named as the trained model, not by its temporary file.
  expect_match(output[2], "the trained model's temporary model file", fixed = TRUE)
  expect_match(output[3], "the vectors of `pretrained_vectors`", fixed = TRUE)
  # Every failure left the folder empty, and a training that fits still works after them.
  expect_identical(sub(".*[|] *", "", output), rep("", 4))
  expect_match(output[4], "^trained")
  expect_false(any(grepl("velmorar_(data|model|pretrained)_", output)))
})

test_that("errors name the user's arguments, not the package's temporary files", {
  texts <- rep(c("ball goal team", "bread apple soup"), 10)
  labels <- rep(c("sport", "food"), 10)
  err <- tryCatch(autotune_classifier(texts, labels, texts[1:2], c("new", "other"), duration = 1,
                                      dim = 4, thread = 1, verbose = 0),
                  error = conditionMessage)
  expect_match(err, "`valid_texts` holds no labelled lines", fixed = TRUE)
  expect_no_match(err, "velmorar_data_", fixed = TRUE)
})

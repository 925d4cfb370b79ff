# Models as R values: held in memory, serialized and restored (in this process and in another
# one), saved to files whole or not at all, and scored on several threads and cluster workers.

value_topics <- topic_corpus(300)
value_label <- value_topics$label
value_text <- value_topics$text
value_corpus <- vapply(0:299, function(i) {
  paste0("w", (i * 7 + (0:7) * (1 + i %% 3)) %% 20, collapse = " ")
}, "")

# One model of each kind the package makes: dense and quantized classifiers, word vectors
# (skip-gram, cbow), a model read from a file, a tuned one.
value_models <- local({
  dense <- train_classifier(value_text, value_label, dim = 8, epoch = 10, lr = 0.5,
                            word_ngrams = 2, bucket = 1000, thread = 1, verbose = 0)
  skipgram <- train_word_vectors(value_corpus, dim = 8, epoch = 2, min_count = 1,
                                 bucket = 300, minn = 2, maxn = 3, thread = 1, verbose = 0)
  path <- save_model(dense, tempfile("velmorar-value-"))
  loaded <- load_model(path)
  unlink(path)
  list(
    dense = dense,
    quantized = quantize_model(dense, dsub = 2, verbose = 0),
    skipgram = skipgram,
    cbow = train_word_vectors(value_corpus, type = "cbow", dim = 8, epoch = 2, min_count = 1,
                              bucket = 300, minn = 2, maxn = 3, thread = 1, verbose = 0),
    loaded = loaded,
    tuned = autotune_classifier(value_text[1:240], value_label[1:240], value_text[241:300],
                                value_label[241:300], duration = 1, dim = 6, thread = 1,
                                verbose = 0)
  )
})
value_probe <- c("ball goal team", "soup cheese", "cpu disk kernel", "w1 w3 w5", "nothing known")

# What a model answers, as plain R data, so that answers can be compared across processes.
answers <- function(model) {
  out <- list(
    print = capture.output(print(model)),
    summary = capture.output(print(summary(model))),
    vocabulary = vocabulary(model),
    words = word_vectors(model, c("ball", "w1", "unseen")),
    sentences = sentence_vectors(model, value_probe),
    neighbours = nearest_neighbors(model, c("ball", "w3"), k = 3)
  )
  if (model$kind == "supervised") {
    out$labels <- labels(model)
    out$predicted <- predict(model, value_probe, type = "prob")
  }
  out
}

test_that("models round-trip through every serialization, in this process", {
  trips <- list(
    rds = function(m) {
      path <- tempfile(fileext = ".rds")
      on.exit(unlink(path))
      saveRDS(m, path)
      readRDS(path)
    },
    serialize = function(m) unserialize(serialize(m, NULL)),
    version2 = function(m) unserialize(serialize(m, NULL, version = 2)),
    ascii = function(m) unserialize(serialize(m, NULL, ascii = TRUE)),
    save = function(m) {
      path <- tempfile(fileext = ".RData")
      on.exit(unlink(path))
      kept <- m
      save(kept, file = path)
      rm(kept)
      load(path)
      kept
    }
  )
  for (kind in c("skipgram", "cbow")) {
    # Only the n-gram rows the words use are written.
    expect_lt(length(serialize(value_models[[kind]], NULL)), value_models[[kind]]$size)
  }
  for (kind in names(value_models)) {
    model <- value_models[[kind]]
    expected <- answers(model)
    for (trip in names(trips)) {
      restored <- trips[[trip]](model)
      expect_identical(answers(restored), expected, label = paste(kind, trip))
      # Each restored model has an engine of its own: dropping the original changes nothing.
      expect_identical(answers(trips[[trip]](restored)), expected, label = paste(kind, trip))
    }
    # What is written is the model's bytes and a few facts about it, not the engine object;
    # word vectors write only the n-gram rows their words use.
    for (version in 2:3) {
      expect_lt(length(serialize(model, NULL, version = version)), model$size + 20000)
    }
  }
})

test_that("models round-trip through saveRDS into a new R process, without their files", {
  io <- tempfile("velmorar-child-", fileext = c(".rds", ".rds", ".R"))
  on.exit(unlink(io))
  saveRDS(value_models, io[1])
  writeLines(c(
    "suppressMessages(library(velmorar))",
    sprintf("models <- readRDS(%s)", deparse(io[1])),
    sprintf("answers <- %s", paste(deparse(answers), collapse = "\n")),
    sprintf("value_probe <- %s", paste(deparse(value_probe), collapse = "")),
    sprintf("saveRDS(lapply(models, answers), %s)", deparse(io[2]))
  ), io[3])
  output <- system2(file.path(R.home("bin"), "Rscript"), shQuote(io[3]), stdout = TRUE,
                    stderr = TRUE,
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_true(file.exists(io[2]), label = paste(output, collapse = "\n"))
  expect_identical(readRDS(io[2]), lapply(value_models, answers))
})

test_that("a model needs no file once made: deleted or replaced files change nothing", {
  dir <- tempfile("velmorar-files-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- save_model(value_models$dense, file.path(dir, "m"))
  model <- load_model(path)
  expected <- answers(model)
  unlink(path)
  expect_identical(answers(model), expected)
  save_model(value_models$skipgram, path)
  expect_identical(answers(model), expected)
  # The model class reads a model file's bytes from memory too.
  handle <- new(velmorar)
  handle$load_bytes(readBin(path, "raw", file.size(path)))
  expect_identical(handle$get_dictionary(), vocabulary(value_models$skipgram))
  expect_error(handle$load_bytes(as.raw(1:40)), "The model stream has wrong file format",
               fixed = TRUE)
  expect_identical(handle$get_dictionary(), vocabulary(value_models$skipgram))
  # Training without `output` leaves no file anywhere; with `output` the model is in memory too.
  kept <- train_classifier(value_text, value_label, output = file.path(dir, "t"), dim = 4,
                           thread = 1, verbose = 0)
  unlink(file.path(dir, c("t.bin", "t.vec")))
  expect_identical(predict(kept, value_probe, type = "prob"),
                   predict(kept, value_probe, type = "prob", thread = 2))
  expect_identical(list.files(dir), "m.bin")
})

test_that("a damaged or newer serialized model is refused with a clear error", {
  model <- value_models$dense
  bytes <- serialize(model, NULL)
  # The payload's header is found by its magic; its fields follow it.
  magic <- charToRaw("VLMRMODL")
  at <- which(vapply(seq_len(length(bytes) - 7L), function(i) {
    identical(bytes[i:(i + 7L)], magic)
  }, logical(1)))
  expect_length(at, 1)
  flip <- function(x, i) {
    x[i] <- xor(x[i], as.raw(0x10))
    x
  }
  model_bytes <- model$size
  cases <- list(
    list(flip(bytes, at + 24L + model_bytes %/% 2), "damaged: its checksum does not match"),
    list(flip(bytes, at + 24L + model_bytes - 1L), "damaged: its checksum does not match"),
    list(flip(bytes, at + 24L + 3L), "damaged: its checksum does not match"),
    list(flip(bytes, at + 12L), "damaged: its checksum does not match"),
    list(flip(bytes, at + 17L), "damaged: its header announces"),
    list(flip(bytes, at), "is not a velmorar model payload"),
    list(replace(bytes, at + 8L, as.raw(3)), "has payload version 3, newer than this version")
  )
  for (case in cases) {
    expect_error(unserialize(case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_error(unserialize(bytes[seq_len(length(bytes) - 100L)]))

  # Written as plain bytes (version 2), the payload is checked when the model is first used.
  plain <- serialize(model, NULL, version = 2)
  at2 <- which(vapply(seq_len(length(plain) - 7L), function(i) {
    identical(plain[i:(i + 7L)], magic)
  }, logical(1)))
  damaged <- unserialize(flip(plain, at2 + 24L + model_bytes %/% 3))
  expect_error(predict(damaged, "ball"), "damaged: its checksum does not match", fixed = TRUE)
  expect_error(labels(damaged), "damaged: its checksum does not match", fixed = TRUE)
  newer <- unserialize(replace(plain, at2 + 8L, as.raw(7)))
  expect_error(predict(newer, "ball"), "payload version 7, newer", fixed = TRUE)
  # The undamaged model is untouched by all this.
  expect_identical(predict(unserialize(plain), value_probe), predict(model, value_probe))
})

test_that("save_model() adds the model's extension to a bare name, as `output` does", {
  dir <- tempfile("velmorar-save-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  cases <- list(
    list(value_models$dense, "brown", "brown.bin"),
    list(value_models$quantized, "brown", "brown.vqz"),
    list(value_models$dense, "brown.model", "brown.model"),
    list(value_models$quantized, "q.bin", "q.bin")
  )
  for (case in cases) {
    written <- save_model(case[[1]], file.path(dir, case[[2]]))
    expect_identical(written, file.path(dir, case[[3]]))
    expect_identical(predict(load_model(written), value_probe, type = "prob"),
                     predict(case[[1]], value_probe, type = "prob"))
  }
  trained <- train_classifier(value_text, value_label, output = file.path(dir, "out"), dim = 4,
                              thread = 1, verbose = 0)
  expect_identical(save_model(trained, file.path(dir, "out")), trained$path)
  expect_setequal(list.files(dir), c("brown.bin", "brown.vqz", "brown.model", "q.bin",
                                     "out.bin", "out.vec"))
})

test_that("save_model() replaces a file whole: same file, hard links, a failed write", {
  dir <- tempfile("velmorar-atomic-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  src <- save_model(value_models$dense, file.path(dir, "src.bin"))
  before <- unname(tools::md5sum(src))
  # Saving a model over the file it was read from.
  save_model(load_model(src), src)
  expect_identical(unname(tools::md5sum(src)), before)
  # A hard link gets the new model; the other name keeps the old one.
  link <- file.path(dir, "hl.bin")
  skip_if_not(file.link(src, link), "hard links are not available here")
  save_model(value_models$quantized, link)
  expect_identical(unname(tools::md5sum(src)), before)
  expect_true(load_model(link)$quantized)
  expect_false(load_model(src)$quantized)

  # A save that cannot write every byte (here a file size limit of 8 blocks) fails and leaves
  # the old file as it was, with no temporary file beside it.
  big <- train_classifier(value_text, value_label, dim = 50, word_ngrams = 2, bucket = 20000,
                          thread = 1, verbose = 0)
  rds <- file.path(dir, "big.rds")
  saveRDS(big, rds)
  script <- file.path(dir, "save.R")
  writeLines(c(
    "suppressMessages(library(velmorar))",
    sprintf("r <- tryCatch(save_model(readRDS(%s), %s), error = conditionMessage)",
            deparse(rds), deparse(src)),
    "cat(r, sep = '\\n')"
  ), script)
  output <- system2("bash", c("-c", shQuote(paste(
    "trap '' XFSZ; ulimit -f 8; exec", shQuote(file.path(R.home("bin"), "Rscript")),
    shQuote(script)
  ))), stdout = TRUE, stderr = TRUE,
  env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_match(paste(output, collapse = "\n"), "could not be written completely", fixed = TRUE)
  expect_identical(unname(tools::md5sum(src)), before)
  expect_setequal(list.files(dir), c("src.bin", "hl.bin", "big.rds", "save.R"))
})

test_that("an interrupt during a save keeps the old files; one after it says the save finished", {
  skip_if_not(.Platform$OS.type == "unix")
  dir <- tempfile("velmorar-late-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "interrupt.R")
  # Each case raises SIGINT at a moment of one file's save (see the binding's test variable):
  # "opened" before anything is written, "renaming" after the save's last poll.
  writeLines(c(
    "suppressMessages(library(velmorar))",
    "texts <- rep(c('ball goal team', 'soup cheese bread', 'cpu disk kernel'), 100)",
    "labels <- rep(c('sport', 'food', 'tech'), 100)",
    "train <- function(out, dim) train_classifier(texts, labels, output = out, dim = dim,",
    "  word_ngrams = 2, bucket = 300, thread = 1, verbose = 0)",
    "m <- file.path(commandArgs(TRUE), 'm')",
    "old <- train(m, 3)",
    "sums <- function() unname(tools::md5sum(paste0(m, c('.bin', '.vec'))))",
    "before <- sums()",
    "outcome <- function(at, code) {",
    "  Sys.setenv(VELMORAR_TEST_INTERRUPT_AT = at)",
    "  on.exit(Sys.unsetenv('VELMORAR_TEST_INTERRUPT_AT'))",
    "  tryCatch({ code; 'returned' },",
    "    velmorar_interrupted_after_save = function(e) paste('saved:', conditionMessage(e),",
    "      paste(basename(e$files), collapse = ' ')),",
    "    interrupt = function(e) 'interrupted', error = function(e) conditionMessage(e))",
    "}",
    "cat(outcome('opened:m.bin', train(m, 5)), identical(sums(), before), '\\n')",
    "cat(outcome('renaming:m.vec', train(m, 5)), load_model(paste0(m, '.bin'))$parameters$dim,",
    "    '\\n')",
    "cat(outcome('opened:s.bin', save_model(old, file.path(dirname(m), 's.bin'))), '\\n')",
    "cat(outcome('renaming:s.bin', save_model(old, file.path(dirname(m), 's.bin'))),",
    "    load_model(file.path(dirname(m), 's.bin'))$parameters$dim, '\\n')",
    "cat(outcome('renaming:q.vqz', quantize_model(old, file.path(dirname(m), 'q'),",
    "    verbose = 0)), load_model(file.path(dirname(m), 'q.vqz'))$quantized, '\\n')",
    "# An interrupt that R raises after the call has returned, while the function finishes.",
    "handle <- velmorar:::model_handle(old)",
    "cat(outcome('', velmorar:::commit_files('late.bin', handle$save(paste0(m, '.bin')),",
    "    { tools::pskill(Sys.getpid(), tools::SIGINT); Sys.sleep(5) })), '\\n')",
    "cat(sort(list.files(dirname(m))), '\\n')"
  ), script)
  output <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(dir)),
                    stdout = TRUE, stderr = TRUE,
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  m <- file.path(dir, "m")
  done <- function(files) {
    paste0("Interrupted after the save had finished: ", files,
           " complete and in place; nothing was lost. ")
  }
  # R starts a line on the console when it raises an interrupt.
  expect_identical(output[nzchar(output)], c(
    "interrupted TRUE ",
    paste0("saved: ", done(sprintf("\"%s.bin\" and \"%s.vec\" are", m, m)), "m.bin m.vec 5 "),
    "interrupted ",
    paste0("saved: ", done(sprintf("\"%s\" is", file.path(dir, "s.bin"))), "s.bin 3 "),
    paste0("saved: ", done(sprintf("\"%s\" is", file.path(dir, "q.vqz"))), "q.vqz TRUE "),
    paste0("saved: ", done("\"late.bin\" is"), "late.bin "),
    "interrupt.R m.bin m.vec q.vqz s.bin "
  ))
})

# Enough texts for several blocks of work per thread.
many_texts <- rep(c(value_text, value_probe, "", "ball\nsoup", NA), 7)

test_that("scores do not depend on the number of threads", {
  classifier <- value_models$dense
  for (thread in c(2, 3, 8)) {
    for (k in list(1, 2, Inf)) {
      expect_identical(predict(classifier, many_texts, k = k, thread = thread),
                       predict(classifier, many_texts, k = k, thread = 1))
    }
    expect_identical(predict(classifier, many_texts, threshold = 0.4, thread = thread),
                     predict(classifier, many_texts, threshold = 0.4, thread = 1))
    for (model in value_models[c("dense", "quantized", "skipgram")]) {
      expect_identical(sentence_vectors(model, many_texts, thread = thread),
                       sentence_vectors(model, many_texts, thread = 1))
      words <- rep(c(vocabulary(model), "unseen", "ball"), 20)
      expect_identical(word_vectors(model, words, thread = thread),
                       word_vectors(model, words, thread = 1))
    }
  }
  # The batch methods answer as the model class's own one-text-at-a-time methods do.
  handle <- model_handle(classifier)
  lines <- paste0(value_probe, "\n")
  packed <- pack_items(value_probe, TRUE, "texts")
  found <- handle$predict_packed(packed$bytes, packed$ends, 2L, 0, 3L)
  one <- handle$predict(lines, 2L, 0)
  expect_identical(found$counts, lengths(one))
  expect_identical(found$labels, match(names(unlist(one)), strip_prefix(handle$get_labels())))
  expect_identical(found$probabilities, pmin(pmax(unname(unlist(one)) - 1e-5, 0), 1))
  expect_identical(handle$get_sentence_embeddings_packed(packed$bytes, packed$ends, 3L),
                   handle$get_sentence_embeddings(lines))
  words <- pack_items(c("ball", "zz"), FALSE, "words")
  expect_identical(handle$get_vectors_packed(words$bytes, words$ends, 2L),
                   unname(handle$get_vectors(c("ball", "zz"))))
  expect_error(predict(classifier, "ball", thread = 0),
               "`thread` must be a single whole number from 1 to 1024, not 0.", fixed = TRUE)
  expect_error(handle$predict_packed(packed$bytes, packed$ends, 1L, 0, 0L),
               "thread needs to be 1 or higher!", fixed = TRUE)
  # Ends that do not describe the bytes are refused, never read beyond them.
  for (ends in list(packed$ends + 1, rev(packed$ends), c(NaN, packed$ends[-1]))) {
    expect_error(handle$predict_packed(packed$bytes, ends, 1L, 0, 1L), "Not a packed batch")
  }
})

test_that("a cluster of two workers gives the results of one process", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  classifier <- value_models$dense
  expect_identical(predict(classifier, many_texts, k = 2, cl = cl),
                   predict(classifier, many_texts, k = 2, thread = 1))
  expect_identical(predict(classifier, many_texts, cl = cl, thread = 2),
                   predict(classifier, many_texts))
  expect_identical(predict(classifier, value_probe[1], cl = cl), predict(classifier, value_probe[1]))
  expect_identical(predict(classifier, character(), cl = cl), predict(classifier, character()))
  vectors <- value_models$skipgram
  expect_identical(sentence_vectors(vectors, many_texts, cl = cl),
                   sentence_vectors(vectors, many_texts))
  expect_identical(word_vectors(vectors, c("w1", "w2", "zz"), cl = cl),
                   word_vectors(vectors, c("w1", "w2", "zz")))
  # A restored model ships like any other.
  restored <- unserialize(serialize(value_models$quantized, NULL))
  expect_identical(predict(restored, many_texts, type = "prob", cl = cl),
                   predict(value_models$quantized, many_texts, type = "prob"))
  # Workers keep the last model they were sent and replace it when another one comes.
  expect_identical(predict(classifier, many_texts, cl = cl), predict(classifier, many_texts))
  expect_true(all(unlist(parallel::clusterCall(cl, worker_holds, model_token(classifier)))))
  expect_identical(predict(restored, many_texts, cl = cl), predict(restored, many_texts))
  broken <- replace(many_texts, length(many_texts), rawToChar(as.raw(0xff)))
  expect_error(predict(classifier, broken, cl = cl),
               sprintf("element %d does not", length(many_texts)), fixed = TRUE)

  expect_error(predict(classifier, "ball", cl = list(1, 2)),
               "`cl` must be a cluster from parallel::makeCluster(), not a list of length 2.",
               fixed = TRUE)
  # Workers that cannot load the package are found before any work is sent.
  parallel::clusterCall(cl, function() .libPaths(character()))
  parallel::clusterCall(cl, function() if ("velmorar" %in% loadedNamespaces()) {
    unloadNamespace("velmorar")
  })
  expect_error(predict(classifier, "ball", cl = cl),
               "The workers of `cl` cannot load velmorar (workers 1, 2).", fixed = TRUE)
  # An answer left over from an interrupted call is noticed, not taken for this call's.
  parallel:::sendCall(cl[[2]], function() 42, list())
  expect_error(predict(classifier, "ball", cl = cl), "the cluster is out of step", fixed = TRUE)
})

test_that("cluster parts cover the texts in order, in sizes that differ by at most one", {
  cases <- list(
    list(from = 1, to = 10, workers = 3, ranges = list(c(1, 3), c(4, 6), c(7, 10))),
    list(from = 5, to = 8, workers = 2, ranges = list(c(5, 6), c(7, 8))),
    list(from = 3, to = 4, workers = 4, ranges = list(c(3, 3), c(4, 4))),
    list(from = 1, to = 0, workers = 2, ranges = list(c(1, 0)))
  )
  for (case in cases) {
    expect_equal(split_range(case$from, case$to, case$workers), case$ranges)
  }
})

test_that("future workers take a model as an ordinary global", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  classifier <- value_models$quantized
  batches <- split(many_texts, rep(1:4, length.out = length(many_texts)))
  found <- future.apply::future_lapply(batches, function(texts) {
    predict(classifier, texts, type = "prob", thread = 1)
  })
  expect_identical(found, lapply(batches, function(texts) {
    predict(classifier, texts, type = "prob")
  }))
})

test_that("an interrupt stops threaded scoring and returns no result", {
  skip_if_not(.Platform$OS.type == "unix")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressMessages(library(velmorar))",
    "model <- train_word_vectors(rep(c('a b c d e f g', 'h i j k l'), 200), dim = 50,",
    "  min_count = 1, bucket = 1000, minn = 2, maxn = 5, thread = 1, epoch = 1, verbose = 0)",
    "texts <- rep(paste(rep('abcdefgh ijklmnop qrstuvwx', 200), collapse = ' '), 20000)",
    "for (thread in c(1L, 3L)) {",
    "  system(sprintf('(sleep 1; kill -INT %d) &', Sys.getpid()))",
    "  result <- 'none'",
    "  how <- tryCatch({",
    "    result <- sentence_vectors(model, texts, thread = thread)",
    "    'finished'",
    "  }, interrupt = function(e) 'interrupted')",
    "  cat(how, class(result), '\\n')",
    "}"
  ), script)
  output <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                    stderr = TRUE,
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(output[nzchar(output)], rep("interrupted character ", 2))
})

test_that("a cluster call stopped halfway makes the next call say the cluster is out of step", {
  skip_if_not(.Platform$OS.type == "unix")
  dir <- tempfile("velmorar-cluster-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "cluster.R")
  # The one worker is a connection that no process ever reads: every call waits for it until
  # interrupted. After the first interrupt the next call must fail at once, not wait in turn.
  writeLines(c(
    "suppressMessages(library(velmorar))",
    "model <- train_classifier(c('ball goal', 'soup bread'), c('sport', 'food'), dim = 5,",
    "                          epoch = 1, thread = 1, verbose = 0)",
    "port <- 40000L + Sys.getpid() %% 20000L",
    "server <- serverSocket(port)",
    "con <- socketConnection('localhost', port, blocking = TRUE, open = 'a+b', timeout = 3600)",
    "node <- structure(list(con = con, host = 'localhost', rank = 1L), class = 'SOCKnode')",
    "cl <- structure(list(node), class = c('SOCKcluster', 'cluster'))",
    "outcome <- function() tryCatch({ predict(model, 'ball', cl = cl); 'finished' },",
    "  interrupt = function(e) 'interrupted', error = function(e) conditionMessage(e))",
    "system(sprintf('(sleep 1; kill -INT %d) &', Sys.getpid()))",
    "cat(outcome(), '\\n')",
    "cat(outcome(), '\\n')"
  ), script)
  output <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE, stderr = TRUE,
    timeout = 60, env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
  output <- trimws(output[nzchar(trimws(output))])
  expect_identical(output[1], "interrupted")
  expect_match(output[2], "An earlier call on `cl` was interrupted", fixed = TRUE)
  expect_match(output[2], "the cluster is out of step", fixed = TRUE)
})

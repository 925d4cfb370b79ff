# The R conventions of the interface: output as R messages, R-side defaults of threads, seeds
# and verbosity, type-stable results, the usual methods, and the data checks.

words50 <- paste0("w", 1:50)
topic_texts <- c(rep("ball goal team", 20), rep("soup cheese bread", 20),
                 rep("cpu disk kernel", 20))
topic_labels <- rep(c("sport", "food", "tech"), each = 20)

# Runs `code` in an R process of its own (progress lines leave their number format on the
# engine's console stream, which other tests read) and returns its value and everything it
# wrote to standard output and standard error.
run_child <- function(code) {
  io <- tempfile("child-", fileext = c(".rds", ".R"))
  on.exit(unlink(io))
  writeLines(c("suppressPackageStartupMessages(library(velmorar))",
               sprintf("saveRDS(local({%s}), %s)", code, deparse(io[1]))), io[2])
  output <- system2(file.path(R.home("bin"), "Rscript"), shQuote(io[2]), stdout = TRUE,
                    stderr = TRUE,
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  list(value = if (file.exists(io[1])) readRDS(io[1]), output = output)
}

test_that("training output follows the verbosity and the live-progress rule", {
  # Over a million tokens, so that the vocabulary pass shows a progress line of its own.
  data <- tempfile(fileext = ".txt")
  on.exit(unlink(data))
  set.seed(3)
  writeLines(vapply(1:11000, function(i) {
    paste(c(paste0("__label__", c("a", "b")[i %% 2 + 1]), sample(words50, 99, TRUE)),
          collapse = " ")
  }, ""), data)
  child <- run_child(sprintf('
    collect <- function(progress, verbose) {
      options(velmorar.progress = progress)
      said <- character()
      printed <- capture.output(withCallingHandlers(
        invisible(train_classifier(file = %s, dim = 2, epoch = 1, thread = 1,
                                   verbose = verbose)),
        message = function(m) {
          said <<- c(said, conditionMessage(m))
          invokeRestart("muffleMessage")
        }))
      list(said = said, printed = printed)
    }
    cases <- expand.grid(progress = c(FALSE, TRUE), verbose = c("TRUE", "2", "1", "FALSE", "0"),
                         stringsAsFactors = FALSE)
    runs <- Map(function(p, v) collect(p, eval(parse(text = v))), cases$progress, cases$verbose)
    log <- tempfile()
    con <- file(log, open = "w")
    sink(con, type = "message")
    options(velmorar.progress = FALSE)
    m <- train_classifier(file = %s, dim = 2, epoch = 1, thread = 1)
    sink(type = "message")
    close(con)
    sunk <- readLines(log)
    m <- suppressMessages(train_classifier(file = %s, dim = 2, epoch = 1, thread = 1))
    list(cases = cases, runs = runs, sunk = sunk)
  ', deparse(data), deparse(data), deparse(data)))
  # Nothing reached the console: every line went to the handlers, the sink or suppressMessages().
  expect_identical(child$output, character())
  value <- child$value
  final <- c("Read 1M words", "Number of words:  51", "Number of labels: 2", "Progress: 100.0%")
  for (i in seq_len(nrow(value$cases))) {
    case <- value$cases[i, ]
    run <- value$runs[[i]]
    info <- paste("progress", case$progress, "verbose", case$verbose)
    expect_identical(run$printed, character(), info = info)
    if (case$verbose %in% c("FALSE", "0")) {
      expect_identical(run$said, character(), info = info)
      next
    }
    lines <- run$said[endsWith(run$said, "\n")]
    live <- run$said[!endsWith(run$said, "\n")]
    # Each display is sent once as it finally reads, whatever was shown live before it.
    expect_identical(length(lines), 4L, info = info)
    expect_true(all(startsWith(sub("^\r", "", lines), final)), info = info)
    if (case$progress && case$verbose %in% c("TRUE", "2")) {
      expect_true("\rRead 1M words" %in% live, info = info)
      expect_true(all(startsWith(live, "\r")), info = info)
      expect_true("\rRead 1M words\n" %in% lines, info = info)
    } else {
      expect_identical(live, character(), info = info)
      expect_false(any(grepl("\r", run$said, fixed = TRUE)), info = info)
    }
  }
  expect_true(all(startsWith(value$sunk, final)))
  expect_length(value$sunk, 4L)
})

test_that("verbose takes TRUE, FALSE and levels, and refuses anything else", {
  expect_identical(velmorar:::check_verbose(TRUE), 2L)
  expect_identical(velmorar:::check_verbose(FALSE), 0L)
  expect_identical(velmorar:::check_verbose(1), 1L)
  expect_identical(velmorar:::check_verbose(3, max = 3L), 3L)
  for (bad in list(NA, 3, 1.5, "1", c(TRUE, FALSE))) {
    expect_error(velmorar:::check_verbose(bad), "`verbose` must be TRUE, FALSE or a whole",
                 fixed = TRUE)
  }
  # The failure detail of a command that prints nothing reaches the error; `execute` keeps
  # printing to the console.
  command <- c("velmora", "supervised", "-input", "in.txt", "-output", "out", "-maxn", "70")
  handle <- new(velmorar)
  said <- character()
  printed <- capture.output(withCallingHandlers(
    expect_error(handle$execute_messages(command, 0L),
                 "Failure in velmorar. Exit code: 1\nInvalid argument: -maxn must be at most",
                 fixed = TRUE),
    message = function(m) said <<- c(said, conditionMessage(m))))
  expect_identical(c(printed, said), character())
  printed <- capture.output(expect_error(handle$execute(command), "Exit code: 1"))
  expect_true(any(startsWith(printed, "Invalid argument: -maxn must be at most")))
})

test_that("large inputs of predict() and sentence_vectors() report as messages", {
  model <- train_classifier(topic_texts, topic_labels, dim = 5, thread = 1, seed = 1,
                            verbose = 0)
  texts <- rep("ball goal", 100000)
  cases <- list(
    list(progress = FALSE, verbose = TRUE, live = FALSE, final = 1L),
    list(progress = TRUE, verbose = TRUE, live = TRUE, final = 1L),
    list(progress = TRUE, verbose = FALSE, live = FALSE, final = 0L)
  )
  old <- options(velmorar.progress = NULL)
  on.exit(options(old))
  for (case in cases) {
    options(velmorar.progress = case$progress)
    said <- character()
    withCallingHandlers(
      {
        predicted <- predict(model, texts, verbose = case$verbose, thread = 1)
        embedded <- sentence_vectors(model, texts[1:1000], verbose = case$verbose)
      },
      message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_identical(sum(grepl("^\r?Labelled 100,000 texts in .*\n$", said)), case$final)
    live <- said[!endsWith(said, "\n")]
    if (case$live) {
      # Redrawn as the work goes on, up to the last text.
      expect_gt(length(live), 1L)
      expect_match(live, "^\rLabelled [0-9,]+ of 100,000 texts$")
      expect_identical(live[length(live)], "\rLabelled 100,000 of 100,000 texts")
    } else {
      expect_identical(live, character())
    }
    expect_identical(length(predicted), 100000L)
    expect_true(all(predicted == "sport"))
  }
})

test_that("the default number of threads comes from the option, the variable or the cores", {
  old <- options(velmorar.threads = NULL)
  saved <- Sys.getenv(c("VELMORAR_THREADS", "_R_CHECK_LIMIT_CORES_"), unset = NA)
  on.exit({
    options(old)
    for (name in names(saved)) {
      if (is.na(saved[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(saved[name]))
    }
  })
  Sys.unsetenv(c("VELMORAR_THREADS", "_R_CHECK_LIMIT_CORES_"))
  cores <- parallel::detectCores()
  expect_identical(velmorar:::default_threads(), as.integer(cores))
  Sys.setenv(VELMORAR_THREADS = "3")
  expect_identical(velmorar:::default_threads(), 3L)
  options(velmorar.threads = 5)
  expect_identical(velmorar:::default_threads(), 5L)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_identical(velmorar:::default_threads(), 2L)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "false")
  expect_identical(velmorar:::default_threads(), 5L)
  for (threads in c(0, 5000)) {
    options(velmorar.threads = threads)
    expect_error(velmorar:::default_threads(),
                 "The option velmorar.threads must be a single whole number of threads from 1 to 1024",
                 fixed = TRUE)
  }
  options(velmorar.threads = NULL)
  Sys.setenv(VELMORAR_THREADS = "many")
  expect_error(velmorar:::default_threads(),
               "The environment variable VELMORAR_THREADS must be a single whole number",
               fixed = TRUE)
})

test_that("every function takes `thread` by one rule, from 1 to 1024", {
  texts <- c("ball goal team", "bread apple soup")
  model <- train_classifier(texts, c("sport", "food"), dim = 4, epoch = 1, thread = 1,
                            verbose = 0)
  vectors <- train_word_vectors(rep(texts, 5), dim = 4, epoch = 1, min_count = 1, thread = 1,
                                verbose = 0)
  calls <- list(
    function(thread) train_classifier(texts, c("sport", "food"), dim = 4, thread = thread,
                                      verbose = 0),
    function(thread) train_word_vectors(texts, dim = 4, thread = thread, verbose = 0),
    function(thread) autotune_classifier(texts, c("a", "b"), texts, c("a", "b"), duration = 1,
                                         thread = thread, verbose = 0),
    function(thread) quantize_model(model, thread = thread, verbose = 0),
    function(thread) predict(model, texts, thread = thread),
    function(thread) sentence_vectors(model, texts, thread = thread),
    function(thread) word_vectors(vectors, "ball", thread = thread),
    function(thread) nearest_neighbors(vectors, "ball", thread = thread),
    function(thread) analogies(vectors, "ball", "goal", "team", thread = thread),
    function(thread) vector_similarity(vectors, "ball", thread = thread)
  )
  for (call in calls) {
    for (thread in c(0, 1025, 5000, 1e9)) {
      expect_error(call(thread),
                   paste0("`thread` must be a single whole number from 1 to 1024, not ",
                          format(thread), "."), fixed = TRUE)
    }
  }
})

test_that("set.seed() makes one-thread training repeatable and an explicit seed wins", {
  bytes <- function(model) {
    path <- tempfile(fileext = ".bin")
    on.exit(unlink(path))
    save_model(model, path)
    readBin(path, "raw", file.size(path))
  }
  train <- function(...) {
    train_classifier(topic_texts, topic_labels, dim = 8, epoch = 3, thread = 1, verbose = 0,
                     ...)
  }
  set.seed(1)
  a <- train()
  set.seed(1)
  b <- train()
  set.seed(2)
  c <- train()
  expect_identical(bytes(a), bytes(b))
  expect_false(identical(bytes(a), bytes(c)))
  set.seed(1)
  d <- train(seed = 7)
  set.seed(2)
  e <- train(seed = 7)
  expect_identical(bytes(d), bytes(e))
  expect_false(identical(bytes(a), bytes(d)))
  # The seed used is kept with the model.
  set.seed(1)
  expect_identical(a$training$seed, sample.int(.Machine$integer.max, 1L))
  set.seed(5)
  w1 <- train_word_vectors(rep(paste(words50, collapse = " "), 20), dim = 4, epoch = 1,
                           min_count = 1, bucket = 100, thread = 1, verbose = 0)
  set.seed(5)
  w2 <- train_word_vectors(rep(paste(words50, collapse = " "), 20), dim = 4, epoch = 1,
                           min_count = 1, bucket = 100, thread = 1, verbose = 0)
  expect_identical(bytes(w1), bytes(w2))
})

test_that("text that is not valid UTF-8 is refused by element, declared encodings converted", {
  latin <- rawToChar(as.raw(c(0x63, 0x61, 0x66, 0xe9)))
  texts <- c(topic_texts[1:2], latin, topic_texts[-(1:3)])
  expect_error(train_classifier(texts, topic_labels, verbose = 0),
               "`texts` must hold valid UTF-8 text; element 3 does not (\"caf\\xe9\").",
               fixed = TRUE)
  expect_error(write_labelled_text("a", latin, tempfile()),
               "`labels` must hold valid UTF-8 text; element 1 does not", fixed = TRUE)
  model <- train_classifier(topic_texts, topic_labels, dim = 4, thread = 1, verbose = 0)
  expect_error(predict(model, c("ball", latin)), "`newdata` must hold valid UTF-8 text; element 2",
               fixed = TRUE)
  declared <- latin
  Encoding(declared) <- "latin1"
  converted <- train_classifier(c(declared, topic_texts[-1]), topic_labels, dim = 4,
                                thread = 1, verbose = 0)
  expect_true("caf\u00e9" %in% vocabulary(converted))

  # Queries name the element by its position in the whole input, however it is split up.
  many <- c(rep("ball", 60000), latin)
  queries <- list(predict = function(x) predict(converted, x, thread = 1, verbose = 0),
                  sentences = function(x) sentence_vectors(converted, x, thread = 1),
                  words = function(x) word_vectors(converted, x, thread = 1))
  for (query in queries) {
    expect_error(query(many), "must hold valid UTF-8 text; element 60001 does not (\"caf\\xe9\")",
                 fixed = TRUE)
  }
  # Declared encodings answer as the same text in UTF-8.
  utf8 <- "caf\u00e9 ball"
  bytes <- utf8
  Encoding(bytes) <- "bytes"
  expect_identical(predict(converted, c(iconv(utf8, "UTF-8", "latin1"), bytes)),
                   predict(converted, c(utf8, utf8)))
  expect_identical(sentence_vectors(converted, c(iconv(utf8, "UTF-8", "latin1"), bytes)),
                   sentence_vectors(converted, c(utf8, utf8)))
  expect_identical(word_vectors(converted, iconv("caf\u00e9", "UTF-8", "latin1")),
                   word_vectors(converted, "caf\u00e9"))
})

test_that("an empty training set, or one without words, is refused", {
  cases <- list(
    list(quote(train_classifier(character(), character())),
         "`texts` is empty: give at least one text to train on."),
    list(quote(train_classifier(c("", "  \t"), c("a", "b"))),
         "`texts` holds no words: every text is empty or white space."),
    list(quote(train_word_vectors(character())),
         "`texts` is empty: give at least one text to train on."),
    list(quote(train_word_vectors(c("", "\n"))),
         "`texts` holds no words: every text is empty or white space."),
    list(quote(autotune_classifier(character(), character(), "a", "b", duration = 1)),
         "`texts` is empty: give at least one text to train on.")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("predicted classes keep the order of factor() on the training labels", {
  texts <- c("one", "ten", "two", "one a", "ten a", "two a")
  fit <- function(labels) {
    train_classifier(texts, labels, dim = 4, epoch = 2, thread = 1, verbose = 0)
  }
  cases <- list(
    list(labels = c(1, 10, 2, 1, 10, 2), levels = c("1", "2", "10")),
    list(labels = c(1L, 10L, 2L, 1L, 10L, 2L), levels = c("1", "2", "10")),
    list(labels = c("b", "a", "c", "b", "a", "c"), levels = c("a", "b", "c")),
    list(labels = factor(c("b", "a", "c", "b", "a", "c"), levels = c("c", "b", "a", "z")),
         levels = c("c", "b", "a", "z")),
    list(labels = c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE), levels = c("FALSE", "TRUE"))
  )
  for (case in cases) {
    model <- fit(case$labels)
    expect_identical(levels(predict(model, texts)), case$levels)
    expect_identical(levels(predict(model, texts, k = 2)$label), case$levels)
    # One probability column per label of the model, in the order of the levels.
    expect_identical(names(predict(model, texts, type = "prob")),
                     intersect(case$levels, labels(model)))
  }
})

test_that("a model answers as.matrix(), as.data.frame(), dim() and nobs()", {
  corpus <- vapply(1:40, function(i) paste(sample(words50, 12, TRUE), collapse = " "), "")
  model <- train_word_vectors(corpus, dim = 6, epoch = 1, min_count = 1, bucket = 100,
                              minn = 2, maxn = 3, thread = 1, seed = 1, verbose = 0)
  m <- as.matrix(model)
  expect_identical(dim(m), dim(model))
  expect_identical(dim(model), c(model$parameters$n_words, 6L))
  expect_identical(rownames(m), vocabulary(model))
  expect_identical(m, word_vectors(model, vocabulary(model)))
  d <- as.data.frame(model)
  expect_identical(names(d), c("token", paste0("d", 1:6)))
  expect_identical(d$token, vocabulary(model))
  expect_identical(unname(as.matrix(d[-1])), unname(m))
  expect_identical(nobs(model), 40)
  classifier <- train_classifier(topic_texts, topic_labels, dim = 4, thread = 1, verbose = 0)
  expect_identical(nobs(classifier), 60)
  from_file <- tempfile(fileext = ".txt")
  on.exit(unlink(from_file))
  write_labelled_text(topic_texts[1:7], topic_labels[1:7], from_file)
  expect_identical(nobs(train_classifier(file = from_file, dim = 4, thread = 1, verbose = 0)), 7)
  saved <- tempfile(fileext = ".bin")
  on.exit(unlink(saved), add = TRUE)
  save_model(classifier, saved)
  expect_identical(nobs(load_model(saved)), NA_real_)
  listed <- attr(methods(class = "velmorar_model"), "info")$generic
  expect_true(all(c("as.matrix", "as.data.frame", "dim", "nobs", "predict", "summary") %in%
                    listed))
})

test_that("nobs() of a model trained from a file takes training's count of lines", {
  # Counts the calls of the package's own reading of a file's lines.
  reads <- new.env()
  reads$n <- 0
  suppressMessages(trace("count_lines", where = asNamespace("velmorar"), print = FALSE,
                         tracer = bquote(assign("n", .(reads)$n + 1, envir = .(reads)))))
  on.exit(suppressMessages(untrace("count_lines", where = asNamespace("velmorar"))))
  path <- tempfile(fileext = ".txt")
  on.exit(unlink(path), add = TRUE)
  lines <- paste0("__label__", topic_labels, " ", topic_texts)
  vectors <- train_word_vectors(topic_texts, dim = 4, epoch = 1, min_count = 1, bucket = 100,
                                thread = 1, seed = 1, verbose = 0)
  cases <- list(
    list(lines[1:7], "\n", list(), 7, 0),
    # A last line without a line feed counts, and so do empty lines.
    list(c(lines[1:4], "", lines[5:9]), "", list(), 10, 0),
    list(c(lines[1:4], "", "", lines[5:9]), "\n", list(), 11, 0),
    # Word vectors: the labels are words like any other.
    list(topic_texts, "\n", list(type = "skipgram", min_count = 1), 60, 0),
    # Fewer lines than min_count: the end-of-line token is not in the dictionary.
    list(rep("a a a a a b b b b b", 3), "", list(type = "cbow", min_count = 5), 3, 1),
    # Pretrained vectors add their own words, "</s>" among them, to the counts.
    list(lines[1:12], "\n", list(pretrained_vectors = vectors), 12, 1)
  )
  for (case in cases) {
    con <- file(path, open = "wb")
    writeLines(case[[1]], con, sep = "\n")
    close(con)
    if (!nzchar(case[[2]])) {
      bytes <- readBin(path, "raw", file.size(path))
      writeBin(bytes[-length(bytes)], path)
    }
    args <- c(list(file = path, dim = 4, epoch = 1, thread = 1, seed = 1, verbose = 0),
              case[[3]])
    train <- if (is.null(args$type)) train_classifier else train_word_vectors
    reads$n <- 0
    model <- do.call(train, args)
    expect_identical(nobs(model), case[[4]])
    expect_identical(reads$n, case[[5]])
  }
})

test_that("autotune keeps every trial and the best score, and summary() shows them", {
  child <- run_child(sprintf('
    texts <- %s
    labels <- %s
    set.seed(1)
    plain <- autotune_classifier(texts, labels, texts, labels, duration = 2, dim = 8,
                                 thread = 1, verbose = 0)
    sized <- autotune_classifier(texts, labels, texts, labels, duration = 2, dim = 8,
                                 bucket = 1000, word_ngrams = 2, model_size = "50k",
                                 thread = 1, verbose = 0)
    list(plain = plain$autotune, sized = sized$autotune, training = plain$training,
         stored_epoch = plain$parameters$epoch,
         printed = capture.output(print(summary(plain))))
  ', paste(deparse(topic_texts), collapse = ""), paste(deparse(topic_labels), collapse = "")))
  expect_identical(child$output, character())
  value <- child$value
  columns <- c("trial", "epoch", "lr", "dim", "word_ngrams", "minn", "maxn", "bucket", "loss",
               "score", "seconds", "improved", "outcome")
  outcomes <- c("scored", "diverged", "out of memory", "too large", "no buckets", "stopped")
  for (record in list(value$plain, value$sized)) {
    trials <- record$trials
    expect_s3_class(trials, "data.frame")
    expect_identical(trials$trial, seq_len(nrow(trials)))
    expect_true(all(trials$dim == 8L))
    expect_true(all(trials$outcome %in% outcomes))
    expect_true(all(is.na(trials$score[trials$outcome != "scored"])))
    expect_identical(record$best_trial, max(which(trials$improved)))
    expect_identical(record$best_score, max(trials$score, na.rm = TRUE))
  }
  expect_identical(names(value$plain$trials), columns)
  expect_identical(names(value$sized$trials),
                   append(columns, c("dsub", "cutoff"), after = which(columns == "loss")))
  # The final model was trained with the best trial's arguments, lr included.
  best <- value$plain$trials[value$plain$best_trial, ]
  expect_identical(value$training$lr, best$lr)
  expect_identical(value$training$epoch, best$epoch)
  expect_identical(value$stored_epoch, best$epoch)
  expect_true(any(startsWith(value$printed, "Automatic search: ")))
  expect_true(any(grepl("model$autotune$trials", value$printed, fixed = TRUE)))
})

test_that("clean_text() lower-cases, splits punctuation off and collapses white space", {
  cases <- list(
    list("It's the END.\nOf the   line!", "it ' s the end . of the line !"),
    list("Cost: $4, or 10%?", "cost : $ 4 , or 10 % ?"),
    list("  \t(Quoted) \u201cwords\u201d\u2014and dashes ",
         "( quoted ) \u201c words \u201d \u2014 and dashes"),
    list("\u00c9T\u00c9 d\u00e9j\u00e0", "\u00e9t\u00e9 d\u00e9j\u00e0"),
    list("see __label__x", "see _ _ label _ _ x"),
    list("", ""),
    list(NA_character_, NA_character_)
  )
  for (case in cases) expect_identical(clean_text(case[[1]]), case[[2]], info = case[[1]])
  expect_identical(names(clean_text(c(a = "X.", b = "Y"))), c("a", "b"))
  latin <- "Caf\xe9!"
  Encoding(latin) <- "latin1"
  expect_identical(clean_text(latin), "caf\u00e9 !")
  expect_error(clean_text(rawToChar(as.raw(c(0x63, 0xe9)))),
               "`texts` must hold valid UTF-8 text; element 1 does not", fixed = TRUE)
  # The sample data is in this form already.
  train <- read_labelled_text(velmorar_example("sotu_test"))
  expect_identical(clean_text(train$text[1:50]), train$text[1:50])
})

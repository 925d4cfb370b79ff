# What R users run into on a first try: data given in the form other modelling functions take,
# arguments swapped, and output they read.

topics <- topic_corpus(60)
model <- train_classifier(topics$text, topics$label, dim = 5, epoch = 5, thread = 1, seed = 1,
                          verbose = 0)
frame <- data.frame(label = topics$label, text = topics$text, stringsAsFactors = FALSE)

test_that("a data frame or a formula where texts belong gets a hint at what to give", {
  column_hint <- "Give the data frame's column of texts instead, such as `data$text`."
  cases <- list(
    list(quote(predict(model, frame)), "`newdata`", column_hint),
    list(quote(predict(model, frame, type = "prob")), "`newdata`", column_hint),
    list(quote(predict(model, tibble::as_tibble(frame))), "`newdata`", column_hint),
    list(quote(sentence_vectors(model, frame)), "`texts`", column_hint),
    # Without labels the texts are checked first: the data frame is what went wrong.
    list(quote(train_classifier(frame, verbose = 0)), "`texts`", column_hint),
    list(quote(evaluate_model(model, frame)), "`texts`", column_hint),
    list(quote(predict(model, data.frame(party = "x", speech = "ball goal"))), "`newdata`",
         "such as `data$party`."),
    list(quote(predict(model, ~ text)), "`newdata`", "A formula is not taken here"),
    list(quote(sentence_vectors(model, label ~ text)), "`texts`", "A formula is not taken here")
  )
  for (case in cases) {
    if (grepl("tibble", deparse(case[[1]])) && !requireNamespace("tibble", quietly = TRUE)) next
    message <- tryCatch(eval(case[[1]]), error = conditionMessage)
    expect_match(message, paste(case[[2]], "must be a character vector"), fixed = TRUE)
    expect_match(message, case[[3]], fixed = TRUE)
  }
  # A data frame without a column of texts gets no made-up hint.
  expect_error(predict(model, data.frame(x = 1:2)),
               "^`newdata` must be a character vector, not an object of class \"data.frame\".$")
})

test_that("texts and labels given the wrong way round give a short error saying so", {
  message <- tryCatch(train_classifier(topics$label, topics$text, verbose = 0),
                      error = conditionMessage)
  expect_match(message, "Labels must not contain white space", fixed = TRUE)
  expect_match(message, "wrong way round", fixed = TRUE)
  long <- paste(rep("many words in one label", 20), collapse = " ")
  message <- tryCatch(train_classifier(topics$text, c(long, topics$label[-1]), verbose = 0),
                      error = conditionMessage)
  expect_match(message, paste0("words: \"many words in one label many words in one label many ",
                               "words i...\". Replace it"), fixed = TRUE)
  expect_lt(nchar(message), 400)
})

test_that("summary() wraps the training arguments between arguments, never inside one", {
  trained <- train_classifier(topics$text, topics$label, dim = 5, epoch = 5, word_ngrams = 2,
                              bucket = 1000, thread = 1, seed = 123456789, verbose = 0)
  for (width in c(30, 45, 60, 80)) {
    old <- options(width = width)
    printed <- capture.output(print(summary(trained)))
    options(old)
    start <- match("Trained in this session with:", printed)
    end <- match("Labels (most frequent first):", printed)
    lines <- trimws(printed[(start + 1L):(end - 2L)])
    expect_gt(length(lines), 1L)
    # Each line is a run of whole "name = value" pairs.
    expect_true(all(grepl("^[a-z_]+ = [^ ,]+(, [a-z_]+ = [^ ,]+)*,?$", lines)),
                info = paste(lines, collapse = "\n"))
    pairs <- strsplit(paste(lines, collapse = " "), ", ")[[1]]
    expect_true(all(c("word_ngrams = 2", "bucket = 1000", "seed = 123456789") %in% pairs))
  }
})

test_that("read_word_vectors() takes verbose as a level, like the other functions", {
  path <- tempfile(fileext = ".vec")
  on.exit(unlink(path))
  writeLines(c("3 2", "king 1 0", "queen 0.8 0.6", "man 0 1"), path)
  quiet <- read_word_vectors(path, verbose = FALSE)
  for (level in list(0, 0L)) {
    expect_silent(vectors <- read_word_vectors(path, verbose = level))
    expect_identical(as.matrix(vectors), as.matrix(quiet))
  }
  expect_identical(as.matrix(suppressMessages(read_word_vectors(path, verbose = 1))),
                   as.matrix(quiet))
  expect_error(read_word_vectors(path, verbose = "yes"),
               "`verbose` must be TRUE, FALSE or a whole number from 0 to 2, not \"yes\".",
               fixed = TRUE)
})

test_that("train_classifier() and evaluate_model() take a formula with data, as lm() does", {
  plain <- train_classifier(frame$text, frame$label, dim = 5, epoch = 5, thread = 1, seed = 7,
                            verbose = 0)
  probe <- c("ball goal team", "soup bread", "cpu disk")
  expected <- predict(plain, probe, type = "prob")
  fits <- list(
    train_classifier(label ~ text, data = frame, dim = 5, epoch = 5, thread = 1, seed = 7,
                     verbose = 0),
    # A data frame after the formula is the data, as in lm(y ~ x, df).
    train_classifier(label ~ text, frame, dim = 5, epoch = 5, thread = 1, seed = 7,
                     verbose = 0),
    # Sides are expressions, found in the data first and then where the formula was made.
    local({
      texts <- frame$text
      train_classifier(label ~ texts, data = list(label = frame$label), dim = 5, epoch = 5,
                       thread = 1, seed = 7, verbose = 0)
    })
  )
  for (fit in fits) expect_identical(predict(fit, probe, type = "prob"), expected)
  ordered <- train_classifier(factor(label, c("tech", "sport", "food")) ~ text, frame, dim = 5,
                              epoch = 5, thread = 1, seed = 7, verbose = 0)
  expect_identical(levels(predict(ordered, probe)), c("tech", "sport", "food"))
  expect_identical(evaluate_model(plain, label ~ text, data = frame),
                   evaluate_model(plain, frame$text, frame$label))
  expect_identical(evaluate_model(plain, label ~ text, frame)$accuracy,
                   evaluate_model(plain, frame$text, frame$label)$accuracy)
  cases <- list(
    list(quote(train_classifier(label ~ text + label, frame)), "one column of texts"),
    list(quote(train_classifier(label ~ ., frame)), "one column of texts"),
    list(quote(train_classifier(~ text, frame)), "one column of texts"),
    list(quote(train_classifier(label ~ speech, frame)),
         "The texts of the formula (speech) could not be found in `data`: "),
    list(quote(train_classifier(label ~ text, frame$label, data = frame)),
         "Give `labels` or a formula, not both"),
    list(quote(train_classifier(frame$text, frame$label, data = frame)),
         "`data` goes with a formula such as `label ~ text`"),
    list(quote(evaluate_model(plain, label ~ text, data = "frame")),
         "`data` must be a data frame or a list, not \"frame\".")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("read_word_vectors() shows its progress as one message outside a live console", {
  path <- tempfile(fileext = ".vec")
  on.exit(unlink(path))
  writeLines(c("3 2", "king 1 0", "queen 0.8 0.6", "man 0 1"), path)
  old <- options(velmorar.progress = FALSE)
  on.exit(options(old), add = TRUE)
  said <- character()
  printed <- capture.output(withCallingHandlers(
    vectors <- read_word_vectors(path, verbose = TRUE),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    }))
  expect_identical(printed, character())
  expect_identical(said, "Read 3 vectors (100% of the file)\n")
  expect_identical(vocabulary(vectors), c("king", "queen", "man"))
})

test_that("load_model() of a text file says how text files are read", {
  vec <- tempfile(fileext = ".vec")
  garbage <- tempfile(fileext = ".bin")
  on.exit(unlink(c(vec, garbage)))
  writeLines(c("3 2", "king 1 0", "queen 0.8 0.6", "man 0 1"), vec)
  writeBin(as.raw(c(1, 0, 0, 0, 2, 0, 0, 0)), garbage)
  for (path in c(vec, velmorar_example("sotu_test"))) {
    message <- tryCatch(load_model(path), error = conditionMessage)
    expect_match(message, paste(normalizePath(path), "has wrong file format!"), fixed = TRUE)
    expect_match(message, "read_word_vectors()", fixed = TRUE)
  }
  # Other files keep the engine's message alone.
  message <- tryCatch(load_model(garbage), error = conditionMessage)
  expect_match(message, "has wrong file format!$")
})

test_that("too few occurrences for min_count name the R argument besides the engine's", {
  message <- tryCatch(train_word_vectors(c("the cat sat", "the dog sat"), thread = 1,
                                         verbose = 0),
                      error = conditionMessage)
  expect_match(message, "Empty vocabulary. Try a smaller -minCount value.", fixed = TRUE)
  expect_match(message, "In R that is the argument `min_count`, 5 here", fixed = TRUE)
  message <- tryCatch(train_word_vectors(c("the cat sat", "the dog sat"), min_count = 3,
                                         thread = 1, verbose = 0),
                      error = conditionMessage)
  expect_match(message, "`min_count`, 3 here", fixed = TRUE)
  expect_s3_class(train_word_vectors(c("the cat sat", "the dog sat"), min_count = 1, dim = 4,
                                     bucket = 100, thread = 1, verbose = 0), "velmorar_model")
})

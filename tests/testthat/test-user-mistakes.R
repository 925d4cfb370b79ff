# What R users run into on a first try: data given in the form other modelling functions take,
# arguments swapped, and output they read.

topics <- topic_corpus(60)
model <- train_classifier(topics$text, topics$label, dim = 5, epoch = 5, thread = 1, seed = 1,
                          verbose = 0)
frame <- data.frame(label = topics$label, text = topics$text, stringsAsFactors = FALSE)

test_that("a data frame or a formula where texts belong gets a hint at what to give", {
  column_hint <- "Give the data frame's column of texts instead, such as `data$text`."
  cases <- list(
    list(quote(sentence_vectors(model, frame)), "`texts`", column_hint),
    # Without labels the texts are checked first: the data frame is what went wrong.
    list(quote(train_classifier(frame, verbose = 0)), "`texts`", column_hint),
    list(quote(evaluate_model(model, frame)), "`texts`", column_hint),
    list(quote(sentence_vectors(model, data.frame(party = "x", speech = "ball goal"))),
         "`texts`", "such as `data$party`."),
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
  expect_error(sentence_vectors(model, data.frame(x = 1:2)),
               "^`texts` must be a character vector, not an object of class \"data.frame\".$")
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

test_that("predict() takes a data frame: the formula's texts or the column named", {
  probe <- data.frame(id = 1:3, text = c("ball goal team", "soup bread", "cpu disk"),
                      title = c("ball", "soup", "cpu"), body = c("goal team", "bread", "disk"),
                      stringsAsFactors = FALSE)
  expected <- predict(model, probe$text, type = "prob")
  by_formula <- train_classifier(label ~ text, frame, dim = 5, epoch = 5, thread = 1, seed = 1,
                                 verbose = 0)
  joined <- train_classifier(label ~ paste(text), frame, dim = 5, epoch = 5, thread = 1,
                             seed = 1, verbose = 0)
  expect_identical(predict(by_formula, probe, type = "prob"), expected)
  expect_identical(predict(by_formula, probe), predict(model, probe$text))
  expect_identical(predict(by_formula, probe, k = 2), predict(model, probe$text, k = 2))
  # The formula's expression is evaluated in the new data, as it was in the training data.
  probe$text_copy <- probe$text
  expect_identical(predict(joined, probe, type = "prob"), expected)
  # A column named in `text` wins, for any model; a tibble is a data frame.
  expect_identical(predict(model, probe, text = "text", type = "prob"), expected)
  if (requireNamespace("tibble", quietly = TRUE)) {
    expect_identical(predict(by_formula, tibble::as_tibble(probe), type = "prob"), expected)
  }
  cases <- list(
    list(quote(predict(model, probe)), "name its column of texts with `text`, such as text = \"text\""),
    list(quote(predict(by_formula, probe["id"])),
         "The texts of the model's formula (text) could not be found in `newdata`"),
    list(quote(predict(model, probe, text = "speech")),
         "`newdata` has no column \"speech\"; its columns are \"id\", \"text\""),
    list(quote(predict(model, "ball", text = "text")), "which is not a data frame")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("arguments lost in the dots of predict() are named in a warning", {
  expect_warning(found <- predict(model, "ball goal", treshold = 0.9),
                 "predict() does not use `treshold` (did you mean `threshold`?).", fixed = TRUE)
  expect_identical(found, predict(model, "ball goal"))
  expect_warning(predict(model, "ball goal", tpye = "prob", colour = 1),
                 "`tpye` (did you mean `type`?), `colour`.", fixed = TRUE)
  expect_silent(predict(model, "ball goal", threshold = 0.1))
})

test_that("token lists and quanteda tokens are texts wherever texts are taken", {
  tokens <- strsplit(frame$text, " ", fixed = TRUE)
  probe <- c("ball goal team", "soup bread", "cpu disk")
  probe_tokens <- strsplit(probe, " ", fixed = TRUE)
  from_tokens <- train_classifier(tokens, frame$label, dim = 5, epoch = 5, thread = 1, seed = 1,
                                  verbose = 0)
  expect_identical(predict(from_tokens, probe_tokens, type = "prob"),
                   predict(model, probe, type = "prob"))
  expect_identical(predict(model, c(list(a = probe_tokens[[1]]), NA, list(character()))),
                   predict(model, c(a = probe[1], NA, "")))
  expect_identical(sentence_vectors(model, probe_tokens), sentence_vectors(model, probe))
  expect_identical(evaluate_model(model, tokens, frame$label),
                   evaluate_model(model, frame$text, frame$label))
  vectors <- train_word_vectors(tokens, dim = 5, epoch = 2, min_count = 1, thread = 1,
                                seed = 1, verbose = 0)
  expect_identical(as.matrix(vectors),
                   as.matrix(train_word_vectors(frame$text, dim = 5, epoch = 2, min_count = 1,
                                                thread = 1, seed = 1, verbose = 0)))
  expect_error(predict(model, list("ball", 3)),
               "`newdata` is a list, taken as the tokens of one text per element; element 2 is 3",
               fixed = TRUE)
  expect_error(predict(model, list(c("ball", NA))), "element 1 holds NA among its tokens",
               fixed = TRUE)

  skip_if_not_installed("quanteda")
  quanteda_tokens <- suppressWarnings(quanteda::tokens(c(a = probe[1], b = probe[2], c = "")))
  expect_identical(predict(model, quanteda_tokens, type = "prob"),
                   predict(model, c(a = probe[1], b = probe[2], c = ""), type = "prob"))
  # A pad left by removing a token is no token.
  padded <- quanteda::tokens_remove(quanteda_tokens, "goal", padding = TRUE)
  expect_identical(predict(model, padded, type = "prob"),
                   predict(model, c(a = "ball team", b = probe[2], c = ""), type = "prob"))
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

# The training functions: argument checks, data preparation, output files and temporary files.

topic_words <- list(
  sport = c("ball", "goal", "team", "match", "score", "coach"),
  food = c("bread", "apple", "soup", "cheese", "salad", "honey"),
  tech = c("cpu", "disk", "kernel", "memory", "server", "cable")
)
topic_data <- function(n = 60) {
  topic <- names(topic_words)[seq_len(n) %% 3 + 1]
  text <- vapply(seq_len(n), function(i) {
    paste(topic_words[[topic[i]]][(i %/% 3 + c(0, 1, 3)) %% 6 + 1], collapse = " ")
  }, "")
  list(text = text, label = topic)
}
topics <- topic_data()
small <- list(dim = 10, epoch = 5, bucket = 100, thread = 1, verbose = 0)

classifier <- function(...) {
  args <- utils::modifyList(c(list(texts = topics$text, labels = topics$label), small),
                            list(...))
  do.call(train_classifier, args)
}

# The package's temporary files in tempdir(), after the collection of models no longer in use.
temp_files <- function() {
  gc()
  sort(list.files(tempdir(), pattern = "^velmorar_(data|model|quantize|unpack)_"))
}

# Progress lines leave their number format on the console stream for the rest of the session,
# which other tests read. Runs that print them go to an R process of their own: `code` is
# evaluated there with `topics` and `valid` defined, and its value comes back with its output.
in_child <- function(code) {
  io <- tempfile("child-", fileext = c(".rds", ".rds", ".R"))
  on.exit(unlink(io))
  saveRDS(list(topics = topics, valid = topic_data(30)), io[1])
  writeLines(c(
    "suppressMessages(library(velmorar))",
    sprintf("d <- readRDS(%s); topics <- d$topics; valid <- d$valid", deparse(io[1])),
    sprintf("saveRDS({%s}, %s)", code, deparse(io[2]))
  ), io[3])
  output <- system2(file.path(R.home("bin"), "Rscript"), shQuote(io[3]), stdout = TRUE,
                    stderr = TRUE,
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  list(value = if (file.exists(io[2])) readRDS(io[2]), output = output)
}

test_that("training arguments are checked before anything runs", {
  cases <- list(
    list(list(dim = 0), "`dim` must be a single whole number from 1 to 65536, not 0."),
    list(list(dim = 2.5), "`dim` must be a single whole number from 1 to 65536, not 2.5."),
    list(list(dim = "10"), "`dim` must be a single whole number from 1 to 65536, not \"10\"."),
    list(list(epoch = c(1, 2)),
         "`epoch` must be a single whole number of at least 0, not a numeric vector of length 2."),
    list(list(epoch = -1), "`epoch` must be a single whole number of at least 0, not -1."),
    list(list(neg = 1e9), "`neg` must be a single whole number from 1 to 1000, not 1e+09."),
    list(list(neg = -5), "`neg` must be a single whole number from 1 to 1000, not -5."),
    list(list(maxn = 65), "`maxn` must be a single whole number from 0 to 64, not 65."),
    list(list(word_ngrams = -7), "`word_ngrams` must be a single whole number from 1 to 64"),
    list(list(lr_update_rate = 0), "`lr_update_rate` must be a single whole number of at least 1"),
    list(list(min_count = -1), "`min_count` must be a single whole number of at least 1"),
    list(list(t = NaN), "`t` must be a single positive number and at most 1, not NaN."),
    list(list(bucket = 2^31), "`bucket` must be a single whole number of at least 0"),
    list(list(thread = NA), "`thread` must be a single whole number from 1 to 1024, not NA."),
    list(list(verbose = -1), "`verbose` must be TRUE, FALSE or a whole number from 0 to 2, not -1."),
    list(list(lr = 0), "`lr` must be a single positive number, not 0."),
    list(list(lr = Inf), "`lr` must be a single positive number, not Inf."),
    list(list(t = 2), "`t` must be a single positive number and at most 1, not 2."),
    list(list(loss = "OVA"),
         "`loss` must be one of \"softmax\", \"ns\", \"hs\", \"ova\", not \"OVA\"."),
    list(list(minn = 3, maxn = 2),
         "`maxn` must be 0 (no character n-grams) or at least `minn` (3), not 2."),
    list(list(pretrained_vectors = "no-such.vec"),
         "`pretrained_vectors` must name an existing file"),
    list(list(output = file.path(tempdir(), "no-such-dir", "m")),
         "The directory of `output` does not exist"),
    list(list(file = "train.txt"), "Give either `texts` or `file`, not both."),
    list(list(texts = NULL), "Give the data as `texts`, or as `file`."),
    list(list(labels = NULL), "`labels` must be given with `texts`."),
    list(list(labels = topics$label[-1]), "`labels` must have one label per text (60), not 59.")
  )
  before <- temp_files()
  for (case in cases) {
    out <- capture.output(expect_error(do.call(classifier, case[[1]]), case[[2]], fixed = TRUE))
    expect_identical(out, character())
  }
  expect_identical(temp_files(), before)
  expect_error(train_word_vectors(topics$text, type = "glove"),
               "`type` must be one of \"skipgram\", \"cbow\", not \"glove\".", fixed = TRUE)
  expect_error(train_classifier(file = "no-such-file.txt"),
               "`file` must name an existing file; \"no-such-file.txt\" is not one.", fixed = TRUE)
})

test_that("defaults and ranges come from the engine", {
  defaults <- training_defaults()
  expect_identical(defaults[c("lr", "dim", "min_count", "loss", "maxn")],
                   list(lr = 0.1, dim = 100L, min_count = 1L, loss = "softmax", maxn = 0L))
  expect_identical(training_defaults("skipgram")[c("lr", "min_count", "loss", "minn", "maxn")],
                   list(lr = 0.05, min_count = 5L, loss = "ns", minn = 3L, maxn = 6L))
  expect_null(defaults$pretrained_vectors)
  expect_error(training_defaults("glove"), "`type` must be one of", fixed = TRUE)
  # Classifiers take R's bigrams, 25 epochs and 500,000 buckets over the engine's defaults,
  # which the engine reports unchanged.
  expect_identical(defaults[c("epoch", "word_ngrams", "bucket")],
                   list(epoch = 25L, word_ngrams = 2L, bucket = 500000L))
  expect_identical(training_defaults(engine = TRUE)[c("epoch", "word_ngrams", "bucket")],
                   list(epoch = 5L, word_ngrams = 1L, bucket = 2000000L))
  expect_identical(training_defaults(engine = TRUE)[c("lr", "dim", "loss")],
                   defaults[c("lr", "dim", "loss")])
  # Word vectors take R's bucket count only; the engine's is the command line's.
  engine_vectors <- training_defaults("skipgram", engine = TRUE)
  expect_identical(engine_vectors$bucket, 2000000L)
  expect_identical(engine_vectors[names(engine_vectors) != "bucket"],
                   training_defaults("skipgram")[names(engine_vectors) != "bucket"])
  expect_error(training_defaults(engine = NA), "`engine` must be TRUE or FALSE", fixed = TRUE)
  plain <- train_classifier(topics$text, topics$label, dim = 5, thread = 1, verbose = 0)
  expect_identical(plain$parameters[c("epoch", "word_ngram", "bucket")],
                   list(epoch = 25L, word_ngram = 2L, bucket = 500000L))
  expect_identical(plain$training[c("epoch", "word_ngrams", "bucket")],
                   defaults[c("epoch", "word_ngrams", "bucket")])
  # No buckets leave no room for bigrams: unigrams then, as with the engine's defaults.
  unhashed <- train_classifier(topics$text, topics$label, dim = 5, bucket = 0, thread = 1,
                               verbose = 0)
  expect_identical(unhashed$parameters$word_ngram, 1L)
  # Every training argument but the R side's own is an engine option without an R default
  # of its own.
  for (fun in list(train_classifier, train_word_vectors)) {
    own <- setdiff(names(formals(fun)),
                   c("texts", "labels", "file", "type", "output", "thread", "seed", "verbose",
                     "data", "init_model", "validation", "validation_k", "validation_points",
                     "early_stopping", "pretrain", "idf",
                     "output_rate"))
    expect_true(all(own %in% names(defaults)))
    expect_true(all(vapply(formals(fun)[own], is.null, logical(1))))
  }
  # A model trained with the defaults reports them, and the engine trained with them.
  model <- classifier()
  expect_identical(model$training$lr, defaults$lr)
  expect_identical(model$training$neg, defaults$neg)
  expect_identical(model$training$dim, 10L)
  expect_identical(model$parameters$n_sampled_negatives, defaults$neg)
  expect_identical(model$parameters$context_window_size, defaults$ws)
})

test_that("texts and labels that would change the data are refused", {
  bad_utf8 <- "caf\xe9"
  Encoding(bad_utf8) <- "bytes"
  cases <- list(
    list(list(texts = c(NA, topics$text[-1])), "`texts` must not contain NA; element 1 is NA."),
    list(list(texts = c(bad_utf8, topics$text[-1])),
         "`texts` must hold valid UTF-8 text; element 1 does not (\"caf\\xe9\")."),
    list(list(texts = c("see __label__tech", topics$text[-1])),
         "`texts` element 1 contains a word beginning with \"__label__\""),
    list(list(texts = 1:60),
         "`texts` must be a character vector, not an integer vector of length 60."),
    list(list(labels = c("new york", topics$label[-1])),
         paste0("Labels must not contain white space, which would split them into a label ",
                "and words: \"new york\".")),
    list(list(labels = c("a\tb", topics$label[-1])), "Labels must not contain white space"),
    list(list(labels = c(NA, topics$label[-1])), "`labels` must not contain NA."),
    list(list(labels = c("", topics$label[-1])), "`labels` must not contain empty strings."),
    list(list(labels = c(list(character()), as.list(topics$label[-1]))),
         "Every text needs at least one label; element 1 of `labels` has none.")
  )
  for (case in cases) {
    expect_error(do.call(classifier, case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("texts become one line each, labels one token each, as UTF-8", {
  path <- tempfile(fileext = ".txt")
  on.exit(unlink(path))
  latin <- "caf\xe9 au lait"
  Encoding(latin) <- "latin1"
  texts <- c("two\nlines", "carriage\r\nreturn", latin, "")
  labels <- list("a", c("b", "c"), factor("d"), "e")
  write_labelled_text(texts, labels, path)
  lines <- readLines(path, encoding = "UTF-8")
  expect_identical(lines, c("__label__a two lines", "__label__b __label__c carriage  return",
                            "__label__d caf\u00e9 au lait", "__label__e "))
  back <- read_labelled_text(path)
  expect_identical(back$label, I(list("a", c("b", "c"), "d", "e")))
  expect_identical(back$text, c("two lines", "carriage return", "caf\u00e9 au lait", ""))
  single <- read_labelled_text(velmorar_example("sotu_test"))
  expect_type(single$label, "character")
  expect_identical(nrow(single), 750L)
  # Lines read as the engine reads them: labels wherever they stand, any white space between
  # tokens, labels with characters of several bytes.
  odd <- c("__label__caf\u00e9 un  deux", "\t__label__a x\ty \r", "x __label__b y __label__c",
           "no label here", "__label__solo", "", "   ", "__label__\u00e9t\u00e9 __label__z w")
  con <- file(path, open = "wb")
  writeLines(enc2utf8(odd), con, useBytes = TRUE)
  close(con)
  back <- read_labelled_text(path)
  expect_identical(back$label, I(list("caf\u00e9", "a", c("b", "c"), character(), "solo",
                                      character(), character(), c("\u00e9t\u00e9", "z"))))
  expect_identical(back$text, c("un deux", "x y", "x y", "no label here", "", "", "", "w"))
})

test_that("a model from texts equals the model from the same lines in a file", {
  corpus <- vapply(0:199, function(i) {
    paste0("w", (i * 7 + (0:7) * (1 + i %% 3)) %% 20, collapse = " ")
  }, "")
  path <- tempfile(fileext = ".txt")
  on.exit(unlink(path))
  writeLines(corpus, path)
  args <- list(dim = 10, epoch = 2, min_count = 1, bucket = 100, minn = 2, maxn = 3,
               thread = 1, seed = 7, verbose = 0)
  from_texts <- do.call(train_word_vectors, c(list(texts = corpus), args))
  from_file <- do.call(train_word_vectors, c(list(file = path), args))
  words <- c("w1", "w7", "w19", "unseen")
  expect_identical(word_vectors(from_texts, words), word_vectors(from_file, words))
  cbow <- do.call(train_word_vectors, c(list(texts = corpus, type = "cbow"), args))
  expect_identical(cbow$kind, "cbow")
  expect_false(identical(word_vectors(cbow, words), word_vectors(from_file, words)))
})

test_that("factor labels give factor predictions with the training levels", {
  levels <- c("tech", "sport", "food", "unused")
  model <- classifier(labels = factor(topics$label, levels = levels), epoch = 20, lr = 0.5)
  predicted <- predict(model, c("ball goal team", "soup cheese", "cpu disk"))
  expect_identical(levels(predicted), levels)
  expect_identical(as.character(predicted), c("sport", "food", "tech"))
  # A loaded model does not know the factor: its levels are its labels in sorted order.
  path <- tempfile(fileext = ".bin")
  on.exit(unlink(path))
  save_model(model, path)
  expect_identical(levels(predict(load_model(path), "ball")), c("food", "sport", "tech"))
})

test_that("training writes the files asked for and leaves no temporary file behind", {
  before <- temp_files()
  model <- classifier()
  expect_identical(temp_files(), before)
  expect_null(model$path)
  predict(model, "ball")
  evaluate_model(model, topics$text, topics$label)
  expect_identical(temp_files(), before)

  dir <- tempfile("velmorar-out-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  kept <- classifier(output = file.path(dir, "topics.bin"))
  expect_identical(sort(list.files(dir)), c("topics.bin", "topics.vec"))
  expect_identical(kept$path, file.path(normalizePath(dir), "topics.bin"))
  expect_identical(temp_files(), before)

  # A failed training removes the model file the engine had already created.
  expect_error(classifier(min_count = 1000, min_count_label = 1000),
               "Empty vocabulary. Try a smaller -minCount value.", fixed = TRUE)
  expect_identical(temp_files(), before)
})

test_that("progress shows at the default verbosity and verbose = 0 prints nothing", {
  quiet <- capture.output(model <- classifier(verbose = 0))
  expect_identical(quiet, character())
  loud <- in_child("train_classifier(topics$text, topics$label, dim = 10, bucket = 100,
                                      thread = 1)$kind")
  expect_identical(loud$value, "supervised")
  expect_true(any(grepl("Progress: 100.0%", loud$output, fixed = TRUE)))
  expect_true(any(grepl("Number of labels: 3", loud$output, fixed = TRUE)))
})

test_that("autotune keeps the arguments given and honours a size limit", {
  # A budget with room for at least one trial even on a slow, busy machine.
  child <- in_child("
    tune <- function(...) {
      autotune_classifier(topics$text, topics$label, valid$text, valid$label, duration = 4,
                          thread = 1, verbose = 0, ...)
    }
    fixed <- tune(dim = 12)
    small <- tune(dim = 10, model_size = '50k', bucket = 1000, word_ngrams = 2)
    list(dim = fixed$parameters$dim, quantized = c(fixed$quantized, small$quantized),
         accuracy = mean(as.character(predict(fixed, valid$text)) == valid$label),
         best = fixed$autotune$best_score, size = small$size)
  ")
  result <- child$value
  expect_identical(result$dim, 12L)
  expect_identical(result$quantized, c(FALSE, TRUE))
  # The model returned is the best trial's: it scores on the validation texts what the search
  # reported. (Which trial wins depends on how many fit in the time, so no one text's label
  # is certain.)
  expect_gt(result$best, 0.5)
  expect_equal(result$accuracy, result$best, tolerance = 1e-6)
  expect_lte(result$size, 50000)

  valid <- topic_data(30)
  tune <- function(...) {
    autotune_classifier(topics$text, topics$label, valid$text, valid$label, duration = 1,
                        thread = 1, verbose = 0, ...)
  }
  cases <- list(
    list(list(depth = 3), "Unknown training argument: `depth`."),
    list(list(model_size = "2MB"),
         "`model_size` must be a number of bytes or a string such as \"2M\""),
    list(list(metric_label = "new york"), "Labels must not contain white space"),
    list(list(dim = 0), "`dim` must be a single whole number from 1 to 65536, not 0.")
  )
  for (case in cases) expect_error(do.call(tune, case[[1]]), case[[2]], fixed = TRUE)
  expect_error(autotune_classifier(topics$text, topics$label, duration = 1),
               "Give the data as `valid_texts`, or as `valid_file`.", fixed = TRUE)
})

test_that("a size no trial fits in is named as the cause, whatever the budget", {
  sotu <- read_labelled_text(velmorar_example("sotu_train"))
  err <- tryCatch(autotune_classifier(sotu$text, sotu$label, sotu$text[1:300],
                                      sotu$label[1:300], duration = 2, model_size = "2K",
                                      thread = 2, verbose = 0),
                  error = conditionMessage)
  expect_match(err, "`model_size`", fixed = TRUE)
  expect_no_match(err, "enough time", fixed = TRUE)
})

test_that("an interrupted search says so: a warning with the best model, or R's interrupt", {
  skip_if_not(.Platform$OS.type == "unix")
  child <- in_child("
    tune <- function(...) {
      system(sprintf('(sleep 2; kill -INT %d) &', Sys.getpid()))
      started <- Sys.time()
      warned <- NULL
      how <- tryCatch(withCallingHandlers({
        model <- autotune_classifier(topics$text, topics$label, valid$text, valid$label,
                                     duration = 120, dim = 5, thread = 1, verbose = 0, ...)
        c(model$autotune$interrupted, class(model))
      }, velmorar_autotune_interrupted = function(w) {
        warned <<- conditionMessage(w)
        invokeRestart('muffleWarning')
      }), interrupt = function(e) 'interrupt', error = conditionMessage)
      list(how = how, warned = warned,
           seconds = as.numeric(difftime(Sys.time(), started, units = 'secs')))
    }
    # Trials that finish, then one that cannot finish before the interrupt.
    list(tune(), tune(epoch = 1000000))
  ")
  found <- child$value
  expect_identical(found[[1]]$how, c("TRUE", "velmorar_model"))
  expect_match(found[[1]]$warned, "The search was interrupted after", fixed = TRUE)
  expect_identical(found[[2]]$how, "interrupt")
  expect_null(found[[2]]$warned)
  # Far from the budget of 120 s.
  expect_true(all(vapply(found, `[[`, 0, "seconds") < 60))
})

test_that("word vectors default to 100,000 buckets, and the command line to the engine's", {
  texts <- rep(c("a b c d", "b c d e"), 10)
  for (type in c("skipgram", "cbow")) {
    model <- train_word_vectors(texts, type = type, dim = 2, epoch = 1, min_count = 1,
                                thread = 1, verbose = 0)
    expect_identical(model$parameters$bucket, 100000L)
    expect_identical(model$training$bucket, 100000L)
    expect_identical(training_defaults(type)$bucket, 100000L)
  }
  expect_identical(train_word_vectors(texts, dim = 2, epoch = 1, min_count = 1, bucket = 500,
                                      thread = 1, verbose = 0)$parameters$bucket, 500L)
  expect_identical(training_defaults("skipgram", engine = TRUE)$bucket, 2000000L)
  dir <- tempfile("buckets-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines(texts, file.path(dir, "texts.txt"))
  engine <- new(velmorar)
  capture.output(engine$execute(c("velmora", "skipgram", "-input", file.path(dir, "texts.txt"),
                                  "-output", file.path(dir, "cli"), "-dim", "1", "-epoch", "1",
                                  "-minCount", "1", "-thread", "1", "-verbose", "0")))
  engine$load(file.path(dir, "cli.bin"))
  expect_identical(engine$get_parameters()$bucket, 2000000L)
})

# Continued training, validation during training, early stopping and the training history.

sotu_train <- read_labelled_text(velmorar_example("sotu_train"))
sotu_test <- read_labelled_text(velmorar_example("sotu_test"))
accuracy <- function(model, data) mean(as.character(predict(model, data$text)) == data$label)
topics <- topic_corpus(60)
small <- train_classifier(topics$text, topics$label, dim = 5, epoch = 5, thread = 1, seed = 1,
                          verbose = 0)

# The value of `expr` and the text of every message it sent, which are not shown.
with_messages <- function(expr) {
  messages <- character()
  value <- withCallingHandlers(expr, message = function(m) {
    messages <<- c(messages, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  list(value = value, messages = paste(messages, collapse = ""))
}

test_that("continuing on the same data scores about as well as training longer", {
  # One thread and fixed seeds: every figure below is the same on every run. The continued
  # run starts its learning rate again, so it is not the longer run itself; on 750 test texts
  # 4 points of accuracy (30 texts) allow for that difference and no more.
  args <- list(dim = 20, lr = 0.5, word_ngrams = 2, bucket = 50000, thread = 1, verbose = 0)
  five <- do.call(train_classifier, c(list(sotu_train$text, sotu_train$label, epoch = 5,
                                           seed = 1), args))
  ten <- do.call(train_classifier, c(list(sotu_train$text, sotu_train$label, epoch = 10,
                                          seed = 1), args))
  continued <- update(five, sotu_train$text, sotu_train$label, epoch = 5, lr = 0.5, thread = 1,
                      seed = 2, verbose = 0)
  expect_gt(accuracy(ten, sotu_test), accuracy(five, sotu_test) + 0.03)
  expect_lt(abs(accuracy(continued, sotu_test) - accuracy(ten, sotu_test)), 0.04)
  # The model's own settings carried over; the texts of both runs count.
  expect_identical(continued$parameters$word_ngram, 2L)
  expect_identical(continued$training$bucket, 50000L)
  expect_equal(nobs(continued), 2 * nrow(sotu_train))
})

test_that("a classifier continued on data with a new label learns it and keeps the old ones", {
  # Paragraphs of Jane Austen as texts of a new label, beside 500 speeches of the old ones:
  # the held-out paragraphs get the new label, and the accuracy on the held-out speeches
  # drops by at most 3 points (22 of 750 texts).
  austen <- readLines(velmorar_example("austen"))
  austen <- austen[nchar(austen) > 200]
  initial <- train_classifier(sotu_train$text, sotu_train$label, dim = 20, epoch = 10,
                              lr = 0.5, word_ngrams = 2, bucket = 50000, thread = 1, seed = 1,
                              verbose = 0)
  set.seed(1)
  old <- sotu_train[sample(nrow(sotu_train), 500), ]
  more <- rbind(data.frame(label = "novel", text = austen[1:200]), old)
  continued <- update(initial, label ~ text, data = more, epoch = 5, lr = 0.5, thread = 1,
                      seed = 1, verbose = 0)
  expect_identical(labels(continued), c(labels(initial), "novel"))
  expect_gt(mean(predict(continued, austen[201:300]) == "novel"), 0.9)
  expect_gt(accuracy(continued, sotu_test), accuracy(initial, sotu_test) - 0.03)
  expect_true("novel" %in% levels(predict(continued, "a letter from her sister")))
  # The initial model is a value: it is as it was.
  expect_identical(labels(initial), sort(unique(sotu_train$label))[order(
    -table(sotu_train$label)[sort(unique(sotu_train$label))])])
  expect_false("novel" %in% labels(initial))
})

test_that("continued word vectors have the new words and keep the neighbours of the old", {
  austen <- readLines(velmorar_example("austen"))
  odd <- austen[c(TRUE, FALSE)]
  even <- c(austen[c(FALSE, TRUE)], rep("the knight rode his horse to the castle", 10))
  args <- list(dim = 30, maxn = 0, min_count = 3, thread = 1, verbose = 0)
  initial <- do.call(train_word_vectors, c(list(odd, epoch = 5, lr = 0.1, seed = 1), args))
  continued <- update(initial, even, epoch = 1, lr = 0.05, thread = 1, seed = 2, verbose = 0)
  fresh <- do.call(train_word_vectors, c(list(even, epoch = 1, lr = 0.05, seed = 2), args))
  expect_true("knight" %in% vocabulary(continued))
  expect_false("knight" %in% vocabulary(initial))
  expect_identical(vocabulary(continued)[seq_along(vocabulary(initial))], vocabulary(initial))
  expect_identical(continued$kind, "skipgram")
  # Of the 10 nearest neighbours of words common in both halves, the continued model keeps
  # about a third; a model trained on the new half alone shares almost none of them.
  words <- c("sister", "letter", "happy", "house", "mother", "evening", "brother")
  shared <- function(model) {
    mean(vapply(words, function(w) {
      length(intersect(nearest_neighbors(initial, w, k = 10)$neighbor,
                       nearest_neighbors(model, w, k = 10)$neighbor))
    }, numeric(1)))
  }
  expect_gte(shared(continued), 2.5)
  expect_lte(shared(fresh), 1)
})

test_that("a one-thread continued run with a seed is repeatable bit for bit", {
  runs <- lapply(1:2, function(i) {
    update(small, topics$text[1:30], topics$label[1:30], epoch = 3, thread = 1, seed = 5,
           verbose = 0)
  })
  expect_identical(word_vectors(runs[[1]], vocabulary(runs[[1]])),
                   word_vectors(runs[[2]], vocabulary(runs[[2]])))
  expect_identical(predict(runs[[1]], topics$text, type = "prob"),
                   predict(runs[[2]], topics$text, type = "prob"))
})

test_that("every run records its training loss, and validation points when asked", {
  history <- small$training$history
  expect_s3_class(history, "data.frame")
  expect_named(history, c("progress", "epoch", "loss", "validation_precision",
                          "validation_recall", "validation_loss", "kept"))
  expect_lte(nrow(history), 201L)
  expect_true(all(diff(history$progress) > 0))
  expect_true(all(is.na(history$validation_loss)))
  expect_identical(which(history$kept), nrow(history))
  expect_gte(history$progress[nrow(history)], 1)

  watched <- train_classifier(sotu_train$text, sotu_train$label, dim = 10, epoch = 4,
                              thread = 2, seed = 1, verbose = 0, validation_k = 2,
                              validation_points = 2,
                              validation = list(texts = sotu_test$text,
                                                labels = sotu_test$label))
  points <- watched$training$history[!is.na(watched$training$history$validation_loss), ]
  expect_identical(nrow(points), 8L)
  expect_true(all(points$validation_precision > 0 & points$validation_precision < 1))
  # At k = 2 every text has one label: recall is twice the precision.
  expect_equal(points$validation_recall, 2 * points$validation_precision)
  expect_lt(points$validation_loss[8], points$validation_loss[1])
  # The same set as a file and as a data frame gives the same scores (one thread, one seed).
  file <- tempfile(fileext = ".txt")
  on.exit(unlink(file))
  write_labelled_text(sotu_test$text, sotu_test$label, file)
  scored <- lapply(list(file, sotu_test), function(v) {
    m <- train_classifier(label ~ text, sotu_train, dim = 10, epoch = 2, thread = 1, seed = 3,
                          validation = v, verbose = 0)
    m$training$history$validation_loss
  })
  expect_identical(scored[[1]], scored[[2]])
})

test_that("early stopping returns the model of the best point and says where it stopped", {
  # Validation texts whose labels contradict the training data: the loss on them rises as the
  # model learns, so the first point is the best.
  contrary <- list(texts = topics$text, labels = c(topics$label[-1], topics$label[1]))
  # A flush of the token count per line puts the points within a line of each epoch's end.
  run <- with_messages(
    train_classifier(topics$text, topics$label, dim = 5, epoch = 30, lr = 0.5,
                     lr_update_rate = 1, thread = 1, seed = 1, verbose = 1,
                     validation = contrary, early_stopping = 2))
  expect_match(run$messages, paste("Early stopping at epoch 3.0[0-9]: the validation loss did",
                                   "not improve for 2 points. Keeping the model of epoch 1.0"))
  history <- run$value$training$history
  points <- which(!is.na(history$validation_loss))
  expect_length(points, 3L)
  expect_identical(which(history$kept), points[1])
  expect_identical(nrow(history), points[3])
  expect_lt(history$validation_loss[points[1]], min(history$validation_loss[points[2:3]]))
})

test_that("bad input is refused before any work, naming the argument", {
  vectors <- train_word_vectors(topics$text, dim = 5, epoch = 1, min_count = 1, thread = 1,
                                seed = 1, verbose = 0)
  big <- train_classifier(rep(topics$text, 5), rep(topics$label, 5), dim = 8, epoch = 2,
                          word_ngrams = 2, bucket = 2000, thread = 1, seed = 1, verbose = 0)
  quantized <- quantize_model(big, verbose = 0)
  cases <- list(
    list(quote(train_classifier(topics$text, topics$label, init_model = vectors, verbose = 0)),
         "`init_model` holds word vectors (skipgram): a classifier cannot be trained from it"),
    list(quote(train_word_vectors(topics$text, init_model = small, verbose = 0)),
         "`init_model` is a classifier: word vectors cannot be trained from it."),
    list(quote(update(quantized, topics$text, topics$label, verbose = 0)),
         "`init_model` is quantized, so it cannot be trained further"),
    list(quote(update(small, topics$text, topics$label, dim = 10, loss = "ns", verbose = 0)),
         "`dim` = 10 (the model has 5), `loss` = ns (the model has softmax) would change it."),
    list(quote(update(vectors, topics$text, type = "cbow", verbose = 0)),
         "`init_model` was trained with skipgram and continues with it, not with cbow."),
    list(quote(update(small, topics$text, topics$label, pretrained_vectors = vectors,
                      verbose = 0)),
         "Give `pretrained_vectors` or `init_model`, not both"),
    list(quote(update(small, epoch = 10)),
         "update() trains `object` further on new data: give `texts` and `labels`"),
    list(quote(train_classifier(topics$text, topics$label, epoch = 0, verbose = 0)),
         "`epoch` must be at least 1"),
    list(quote(train_word_vectors(topics$text, epoch = 0, verbose = 0)),
         "`epoch` must be at least 1"),
    list(quote(train_classifier(topics$text, topics$label, early_stopping = 2, verbose = 0)),
         "`early_stopping` needs a `validation` set to watch."),
    list(quote(train_classifier(topics$text, topics$label, verbose = 0,
                                validation = data.frame(text = character(),
                                                        label = character()))),
         "`validation` has no rows"),
    list(quote(train_classifier(topics$text, topics$label, verbose = 0, validation = 3)),
         "`validation` must be the path of a labelled file"),
    list(quote(train_classifier(topics$text, topics$label, verbose = 0,
                                validation = list(texts = "ball goal", labels = NA))),
         "validation labels")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
  # A model of word vectors read from a text file has no output rows to continue from.
  vec <- tempfile(fileext = ".vec")
  on.exit(unlink(vec), add = TRUE)
  writeLines(c("2 3", "ball 0.1 0.2 0.3", "goal 0.3 0.2 0.1"), vec)
  read <- read_word_vectors(vec, verbose = 0)
  expect_error(update(read, topics$text, min_count = 1, verbose = 0), "no output rows")
  # Nothing is written and the model is unchanged.
  out <- tempfile("continued")
  expect_error(update(small, topics$text, topics$label, dim = 10, output = out, verbose = 0))
  expect_false(any(file.exists(paste0(out, c(".bin", ".vec", ".lock")))))
  expect_identical(small$parameters$dim, 5L)
})

test_that("validation labels the model lacks count as errors, with a message", {
  validation <- list(texts = c("ball goal team", "bread apple soup", "kernel disk cpu"),
                     labels = c("sport", "food", "garden"))
  run <- with_messages(
    train_classifier(topics$text, topics$label, dim = 5, epoch = 20, lr = 0.5, thread = 1,
                     seed = 1, verbose = 1, validation = validation))
  expect_match(run$messages, "The validation set has 1 labels that the model lacks", fixed = TRUE)
  last <- run$value$training$history[nrow(run$value$training$history), ]
  expect_equal(last$validation_precision, 2 / 3)
})

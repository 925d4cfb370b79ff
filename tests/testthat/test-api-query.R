# Queries on trained models: predictions, vectors, neighbours, analogies, evaluation,
# compression, saving and loading, printing. Two small models are trained once for this file.

topics <- topic_corpus(90)
topic_label <- topics$label
topic_text <- topics$text
classifier <- train_classifier(topic_text, topic_label, dim = 10, epoch = 20, lr = 0.5,
                               word_ngrams = 2, bucket = 2000, thread = 1, verbose = 0)
corpus <- vapply(0:299, function(i) {
  paste0("w", (i * 7 + (0:7) * (1 + i %% 3)) %% 20, collapse = " ")
}, "")
vectors <- train_word_vectors(corpus, dim = 10, epoch = 3, min_count = 1, bucket = 200,
                              minn = 2, maxn = 3, thread = 1, verbose = 0)
probe <- c(s = "ball goal team", f = "soup cheese", t = "cpu disk kernel")

test_that("each type of predict has one shape whatever the texts", {
  levels <- sort(names(topic_words))
  texts <- c(probe, none = NA, empty = "")
  class1 <- predict(classifier, texts)
  expect_identical(class1, factor(c(s = "sport", f = "food", t = "tech", none = NA,
                                    empty = as.character(class1[["empty"]])),
                                  levels = levels))
  # A text rejected by the threshold is NA too, and the levels stay those of the model.
  expect_identical(predict(classifier, texts, threshold = 1),
                   factor(setNames(rep(NA_character_, 5), names(texts)), levels = levels))

  cases <- list(list(k = 2, ranks = 2L), list(k = 10, ranks = 3L))
  for (case in cases) {
    long <- predict(classifier, texts, k = case$k)
    expect_identical(names(long), c("id", "rank", "label", "probability"))
    expect_identical(long$id, rep(1:5, each = case$ranks))
    expect_identical(long$rank, rep(seq_len(case$ranks), 5))
    expect_identical(levels(long$label), levels)
    expect_identical(as.character(long$label[long$rank == 1]), as.character(class1))
    expect_identical(is.na(long$label), is.na(long$probability))
    expect_true(all(is.na(long$label[long$id == 4])))
    by_text <- split(long$probability[long$id != 4], long$id[long$id != 4])
    expect_true(all(vapply(by_text, function(p) !is.unsorted(rev(p)), logical(1))))
  }
  kept <- predict(classifier, probe, k = 3, threshold = 0.5)
  expect_true(all(is.na(kept$probability) | kept$probability >= 0.5))
  expect_identical(is.na(kept$label), is.na(kept$probability))
  # k = Inf is the long form: every label a text gets and nothing else, no row for the NA text.
  all_labels <- predict(classifier, texts, k = Inf)
  expect_identical(names(all_labels), c("id", "rank", "label", "probability"))
  expect_identical(all_labels$id, rep(c(1:3, 5L), each = 3L))
  expect_identical(all_labels$rank, rep(1:3, 4))
  expect_false(anyNA(all_labels))
  expect_identical(as.character(all_labels$label[all_labels$rank == 1]),
                   as.character(class1[-4]))
  above <- predict(classifier, texts, k = Inf, threshold = 0.5)
  expect_identical(above, predict(classifier, texts, k = 3, threshold = 0.5) |>
                     subset(!is.na(label)) |> `row.names<-`(NULL))
  expect_true(all(above$probability >= 0.5))
  expect_identical(nrow(predict(classifier, texts, k = Inf, threshold = 1)), 0L)

  prob <- predict(classifier, texts, type = "prob")
  expect_s3_class(prob, "data.frame")
  expect_identical(names(prob), levels)
  expect_identical(row.names(prob), names(texts))
  expect_true(all(is.na(prob["none", ])))
  full <- as.matrix(prob[-4, ])
  expect_true(all(full >= 0 & full <= 1))
  expect_equal(unname(rowSums(full)), rep(1, 4), tolerance = 1e-6)
  # The long form holds the same probabilities, up to the final renormalisation.
  long <- predict(classifier, probe, k = Inf)
  wide <- as.matrix(prob[1:3, ])
  expect_equal(long$probability, wide[cbind(long$id, match(long$label, levels))],
               tolerance = 1e-5)
  expect_identical(dim(predict(classifier, character(), type = "prob")), c(0L, 3L))
  expect_identical(predict(classifier, character()), factor(character(), levels = levels))
  expect_identical(nrow(predict(classifier, character(), k = 2)), 0L)
  # A line feed counts as a space: the whole text is one document.
  expect_identical(predict(classifier, "soup\ncheese", type = "prob"),
                   predict(classifier, "soup cheese", type = "prob"))
})

test_that("probabilities undo the engine's offset and sum to 1 for softmax and hs", {
  engine <- velmorar:::model_handle(classifier)$predict(paste0(probe[[1]], "\n"), -1L,
                                                                 0)[[1]]
  expect_gt(sum(engine), 1 + 2.5e-5)
  prob <- predict(classifier, probe[1], type = "prob")
  expect_equal(unlist(prob)[names(engine)], engine - 1e-5, tolerance = 1e-6)
  for (loss in c("softmax", "hs", "ova", "ns")) {
    model <- train_classifier(topic_text, topic_label, dim = 10, epoch = 5, loss = loss,
                              thread = 1, seed = 1, verbose = 0)
    p <- as.matrix(predict(model, probe, type = "prob"))
    expect_true(all(p >= 0 & p <= 1), info = loss)
    if (loss %in% c("softmax", "hs")) {
      expect_true(all(abs(rowSums(p) - 1) < 1e-6), info = loss)
    }
  }
})

test_that("predict and the queries refuse unusable arguments", {
  cases <- list(
    list(quote(predict(classifier)), "`newdata` is missing: give the texts to label."),
    list(quote(predict(classifier, 1:3)), "`newdata` must be a character vector"),
    list(quote(predict(classifier, "a", type = "raw")),
         "`type` must be one of \"class\", \"prob\", not \"raw\"."),
    list(quote(predict(classifier, "a", type = "prob", k = 2)),
         "`k` and `threshold` choose labels for type = \"class\""),
    list(quote(predict(classifier, "a", verbose = "yes")),
         "`verbose` must be TRUE, FALSE or a whole number from 0 to 2, not \"yes\"."),
    list(quote(predict(classifier, "a", k = 0)),
         "`k` must be a single whole number of at least 1, or Inf for all, not 0."),
    list(quote(predict(classifier, "a", threshold = 2)),
         "`threshold` must be a single number of at least 0 and at most 1, not 2."),
    list(quote(predict(vectors, "a")),
         "predict() needs a classifier; this model holds word vectors (skipgram)."),
    list(quote(evaluate_model(vectors, "a", "b")), "evaluate_model() needs a classifier"),
    list(quote(word_vectors(classifier, NA_character_)),
         "`words` must not contain NA; element 1 is NA."),
    list(quote(nearest_neighbors(vectors, "w1", k = -1)),
         "`k` must be a single whole number of at least 1, or Inf for all, not -1."),
    list(quote(analogies(vectors, c("w1", "w2"), c("w1", "w2", "w3"), "w4")),
         "`a`, `b` and `c` must have the same length or length 1; `a` has 2."),
    list(quote(word_vectors(list(), "a")),
         paste0("`model` must be a model from train_classifier(), train_word_vectors() or ",
                "load_model(), not a list of length 0."))
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("word and sentence vectors come as matrices named by word and text", {
  words <- c("w1", "w1", "never-seen")
  m <- word_vectors(vectors, words)
  expect_identical(dim(m), c(3L, 10L))
  expect_identical(rownames(m), words)
  expect_identical(m[1, ], m[2, ])
  expect_identical(dim(word_vectors(vectors, character())), c(0L, 10L))
  s <- sentence_vectors(vectors, c(a = "w1 w2", b = NA, c = "w1\nw2"))
  expect_identical(rownames(s), c("a", "b", "c"))
  expect_true(all(is.na(s["b", ])))
  expect_identical(s["a", ], s["c", ])
  # The mean of the unit-length word vectors.
  unit <- word_vectors(vectors, c("w1", "w2"))
  unit <- unit / sqrt(rowSums(unit^2))
  expect_equal(s["a", ], colMeans(unit), tolerance = 1e-5)
})

test_that("neighbours and analogies exclude the query words and agree with the vectors", {
  nn <- nearest_neighbors(vectors, c("w1", "w2"), k = 3)
  expect_identical(names(nn), c("word", "rank", "neighbor", "similarity"))
  expect_identical(nn$word, rep(c("w1", "w2"), each = 3))
  expect_identical(nn$rank, rep(1:3, 2))
  expect_false(any(nn$neighbor == nn$word))
  # More neighbours than the vocabulary holds: every other word once, no padding.
  all_nn <- nearest_neighbors(vectors, "w1", k = 1000)
  expect_identical(sort(all_nn$neighbor), sort(setdiff(vocabulary(vectors), "w1")))

  found <- analogies(vectors, "w1", "w2", c("w3", "w4"), k = 4)
  expect_identical(names(found), c("a", "b", "c", "rank", "word", "similarity"))
  expect_identical(found$c, rep(c("w3", "w4"), each = 4))
  for (query in c("w3", "w4")) {
    words <- setdiff(vocabulary(vectors), c("w1", "w2", query))
    unit <- function(v) v / sqrt(sum(v^2))
    wv <- word_vectors(vectors, c("w1", "w2", query))
    q <- unit(wv[1, ]) - unit(wv[2, ]) + unit(wv[3, ])
    vocab <- word_vectors(vectors, words)
    similarity <- drop((vocab / sqrt(rowSums(vocab^2))) %*% q) / sqrt(sum(q^2))
    mine <- found[found$c == query, ]
    expect_equal(mine$similarity, unname(sort(similarity, decreasing = TRUE)[1:4]),
                 tolerance = 1e-4)
    expect_equal(unname(similarity[mine$word]), mine$similarity, tolerance = 1e-4)
  }
  expect_identical(nrow(analogies(vectors, character(), "w2", "w3")), 0L)
})

test_that("evaluation counts and scores every label as R values", {
  path <- tempfile(fileext = ".txt")
  on.exit(unlink(path))
  test_text <- c(probe, "ball soup", "cpu honey")
  test_label <- list("sport", "food", "tech", c("sport", "food"), "tech")
  write_labelled_text(test_text, test_label, path)
  result <- evaluate_model(classifier, file = path, k = 2)
  expect_s3_class(result, "velmorar_evaluation")
  expect_identical(result$n, 5)
  # Every label, in the order of the predicted factor's levels, as in the confusion table.
  expect_identical(result$by_label$label, levels(predict(classifier, probe)))
  expect_identical(sum(result$by_label$n_true), 6)
  expect_identical(sum(result$by_label$n_predicted), 10)

  # The same counts from the predictions, label by label.
  long <- predict(classifier, test_text, k = 2)
  predicted <- unname(split(as.character(long$label), long$id))
  count <- function(f) {
    vapply(result$by_label$label, function(l) sum(mapply(f, l, predicted, test_label)), 0)
  }
  n_true <- count(function(l, p, t) l %in% t)
  n_predicted <- count(function(l, p, t) l %in% p)
  n_correct <- count(function(l, p, t) l %in% p && l %in% t)
  ratio <- function(a, b) ifelse(b > 0, a / b, NA_real_)
  expect_identical(result$by_label$n_true, unname(n_true))
  expect_identical(result$by_label$n_predicted, unname(n_predicted))
  expect_identical(result$by_label$n_correct, unname(n_correct))
  expect_equal(result$by_label$precision, unname(ratio(n_correct, n_predicted)))
  expect_equal(result$by_label$recall, unname(ratio(n_correct, n_true)))
  expect_equal(result$by_label$f1, unname(ratio(2 * n_correct, n_predicted + n_true)))
  expect_equal(result$precision, sum(n_correct) / 10)
  expect_equal(result$recall, sum(n_correct) / 6)
  expect_equal(result$f1, 2 * result$precision * result$recall /
                 (result$precision + result$recall))

  # At k = 1 precision is the share of right predictions; k = Inf recalls every label.
  same <- evaluate_model(classifier, topic_text, topic_label)
  expect_equal(same$precision, mean(predict(classifier, topic_text) == topic_label))
  expect_identical(evaluate_model(classifier, topic_text, topic_label, k = Inf)$recall, 1)
  expect_warning(unknown <- evaluate_model(classifier, c("ball", "soup"), c("sport", "drink")),
                 "which are left out of the evaluation: drink", fixed = TRUE)
  expect_identical(unknown$n, 1)
  # A label never predicted has no precision: NA, not NaN.
  none <- evaluate_model(classifier, "ball goal", "sport")
  expect_true(is.na(none$by_label$precision[none$by_label$label == "tech"]))
  expect_false(any(is.nan(none$by_label$precision)))
  printed <- capture.output(print(result))
  expect_match(printed[1], "Evaluation on 5 texts, 2 labels predicted per text", fixed = TRUE)
  # Several labels for a text: no confusion table.
  expect_null(result$confusion)
  expect_identical(result$micro, c(precision = result$precision, recall = result$recall,
                                   f1 = result$f1))
})

test_that("evaluation gives accuracy, macro averages and a confusion table", {
  texts <- c(probe, "ball soup", "cpu honey", "honey bread", "teapot")
  truth <- c("sport", "food", "tech", "tech", "tech", "sport", "food")
  result <- evaluate_model(classifier, texts, truth)
  top <- as.character(predict(classifier, texts))
  expect_equal(result$accuracy, mean(top == truth))
  confusion <- result$confusion
  expect_s3_class(confusion, "table")
  expect_identical(dimnames(confusion),
                   list(true = sort(names(topic_words)), predicted = sort(names(topic_words))))
  levels <- sort(unique(truth))
  expect_identical(as.vector(confusion), as.vector(table(factor(truth, levels),
                                                         factor(top, levels))))
  by <- result$by_label
  ratio <- function(a, b) ifelse(b > 0, a / b, 0)
  expect_equal(result$macro, c(precision = mean(ratio(by$n_correct, by$n_predicted)),
                               recall = mean(ratio(by$n_correct, by$n_true)),
                               f1 = mean(ratio(2 * by$n_correct, by$n_predicted + by$n_true))))
  # At k = 1 with one label per text, micro precision and recall are the accuracy.
  expect_equal(unname(result$micro[c("precision", "recall")]), rep(result$accuracy, 2))

  expect_identical(as.data.frame(result), result$by_label)
  overall <- as.data.frame(result, what = "overall")
  expect_identical(overall$metric, c("accuracy", "precision", "recall", "f1", "precision",
                                     "recall", "f1"))
  expect_identical(overall$average, c(NA, rep(c("micro", "macro"), each = 3)))
  expect_identical(overall$value, unname(c(result$accuracy, result$micro, result$macro)))
  printed <- capture.output(print(result))
  expect_true(any(grepl("^  macro: precision", printed)))
  expect_true(any(grepl("True (rows) against predicted (columns) labels", printed,
                        fixed = TRUE)))
})

test_that("quantization gives a smaller model that predicts like the original", {
  before <- predict(classifier, probe, type = "prob")
  small <- quantize_model(classifier, cutoff = 300, retrain = TRUE, texts = topic_text,
                          labels = topic_label, epoch = 5, thread = 1, verbose = 0)
  expect_true(small$quantized)
  expect_null(small$path)
  expect_lt(small$size, classifier$size)
  expect_identical(predict(classifier, probe, type = "prob"), before)
  expect_identical(predict(small, probe), predict(classifier, probe))
  # Arguments left out are the engine's default (dsub) and, for retraining, the model's own.
  expect_identical(small$training[c("dsub", "epoch", "lr")],
                   list(dsub = 2L, epoch = 5L, lr = classifier$parameters$learning_rate))
  own <- quantize_model(classifier, cutoff = 300, retrain = TRUE, texts = topic_text,
                        labels = topic_label, thread = 1, verbose = 0)
  expect_identical(own$training[c("epoch", "lr")],
                   classifier$parameters[c("epoch", "learning_rate")] |>
                     stats::setNames(c("epoch", "lr")))
  # The compressed model does not depend on the threads; a progress line shows the codebooks.
  messages <- character()
  shown <- utils::capture.output(threaded <- withCallingHandlers(
    quantize_model(classifier, thread = 4, verbose = 2),
    message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    }))
  expect_true(any(grepl("5 of 5 codebooks learnt", c(shown, messages), fixed = TRUE)))
  files <- c(tempfile(fileext = ".vqz"), tempfile(fileext = ".vqz"))
  save_model(threaded, files[1])
  save_model(quantize_model(classifier, thread = 1, verbose = 0), files[2])
  expect_identical(unname(tools::md5sum(files[1])), unname(tools::md5sum(files[2])))
  plain <- quantize_model(classifier, verbose = 0, dsub = 5, qnorm = TRUE)
  expect_true(plain$quantized)
  expect_identical(plain$training$dsub, 5L)

  dir <- tempfile("velmorar-q-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  kept <- quantize_model(classifier, output = file.path(dir, "small"), verbose = 0)
  expect_identical(list.files(dir), "small.vqz")
  expect_identical(kept$path, file.path(dir, "small.vqz"))
  expect_identical(file.size(kept$path), kept$size)
  expect_identical(predict(load_model(kept$path), probe, type = "prob"),
                   predict(kept, probe, type = "prob"))

  cases <- list(
    list(quote(quantize_model(small)), "This model is quantized already."),
    list(quote(quantize_model(vectors)), "quantize_model() needs a classifier"),
    list(quote(quantize_model(classifier, dsub = 1e6)),
         "`dsub` must be a single whole number from 1 to 256, not 1e+06."),
    list(quote(quantize_model(classifier, cutoff = 100)),
         "`cutoff` must be 0 (keep every row) or at least 256, not 100."),
    list(quote(quantize_model(classifier, retrain = TRUE, texts = topic_text,
                              labels = topic_label)),
         "Retraining follows pruning: give a `cutoff` or a `model_size` with `retrain = TRUE`."),
    list(quote(quantize_model(classifier, cutoff = 300, retrain = TRUE)),
         "Retraining needs the training data: give `texts` and `labels`, or `file`."),
    list(quote(quantize_model(classifier, texts = topic_text, labels = topic_label)),
         "Training data are used only for retraining"),
    list(quote(quantize_model(classifier, qout = TRUE, verbose = 0)),
         "Matrix too small for quantization, must have at least 256 rows")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("a size target chooses the rows to keep and is never exceeded", {
  every <- quantize_model(classifier, verbose = 0)
  fewest <- quantize_model(classifier, cutoff = 256, verbose = 0)
  between <- round((every$size + fewest$size) / 2)
  rows <- classifier$parameters$n_words + classifier$parameters$bucket
  fitted <- quantize_model(classifier, model_size = between, verbose = 0)
  expect_lte(fitted$size, between)
  expect_gte(fitted$training$cutoff, 256L)
  expect_lt(fitted$training$cutoff, rows)
  expect_identical(fitted$training$model_size, as.character(between))
  # The model is the one that cutoff gives.
  same <- quantize_model(classifier, cutoff = fitted$training$cutoff, verbose = 0)
  expect_identical(predict(fitted, probe, type = "prob"), predict(same, probe, type = "prob"))
  # Room for every row: nothing is pruned.
  roomy <- quantize_model(classifier, model_size = paste0(ceiling(every$size / 1000), "K"),
                          verbose = 0)
  expect_identical(roomy$training$cutoff, 0L)
  # Byte counts beyond what the engine reads as a number go in the unit that holds them.
  expect_identical(quantize_model(classifier, model_size = 3e9, verbose = 0)$training$model_size,
                   "3G")
  expect_identical(predict(roomy, probe, type = "prob"), predict(every, probe, type = "prob"))
  retrained <- quantize_model(classifier, model_size = between, retrain = TRUE,
                              texts = topic_text, labels = topic_label, epoch = 5, thread = 1,
                              verbose = 0)
  expect_lte(retrained$size, between)
  expect_identical(retrained$training$retrain, TRUE)

  dir <- tempfile("velmorar-size-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- file.path(dir, "small")
  written <- quantize_model(classifier, out, model_size = between, verbose = 0)
  expect_lte(file.size(written$path), between)
  before <- unname(tools::md5sum(written$path))
  # Nothing fits: an error, and the file already there is left as it was.
  expect_error(quantize_model(classifier, out, model_size = fewest$size - 1, verbose = 0),
               "The model does not fit in `model_size`", fixed = TRUE)
  expect_identical(unname(tools::md5sum(written$path)), before)
  expect_identical(list.files(dir), "small.vqz")

  cases <- list(
    list(quote(quantize_model(classifier, cutoff = 300, model_size = "20K")),
         "Give either `cutoff` or `model_size`, not both"),
    list(quote(quantize_model(classifier, model_size = "20 kB")),
         "`model_size` must be a number of bytes or a string such as \"2M\""),
    list(quote(quantize_model(classifier, model_size = 0)),
         "`model_size` must be a whole number of bytes, at least 1"),
    list(quote(quantize_model(classifier, model_size = 3000000001)),
         "above 2147483647, a multiple of 1000, not 3000000001."),
    list(quote(quantize_model(classifier, model_size = "20K", retrain = TRUE)),
         "Retraining needs the training data")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("quantize_model() refuses an output it cannot write before compressing", {
  # A folder that takes no file, even for a privileged user.
  skip_if_not(dir.exists("/proc") && !suppressWarnings(file.create("/proc/velmorar-probe")))
  shown <- character()
  expect_error(withCallingHandlers(
    quantize_model(classifier, "/proc/velmorar-small", model_size = "1M", verbose = 1),
    message = function(m) {
      shown <<- c(shown, conditionMessage(m))
      invokeRestart("muffleMessage")
    }
  ), "/proc/velmorar-small.vqz cannot be opened for saving!", fixed = TRUE)
  expect_identical(shown, character())
})

test_that("models round-trip through files, and through saveRDS in a session", {
  path <- tempfile(fileext = ".bin")
  on.exit(unlink(path))
  expect_identical(save_model(classifier, path), path)
  loaded <- load_model(path)
  expect_identical(predict(loaded, probe, type = "prob"),
                   predict(classifier, probe, type = "prob"))
  expect_identical(loaded$parameters, classifier$parameters)
  expect_null(loaded$training)
  expect_identical(vocabulary(loaded), vocabulary(classifier))

  rds <- tempfile(fileext = ".rds")
  on.exit(unlink(rds), add = TRUE)
  saveRDS(loaded, rds)
  restored <- readRDS(rds)
  expect_identical(predict(restored, probe), predict(loaded, probe))

  not_model <- tempfile(fileext = ".bin")
  on.exit(unlink(not_model), add = TRUE)
  writeLines("not a model", not_model)
  expect_error(load_model(not_model))
  expect_error(load_model(file.path(tempdir(), "missing.bin")),
               "`path` must name an existing file", fixed = TRUE)
  expect_error(save_model(classifier, tempdir()), "`path` names a directory", fixed = TRUE)
  expect_error(save_model("model", path), "`model` must be a model", fixed = TRUE)
  gone <- loaded
  gone$state <- NULL
  expect_error(predict(gone, "ball"), "`model` has lost its state", fixed = TRUE)
})

test_that("the model class answers analogies, evaluations and its quantized state", {
  path <- tempfile(fileext = ".txt")
  on.exit(unlink(path))
  write_labelled_text(probe, c("sport", "food", "tech"), path)
  handle <- new(velmorar)
  one <- matrix(0.5, 1, 10)
  files <- c(vectors = save_model(vectors, tempfile()),
             classifier = save_model(classifier, tempfile()))
  on.exit(unlink(files), add = TRUE)
  cases <- list(
    list(quote(handle$get_analogies(one, one, one, list(), 2L, 1L, 0L)),
         "This model has not yet been loaded."),
    list(quote(handle$evaluate(path, 1L, 0)), "This model has not yet been loaded."),
    list(quote(handle$is_quantized()), "This model has not yet been loaded."),
    list(quote({
      handle$load(files[["vectors"]])
      handle$evaluate(path, 1L, 0)
    }), "Model needs to be supervised for evaluation!"),
    list(quote(handle$get_analogies(one, one, one, list(), 0L, 1L, 0L)),
         "k needs to be 1 or higher!"),
    list(quote(handle$get_analogies(one, one, one, list(), 1L, 0L, 0L)),
         "thread needs to be 1 or higher!"),
    list(quote(handle$get_analogies(one, one, rbind(one, one), list(), 1L, 1L, 0L)),
         "a, b and c need the same number of vectors."),
    list(quote(handle$get_analogies(one, one, one, list("w1", "w2"), 1L, 1L, 0L)),
         "Give one set of excluded words per query, or none."),
    list(quote({
      handle$load(files[["classifier"]])
      handle$evaluate(file.path(tempdir(), "missing.txt"), 1L, 0)
    }), paste0("Test file cannot be opened: ", file.path(tempdir(), "missing.txt"))),
    list(quote(handle$evaluate(path, 0L, 0)), "k needs to be 1 or higher!")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # The object stays usable after every error.
  result <- handle$evaluate(path, -1L, 0)
  expect_identical(result$examples, 3)
  expect_identical(result$recall, 1)
  expect_named(result$labels, c("label", "precision", "recall", "f1", "gold", "predicted",
                                "correct"))
  expect_false(handle$is_quantized())
  handle$load(files[["vectors"]])
  query <- handle$get_vectors(c("w1", "w2", "w3"))
  found <- handle$get_analogies(query[1, , drop = FALSE], query[2, , drop = FALSE],
                                query[3, , drop = FALSE], list(c("w1", "w2", "w3")), 1000L, 2L,
                                0L)
  expect_identical(found$rank, seq_len(18))
  expect_false(any(c("w1", "w2", "w3") %in% found$word))
})

test_that("print and summary show kind, sizes and parameters", {
  printed <- capture.output(print(classifier))
  expect_identical(printed[1], "velmorar classifier (supervised, softmax loss)")
  expect_identical(printed[2], "  3 labels, 19 words, dimension 10")
  expect_match(printed[4], "^  in memory: [0-9.]+ kB, not saved to a file$")
  path <- save_model(classifier, tempfile())
  on.exit(unlink(path))
  shown <- capture.output(print(load_model(path)))[4]
  expect_match(shown, "^  in memory: [0-9.]+ kB, from ")
  expect_identical(sub("^.*, from ", "", shown), normalizePath(path))
  expect_identical(capture.output(print(vectors))[1:3], c(
    "velmorar word vectors (skipgram, ns loss)", "  21 words, dimension 10",
    "  character n-grams 2-3, 200 buckets"
  ))
  # Trained word vectors keep only the bucket rows their words use; their file has them all.
  wide <- train_word_vectors(corpus, dim = 10, epoch = 1, min_count = 1, bucket = 20000,
                             minn = 2, maxn = 3, thread = 1, verbose = 0)
  expect_lt(length(serialize(wide, NULL)), summary(wide)$file_size / 4)
  s <- summary(classifier)
  expect_s3_class(s, "summary.velmorar_model")
  expect_identical(s$labels, labels(classifier))
  expect_identical(s$parameters$value[s$parameters$parameter == "epoch"], "20")
  expect_identical(s$training$lr, 0.5)
  text <- capture.output(print(s))
  expect_true("Stored parameters:" %in% text)
  expect_true(any(grepl("lr = 0.5", text, fixed = TRUE)))
  expect_identical(labels(classifier)[order(labels(classifier))], sort(names(topic_words)))
  expect_identical(vocabulary(vectors)[1], "</s>")
})

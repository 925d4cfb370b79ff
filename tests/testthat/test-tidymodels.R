# The parsnip model type: fitting on formulas and x/y, prediction tibbles, engine arguments,
# tuning and resampling, sequentially and on parallel workers.

skip_if_not_installed("parsnip")
skip_if_not_installed("tibble")

# Three topics whose texts share no word; a fourth level that no text has, and a level whose
# name is no valid label.
tidy_words <- list(
  sport = c("ball", "goal", "team", "match", "score", "coach", "pitch", "league"),
  food = c("bread", "apple", "soup", "cheese", "salad", "honey", "pasta", "onion"),
  "big tech" = c("cpu", "disk", "kernel", "memory", "server", "cable", "chip", "cache")
)
tidy_data <- function(n, seed) {
  set.seed(seed)
  topic <- sample(names(tidy_words), n, replace = TRUE)
  text <- vapply(topic, function(t) paste(sample(tidy_words[[t]], 4), collapse = " "), "")
  data.frame(topic = factor(topic, levels = c("food", "big tech", "absent", "sport")),
             text = unname(text), stringsAsFactors = FALSE)
}
tidy_train <- tidy_data(150, 1)
tidy_test <- tidy_data(30, 2)

quiet_classifier <- function(main = list(), engine = list()) {
  classifier <- do.call(velmorar_classifier, main)
  do.call(parsnip::set_engine,
          c(list(classifier, "velmorar"), utils::modifyList(list(dim = 10, thread = 1, seed = 1),
                                                      engine)))
}

test_that("fits on a formula and on x/y and predicts standard tibbles with every level", {
  classifier <- quiet_classifier(list(epochs = 20, learn_rate = 0.5))
  by_formula <- parsnip::fit(classifier, topic ~ text, data = tidy_train)
  by_xy <- parsnip::fit_xy(classifier, x = tidy_train["text"], y = tidy_train$topic)
  levels <- levels(tidy_train$topic)
  for (fitted in list(by_formula, by_xy)) {
    classes <- predict(fitted, tidy_test)
    expect_s3_class(classes, "tbl_df")
    expect_named(classes, ".pred_class")
    expect_identical(levels(classes$.pred_class), levels)
    # Separable topics, the level with white space among them, are all found.
    expect_identical(as.character(classes$.pred_class), as.character(tidy_test$topic))

    probs <- predict(fitted, tidy_test, type = "prob")
    expect_s3_class(probs, "tbl_df")
    expect_named(probs, paste0(".pred_", levels))
    expect_equal(nrow(probs), nrow(tidy_test))
    expect_true(all(probs$.pred_absent == 0))
    expect_equal(unname(rowSums(probs)), rep(1, nrow(tidy_test)), tolerance = 1e-3)
    best <- levels[max.col(as.matrix(probs), ties.method = "first")]
    expect_identical(best, as.character(classes$.pred_class))
  }
  # The same engine seed and one thread: the two interfaces fit the same model.
  expect_equal(predict(by_formula, tidy_test, type = "prob"),
               predict(by_xy, tidy_test, type = "prob"))
  # An NA text is no prediction: NA in every column, the unseen level's included.
  gaps <- tidy_test[1:3, ]
  gaps$text[2] <- NA
  probs <- predict(by_formula, gaps, type = "prob")
  expect_true(all(is.na(unlist(probs[2, ]))))
  expect_false(anyNA(probs[-2, ]))
  expect_identical(is.na(predict(by_formula, gaps)$.pred_class), c(FALSE, TRUE, FALSE))
  # An empty data frame gives empty tibbles of the same columns.
  none <- predict(by_formula, tidy_test[0, ], type = "prob")
  expect_named(none, paste0(".pred_", levels))
  expect_equal(nrow(none), 0L)
})

test_that("main and engine arguments reach the training function", {
  classifier <- quiet_classifier(list(epochs = 3, learn_rate = 0.2),
                     list(dim = 7, word_ngrams = 2, bucket = 1000, loss = "ova", minn = 2,
                          maxn = 3))
  model <- parsnip::extract_fit_engine(parsnip::fit(classifier, topic ~ text, data = tidy_train))
  expect_s3_class(model, "velmorar_model")
  p <- model$parameters
  expect_identical(list(p$dim, p$epoch, p$word_ngram, p$bucket, p$loss_name, p$min_ngram,
                        p$max_ngram),
                   list(7L, 3L, 2L, 1000L, "one-vs-all", 2L, 3L))
  expect_identical(model$training$lr, 0.2)

  twice <- quiet_classifier(list(learn_rate = 0.2), list(lr = 0.3))
  expect_error(parsnip::fit(twice, topic ~ text, data = tidy_train),
               "`lr` is given twice: as `learn_rate` and as an engine argument")
  two_columns <- data.frame(tidy_train, other = "x")
  expect_error(parsnip::fit(quiet_classifier(), topic ~ text + other, data = two_columns),
               "one column of texts")
  expect_error(parsnip::fit(quiet_classifier(), as.character(topic) ~ text, data = tidy_train),
               "outcome|factor")
  expect_error(velmorar_classifier(mode = "regression"), "classification")
})

test_that("the tunable arguments have dials parameters with sensible ranges", {
  skip_if_not_installed("tune")
  skip_if_not_installed("dials")
  classifier <- parsnip::set_engine(
    velmorar_classifier(learn_rate = tune::tune(), epochs = tune::tune()), "velmorar",
    word_ngrams = tune::tune(), dim = tune::tune(), min_count = tune::tune(),
    loss = tune::tune()
  )
  params <- tune::extract_parameter_set_dials(classifier)
  expect_setequal(params$id, c("learn_rate", "epochs", "word_ngrams", "dim", "min_count",
                               "loss"))
  ranges <- lapply(setNames(params$object, params$id), function(p) {
    if (inherits(p, "qual_param")) p$values else unname(unlist(dials::range_get(p)))
  })
  expect_equal((ranges$learn_rate), 10^c(-1.3, 0.2))
  expect_equal((ranges$epochs), c(5, 50))
  expect_equal((ranges$word_ngrams), c(1, 3))
  expect_equal((ranges$dim), c(10, 200))
  expect_equal((ranges$min_count), c(1, 10))
  expect_setequal(ranges$loss, c("softmax", "hs", "ova", "ns"))
  engine_names <- parsnip::set_engine(velmorar_classifier(), "velmorar", lr = tune::tune(),
                                      epoch = tune::tune())
  expect_setequal(tune::extract_parameter_set_dials(engine_names)$id, c("lr", "epoch"))
  # A grid drawn from the set fits: every value is one the engine takes.
  grid <- dials::grid_regular(params, levels = 2)
  expect_true(all(grid$word_ngrams %in% 1:3) && all(grid$loss %in% ranges$loss))
})

tune_inputs <- function() {
  set.seed(3)
  list(
    folds = rsample::vfold_cv(tidy_train, v = 2),
    flow = workflows::add_formula(
      workflows::add_model(workflows::workflow(),
                           quiet_classifier(list(epochs = tune::tune()),
                                      list(word_ngrams = tune::tune(), bucket = 1000))),
      topic ~ text
    ),
    grid = data.frame(epochs = c(2L, 20L), word_ngrams = c(1L, 2L))
  )
}

test_that("works in workflows, fit_resamples() and tune_grid()", {
  for (p in c("tune", "rsample", "workflows", "yardstick")) skip_if_not_installed(p)
  set.seed(2)
  folds <- rsample::vfold_cv(tidy_train, v = 2)
  resampled <- tune::fit_resamples(quiet_classifier(list(epochs = 20, learn_rate = 0.5)),
                                   topic ~ text, folds,
                                   control = tune::control_resamples(save_pred = TRUE))
  metrics <- tune::collect_metrics(resampled)
  expect_true(all(c("accuracy", "roc_auc") %in% metrics$.metric))
  expect_equal(metrics$mean[metrics$.metric == "accuracy"], 1)
  predictions <- tune::collect_predictions(resampled)
  expect_equal(nrow(predictions), nrow(tidy_train))
  expect_true(all(predictions$.pred_absent == 0))

  inputs <- tune_inputs()
  tuned <- tune::tune_grid(inputs$flow, inputs$folds, grid = inputs$grid,
                           metrics = yardstick::metric_set(yardstick::accuracy))
  metrics <- tune::collect_metrics(tuned)
  expect_equal(nrow(metrics), 2L)
  expect_identical(sort(metrics$epochs), c(2L, 20L))
  best <- tune::select_best(tuned, metric = "accuracy")
  final <- parsnip::fit(tune::finalize_workflow(inputs$flow, best), tidy_train)
  model <- workflows::extract_fit_engine(final)
  expect_identical(model$parameters$epoch, best$epochs)
  expect_identical(model$parameters$word_ngram, best$word_ngrams)
  expect_identical(levels(predict(final, tidy_test)$.pred_class), levels(tidy_train$topic))
})

test_that("tune_grid() on parallel workers gives the sequential results", {
  for (p in c("tune", "rsample", "workflows", "yardstick", "future")) skip_if_not_installed(p)
  inputs <- tune_inputs()
  metrics <- yardstick::metric_set(yardstick::accuracy, yardstick::mn_log_loss)
  sequential <- tune::tune_grid(inputs$flow, inputs$folds, grid = inputs$grid,
                                metrics = metrics)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  parallel <- tune::tune_grid(inputs$flow, inputs$folds, grid = inputs$grid, metrics = metrics,
                              control = tune::control_grid(extract = identity))
  expect_equal(tune::collect_metrics(parallel), tune::collect_metrics(sequential))
  # The workflows fitted on the workers come back as working models.
  extracted <- parallel$.extracts[[1]]$.extracts[[1]]
  expect_identical(levels(predict(extracted, tidy_test)$.pred_class), levels(tidy_train$topic))
})

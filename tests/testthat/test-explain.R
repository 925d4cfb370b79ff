# Explanations of predictions, label features, and the tidy summaries of evaluations and models.

explain_train <- read_labelled_text(velmorar_example("sotu_train"))[1:1200, ]
explain_texts <- c(explain_train$text[1:12], "an unheardofword", "", "taxes taxes taxes")

explain_model <- function(loss = "softmax", word_ngrams = 1, maxn = 0, store = "dense") {
  model <- train_classifier(explain_train$text, explain_train$label, dim = 10, epoch = 5,
                            lr = 0.5, loss = loss, word_ngrams = word_ngrams,
                            minn = if (maxn > 0) 3 else 0, maxn = maxn, bucket = 5000,
                            thread = 2, verbose = 0)
  switch(store,
    dense = model,
    quantized = quantize_model(model, thread = 2, verbose = 0),
    pruned = quantize_model(model, cutoff = 2000, thread = 2, verbose = 0)
  )
}

# Per text and label: the sum of the contributions and the score.
explained_sums <- function(x) {
  keys <- unique(x[c("id", "label", "score", "probability")])
  keys$sum <- mapply(function(i, l) sum(x$contribution[x$id == i & x$label == l]),
                     keys$id, as.character(keys$label))
  keys
}

test_that("contributions add up to the score and scores give prediction's probabilities", {
  cases <- list(
    list(loss = "softmax"), list(loss = "softmax", word_ngrams = 2),
    list(loss = "softmax", maxn = 4), list(loss = "softmax", word_ngrams = 2, maxn = 4),
    list(loss = "softmax", word_ngrams = 2, maxn = 4, store = "quantized"),
    list(loss = "softmax", word_ngrams = 2, store = "pruned"),
    list(loss = "softmax", maxn = 4, store = "pruned"),
    list(loss = "ova", word_ngrams = 2), list(loss = "ns", maxn = 4),
    list(loss = "hs", word_ngrams = 2, maxn = 4)
  )
  for (case in cases) {
    label <- paste(unlist(case), collapse = " ")
    model <- do.call(explain_model, case)
    levels <- labels(model)
    prob <- predict(model, explain_texts, type = "prob")
    for (by in c("row", "word")) {
      x <- explain_predictions(model, explain_texts, labels = levels, by = by)
      expect_s3_class(x, "velmorar_explanation")
      expect_named(x, c("id", "label", "token", "kind", "contribution", "score", "probability"))
      sums <- explained_sums(x)
      expect_equal(nrow(sums), length(explain_texts) * length(levels), label = label)
      expect_true(all(abs(sums$sum - sums$score) <= 1e-5 * pmax(1, abs(sums$score))),
                  label = label)
      # The probability column is predict(type = "prob").
      expect_equal(sums$probability,
                   prob[cbind(sums$id, match(as.character(sums$label), names(prob)))],
                   tolerance = 1e-6, label = label)
      if (by == "word") expect_false(any(x$kind == "char_ngram"), label = label)
      if (by == "row" && isTRUE(case$maxn > 0)) {
        expect_true(any(x$kind == "char_ngram"), label = label)
      }
    }
    if (case$loss == "softmax") {
      scores <- matrix(sums$score, ncol = length(levels), byrow = TRUE)
      recomputed <- exp(scores) / rowSums(exp(scores))
      expect_equal(recomputed, unname(as.matrix(prob[levels])), tolerance = 1e-5,
                   label = label)
    }
    if (case$loss %in% c("ova", "ns")) {
      # Prediction takes the logistic function from a table in steps of 1/32.
      expect_true(all(abs(plogis(sums$score) - sums$probability) < 0.01), label = label)
    }
    if (isTRUE(case$word_ngrams > 1)) {
      expect_true("taxes taxes" %in% x$token[x$kind == "word_ngram"] ||
                    identical(case$store, "pruned"), label = label)
    }
  }
})

test_that("the k best labels are prediction's, and pruned or unknown words contribute nothing", {
  model <- explain_model(word_ngrams = 2, store = "pruned")
  x <- explain_predictions(model, explain_texts, k = 2)
  top <- predict(model, explain_texts, k = 2)
  keys <- unique(x[c("id", "label", "probability")])
  expect_identical(keys$label, top$label)
  expect_equal(keys$probability, top$probability, tolerance = 1e-6)
  dropped <- setdiff(unique(unlist(strsplit(explain_train$text[1:12], " "))), vocabulary(model))
  expect_gt(length(dropped), 0)
  words <- x[x$kind == "word", ]
  expect_true(all(words$contribution[words$token %in% c(dropped, "unheardofword")] == 0))
  expect_true(all(words$contribution[words$token %in% vocabulary(model)] != 0))
  # Every word of a text has its line, in order, and every text ends with the end of line.
  first <- x[x$id == 1 & x$label == x$label[1] & x$kind %in% c("word", "end_of_line"), ]
  expect_identical(first$token,
                   c(strsplit(explain_train$text[1], " ")[[1]], "</s>"))
  empty <- x[x$id == 14, ]
  expect_identical(unique(as.character(empty$token)), "</s>")
})

test_that("bad input gives errors naming the argument or NA rows", {
  model <- explain_model()
  n <- length(labels(model))
  vectors <- train_word_vectors(file = velmorar_example("austen"), dim = 5, epoch = 1,
                                bucket = 1000, thread = 1, verbose = 0)
  errors <- list(
    list(quote(explain_predictions(vectors, "a")), "needs a classifier"),
    list(quote(label_features(vectors)), "needs a classifier"),
    list(quote(explain_predictions(model, "a", labels = c("republican", "tory"))),
         "`labels` holds label the model does not know: tory"),
    list(quote(explain_predictions(model, "a", labels = NA_character_)), "`labels` must be"),
    list(quote(explain_predictions(model, "a", k = 0)), "`k` must be"),
    list(quote(explain_predictions(model, "a", k = n + 1)), "`k` must be"),
    list(quote(explain_predictions(model, "a", k = 2, labels = "republican")), "`k` or `labels`"),
    list(quote(explain_predictions(model, 1:3)), "`newdata`"),
    list(quote(explain_predictions(model, "a", by = "token")), "`by` must be one of"),
    list(quote(label_features(model, top = 0)), "`top` must be"),
    list(quote(label_features(model, labels = "tory")), "`labels` holds")
  )
  for (e in errors) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE)
  # A list is tokens, as wherever texts are taken.
  expect_identical(explain_predictions(model, list(c("war", "taxes"))),
                   explain_predictions(model, "war taxes"))

  x <- explain_predictions(model, c("taxes", NA, "war"))
  na <- x[x$id == 2, ]
  expect_equal(nrow(na), 1L)
  expect_true(is.na(na$label) && is.na(na$token) && is.na(na$contribution) && is.na(na$score))
  expect_false(anyNA(x$contribution[x$id != 2]))
  asked <- explain_predictions(model, NA_character_, labels = c("republican", "whig"))
  expect_identical(as.character(asked$label), c("republican", "whig"))
  expect_true(all(is.na(asked$score)))
  expect_identical(nrow(explain_predictions(model, character())), 0L)
  expect_output(print(x), "Text 1, label")
  expect_output(print(x), "Text 2: nothing to explain")
})

test_that("results do not depend on the number of threads", {
  model <- explain_model(word_ngrams = 2, maxn = 4)
  many <- rep(explain_texts, 60)
  expect_identical(explain_predictions(model, many, k = 3, thread = 1),
                   explain_predictions(model, many, k = 3, thread = 3))
  expect_identical(label_features(model, thread = 1), label_features(model, thread = 3))
})

test_that("label features rank words by the score one occurrence adds", {
  model <- explain_model()
  f <- label_features(model, labels = c("whig", "republican"), top = 5)
  expect_named(f, c("label", "rank", "word", "weight"))
  expect_identical(as.character(f$label), rep(c("whig", "republican"), each = 5))
  expect_identical(f$rank, rep(1:5, 2))
  for (l in c("whig", "republican")) expect_false(is.unsorted(-f$weight[f$label == l]))
  all <- label_features(model, top = Inf)
  expect_identical(nrow(all), length(labels(model)) * length(vocabulary(model)))
  # A text of one word has two rows, the word's and the end of line's.
  words <- setdiff(f$word[f$label == "whig"], "</s>")
  x <- explain_predictions(model, words, labels = "whig")
  x <- x[x$kind == "word", ]
  expect_equal(x$contribution * 2, f$weight[match(x$token, f$word)], tolerance = 1e-9)
})

test_that("tidy, glance and augment summarise evaluations and models", {
  skip_if_not_installed("generics")
  model <- explain_model(loss = "ns")
  test <- read_labelled_text(velmorar_example("sotu_test"))[1:200, ]
  result <- evaluate_model(model, test$text, test$label)
  tidied <- generics::tidy(result)
  expect_named(tidied, c("label", "precision", "recall", "f1", "support"))
  expect_identical(tidied$label, result$by_label$label)
  expect_setequal(tidied$label, labels(model))
  expect_equal(sum(tidied$support), result$n)
  glanced <- generics::glance(result)
  expect_equal(nrow(glanced), 1L)
  expect_equal(glanced$accuracy, result$accuracy)
  expect_equal(glanced$f1_macro, result$macro[["f1"]])
  expect_equal(glanced$n, result$n)

  g <- generics::glance(model)
  expect_identical(g$kind, "supervised")
  expect_identical(g$loss, "ns")
  expect_identical(g$labels, length(labels(model)))
  expect_equal(g$file_size, model$size)
  expect_identical(g$memory_size, as.numeric(model_size(model)))
  expect_equal(as.data.frame(generics::tidy(model, top = 2)), label_features(model, top = 2))

  augmented <- generics::augment(model, test[1:20, ])
  expect_identical(augmented$.pred_class, unname(predict(model, test$text[1:20])))
  prob <- predict(model, test$text[1:20], type = "prob")
  expect_equal(as.data.frame(augmented[paste0(".pred_", names(prob))]),
               stats::setNames(prob, paste0(".pred_", names(prob))), ignore_attr = TRUE)
  expect_identical(augmented$text, test$text[1:20])
  expect_identical(nrow(generics::augment(model, c("taxes", NA))), 2L)
  expect_error(generics::augment(model, data.frame(words = "a")), "no column \"text\"")
})

test_that("model_size() counts the engine's memory that object.size() misses", {
  model <- explain_model(word_ngrams = 2)
  size <- model_size(model)
  expect_s3_class(size, "object_size")
  p <- model$parameters
  matrices <- (p$n_words + p$bucket + p$nlabels) * p$dim * 4
  expect_gt(as.numeric(size), matrices)
  expect_lt(as.numeric(size), matrices + 5e6)
  # Negative sampling draws from an index of runs, a few bytes per word, not a large table.
  ns <- explain_model(loss = "ns")
  q <- ns$parameters
  ns_matrices <- (q$n_words + q$bucket + q$nlabels) * q$dim * 4
  expect_gt(as.numeric(model_size(ns)), ns_matrices)
  expect_lt(as.numeric(model_size(ns)), ns_matrices + 5e6)
  expect_lt(as.numeric(model_size(quantize_model(model, verbose = 0))), as.numeric(size))
  expect_error(model_size("model"), "`model` must be a model")
})

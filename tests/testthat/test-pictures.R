# Word-vector evaluation checked against an independent computation, the vocabulary limit and
# pairwise similarities of the vector queries, and the pictures built from the numbers they
# draw.

corpus <- vapply(0:399, function(i) {
  paste0("v", (i * 11 + (0:9) * (1 + i %% 4)) %% 60, collapse = " ")
}, "")
vectors_model <- train_word_vectors(corpus, dim = 12, epoch = 2, min_count = 1, bucket = 300,
                                    minn = 2, maxn = 3, thread = 1, verbose = 0)
vocab <- vocabulary(vectors_model)

unit_rows <- function(m) m / sqrt(rowSums(m^2))

test_that("restrict_vocab searches only the most frequent words; pairwise is the diagonal", {
  for (n in c(5, 20)) {
    nn <- nearest_neighbors(vectors_model, c("v1", "unseen"), k = 50, restrict_vocab = n,
                            thread = 2)
    expect_true(all(nn$neighbor %in% vocab[seq_len(n)]))
    # The same as the full search with every later word left out.
    full <- nearest_neighbors(vectors_model, c("v1", "unseen"), k = 100, thread = 2)
    kept <- full[full$neighbor %in% vocab[seq_len(n)], ]
    expect_identical(nn$neighbor, kept$neighbor)
    expect_identical(nn$similarity, kept$similarity)
  }
  expect_identical(nearest_neighbors(vectors_model, "v1", restrict_vocab = Inf),
                   nearest_neighbors(vectors_model, "v1"))
  expect_error(nearest_neighbors(vectors_model, "v1", restrict_vocab = 0), "restrict_vocab")
  an <- analogies(vectors_model, "v1", "v2", "v3", k = 30, restrict_vocab = 10, thread = 2)
  expect_true(all(an$word %in% vocab[1:10]))

  x <- c("v1", "v2", "unseen", "v7")
  y <- c("v3", "v2", "v9", "v8")
  pairs <- vector_similarity(vectors_model, x, y, pairwise = TRUE)
  expect_identical(pairs, diag(vector_similarity(vectors_model, x, y)))
  expect_error(vector_similarity(vectors_model, x, y[1:2], pairwise = TRUE), "same length")
})

test_that("analogies and similarity match an independent computation", {
  restrict <- 25L
  top <- vocab[seq_len(restrict)]
  questions <- data.frame(
    section = rep(c("first", "second"), each = 6),
    a = c(top[1:5], "unseen", top[6:11]), b = c(top[2:6], top[1], top[12:17]),
    c = c(top[3:7], top[2], top[18:23]), d = c(top[4:8], top[3], vocab[c(24:27, 40, 41)]),
    stringsAsFactors = FALSE
  )
  # Make some answers right: the words the model itself finds.
  unit <- unit_rows(word_vectors(vectors_model, vocab))
  answer_of <- function(a, b, c) {
    q <- unit[b, ] - unit[a, ] + unit[c, ]
    sims <- as.vector(unit[top, ] %*% q) / sqrt(sum(q^2))
    names(sims) <- top
    sims <- sims[!names(sims) %in% c(a, b, c)]
    names(sims)[which.max(sims)]
  }
  for (i in c(1, 3, 8)) {
    questions$d[i] <- answer_of(questions$a[i], questions$b[i], questions$c[i])
  }
  result <- evaluate_word_vectors(vectors_model, analogies = questions,
                                  restrict_vocab = restrict, thread = 2)
  covered <- with(questions, a %in% top & b %in% top & c %in% top & d %in% top)
  right <- vapply(seq_len(nrow(questions)), function(i) {
    covered[i] && answer_of(questions$a[i], questions$b[i], questions$c[i]) == questions$d[i]
  }, logical(1))
  expect_identical(result$analogies$section, c("first", "second"))
  expect_identical(result$analogies$covered, as.integer(tapply(covered, questions$section, sum)))
  expect_identical(result$analogies$correct, as.integer(tapply(right, questions$section, sum)))
  expect_gte(sum(right), 3)
  expect_equal(result$analogy_total$accuracy, sum(right) / sum(covered))

  pairs <- data.frame(w1 = c("v1", "v2", "v3", "v4", "zz-unseen", "v6"),
                      w2 = c("v5", "v7", "v8", "unseen-too", "v9", "v10"),
                      score = c(1, 4, 2, 5, 3, 6))
  sim <- evaluate_word_vectors(vectors_model, similarity = list(mine = pairs))$similarity
  all_vectors <- unit_rows(word_vectors(vectors_model, unique(c(pairs$w1, pairs$w2))))
  cosine <- rowSums(all_vectors[pairs$w1, ] * all_vectors[pairs$w2, ])
  known <- pairs$w1 %in% vocab & pairs$w2 %in% vocab
  expect_identical(sim$set, "mine")
  expect_identical(sim$pairs_in_vocabulary, 4L)
  expect_identical(sim$pairs_with_vectors, 6L)
  expect_equal(sim$spearman_in_vocabulary,
               cor(cosine[known], pairs$score[known], method = "spearman"))
  expect_equal(sim$spearman_all, cor(cosine, pairs$score, method = "spearman"))
})

test_that("analogy and similarity files are read, and bad ones refused by line", {
  dir <- tempfile("analogy_files_")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  good <- file.path(dir, "good.txt")
  writeLines(c(": one", "v1 v2 v3 v4", "", ": two", "v5 v6 v7 v8", "v1 v2 nope v4"), good)
  result <- evaluate_word_vectors(vectors_model, analogies = good, restrict_vocab = 100)
  expect_identical(result$analogies$questions, c(1L, 2L))
  expect_identical(result$analogies$covered, c(1L, 1L))
  no_sections <- file.path(dir, "plain.txt")
  writeLines(c("v1 v2 v3 v4"), no_sections)
  expect_error(evaluate_word_vectors(vectors_model, analogies = no_sections),
               "must start with a section line .* line 1 ")
  wide <- file.path(dir, "wide.txt")
  writeLines(c(": one", "v1 v2 v3 v4", "v1 v2 v3"), wide)
  expect_error(evaluate_word_vectors(vectors_model, analogies = wide), "Line 3 .* has 3 words")
  scores <- file.path(dir, "scores.txt")
  writeLines(c("v1\tv2\t3.5", "v3\tv4\thigh"), scores)
  expect_error(evaluate_word_vectors(vectors_model, similarity = scores),
               "Line 2 .* \"high\", not a number")
  expect_error(evaluate_word_vectors(vectors_model), "Give `analogies`, `similarity` or both")
  classifier <- train_classifier(c("a b", "c d"), c("x", "y"), epoch = 1, thread = 1,
                                 verbose = 0)
  expect_error(evaluate_word_vectors(classifier, analogies = good), "needs a word-vector model")
  # Unknown words are not covered, never an error.
  odd <- data.frame(a = "qq", b = "rr", c = "ss", d = "tt")
  expect_identical(evaluate_word_vectors(vectors_model, analogies = odd)$analogy_total$covered,
                   0L)
})

test_that("the shipped analogy set reads whole", {
  questions <- velmorar:::read_analogies(velmorar_example("analogies"))
  expect_identical(nrow(questions), 19544L)
  expect_identical(length(unique(questions$section)), 14L)
})

test_that("each picture is built from the numbers of the object it draws", {
  skip_if_not_installed("ggplot2")
  data <- topic_corpus(90)
  classifier <- train_classifier(data$text, data$label, epoch = 5, lr = 0.5, thread = 1,
                                 verbose = 0)
  evaluation <- evaluate_model(classifier, data$text[1:30], data$label[1:30])
  expect_identical(evaluation$by_label$label, levels(predict(classifier, "ball")))

  heat <- ggplot2::autoplot(evaluation)
  tiles <- ggplot2::layer_data(heat, 1)
  cells <- heat$data
  expect_identical(nrow(tiles), length(evaluation$confusion))
  for (i in seq_len(nrow(cells))) {
    expect_identical(cells$count[i], evaluation$confusion[as.character(cells$true[i]),
                                                          as.character(cells$predicted[i])])
  }
  shares <- ggplot2::autoplot(evaluation, normalize = "row")$data
  sport <- shares$true == "sport" & shares$predicted == "sport"
  expect_equal(shares$share[sport],
               evaluation$confusion["sport", "sport"] / sum(evaluation$confusion["sport", ]))
  expect_equal(as.vector(tapply(shares$share, shares$true, sum)), rep(1, 3))

  bars <- ggplot2::layer_data(ggplot2::autoplot(evaluation, type = "labels"), 1)
  expect_equal(sort(bars$x),
               sort(unlist(evaluation$by_label[c("precision", "recall", "f1")], use.names = FALSE)))

  map <- ggplot2::autoplot(vectors_model, words = c("v1", "v2"), k = 3, thread = 1)
  points <- ggplot2::layer_data(map, 1)
  expect_identical(nrow(points), length(unique(c("v1", "v2", nearest_neighbors(
    vectors_model, c("v1", "v2"), k = 3)$neighbor))))
  expect_identical(sum(map$data$role == "query"), 2L)

  result <- evaluate_word_vectors(vectors_model, analogies = data.frame(
    section = c("s1", "s2"), a = c("v1", "v5"), b = c("v2", "v6"), c = c("v3", "v7"),
    d = c("v4", "v8")), similarity = data.frame(a = c("v1", "v2", "v3"),
                                                b = c("v4", "v5", "v6"), s = 1:3))
  accuracy <- ggplot2::layer_data(ggplot2::autoplot(result), 1)
  expect_equal(sort(accuracy$x), sort(result$analogies$accuracy))
  expect_s3_class(ggplot2::ggplot_build(ggplot2::autoplot(result, type = "similarity")),
                  "ggplot_built")

  expect_error(ggplot2::autoplot(classifier, type = "tuning"), "no trials")
  expect_error(ggplot2::autoplot(classifier, words = "ball"), "needs a word-vector model")
})

test_that("tidy() and glance() of a word evaluation hold its numbers", {
  skip_if_not_installed("generics")
  result <- evaluate_word_vectors(vectors_model, analogies = data.frame(
    section = c("s1", "s2", "s2"), a = c("v1", "v5", "v9"), b = c("v2", "v6", "v10"),
    c = c("v3", "v7", "v11"), d = c("v4", "v8", "v12")),
    similarity = list(one = data.frame(a = c("v1", "v2", "v3"), b = c("v4", "v5", "v6"),
                                       s = c(3, 1, 2))))
  tidied <- generics::tidy(result)
  expect_identical(tidied$part, c("analogies", "analogies", "similarity"))
  expect_identical(tidied$estimate, c(result$analogies$accuracy, result$similarity$spearman_all))
  glanced <- generics::glance(result)
  expect_identical(glanced$analogy_accuracy, result$analogy_total$accuracy)
  expect_identical(glanced$analogy_questions, 3L)
})

test_that("the explanation picture draws the strongest summed contributions of each text", {
  skip_if_not_installed("ggplot2")
  data <- topic_corpus(90)
  classifier <- train_classifier(data$text, data$label, epoch = 5, lr = 0.5, thread = 1,
                                 verbose = 0)
  texts <- c("ball goal ball team", "bread soup cpu bread")
  explanation <- explain_predictions(classifier, texts)
  plot <- ggplot2::autoplot(explanation, n = 2, texts = 2)
  bars <- plot$data
  # Two bars per text at most, each the sum of its token's occurrences, strongest first.
  expect_identical(as.vector(table(bars$id)), c(2L, 2L))
  frame <- as.data.frame(unclass(explanation), stringsAsFactors = FALSE)
  for (id in 1:2) {
    rows <- frame[frame$id == id & frame$contribution != 0, ]
    sums <- tapply(rows$contribution, paste(rows$kind, rows$token), sum)
    strongest <- sort(abs(sums), decreasing = TRUE)[1:2]
    mine <- bars[bars$id == id, ]
    expect_equal(sort(abs(mine$contribution)), sort(as.vector(strongest)))
  }
  expect_identical(bars$occurrences[bars$id == 1 & bars$token == "ball"], 2L)
  layer <- ggplot2::layer_data(plot, 1)
  # Each bar runs from 0 to its contribution, on the side of its sign.
  expect_equal(sort(layer$xmin + layer$xmax), sort(bars$contribution))
  expect_identical(levels(bars$direction), c("for the label", "against the label"))
})

test_that("the training picture draws the recorded loss and the validation checkpoints", {
  skip_if_not_installed("ggplot2")
  data <- topic_corpus(120)
  valid <- topic_corpus(30)
  model <- train_classifier(data$text, data$label, epoch = 4, lr = 0.5, thread = 1,
                            validation = list(texts = valid$text, labels = valid$label),
                            verbose = 0)
  history <- model$training$history
  plot <- ggplot2::autoplot(model, type = "training")
  drawn <- plot$data
  loss <- drawn[drawn$what == "training loss", ]
  expect_identical(loss$value, history$loss)
  checkpoints <- drawn[drawn$what == "validation precision", ]
  scored <- !is.na(history$validation_precision)
  expect_gte(sum(scored), 4)
  expect_identical(checkpoints$value, history$validation_precision[scored])
  expect_identical(checkpoints$progress, history$progress[scored])
  expect_s3_class(ggplot2::ggplot_build(plot), "ggplot_built")
  path <- tempfile(fileext = ".bin")
  on.exit(unlink(path))
  save_model(model, path)
  expect_error(ggplot2::autoplot(load_model(path), type = "training"), "no training history")
})

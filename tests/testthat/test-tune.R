# The tuner over resamples, pretraining on the training texts and ensembles of classifiers.

sotu <- read_labelled_text(velmorar_example("sotu_train"))
sotu_test <- read_labelled_text(velmorar_example("sotu_test"))
fast <- list(dim = 10, bucket = 10000)

own_temp_files <- function() {
  gc()
  sort(list.files(tempdir(), pattern = "^velmorar_"))
}

test_that("tune_classifier() races candidates on folds and returns the winner refitted", {
  before <- own_temp_files()
  # Trainings this small let the race run to its end well within the limit.
  topics <- topic_corpus(90)
  set.seed(3)
  messages <- character()
  model <- withCallingHandlers(
    tune_classifier(topics$text, factor(topics$label, c("tech", "sport", "food")),
                    time_limit = 60, folds = 3, dim = 5, bucket = 1000, epoch = 2, thread = 1,
                    ensemble = 1, output_rate = 0.5, verbose = 1),
    message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_s3_class(model, "velmorar_model")
  expect_identical(own_temp_files(), before)
  tuning <- model$tuning
  trials <- tuning$trials
  expect_named(trials, c("trial", "round", "candidate", "word_ngrams", "epoch", "lr", "dim",
                         "bucket", "loss", "pretrain", "minn", "maxn", "idf", "output_rate",
                         "resample", "score", "seconds"))
  # Fixed arguments hold in every training; scores are shares.
  expect_true(all(trials$dim == 5L & trials$bucket == 1000L & trials$epoch %in% 1:2 &
                    trials$output_rate == 0.5))
  expect_true(all(trials$score >= 0 & trials$score <= 1))
  expect_identical(tuning$resampling, "folds")
  # Every training is reported on a line of its own, full trainings too.
  reports <- grep("^  round [0-9]+, candidate [0-9]+ on resample [0-9]+ \\(.*\\): accuracy",
                  messages, value = TRUE)
  expect_length(reports, nrow(trials))
  expect_identical(sum(!grepl("for 1 epochs", reports)), sum(trials$epoch == 2L))
  expect_false(any(messages %in% c("", "\n")))
  # The best-known setting goes first, shortened, then in full on the same fold; the better
  # half goes on to the next folds, where every candidate trained is one that went on.
  expect_identical(trials$candidate[1:2], c(1L, 1L))
  expect_identical(trials$epoch[1:2], c(1L, 2L))
  screened <- unique(trials$candidate[trials$round == 1L])
  expect_gt(length(screened), 10L)
  on_fold_2 <- unique(trials$candidate[trials$resample == 2L])
  expect_true(all(on_fold_2 %in% c(1L, trials$candidate[trials$round == 2L])))
  expect_lte(length(on_fold_2), ceiling(length(screened) / 4) + 1L)
  expect_true(all(1:3 %in% trials$resample[trials$candidate == tuning$best]))
  # The winner is what the final model was trained with, on all texts.
  best <- tuning$candidates[tuning$candidates$candidate == tuning$best, ]
  expect_identical(best$resamples, 3L)
  expect_identical(model$parameters$word_ngram, best$word_ngrams)
  expect_identical(model$training$lr, best$lr)
  expect_identical(model$training$loss, best$loss)
  expect_identical(nobs(model), 90)
  expect_identical(levels(predict(model, topics$text[1:3])), c("tech", "sport", "food"))
  printed <- capture.output(summary(model))
  expect_true(any(grepl("^Tuned in [0-9.]+ s of 60 s: [0-9]+ trainings of [0-9]+ candidates",
                        printed)))
  expect_true(any(grepl("Best candidates", printed, fixed = TRUE)))
})

test_that("the tuner's average adds candidates that raise its score, and one unlike them", {
  words <- list(maxn = 0L)
  characters <- list(maxn = 6L)
  # Candidates 1 and 2 each miss one text, not the same; their average misses none. Candidate
  # 3 is candidate 1 again, and adds nothing.
  race <- new.env()
  race$labels <- c("a", "a", "b", "b")
  race$plan <- list(held = list(1:4))
  race$metric <- "accuracy"
  race$candidates <- list(words, words, words)
  p1 <- cbind(a = c(0.9, 0.9, 0.4, 0.8), b = c(0.1, 0.1, 0.6, 0.2))
  p2 <- cbind(a = c(0.4, 0.6, 0.1, 0.1), b = c(0.6, 0.4, 0.9, 0.9))
  race$probabilities <- list(`1 1` = p1, `2 1` = p2, `3 1` = p1)
  chosen <- velmorar:::select_ensemble(race, 1:3, 1L, 3L)
  expect_identical(chosen$members, 1:2)
  expect_identical(c(chosen$score, chosen$single), c(1, 0.75))
  expect_identical(velmorar:::select_ensemble(race, 3:1, 1L, 1L)$members, 1L)
  # Candidates not trained in full on every resample asked for are left out.
  race$plan$held <- list(1:4, 1:4)
  race$probabilities[["1 2"]] <- p1
  expect_identical(velmorar:::select_ensemble(race, 1:3, 2L, 3L)$members, 1L)

  # A model of character n-grams joins the best model of words unless their average is clearly
  # worse: one text lost of 20 is within two standard errors, five are not.
  race$labels <- rep(c("a", "b"), each = 10)
  race$plan <- list(held = list(1:20))
  race$candidates <- list(words, characters, characters)
  a <- ifelse(race$labels == "a", 0.6, 0.4)
  a[19:20] <- 0.6
  one_lost <- a
  one_lost[1] <- 0
  five_lost <- a
  five_lost[1:5] <- 0
  probabilities <- function(a) cbind(a = a, b = 1 - a)
  race$probabilities <- list(`1 1` = probabilities(a), `2 1` = probabilities(one_lost))
  chosen <- velmorar:::select_ensemble(race, 1:2, 1L, 3L)
  expect_identical(chosen$members, 1:2)
  expect_identical(c(chosen$score, chosen$single), c(0.85, 0.9))
  race$probabilities[["2 1"]] <- probabilities(five_lost)
  expect_identical(velmorar:::select_ensemble(race, 1:2, 1L, 3L)$members, 1L)
  # The best of that kind is the one taken.
  race$probabilities[["3 1"]] <- probabilities(one_lost)
  expect_identical(velmorar:::select_ensemble(race, 1:3, 1L, 3L)$members, c(1L, 3L))
})

test_that("tune_classifier() returns an ensemble of its best candidates when it scores higher", {
  before <- own_temp_files()
  part <- sotu[1:900, ]
  set.seed(3)
  tuned <- tune_classifier(part$text, part$label, time_limit = 60, folds = 3, dim = 10,
                           bucket = 10000, thread = 1, verbose = 0)
  expect_identical(own_temp_files(), before)
  tuning <- tuned$tuning
  members <- tuning$members
  # With one thread and a seed the race is the same each time: this one ends in an average.
  expect_s3_class(tuned, "velmorar_ensemble")
  expect_identical(members[1], tuning$best)
  expect_length(tuned$models, length(members))
  chosen <- tuning$candidates[match(members, tuning$candidates$candidate), ]
  # Every member was judged on every fold.
  expect_true(all(chosen$resamples == 3L))
  for (i in seq_along(members)) {
    expect_identical(tuned$models[[i]]$training$lr, chosen$lr[i])
    expect_identical(tuned$models[[i]]$parameters$word_ngram, chosen$word_ngrams[i])
    expect_identical(nobs(tuned$models[[i]]), 900)
  }
  printed <- capture.output(summary(tuned))
  expect_true(any(grepl(paste0("^The average of candidates ", paste(members, collapse = ", ")),
                        printed)))
  if (requireNamespace("ggplot2", quietly = TRUE)) {
    expect_equal(ggplot2::layer_data(ggplot2::autoplot(tuned), 2)$y, tuning$trials$score)
  }
  # It explains through its models, for the labels it ranks first.
  probe <- c("we must cut taxes", "slavery must end")
  why <- explain_predictions(tuned, probe, k = 2)
  expect_setequal(unique(why$model), seq_along(members))
  ranked <- predict(tuned, probe, k = 2)
  expect_setequal(unique(paste(why$id, why$label)), paste(ranked$id, ranked$label))
  expect_equal(why$ensemble_probability,
               ranked$probability[match(paste(why$id, why$label),
                                        paste(ranked$id, ranked$label))])
})

test_that("members of an average whose final training no longer fits are left out", {
  topics <- topic_corpus(30)
  small <- list(word_ngrams = 1L, epoch = 1L, lr = 0.5, dim = 5L, bucket = 1000L,
                loss = "softmax", pretrain = FALSE, minn = 0L, maxn = 0L)
  race <- velmorar:::new_race(topics$text, topics$label, topics$label, list(held = list(1:10)),
                              list(small, utils::modifyList(small, list(lr = 1))), list(),
                              "accuracy", list(thread = 1L, seed = 1L, verbose = 0L),
                              c("food", "sport", "tech"), Sys.time() + 30, 2L)
  race$own_levels <- FALSE
  # Trainings measured as if very slow: the first member is trained all the same, the second
  # not.
  race$timings <- data.frame(size = 0, cost = 1, seconds = 1e4)
  model <- velmorar:::refit_members(race, 1:2)
  expect_s3_class(model, "velmorar_model")
  expect_identical(race$members, 1L)
  expect_identical(model$training$lr, 0.5)
})

test_that("autoplot() of a tuned model draws every training of the race", {
  skip_if_not_installed("ggplot2")
  topics <- topic_corpus(60)
  set.seed(6)
  model <- tune_classifier(topics$text, topics$label, time_limit = 30, folds = 2, dim = 5,
                           bucket = 1000, epoch = 1, thread = 1, verbose = 0)
  trials <- model$tuning$trials
  plot <- ggplot2::autoplot(model)
  points <- ggplot2::layer_data(plot, 2)
  expect_equal(points$y, trials$score)
  expect_equal(points$x, cumsum(trials$seconds))
  expect_equal(ggplot2::layer_data(plot, 1)$y, cummax(trials$score))
})

test_that("tune_classifier() tells its progress and trains once when the limit is too short", {
  set.seed(4)
  messages <- character()
  model <- withCallingHandlers(
    do.call(tune_classifier, c(list(sotu$text, sotu$label, time_limit = 0.001, thread = 2,
                                    verbose = 1), fast)),
    message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_match(messages[1], "^Tuning on 3000 texts for 0.001 s: 5-fold cross-validation")
  expect_match(messages[2], "round 1, candidate 1 on resample 1 .*for 9 epochs\\): accuracy")
  expect_match(messages[3], "^The time limit is too short to compare settings")
  expect_length(messages, 4L)
  expect_identical(nrow(model$tuning$trials), 1L)
  expect_identical(model$tuning$best, 1L)
  expect_identical(model$parameters$epoch, 25L)
  expect_identical(model$parameters$word_ngram, 2L)
})

test_that("tune_classifier() refuses what it cannot tune, before any training", {
  texts <- sotu$text[1:40]
  labels <- sotu$label[1:40]
  cases <- list(
    list(list(texts, rep("a", 40)), "the labels hold only one (\"a\")"),
    list(list(texts, labels, groups = 1:39),
         "`groups` must be a vector with one group per text (40), not an integer vector of length 39."),
    list(list(texts, labels, groups = rep(1, 40)),
         "`groups` holds 1 group; a validation split needs at least 2."),
    list(list(texts, labels, groups = rep(1:2, 20), folds = 3),
         "`groups` holds 2 groups; 3 folds need at least 3."),
    list(list(texts, labels, validation = 0.1, folds = 3),
         "Give `validation` (a share held out) or `folds` (cross-validation), not both."),
    list(list(texts, labels, validation = 0.9), "`validation` must be"),
    list(list(texts, labels, folds = 1), "`folds` must be a single whole number from 2"),
    list(list(texts, labels, metric = "auc"), "`metric` must be"),
    list(list(texts, labels, 10), "Training arguments in `...` must be named."),
    list(list(texts, labels, depth = 3), "Unknown training argument: `depth`."),
    list(list(texts, labels, dim = 0), "`dim` must be a single whole number from 1 to 65536"),
    list(list(texts, labels, output_rate = 0), "`output_rate` must be a single positive number"),
    list(list(texts, labels, pretrain = TRUE,
              pretrained_vectors = velmorar_example("austen")),
         "Give `pretrain = TRUE` or `pretrained_vectors`, not both.")
  )
  for (case in cases) {
    expect_error(do.call(tune_classifier, c(case[[1]], list(time_limit = 1, verbose = 0))),
                 case[[2]], fixed = TRUE)
  }
})

test_that("resamples keep groups apart and every label in every training part", {
  labels <- rep(c("a", "b", "c"), c(30, 12, 6))
  groups <- rep(1:16, each = 3)
  for (plan in list(velmorar:::resampling_plan(48, labels, groups, NULL, 4, 1),
                    velmorar:::resampling_plan(48, labels, groups, 0.25, NULL, 1))) {
    for (held in plan$held) {
      expect_length(intersect(groups[held], groups[-held]), 0L)
    }
  }
  plan <- velmorar:::resampling_plan(48, labels, NULL, NULL, 5, 1)
  expect_identical(sort(unlist(plan$held)), 1:48)
  for (held in plan$held) {
    expect_setequal(labels[-held], c("a", "b", "c"))
    # Each fold holds its share of each label, give or take one text.
    expect_true(all(abs(table(factor(labels[held], c("a", "b", "c"))) -
                          c(6, 2.4, 1.2)) < 1))
  }
  plan <- velmorar:::resampling_plan(48, labels, NULL, 0.25, NULL, 1)
  expect_length(plan$held, 3L)
  for (held in plan$held) expect_setequal(labels[-held], c("a", "b", "c"))
  # The same seed gives the same resamples, and leaves R's generator as it was.
  set.seed(5)
  before <- .Random.seed
  expect_identical(velmorar:::resampling_plan(48, labels, NULL, NULL, 5, 1), plan <-
                     velmorar:::resampling_plan(48, labels, NULL, NULL, 5, 1))
  expect_identical(.Random.seed, before)
})

# Passages cut from documents: each passage has 12 words of a common stock and 4 names of its
# own document, found in that document's passages and nowhere else.
passages <- function(documents, each) {
  document <- rep(seq_len(documents), each = each)
  text <- vapply(document, function(d) {
    paste(c(sample(paste0("w", 1:400), 12), paste0("name", d, "_", 1:4)), collapse = " ")
  }, "")
  list(text = text, label = rep(c("a", "b"), length.out = documents)[document],
       document = document)
}

test_that("passages of one document are found and kept apart, when their labels show it", {
  set.seed(8)
  set <- passages(60, 25)
  found <- velmorar:::tuning_groups("auto", set$text, set$label)
  expect_identical(found$source, "found")
  expect_identical(found$groups, set$document)
  expect_match(found$description, "^60 groups of related texts found \\(100 % of the texts")
  plan <- velmorar:::resampling_plan(1500, set$label, found$groups, NULL, 5, 1, TRUE)
  expect_match(plan$description, "of groups (stratified)", fixed = TRUE)
  for (held in plan$held) {
    expect_length(intersect(set$document[held], set$document[-held]), 0L)
    expect_identical(as.vector(table(set$label[held])), c(150L, 150L))
  }
  plan <- velmorar:::resampling_plan(1500, set$label, found$groups, 0.2, NULL, 1, TRUE)
  for (held in plan$held) {
    expect_length(intersect(set$document[held], set$document[-held]), 0L)
    expect_setequal(set$label[held], c("a", "b"))
  }
  # Texts that share rare words but not a label more often than chance, as reviews that name
  # one product, are not grouped; nor are any with `groups = NULL`.
  mixed <- velmorar:::tuning_groups("auto", set$text, sample(set$label))
  expect_identical(mixed$source, "none")
  expect_null(mixed$groups)
  expect_match(mixed$description, "^no related texts found")
  expect_identical(velmorar:::tuning_groups(NULL, set$text, set$label)$source, "none")
  # Folds asked for that outnumber the groups found are not refused: the groups are left out.
  many <- velmorar:::tuning_groups("auto", set$text, set$label, folds = 100)
  expect_null(many$groups)
  expect_match(many$description, "60 groups of related texts found, too few for 100 folds")
})

test_that("the tuner keeps found groups apart and records them", {
  set.seed(9)
  set <- passages(60, 10)
  messages <- character()
  model <- withCallingHandlers(
    tune_classifier(set$text, set$label, time_limit = 10, folds = 3, dim = 5, bucket = 1000,
                    epoch = 1, thread = 1, ensemble = 1),
    message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(model$tuning$grouping, "found")
  expect_identical(model$tuning$groups, set$document)
  expect_match(messages[1], paste0("3-fold cross-validation of groups (stratified), scored by ",
                                   "accuracy; 60 groups of related texts found"), fixed = TRUE)
})

test_that("of candidates within noise of the best, the fastest wins", {
  # Candidate 1 labels 18 of 20 texts right; candidate 2, with a fifth of its epochs, 17, not
  # all the same texts; candidate 3, with one epoch, 12.
  race <- new.env()
  race$labels <- rep(c("a", "b"), each = 10)
  race$plan <- list(held = list(1:20))
  race$metric <- "accuracy"
  race$timings <- data.frame(size = 0, cost = 1, seconds = 1)
  candidate <- function(epoch) {
    list(word_ngrams = 2L, epoch = epoch, dim = 10L, bucket = 1000L, maxn = 0L,
         pretrain = FALSE)
  }
  race$candidates <- list(candidate(25L), candidate(5L), candidate(1L))
  right <- function(wrong) {
    a <- ifelse(race$labels == "a", 0.8, 0.2)
    a[wrong] <- 1 - a[wrong]
    cbind(a = a, b = 1 - a)
  }
  race$probabilities <- list(`1 1` = right(c(1, 11)), `2 1` = right(c(2, 3, 12)),
                             `3 1` = right(c(1:4, 11:14)))
  means <- c(0.9, 0.85, 0.6)
  expect_identical(velmorar:::cheapest_tied(race, 1:3, means, 1L, 1L), 2L)
  expect_identical(velmorar:::cheapest_tied(race, c(1L, 3L), means[-2], 1L, 1L), 1L)
  # Two texts fewer of 20 are more than noise.
  race$probabilities[["2 1"]] <- right(c(1, 2, 3, 11))
  expect_identical(velmorar:::cheapest_tied(race, 1:3, c(0.9, 0.8, 0.6), 1L, 1L), 1L)
})

test_that("an interrupt stops the tuner with the best model so far, or returns it", {
  skip_if_not(.Platform$OS.type == "unix")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  # SIGINT is raised as the training after candidate 3's report starts (the fifth: the
  # best-known setting is trained shortened and then in full), or as the first one starts.
  # It is sent from inside the tuner (a tracer on train_classifier()) and waited for there:
  # sent from the message handler itself, it could be noticed while that handler runs, where
  # the tuner's own handlers are not in force, and end the script as a plain interrupt.
  writeLines(c(
    "suppressMessages(library(velmorar))",
    "train <- read_labelled_text(velmorar_example('sotu_train'))[1:600, ]",
    "before <- list.files(tempdir())",
    "armed <- FALSE",
    "invisible(suppressMessages(trace(",
    "  'train_classifier', where = asNamespace('velmorar'), print = FALSE,",
    "  tracer = quote(if (get('armed', globalenv())) {",
    "    assign('armed', FALSE, globalenv())",
    "    tools::pskill(Sys.getpid(), tools::SIGINT)",
    "    Sys.sleep(30)",
    "  }))))",
    "tune <- function(after) withCallingHandlers(",
    "  tune_classifier(train$text, train$label, time_limit = 120, dim = 10, bucket = 10000,",
    "                  thread = 1, verbose = 1),",
    "  message = function(m) {",
    "    if (grepl(after, conditionMessage(m))) armed <<- TRUE",
    "    invokeRestart('muffleMessage')",
    "  })",
    "caught <- tryCatch(tune('candidate 3'), velmorar_tuning_interrupted = function(e) e)",
    "cat(conditionMessage(caught), '\\n')",
    "cat(class(caught$model), nrow(caught$model$tuning$trials),",
    "    length(predict(caught$model, 'we must cut taxes')), '\\n')",
    "model <- withCallingHandlers(tune('candidate 3'),",
    "  velmorar_tuning_interrupted = function(e) invokeRestart('use_best_model'))",
    "cat(class(model), identical(list.files(tempdir()), before), '\\n')",
    "cat(tryCatch(tune('^Tuning on'), interrupt = function(e) 'interrupted'),",
    "    identical(list.files(tempdir()), before), '\\n')"
  ), script)
  output <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                    stderr = TRUE,
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  output <- output[nzchar(output)]
  expect_identical(output, c(
    paste0("Tuning was interrupted after 4 trainings; the best model so far, trained on part ",
           "of the texts, is the condition's `model` (or take the restart \"use_best_model\"). "),
    "velmorar_model 4 1 ", "velmorar_model TRUE ", "interrupted TRUE "
  ))
})

test_that("pretrain = TRUE starts a classifier from skip-gram vectors of its own texts", {
  before <- own_temp_files()
  part <- sotu[1:800, ]
  args <- list(part$text, part$label, dim = 10, epoch = 5, thread = 1, seed = 7, verbose = 0,
               pretrain = TRUE)
  model <- do.call(train_classifier, args)
  expect_identical(own_temp_files(), before)
  expect_true(model$training$pretrain)
  expect_null(model$training$pretrained_vectors)
  expect_gte(model$pretraining$seconds, 0)
  expect_identical(model$pretraining$dim, 10L)
  expect_identical(model$pretraining$words, model$parameters$n_words)
  expect_true(any(grepl("^Pretrained skip-gram vectors: [0-9]+ words, dimension 10, in",
                        capture.output(summary(model)))))
  # Repeatable on one thread, and not the same as a start at random.
  again <- do.call(train_classifier, args)
  plain <- do.call(train_classifier, utils::modifyList(args, list(pretrain = FALSE)))
  probe <- sotu_test$text[1:20]
  expect_identical(predict(again, probe, type = "prob"), predict(model, probe, type = "prob"))
  expect_false(identical(predict(plain, probe, type = "prob"),
                         predict(model, probe, type = "prob")))
  # From a labelled file, the labels left out of the vectors.
  file <- tempfile(fileext = ".txt")
  on.exit(unlink(file))
  write_labelled_text(part$text, part$label, file)
  from_file <- train_classifier(file = file, dim = 10, epoch = 5, thread = 1, seed = 7,
                                verbose = 0, pretrain = TRUE)
  expect_identical(from_file$pretraining$words, model$pretraining$words)
  expect_identical(predict(from_file, probe, type = "prob"), predict(model, probe, type = "prob"))
  expect_error(train_classifier(sotu$text, sotu$label, pretrain = TRUE,
                                pretrained_vectors = velmorar_example("austen"), verbose = 0),
               "Give `pretrain = TRUE` or `pretrained_vectors`, not both.", fixed = TRUE)
  expect_error(train_classifier(sotu$text, sotu$label, pretrain = NA, verbose = 0),
               "`pretrain`", fixed = TRUE)
})

# A training option that changes only how rows learn: with it (`args`), training repeats on
# one thread and differs from training with `name` set to `off`, which is not recorded, and
# the model saves and loads as any other. Returns the model.
expect_ordinary_training <- function(args, name, off) {
  model <- do.call(train_classifier, args)
  probe <- sotu_test$text[1:20]
  probabilities <- predict(model, probe, type = "prob")
  again <- do.call(train_classifier, args)
  plain <- do.call(train_classifier, utils::modifyList(args, stats::setNames(list(off), name)))
  expect_null(plain$training[[name]])
  expect_identical(predict(again, probe, type = "prob"), probabilities)
  expect_false(identical(predict(plain, probe, type = "prob"), probabilities))
  file <- tempfile(fileext = ".bin")
  on.exit(unlink(file))
  save_model(model, file)
  expect_identical(predict(load_model(file), probe, type = "prob"), probabilities)
  model
}

test_that("idf = TRUE trains an ordinary classifier that weights rare features up", {
  part <- sotu[1:800, ]
  args <- list(part$text, part$label, dim = 10, epoch = 5, word_ngrams = 2, bucket = 10000,
               thread = 1, seed = 7, verbose = 0, idf = TRUE)
  model <- expect_ordinary_training(args, "idf", FALSE)
  expect_true(model$training$idf)
  # A word found in one text learns faster than one found in most: after one epoch its row
  # has moved further from where training started.
  words <- c("the", "slavery")
  shift <- function(m) {
    # The same seed draws the same starting rows, which a learning rate this small keeps.
    start <- do.call(train_classifier, utils::modifyList(args, list(epoch = 1, lr = 1e-6)))
    rowSums((word_vectors(m, words) - word_vectors(start, words))^2)
  }
  one <- utils::modifyList(args, list(epoch = 1))
  weighted <- shift(do.call(train_classifier, one))
  unweighted <- shift(do.call(train_classifier, utils::modifyList(one, list(idf = FALSE))))
  expect_gt(weighted[["slavery"]] / weighted[["the"]],
            unweighted[["slavery"]] / unweighted[["the"]])
  # Continued training takes it too.
  more <- train_classifier(part$text, part$label, init_model = model, epoch = 1, thread = 1,
                           seed = 7, verbose = 0, idf = TRUE)
  expect_true(more$training$idf)
  expect_error(train_classifier(part$text, part$label, idf = NA, verbose = 0), "`idf`",
               fixed = TRUE)
})

test_that("a candidate whose training diverges scores 0 and the race goes on without it", {
  topics <- topic_corpus(60)
  labels <- topics$label
  plan <- velmorar:::resampling_plan(60, labels, NULL, NULL, 3, 1)
  sound <- list(word_ngrams = 1L, epoch = 3L, lr = 0.5, dim = 5L, bucket = 1000L,
                loss = "softmax", pretrain = FALSE, minn = 0L, maxn = 0L, idf = FALSE,
                output_rate = 1)
  candidates <- list(sound, utils::modifyList(sound, list(lr = 1000)),
                     utils::modifyList(sound, list(epoch = 6L)))
  race <- velmorar:::new_race(topics$text, labels, labels, plan, candidates, list(),
                              "accuracy", list(thread = 1L, seed = 1L, verbose = 0L),
                              sort(unique(labels)), Sys.time() + 60, 2L)
  race$own_levels <- FALSE
  on.exit(velmorar:::race_cleanup(race))
  best <- velmorar:::run_race(race)
  trials <- race$trials
  expect_true(any(trials$candidate == 2L))
  expect_true(all(trials$score[trials$candidate == 2L] == 0))
  expect_true(all(trials$score[trials$candidate != 2L] > 0))
  expect_false(2L %in% c(best, race$members))
  expect_false(any(startsWith(names(race$probabilities), "2 ")))
  # A final training that diverges is left out, and a winner that does is replaced.
  expect_s3_class(velmorar:::refit_members(race, c(2L, 3L)), "velmorar_model")
  expect_identical(race$members, 3L)
  expect_s3_class(velmorar:::refit_members(race, 2L), "velmorar_model")
  expect_length(race$members, 1L)
  expect_true(race$members %in% c(1L, 3L))
  # When every candidate diverges, the final training says so.
  expect_error(tune_classifier(topics$text, labels, lr = 1000, time_limit = 20, folds = 3,
                               dim = 5, bucket = 1000, thread = 1, verbose = 0),
               "The weights diverged", fixed = TRUE)
})

test_that("output_rate trains the label vectors faster in an ordinary classifier", {
  part <- sotu[1:800, ]
  args <- list(part$text, part$label, dim = 10, epoch = 5, word_ngrams = 2, bucket = 10000,
               thread = 1, seed = 7, verbose = 0, output_rate = 4)
  model <- expect_ordinary_training(args, "output_rate", 1)
  expect_identical(model$training$output_rate, 4)
  for (bad in list(0, -1, NA, 1001, "2", c(1, 2))) {
    expect_error(do.call(train_classifier, utils::modifyList(args, list(output_rate = bad))),
                 "`output_rate` must be a single positive number and at most 1000",
                 fixed = TRUE)
  }
})

ensemble_members <- lapply(1:2, function(seed) {
  train_classifier(sotu$text, sotu$label, dim = 10, word_ngrams = 2, bucket = 10000,
                   epoch = 5, lr = 0.5, seed = seed, thread = 1, verbose = 0)
})

test_that("an ensemble of a model with itself predicts and evaluates as the model", {
  model <- ensemble_members[[1]]
  twice <- ensemble_models(list(model, model))
  probe <- c(sotu_test$text[1:30], NA)
  expect_equal(predict(twice, probe, type = "prob"), predict(model, probe, type = "prob"))
  expect_identical(predict(twice, probe), predict(model, probe))
  # The ranked form's probabilities come from the engine's single precision.
  expect_equal(predict(twice, probe, k = 3), predict(model, probe, k = 3), tolerance = 1e-6)
  expect_equal(predict(twice, probe, k = Inf, threshold = 0.1),
               predict(model, probe, k = Inf, threshold = 0.1), tolerance = 1e-6)
  for (k in c(1, 2)) {
    expect_equal(unclass(evaluate_model(twice, sotu_test$text, sotu_test$label, k = k)),
                 unclass(evaluate_model(model, sotu_test$text, sotu_test$label, k = k)))
  }
  expect_identical(labels(twice), labels(model))
  # A data frame's texts are taken as the model takes them, and a misspelled argument warned.
  frame <- data.frame(speech = probe)
  expect_identical(predict(twice, frame, text = "speech"), predict(model, probe))
  expect_warning(predict(twice, probe, treshold = 0.5), "treshold")
})

test_that("an ensemble averages its models' probabilities and survives serialization", {
  both <- ensemble_models(ensemble_members, weights = c(3, 1))
  probe <- sotu_test$text[1:30]
  p <- lapply(ensemble_members, predict, probe, type = "prob")
  expected <- 0.75 * as.matrix(p[[1]]) + 0.25 * as.matrix(p[[2]][names(p[[1]])])
  found <- predict(both, probe, type = "prob")
  expect_equal(as.matrix(found), expected)
  expect_equal(unname(rowSums(found)), rep(1, 30))
  top <- predict(both, probe)
  expect_identical(as.character(top), names(found)[max.col(found, ties.method = "first")])
  restored <- unserialize(serialize(both, NULL))
  expect_identical(predict(restored, probe, type = "prob"), found)
  expect_match(capture.output(print(both))[1], "ensemble of 2 classifiers")
  evaluation <- evaluate_model(both, label ~ text, data = sotu_test)
  expect_identical(evaluation$accuracy,
                   mean(as.character(predict(both, sotu_test$text)) == sotu_test$label))
})

test_that("ensembles are refused for models that cannot be averaged", {
  model <- ensemble_members[[1]]
  other <- train_classifier(c("a b", "c d", "e f"), c("x", "y", "z"), dim = 10, thread = 1,
                            verbose = 0)
  words <- train_word_vectors(file = velmorar_example("austen"), dim = 5, epoch = 1,
                              bucket = 1000, thread = 1, verbose = 0)
  cases <- list(
    list(list(model), "`models` must be a list of two or more classifiers"),
    list(model, "`models` must be a list of two or more classifiers"),
    list(list(model, words), "Element 2 of `models` is not a classifier: a model of word vectors (skipgram)."),
    list(list(model, "m"), "Element 2 of `models` is not a classifier: "),
    list(list(model, other), "The models of an ensemble must have the same labels; model 2 lacks")
  )
  for (case in cases) expect_error(ensemble_models(case[[1]]), case[[2]], fixed = TRUE)
  expect_error(ensemble_models(list(model, model), weights = c(1, -1)),
               "`weights` must be NULL or 2 non-negative numbers", fixed = TRUE)
  expect_error(ensemble_models(list(model, model), weights = c(0, 0)),
               "`weights` must be NULL or 2 non-negative numbers", fixed = TRUE)
})

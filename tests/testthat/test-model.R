# Small fixtures trained once for this file: a supervised classifier over three topics and a
# skip-gram model over patterned sentences, both with ten dimensions.
fixture_dir <- tempfile("velmorar-model-")
dir.create(fixture_dir)

topics <- list(
  sport = c("ball", "goal", "team", "match", "score", "coach"),
  food = c("bread", "apple", "soup", "cheese", "salad", "honey"),
  tech = c("cpu", "disk", "kernel", "memory", "server", "cable")
)
topic_line <- function(topic, i) {
  words <- topics[[topic]][(i + c(0, 1, 3, 4)) %% 6 + 1]
  paste0("__label__", topic, " ", paste(words, collapse = " "))
}
train_file <- file.path(fixture_dir, "train.txt")
writeLines(c(vapply(0:89, function(i) topic_line(names(topics)[i %% 3 + 1], i %/% 3), ""),
             "__label__x odd"), train_file)
text_file <- file.path(fixture_dir, "text.txt")
writeLines(vapply(0:299, function(i) {
  paste0("w", (i * 7 + (0:7) * (1 + i %% 3)) %% 20, collapse = " ")
}, ""), text_file)

run_quietly <- function(model, command) invisible(capture.output(model$execute(command)))

train <- function(kind, name, input, ...) {
  base <- file.path(fixture_dir, name)
  run_quietly(new(velmorar), c(
    "velmora", kind, "-input", input, "-output", base, "-dim", "10", "-bucket", "200",
    "-minCount", "1", "-thread", "1", "-verbose", "0", "-seed", "3", ...
  ))
  paste0(base, ".bin")
}
sup_bin <- train("supervised", "sup", train_file, "-epoch", "30", "-lr", "0.5",
                 "-loss", "softmax")
ova_bin <- train("supervised", "ova", train_file, "-epoch", "5", "-loss", "ova")
sg_bin <- train("skipgram", "sg", text_file, "-epoch", "3", "-minn", "2", "-maxn", "3")

loaded <- function(path) {
  model <- new(velmorar)
  model$load(path)
  model
}

test_that("queries on an object without a model raise the not-loaded error", {
  model <- new(velmorar)
  calls <- list(
    function() model$predict("ball", 1L, 0),
    function() model$get_word_ids("ball"),
    function() model$get_vector("ball"),
    function() model$get_vectors("ball"),
    function() model$get_parameters(),
    function() model$get_dictionary(),
    function() model$get_labels(),
    function() model$get_nn_by_word("ball", 2L),
    function() model$tokenize("ball"),
    function() model$get_sentence_embeddings("ball")
  )
  for (call in calls) {
    expect_error(call(), "This model has not yet been loaded.", fixed = TRUE)
  }
  expect_true(length(capture.output(model$print_help())) > 20)
})

test_that("predict names probabilities by label without prefix, most probable first", {
  model <- loaded(sup_bin)
  res <- model$predict(c("ball goal team", "soup cheese", "cpu disk kernel"), 2L, 0)
  expect_type(res, "list")
  expect_null(names(res))
  expect_equal(vapply(res, function(p) names(p)[1], ""), c("sport", "food", "tech"))
  for (p in res) {
    expect_type(p, "double")
    expect_length(p, 2)
    expect_true(p[1] >= p[2] && p[1] > 0.5 && all(p > 0 & p <= 1.00001))
  }
  # -1 and any k above the label count give every label; softmax probabilities sum to one.
  all_labels <- sort(sub("^__label__", "", model$get_labels()))
  for (k in c(-1L, 4L, 1000L, .Machine$integer.max)) {
    p <- model$predict("ball goal", k, 0)[[1]]
    expect_equal(sort(names(p)), all_labels)
    expect_equal(sum(p), 1, tolerance = 1e-4)
  }
  # Only the first line of a text is classified, with its end-of-line token.
  expect_equal(model$predict("ball goal\nsoup cheese", 3L, 0),
               model$predict("ball goal\n", 3L, 0))
})

test_that("predict gives empty results where nothing can be predicted", {
  model <- loaded(sup_bin)
  expect_identical(model$predict(character(0), 1L, 0), list())
  empty <- setNames(numeric(0), character(0))
  res <- model$predict(c("", "unknownword", "ball", "   \t "), 1L, 0)
  expect_identical(res[[1]], empty)
  expect_identical(res[[2]], empty)
  expect_identical(res[[4]], empty)
  expect_named(res[[3]], "sport")
  expect_identical(model$predict("ball goal", 3L, 1.5)[[1]], empty)
})

test_that("predict agrees with the predict-prob command", {
  model <- loaded(sup_bin)
  texts <- c("ball goal coach", "apple honey", "server cable", "match soup")
  input <- file.path(fixture_dir, "predict.txt")
  writeLines(texts, input)
  out <- capture.output(model$execute(c("velmora", "predict-prob", sup_bin, input, "2")))
  expect_equal(out[length(out)], "")  # execute ends with one line break
  fields <- strsplit(out[seq_along(texts)], " ")
  res <- model$predict(paste0(texts, "\n"), 2L, 0)
  for (i in seq_along(texts)) {
    expect_equal(paste0("__label__", names(res[[i]])), fields[[i]][c(1, 3)])
    expect_equal(unname(res[[i]]), as.numeric(fields[[i]][c(2, 4)]), tolerance = 1e-5)
  }
})

test_that("a label shorter than the prefix becomes an empty name", {
  # The prefix is not part of the model file: a loaded model strips the default one, nine
  # characters, whatever prefix it was trained with.
  short_file <- file.path(fixture_dir, "short.txt")
  writeLines(rep(c("#a red green", "#bb blue black"), 20), short_file)
  bin <- train("supervised", "short", short_file, "-label", "#", "-epoch", "20",
               "-lr", "0.5", "-loss", "softmax")
  model <- loaded(bin)
  expect_equal(sort(model$get_labels()), c("#a", "#bb"))
  expect_equal(model$get_parameters()$label_prefix, "__label__")
  expect_identical(names(model$predict("red", 2L, 0)[[1]]), c("", ""))
})

test_that("predict rejects a k below 1 other than -1 and values R cannot convert", {
  model <- loaded(sup_bin)
  for (k in list(NA_integer_, NA, 0L, -2L)) {
    expect_error(model$predict("ball", k, 0), "k needs to be 1 or higher!", fixed = TRUE)
    expect_error(model$predict(character(0), k, 0), "k needs to be 1 or higher!", fixed = TRUE)
  }
  bad_calls <- list(
    function() model$predict("ball", "k", 0),
    function() model$predict("ball", 1L, "x"),
    function() model$predict("ball", 1:2, 0),
    function() model$predict("ball", 1L),
    function() model$predict(new.env(), 1L, 0)
  )
  for (call in bad_calls) {
    expect_error(suppressWarnings(call()))
  }
  expect_named(model$predict("ball", 1L, 0)[[1]], "sport")
})

test_that("words, labels and ids come from the dictionary in its order", {
  model <- loaded(sup_bin)
  dump <- capture.output(model$execute(c("velmora", "dump", sup_bin, "dict")))
  entries <- do.call(rbind, strsplit(dump[seq(2, as.integer(dump[1]) + 1)], " "))
  words <- model$get_dictionary()
  expect_equal(words, entries[entries[, 3] == "word", 1])
  expect_equal(model$get_labels(), entries[entries[, 3] == "label", 1])
  expect_true("</s>" %in% words)

  ids <- model$get_word_ids(c(words[1], "notaword", words[length(words)], words[1], ""))
  expect_type(ids, "double")
  expect_null(names(ids))
  expect_equal(ids, c(1, 0, length(words), 1, 0))
  expect_identical(model$get_word_ids(character(0)), numeric(0))
  # Labels follow the words in the dictionary.
  expect_equal(model$get_word_ids("__label__food"),
               length(words) + match("__label__food", model$get_labels()))
})

test_that("get_parameters returns the 19 training parameters with their R types", {
  types <- c(
    learning_rate = "double", learning_rate_update = "integer", dim = "integer",
    context_window_size = "integer", epoch = "integer", min_count = "integer",
    min_count_label = "integer", n_sampled_negatives = "integer", word_ngram = "integer",
    bucket = "integer", min_ngram = "integer", max_ngram = "integer",
    sampling_threshold = "double", label_prefix = "character",
    pretrained_vectors_filename = "character", nlabels = "integer", n_words = "integer",
    loss_name = "character", model_name = "character"
  )
  expected <- list(
    list(bin = sup_bin, model = "supervised", loss = "softmax", epoch = 30L, nlabels = 4L),
    list(bin = ova_bin, model = "supervised", loss = "one-vs-all", epoch = 5L, nlabels = 4L),
    list(bin = sg_bin, model = "sg", loss = "ns", epoch = 3L, nlabels = 0L)
  )
  for (e in expected) {
    model <- loaded(e$bin)
    p <- model$get_parameters()
    expect_named(p, names(types))
    expect_equal(vapply(p, typeof, ""), types)
    expect_true(all(lengths(p) == 1))
    expect_equal(p$dim, 10L)
    expect_equal(p$epoch, e$epoch)
    expect_equal(p$model_name, e$model)
    expect_equal(p$loss_name, e$loss)
    expect_equal(p$nlabels, e$nlabels)
    expect_equal(p$n_words, length(model$get_dictionary()))
    expect_equal(p$label_prefix, "__label__")
  }
  expect_equal(loaded(sg_bin)$get_parameters()[c("min_ngram", "max_ngram")],
               list(min_ngram = 2L, max_ngram = 3L))
})

test_that("get_options gives a model's stored settings by R name, and the loss and model names", {
  expect_error(new(velmorar)$get_options("model"), "This model has not yet been loaded.",
               fixed = TRUE)
  model <- loaded(ova_bin)
  settings <- model$get_options("model")
  p <- model$get_parameters()
  rank <- settings$stored
  expect_identical(settings$name[rank > 0][order(rank[rank > 0])],
                   c("dim", "ws", "epoch", "min_count", "neg", "word_ngrams", "loss", "bucket",
                     "minn", "maxn", "lr_update_rate", "t"))
  value <- function(name) settings$default[[match(name, settings$name)]]
  # The model's own values, not the defaults of a command word.
  expect_identical(value("epoch"), 5L)
  expect_identical(value("bucket"), p$bucket)
  expect_identical(value("loss"), p$loss_name)
  expect_identical(value("t"), p$sampling_threshold)
  expect_identical(settings$losses$name[match(p$loss_name, settings$losses$option)], "ova")
  expect_identical(settings$losses$distribution, settings$losses$name %in% c("softmax", "hs"))
  expect_identical(settings$models$name[match(p$model_name, settings$models$parameter)],
                   "supervised")
  expect_identical(settings$models$name[match(loaded(sg_bin)$get_parameters()$model_name,
                                              settings$models$parameter)], "skipgram")
})

test_that("get_vector and get_vectors return word vectors row by row", {
  model <- loaded(sg_bin)
  v <- model$get_vector("w3")
  expect_type(v, "double")
  expect_length(v, 10)
  expect_null(names(v))
  expect_true(any(v != 0))
  # Words outside the vocabulary are built from their character n-grams.
  expect_true(any(model$get_vector("w3x") != 0))

  m <- model$get_vectors(c("w3", "w7", "w3", "zz"))
  expect_equal(dim(m), c(4L, 10L))
  expect_equal(dimnames(m), list(c("w3", "w7", "w3", "zz"), NULL))
  expect_equal(m[1, ], v)
  expect_equal(m[3, ], v)
  expect_equal(unname(m[2, ]), model$get_vector("w7"))

  empty <- model$get_vectors(character(0))
  expect_equal(dim(empty), c(0L, 10L))
  expect_null(dimnames(empty))

  # Without n-grams a word outside the vocabulary has no vector at all.
  sup <- loaded(sup_bin)
  expect_equal(sup$get_vector("unknownword"), rep(0, 10))
})

test_that("get_nn_by_word returns exactly k neighbours, padding with zeros", {
  model <- loaded(sg_bin)
  nwords <- length(model$get_dictionary())
  nn <- model$get_nn_by_word("w3", 5L)
  expect_length(nn, 5)
  expect_false("w3" %in% names(nn))
  expect_true(all(diff(nn) <= 0))
  expect_true(all(nn <= 1 + 1e-6 & nn >= -1 - 1e-6))
  # Cosine similarity of the query with each neighbour's vector.
  cosine <- function(a, b) sum(a * b) / sqrt(sum(a * a) * sum(b * b))
  q <- model$get_vector("w3")
  for (w in names(nn)) {
    expect_equal(unname(nn[w]), cosine(q, model$get_vector(w)), tolerance = 1e-5)
  }
  big <- model$get_nn_by_word("w3", as.integer(nwords + 4))
  expect_length(big, nwords + 4)
  expect_equal(sum(names(big) != ""), nwords - 1)
  tail <- big[nwords:(nwords + 4)]
  expect_true(all(tail == 0) && all(names(tail) == ""))

  for (k in list(0L, -1L, NA_integer_, NA)) {
    expect_error(model$get_nn_by_word("w3", k), "k needs to be 1 or higher!", fixed = TRUE)
  }
  expect_length(model$get_nn_by_word("notaword", 3L), 3)
})

test_that("tokenize splits on separators and marks line ends", {
  model <- loaded(sup_bin)
  cases <- list(
    list("a b\nc ", c("a", "b", "</s>", "c")),
    list("", character(0)),
    list(" \t\v\f\r ", character(0)),
    list("\n\n", c("</s>", "</s>")),
    list("one\ttwo  three", c("one", "two", "three"))
  )
  for (case in cases) {
    expect_identical(model$tokenize(case[[1]]), case[[2]])
  }
})

test_that("sentence embeddings are word means for skip-gram and hidden vectors for classifiers", {
  sg <- loaded(sg_bin)
  emb <- sg$get_sentence_embeddings(c("w1 w2", "w5", "", "w1 w2\nw5"))
  expect_equal(dim(emb), c(4L, 10L))
  expect_null(dimnames(emb))
  unit <- function(v) v / sqrt(sum(v * v))
  expect_equal(emb[1, ], (unit(sg$get_vector("w1")) + unit(sg$get_vector("w2"))) / 2,
               tolerance = 1e-6)
  expect_equal(emb[2, ], unit(sg$get_vector("w5")), tolerance = 1e-6)
  expect_equal(emb[3, ], rep(0, 10))
  expect_equal(emb[4, ], emb[1, ])
  expect_equal(dim(sg$get_sentence_embeddings(character(0))), c(0L, 10L))

  sup <- loaded(sup_bin)
  s <- sup$get_sentence_embeddings(c("ball goal", "ball goal __label__food"))
  expect_equal(s[1, ], s[2, ])  # labels in the text are ignored
  expect_true(any(s[1, ] != 0))
})

test_that("predict on an unsupervised model raises the engine error", {
  model <- loaded(sg_bin)
  expect_error(model$predict("w1 w2", 1L, 0), "Model needs to be supervised for prediction!",
               fixed = TRUE)
  expect_identical(model$get_labels(), character(0))
})

test_that("a failed load keeps or drops the model as the failure requires", {
  model <- loaded(sup_bin)
  before <- model$predict("ball goal", 2L, 0)
  missing <- file.path(fixture_dir, "missing.bin")
  for (path in c(missing, fixture_dir, "")) {
    expect_error(model$load(path), paste0("Path doesn't point to a file: ", path), fixed = TRUE)
    expect_identical(model$predict("ball goal", 2L, 0), before)
  }
  for (bad in list(1, c(sup_bin, sup_bin), NULL, NA_character_)) {
    expect_error(model$load(bad))
    expect_identical(model$predict("ball goal", 2L, 0), before)
  }

  # A file that is no model, and a model cut short, leave the object unloaded.
  truncated <- file.path(fixture_dir, "truncated.bin")
  bytes <- readBin(sup_bin, "raw", file.size(sup_bin))
  for (cut in c(3, 40, length(bytes) %/% 2, length(bytes) - 1)) {
    writeBin(bytes[seq_len(cut)], truncated)
    for (path in c(train_file, truncated)) {
      model <- loaded(sup_bin)
      expect_error(model$load(path))
      expect_error(model$get_labels(), "This model has not yet been loaded.", fixed = TRUE)
      model$load(sup_bin)
      expect_identical(model$predict("ball goal", 2L, 0), before)
    }
  }
})

test_that("methods reject unusable arguments with R errors and keep working", {
  model <- loaded(sg_bin)
  calls <- list(
    function() model$get_vector(c("a", "b")),
    function() model$get_vector(NULL),
    function() model$get_vector(1:3),
    function() model$get_vectors(new.env()),
    function() model$get_nn_by_word(c("a", "b"), 1L),
    function() model$get_nn_by_word("w1", "k"),
    function() model$get_nn_by_word("w1"),
    function() model$tokenize(list()),
    function() model$tokenize(character(0)),
    function() model$get_sentence_embeddings(sum),
    function() model$get_word_ids(sum),
    function() model$get_dictionary(1),
    function() model$execute(1),
    function() model$execute(c("velmora", "dump", file.path(fixture_dir, "none.bin"), "args"))
  )
  for (call in calls) {
    expect_error(suppressWarnings(call()))
  }
  # Empty strings and line feeds are ordinary input.
  for (word in c("", "\n", "w1\nw2")) {
    expect_length(model$get_vector(word), 10)
    expect_equal(dim(model$get_vectors(word)), c(1L, 10L))
    expect_length(model$get_nn_by_word(word, 2L), 2)
    expect_equal(dim(model$get_sentence_embeddings(word)), c(1L, 10L))
  }
  # Missing strings arrive as the text "NA"; none of this harms the object.
  expect_equal(model$get_word_ids(NA_character_), 0)
  expect_length(model$get_vector(NA_character_), 10)
  expect_equal(dimnames(model$get_vectors(c("w1", NA))), list(c("w1", "NA"), NULL))
  expect_length(model$get_nn_by_word("w3", 3L), 3)
})

test_that("dump through execute shows each part of a model", {
  model <- new(velmorar)
  args <- capture.output(model$execute(c("velmora", "dump", sup_bin, "args")))
  expect_length(args, 14)
  expect_equal(args[1], "dim 10")
  expect_equal(args[14], "")
  input <- capture.output(model$execute(c("velmora", "dump", sup_bin, "input")))
  p <- loaded(sup_bin)$get_parameters()
  expect_equal(input[1], paste(p$n_words + p$bucket, 10))
  capture.output(expect_error(model$execute(c("velmora", "dump", sup_bin, "inputs")),
                              "Failure in velmorar. Exit code: 1", fixed = TRUE))
})

test_that("a quantized model answers the same queries as the dense one", {
  # Quantization needs at least 256 input rows: word bigrams fill the buckets.
  dense_bin <- train("supervised", "quantized", train_file, "-epoch", "30", "-lr", "0.5",
                     "-loss", "softmax", "-wordNgrams", "2", "-bucket", "400")
  base <- sub("[.]bin$", "", dense_bin)
  run_quietly(new(velmorar), c("velmora", "quantize", "-input", train_file, "-output", base,
                               "-dsub", "2"))
  model <- loaded(paste0(base, ".vqz"))
  dense <- loaded(dense_bin)
  expect_equal(model$get_dictionary(), dense$get_dictionary())
  expect_equal(model$get_labels(), dense$get_labels())
  expect_equal(model$get_parameters(), dense$get_parameters())
  res <- model$predict(c("ball goal team", "soup cheese", "cpu disk kernel"), 1L, 0)
  expect_equal(vapply(res, names, ""), c("sport", "food", "tech"))
  # Compressed vectors stay close to the dense ones.
  v <- model$get_vector("ball")
  d <- dense$get_vector("ball")
  expect_gt(sum(v * d) / sqrt(sum(v * v) * sum(d * d)), 0.9)
  expect_equal(dim(model$get_sentence_embeddings(c("ball", "soup"))), c(2L, 10L))
  for (part in c("input", "output")) {
    out <- capture.output(model$execute(c("velmora", "dump", paste0(base, ".vqz"), part)))
    expect_equal(out, c("Not supported for quantized models.", ""))
  }
})

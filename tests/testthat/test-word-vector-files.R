# read_word_vectors(): both layouts, bad files, the model it returns, and its use as
# pretrained vectors.

vector_lines <- c("king 1 0 0", "queen 0.8 0.6 0", "man 0 1 0", "woman 0 0.6 0.8",
                  "zero 0 0 0")
write_vectors <- function(lines) {
  path <- tempfile(fileext = ".vec")
  writeLines(lines, path)
  path
}

test_that("both layouts give the same model of the file's words and rows", {
  with_header <- read_word_vectors(write_vectors(c("5 3", vector_lines)))
  # Tabs, a carriage return and a trailing space are white space like any other.
  without <- read_word_vectors(write_vectors(c(gsub(" ", "\t", vector_lines[1:2]),
                                               paste0(vector_lines[3], " \r"),
                                               vector_lines[4:5])))
  for (model in list(with_header, without)) {
    expect_s3_class(model, "velmorar_model")
    expect_identical(model$kind, "skipgram")
    expect_identical(vocabulary(model), c("king", "queen", "man", "woman", "zero"))
    vectors <- word_vectors(model, c("queen", "woman", "unknown"))
    expect_equal(unname(vectors), rbind(c(0.8, 0.6, 0), c(0, 0.6, 0.8), c(0, 0, 0)),
                 tolerance = 1e-6)
    nn <- nearest_neighbors(model, "king", k = 2)
    expect_identical(nn$neighbor[1], "queen")
    expect_equal(nn$similarity[1], 0.8, tolerance = 1e-6)
    expect_identical(analogies(model, "king", "man", "woman", k = 1)$word, "queen")
    expect_equal(unname(vector_similarity(model, c("king", "queen"))),
                 rbind(c(1, 0.8), c(0.8, 1)), tolerance = 1e-6)
    # The mean of the unit-length vectors of the known words with a non-zero vector.
    s <- sentence_vectors(model, c(a = "king man zero unknown", b = "unknown"))
    expect_equal(unname(s["a", ]), c(0.5, 0.5, 0), tolerance = 1e-6)
    expect_equal(unname(s["b", ]), c(0, 0, 0))
  }
  # Printed and summarised as what it is, without training parameters it never had.
  shown <- c(capture.output(print(with_header)), capture.output(print(summary(with_header))))
  expect_match(shown[1], "vectors read from a file", fixed = TRUE)
  expect_match(shown, "5 words, dimension 3", fixed = TRUE, all = FALSE)
  expect_false(any(grepl("skipgram|loss|epoch|bucket|minn", shown)))
  expect_identical(summary(with_header)$parameters$parameter, "dim")
  first <- read_word_vectors(write_vectors(vector_lines), max_words = 2)
  expect_identical(first$parameters$n_words, 2L)
  # Two whole numbers read as a header unless told otherwise.
  numbers <- write_vectors(c("1 1", "b 2"))
  expect_identical(vocabulary(read_word_vectors(numbers, header = FALSE)), c("1", "b"))
  expect_identical(vocabulary(read_word_vectors(numbers)), "b")
})

test_that("bad files are refused naming the line, and repeated words warn", {
  cases <- list(
    list(c("a 1 2", "b 1 2 3"), "line 2 has 3 values, the vectors have 2"),
    list(c("2 3", "a 1 2 3", "b 1 2"), "line 3 has 2 values, the vectors have 3"),
    list(c("a 1 2", "b 1 two"), "line 2 value 2 \"two\" is not a number"),
    list(c("a 1 2", "b Inf 2"), "line 2 value 1 \"Inf\" is not a finite number"),
    list(c("3 2", "a 1 2"), "the header announces 3 vectors but the file holds 1"),
    list(character(), "holds no vectors")
  )
  for (case in cases) {
    path <- write_vectors(case[[1]])
    expect_error(read_word_vectors(path), paste0(basename(path), ": ", case[[2]]),
                 fixed = TRUE)
  }
  # Words no vocabulary can hold, given as bytes since R strings hold no NUL.
  byte_cases <- list(
    list(c(charToRaw("2 2\nki"), as.raw(0), charToRaw("ng 1 0\nqueen 0.8 0.6\n")),
         "line 2 holds a word with a NUL byte after \"ki\""),
    list(c(charToRaw("king 1 0\nqu"), as.raw(0xe9), charToRaw("en 0.8 0.6\n")),
         "line 2 holds a word that is not valid UTF-8 text"),
    list(charToRaw("1 2147483647\nx"), "line 1 announces vectors of dimension 2147483647")
  )
  for (case in byte_cases) {
    path <- tempfile(fileext = ".vec")
    writeBin(case[[1]], path)
    expect_error(read_word_vectors(path), paste0(basename(path), ": ", case[[2]]), fixed = TRUE)
  }
  # A byte-order mark is not part of the first word.
  marked <- tempfile(fileext = ".vec")
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw("king 1 0\nqueen 0.8 0.6\n")), marked)
  expect_identical(vocabulary(read_word_vectors(marked)), c("king", "queen"))
  # A model file for what it is.
  bin <- save_model(read_word_vectors(marked), tempfile())
  expect_error(read_word_vectors(bin),
               "is a model file, not a text file of word vectors. Read it with load_model().",
               fixed = TRUE)
  expect_error(read_word_vectors(write_vectors("a 1"), header = TRUE), "is not a header")
  expect_error(read_word_vectors(tempfile()), "`path` must name an existing file")
  expect_error(read_word_vectors(write_vectors("a 1"), max_words = 0), "max_words")
  expect_warning(twice <- read_word_vectors(write_vectors(c("a 1 2", "b 0 1", "a 3 4"))),
                 "1 of the vectors .* repeat a word")
  expect_equal(unname(word_vectors(twice, "a")[1, ]), c(3, 4))
})

test_that("a vector model survives serialization and starts training as pretrained vectors", {
  model <- read_word_vectors(write_vectors(c("5 3", vector_lines)))
  again <- unserialize(serialize(model, NULL))
  expect_identical(vocabulary(again), vocabulary(model))
  expect_equal(word_vectors(again, "queen"), word_vectors(model, "queen"))
  expect_identical(nearest_neighbors(again, "king", k = 3), nearest_neighbors(model, "king", k = 3))

  texts <- rep(c("king queen crown", "man woman people"), 20)
  labels <- rep(c("royal", "common"), 20)
  classifier <- train_classifier(texts, labels, dim = 3, epoch = 1, lr = 1e-6, thread = 1,
                                 pretrained_vectors = model, verbose = 0)
  # Barely trained, the input rows of the file's words are still the file's rows; its words
  # absent from the texts are in the vocabulary too.
  expect_true(all(c("zero", "woman") %in% vocabulary(classifier)))
  expect_equal(unname(word_vectors(classifier, "queen")[1, ]), c(0.8, 0.6, 0), tolerance = 1e-4)
  expect_length(list.files(tempdir(), pattern = "^velmorar_pretrained_"), 0L)
  expect_error(train_classifier(texts, labels, dim = 5, pretrained_vectors = model,
                                verbose = 0), "Dimension of pretrained vectors \\(3\\)")
  # A pretrained word no vocabulary can hold stops the training, and the model at `output`
  # stays the readable model it was.
  output <- tempfile("velmorar_kept_")
  kept <- train_classifier(texts, labels, dim = 3, epoch = 1, thread = 1, verbose = 0,
                           output = output)
  before <- readBin(paste0(output, ".bin"), "raw", 1e6)
  bad <- tempfile(fileext = ".vec")
  writeBin(c(charToRaw("2 3\nki"), as.raw(0), charToRaw("ng 1 0 0\nqueen 0.8 0.6 0\n")), bad)
  expect_error(train_classifier(texts, labels, dim = 3, epoch = 1, thread = 1, verbose = 0,
                                pretrained_vectors = bad, output = output),
               "line 2 holds a word with a NUL byte")
  expect_identical(readBin(paste0(output, ".bin"), "raw", 1e6), before)
  expect_identical(labels(load_model(paste0(output, ".bin"))), labels(kept))
})

test_that("a model's embeddings feed step_word_embeddings()", {
  skip_if_not_installed("textrecipes")
  skip_if_not_installed("recipes")
  model <- read_word_vectors(write_vectors(c("5 3", vector_lines)))
  embeddings <- tibble::as_tibble(model)
  expect_identical(names(embeddings), c("token", "d1", "d2", "d3"))
  expect_identical(embeddings$token, vocabulary(model))
  texts <- data.frame(text = c("king man", "woman unknown queen"))
  features <- recipes::recipe(~text, data = texts) |>
    textrecipes::step_tokenize(text) |>
    textrecipes::step_word_embeddings(text, embeddings = embeddings, aggregation = "sum") |>
    recipes::prep() |>
    recipes::bake(new_data = NULL)
  expect_equal(unname(as.matrix(features)), rbind(c(1, 1, 0), c(0.8, 1.2, 0.8)),
               tolerance = 1e-6)
})

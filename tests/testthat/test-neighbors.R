# Batched vector queries: nearest neighbours and analogies of words and vectors, similarity
# matrices, and the one-query class methods they must agree with.

corpus <- vapply(0:399, function(i) {
  paste0("v", (i * 11 + (0:9) * (1 + i %% 4)) %% 60, collapse = " ")
}, "")
model <- train_word_vectors(corpus, dim = 12, epoch = 2, min_count = 1, bucket = 300,
                            minn = 2, maxn = 3, thread = 1, verbose = 0)
handle <- velmorar:::model_handle(model)
words <- c("v1", "v17", "v59", "never-seen", "v3")

# Words closest to a - b + c (each scaled to unit length), by a search of every other word of
# the vocabulary in double precision.
searched_analogies <- function(a, b, c, k) {
  vocabulary <- vocabulary(model)
  unit <- function(m) m / (sqrt(rowSums(m^2)) + 1e-8)
  rows <- unit(word_vectors(model, vocabulary))
  abc <- unit(word_vectors(model, c(a, b, c)))
  query <- abc[1, ] - abc[2, ] + abc[3, ]
  similarity <- drop(rows %*% query) / sqrt(sum(query^2))
  names(similarity) <- vocabulary
  similarity <- similarity[!vocabulary %in% c(a, b, c)]
  head(similarity[order(-similarity)], k)
}

test_that("batched neighbours and analogies are the one-query methods' answers on any threads", {
  for (k in c(1L, 7L, 100L)) {
    one <- lapply(words, function(w) handle$get_nn_by_word(w, k))
    for (thread in c(1L, 3L)) {
      nn <- nearest_neighbors(model, words, k = k, thread = thread)
      for (i in seq_along(words)) {
        mine <- nn[nn$word == words[i], ]
        kept <- one[[i]][nzchar(names(one[[i]]))]
        expect_identical(mine$neighbor, names(kept))
        expect_identical(mine$similarity, unname(kept))
        expect_identical(mine$rank, seq_along(kept))
      }
    }
    found <- analogies(model, "v1", c("v2", "v5"), "v9", k = k, thread = 2)
    for (b in c("v2", "v5")) {
      expected <- searched_analogies("v1", b, "v9", k)
      mine <- found[found$b == b, ]
      expect_identical(mine$word, names(expected))
      expect_equal(mine$similarity, unname(expected), tolerance = 1e-5)
    }
  }
})

test_that("vector queries search like words, without excluding any word", {
  wv <- word_vectors(model, c("v1", "v17"))
  by_vector <- nearest_neighbors(model, wv, k = 6, thread = 2)
  by_word <- nearest_neighbors(model, c("v1", "v17"), k = 5, thread = 2)
  expect_identical(unique(by_vector$word), c("v1", "v17"))
  for (w in c("v1", "v17")) {
    mine <- by_vector[by_vector$word == w, ]
    # The word itself is among them (its own vector), the others are the word query's.
    expect_true(w %in% mine$neighbor)
    expect_identical(mine$neighbor[mine$neighbor != w], by_word$neighbor[by_word$word == w])
    expect_identical(mine$similarity[mine$neighbor != w],
                     by_word$similarity[by_word$word == w])
  }
  # A plain numeric vector is one query, labelled by its number.
  single <- nearest_neighbors(model, wv[2, ], k = 3, thread = 1)
  expect_identical(single$word, rep("1", 3))
  expect_identical(single$neighbor, by_vector$neighbor[by_vector$word == "v17"][1:3])
  # Analogies from vectors exclude only the words given as words.
  mixed <- analogies(model, word_vectors(model, "v1"), "v2", "v9", k = 4, thread = 2)
  plain <- analogies(model, "v1", "v2", "v9", k = 4, thread = 2)
  expect_identical(mixed$a, rep("v1", 4))  # the row name of the vector
  rest <- mixed$word != "v1"
  expect_identical(mixed$word[rest], plain$word[seq_len(sum(rest))])
  expect_identical(mixed$similarity[rest], plain$similarity[seq_len(sum(rest))])
})

test_that("vector_similarity() holds the similarities the neighbour search reports", {
  sims <- vector_similarity(model, c("v1", "v17", "never-seen"), thread = 2)
  expect_identical(dimnames(sims), list(c("v1", "v17", "never-seen"),
                                        c("v1", "v17", "never-seen")))
  expect_equal(diag(sims), c(v1 = 1, v17 = 1, `never-seen` = 1), tolerance = 1e-6)
  vocab <- vocabulary(model)
  all <- vector_similarity(model, c("v1", "never-seen"), vocab, thread = 3)
  for (w in c("v1", "never-seen")) {
    nn <- nearest_neighbors(model, w, k = 10, thread = 1)
    expect_identical(unname(all[w, nn$neighbor]), nn$similarity)
  }
  texts <- c(a = "v1 v2 v3", b = NA, c = "v40 v41")
  by_text <- vector_similarity(model, texts, type = "sentence", thread = 1)
  expect_true(all(is.na(by_text["b", ])) && all(is.na(by_text[, "b"])))
  sv <- sentence_vectors(model, texts[c("a", "c")])
  expect_identical(by_text[c("a", "c"), c("a", "c")], vector_similarity(model, sv, thread = 1))
  expect_identical(dim(vector_similarity(model, character(), "v1")), c(0L, 1L))
})

test_that("queries refuse what is not a word or a vector of the model's size", {
  cases <- list(
    list(quote(nearest_neighbors(model, "")), "element 1 (\"\") is empty"),
    list(quote(nearest_neighbors(model, c("v1", "two words"))),
         "element 2 (\"two words\") contains white space"),
    list(quote(nearest_neighbors(model, "tab\there")), "contains white space"),
    list(quote(analogies(model, "v1", "v2", "")), "`c` must hold single words"),
    list(quote(vector_similarity(model, "a b")), "`x` must hold single words"),
    list(quote(nearest_neighbors(model, NA_character_)),
         "`words` must not contain NA; element 1 is NA."),
    list(quote(nearest_neighbors(model, c(1, 2, 3))), "vectors of the model's 12 dimensions"),
    list(quote(nearest_neighbors(model, matrix(0, 2, 5))), "a matrix with 12 columns"),
    list(quote(nearest_neighbors(model, c(rep(0, 11), NA))), "must not contain NA"),
    list(quote(nearest_neighbors(model, "v1", thread = 0)),
         "`thread` must be a single whole number from 1 to 1024, not 0."),
    list(quote(vector_similarity(model, "v1", type = "text")), "`type` must be one of")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # The class methods check what they are given too.
  expect_error(handle$get_nn_vectors(matrix(0, 1, 3), list(), 3L, 1L, 0L), "must have 12 columns")
  expect_error(handle$get_nn_vectors(matrix(0, 1, 12), list(), 3L, 0L, 0L),
               "thread needs to be 1 or higher!")
})

test_that("get_nn_by_word keeps k elements with a zero tail however large k is", {
  n <- model$parameters$n_words
  found <- handle$get_nn_by_word("v1", 1000000L)
  expect_length(found, 1000000L)
  expect_identical(sum(nzchar(names(found))), n - 1L)
  expect_true(all(found[n:1000000L] == 0) && !any(nzchar(names(found)[n:1000000L])))
  # Beyond what R can allocate the result is an R error, not a crash or a hang; the search
  # itself stays the vocabulary's size. A child process with a small address-space limit
  # shows it.
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("bash")), "needs bash for ulimit")
  path <- tempfile(fileext = ".bin")
  on.exit(unlink(path))
  save_model(model, path)
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "h <- velmorar:::model_handle(velmorar::load_model(commandArgs(TRUE)[1]))",
    "r <- tryCatch(h$get_nn_by_word('v1', .Machine$integer.max), error = conditionMessage)",
    "cat(if (is.character(r)) r else 'allocated', '\\n')"), script)
  out <- system2("bash", c("-c", shQuote(sprintf("ulimit -v 3000000; '%s' --vanilla -f '%s' --args '%s'",
                                                 file.path(R.home("bin"), "R"), script, path))),
                 stdout = TRUE, stderr = TRUE)
  expect_match(paste(out, collapse = "\n"), "cannot allocate vector")
})

test_that("the query functions' default thread count follows the option and the check limit", {
  old <- options(velmorar.threads = 3)
  on.exit(options(old))
  # R CMD check sets the core limit itself: the option alone is seen only without it.
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
  on.exit(if (is.na(limit)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
    Sys.setenv("_R_CHECK_LIMIT_CORES_" = limit), add = TRUE)
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  expect_identical(velmorar:::query_threads(NULL), 3L)
  expect_identical(velmorar:::query_threads(5), 5L)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_identical(velmorar:::query_threads(NULL), 2L)
  expect_identical(velmorar:::query_threads(5), 5L)
  options(velmorar.threads = "x")
  expect_error(velmorar:::query_threads(NULL), "must be a single whole number")
})

test_that("every function that takes words or k takes them by one rule", {
  # The same word is refused the same way by each of them.
  takers <- list(
    word_vectors = function(w) word_vectors(model, c("v1", w)),
    nearest_neighbors = function(w) nearest_neighbors(model, c("v1", w)),
    analogies = function(w) analogies(model, "v1", "v2", c("v1", w)),
    vector_similarity = function(w) vector_similarity(model, c("v1", w))
  )
  refused <- list(c("two words", "contains white space"), c("", "is empty"),
                  c("tab\there", "contains white space"), c(NA, "must not contain NA; element 2"))
  for (name in names(takers)) {
    for (case in refused) {
      expect_error(takers[[name]](case[1]), case[2], fixed = TRUE, info = name)
    }
  }
  # k: a whole number of at least 1, or Inf for all.
  everyone <- nearest_neighbors(model, "v1", k = Inf)
  expect_identical(nrow(everyone), length(vocabulary(model)) - 1L)
  expect_identical(everyone, nearest_neighbors(model, "v1", k = 10000))
  expect_identical(nrow(analogies(model, "v1", "v2", "v3", k = Inf)),
                   length(vocabulary(model)) - 3L)
  classifier <- train_classifier(c("ball goal", "soup bread"), c("sport", "food"), dim = 4,
                                 epoch = 1, thread = 1, verbose = 0)
  for (k in list(0, 1.5, NA, "all", -Inf)) {
    message <- "`k` must be a single whole number of at least 1, or Inf for all"
    expect_error(nearest_neighbors(model, "v1", k = k), message, fixed = TRUE)
    expect_error(analogies(model, "v1", "v2", "v3", k = k), message, fixed = TRUE)
    expect_error(predict(classifier, "ball", k = k), message, fixed = TRUE)
    expect_error(evaluate_model(classifier, "ball", "sport", k = k), message, fixed = TRUE)
  }
})

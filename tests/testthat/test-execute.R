test_that("execute needs a program name and a command word", {
  model <- new(velmorar)
  expect_error(model$execute("velmora"), "Not enough parameters", fixed = TRUE)
  expect_error(model$execute(character(0)), "Not enough parameters", fixed = TRUE)
})

test_that("unknown commands print the usage and raise the exit error", {
  model <- new(velmorar)
  out <- capture.output(
    err <- tryCatch(model$execute(c("velmora", "Supervised")), error = identity)
  )
  expect_equal(conditionMessage(err), "Failure in velmorar. Exit code: 1")
  expect_equal(out[1], "usage: velmora <command> <args>")
  expect_true("  nn                      query for nearest neighbors" %in% out)
})

test_that("option errors end in the exit error and the session goes on", {
  model <- new(velmorar)
  cases <- list(
    c("velmora", "skipgram", "-input", "a", "-output", "b", "-thread", "0"),
    c("velmora", "supervised", "-input", "a", "-loss", "OVA"),
    c("velmora", "cbow", "-h"),
    c("velmora", "skipgram", "-input")
  )
  # Values that would train without sense are refused the same way, before any file is read.
  train <- c("velmora", "supervised", "-input", "no-such-file", "-output", tempfile())
  absurd <- list(
    c("-epoch", "-1"), c("-neg", "-5"), c("-lrUpdateRate", "0"), c("-t", "nan"),
    c("-t", "-1"), c("-minn", "5", "-maxn", "3"), c("-wordNgrams", "-7"), c("-minCount", "-1"),
    c("-cutoff", "-1"), c("-dim", "5x"), c("-label", ""), c("-neg", "1000000000"),
    c("-dsub", "1000000")
  )
  for (cmd in c(cases, lapply(absurd, function(option) c(train, option)))) {
    out <- capture.output(
      expect_error(model$execute(cmd), "Failure in velmorar. Exit code: 1", fixed = TRUE)
    )
    expect_true("The following arguments are mandatory:" %in% out)
  }
  expect_error(model$execute(c("velmora", "skipgram", "-dim", "abc")), "stoi", fixed = TRUE)
  # The object and the session still work after every error.
  help <- capture.output(model$print_help())
  expect_true("  -dsub               size of each sub-vector [2]" %in% help)
})

test_that("a percent sign in console text prints as itself", {
  model <- new(velmorar)
  out <- capture.output(
    try(model$execute(c("velmora", "skipgram", "-lab%sel%n", "x")), silent = TRUE)
  )
  expect_equal(out[1], "Unknown argument: -lab%sel%n")
})

test_that("print_help works on a fresh object", {
  out <- capture.output(new(velmorar)$print_help())
  expect_equal(out[2], "The following arguments are mandatory:")
  # Numbers follow the console's current format, which earlier output (a progress line) may
  # have switched to fixed notation.
  expect_true(any(grepl("^  -lr                 learning rate \\[0\\.050*\\]$", out)))
})

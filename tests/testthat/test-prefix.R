add_pr <- function(text, prefix) .Call(velmorar:::`_velmorar_add_pr`, text, prefix)

test_that("add_pr prefixes every run of non-separators once", {
  cases <- list(
    list("a b", "__label__a __label__b"),
    list("  x\ty", "  __label__x\t__label__y"),
    list("", ""),
    list("   ", "   "),
    list("a\nb", "__label__a\nb"),
    list("a  b ", "__label__a  __label__b ")
  )
  for (case in cases) expect_identical(add_pr(case[[1]], "__label__"), case[[2]])
  expect_error(add_pr(c("a", "b"), "p"), "Expecting a single string value")
})

test_that("add_prefix takes one prefix or one per text", {
  texts <- c(x = "a", y = "b c", z = "")
  expect_identical(add_prefix(texts, "L:"), c("L:a", "L:b L:c", ""))
  expect_identical(add_prefix(texts, c("1", "2", "3")), c("1a", "2b 2c", ""))
  expect_error(add_prefix(texts, c("1", "2")),
               "prefix should be a single string or the same size than text", fixed = TRUE)
  expect_identical(add_prefix(character(0), character(0)), character(0))
  expect_identical(add_prefix(NA_character_, "p"), "pNA")
})

test_that("published routines check their signatures", {
  dll <- getLoadedDLLs()[["velmorar"]]
  expect_false(is.null(dll))
  # Only registered routines can be looked up.
  expect_error(getNativeSymbolInfo("add_pr", "velmorar"))
  routines <- names(getDLLRegisteredRoutines(dll)$.Call)
  expect_setequal(routines, c("_velmorar_add_prefix", "_velmorar_add_pr",
                              "_rcpp_module_boot_VELMORAR_MODULE",
                              "_velmorar_RcppExport_registerCCallable",
                              # The R layer's own functions.
                              "_velmorar_packTexts", "_velmorar_uniqueToken",
                              "_velmorar_holdForKey", "_velmorar_heldValue",
                              "_velmorar_specialFileProblem", "_velmorar_probeSaveTarget",
                              "_velmorar_completedCalls", "_velmorar_takeInterrupt"))
})

# Every R snippet of the README runs as written, each in an R process of its own started in an
# empty folder (the snippets write files where they run).

readme_snippets <- function(path) {
  lines <- readLines(path, encoding = "UTF-8")
  starts <- which(lines == "```r")
  ends <- which(lines == "```")
  lapply(starts, function(start) {
    end <- ends[ends > start][1]
    lines[(start + 1L):(end - 1L)]
  })
}

test_that("every R snippet of the README runs as written", {
  readme <- test_path("..", "..", "README.md")
  skip_if_not(file.exists(readme), "the README is not beside the tests")
  snippets <- readme_snippets(readme)
  expect_gte(length(snippets), 2L)
  for (snippet in snippets) {
    # The snippets name the suggested packages they use as pkg:: or library(pkg); a snippet
    # whose packages are not all installed is left out.
    used <- unlist(regmatches(snippet, gregexpr("[[:alpha:]][[:alnum:].]*(?=::)", snippet,
                                                perl = TRUE)))
    attached <- unlist(regmatches(snippet, gregexpr("(?<=library\\()[[:alnum:].]+(?=\\))",
                                                    snippet, perl = TRUE)))
    used <- unique(c(used, attached))
    if (!all(vapply(used, requireNamespace, logical(1), quietly = TRUE))) next
    dir <- tempfile("readme-")
    dir.create(dir)
    writeLines(snippet, file.path(dir, "snippet.R"))
    command <- sprintf("cd %s && %s snippet.R", shQuote(dir),
                       shQuote(file.path(R.home("bin"), "Rscript")))
    output <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE,
                                       stderr = TRUE,
                                       env = c(paste0("R_LIBS=", paste(.libPaths(),
                                                                        collapse = ":")),
                                               "VELMORAR_THREADS=2")))
    expect_null(attr(output, "status"),
                label = paste(c("README snippet", snippet, "said", tail(output, 20)),
                              collapse = "\n"))
    unlink(dir, recursive = TRUE)
  }
})

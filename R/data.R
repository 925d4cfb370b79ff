# Sample data and labelled text files.

#' Sample data shipped with the package
#'
#' Unpacks one of the sample files into [tempdir()] (once per session) and returns its path.
#' `"sotu_train"` and `"sotu_test"` hold 3000 and 750 passages of State of the Union
#' addresses, each labelled with the party of the president; `"austen"` holds the beginnings
#' of Jane Austen's novels, one paragraph per line. All are public domain, lower-cased, with
#' punctuation split off by spaces. `"analogies"` is the common English word-analogy set
#' (Mikolov et al., 2013; Apache License 2.0), 19,544 questions in 14 sections, for
#' [evaluate_word_vectors()].
#'
#' @param name The name of a sample, or `NULL` to list the names.
#' @return The path of the unpacked file, or the names of the samples.
#' @export
#' @examples
#' velmorar_example()
#' path <- velmorar_example("sotu_test")
#' readLines(path, n = 1)
velmorar_example <- function(name = NULL) {
  samples <- c("sotu_train", "sotu_test", "austen", "analogies")
  if (is.null(name)) {
    return(samples)
  }
  name <- check_choice(name, samples, "name")
  path <- file.path(tempdir(), paste0("velmorar_", name, ".txt"))
  if (!file.exists(path)) {
    source <- system.file("extdata", paste0(name, ".txt.xz"), package = "velmorar",
                          mustWork = TRUE)
    con <- xzfile(source, open = "rb")
    on.exit(close(con))
    # Written under a temporary name first, so an interrupted unpacking leaves no partial file.
    partial <- tempfile("velmorar_unpack_", fileext = ".txt")
    write_utf8_lines(readLines(con, encoding = "UTF-8"), partial)
    file.rename(partial, path)
  }
  path
}

#' Read and write labelled text files
#'
#' Labelled text files hold one example per line: its labels, each a token with the prefix
#' `__label__`, and its words, separated by spaces. `read_labelled_text()` splits such a file
#' into labels and texts; `write_labelled_text()` writes texts and labels in this form, with
#' the same checks and conversions as [train_classifier()], so that the file can be used with
#' the `file` arguments or the commands of the [velmorar] class.
#'
#' @param file Path of a labelled text file.
#' @param texts,labels Texts and labels, as for [train_classifier()].
#' @return `read_labelled_text()`: a data frame with the columns `label` and `text`; `label` is
#'   a character vector when every line has exactly one label and a list of character vectors
#'   otherwise. Labels are given without their prefix, and words in the order of the line.
#'   `write_labelled_text()`: `file`, invisibly.
#' @export
#' @examples
#' sotu <- read_labelled_text(velmorar_example("sotu_test"))
#' table(sotu$label)
#' path <- file.path(tempdir(), "two.txt")
#' write_labelled_text(c("a fine day", "rain again"), c("good", "bad"), path)
#' readLines(path)
read_labelled_text <- function(file) {
  file <- check_file(file, "file")
  lines <- readLines(file, encoding = "UTF-8", warn = FALSE)
  tokens <- strsplit(lines, "[ \t\v\f\r]+")
  tokens <- lapply(tokens, function(t) t[nzchar(t)])
  is_label <- lapply(tokens, startsWith, label_prefix)
  labels <- mapply(function(t, l) substring(t[l], nchar(label_prefix) + 1L), tokens, is_label,
                   SIMPLIFY = FALSE, USE.NAMES = FALSE)
  texts <- mapply(function(t, l) paste(t[!l], collapse = " "), tokens, is_label,
                  USE.NAMES = FALSE)
  result <- data.frame(text = as.character(texts), stringsAsFactors = FALSE)
  result$label <- if (all(lengths(labels) == 1L)) as.character(unlist(labels)) else I(labels)
  result[c("label", "text")]
}

#' @rdname read_labelled_text
#' @export
write_labelled_text <- function(texts, labels, file) {
  check_string(file, "file")
  texts <- prepare_texts(texts)
  refuse_label_tokens(texts, "texts")
  labels <- prepare_labels(labels, length(texts))
  write_utf8_lines(labelled_lines(texts, labels), path.expand(file))
  invisible(file)
}

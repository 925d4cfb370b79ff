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
  # Most lines are one label and words, all joined by single spaces: they are read by position
  # alone. A search finds the others (the bytes searched for never occur inside a character
  # of more than one byte, so it may go by bytes): their white space is made single spaces
  # without leading or trailing ones, and those with a label after the first token are read
  # token by token below.
  later_label <- paste0(" ", label_prefix)
  # (Three simple searches take less time than one with alternatives.)
  unusual <- grepl("[\t\v\f\r]", lines, perl = TRUE, useBytes = TRUE) |
    grepl("  ", lines, fixed = TRUE, useBytes = TRUE) |
    grepl(later_label, lines, fixed = TRUE, useBytes = TRUE) |
    startsWith(lines, " ") | endsWith(lines, " ")
  several <- unusual
  if (any(unusual)) {
    odd <- drop_end_spaces(gsub("[ \t\v\f\r]+", " ", lines[unusual], perl = TRUE))
    lines[unusual] <- odd
    several[unusual] <- grepl(later_label, odd, fixed = TRUE, useBytes = TRUE)
  }
  n <- length(lines)
  single <- startsWith(lines, label_prefix) & !several
  line <- lines[single]
  space <- regexpr(" ", line, fixed = TRUE)
  bare <- space < 0L
  space[bare] <- nchar(line[bare]) + 1L
  label <- substr(line, nchar(label_prefix) + 1L, space - 1L)
  texts <- character(n)
  texts[single] <- substring(line, space + 1L)
  other <- which(!single)
  if (length(other) == 0L) {
    return(data.frame(label = label, text = texts, stringsAsFactors = FALSE))
  }
  # Labels anywhere among the words, as the engine reads them, or none: token by token.
  labels <- vector("list", n)
  labels[single] <- as.list(label)
  tokens <- strsplit(lines[other], " ", fixed = TRUE)
  flat <- unlist(tokens, use.names = FALSE)
  # The line of each token, as a factor made directly from its codes.
  at <- structure(rep.int(seq_along(other), lengths(tokens)),
                  levels = as.character(seq_along(other)), class = "factor")
  is_label <- startsWith(flat, label_prefix)
  labels[other] <- unname(split(substring(flat[is_label], nchar(label_prefix) + 1L),
                                at[is_label]))
  texts[other] <- drop_end_spaces(gsub(paste0("(^| )", label_prefix, "[^ ]*"), "",
                                       lines[other], perl = TRUE))
  result <- data.frame(label = seq_len(n), text = texts, stringsAsFactors = FALSE)
  result$label <- if (all(lengths(labels) == 1L)) as.character(unlist(labels)) else I(labels)
  result
}

# Strings without their leading and trailing space (one at most of each).
drop_end_spaces <- function(x) {
  lead <- startsWith(x, " ")
  x[lead] <- substring(x[lead], 2L)
  trail <- endsWith(x, " ")
  x[trail] <- substr(x[trail], 1L, nchar(x[trail]) - 1L)
  x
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

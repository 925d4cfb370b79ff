# Argument checks, text preparation, temporary files and the command runner shared by the
# exported functions. No numeric work happens here: the engine does it.

# The label prefix of every model these functions train. The engine does not store it in the
# model file (a loaded model always reads labels with this prefix), so it is fixed here.
label_prefix <- "__label__"

# The engine's token separators besides the line feed: space, tab, vertical tab, form feed,
# carriage return.
separator_pattern <- "[ \t\v\f\r\n]"

fail <- function(...) stop(paste0(...), call. = FALSE)

describe_value <- function(x) {
  if (is.null(x)) {
    return("NULL")
  }
  if (is.object(x) && !is.factor(x)) {
    return(sprintf("an object of class \"%s\"", class(x)[1]))
  }
  if (is.list(x)) {
    return(sprintf("a list of length %d", length(x)))
  }
  if (length(x) != 1L) {
    type <- if (is.factor(x)) "factor" else if (is.double(x)) "numeric" else typeof(x)
    article <- if (grepl("^[aeiou]", type)) "an" else "a"
    return(sprintf("%s %s vector of length %d", article, type, length(x)))
  }
  if (is.character(x)) {
    return(encodeString(x, quote = "\""))
  }
  format(x)
}

check_whole <- function(x, name, min = 0, max = .Machine$integer.max) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x == round(x) &&
    x >= min && x <= max
  if (!ok) {
    range <- if (max == .Machine$integer.max) {
      sprintf("of at least %s", format(min))
    } else {
      sprintf("from %s to %s", format(min), format(max))
    }
    fail("`", name, "` must be a single whole number ", range, ", not ", describe_value(x), ".")
  }
  as.integer(x)
}

# A positive number; `max` is included, 0 only when `zero` is TRUE.
check_number <- function(x, name, max = Inf, zero = FALSE) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    (x > 0 || (zero && x == 0)) && x <= max
  if (!ok) {
    what <- if (zero) "a single number of at least 0" else "a single positive number"
    if (is.finite(max)) what <- paste0(what, " and at most ", format(max))
    fail("`", name, "` must be ", what, ", not ", describe_value(x), ".")
  }
  as.numeric(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    fail("`", name, "` must be TRUE or FALSE, not ", describe_value(x), ".")
  }
  x
}

check_string <- function(x, name) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x)) {
    fail("`", name, "` must be a single non-empty string, not ", describe_value(x), ".")
  }
  x
}

check_choice <- function(x, choices, name) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !(x %in% choices)) {
    fail("`", name, "` must be one of ", paste0("\"", choices, "\"", collapse = ", "),
         ", not ", describe_value(x), ".")
  }
  x
}

# The losses by their R names; "one-vs-all" is accepted as a synonym of "ova".
check_loss <- function(x) {
  if (identical(x, "one-vs-all")) x <- "ova"
  check_choice(x, c("softmax", "ns", "hs", "ova"), "loss")
}

# An existing, readable file; returns its absolute path.
check_file <- function(x, name) {
  check_string(x, name)
  if (!file.exists(x) || dir.exists(x)) {
    fail("`", name, "` must name an existing file; ", encodeString(x, quote = "\""),
         " is not one.")
  }
  normalizePath(x)
}

# An output base name: the engine appends ".bin", ".vqz" and ".vec". A trailing ".bin" or
# ".vqz" given by the user is dropped so that the model is not written to "model.bin.bin".
check_output <- function(x) {
  if (is.null(x)) {
    return(NULL)
  }
  check_string(x, "output")
  x <- sub("\\.(bin|vqz)$", "", path.expand(x))
  if (!dir.exists(dirname(x))) {
    fail("The directory of `output` does not exist: ", encodeString(dirname(x), quote = "\""),
         ".")
  }
  file.path(normalizePath(dirname(x)), basename(x))
}

# Character data as UTF-8. Strings declared latin1 are converted, and so are strings in the
# native encoding when that is not UTF-8; all others (native strings in a UTF-8 locale, bytes)
# must already be valid UTF-8, since the engine's character n-grams read UTF-8. They are
# checked before any conversion: enc2utf8() would rewrite an invalid byte as "<e9>".
as_utf8 <- function(x, name) {
  if (length(x) == 0L) {
    return(x)
  }
  encoding <- Encoding(x)
  native_utf8 <- isTRUE(l10n_info()[["UTF-8"]])
  as_is <- encoding == "bytes" | (encoding == "unknown" & native_utf8)
  refuse_invalid_utf8(x, as_is, name)
  converted <- !as_is & !is.na(x)
  x[converted] <- enc2utf8(x[converted])
  refuse_invalid_utf8(x, converted, name)
  if (any(as_is)) {
    kept <- x[as_is]
    Encoding(kept) <- ifelse(is.na(kept), "unknown", "UTF-8")
    x[as_is] <- kept
  }
  x
}

refuse_invalid_utf8 <- function(x, which, name) {
  bad <- which(which & !is.na(x) & !validUTF8(x))
  if (length(bad) > 0L) fail_invalid_utf8(x[bad[1]], bad[1], name)
}

# The error for `string`, element `position` of `name`, which is not valid UTF-8: its first
# bytes are shown, escaped where they are not plain characters.
fail_invalid_utf8 <- function(string, position, name) {
  bytes <- charToRaw(string)
  cut <- length(bytes) > 40L
  bytes <- bytes[seq_len(min(length(bytes), 40L))]
  codes <- as.integer(bytes)
  plain <- codes >= 32L & codes < 127L & codes != 34L & codes != 92L
  shown <- ifelse(plain, vapply(bytes, rawToChar, ""), sprintf("\\x%02x", codes))
  shown <- paste0(paste(shown, collapse = ""), if (cut) "...")
  fail("`", name, "` must hold valid UTF-8 text; element ", position, " does not (",
       "\"", shown, "\"). Declare its encoding, for example with ",
       "Encoding(x) <- \"latin1\", or convert it with iconv(x, from = \"latin1\", ",
       "to = \"UTF-8\").")
}

# Strings that went to the engine, as UTF-8 names of its answers: converted where they are
# declared in another encoding, and marked where they are bytes (checked as UTF-8 on the way).
utf8_names <- function(x) {
  x <- enc2utf8(x)
  bytes <- Encoding(x) == "bytes"
  if (any(bytes)) {
    marked <- x[bytes]
    Encoding(marked) <- "UTF-8"
    x[bytes] <- marked
  }
  x
}

# Marks engine results (UTF-8 bytes) as UTF-8 for R.
mark_utf8 <- function(x) {
  Encoding(x) <- "UTF-8"
  x
}

# Texts as one line each: the engine reads one document per line, so line feeds and carriage
# returns inside a text become spaces instead of splitting it into several documents.
# `na` says what a missing text does: "error", or "keep" (the caller handles it).
prepare_texts <- function(texts, name = "texts", na = c("error", "keep")) {
  na <- match.arg(na)
  if (is.factor(texts)) texts <- as.character(texts)
  if (!is.character(texts)) fail_not_character(texts, name)
  if (na == "error" && anyNA(texts)) {
    fail("`", name, "` must not contain NA; element ", which(is.na(texts))[1], " is NA.")
  }
  texts <- as_utf8(texts, name)
  # A fixed-string search is many times faster than the regular expression, which then runs
  # only on the texts that need it (and could not be interrupted on a large input).
  broken <- which(grepl("\n", texts, fixed = TRUE) | grepl("\r", texts, fixed = TRUE))
  texts[broken] <- gsub("[\r\n]", " ", texts[broken])
  texts
}

# The error for `x`, given as `name` where a character vector belongs. A data frame or a
# formula, what R users give to modelling functions, gets a hint at what to give instead.
fail_not_character <- function(x, name) {
  hint <- ""
  if (is.data.frame(x)) {
    columns <- names(x)[vapply(x, function(column) is.character(column) || is.factor(column),
                               logical(1))]
    if (length(columns) > 0L) {
      column <- if ("text" %in% columns) "text" else columns[1]
      hint <- paste0(" Give the data frame's column of texts instead, such as `data$", column,
                     "`.")
    }
  } else if (inherits(x, "formula")) {
    hint <- paste0(" A formula is not taken here: give the texts as a vector, such as ",
                   "`data$text`. train_classifier() and evaluate_model() take a formula ",
                   "`label ~ text` with `data`.")
  }
  fail("`", name, "` must be a character vector, not ", describe_value(x), ".", hint)
}

# Texts and labels as the data functions take them: as they are, or from a formula
# `labels ~ texts` whose two sides are evaluated in `data` (a data frame or list; a data frame
# given as the second argument, as in lm(y ~ x, df), is taken as `data`). `fn` names the
# function for messages.
texts_and_labels <- function(texts, labels, data, fn) {
  if (!inherits(texts, "formula")) {
    if (!is.null(data)) {
      fail("`data` goes with a formula such as `label ~ text` in the place of `texts`.")
    }
    return(list(texts = texts, labels = labels))
  }
  if (is.null(data) && is.data.frame(labels)) {
    data <- labels
    labels <- NULL
  }
  if (!is.null(labels)) fail("Give `labels` or a formula, not both: the formula names them.")
  if (!is.null(data) && !is.list(data)) {
    fail("`data` must be a data frame or a list, not ", describe_value(data), ".")
  }
  formula <- texts
  text_side <- if (length(formula) == 3L) formula[[3L]]
  several <- is.call(text_side) && identical(text_side[[1L]], as.name("+"))
  if (is.null(text_side) || several || identical(text_side, as.name("."))) {
    fail("The formula of ", fn, " names the labels and one column of texts, such as ",
         "`label ~ text`; join several columns first, such as `label ~ paste(title, body)`.")
  }
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame()
  side <- function(expression, what) {
    tryCatch(eval(expression, if (is.null(data)) env else data, env), error = function(e) {
      fail("The ", what, " of the formula (", deparse1(expression), ") could not be found",
           if (!is.null(data)) " in `data`", ": ", conditionMessage(e))
    })
  }
  list(texts = side(text_side, "texts"), labels = side(formula[[2L]], "labels"))
}

# Labels: a vector or factor with one label per text, or a list with a character vector (or
# factor) of labels per text. Every label must be a non-empty string without white space,
# since white space would split it into a label and a word.
prepare_labels <- function(labels, n, name = "labels") {
  if (is.list(labels)) {
    if (length(labels) != n) {
      fail("`", name, "` must have one element per text (", n, "), not ", length(labels), ".")
    }
    labels <- lapply(labels, function(l) if (is.factor(l)) as.character(l) else l)
    if (!all(vapply(labels, is.character, logical(1)))) {
      fail("Every element of the list `", name, "` must be a character vector or a factor.")
    }
    empty <- which(lengths(labels) == 0L)
    if (length(empty) > 0L) {
      fail("Every text needs at least one label; element ", empty[1], " of `", name,
           "` has none.")
    }
    flat <- unlist(labels, use.names = FALSE)
  } else {
    if (is.factor(labels)) labels <- as.character(labels)
    if (!is.character(labels) && !is.numeric(labels) && !is.logical(labels)) {
      fail("`", name, "` must be a character vector, a factor or a list, not ",
           describe_value(labels), ".")
    }
    if (length(labels) != n) {
      fail("`", name, "` must have one label per text (", n, "), not ", length(labels), ".")
    }
    labels <- as.character(labels)
    flat <- labels
  }
  if (anyNA(flat)) fail("`", name, "` must not contain NA.")
  flat <- as_utf8(flat, name)
  if (!all(nzchar(flat))) fail("`", name, "` must not contain empty strings.")
  spaced <- grepl(separator_pattern, flat)
  if (any(spaced)) {
    fail("Labels must not contain white space, which would split them into a label and ",
         "words: ", shown_string(flat[spaced][1]), ". Replace it first, for example with ",
         "gsub(\" \", \"_\", labels); a label as long as a text may mean that texts and ",
         "labels were given the wrong way round.")
  }
  if (is.list(labels)) lapply(labels, enc2utf8) else enc2utf8(labels)
}

# A string as an error shows it: quoted, and cut after `width` characters.
shown_string <- function(x, width = 60L) {
  if (nchar(x) > width) {
    return(encodeString(paste0(substr(x, 1L, width), "..."), quote = "\""))
  }
  encodeString(x, quote = "\"")
}

# Text tokens that begin with the label prefix would be read as labels.
refuse_label_tokens <- function(texts, name) {
  hit <- grepl(paste0("(^|", separator_pattern, ")", label_prefix), texts)
  if (any(hit)) {
    fail("`", name, "` element ", which(hit)[1], " contains a word beginning with \"",
         label_prefix, "\", which would be read as a label.")
  }
}

labelled_lines <- function(texts, labels) {
  prefixed <- if (is.list(labels)) {
    vapply(labels, function(l) paste0(label_prefix, l, collapse = " "), "")
  } else {
    paste0(label_prefix, labels)
  }
  paste(prefixed, texts)
}

# Writes lines as UTF-8 bytes with line feeds, whatever the platform and locale.
write_utf8_lines <- function(lines, path) {
  con <- file(path, open = "wb")
  on.exit(close(con))
  writeLines(lines, con, sep = "\n", useBytes = TRUE)
  invisible(path)
}

# A temporary data file; the caller removes it with on.exit(unlink(path)).
temporary_data_file <- function(lines) {
  write_utf8_lines(lines, tempfile("velmorar_data_", fileext = ".txt"))
}

# Exactly one source of data: vectors in memory or a file.
check_source <- function(texts, file, what = "texts", file_name = "file") {
  if (!is.null(texts) && !is.null(file)) {
    fail("Give either `", what, "` or `", file_name, "`, not both.")
  }
  if (is.null(texts) && is.null(file)) {
    fail("Give the data as `", what, "`, or as `", file_name, "`.")
  }
}

# How the engine's console text reaches R at a verbosity (see execute_messages in the class
# documentation): held back at 0, as lines of messages, or with a live progress line.
console_route <- function(verbose) {
  if (verbose == 0L) 0L else if (verbose >= 2L && live_progress()) 2L else 1L
}

# Runs a command vector (without the program name) through `handle`, a fresh model object
# unless given. What the command prints becomes R messages: nothing at verbosity 0 (the text
# is held back, and its first line is added to the error when the command fails), otherwise
# its lines, with a live progress line at verbosity 2 and above where live_progress() says
# so. Returns the object, which knows the trials of an automatic search.
run_command <- function(arguments, verbose, handle = methods::new(velmorar)) {
  handle$execute_messages(c("velmora", arguments), console_route(verbose))
  invisible(handle)
}

format_option <- function(x) {
  if (is.logical(x)) {
    return(character())
  }
  if (is.integer(x)) {
    return(as.character(x))
  }
  if (is.numeric(x)) {
    return(format(x, digits = 15, scientific = FALSE, trim = TRUE))
  }
  x
}

# Engine options from a named list of checked R values; TRUE flags are given without a value,
# FALSE flags and NULL values are left out.
engine_options <- function(values, names_map) {
  out <- character()
  for (name in names(values)) {
    value <- values[[name]]
    if (is.null(value) || identical(value, FALSE)) next
    out <- c(out, paste0("-", names_map[[name]]), format_option(value))
  }
  out
}

file_size_text <- function(bytes) {
  if (is.na(bytes)) {
    return("file missing")
  }
  format(structure(bytes, class = "object_size"), units = "auto", standard = "SI")
}

# Whether a file ends with a line feed (an empty file counts as ending with one).
ends_with_line_feed <- function(path) {
  size <- file.size(path)
  if (is.na(size) || size == 0) {
    return(TRUE)
  }
  con <- file(path, open = "rb")
  on.exit(close(con))
  seek(con, size - 1)
  identical(readBin(con, "raw", 1L), as.raw(10L))
}

# The number of lines of a file (a last line without a line feed counts).
count_lines <- function(path) {
  con <- file(path, open = "rb")
  on.exit(close(con))
  lines <- 0
  last <- as.raw(10L)
  repeat {
    bytes <- readBin(con, "raw", 1048576L)
    if (length(bytes) == 0L) break
    lines <- lines + sum(bytes == as.raw(10L))
    last <- bytes[length(bytes)]
  }
  if (last != as.raw(10L)) lines <- lines + 1
  lines
}

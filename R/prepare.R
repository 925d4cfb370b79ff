# Texts and labels made ready for the engine: UTF-8, one line per text, labels with their
# prefix, and the errors that say what to give instead.

# The label prefix of every model these functions train. The engine does not store it in the
# model file (a loaded model always reads labels with this prefix), so it is fixed here.
label_prefix <- "__label__"

# The engine's token separators besides the line feed: space, tab, vertical tab, form feed,
# carriage return.
separator_pattern <- "[ \t\v\f\r\n]"

# Character data as UTF-8. Strings declared latin1 are converted, and so are strings in the
# native encoding when that is not UTF-8; all others (native strings in a UTF-8 locale, bytes)
# must already be valid UTF-8, since the engine's character n-grams read UTF-8. They are
# checked before any conversion: enc2utf8() would rewrite an invalid byte as "<e9>".
# `offset` is the position in `name` of the element before x[1], for the error's message.
as_utf8 <- function(x, name, offset = 0L) {
  if (length(x) == 0L) {
    return(x)
  }
  encoding <- Encoding(x)
  native_utf8 <- isTRUE(l10n_info()[["UTF-8"]])
  as_is <- encoding == "bytes" | (encoding == "unknown" & native_utf8)
  refuse_invalid_utf8(x, as_is, name, offset)
  converted <- !as_is & !is.na(x)
  x[converted] <- enc2utf8(x[converted])
  refuse_invalid_utf8(x, converted, name, offset)
  if (any(as_is)) {
    kept <- x[as_is]
    Encoding(kept) <- ifelse(is.na(kept), "unknown", "UTF-8")
    x[as_is] <- kept
  }
  x
}

refuse_invalid_utf8 <- function(x, which, name, offset = 0L) {
  bad <- which(which & !is.na(x) & !validUTF8(x))
  if (length(bad) > 0L) fail_invalid_utf8(x[bad[1]], bad[1] + offset, name)
}

# Calls f(at) for consecutive pieces `at` of the positions 1..n, taking a pending interrupt
# between pieces: R's string functions never look for one, and on hundreds of thousands of long
# texts each of them runs for seconds.
for_pieces <- function(n, f, size = 50000L) {
  if (n <= size) {
    f(seq_len(n))
    return(invisible())
  }
  for (start in seq(1L, n, by = size)) {
    f(start:min(n, start + size - 1L))
    # The cheapest call that looks for an interrupt.
    Sys.sleep(0)
  }
  invisible()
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
  texts <- join_tokens(texts, name)
  if (is.factor(texts)) texts <- as.character(texts)
  if (!is.character(texts)) fail_not_character(texts, name)
  if (na == "error" && anyNA(texts)) {
    fail("`", name, "` must not contain NA; element ", which(is.na(texts))[1], " is NA.")
  }
  for_pieces(length(texts), function(at) {
    piece <- as_utf8(texts[at], name, at[1] - 1L)
    # A fixed-string search is many times faster than the regular expression, which then runs
    # only on the texts that need it.
    broken <- which(grepl("\n", piece, fixed = TRUE) | grepl("\r", piece, fixed = TRUE))
    piece[broken] <- gsub("[\r\n]", " ", piece[broken])
    texts[at] <<- piece
  })
  texts
}

# Texts given as tokens, joined with single spaces into one string per text (the engine splits
# them there again): a list with a character vector (or factor) of tokens per text, as the
# tokenizers and text2vec packages give them, or a quanteda `tokens` object. A list element
# that is a single NA is an NA text; other NA tokens are refused. Anything else is returned
# as it is.
join_tokens <- function(x, name) {
  if (inherits(x, c("tokens", "tokens_xptr"))) {
    return(join_quanteda_tokens(x))
  }
  if (!is.list(x) || is.object(x)) {
    return(x)
  }
  kind <- vapply(x, function(t) {
    is.character(t) || is.factor(t) || is.null(t) || (is.atomic(t) && length(t) == 1L && is.na(t))
  }, logical(1))
  if (!all(kind)) {
    i <- which(!kind)[1]
    fail("`", name, "` is a list, taken as the tokens of one text per element; element ", i,
         " is ", describe_value(x[[i]]), ", not a character vector of tokens.")
  }
  factors <- vapply(x, function(t) !is.character(t) && !is.null(t), logical(1))
  if (any(factors)) x[factors] <- lapply(x[factors], as.character)
  missing <- vapply(x, anyNA, logical(1))
  na_text <- missing & lengths(x) == 1L
  if (any(missing & !na_text)) {
    fail("`", name, "` element ", which(missing & !na_text)[1], " holds NA among its tokens.")
  }
  texts <- vapply(x, paste, "", collapse = " ", USE.NAMES = FALSE)
  texts[na_text] <- NA_character_
  names(texts) <- names(x)
  texts
}

# A quanteda tokens object read from its own parts, without quanteda: each document is a
# vector of positions in the object's types (0 for a pad, which is no token).
join_quanteda_tokens <- function(x) {
  if (inherits(x, "tokens_xptr")) {
    require_suggested("quanteda", "Texts given as a tokens_xptr object")
    x <- quanteda::as.tokens(x)
  }
  types <- attr(x, "types")
  ids <- unclass(x)
  n <- length(ids)
  flat <- unlist(ids, use.names = FALSE)
  doc <- rep.int(seq_len(n), lengths(ids))
  kept <- flat > 0L
  words <- types[flat[kept]]
  texts <- vapply(split(words, factor(doc[kept], levels = seq_len(n))), paste, "",
                  collapse = " ", USE.NAMES = FALSE)
  Encoding(texts) <- "UTF-8"
  names(texts) <- names(ids)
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
  list(texts = side(text_side, "texts"), labels = side(formula[[2L]], "labels"),
       text_side = text_side)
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
  pattern <- paste0("(^|", separator_pattern, ")", label_prefix)
  for_pieces(length(texts), function(at) {
    # The fixed search finds the few texts the regular expression has to look at.
    maybe <- at[grepl(label_prefix, texts[at], fixed = TRUE)]
    hit <- maybe[grepl(pattern, texts[maybe])]
    if (length(hit) > 0L) {
      fail("`", name, "` element ", hit[1], " contains a word beginning with \"",
           label_prefix, "\", which would be read as a label.")
    }
  })
}

labelled_lines <- function(texts, labels) {
  prefixed <- if (is.list(labels)) {
    vapply(labels, function(l) paste0(label_prefix, l, collapse = " "), "")
  } else {
    paste0(label_prefix, labels)
  }
  paste(prefixed, texts)
}

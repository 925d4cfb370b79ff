# Argument checks shared by the exported functions: each names the argument it refuses.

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

# `k`, a number of answers per query, by one rule for every function: a whole number of at
# least 1, or Inf for all of them; Inf comes back as -1.
check_k <- function(k) {
  if (identical(k, Inf)) {
    return(-1L)
  }
  ok <- is.numeric(k) && length(k) == 1L && !is.na(k) && is.finite(k) && k == round(k) &&
    k >= 1 && k <= .Machine$integer.max
  if (!ok) {
    fail("`k` must be a single whole number of at least 1, or Inf for all, not ",
         describe_value(k), ".")
  }
  as.integer(k)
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

# A classifier's output rate (see ?train_classifier), as train_classifier() and the tuner's
# fixed arguments take it.
check_output_rate <- function(x, name = "output_rate") check_number(x, name, max = 1000)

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

# The losses by their R names; the engine's keywords ("one-vs-all" for "ova") are accepted too.
check_loss <- function(x) {
  losses <- option_table()$losses
  if (is.character(x) && length(x) == 1L && x %in% losses$option) {
    x <- losses$name[match(x, losses$option)]
  }
  check_choice(x, losses$name, "loss")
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

# Exactly one source of data: vectors in memory or a file.
check_source <- function(texts, file, what = "texts", file_name = "file") {
  if (!is.null(texts) && !is.null(file)) {
    fail("Give either `", what, "` or `", file_name, "`, not both.")
  }
  if (is.null(texts) && is.null(file)) {
    fail("Give the data as `", what, "`, or as `", file_name, "`.")
  }
}

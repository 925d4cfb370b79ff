# Data files written and read for the engine: UTF-8 lines, temporary data files, sizes and
# line counts.

# Writes lines as UTF-8 bytes with line feeds, whatever the platform and locale.
write_utf8_lines <- function(lines, path) {
  con <- file(path, open = "wb")
  on.exit(close(con))
  writeLines(lines, con, sep = "\n", useBytes = TRUE)
  invisible(path)
}

# A temporary data file holding `lines`, the data of the user's argument `name`; the caller
# removes it with on.exit(unlink(path)). A write that fails (a full temporary folder, say) or
# is interrupted removes its partial file, which would otherwise stay for the whole session,
# and the error names the argument and the folder, not the file.
temporary_data_file <- function(lines, name) {
  path <- tempfile("velmorar_data_", fileext = ".txt")
  written <- FALSE
  on.exit(if (!written) unlink(path))
  tryCatch(write_utf8_lines(lines, path), error = function(e) {
    fail("Could not write `", name, "` for the engine to R's temporary folder ",
         encodeString(tempdir(), quote = "\""), ": ", conditionMessage(e), ". Free space ",
         "there, or start R with the environment variable TMPDIR naming a folder with room.")
  })
  written <- TRUE
  path
}

# Evaluates `code`, which hands the package's own temporary files to the engine, so that its
# errors name what the user gave instead of those files: `files` maps each temporary path to
# the words that stand for it (such as "`texts`"). Interrupts and other conditions pass as
# they are.
naming_temporary_files <- function(code, files) {
  files <- files[nzchar(files) & !is.na(files)]
  if (length(files) == 0L) {
    return(code)
  }
  withCallingHandlers(code, error = function(e) {
    message <- conditionMessage(e)
    # Longer paths first: a model's base name is the start of its files' names.
    for (i in order(-nchar(files))) {
      message <- gsub(files[[i]], names(files)[i], message, fixed = TRUE)
    }
    if (!identical(message, conditionMessage(e))) {
      e$message <- message
      e$call <- NULL
      stop(e)
    }
  })
}

# The names that errors give to the temporary files of `what` at `base`, by file.
model_file_names <- function(base, what) {
  folder <- paste0(" in R's temporary folder (", dirname(base), ")")
  stats::setNames(paste0(base, c(".bin", ".vqz", ".vec")),
                  paste0(what, c("'s temporary model file", "'s temporary compressed file",
                                 "'s temporary vector file"), folder))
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

# Data files written and read for the engine: UTF-8 lines, temporary data files, sizes and
# line counts.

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

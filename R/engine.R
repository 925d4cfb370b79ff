# Running engine commands from R: option vectors from checked R values, the console route
# and the command runner.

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

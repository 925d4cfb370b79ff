# Optional preparation of texts for the engine, which splits at white space and does no other
# normalisation.

#' Prepare texts the way the engine reads them best
#'
#' Lower-cases texts, splits punctuation and symbols off the words (`"end."` becomes
#' `"end ."`, `"it's"` becomes `"it ' s"`), turns line breaks into spaces and collapses runs of
#' white space into one space, without leading or trailing space. This is the form of the
#' sample data of [velmorar_example()].
#'
#' The engine itself splits texts at white space and does no other normalisation, so that
#' `"Tax"`, `"tax"` and `"tax,"` are three different words to it. Cleaning is optional and
#' never done behind the user's back: apply the same cleaning to training texts and to the
#' texts given to [predict()] later. A word beginning with `__label__` loses its meaning as a
#' label once cleaned, since underscores are split off too.
#'
#' @param texts A character vector. Strings are converted to UTF-8 as in
#'   [train_classifier()]; `NA` stays `NA`.
#' @return A character vector of the same length, with the names of `texts`.
#' @export
#' @examples
#' clean_text(c(a = "It's the END.\nOf the   line!", b = "Cost: $4, or 10%?"))
clean_text <- function(texts) {
  names <- names(texts)
  texts <- prepare_texts(texts, "texts", na = "keep")
  present <- !is.na(texts)
  x <- tolower(texts[present])
  x <- gsub("([\\p{P}\\p{S}])", " \\1 ", x, perl = TRUE)
  x <- gsub("[\\s\\p{Z}]+", " ", x, perl = TRUE)
  texts[present] <- gsub("^ | $", "", x, perl = TRUE)
  names(texts) <- names
  texts
}

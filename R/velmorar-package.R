#' velmorar: word vectors and fast text classification
#'
#' The package trains word embeddings and linear text classifiers with a
#' multi-threaded C++ engine, evaluates and compresses them, and answers
#' queries on trained models.
#'
#' @keywords internal
#' @aliases velmorar-package
"_PACKAGE"

#' The model class
#'
#' Objects of class \code{velmorar} hold one engine instance. Create one with
#' \code{new(velmorar)}; \code{$execute(commands)} runs a command vector whose
#' first element stands for the program name and whose second is the command
#' word, and \code{$print_help()} prints the training options.
#'
#' @name velmorar
#' @aliases velmorar Rcpp_velmorar Rcpp_velmorar-class
#' @examples
#' model <- new(velmorar)
#' model$print_help()
NULL

Rcpp::loadModule("VELMORAR_MODULE", TRUE)

# Publishes the label-prefix routines to other packages' compiled code.
methods::setLoadAction(function(ns) {
  .Call(`_velmorar_RcppExport_registerCCallable`)
})

#' Prefix every token of each text
#'
#' Every run of characters other than spaces and tabs gets \code{prefix} once,
#' at its start; spaces and tabs are kept as they are. Use it to turn plain
#' labels into the labelled form that supervised training reads.
#'
#' @param texts A character vector.
#' @param prefix A single string, or one string per text.
#' @return A character vector of the same length as \code{texts}.
#' @export
#' @examples
#' add_prefix(c("sports", "news politics"), "__label__")
add_prefix <- function(texts, prefix) {
  .Call(`_velmorar_add_prefix`, texts, prefix)
}

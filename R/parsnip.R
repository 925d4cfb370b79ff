# The tidymodels engine: a parsnip model type of the package's own, registered when parsnip is
# loaded (parsnip is only suggested), its fit and prediction wrappers, and dials parameter
# objects for the arguments worth tuning.

#' A text classifier for tidymodels
#'
#' `velmorar_classifier()` specifies a [train_classifier()] model for the parsnip package, so
#' that it works with `fit()`, `predict()`, `workflows::workflow()`, `tune::tune_grid()` and
#' `tune::fit_resamples()` like any other tidymodels model. The only engine is `"velmorar"`.
#'
#' The predictors are one column of texts (character or factor), the outcome a factor: fit
#' with a formula such as `party ~ text` or with `fit_xy()` on a data frame of that one column.
#' Texts are used as they are, one document each; no recipe steps are needed.
#'
#' The two main arguments take parsnip's standard names; every argument of
#' [train_classifier()] can be given to `parsnip::set_engine()` under its own name (`dim`,
#' `word_ngrams`, `bucket`, `loss`, `minn`, `maxn`, `thread`, `seed`, `verbose`, ...). `lr` and
#' `epoch` there are the same as `learn_rate` and `epochs`; give each only once. Models are fit
#' quietly (`verbose = 0`) unless `verbose` is set. Arguments not given take the defaults of
#' [train_classifier()] (word bigrams, 25 epochs and 500,000 buckets among them; see
#' [training_defaults()]).
#'
#' Predictions follow parsnip's rules: `type = "class"` gives a tibble with `.pred_class`, a
#' factor with every level of the outcome; `type = "prob"` gives one column `.pred_<level>`
#' per level, summing to 1 for the softmax loss, with 0 for levels the training data lacked
#' (in a resampling fold, say). An `NA` text gives `NA` in every column (and an `NA` class), as
#' [predict.velmorar_model()] does, so that yardstick does not score it as a prediction.
#'
#' Tunable with `tune()`: `learn_rate` and `epochs`, and the engine arguments `lr`, `epoch`,
#' `word_ngrams`, `dim`, `min_count` and `loss`. Their dials parameter objects, with ranges
#' that suit this kind of classifier, are `dials::learn_rate(c(-1.3, 0.2))` (0.05 to 1.6 on a
#' log scale), `dials::epochs(c(5, 50))`, `dials::num_tokens(c(1, 3))` for `word_ngrams`,
#' [velmorar_dim()], `dials::min_times(c(1, 10))` for `min_count` and [velmorar_loss()].
#'
#' A fitted model is a [velmorar_model][load_model] (from `parsnip::extract_fit_engine()`); it
#' is an ordinary R value, so fits travel to parallel workers and back. When a level of the
#' outcome is not a valid label (it holds white space, say), the model is trained on the level
#' numbers and its predictions are mapped back.
#'
#' @param mode Only `"classification"`.
#' @param engine Only `"velmorar"`.
#' @param learn_rate The learning rate (`lr` of [train_classifier()]).
#' @param epochs The number of passes over the data (`epoch` of [train_classifier()]).
#' @return An unfitted parsnip model, to give to `parsnip::fit()` or a workflow.
#' @seealso [train_classifier()], [velmorar_dim()].
#' @export
#' @examplesIf requireNamespace("parsnip", quietly = TRUE)
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' train$label <- factor(train$label)
#' classifier <- velmorar_classifier(epochs = 10, learn_rate = 0.5)
#' classifier <- parsnip::set_engine(classifier, "velmorar", word_ngrams = 2, bucket = 100000,
#'                             dim = 20, thread = 2)
#' fitted <- parsnip::fit(classifier, label ~ text, data = train)
#' predict(fitted, data.frame(text = "we must cut taxes"))
#' predict(fitted, data.frame(text = "we must cut taxes"), type = "prob")
velmorar_classifier <- function(mode = "classification", engine = "velmorar",
                                learn_rate = NULL, epochs = NULL) {
  require_suggested("parsnip", "velmorar_classifier()")
  register_parsnip()
  if (!identical(mode, "classification")) {
    fail("`mode` must be \"classification\", not ", describe_value(mode), ".")
  }
  args <- list(learn_rate = rlang::enquo(learn_rate), epochs = rlang::enquo(epochs))
  parsnip::new_model_spec("velmorar_classifier", args = args, eng_args = NULL, mode = mode,
                          user_specified_mode = !missing(mode), method = NULL,
                          engine = engine, user_specified_engine = !missing(engine))
}

#' @rdname velmorar_classifier
#' @param object An unfitted model from `velmorar_classifier()`.
#' @param parameters A one-row data frame or list of parameter values (as tune gives them).
#' @param fresh Replace all arguments (`TRUE`) or only those given (`FALSE`).
#' @param ... Engine arguments to update.
#' @export
update.velmorar_classifier <- function(object, parameters = NULL, learn_rate = NULL,
                                       epochs = NULL, fresh = FALSE, ...) {
  args <- list(learn_rate = rlang::enquo(learn_rate), epochs = rlang::enquo(epochs))
  parsnip::update_spec(object = object, parameters = parameters, args_enquo_list = args,
                       fresh = fresh, cls = "velmorar_classifier", ...)
}

# The tunable arguments: the main ones, then the engine arguments worth tuning. tune calls
# this (the generic is generics::tunable) to build the parameter set of a workflow.
tunable_velmorar_classifier <- function(x, ...) {
  main <- tibble::tibble(
    name = c("learn_rate", "epochs"),
    call_info = list(tunable_info$lr, tunable_info$epoch),
    source = "model_spec", component = "velmorar_classifier", component_id = "main"
  )
  engine <- tibble::tibble(
    name = names(tunable_info), call_info = unname(tunable_info),
    source = "model_spec", component = "velmorar_classifier", component_id = "engine"
  )
  rbind(main, engine)
}

tunable_info <- list(
  epoch = list(pkg = "dials", fun = "epochs", range = c(5L, 50L)),
  lr = list(pkg = "dials", fun = "learn_rate", range = c(-1.3, 0.2)),
  word_ngrams = list(pkg = "dials", fun = "num_tokens", range = c(1L, 3L)),
  dim = list(pkg = "velmorar", fun = "velmorar_dim"),
  min_count = list(pkg = "dials", fun = "min_times", range = c(1L, 10L)),
  loss = list(pkg = "velmorar", fun = "velmorar_loss")
)

#' Tuning parameters of the classifier
#'
#' dials parameter objects for engine arguments of [velmorar_classifier()] that dials has no
#' standard object for: the dimension of the word vectors and the loss.
#'
#' @param range The smallest and largest dimension.
#' @param trans A transformation of the range (see `dials::new_quant_param()`).
#' @param values The losses to choose from.
#' @return A dials parameter object.
#' @export
#' @examplesIf requireNamespace("dials", quietly = TRUE)
#' velmorar_dim()
#' velmorar_loss()
velmorar_dim <- function(range = c(10L, 200L), trans = NULL) {
  require_suggested("dials", "velmorar_dim()")
  dials::new_quant_param(type = "integer", range = range, inclusive = c(TRUE, TRUE),
                         trans = trans, label = c(velmorar_dim = "Vector Dimension"),
                         finalize = NULL)
}

#' @rdname velmorar_dim
#' @export
velmorar_loss <- function(values = c("softmax", "hs", "ova", "ns")) {
  require_suggested("dials", "velmorar_loss()")
  dials::new_qual_param(type = "character", values = values,
                        label = c(velmorar_loss = "Loss Function"), finalize = NULL)
}

# The main arguments and the training arguments they stand for. parsnip passes them to the fit
# under their own names: were they registered under the engine's names, parsnip would drop
# `lr` and `epoch` given to set_engine().
parsnip_main_args <- c(learn_rate = "lr", epochs = "epoch")

# Registers the model type with parsnip, once per session; the hook at load time calls this
# when parsnip is loaded, and velmorar_classifier() calls it in case parsnip came first.
register_parsnip <- function() {
  models <- parsnip::get_model_env()$models
  if ("velmorar_classifier" %in% models) return(invisible(FALSE))
  parsnip::set_new_model("velmorar_classifier")
  parsnip::set_model_mode("velmorar_classifier", "classification")
  parsnip::set_model_engine("velmorar_classifier", "classification", "velmorar")
  parsnip::set_dependency("velmorar_classifier", "velmorar", "velmorar",
                          mode = "classification")
  for (name in names(parsnip_main_args)) {
    original <- parsnip_main_args[[name]]
    parsnip::set_model_arg("velmorar_classifier", "velmorar", parsnip = name,
                           original = name, func = tunable_info[[original]],
                           has_submodel = FALSE)
  }
  parsnip::set_fit("velmorar_classifier", "classification", "velmorar", value = list(
    # The formula interface, so that parsnip hands the texts over as they are: its conversion
    # to predictors would make factors of them and refuse every new text as a new level.
    interface = "formula", protect = c("formula", "data"),
    func = c(pkg = "velmorar", fun = "velmorar_parsnip_fit"), defaults = list()
  ))
  parsnip::set_encoding("velmorar_classifier", "classification", "velmorar", options = list(
    predictor_indicators = "none", compute_intercept = FALSE, remove_intercept = FALSE,
    allow_sparse_x = FALSE
  ))
  for (type in c("class", "prob")) {
    parsnip::set_pred("velmorar_classifier", "classification", "velmorar", type = type,
                      value = list(pre = NULL, post = NULL,
                                   func = c(pkg = "velmorar", fun = "velmorar_parsnip_predict"),
                                   args = list(object = quote(object$fit),
                                               new_data = quote(new_data),
                                               type = type)))
  }
  registerS3method("tunable", "velmorar_classifier", tunable_velmorar_classifier,
                   envir = asNamespace("generics"))
  invisible(TRUE)
}

#' Fit and prediction functions of the parsnip engine
#'
#' Called by parsnip for [velmorar_classifier()]; use `parsnip::fit()` and `predict()`
#' instead.
#'
#' @param formula A formula with the outcome on the left and one column of texts on the right.
#' @param data A data frame holding both.
#' @param ... Arguments of [train_classifier()].
#' @param object A model from `velmorar_parsnip_fit()`.
#' @param new_data A data frame with one column of texts.
#' @param type `"class"` or `"prob"`.
#' @return `velmorar_parsnip_fit()`: a model object. `velmorar_parsnip_predict()`: a factor
#'   (`"class"`) or a tibble with one column per level of the outcome (`"prob"`).
#' @keywords internal
#' @export
#' @examplesIf requireNamespace("rlang", quietly = TRUE) && requireNamespace("tibble", quietly = TRUE)
#' # What parsnip::fit() and predict() call for velmorar_classifier(), called by hand.
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' train$label <- factor(train$label)
#' fit <- velmorar_parsnip_fit(label ~ text, train, dim = 10, epoch = 5, thread = 2)
#' new <- data.frame(text = c("we must cut taxes", "the union must be preserved"))
#' velmorar_parsnip_predict(fit, new, type = "class")
#' velmorar_parsnip_predict(fit, new, type = "prob")
velmorar_parsnip_fit <- function(formula, data, ...) {
  outcome <- all.vars(rlang::f_lhs(formula))
  if (length(outcome) != 1L) fail("The formula must name one outcome, not ", length(outcome), ".")
  predictors <- all.vars(rlang::f_rhs(formula))
  if (identical(predictors, ".")) predictors <- setdiff(names(data), outcome)
  missing <- setdiff(predictors, names(data))
  if (length(missing) > 0L) fail("The data have no column ", missing[1], ".")
  texts <- parsnip_texts(data[predictors], "the predictors")
  y <- data[[outcome]]
  if (!is.factor(y)) fail("The outcome must be a factor, not ", describe_value(y), ".")
  if (length(y) != length(texts)) {
    fail("The outcome has ", length(y), " values for ", length(texts), " texts.")
  }
  args <- list(...)
  for (main in intersect(names(args), names(parsnip_main_args))) {
    name <- parsnip_main_args[[main]]
    if (name %in% names(args)) {
      fail("`", name, "` is given twice: as `", main, "` and as an engine argument.")
    }
    names(args)[names(args) == main] <- name
  }
  if (is.null(args$verbose)) args$verbose <- 0
  levels <- levels(y)
  coded <- !all(valid_label(levels))
  labels <- if (coded) factor(as.integer(y), levels = seq_along(levels)) else y
  model <- do.call(train_classifier, c(list(texts = texts, labels = labels), args))
  model$outcome <- list(levels = levels, coded = coded, predictor = predictors)
  model
}

#' @rdname velmorar_parsnip_fit
#' @export
velmorar_parsnip_predict <- function(object, new_data, type = c("class", "prob")) {
  type <- match.arg(type)
  column <- object$outcome$predictor
  if (is.data.frame(new_data) && column %in% names(new_data)) new_data <- new_data[column]
  texts <- parsnip_texts(new_data, "the new data")
  levels <- object$outcome$levels
  engine <- if (object$outcome$coded) as.character(seq_along(levels)) else levels
  if (length(texts) == 0L) {
    probs <- matrix(numeric(), 0L, length(levels))
  } else {
    found <- as.matrix(predict(object, texts, type = "prob"))
    # Levels the model never saw get 0; an NA text keeps NA in every column, as predict()
    # gives it, so that it is not scored as a prediction.
    probs <- matrix(0, nrow(found), length(levels))
    present <- match(colnames(found), engine)
    probs[, present[!is.na(present)]] <- found[, !is.na(present), drop = FALSE]
    probs[is.na(texts), ] <- NA_real_
  }
  if (type == "class") {
    # The most probable label; the first level among equals, as which.max() takes it.
    best <- if (nrow(probs) > 0L) max.col(probs, ties.method = "first") else integer()
    none <- is.na(rowSums(probs)) | rowSums(probs) == 0
    best[none] <- NA_integer_
    return(factor(levels[best], levels = levels))
  }
  colnames(probs) <- levels
  tibble::as_tibble(as.data.frame(probs, optional = TRUE))
}

# A label the engine takes as it is: not empty, no white space, not beginning with the prefix.
valid_label <- function(x) {
  nzchar(x) & !grepl("[[:space:]]", x) & !startsWith(x, label_prefix) & !is.na(x)
}

parsnip_texts <- function(x, name) {
  if (is.data.frame(x) || is.matrix(x)) {
    if (ncol(x) != 1L) {
      fail("The predictors must be one column of texts; ", name, " have ", ncol(x),
           " columns (", paste(colnames(x), collapse = ", "), ").")
    }
    x <- x[[1]]
  }
  x <- join_tokens(x, "the predictor")
  if (is.factor(x)) x <- as.character(x)
  if (!is.character(x)) {
    fail("The predictor must be a column of texts (character or factor), not ",
         describe_value(x), ".")
  }
  x
}

require_suggested <- function(package, what) {
  if (!requireNamespace(package, quietly = TRUE)) {
    fail(what, " needs the ", package, " package; install it with install.packages(\"",
         package, "\").")
  }
}

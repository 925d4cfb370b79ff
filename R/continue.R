# Continued training and validation during training: the checks of an initial model and of a
# validation set, what the engine's training run takes beyond its options, the history of a
# run, and update() for models.

# The arguments that fix the shapes of a model's matrices (or what their rows mean), with the
# parameters that record them; and the settings a continued run keeps from its model unless
# given again.
shape_arguments <- c(dim = "dim", bucket = "bucket", minn = "min_ngram", maxn = "max_ngram",
                     word_ngrams = "word_ngram", loss = "loss_name")
kept_arguments <- c(shape_arguments, ws = "context_window_size", neg = "n_sampled_negatives",
                    t = "sampling_threshold", min_count = "min_count")

# The model's value of a parameter as the training functions take it.
model_setting <- function(model, name) {
  value <- model$parameters[[kept_arguments[[name]]]]
  if (name == "loss" && identical(value, "one-vs-all")) "ova" else value
}

# Refuses an initial model that cannot be trained further as asked, before any work: the
# wrong kind, quantized, or with arguments (checked `values`) that would change the shapes of
# its matrices, each named with both values.
check_init_model <- function(init_model, classifier, values) {
  if (is.null(init_model)) {
    return(invisible(NULL))
  }
  check_model(init_model, "init_model")
  if (classifier && init_model$kind != "supervised") {
    fail("`init_model` holds word vectors (", init_model$kind, "): a classifier cannot be ",
         "trained from it. Give its vectors as `pretrained_vectors` instead.")
  }
  if (!classifier && init_model$kind == "supervised") {
    fail("`init_model` is a classifier: word vectors cannot be trained from it.")
  }
  if (isTRUE(init_model$quantized)) {
    fail("`init_model` is quantized, so it cannot be trained further: continue training from ",
         "the dense model it was compressed from.")
  }
  changed <- character()
  for (name in intersect(names(shape_arguments), names(values))) {
    have <- model_setting(init_model, name)
    if (!identical(as.character(values[[name]]), as.character(have))) {
      changed <- c(changed, sprintf("`%s` = %s (the model has %s)", name,
                                    format_option(values[[name]]), format_option(have)))
    }
  }
  if (length(changed) > 0L) {
    fail("Continued training keeps the shape of `init_model`: ", paste(changed, collapse = ", "),
         " would change it. Leave ", if (length(changed) > 1L) "them" else "it", " out, or ",
         "train a new model.")
  }
  invisible(init_model)
}

# Pretrained vectors are refused with an initial model before they are checked: checking a
# model given as pretrained vectors writes its vectors to a temporary file.
refuse_pretrained_with_init <- function(init_model, pretrained_vectors) {
  if (!is.null(init_model) && !is.null(pretrained_vectors)) {
    fail("Give `pretrained_vectors` or `init_model`, not both: training starts from the ",
         "rows of `init_model`.")
  }
}

# A run of no epoch trains nothing: its classifier would give every label the same
# probability.
check_epochs <- function(values) {
  if (identical(values[["epoch"]], 0L)) {
    fail("`epoch` must be at least 1: a run of no epoch trains nothing.")
  }
  invisible(values)
}

# The training record of a continued run: the settings kept from the initial model where they
# were not given.
continued_record <- function(record, init_model, given) {
  if (is.null(init_model)) {
    return(record)
  }
  for (name in setdiff(intersect(names(kept_arguments), names(record)), names(given))) {
    record[name] <- list(model_setting(init_model, name))
  }
  record
}

# The validation set of train_classifier() as a labelled file: a path as it is, texts and
# labels (a list of two, `texts` and `labels` or in that order) or a data frame (read with the
# training formula when there is one, else its columns `text` and `label`) written to a
# temporary file, which the caller removes.
validation_input <- function(validation, formula = NULL) {
  if (is.character(validation) && length(validation) == 1L) {
    return(list(path = check_file(validation, "validation"), temporary = character()))
  }
  if (is.data.frame(validation)) {
    if (nrow(validation) == 0L) fail("`validation` has no rows: give at least one labelled text.")
    pair <- if (!is.null(formula)) {
      texts_and_labels(formula, NULL, validation, "train_classifier()")
    } else if (all(c("text", "label") %in% names(validation))) {
      list(texts = validation$text, labels = validation$label)
    } else {
      fail("A data frame as `validation` needs the columns `text` and `label`, or the ",
           "formula of the training data in the place of `texts`.")
    }
  } else if (is.list(validation) && length(validation) == 2L) {
    pair <- if (all(c("texts", "labels") %in% names(validation))) {
      validation[c("texts", "labels")]
    } else {
      list(texts = validation[[1L]], labels = validation[[2L]])
    }
  } else {
    fail("`validation` must be the path of a labelled file, a list of texts and labels or a ",
         "data frame, not ", describe_value(validation), ".")
  }
  if (length(pair$texts) == 0L) fail("`validation` has no rows: give at least one labelled text.")
  labelled_input(pair$texts, pair$labels, NULL, "validation texts", "validation labels")
}

# What a training run takes beyond its options (see the class method train_messages).
training_extras <- function(init_model = NULL, validation = "", k = 1L, points = 1L,
                            early_stopping = 0L, idf = FALSE, output_rate = 1) {
  initial <- NULL
  if (!is.null(init_model)) {
    model_handle(init_model)
    initial <- init_model$state$value
  }
  list(initial = initial, validation = validation, k = k, points = points,
       early_stopping = early_stopping, idf = idf, output_rate = as.numeric(output_rate))
}

# The history of the run `handle` trained last, as a data frame (see ?train_classifier).
history_frame <- function(handle) {
  as.data.frame(handle$training_history())
}

#' Continue training a model on new data
#'
#' `update()` trains a model further on new data: a classifier on new texts and labels (or a
#' labelled file), word vectors on new texts (or a text file). It is
#' [train_classifier()] or [train_word_vectors()] with `init_model = object`; the arguments in
#' `...` are theirs (`epoch`, `lr`, `thread`, `validation`, `output`, ...). `object` itself is
#' not changed: the result is a new model.
#'
#' @param object A model from [train_classifier()], [train_word_vectors()] or [load_model()],
#'   not quantized.
#' @param texts,labels,file The new data: texts and, for a classifier, their labels (or a
#'   formula with `data`), or a file.
#' @param ... Further arguments of [train_classifier()] or [train_word_vectors()].
#' @return A new model object, trained from `object` on the new data.
#' @seealso The section "Models that keep learning" of `vignette("velmorar")`.
#' @export
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' old <- train_classifier(train$text[1:400], train$label[1:400], dim = 10, epoch = 5,
#'                         thread = 2, verbose = 0)
#' new <- update(old, train$text[401:800], train$label[401:800], epoch = 5, thread = 2,
#'               verbose = 0)
#' nobs(new)
update.velmorar_model <- function(object, texts = NULL, labels = NULL, file = NULL, ...) {
  check_model(object, "object")
  supervised <- object$kind == "supervised"
  if (is.null(texts) && is.null(file)) {
    fail("update() trains `object` further on new data: give `texts`",
         if (supervised) " and `labels` (or a formula and `data`)", " or `file`.")
  }
  if (supervised) {
    return(train_classifier(texts, labels, file = file, init_model = object, ...))
  }
  if (!is.null(labels)) fail("Word vectors are trained without `labels`.")
  train_word_vectors(texts, file = file, init_model = object, ...)
}

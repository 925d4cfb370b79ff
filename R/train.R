# Training functions: classifiers, word vectors and the automatic search of training
# arguments. Each checks its arguments, writes the data to temporary files, runs the engine's
# training command and returns the trained model as a "velmorar_model".

# The engine's options that the R functions set, as the engine defines them for a command word
# ("supervised", "skipgram", "cbow", or "quantize" for the plain defaults): a list with the R
# argument `name`, the engine `option`, its `default`, the range it accepts (`lowest`,
# `highest`) and its rank among the settings a model file stores (`stored`, 0 for none), and
# the names of the losses and the kinds of model (`losses`, `models`). Asked once per command
# word and session.
option_tables <- new.env(parent = emptyenv())

option_table <- function(command = "supervised") {
  if (is.null(option_tables[[command]])) {
    assign(command, methods::new(velmorar)$get_options(command), envir = option_tables)
  }
  option_tables[[command]]
}

# R argument names and the engine options they set.
option_names <- function() {
  table <- option_table()
  names(table$option) <- table$name
  table$option
}

# The engine's defaults of a command word, by R argument name; an empty path is no file.
engine_defaults <- function(command) {
  table <- option_table(command)
  defaults <- table$default
  names(defaults) <- table$name
  defaults[vapply(defaults, identical, logical(1), "")] <- list(NULL)
  defaults
}

# The arguments a training function received, the given ones over the engine's defaults: what a
# model reports it was trained with.
training_record <- function(values, command, names) {
  record <- engine_defaults(command)[names]
  record[names(values)] <- values
  record
}

# Checks training arguments given as a named list (any subset of the R names of the engine's
# options; NULL stands for the engine's default and is dropped) against the ranges the engine
# accepts, and returns the given ones converted. `thread`, `seed` and `verbose` keep R's own
# rules.
check_training <- function(values, command = "supervised") {
  values <- values[!vapply(values, is.null, logical(1))]
  table <- option_table(command)
  own <- list(thread = c(1, max_threads), seed = c(-.Machine$integer.max,
                                                            .Machine$integer.max),
              verbose = c(0, .Machine$integer.max))
  for (name in names(values)) {
    i <- match(name, table$name)
    default <- table$default[[i]]
    lowest <- table$lowest[i]
    highest <- table$highest[i]
    values[[name]] <- if (name %in% names(own)) {
      check_whole(values[[name]], name, min = own[[name]][1], max = own[[name]][2])
    } else if (name == "loss") {
      check_loss(values[[name]])
    } else if (name == "pretrained_vectors") {
      pretrained_file(values[[name]])
    } else if (is.integer(default)) {
      check_whole(values[[name]], name,
                  min = if (is.na(lowest)) -.Machine$integer.max else lowest,
                  max = if (is.na(highest)) .Machine$integer.max else highest)
    } else if (is.double(default)) {
      check_number(values[[name]], name, max = highest)
    } else if (is.logical(default)) {
      check_flag(values[[name]], name)
    } else {
      check_string(values[[name]], name)
    }
  }
  ngrams <- training_record(values[intersect(names(values), c("minn", "maxn"))], command,
                            c("minn", "maxn"))
  if (ngrams$maxn > 0L && ngrams$maxn < ngrams$minn) {
    fail("`maxn` must be 0 (no character n-grams) or at least `minn` (", ngrams$minn, "), not ",
         ngrams$maxn, ".")
  }
  values
}

#' Training defaults
#'
#' Lists the default of every training argument of [train_classifier()],
#' [train_word_vectors()] and [autotune_classifier()]: what an argument left `NULL` trains with.
#'
#' Classifiers from [train_classifier()] and [velmorar_classifier()] train by default with
#' word bigrams (`word_ngrams = 2`), 25 epochs and 500,000 buckets, which R chooses over the
#' engine's defaults (unigrams, 5 epochs, 2,000,000 buckets): measured on six labelled sets
#' (spam, political party of a speech, archive section and tags of a package, genre, review
#' sentiment), they gave the better test precision on every one, by 1 to 10 points. Word vectors
#' from [train_word_vectors()] take 100,000 buckets (see [train_word_vectors()]). Every other
#' default is the engine's. The engine's own defaults, `engine = TRUE`, are those of the
#' command line, of the [velmorar] class's `$execute()` and of [autotune_classifier()], whose
#' search starts from them.
#'
#' The compression arguments of [quantize_model()] (`cutoff`, `dsub`, ...) and the retraining
#' arguments it passes on take the engine's plain defaults, those of `type = "skipgram"`.
#'
#' @param type `"supervised"` for classifiers, `"skipgram"` or `"cbow"` for word vectors.
#' @param engine `FALSE` (the default) for the defaults of [train_classifier()] and
#'   [train_word_vectors()]; `TRUE` for the engine's own, those of the command line and of
#'   [autotune_classifier()].
#' @return A named list with one element per argument, named by the R argument; `NULL` for
#'   `pretrained_vectors` and other paths that are not set.
#' @export
#' @examples
#' training_defaults()[c("lr", "dim", "epoch", "word_ngrams", "bucket", "loss")]
#' training_defaults(engine = TRUE)[c("epoch", "word_ngrams", "bucket")]
#' training_defaults("skipgram")$minn
training_defaults <- function(type = "supervised", engine = FALSE) {
  type <- check_choice(type, option_table()$models$name, "type")
  engine <- check_flag(engine, "engine")
  defaults <- engine_defaults(type)
  own <- r_training_defaults(type)
  if (!engine) defaults[names(own)] <- own
  defaults
}

# The defaults R sets over the engine's for a kind of model: classifiers with word bigrams, 25
# epochs and a table of 500,000 buckets were more accurate than with the engine's defaults on
# every shared labelled set, and the smaller table lost nothing against 2,000,000 while
# training faster. Word vectors take a smaller bucket table (see word_vector_buckets).
r_training_defaults <- function(type = "supervised") {
  if (type != "supervised") {
    return(list(bucket = word_vector_buckets))
  }
  list(epoch = 25L, word_ngrams = 2L, bucket = 500000L)
}

# Training arguments with R's defaults for those not given. `bucket = 0` asks for no hashed
# features, which word bigrams need: then the default is unigrams, as the engine's.
with_r_defaults <- function(given) {
  own <- r_training_defaults()
  if (identical(as.numeric(given$bucket), 0) && is.null(given$word_ngrams)) {
    own$word_ngrams <- 1L
  }
  for (name in names(own)) {
    if (is.null(given[[name]])) given[[name]] <- own[[name]]
  }
  given
}

# The number of buckets of train_word_vectors() when none is given, smaller than the engine's
# 2,000,000: measured on two slices of the shared corpus (bench/wordvectors/buckets.R), it
# keeps analogy and rare-word scores within 1 point of the engine's count at a tenth of the
# model's size or less. The command line keeps the engine's default.
word_vector_buckets <- 100000L

# Runs a training command and returns the model, read into memory. Without `output` the
# command writes to temporary files, which are removed before this returns, whether training
# succeeded or not. `temporary_names` maps the temporary data files the command reads to the
# arguments they hold: errors name those, never the package's own files.
train_model <- function(command, input, output, values, extra = character(), training,
                        levels = NULL, model_file = ".bin", own_levels = TRUE, n = NULL,
                        tuned = FALSE, extras = training_extras(),
                        temporary_names = character(), handle = methods::new(velmorar)) {
  temporary <- is.null(output)
  base <- if (temporary) tempfile("velmorar_model_") else output
  if (temporary) {
    on.exit(unlink(paste0(base, c(".bin", ".vqz", ".vec"))), add = TRUE)
    temporary_names <- c(temporary_names, model_file_names(base, "the trained model"))
  }
  pretrained <- values[["pretrained_vectors"]]
  if (isTRUE(attr(pretrained, "temporary"))) {
    on.exit(unlink(pretrained), add = TRUE)
    temporary_names <- c(temporary_names,
                         stats::setNames(as.vector(pretrained), "`pretrained_vectors`"))
  }
  arguments <- c(command, "-input", input, "-output", base,
                 engine_options(values, option_names()), extra)
  # An automatic search runs as the command; every other run records its history.
  run <- function() {
    if (tuned) {
      run_command(arguments, values[["verbose"]], handle)
    } else {
      handle$train_messages(c("velmora", arguments), console_route(values[["verbose"]]), extras)
    }
  }
  finish <- function() {
    if (!tuned) training$history <- history_frame(handle)
    # Word vectors stay as training made them (only the n-gram rows their words use are
    # stored); other models are read from their file.
    model <- if (handle$adopt_trained()) {
      new_model(handle, path = if (!temporary) paste0(base, model_file), training = training,
                levels = levels)
    } else {
      model_from_file(paste0(base, model_file), training = training, levels = levels,
                      keep_path = !temporary)
    }
    if (tuned) {
      model <- with_autotune_record(model, handle$autotune_trials(), model_file == ".vqz")
    }
    # Levels taken from the labels (not from a factor) are those the model kept.
    if (isFALSE(own_levels) && !is.null(levels)) model$levels <- intersect(levels, labels(model))
    model$n_texts <- if (is.null(n)) lines_trained(model, input, pretrained) else n
    model
  }
  naming_temporary_files(if (temporary) {
    run()
    finish()
  } else {
    commit_files(paste0(output, c(model_file, ".vec")), run(), finish())
  }, temporary_names)
}

# The number of lines of the file a model was just trained on. Training has counted them: the
# end-of-line token occurs once per line feed, and a last line without one is told from the
# file's last byte. The file is read again only when the dictionary cannot say: the token was
# dropped (fewer lines than `min_count`, or pruned by compression), or pretrained vectors added
# their own words to the counts.
lines_trained <- function(model, path, pretrained = NULL) {
  handle <- model_handle(model)
  id <- if (is.null(pretrained)) handle$get_word_ids("</s>") else 0
  if (id == 0) {
    return(count_lines(path))
  }
  handle$get_word_counts()[id] + !ends_with_line_feed(path)
}

#' Train a text classifier
#'
#' Trains a linear classifier over the words (and optionally word n-grams and character
#' n-grams) of each text, from texts and labels in R or from a labelled file.
#'
#' Texts are written to a temporary file, one text per line, and removed when training ends,
#' whether it succeeds or not (a write that fails in a full temporary folder removes its
#' partial file, and its error names `texts` and the folder). So that every element stays one document, line feeds and carriage returns inside a text are
#' replaced by spaces. Texts and labels declared in latin1 or in the native encoding are
#' converted to UTF-8; strings that are not valid UTF-8 are refused, naming the first one.
#' `NA` texts and labels are refused, and so are training data without any word, labels that
#' are empty or contain white space (it would split them into a label and words) and texts
#' with a word that begins with `__label__` (it would be read as a label). A labelled `file`
#' is passed to the engine as it is: one example per line, each label a token with the prefix
#' `__label__` (see [write_labelled_text()]); a bare `__label__` or a label that is not valid
#' UTF-8 is refused with the file's line number. The `file` must be a regular file (not a
#' device or a named pipe).
#'
#' Words are kept up to 4096 bytes: a longer token is cut there (less the bytes of a character
#' the cut would split), in training and when texts are read later alike. Model files with a
#' longer word, a `dim` above 65536, matrices whose shapes do not follow from their dictionary,
#' repeated words or weights that are NaN or infinite are refused when loaded.
#'
#' While a run writes `output`, it holds the lock file `output.lock`: a second run on the same
#' `output` fails at once. The run's files (`.bin`, `.vec`) are written under temporary names and
#' moved into place together once all are complete, so a failed run leaves the previous files
#' as they were. An interrupt (Ctrl-C) before then stops the run and leaves the previous files;
#' one that comes once the files are in place stops the call with an error of class
#' `"velmorar_interrupted_after_save"` that names the files written (see [save_model()]).
#'
#' The arguments after `output` are the engine's training options. Those left `NULL` take the
#' defaults for classifiers that [training_defaults()] lists: word bigrams, 25 epochs and
#' 500,000 buckets, which R sets over the engine's (with `bucket = 0`, which leaves no room for
#' bigrams, `word_ngrams` defaults to 1), and the engine's defaults for the rest. Each given
#' value must lie in the range the engine accepts. `thread`, `seed` and `verbose` have R's own
#' defaults (see [velmorar_defaults]). `thread = 1` with a fixed `seed`, or after the same
#' [set.seed()], gives reproducible models. A model takes about (words + buckets) x `dim` x 4
#' bytes of memory and file; a model of more than 200 MB is announced before training. Without
#' `word_ngrams` above 1 and `maxn` above 0 a classifier uses no hashed features, and the engine
#' then sets `bucket` to 0.
#'
#' @section Texts as tokens:
#' Wherever the package takes texts (`texts` of the training functions, of [evaluate_model()],
#' [autotune_classifier()], [quantize_model()], [sentence_vectors()] and
#' [write_labelled_text()], `newdata` of [predict()] and [explain_predictions()], the
#' predictor of [velmorar_classifier()]) it also takes them tokenized: a list with one character vector of
#' tokens per text, as `strsplit()`, the tokenizers package and text2vec's tokenizers give
#' them, or a quanteda `tokens` object (its pads left out). The tokens of each text are joined
#' with single spaces, one string per text, and read as that text would be: the engine splits
#' it at white space again, so a token holding a space becomes two words. A list element that
#' is a single `NA` is an `NA` text; `NA` among other tokens is refused. The names of the list
#' (the document names of a tokens object) are the names of the texts.
#'
#' @param texts A character vector of texts, one document each, or their tokens (see
#'   "Texts as tokens"); or a formula `labels ~ texts` such as `label ~ text`, whose sides name
#'   the labels and the texts in `data`.
#' @param labels The labels of `texts`: a character vector or factor with one label per text,
#'   or a list with a character vector of one or more labels per text.
#' @param file Instead of `texts` and `labels`: the path of a labelled text file.
#' @param output Base name of the model file (a trailing `.bin` is dropped): the model is
#'   written to `output.bin` and its word vectors to `output.vec`. With `NULL` (the default)
#'   no file is left behind: the model lives in memory only; keep it with [save_model()] or
#'   [saveRDS()].
#' @param lr Learning rate.
#' @param dim Size of the word vectors.
#' @param ws Size of the context window.
#' @param epoch Number of passes over the data.
#' @param min_count Minimal number of occurrences of a word.
#' @param min_count_label Minimal number of occurrences of a label.
#' @param neg Number of negatives sampled (loss `"ns"`).
#' @param word_ngrams Maximal length of word n-grams.
#' @param loss Loss function: `"softmax"`, `"ns"` (negative sampling), `"hs"` (hierarchical
#'   softmax) or `"ova"` (one-vs-all, also `"one-vs-all"`, for several labels per text).
#' @param bucket Number of hash buckets for word and character n-grams.
#' @param minn,maxn Minimal and maximal length of character n-grams (`maxn = 0`: none).
#' @param thread Number of training threads. By default the option `velmorar.threads`, the
#'   environment variable `VELMORAR_THREADS` or the number of cores (see
#'   [velmorar_defaults]).
#' @param lr_update_rate Rate of updates of the learning rate.
#' @param t Sampling threshold.
#' @param pretrained_vectors Path of a `.vec` file of word vectors to start from, a model of
#'   word vectors (from [read_word_vectors()] or [train_word_vectors()], whose vectors are
#'   written to a temporary file for the run), or `NULL`. Its dimension must equal `dim`.
#' @param pretrain `TRUE` to pretrain the word vectors on the training texts first: skip-gram
#'   vectors of dimension `dim` are trained on the texts alone (labels left out; 5 epochs,
#'   window 5, no character n-grams, the classifier's `min_count`), and the classifier starts
#'   from them, as with `pretrained_vectors`. The vectors stay in memory (the engine reads them
#'   through a temporary file, removed at once); nothing is left behind. The time of this
#'   first stage is reported in a message and kept in the model's `pretraining`. `FALSE` (the
#'   default): the classifier's vectors start at random.
#' @param idf `TRUE` to train as if every feature of a text (word, word n-gram, character
#'   n-gram) were weighted by its inverse document frequency in the training texts, as in
#'   tf-idf features: rare, telling words count for more than words found in most texts. The
#'   model is stored and predicts as any other (its rows are those of the weighted features),
#'   so its file is an ordinary model file; only training differs, by a learning rate of its
#'   own for each row (common words learn more slowly, rare ones faster) and one more pass
#'   over the texts to count them. With word bigrams, 25 epochs and `lr = 0.5` it raised test
#'   accuracy on the package's benchmark sets of longer texts (speeches, books, e-mail,
#'   reviews) by 1 to 2.5 points and on short package descriptions by 0.1; with the default
#'   `lr` (0.1) it lowered the genre of book passages by 4 points, and with one-vs-all on
#'   multi-label tags by 0.7, which is why it is not the default. [tune_classifier()] tries
#'   both. `FALSE` (the default): every feature counts the same.
#' @param output_rate How fast the labels' output vectors learn, as a multiple of `lr` (the
#'   input vectors learn at `lr`): a single positive number, at most 1000. Training with
#'   `output_rate = r` is the same as training with every text's hidden vector scaled by
#'   `sqrt(r)`, with the output vectors stored at the scale they trained at, so the model
#'   predicts as it trained and its file is an ordinary model file. With word bigrams, 25
#'   epochs, `lr = 0.5` and `idf = TRUE`, `output_rate = 4` raised test accuracy on the
#'   package's benchmark sets of long texts (speeches, book passages) by 0.5 to 0.6 points and
#'   lowered short reviews by 0.6 and short package descriptions by 0.1; with one-vs-all it
#'   lowered the package descriptions by 4.5 points. No rate was better on every set, so
#'   [tune_classifier()] tries 0.5 to 4. A higher rate, like a higher `lr`, can make the
#'   weights diverge. 1 (the default) trains both sides alike.
#' @param data With a formula as `texts`: the data frame (or list) in which its sides are
#'   found. A data frame given as the second argument after a formula, as in
#'   `train_classifier(label ~ text, train)`, is taken as `data`.
#' @param seed Seed of the random generator. By default drawn from R's random generator, so
#'   that [set.seed()] makes one-thread training repeatable.
#' @param verbose `TRUE` (the default, the same as 2), `FALSE` (the same as 0) or a level: 0
#'   prints nothing, 1 the vocabulary sizes and a summary line at the end, 2 also a live
#'   progress line in interactive sessions. Everything is printed as R messages.
#' @param init_model A classifier to continue training from, instead of fresh matrices (see
#'   Continued training below), or `NULL`.
#' @param validation A labelled set scored while the model trains: the path of a labelled
#'   file, a list of texts and labels (`list(texts = , labels = )`), or a data frame (read
#'   with the formula given as `texts`, else by its columns `text` and `label`). Labels the
#'   model lacks count as labels never found, with a message saying how many.
#' @param validation_k The number of most probable labels scored for precision and recall at
#'   k on `validation`.
#' @param validation_points The number of points per epoch, evenly spaced, at which
#'   `validation` is scored (the last one at the end of training).
#' @param early_stopping With `validation`: stop training after this many points without a
#'   lower validation loss, and return the model of the best point seen. `NULL` trains all
#'   epochs.
#' @section Continued training:
#' With `init_model`, training starts from that model instead of fresh matrices (see also
#' [update.velmorar_model()]). Its words and labels keep their rows and ids; words and labels
#' new in the data are added after them, their input rows drawn as a fresh training draws
#' them and their output rows starting at zero, as a fresh training starts them. The counts of
#' words and labels are the model's plus the data's, so subsampling and negative sampling see
#' both, and `epoch` counts passes over the new data. The model's own `dim`, `bucket`, `minn`,
#' `maxn`, `word_ngrams` and `loss` are kept (and its `ws`, `neg`, `t` and `min_count` unless
#' given); giving one of the first six with another value is refused, naming it. Run settings
#' (`epoch`, `lr`, `thread`, `seed`, ...) may be given. `init_model` is not changed: the result
#' is a new model. A quantized model cannot be continued (continue the dense model it was
#' compressed from), nor a model of word vectors read from a text file; `pretrained_vectors`
#' and `init_model` cannot be given together.
#'
#' With the hierarchical softmax loss (`"hs"`) the output rows belong to the inner nodes of a
#' tree built from the label counts. When the summed counts (or new labels) change the tree,
#' those rows would be read against other nodes: they start again from zero, with a message
#' saying so, while the input rows are kept. When the tree stays the same, they are kept.
#' @section Validation and early stopping:
#' With `validation`, the engine scores the set at `validation_points` points per epoch, by
#' the count of tokens processed: the workers wait while the main thread (and as many threads
#' as `thread`) scores it, which takes about the time of predicting the set once, and then go
#' on exactly as they would have. Each point records precision and recall at `validation_k`
#' and the validation loss (the model's own loss on the set, per label, averaged over the
#' texts). With `early_stopping = n`, training stops after `n` points without a lower
#' validation loss, with a message naming the point where it stopped and the point kept. The
#' model returned is that of the best point: its rows are copied whenever the validation loss
#' improves, which takes as much memory again as the model (words plus buckets plus labels,
#' times `dim`, times 4 bytes) and one copy of it per improvement.
#' @section Training history:
#' Every run records its history in `model$training$history`, a data frame with one row per
#' point: about 200 points evenly spaced by the token counter and one at the end, plus the
#' validation points. Its columns are `progress` (the share of the run done, 0 to 1),
#' `epoch` (the same in epochs), `loss` (the average training loss since the previous point),
#' `validation_precision`, `validation_recall` and `validation_loss` (`NA` at points without
#' validation) and `kept` (`TRUE` for the point whose model was returned: the last one, or the
#' best one with early stopping).
#' @return A model object of class `velmorar_model` (see [load_model()]). Training arguments
#'   are kept in its element `training` (`model$training$lr`, which the model file does not
#'   store, among them), with the run's `history` (see Training history). With
#'   `pretrain = TRUE`, its element `pretraining` holds the `seconds` of the first stage, the
#'   `words` given vectors and their `dim`.
#' @seealso [predict.velmorar_model()], [evaluate_model()], [quantize_model()],
#'   [autotune_classifier()], [update.velmorar_model()].
#' @export
#' @examples
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' model <- train_classifier(train$text, train$label, dim = 10, epoch = 5,
#'                           word_ngrams = 2, bucket = 10000, thread = 2, verbose = 0)
#' model
#' predict(model, c("we must cut taxes", "slavery must end"))
#'
#' # The same with a formula naming the columns of a data frame.
#' model <- train_classifier(label ~ text, data = train, dim = 10, epoch = 5,
#'                           word_ngrams = 2, bucket = 10000, thread = 2, verbose = 0)
#'
#' # The same from a labelled file, keeping the model in a file of our own.
#' base <- file.path(tempdir(), "sotu")
#' model <- train_classifier(file = velmorar_example("sotu_train"), output = base,
#'                           dim = 10, thread = 2, verbose = 0)
#' file.exists(paste0(base, ".bin"))
#'
#' # Validation during training, stopping when the validation loss no longer falls.
#' test <- read_labelled_text(velmorar_example("sotu_test"))
#' watched <- train_classifier(train$text, train$label, dim = 10, epoch = 20, thread = 2,
#'                             validation = list(texts = test$text, labels = test$label),
#'                             early_stopping = 3, verbose = 0)
#' tail(watched$training$history[!is.na(watched$training$history$validation_loss), ])
train_classifier <- function(texts = NULL, labels = NULL, file = NULL, output = NULL,
                             lr = NULL, dim = NULL, ws = NULL, epoch = NULL, min_count = NULL,
                             min_count_label = NULL, neg = NULL, word_ngrams = NULL,
                             loss = NULL, bucket = NULL, minn = NULL, maxn = NULL,
                             thread = NULL, lr_update_rate = NULL, t = NULL,
                             pretrained_vectors = NULL, pretrain = FALSE, seed = NULL,
                             verbose = TRUE, data = NULL, init_model = NULL, validation = NULL,
                             validation_k = 1L, validation_points = 1L,
                             early_stopping = NULL, idf = FALSE, output_rate = 1) {
  r <- r_defaults(thread, seed, verbose)
  pretrain <- check_flag(pretrain, "pretrain")
  idf <- check_flag(idf, "idf")
  output_rate <- check_output_rate(output_rate)
  if (pretrain && !is.null(pretrained_vectors)) {
    fail("Give `pretrain = TRUE` or `pretrained_vectors`, not both.")
  }
  if (pretrain && !is.null(init_model)) {
    fail("Give `pretrain = TRUE` or `init_model`, not both: a continued model keeps its ",
         "vectors.")
  }
  thread <- r$thread
  seed <- r$seed
  verbose <- r$verbose
  given <- list(
    lr = lr, dim = dim, ws = ws, epoch = epoch, min_count = min_count,
    min_count_label = min_count_label, neg = neg, word_ngrams = word_ngrams, loss = loss,
    bucket = bucket, minn = minn, maxn = maxn, thread = thread, lr_update_rate = lr_update_rate,
    t = t, pretrained_vectors = pretrained_vectors, seed = seed, verbose = verbose
  )
  refuse_pretrained_with_init(init_model, pretrained_vectors)
  # A continued model keeps its own settings; R's defaults are for new classifiers.
  if (is.null(init_model)) given <- with_r_defaults(given)
  values <- check_epochs(check_training(given, "supervised"))
  check_init_model(init_model, TRUE, values)
  validation_k <- check_whole(validation_k, "validation_k", min = 1)
  validation_points <- check_whole(validation_points, "validation_points", min = 1, max = 1000)
  if (!is.null(early_stopping)) {
    early_stopping <- check_whole(early_stopping, "early_stopping", min = 1)
    if (is.null(validation)) fail("`early_stopping` needs a `validation` set to watch.")
  }
  output <- check_output(output)
  pair <- texts_and_labels(texts, labels, data, "train_classifier()")
  input <- labelled_input(pair$texts, pair$labels, file, "texts", "labels", training = TRUE)
  on.exit(unlink(input$temporary), add = TRUE)
  watched <- list(path = "", temporary = character())
  if (!is.null(validation)) {
    watched <- validation_input(validation, if (inherits(texts, "formula")) texts)
    on.exit(unlink(watched$temporary), add = TRUE)
  }
  levels <- input$levels
  own_levels <- input$own_levels
  n <- input$n
  if (!is.null(init_model)) {
    # The model's labels keep their places; new ones follow. Its texts count too.
    levels <- union(model_levels(init_model), levels)
    own_levels <- FALSE
    n <- NULL
  }
  announce_size(values, "supervised")
  record <- continued_record(training_record(values, "supervised", names(given)), init_model,
                             names(values))
  pretraining <- NULL
  if (pretrain) {
    began <- Sys.time()
    texts <- if (is.null(input$texts)) read_labelled_text(input$path)$text else input$texts
    vectors <- pretrain_vectors(texts, record$dim, record$min_count, thread, seed,
                                min(verbose, 1L))
    seconds <- as.numeric(difftime(Sys.time(), began, units = "secs"))
    say(verbose, sprintf("Pretrained skip-gram vectors for %d words on %d texts in %s.",
                         vectors$parameters$n_words, length(texts), elapsed_text(began)))
    pretraining <- list(seconds = seconds, words = vectors$parameters$n_words,
                        dim = record$dim)
    values$pretrained_vectors <- pretrained_file(vectors)
    record$pretrain <- TRUE
  }
  stopping <- if (is.null(early_stopping)) 0L else early_stopping
  if (idf) record$idf <- TRUE
  if (output_rate != 1) record$output_rate <- output_rate
  model <- train_model("supervised", input$path, output, values, training = record,
                       levels = levels, own_levels = own_levels, n = n,
                       extras = training_extras(init_model, watched$path, validation_k,
                                                validation_points, stopping, idf,
                                                output_rate),
                       temporary_names = input$shown_as)
  # What predict() reads from a data frame: the texts of the formula, as at training.
  model$text_side <- if (!is.null(pair$text_side)) pair$text_side else init_model$text_side
  model$pretraining <- pretraining
  model
}

# Skip-gram vectors of the texts alone, for a classifier of dimension `dim` to start from: no
# character n-grams, which the classifier would not take over and which would multiply the
# memory by the bucket table, and the classifier's own minimal count, so that the words it
# keeps have vectors.
pretrain_vectors <- function(texts, dim, min_count, thread, seed, verbose) {
  train_word_vectors(texts, type = "skipgram", dim = dim, epoch = 5L, ws = 5L,
                     min_count = if (is.null(min_count)) 1L else min_count, maxn = 0L,
                     bucket = 0L, thread = thread, seed = seed, verbose = verbose)
}

# The levels of predicted classes: a factor's own levels, otherwise the order factor() gives
# the labels (numbers sort as numbers), as UTF-8 strings.
label_levels <- function(labels) {
  if (is.list(labels)) {
    labels <- unlist(lapply(labels, as.character), use.names = FALSE)
  }
  enc2utf8(levels(if (is.factor(labels)) labels else factor(labels)))
}

# Labelled data from vectors (written to a temporary file) or from a file. `shown_as` maps a
# temporary file to the argument that errors name instead of it.
labelled_input <- function(texts, labels, file, texts_name = "texts", labels_name = "labels",
                           file_name = "file", training = FALSE) {
  check_source(texts, file, texts_name, file_name)
  if (!is.null(file)) {
    if (!is.null(labels)) fail("Give `", labels_name, "` only with `", texts_name, "`.")
    return(list(path = check_file(file, file_name), temporary = character(),
                shown_as = character(), levels = NULL, labels = NULL))
  }
  texts <- prepare_texts(texts, texts_name)
  if (is.null(labels)) fail("`", labels_name, "` must be given with `", texts_name, "`.")
  original <- labels
  if (training) refuse_no_words(texts, texts_name)
  refuse_label_tokens(texts, texts_name)
  labels <- prepare_labels(labels, length(texts), labels_name)
  path <- temporary_data_file(labelled_lines(texts, labels), texts_name)
  list(path = path, temporary = path,
       shown_as = stats::setNames(path, paste0("`", texts_name, "`")),
       levels = label_levels(original), labels = labels, texts = texts,
       own_levels = is.factor(original), n = length(texts))
}

# Training data need at least one text with a word: without any the engine would train a
# model of the end-of-line token alone.
refuse_no_words <- function(texts, name) {
  if (length(texts) == 0L) {
    fail("`", name, "` is empty: give at least one text to train on.")
  }
  if (!any(grepl("[^ \t\v\f\r\n]", texts))) {
    fail("`", name, "` holds no words: every text is empty or white space.")
  }
}

#' Train word vectors
#'
#' Learns word embeddings with character n-grams (so that words never seen in training still
#' get a vector) by skip-gram or continuous bag of words, from texts in R or from a text file.
#'
#' Texts are written to a temporary file, one text per line, and removed when training ends;
#' line feeds and carriage returns inside a text become spaces, so each element is one
#' paragraph. Strings declared latin1 or native are converted to UTF-8, strings that are not
#' valid UTF-8 are refused, and so are `NA` texts and data without any word. Words that begin
#' with `__label__` are labels to the engine and are left out of the vectors. A line holds at
#' most 1024 tokens that count; longer texts are cut there. Tokens longer than 4096 bytes are
#' cut to that length.
#'
#' Training arguments left `NULL` take the engine's defaults for `type`, which
#' [training_defaults()] lists, but for `bucket`: its default here is 100,000 hash buckets for
#' the character n-grams, where the engine's (and the command line's) is 2,000,000. Measured on
#' two slices of the shared corpus (0.9 and 6 million tokens; skip-gram, dimension 100, five
#' seeds each), 100,000 buckets kept the share of analogies answered right and the rare-word
#' similarity within 1 point of 2,000,000 buckets, for models of 45 and 68 MB instead of 805
#' and 828 MB; 50,000 buckets lost 2 to 3 points of analogies. On the whole corpus (31 million
#' tokens, 84,000 words) 100,000 buckets stayed within 1 point too, at 108 MB instead of
#' 868 MB. A corpus with a vocabulary of hundreds of thousands of words may gain from more.
#'
#' @inheritParams train_classifier
#' @param texts A character vector of texts, or their tokens (see "Texts as tokens" in
#'   [train_classifier()]).
#' @param file Instead of `texts`: the path of a text file, one paragraph per line.
#' @param type `"skipgram"` or `"cbow"`.
#' @param loss Loss function: `"ns"` (negative sampling), `"hs"`, `"softmax"` or `"ova"`.
#' @param minn,maxn Minimal and maximal length of character n-grams (`maxn = 0`: none).
#' @param init_model Word vectors to continue training from, instead of fresh matrices (a model
#'   from `train_word_vectors()` or [load_model()], not one read from a text file of vectors),
#'   or `NULL`. Its words keep their rows; new words are added after them; `type` defaults to
#'   the model's. See Continued training in [train_classifier()] for what is kept and refused;
#'   with `loss = "hs"` every new word changes the tree, so its output rows start again.
#' @return A model object of class `velmorar_model`; query it with [word_vectors()],
#'   [nearest_neighbors()], [analogies()] and [sentence_vectors()]. Its
#'   `training$history` holds the training loss along the run (see Training history in
#'   [train_classifier()]).
#' @export
#' @examples
#' model <- train_word_vectors(file = velmorar_example("austen"), dim = 10, epoch = 1,
#'                             bucket = 10000, thread = 2, verbose = 0)
#' model
#' nearest_neighbors(model, "sister", k = 5)
train_word_vectors <- function(texts = NULL, file = NULL, type = "skipgram", output = NULL,
                               lr = NULL, dim = NULL, ws = NULL, epoch = NULL,
                               min_count = NULL, neg = NULL, word_ngrams = NULL, loss = NULL,
                               bucket = NULL, minn = NULL, maxn = NULL, thread = NULL,
                               lr_update_rate = NULL, t = NULL, seed = NULL, verbose = TRUE,
                               init_model = NULL) {
  if (!is.null(init_model)) {
    check_model(init_model, "init_model")
    if (missing(type) && init_model$kind != "supervised") type <- init_model$kind
  }
  type <- check_choice(type, c("skipgram", "cbow"), "type")
  r <- r_defaults(thread, seed, verbose)
  thread <- r$thread
  seed <- r$seed
  verbose <- r$verbose
  # A continued model keeps its own buckets.
  if (is.null(bucket) && is.null(init_model)) bucket <- word_vector_buckets
  given <- list(
    lr = lr, dim = dim, ws = ws, epoch = epoch, min_count = min_count, neg = neg,
    word_ngrams = word_ngrams, loss = loss, bucket = bucket, minn = minn, maxn = maxn,
    thread = thread, lr_update_rate = lr_update_rate, t = t, seed = seed, verbose = verbose
  )
  values <- check_epochs(check_training(given, type))
  check_init_model(init_model, FALSE, values)
  if (!is.null(init_model) && type != init_model$kind) {
    fail("`init_model` was trained with ", init_model$kind, " and continues with it, not with ",
         type, ".")
  }
  output <- check_output(output)
  check_source(texts, file)
  n <- NULL
  if (is.null(file)) {
    texts <- prepare_texts(texts)
    refuse_no_words(texts, "texts")
    n <- length(texts)
    file <- temporary_data_file(texts, "texts")
    on.exit(unlink(file), add = TRUE)
  } else {
    file <- check_file(file, "file")
  }
  announce_size(values, type)
  record <- continued_record(training_record(values, type, names(given)), init_model,
                             names(values))
  with_min_count_hint(
    train_model(type, file, output, values, training = c(list(type = type), record),
                n = if (is.null(init_model)) n, extras = training_extras(init_model),
                temporary_names = if (!is.null(n)) c("`texts`" = file) else character()),
    training_record(values, type, "min_count")$min_count
  )
}

# Runs `code`, a training run. When no word reaches the minimal count, the engine's error names
# its own option; the R argument and its value are added, since the default for word vectors
# (5) is more than a few sample sentences give.
with_min_count_hint <- function(code, min_count) {
  tryCatch(code, error = function(e) {
    empty <- "Empty vocabulary. Try a smaller -minCount value."
    if (!grepl(empty, conditionMessage(e), fixed = TRUE)) stop(e)
    fail(conditionMessage(e), " In R that is the argument `min_count`, ", min_count,
         " here: no word occurs that often in the data.")
  })
}

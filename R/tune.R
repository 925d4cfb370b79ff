# The R-side tuner: candidates that start from settings known to be strong, raced over
# resamples of the training texts within a time limit, the winner (or an average of the best
# few) refitted on all of them.

#' Tune a classifier within a time limit
#'
#' Searches training arguments of [train_classifier()] on the training texts alone and returns
#' the classifier trained on all of them with the best arguments found, or an ensemble of the
#' few best when their average scores higher, all within `time_limit` seconds.
#'
#' The search starts from settings known to be strong for linear text classifiers (word
#' bigrams, 25 epochs, learning rate 0.5, 500,000 buckets, features weighted by their inverse
#' document frequency) and a few neighbours of them (character n-grams of 3 to 6 letters,
#' pretraining on the texts, no weights, output vectors learning 4 times as fast, fewer or
#' more epochs, another learning rate, word trigrams, one-vs-all loss, 2,000,000 buckets, ...),
#' then draws further candidates from the space of `word_ngrams` 1 to 3, `epoch`, `lr`, `dim`,
#' `bucket` (500,000 or 2,000,000), `loss` (`"softmax"` or `"ova"`), `pretrain`, `idf`,
#' `output_rate` (0.5, 1, 2 or 4) and character n-grams (`maxn` 0, 5 or 6 with `minn` 3).
#' Arguments given in `...` are fixed and left out of the search.
#'
#' Candidates race in rounds. In the first round every candidate is trained with a third of
#' its epochs on the first resample and scored; the better half goes on to a full training on
#' the first resample, and after that the better half of the remaining candidates is trained
#' and scored on each further resample in turn, until one candidate is left, the resamples are
#' used up or the time is. The best-known setting is never dropped by the halving: it is
#' trained on each further resample in its turn (candidates go best first) while the time
#' lasts, so that the winner has usually beaten it on the same resamples. The winner is the
#' candidate with the best mean score over the most resamples at full training. A training
#' whose weights diverge scores 0, which leaves its candidate out of the running. A final
#' training on all texts that diverges is left out of the average; when the winner's does, the
#' next member, or else the best other candidate, takes its place, and when that diverges too
#' the call ends with an error.
#'
#' Ensembles: with `ensemble` above 1, every full training keeps its probabilities of the
#' held-out texts, and after each round the average to keep is chosen from them. Starting from
#' the best candidate, the one whose addition raises the mean score most is added (equal
#' weights, each candidate once) while the score rises; then, if fewer than `ensemble` models
#' were chosen, the best candidate of the other kind (of character n-grams when the best
#' learns from words alone, and the other way round) is added unless the average's score falls
#' below the best candidate's by more than two standard errors of the difference in texts
#' labelled right. Models of the two kinds err on different texts, and their average was more
#' accurate on new texts than either on the package's benchmark sets even where random
#' resamples scored it a little lower: when a set's texts come in related pieces (passages of
#' one speech or book) random resamples put pieces of one document on both sides and reward
#' what a model of words memorises, so only a clear loss on them is taken as a reason to
#' leave the other kind out (`groups` avoids that bias where the documents are known). The
#' members of the average, and the best candidate of the other kind, stay in the race, so that
#' they are scored on the same resamples as the winner; the best candidate of character
#' n-grams is trained in full after the first round whatever its shortened training scored.
#' At the end the average chosen on the resamples the winner was judged on replaces the
#' winner; its members are refitted on all texts (those whose final training no longer fits
#' in the time are left out) and returned as an ensemble from [ensemble_models()]. An average
#' takes as many final trainings as it has models, and as much memory.
#'
#' Resamples: with `folds`, stratified k-fold cross-validation (each fold keeps the share of
#' every label, so that a label with at least `folds` texts is present in every training
#' part); with `validation`, stratified random validation splits of that share, repeated up to
#' three times where time allows. With neither, sets of fewer than 10,000 texts are judged by
#' 5-fold cross-validation and larger ones by repeated validation splits of 10 %. With
#' `groups`, whole groups go to one side of each split (folds of groups, or groups drawn until
#' the validation share is reached), as when documents of one speech or one author must not
#' be on both sides; the splits are then not stratified. Multi-label texts are stratified by
#' their first label.
#'
#' Related texts: with `groups = "auto"` (the default) the tuner looks for texts that are
#' passages of one document, as when a set was made by cutting speeches or books into
#' paragraphs. Random resamples put passages of one document on both sides and score settings
#' that memorise the document's own words far above what they reach on passages of new
#' documents. Texts that share at least 3 words each found in at most 30 texts (2 % of the
#' texts in a set of fewer than 1,500; names, places, a book's own words) are linked, and the
#' links joined, those of most shared words first, into groups of at most a twentieth of the
#' texts. The groups are used when at least 10 % of the texts are linked and linked texts
#' share a label clearly more often than chance (at least a quarter of the way from the
#' agreement of random pairs to full agreement); otherwise the resamples are as without
#' groups. Found groups go to the splits label by label (by each
#' group's most common label), so the splits stay stratified. The message at the start says
#' what was found, and `model$tuning` keeps the groups used. `groups = NULL` turns the search
#' off; groups given as a vector are used as they are.
#'
#' Ties: with `prefer_faster = TRUE` (the default) the winner is the fastest to train (by the
#' times measured in the search) of the candidates whose mean score is below the best's by no
#' more than one standard error of the difference in texts labelled right on the same
#' resamples: a difference that small is noise, and the cheaper candidate has usually
#' memorised less of its training texts.
#'
#' Time: every training is timed, and a candidate is trained only when, by the times measured
#' so far, it and the final training of the best candidates still fit in the limit. The final
#' training on all texts is counted in the limit, so the whole call ends close to it (within
#' 5 % in the package's benchmark, which measures this); a final training that turns out to
#' be slower than its estimate can make it run over. A limit too short for even one candidate
#' trains the best-known setting once on all texts, with a message saying so.
#'
#' Progress is reported as R messages, one line per training at `verbose` 1 and above
#' ([suppressMessages()] silences it). An interrupt (Ctrl-C) stops the search with an error of
#' class `"velmorar_tuning_interrupted"` whose element `model` is the best model so far (the
#' best-scored training, trained on part of the texts, with `tuning` as usual). Either catch
#' it, as in
#' `tryCatch(tune_classifier(...), velmorar_tuning_interrupted = function(e) e$model)`,
#' or take the restart `"use_best_model"` from a calling handler, which makes
#' `tune_classifier()` return that model:
#' `withCallingHandlers(tune_classifier(...), velmorar_tuning_interrupted = function(e)
#' invokeRestart("use_best_model"))`. An interrupt before any training has been scored stops
#' the call as usual. No file is left behind in either case.
#'
#' @inheritParams train_classifier
#' @param ... Training arguments of [train_classifier()] to keep fixed, such as `dim = 50` or
#'   `pretrain = FALSE`.
#' @param time_limit Seconds for the whole call, final training included.
#' @param validation `NULL` or the share of the training texts (above 0, at most 0.5) held
#'   out in each validation split.
#' @param folds `NULL` or the number of folds (2 or more) of cross-validation. Give at most
#'   one of `validation` and `folds`.
#' @param groups `"auto"` (the default: groups of related texts found in the texts, used
#'   when clearly present; see Details), `NULL` (none) or a vector with one group per text (a
#'   factor, strings or numbers); texts of one group are never on both sides of a split.
#' @param metric `"accuracy"` (the share of texts whose most probable label is one of their
#'   labels, precision at one) or `"macro_f1"` (the mean over labels of the F1 score of the
#'   most probable label).
#' @param ensemble The most models the result may average, from 1 (always one model) to 10.
#' @param prefer_faster `TRUE` to take the fastest of the candidates whose scores are within
#'   noise (one standard error) of the best's, `FALSE` for the best mean score alone.
#' @param verbose `TRUE` (the default, the same as 1), `FALSE` (the same as 0) or a level: 0
#'   prints nothing, 1 a line per training and the outcome, 2 also the messages of each
#'   training.
#' @return A model object of class `velmorar_model`, as from [train_classifier()], trained on
#'   all the texts with the winning arguments (listed in its `training`), or, when an average
#'   was chosen, an ensemble of class `velmorar_ensemble` from [ensemble_models()] whose first
#'   model is the winner's. Either has an element `tuning` that holds `trials`, a data frame
#'   with one row per training of the search (`trial`, `round`, `candidate`, the arguments
#'   `word_ngrams`, `epoch`, `lr`, `dim`, `bucket`, `loss`, `pretrain`, `minn`, `maxn`,
#'   `idf`, `output_rate`, the `resample` it was judged on, its `score` and `seconds`);
#'   `candidates`, one row per candidate scored with the same arguments and its `mean_score`
#'   and number of `resamples` at full training; `best`, the winning candidate's number;
#'   `members`, the candidates refitted (the winner alone, or the members of the average);
#'   `ensemble_score`, the
#'   average's mean score (`NA` for one model); `top`, the candidate of the best mean score
#'   (another than `best` when a faster one tied with it); `resampling` (`"folds"` or
#'   `"validation"`); `groups`, the group of each text the resamples kept apart (`NULL` for
#'   none) and `grouping`, where they came from (`"given"`, `"found"` or `"none"`); `metric`,
#'   `time_limit` and `seconds` (of the whole call). [summary()] prints the best candidates.
#' @seealso [train_classifier()], [ensemble_models()], [autotune_classifier()] (the engine's
#'   own search, on a given validation set).
#' @export
#' @examples
#' \donttest{
#' train <- read_labelled_text(velmorar_example("sotu_train"))
#' model <- tune_classifier(train$text, train$label, time_limit = 5, dim = 10,
#'                          bucket = 10000, thread = 2, verbose = 0)
#' summary(model)
#' head(model$tuning$trials)
#' }
tune_classifier <- function(texts = NULL, labels = NULL, ..., time_limit = 300,
                            validation = NULL, folds = NULL, groups = "auto",
                            metric = "accuracy", ensemble = 3L, prefer_faster = TRUE,
                            thread = NULL, seed = NULL, verbose = TRUE, data = NULL) {
  start <- Sys.time()
  fixed <- list(...)
  r <- r_defaults(thread, seed, if (isTRUE(verbose)) 1L else verbose)
  verbose <- r$verbose
  fixed <- check_fixed_arguments(fixed)
  time_limit <- check_number(time_limit, "time_limit")
  metric <- check_choice(metric, c("accuracy", "macro_f1"), "metric")
  ensemble <- check_whole(ensemble, "ensemble", min = 1, max = 10)
  prefer_faster <- check_flag(prefer_faster, "prefer_faster")
  pair <- texts_and_labels(texts, labels, data, "tune_classifier()")
  texts <- prepare_texts(pair$texts)
  refuse_no_words(texts, "texts")
  refuse_label_tokens(texts, "texts")
  if (is.null(pair$labels)) fail("`labels` must be given with `texts`.")
  original <- pair$labels
  labels <- prepare_labels(pair$labels, length(texts))
  first <- if (is.list(labels)) vapply(labels, `[`, "", 1L) else labels
  if (length(unique(unlist(labels, use.names = FALSE))) < 2L) {
    fail("tune_classifier() compares settings by how well they tell labels apart, and the ",
         "labels hold only one (", shown_string(first[1]), "); give texts of two labels or ",
         "more, or train with train_classifier().")
  }
  grouping <- tuning_groups(groups, texts, first, folds)
  plan <- resampling_plan(length(texts), first, grouping$groups, validation, folds, r$seed,
                          stratify_groups = grouping$source == "found")
  levels <- label_levels(original)
  own_levels <- is.factor(original)

  candidates <- tuning_candidates(fixed, r$seed)
  race <- new_race(texts, labels, first, plan, candidates, fixed, metric, r, levels,
                   start + time_limit, ensemble)
  race$own_levels <- own_levels
  race$simplest <- prefer_faster
  race$grouping <- grouping
  on.exit(race_cleanup(race), add = TRUE)
  say(verbose, sprintf("Tuning on %d texts for %s s: %s, scored by %s%s.", length(texts),
                       format(time_limit), plan$description, metric,
                       if (is.null(grouping$description)) "" else
                         paste0("; ", grouping$description)))

  # An interrupt during the search or the final training leaves the best model so far; one
  # that comes before any training was scored goes on as an interrupt.
  withRestarts(
    withCallingHandlers({
      run_race(race)
      model <- refit_members(race, race$members)
      # The winner, or what replaced it when its final training diverged.
      best <- race$members[1]
      model$tuning <- tuning_record(race, start, time_limit, best = best)
      members <- model$tuning$members
      say(verbose, if (length(members) > 1L) {
        sprintf(paste0("Tuned in %s: the average of candidates %s, mean %s %.4f (candidate %d ",
                       "alone %.4f); refitted on all texts."), elapsed_text(start),
                paste(members, collapse = ", "), metric, model$tuning$ensemble_score, best,
                race$summary$mean_score[best])
      } else {
        sprintf("Tuned in %s: candidate %d (%s), mean %s %.4f; refitted on all texts.",
                elapsed_text(start), best, candidate_text(race$candidates[[best]]), metric,
                race$summary$mean_score[best])
      })
      model
    }, interrupt = function(e) {
      if (!is.null(race$best_model)) invokeRestart("velmorar_stop_tuning")
    }),
    velmorar_stop_tuning = function() {
      best <- race$best_model
      best$tuning <- tuning_record(race, start, time_limit)
      withRestarts(stop(tuning_interrupted(best, nrow(race$trials))),
                   use_best_model = function() best)
    })
}

# The training arguments a user may fix: those of train_classifier() but the data, the output
# and R's own.
check_fixed_arguments <- function(fixed) {
  tunable <- setdiff(names(formals(train_classifier)),
                     c("texts", "labels", "file", "output", "thread", "seed", "verbose", "data"))
  if (length(fixed) > 0L && (is.null(names(fixed)) || any(!nzchar(names(fixed))))) {
    fail("Training arguments in `...` must be named.")
  }
  unknown <- setdiff(names(fixed), tunable)
  if (length(unknown) > 0L) {
    fail("Unknown training argument", if (length(unknown) > 1L) "s", ": ",
         paste0("`", unknown, "`", collapse = ", "), ".")
  }
  # The arguments of train_classifier() alone, which the engine's options checks do not know.
  own <- fixed[intersect(c("pretrain", "idf", "output_rate"), names(fixed))]
  fixed[names(own)] <- NULL
  fixed <- check_training(fixed)
  for (name in names(own)) {
    check <- if (name == "output_rate") check_output_rate else check_flag
    fixed[[name]] <- check(own[[name]], name)
  }
  if (isTRUE(fixed$pretrain) && !is.null(fixed$pretrained_vectors)) {
    fail("Give `pretrain = TRUE` or `pretrained_vectors`, not both.")
  }
  if (!is.null(fixed$pretrained_vectors) && is.null(fixed$pretrain)) fixed$pretrain <- FALSE
  fixed
}

# The arguments the search varies, and the best-known setting with its neighbours, first.
# Character n-grams come early: alone they win only on some sets, but a model of them differs
# most from one of words, and an average of the two gains most.
tuned_arguments <- c("word_ngrams", "epoch", "lr", "dim", "bucket", "loss", "pretrain", "minn",
                     "maxn", "idf", "output_rate")

known_candidates <- function() {
  hand <- list(word_ngrams = 2L, epoch = 25L, lr = 0.5, dim = 100L, bucket = 500000L,
               loss = "softmax", pretrain = FALSE, minn = 0L, maxn = 0L, idf = TRUE,
               output_rate = 1)
  neighbour <- function(...) utils::modifyList(hand, list(...))
  list(hand, neighbour(minn = 3L, maxn = 6L), neighbour(pretrain = TRUE), neighbour(idf = FALSE),
       neighbour(output_rate = 4), neighbour(epoch = 10L),
       neighbour(lr = 1), neighbour(word_ngrams = 3L), neighbour(epoch = 50L, lr = 0.25),
       neighbour(loss = "ova"), neighbour(minn = 3L, maxn = 6L, pretrain = TRUE),
       neighbour(bucket = 2000000L), neighbour(word_ngrams = 1L),
       neighbour(dim = 50L, epoch = 15L), neighbour(epoch = 5L, lr = 1), neighbour(lr = 0.25),
       neighbour(word_ngrams = 3L, pretrain = TRUE), neighbour(epoch = 40L, lr = 1),
       neighbour(minn = 3L, maxn = 6L, epoch = 10L))
}

# Candidates in the order they are tried: the known ones, then draws from the search space
# (made with `seed`, R's own generator left as it was), the fixed arguments set in each and
# repeats removed.
tuning_candidates <- function(fixed, seed, draws = 40L) {
  drawn <- with_seed(seed, lapply(seq_len(draws), function(i) {
    maxn <- sample(c(0L, 0L, 5L, 6L), 1L)
    list(word_ngrams = sample(1:3, 1L), epoch = sample(c(5L, 10L, 15L, 25L, 40L, 60L), 1L),
         lr = sample(c(0.1, 0.25, 0.5, 0.75, 1), 1L), dim = sample(c(50L, 100L, 200L), 1L),
         bucket = sample(c(500000L, 2000000L), 1L), loss = sample(c("softmax", "ova"), 1L),
         pretrain = sample(c(FALSE, TRUE), 1L, prob = c(0.7, 0.3)),
         minn = if (maxn > 0L) 3L else 0L, maxn = maxn,
         idf = sample(c(TRUE, FALSE), 1L, prob = c(0.7, 0.3)),
         output_rate = sample(c(0.5, 1, 2, 4), 1L))
  }))
  own <- fixed[intersect(names(fixed), tuned_arguments)]
  all <- lapply(c(known_candidates(), drawn), function(candidate) {
    candidate[names(own)] <- own
    candidate
  })
  # A fixed `minn` above a candidate's `maxn` leaves that candidate out.
  all <- Filter(function(c) c$maxn == 0L || c$maxn >= c$minn, all)
  all[!duplicated(vapply(all, candidate_text, ""))]
}

with_seed <- function(seed, code) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) {
    assign(".Random.seed", old, envir = globalenv())
  } else {
    rm(".Random.seed", envir = globalenv())
  })
  set.seed(seed)
  code
}

candidate_text <- function(candidate) {
  paste0("word_ngrams ", candidate$word_ngrams, ", epoch ", candidate$epoch, ", lr ",
         format(candidate$lr), ", dim ", candidate$dim, ", bucket ",
         format(candidate$bucket, scientific = FALSE), ", ", candidate$loss,
         if (isTRUE(candidate$pretrain)) ", pretrained",
         if (isTRUE(candidate$idf)) ", idf",
         if ((candidate$output_rate %||% 1) != 1) {
           paste0(", output rate ", format(candidate$output_rate))
         },
         if ((candidate$maxn %||% 0L) > 0L) {
           paste0(", character n-grams ", candidate$minn, "-", candidate$maxn)
         })
}

# The resamples: a list of integer vectors, the validation texts of each split.
# Groups found in the texts (`stratify_groups`) are mostly single texts and go to the folds
# label by label, so that every label keeps its share on both sides.
resampling_plan <- function(n, strata, groups, validation, folds, seed,
                            stratify_groups = FALSE) {
  if (!is.null(validation) && !is.null(folds)) {
    fail("Give `validation` (a share held out) or `folds` (cross-validation), not both.")
  }
  if (!is.null(validation)) {
    validation <- check_number(validation, "validation", max = 0.5)
  }
  if (!is.null(folds)) folds <- check_whole(folds, "folds", min = 2, max = n)
  if (!is.null(groups)) {
    if (is.list(groups) || !is.atomic(groups) || length(groups) != n) {
      fail("`groups` must be a vector with one group per text (", n, "), not ",
           if (is.atomic(groups) && length(groups) == 1L) "one value" else
             describe_value(groups), ".")
    }
    if (anyNA(groups)) fail("`groups` must not contain NA.")
    groups <- as.integer(factor(groups))
    count <- max(groups)
    needed <- if (is.null(folds)) 2L else folds
    if (count < needed) {
      fail("`groups` holds ", count, " group", if (count > 1L) "s", "; ",
           if (is.null(folds)) "a validation split" else paste(folds, "folds"),
           " need", if (is.null(folds)) "s", " at least ", needed, ".")
    }
  }
  if (is.null(validation) && is.null(folds)) {
    if (n < 10000L) folds <- min(5L, n) else validation <- 0.1
    if (!is.null(groups) && !is.null(folds)) folds <- min(folds, max(groups))
  }
  kind <- if (is.null(groups)) {
    " (stratified)"
  } else if (stratify_groups) {
    " of groups (stratified)"
  } else {
    " of groups"
  }
  with_seed(seed, {
    if (!is.null(folds)) {
      id <- if (is.null(groups)) {
        stratified_folds(strata, folds)
      } else if (stratify_groups) {
        stratified_group_folds(groups, strata, folds)
      } else {
        group_folds(groups, folds)
      }
      held <- lapply(seq_len(folds), function(k) which(id == k))
      description <- sprintf("%d-fold cross-validation%s", folds, kind)
    } else {
      held <- lapply(1:3, function(i) {
        if (is.null(groups)) {
          stratified_split(strata, validation)
        } else if (stratify_groups) {
          stratified_group_split(groups, strata, validation)
        } else {
          group_split(groups, validation)
        }
      })
      description <- sprintf("validation splits of %s %%%s", format(100 * validation), kind)
    }
  })
  held <- held[lengths(held) > 0L & lengths(held) < n]
  if (length(held) == 0L) {
    fail("The texts cannot be split into training and validation parts: give more texts or ",
         "groups, or a larger `validation`.")
  }
  list(held = held, kind = if (is.null(folds)) "validation" else "folds",
       description = description)
}

# Fold numbers that deal each label's texts round the folds from a random start, so every fold
# has its share of every label.
stratified_folds <- function(strata, k) {
  id <- integer(length(strata))
  for (members in split(seq_along(strata), strata)) {
    members <- members[sample.int(length(members))]
    id[members] <- (seq_along(members) + sample.int(k, 1L) - 2L) %% k + 1L
  }
  id
}

# Whole groups to folds, each in random order to the fold with the fewest texts so far.
group_folds <- function(groups, k) {
  sizes <- tabulate(groups)
  fold_of <- integer(length(sizes))
  filled <- numeric(k)
  for (g in sample.int(length(sizes))) {
    fold <- which.min(filled)
    fold_of[g] <- fold
    filled[fold] <- filled[fold] + sizes[g]
  }
  fold_of[groups]
}

# Whole groups to folds, the largest first (in random order among equals), each to the fold
# with the fewest texts of the group's most common label so far (of those, the fewest texts).
stratified_group_folds <- function(groups, strata, k) {
  major <- group_majority(groups, strata)
  sizes <- tabulate(groups)
  fold_of <- integer(length(sizes))
  filled <- matrix(0, max(major), k)
  total <- numeric(k)
  for (g in order(-sizes, sample.int(length(sizes)))) {
    s <- major[g]
    open <- which(filled[s, ] == min(filled[s, ]))
    fold <- open[which.min(total[open])]
    fold_of[g] <- fold
    filled[s, fold] <- filled[s, fold] + sizes[g]
    total[fold] <- total[fold] + sizes[g]
  }
  fold_of[groups]
}

# Whole groups held out, label by label: groups of each most common label in random order
# until that label's share is reached (a label of one group stays on the training side).
stratified_group_split <- function(groups, strata, share) {
  major <- group_majority(groups, strata)
  sizes <- tabulate(groups)
  unlist(lapply(split(seq_along(sizes), major), function(own) {
    if (length(own) < 2L) {
      return(integer())
    }
    own <- own[sample.int(length(own))]
    wanted <- floor(sum(sizes[own]) * share + stats::runif(1))
    taken <- own[cumsum(sizes[own]) <= wanted]
    if (length(taken) == length(own)) taken <- taken[-1L]
    which(groups %in% taken)
  }), use.names = FALSE)
}

# The most common stratum of each group, as a number (the first of equally common ones).
group_majority <- function(groups, strata) {
  strata <- as.integer(factor(strata))
  counts <- table(factor(groups, seq_len(max(groups))), factor(strata, seq_len(max(strata))))
  max.col(counts, ties.method = "first")
}

stratified_split <- function(strata, share) {
  unlist(lapply(split(seq_along(strata), strata), function(members) {
    take <- floor(length(members) * share + stats::runif(1))
    if (length(members) < 2L) take <- 0L
    members[sample.int(length(members), min(take, length(members) - 1L))]
  }), use.names = FALSE)
}

group_split <- function(groups, share) {
  sizes <- tabulate(groups)
  order <- sample.int(length(sizes))
  taken <- order[cumsum(sizes[order]) <= share * length(groups)]
  if (length(taken) == 0L) taken <- order[1L]
  if (length(taken) == length(sizes)) taken <- taken[-1L]
  which(groups %in% taken)
}

# The state of a search, an environment the rounds update: the resamples' training files
# (written once), the trials, the pretrained vectors of each resample and dimension, the best
# model so far and the measured speed that predicts the time of the next training.
new_race <- function(texts, labels, strata, plan, candidates, fixed, metric, r, levels,
                     deadline, ensemble = 1L) {
  race <- new.env(parent = emptyenv())
  race$texts <- texts
  race$labels <- labels
  race$levels <- levels
  race$plan <- plan
  race$candidates <- candidates
  race$fixed <- fixed
  race$metric <- metric
  race$thread <- r$thread
  race$seed <- r$seed
  race$verbose <- r$verbose
  race$deadline <- deadline
  race$files <- character(length(plan$held))
  race$vectors <- list()
  race$trials <- data.frame()
  race$best_model <- NULL
  race$best_score <- -Inf
  race$probabilities <- list()
  race$ensemble <- ensemble
  race$members <- integer()
  race$partner <- integer()
  race$timings <- data.frame(size = numeric(), cost = numeric(), seconds = numeric())
  race$summary <- NULL
  race$simplest <- FALSE
  race$grouping <- list(groups = NULL, source = "none")
  race
}

race_cleanup <- function(race) unlink(race$files[nzchar(race$files)])

seconds_left <- function(race) as.numeric(difftime(race$deadline, Sys.time(), units = "secs"))

# The path of the training file of resample `i`, written when first needed.
resample_file <- function(race, i) {
  if (!nzchar(race$files[i])) {
    keep <- -race$plan$held[[i]]
    race$files[i] <- temporary_data_file(labelled_lines(race$texts[keep], race$labels[keep]))
  }
  race$files[i]
}

# The time of a training is modelled as a part that grows with the model's size (the hashed
# table and the vocabulary are allocated, the model file written and read back) and a part that
# grows with epochs; both scale with the share of the texts trained on. `cost_units()` is the
# second part's relative cost, `size_units()` the first's.
cost_units <- function(candidate, epoch = candidate$epoch) {
  units <- epoch * (candidate$dim / 100) * (1 + 0.25 * (candidate$word_ngrams - 1L))
  # Character n-grams multiply the rows each token updates.
  if ((candidate$maxn %||% 0L) > 0L) units <- units * 2.5
  if (isTRUE(candidate$pretrain)) units <- units + 10 * (candidate$dim / 100)
  units
}

size_units <- function(candidate) {
  hashed <- if (candidate$word_ngrams > 1L || (candidate$maxn %||% 0L) > 0L) {
    candidate$bucket
  } else {
    0
  }
  (hashed + 1e5) * candidate$dim / 6e7
}

# Predicted seconds of training `candidate` for `epoch` epochs on a share `share` of the texts,
# from the trainings measured so far (a least-squares fit of both parts, neither below 0; with
# one training, all of its time is taken to grow with epochs), with a margin.
predicted_seconds <- function(race, candidate, epoch, share) {
  t <- race$timings
  if (nrow(t) == 0L) {
    return(0)
  }
  x <- cbind(size = t$size, cost = t$cost)
  coefficients <- c(size = 0, cost = max(t$seconds / t$cost))
  if (nrow(unique(x)) >= 2L) {
    fit <- stats::lm.fit(x, t$seconds)$coefficients
    if (all(is.finite(fit)) && all(fit >= 0)) {
      coefficients <- fit
    } else {
      coefficients <- c(size = 0, cost = sum(t$seconds * t$cost) / sum(t$cost^2))
    }
  }
  1.2 * share * (coefficients[["size"]] * size_units(candidate) +
                   coefficients[["cost"]] * cost_units(candidate, epoch))
}

# Seconds a final training of `candidate` on all texts is predicted to take, its prediction
# of the held-out texts left out.
refit_seconds <- function(race, candidate) predicted_seconds(race, candidate, candidate$epoch, 1)

# Trains `candidate` for `epoch` epochs on resample `i`, scores it on the held-out texts and
# records the trial; returns the score. A training that diverges scores 0: the candidate is
# out of the running but the search goes on.
run_trial <- function(race, index, round, i, epoch) {
  candidate <- race$candidates[[index]]
  held <- race$plan$held[[i]]
  began <- Sys.time()
  args <- candidate_training(race, candidate)
  args$epoch <- epoch
  if (isTRUE(candidate$pretrain)) {
    args$pretrained_vectors <- resample_vectors(race, i, candidate$dim)
  }
  args$pretrain <- NULL
  model <- unless_diverged(quiet_training(race, do.call(train_classifier, c(
    list(file = resample_file(race, i), thread = race$thread, seed = shifted_seed(race$seed, i),
         verbose = if (race$verbose >= 2L) 1L else 0L), args))))
  score <- 0
  if (!is.null(model)) {
    model$levels <- race$levels
    probabilities <- held_probabilities(model, race$texts[held], race$levels)
    score <- score_probabilities(probabilities, race$labels[held], race$metric)
    # Full trainings keep their probabilities, from which averages of candidates are scored.
    if (epoch == candidate$epoch) race$probabilities[[paste(index, i)]] <- probabilities
  }
  seconds <- as.numeric(difftime(Sys.time(), began, units = "secs"))
  share <- 1 - length(held) / length(race$texts)
  # A diverged training stopped early: its time predicts no other's.
  if (!is.null(model)) {
    race$timings <- rbind(race$timings, data.frame(size = size_units(candidate) * share,
                                                   cost = cost_units(candidate, epoch) * share,
                                                   seconds = seconds))
  }
  row <- data.frame(trial = nrow(race$trials) + 1L, round = round, candidate = index,
                    word_ngrams = candidate$word_ngrams, epoch = as.integer(epoch),
                    lr = candidate$lr, dim = candidate$dim, bucket = candidate$bucket,
                    loss = candidate$loss, pretrain = isTRUE(candidate$pretrain),
                    minn = candidate$minn, maxn = candidate$maxn, idf = isTRUE(candidate$idf),
                    output_rate = candidate$output_rate %||% 1, resample = i, score = score,
                    seconds = seconds, stringsAsFactors = FALSE)
  race$trials <- rbind(race$trials, row)
  # The best model so far, for an interrupt: full trainings rank above shortened ones.
  rank <- score + if (epoch == candidate$epoch) 1 else 0
  if (!is.null(model) && rank > race$best_score) {
    race$best_score <- rank
    model$training <- utils::modifyList(model$training, candidate)
    race$best_model <- model
  }
  say(race$verbose, sprintf("  round %d, candidate %d on resample %d (%s%s): %s %.4f%s, %.1f s",
                            round, index, i, candidate_text(candidate),
                            if (epoch != candidate$epoch) paste0(", for ", epoch, " epochs") else "",
                            race$metric, score, if (is.null(model)) " (diverged)" else "",
                            seconds))
  score
}

# The value of `code`, a training, or NULL when its weights diverged.
unless_diverged <- function(code) {
  tryCatch(code, error = function(e) {
    if (!grepl("The weights diverged", conditionMessage(e), fixed = TRUE)) stop(e)
    NULL
  })
}

# The seed of resample `i`: the same for every candidate, so that they differ by their
# arguments only, and within the engine's range.
shifted_seed <- function(seed, i) as.integer((seed + i - 1) %% (.Machine$integer.max - 1) + 1)

quiet_training <- function(race, code) {
  if (race$verbose >= 2L) code else suppressMessages(code)
}

# The arguments of train_classifier() for a candidate, the fixed ones included.
candidate_training <- function(race, candidate) {
  args <- race$fixed
  args[names(candidate)] <- candidate
  args
}

# Skip-gram vectors of the training part of resample `i`, trained once per dimension.
resample_vectors <- function(race, i, dim) {
  key <- paste(i, dim)
  if (is.null(race$vectors[[key]])) {
    keep <- -race$plan$held[[i]]
    race$vectors[[key]] <- quiet_training(race, pretrain_vectors(
      race$texts[keep], dim, race$fixed$min_count, race$thread, shifted_seed(race$seed, i),
      if (race$verbose >= 2L) 1L else 0L))
  }
  race$vectors[[key]]
}

# The probabilities of every label (columns in the order of `levels`, 0 for a label the
# training part lacked) for the held-out texts.
held_probabilities <- function(model, texts, levels) {
  p <- as.matrix(predict(model, texts, type = "prob", verbose = 0L))
  all <- matrix(0, nrow(p), length(levels), dimnames = list(NULL, levels))
  all[, colnames(p)] <- p
  all
}

# The score of the most probable labels (the first of equally probable ones, in the order of
# the levels).
score_probabilities <- function(probabilities, labels, metric) {
  top <- colnames(probabilities)[max.col(probabilities, ties.method = "first")]
  truth <- if (is.list(labels)) labels else as.list(labels)
  hit <- mapply(function(p, t) !is.na(p) && p %in% t, top, truth, USE.NAMES = FALSE)
  if (metric == "accuracy") {
    return(mean(hit))
  }
  first <- vapply(truth, `[`, "", 1L)
  seen <- union(unique(first), unique(top[!is.na(top)]))
  mean(vapply(seen, function(label) {
    tp <- sum(hit & top == label, na.rm = TRUE)
    predicted <- sum(top == label, na.rm = TRUE)
    true <- sum(first == label)
    if (tp == 0) 0 else 2 * tp / (predicted + true)
  }, numeric(1)))
}

# Whether candidate `index` was trained in full on each of resamples 1 to `upto`.
complete_on <- function(race, index, upto) {
  all(paste(index, seq_len(upto)) %in% names(race$probabilities))
}

# The mean score over resamples 1 to `upto` of the average of candidates `members`.
average_score <- function(race, members, upto) {
  mean(vapply(seq_len(upto), function(i) {
    score_probabilities(average_probabilities(race, members, i),
                        race$labels[race$plan$held[[i]]], race$metric)
  }, numeric(1)))
}

average_probabilities <- function(race, members, i) {
  Reduce(`+`, lapply(members, function(index) race$probabilities[[paste(index, i)]]))
}

# Whether the most probable label of the average of `members` is one of the labels of each
# held-out text of resamples 1 to `upto`, all in one vector.
average_hits <- function(race, members, upto) {
  unlist(lapply(seq_len(upto), function(i) {
    p <- average_probabilities(race, members, i)
    top <- colnames(p)[max.col(p, ties.method = "first")]
    truth <- race$labels[race$plan$held[[i]]]
    truth <- if (is.list(truth)) truth else as.list(truth)
    mapply(function(label, t) label %in% t, top, truth, USE.NAMES = FALSE)
  }), use.names = FALSE)
}

# Whether a candidate learns from character n-grams: models of them and models of words alone
# err on different texts.
of_characters <- function(race, index) race$candidates[[index]]$maxn > 0L

# The best candidate of `pool` trained in full on resamples 1 to `upto` whose kind (character
# n-grams or words alone) is not that of candidate `index`, or NA.
other_kind <- function(race, pool, index, upto) {
  others <- pool[vapply(pool, function(i) {
    of_characters(race, i) != of_characters(race, index) && complete_on(race, i, upto)
  }, logical(1))]
  if (length(others) == 0L) {
    return(NA_integer_)
  }
  means <- vapply(others, function(i) average_score(race, i, upto), numeric(1))
  others[order(-means, others)][1L]
}

# The average of candidates to keep. From the best of `pool` alone, the candidate whose
# addition scores best is added while it raises the mean score over resamples 1 to `upto`
# (each candidate once, equal weights, at most `size` of them). Then, if there is room, the
# best candidate of the other kind (character n-grams or words alone) is added unless the
# average falls below the best alone by more than two standard errors of the difference in
# texts labelled right: random resamples of texts that come in related pieces (passages of one
# document) reward what a model of words memorises, and underrate what a model unlike it adds
# on new documents. Returns the members, the mean score of their average and that of the best
# alone.
select_ensemble <- function(race, pool, upto, size, first = NULL) {
  pool <- pool[vapply(pool, function(index) complete_on(race, index, upto), logical(1))]
  if (length(pool) == 0L) {
    return(NULL)
  }
  score_of <- function(members) average_score(race, members, upto)
  singles <- vapply(pool, score_of, numeric(1))
  members <- if (is.null(first) || !first %in% pool) pool[order(-singles, pool)][1L] else first
  single <- singles[match(members, pool)]
  best <- single
  while (length(members) < size) {
    rest <- setdiff(pool, members)
    if (length(rest) == 0L) break
    tries <- vapply(rest, function(index) score_of(c(members, index)), numeric(1))
    if (max(tries) <= best) break
    members <- c(members, rest[order(-tries, rest)][1L])
    best <- max(tries)
  }
  partner <- other_kind(race, pool, members[1L], upto)
  if (length(members) < size && !is.na(partner) && !partner %in% members) {
    with <- c(members, partner)
    difference <- average_hits(race, with, upto) - average_hits(race, members[1L], upto)
    error <- stats::sd(difference) / sqrt(length(difference))
    if (score_of(with) >= single - 2 * error) {
      members <- with
      best <- score_of(with)
    }
  }
  list(members = members, score = best, single = single)
}

# The rounds of the race. Returns the number of the winning candidate.
run_race <- function(race) {
  candidates <- race$candidates
  held <- race$plan$held
  share <- 1 - length(held[[1]]) / length(race$texts)
  # Whether a training of `candidate` for `epoch` epochs still leaves time for the final
  # training of any of `contenders`, and of itself, and of the other members of the average
  # chosen so far.
  fits <- function(candidate, epoch, contenders) {
    reserve <- max(vapply(c(list(candidate), candidates[contenders]),
                          function(c) refit_seconds(race, c), numeric(1)))
    others <- race$members[-1L]
    if (length(others) > 0L) {
      reserve <- reserve + sum(vapply(candidates[others], function(c) refit_seconds(race, c),
                                      numeric(1)))
    }
    predicted_seconds(race, candidate, epoch, share) + reserve <= seconds_left(race)
  }
  done <- function(index, i, epoch) {
    t <- race$trials
    nrow(t) > 0L && any(t$candidate == index & t$resample == i & t$epoch == epoch)
  }
  screen_epoch <- function(candidate) max(1L, as.integer(ceiling(candidate$epoch / 3)))
  hand <- candidates[[1]]

  # The best-known setting first, shortened and then in full: its times predict the others'.
  run_trial(race, 1L, 1L, 1L, screen_epoch(hand))
  if (!fits(hand, hand$epoch, integer())) {
    say(race$verbose, sprintf(paste0(
      "The time limit is too short to compare settings: one training of the best-known ",
      "setting takes about %.0f s here. It is trained once on all texts."),
      refit_seconds(race, hand)))
    return(finish_race(race, 1L))
  }
  if (screen_epoch(hand) < hand$epoch) run_trial(race, 1L, 1L, 1L, hand$epoch)

  # Round 1: every other candidate that fits, trained with a third of its epochs on the first
  # resample; the best-known setting is ranked by its shortened training too.
  # Screening takes at most 40 % of the time left for the search, so that the better half
  # can be trained in full.
  screened <- 1L
  scores <- race$trials$score[1]
  until <- Sys.time() + 0.4 * (seconds_left(race) - refit_seconds(race, hand))
  for (index in seq_along(candidates)[-1L]) {
    candidate <- candidates[[index]]
    if (Sys.time() > until) break
    if (!fits(candidate, screen_epoch(candidate), 1L)) next
    scores <- c(scores, run_trial(race, index, 1L, 1L, screen_epoch(candidate)))
    screened <- c(screened, index)
  }
  alive <- survivors(screened, scores)
  # A shortened training says little of what a candidate adds to an average, and a model of
  # character n-grams, which differs most from one of words, trails in it: the best of those
  # goes on as well.
  if (race$ensemble > 1L) {
    characters <- screened[vapply(candidates[screened], function(c) c$maxn > 0L, logical(1))]
    if (length(characters) > 0L) {
      best_characters <- characters[order(-scores[match(characters, screened)], characters)][1]
      alive <- sort(union(alive, best_characters))
    }
  }

  # Round 2 and on: full trainings, resample by resample, the better half going on.
  round <- 2L
  for (i in seq_along(held)) {
    # Best first, so that when the time runs out within a round the strongest were trained.
    order <- vapply(alive, function(index) full_mean(race, index, i - 1L), numeric(1))
    alive <- alive[order(-ifelse(is.na(order), -Inf, order), alive)]
    # The members of the average and the other kind's best right after the best: an average
    # can be kept only if they were trained on every resample it is judged on.
    front <- intersect(unique(c(alive[1L], race$members, race$partner)), alive)
    alive <- c(front, setdiff(alive, front))
    scored <- integer()
    for (index in alive) {
      candidate <- candidates[[index]]
      if (!done(index, i, candidate$epoch)) {
        if (!fits(candidate, candidate$epoch, alive)) next
        run_trial(race, index, round, i, candidate$epoch)
      }
      scored <- c(scored, index)
    }
    if (length(scored) == 0L) break
    means <- vapply(scored, function(index) full_mean(race, index, i), numeric(1))
    alive <- survivors(scored, means)
    # The members of the best average so far go on too, so that it is judged on the same
    # resamples as the best candidate alone.
    # So does the best candidate of the other kind, which the average may yet take.
    if (race$ensemble > 1L) {
      chosen <- select_ensemble(race, scored, i, race$ensemble)
      race$members <- if (is.null(chosen)) integer() else chosen$members
      alive <- sort(union(alive, race$members))
      if (length(race$members) > 0L) {
        partner <- other_kind(race, scored, race$members[1L], i)
        race$partner <- if (is.na(partner)) integer() else partner
        alive <- sort(union(alive, race$partner))
      }
    }
    round <- round + 1L
    if (length(scored) == 1L) break
  }
  finish_race(race, NULL)
}

# The better half of `indices` by `scores` (at least one), the best-known setting kept.
survivors <- function(indices, scores) {
  keep <- max(1L, ceiling(length(indices) / 2))
  best <- indices[order(-scores, indices)][seq_len(keep)]
  if (1L %in% indices && !1L %in% best) best <- c(1L, best)
  sort(best)
}

# Mean score of candidate `index` over its full trainings on resamples 1 to `upto`.
full_mean <- function(race, index, upto = Inf) {
  t <- race$trials
  rows <- t$candidate == index & t$epoch == race$candidates[[index]]$epoch & t$resample <= upto
  if (!any(rows)) NA_real_ else mean(t$score[rows])
}

# The table of candidates and the winner: the best mean over the most resamples at full
# training, or `forced`.
finish_race <- function(race, forced) {
  t <- race$trials
  indices <- sort(unique(t$candidate))
  full <- t[t$epoch == vapply(t$candidate, function(i) race$candidates[[i]]$epoch, 1L), ]
  summary <- data.frame(
    candidate = indices,
    do.call(rbind, lapply(race$candidates[indices], as.data.frame, stringsAsFactors = FALSE)),
    mean_score = vapply(indices, function(i) full_mean(race, i), numeric(1)),
    resamples = vapply(indices, function(i) sum(full$candidate == i), integer(1)),
    stringsAsFactors = FALSE
  )
  race$summary <- summary[match(seq_along(race$candidates), summary$candidate), ]
  race$summary$candidate <- seq_along(race$candidates)
  if (!is.null(forced)) {
    race$members <- forced
    return(forced)
  }
  # Candidates are compared on the same resamples: the most resamples (1 to i) on which at
  # least two of them were trained in full, or the first alone. A training that diverged
  # left no probabilities and does not count.
  for (i in rev(seq_along(race$plan$held))) {
    on_all <- indices[vapply(indices, function(index) complete_on(race, index, i), logical(1))]
    if (length(on_all) >= 2L || (i == 1L && length(on_all) == 1L)) {
      means <- vapply(on_all, function(index) full_mean(race, index, i), numeric(1))
      race$compared <- i
      winner <- on_all[order(-means, on_all)][1]
      race$top <- winner
      if (race$simplest) winner <- cheapest_tied(race, on_all, means, winner, i)
      # An average of candidates replaces the winner when chosen on the same resamples.
      race$members <- winner
      if (race$ensemble > 1L && length(on_all) >= 2L) {
        chosen <- select_ensemble(race, on_all, i, race$ensemble, first = winner)
        if (!is.null(chosen) && length(chosen$members) >= 2L && chosen$members[1] == winner) {
          race$members <- chosen$members
          race$ensemble_score <- chosen$score
        }
      }
      return(winner)
    }
  }
  race$members <- 1L
  1L
}

# The candidate of `pool` that trains fastest among those whose mean score over resamples 1 to
# `upto` is below that of the best, `top`, by no more than one standard error of the difference
# in texts labelled right: a difference that small is noise, and the cheaper of two equal
# candidates has usually memorised less of the texts it was trained on.
cheapest_tied <- function(race, pool, means, top, upto) {
  hits <- average_hits(race, top, upto)
  tied <- pool[vapply(seq_along(pool), function(k) {
    if (pool[k] == top) {
      return(TRUE)
    }
    difference <- hits - average_hits(race, pool[k], upto)
    error <- stats::sd(difference) / sqrt(length(difference))
    means[match(top, pool)] - means[k] <= error
  }, logical(1))]
  seconds <- vapply(race$candidates[tied], function(c) refit_seconds(race, c), numeric(1))
  tied[order(seconds, tied)][1L]
}

# The winner trained on all texts.
refit_candidate <- function(race, candidate) {
  args <- candidate_training(race, candidate)
  model <- quiet_training(race, do.call(train_classifier, c(
    list(race$texts, race$labels, thread = race$thread, seed = race$seed,
         verbose = if (race$verbose >= 2L) 1L else 0L), args)))
  # A factor's levels, as train_classifier() keeps them from a factor.
  if (race$own_levels) model$levels <- race$levels
  model
}

# The chosen candidates trained on all texts: one model, or the ensemble of those whose final
# training still fits in the time left after the first (in the order they were chosen), which
# is always trained. `race$members` is left as the candidates kept.
refit_members <- function(race, members) {
  models <- list()
  kept <- integer()
  refit <- function(index) {
    model <- unless_diverged(refit_candidate(race, race$candidates[[index]]))
    if (is.null(model)) {
      say(race$verbose, sprintf("The final training of candidate %d diverged; it is left out.",
                                index))
    }
    model
  }
  # The first model is trained whatever the time left; the others while it lasts.
  for (index in members) {
    if (length(kept) > 0L && refit_seconds(race, race$candidates[[index]]) > seconds_left(race)) {
      break
    }
    model <- refit(index)
    if (is.null(model)) next
    models <- c(models, list(model))
    kept <- c(kept, index)
  }
  # Every member diverged on all texts, where none had on its resamples: the best other
  # candidate trained in full is tried once rather than leaving nothing.
  if (length(kept) == 0L) {
    others <- setdiff(unique(race$trials$candidate), members)
    means <- vapply(others, function(index) full_mean(race, index), numeric(1))
    trained <- !is.na(means) & means > 0
    if (any(trained)) {
      index <- others[trained][order(-means[trained], others[trained])][1]
      model <- refit(index)
      if (!is.null(model)) {
        models <- list(model)
        kept <- index
      }
    }
  }
  if (length(kept) == 0L) {
    fail("The weights diverged in the final training of every candidate tried: tune again ",
         "with a smaller `lr` or fewer `epoch` fixed in `...`.")
  }
  if (length(kept) < length(members) && length(kept) > 1L) {
    race$ensemble_score <- average_score(race, kept, race$compared)
  }
  race$members <- kept
  if (length(models) == 1L) models[[1]] else ensemble_models(models)
}

tuning_record <- function(race, start, time_limit, best = NULL) {
  if (is.null(race$summary)) finish_race(race, 1L)
  candidates <- race$summary[!is.na(race$summary$mean_score) | race$summary$candidate %in%
                               race$trials$candidate, ]
  rownames(candidates) <- NULL
  members <- if (is.null(best)) integer() else race$members
  list(trials = race$trials, candidates = candidates, best = best, members = members,
       ensemble_score = if (length(members) > 1L) race$ensemble_score else NA_real_,
       top = race$top %||% NA_integer_, resampling = race$plan$kind,
       groups = race$grouping$groups, grouping = race$grouping$source,
       metric = race$metric, time_limit = time_limit,
       seconds = as.numeric(difftime(Sys.time(), start, units = "secs")))
}

tuning_interrupted <- function(model, trials) {
  structure(
    class = c("velmorar_tuning_interrupted", "error", "condition"),
    list(message = paste0("Tuning was interrupted after ", trials, " training",
                          if (trials != 1L) "s", "; the best model so far, trained on part of ",
                          "the texts, is the condition's `model` (or take the restart ",
                          "\"use_best_model\")."),
         call = NULL, model = model)
  )
}

format_tuning <- function(record, digits = 4, shown = 5L) {
  candidates <- record$candidates
  cat(sprintf("\nTuned in %.1f s of %s s: %d trainings of %d candidates (%s), by %s\n",
              record$seconds, format(record$time_limit), nrow(record$trials),
              nrow(candidates), record$resampling, record$metric))
  if (nrow(candidates) > 0L) {
    top <- candidates[order(-candidates$resamples,
                            -ifelse(is.na(candidates$mean_score), -Inf,
                                    candidates$mean_score)), ]
    top <- utils::head(top, shown)
    top$mean_score <- signif(top$mean_score, digits)
    cat("Best candidates (every training in `model$tuning$trials`):\n")
    print(top, row.names = FALSE)
  }
  members <- record$members
  if (length(members) > 1L) {
    cat(sprintf("The average of candidates %s: mean %s %s\n", paste(members, collapse = ", "),
                record$metric, format(signif(record$ensemble_score, digits))))
  }
}

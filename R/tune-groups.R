# Groups of related texts found in the training texts themselves, for resamples that keep
# passages of one document on one side. A set made of passages cut from longer documents (the
# paragraphs of a speech, the pages of a book) whose new texts will come from other documents
# is scored far too high by random resamples: a passage's siblings on the training side share
# its names and topics, and settings that memorise them win the search without carrying over.

# What a passage of a document shares with its siblings and hardly any other text: tokens that
# occur in few texts (names, places, a book's own words). Texts that share at least `shared`
# tokens found in at most `rare` texts (30, or 2 % of the texts in a set of fewer than 1,500)
# are linked; links are joined strongest first (most
# tokens shared) into groups of at most `largest` texts, so that chains through common topics
# cannot swallow a large part of the set. The structure counts as present when at least
# `least_linked` of the texts are linked and the links join texts of one label clearly more
# often than chance (at least `least_agreement` of the way from the agreement of random pairs
# to full agreement): passages of one document share its label, while texts that only happen
# to share a few rare words (reviews of one product by different people) agree by chance.
# Returns the group of each text (`NULL` when the structure is absent) and the figures.
related_groups <- function(texts, strata, rare = NULL, shared = 3L, largest = NULL,
                           least_linked = 0.1, least_agreement = 0.25) {
  n <- length(texts)
  # A word of more than 2 % of the texts is not one document's own in a set of many.
  if (is.null(rare)) rare <- max(2L, min(30L, n %/% 50L))
  if (is.null(largest)) largest <- max(2L, n %/% 20L)
  # Split at single spaces (many times faster than at a pattern), other white space made
  # spaces first and the empty pieces of runs of spaces dropped.
  spaced <- grepl("[\t\v\f]", texts)
  texts[spaced] <- gsub("[\t\v\f]", " ", texts[spaced])
  tokens <- strsplit(texts, " ", fixed = TRUE)
  words <- unlist(tokens, use.names = FALSE)
  doc <- rep.int(seq_len(n), lengths(tokens))
  doc <- doc[nzchar(words)]
  words <- words[nzchar(words)]
  id <- match(words, unique(words))
  # Each distinct token of a text once.
  once <- !duplicated(doc * (max(c(id, 0L)) + 1) + id)
  doc <- doc[once]
  id <- id[once]
  df <- tabulate(id)
  keep <- df[id] >= 2L & df[id] <= rare
  order <- order(id[keep], doc[keep])
  doc <- doc[keep][order]
  id <- id[keep][order]
  # Every pair of texts that share a rare token, once per token: each text of a token's run
  # with those after it.
  after <- df[id] - (seq_along(id) - match(id, id) + 1L)
  a <- rep.int(doc, after)
  b <- doc[sequence(after, from = seq_along(id) + 1L)]
  key <- (pmin(a, b) - 1) * n + (pmax(a, b) - 1)
  runs <- rle(sort(key))
  strong <- runs$lengths >= shared
  count <- runs$lengths[strong]
  key <- runs$values[strong]
  from <- as.integer(key %/% n + 1)
  to <- as.integer(key %% n + 1)
  order <- order(-count, from, to)
  group <- join_linked(n, from[order], to[order], largest)
  sizes <- tabulate(group)
  linked <- mean(sizes[group] > 1L)
  chance <- sum((table(strata) / n)^2)
  agreement <- if (length(from) > 0L) mean(strata[from] == strata[to]) else NA_real_
  excess <- if (chance < 1) (agreement - chance) / (1 - chance) else NA_real_
  present <- !is.na(excess) && linked >= least_linked && excess >= least_agreement
  list(groups = if (present) group else NULL, linked = linked, agreement = agreement,
       chance = chance, count = length(sizes), largest = max(sizes))
}

# Union-find over the links in their order, a join refused when the group would grow past
# `largest` texts. Returns a group number per text, 1 to the number of groups.
join_linked <- function(n, from, to, largest) {
  parent <- seq_len(n)
  members <- rep.int(1L, n)
  find <- function(x) {
    root <- x
    while (parent[root] != root) root <- parent[root]
    while (parent[x] != root) {
      up <- parent[x]
      parent[x] <<- root
      x <- up
    }
    root
  }
  for (e in seq_along(from)) {
    x <- find(from[e])
    y <- find(to[e])
    if (x == y || members[x] + members[y] > largest) next
    if (members[x] < members[y]) {
      swap <- x
      x <- y
      y <- swap
    }
    parent[y] <- x
    members[x] <- members[x] + members[y]
  }
  roots <- vapply(seq_len(n), find, 1L)
  match(roots, unique(roots))
}

# The groups the resamples keep apart: those given, those found (`"auto"`) or none (`NULL`).
# Found groups fewer than the `folds` asked for are not used: the user asked for the folds.
# Returns the groups (or NULL), where they came from and a line for the progress message.
tuning_groups <- function(groups, texts, strata, folds = NULL) {
  if (is.null(groups)) {
    return(list(groups = NULL, source = "none", description = NULL))
  }
  if (identical(groups, "auto")) {
    found <- related_groups(texts, strata)
    figures <- sprintf(paste0("%.0f %% of the texts share rare words with others, and ",
                              "%.0f %% of such pairs share a label (%.0f %% by chance)"),
                       100 * found$linked, 100 * found$agreement, 100 * found$chance)
    # `folds` is checked later, with the other resampling arguments.
    if (!is.null(found$groups) && is.numeric(folds) && length(folds) == 1L &&
        isTRUE(found$count < folds)) {
      return(list(groups = NULL, source = "none", description = sprintf(
        "%d groups of related texts found, too few for %d folds: not used", found$count,
        as.integer(folds))))
    }
    if (is.null(found$groups)) {
      return(list(groups = NULL, source = "none", description = paste0(
        "no related texts found (", if (is.na(found$agreement)) "no texts share rare words" else
          figures, ")")))
    }
    return(list(groups = found$groups, source = "found", description = sprintf(
      "%d groups of related texts found (%s), kept apart", found$count, figures)))
  }
  list(groups = groups, source = "given", description = NULL)
}

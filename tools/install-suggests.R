# Installs the optional R packages that the tidymodels engine, the tidy summaries, their tests
# and the vignette use (parsnip, tune, dials, workflows, rsample, recipes, textrecipes,
# yardstick, generics, and what they import, quanteda, whose tokens objects the text
# functions take, and ggplot2 and ggrepel for the pictures), or the packages named as
# arguments ("roxygen2" or "roxygen2>=8.1.1"), from the R package repository this machine is
# configured with. Only what is missing, or older than a package of the set requires, is
# installed: the system's packages that are recent enough are kept, and those that are not
# are shadowed by newer ones in the first library of the path.
wanted <- commandArgs(TRUE)
if (!length(wanted)) {
  wanted <- c("parsnip", "tune", "dials", "workflows", "rsample", "recipes", "textrecipes",
              "yardstick", "hardhat", "tibble", "future", "generics",
              "quanteda", "ggplot2", "ggrepel")
}
minimum <- sub("^[^>]*(>=)?", "", wanted)
wanted <- sub(">=.*", "", wanted)
names(minimum) <- wanted
# Presence is checked without loading anything: a namespace loaded here (an old rlang, say)
# would stay loaded and make the newer packages installed below fail to load in this session.
present <- function(p) {
  if (!nzchar(system.file(package = p))) return(FALSE)
  !nzchar(minimum[[p]]) ||
    package_version(utils::packageDescription(p, fields = "Version")) >= minimum[[p]]
}
if (!all(vapply(wanted, present, logical(1)))) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
    options(repos = c(CRAN = "https://cloud.r-project.org"))
  db <- utils::available.packages()
  fields <- c("Depends", "Imports", "LinkingTo")
  closure <- unique(c(wanted, unlist(tools::package_dependencies(wanted, db = db,
                                                                 which = fields,
                                                                 recursive = TRUE))))
  closure <- intersect(closure, rownames(db))
  # What must be installed: the missing packages, then every package that one of those asks
  # for in a higher version than the installed one, until nothing more is added.
  have <- utils::installed.packages()
  installed <- function(p) {
    if (p %in% rownames(have)) package_version(have[p, "Version"]) else NULL
  }
  need <- unique(c(Filter(function(p) is.null(installed(p)), closure),
                   Filter(function(p) !present(p), wanted)))
  repeat {
    more <- character()
    for (p in need) for (f in fields) {
      if (is.na(db[p, f])) next
      for (d in tools:::.split_dependencies(db[p, f])) {
        v <- installed(d$name)
        if (d$name %in% c(need, more) || is.null(v) || is.null(d$version)) next
        if (!d$name %in% rownames(db)) next
        if (!do.call(d$op, list(v, d$version))) more <- c(more, d$name)
      }
    }
    if (!length(more)) break
    need <- c(need, unique(more))
  }
  if (length(need)) {
    message("Installing R packages: ", paste(need, collapse = " "))
    jobs <- suppressWarnings(as.integer(Sys.getenv("JOBS")))
    if (is.na(jobs) || jobs < 1) jobs <- max(1L, parallel::detectCores(), na.rm = TRUE)
    utils::install.packages(need, dependencies = FALSE, Ncpus = jobs, quiet = TRUE)
    check <- sprintf("for (p in c(%s)) loadNamespace(p)",
                     paste0('"', wanted, '"', collapse = ", "))
    if (system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(check))) != 0)
      stop("the packages installed do not load: ", paste(wanted, collapse = " "), call. = FALSE)
  }
}

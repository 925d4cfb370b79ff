# How soon autotune_classifier() answers an interrupt (SIGINT, as Ctrl-C sends it): the time
# from the signal to the call's end, for a search whose first trials have been scored (the
# best of them is trained again and returned, with a warning of class
# "velmorar_autotune_interrupted") and for one interrupted in its first trial (R's interrupt).
# Each case runs three times on the package's sotu sample with a budget of 120 s; the signal
# comes 3 s into the call.
#
#   make install && R_LIBS=build/Rlib Rscript bench/interrupts/autotune.R
#
# Measured 21 December 2026 on a busy 15-core machine: with trials scored, 0.45 to 5.5 s (the
# final training of the best trial's arguments, as long as one trial; a second interrupt
# stops it at once); in the first trial, 0.03 s.
suppressMessages(library(velmorar))
train <- read_labelled_text(velmorar_example("sotu_train"))
valid <- read_labelled_text(velmorar_example("sotu_test"))
signal_at <- 3
once <- function(...) {
  stamp <- tempfile()
  # The signal's own time is written down by the process that sends it.
  system(sprintf("(sleep %d; date +%%s.%%N > %s; kill -INT %d) &", signal_at, stamp,
                 Sys.getpid()))
  how <- tryCatch(withCallingHandlers({
    autotune_classifier(train$text, train$label, valid$text, valid$label, duration = 120,
                        thread = 2, verbose = 0, ...)
    "model returned"
  }, velmorar_autotune_interrupted = function(w) invokeRestart("muffleWarning")),
  interrupt = function(e) "interrupt")
  ended <- as.numeric(Sys.time())
  Sys.sleep(0.2)
  sent <- as.numeric(readLines(stamp))
  unlink(stamp)
  c(how = how, seconds = sprintf("%.2f", ended - sent))
}
for (case in list(list(name = "trials scored", args = list()),
                  list(name = "first trial running", args = list(epoch = 1000000)))) {
  for (i in 1:3) {
    r <- do.call(once, case$args)
    cat(sprintf("%-20s run %d: %-15s %s s after the signal\n", case$name, i, r[["how"]],
                r[["seconds"]]))
  }
}

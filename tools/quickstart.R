# The main job of the quick start: train a classifier on the shipped sample data, evaluate it,
# predict, train word vectors and show neighbours.
library(velmorar)

sample_file <- function(name) {
  path <- file.path(tempdir(), sub("\\.xz$", "", name))
  con <- xzfile(system.file("extdata", name, package = "velmorar"))
  on.exit(close(con))
  writeLines(readLines(con, encoding = "UTF-8"), path, useBytes = TRUE)
  path
}
train_file <- sample_file("sotu_train.txt.xz")
test_file <- sample_file("sotu_test.txt.xz")
corpus_file <- sample_file("austen.txt.xz")
out <- file.path(tempdir(), "quickstart")

cat("== Training a classifier on State of the Union passages (party of the president)\n")
model <- new(velmorar)
model$execute(c("velmora", "supervised", "-input", train_file, "-output", paste0(out, "_sotu"),
                "-wordNgrams", "2", "-bucket", "200000", "-epoch", "25", "-lr", "0.5",
                "-thread", "2"))

cat("\n== Training skip-gram word vectors on Jane Austen\n")
model$execute(c("velmora", "skipgram", "-input", corpus_file, "-output", paste0(out, "_austen"),
                "-dim", "50", "-epoch", "5", "-minCount", "5", "-bucket", "200000",
                "-thread", "2"))
cat("\nFiles written:\n")
print(file.info(list.files(tempdir(), pattern = "^quickstart", full.names = TRUE))["size"])

cat("\n== Evaluating the classifier on held-out passages (precision and recall at 1)\n")
model$execute(c("velmora", "test", paste0(out, "_sotu.bin"), test_file))

cat("\n== Predicting with probabilities\n")
classifier <- new(velmorar)
classifier$load(paste0(out, "_sotu.bin"))
texts <- c("we must cut taxes and reduce the size of the federal government",
           "the new deal brought relief to millions of unemployed workers",
           "the union must be preserved and slavery ended")
predictions <- classifier$predict(texts, 2L, 0)
for (i in seq_along(texts)) {
  cat(sprintf("%-70s %s\n", texts[i],
              paste(sprintf("%s %.3f", names(predictions[[i]]), predictions[[i]]), collapse = ", ")))
}

cat("\n== Nearest neighbours in the word vectors\n")
vectors <- new(velmorar)
vectors$load(paste0(out, "_austen.bin"))
for (word in c("sister", "happy", "letter")) {
  nn <- vectors$get_nn_by_word(word, 5L)
  cat(sprintf("%-8s %s\n", word, paste(sprintf("%s (%.2f)", names(nn), nn), collapse = ", ")))
}

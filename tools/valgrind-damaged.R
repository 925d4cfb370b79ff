# Loads byte-flipped copies of small models (dense, hierarchical softmax, quantized) and
# queries every one that loads. Run by tools/valgrind-damaged.sh under valgrind, where any read
# of uninitialised memory or outside a block in loading or answering is reported.
suppressMessages(library(velmorar))
set.seed(22)
dir <- tempfile("vg-"); dir.create(dir)
train <- file.path(dir, "train.txt")
writeLines(rep(c("__label__a apple banana cherry", "__label__b cloud rain wind",
                 "__label__c road car bus"), 30), train)
models <- list(
  dense = train_classifier(file = train, dim = 8, epoch = 2, bucket = 300, word_ngrams = 2,
                           minn = 2, maxn = 3, thread = 1, verbose = 0),
  hs = train_classifier(file = train, dim = 8, epoch = 2, bucket = 0, loss = "hs", thread = 1,
                        verbose = 0),
  unsupervised = train_word_vectors(file = train, dim = 8, epoch = 1, min_count = 1, minn = 2,
                                    maxn = 3, bucket = 50, thread = 1, verbose = 0)
)
models$quantized <- quantize_model(models$dense, dsub = 2)
n <- as.integer(Sys.getenv("DAMAGED", "300"))
loaded <- 0L; refused <- 0L
for (name in names(models)) {
  path <- file.path(dir, paste0(name, ".bin"))
  save_model(models[[name]], path)
  bytes <- readBin(path, "raw", file.size(path))
  for (i in seq_len(n %/% length(models))) {
    damaged <- bytes
    at <- sample(length(bytes), sample(1:4, 1))
    damaged[at] <- as.raw(sample(0:255, length(at), replace = TRUE))
    target <- file.path(dir, "damaged.bin")
    writeBin(damaged, target)
    m <- tryCatch(load_model(target), error = function(e) NULL)
    if (is.null(m)) { refused <- refused + 1L; next }
    loaded <- loaded + 1L
    try(predict(m, c("apple banana", "rain car unknown", ""), k = 2), silent = TRUE)
    try(labels(m), silent = TRUE)
    try(word_vectors(m, c("apple", "unseen")), silent = TRUE)
    try(sentence_vectors(m, "apple banana cloud"), silent = TRUE)
    try(nearest_neighbors(m, "apple", k = 3), silent = TRUE)
  }
}
cat("loaded", loaded, "refused", refused, "\n")

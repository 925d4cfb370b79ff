# The main job of the quick start, the walk-through of the package's vignette: train a
# classifier on the shipped sample data, predict and evaluate, save and load it, train word
# vectors and query them, and compress the classifier.
library(velmorar)

section <- function(title) cat("\n==", title, "\n")

section("Sample data: State of the Union passages labelled with the party of the president")
train <- read_labelled_text(velmorar_example("sotu_train"))
test <- read_labelled_text(velmorar_example("sotu_test"))
print(table(train$label))

section("Training a classifier")
model <- train_classifier(train$text, train$label, dim = 50, word_ngrams = 2,
                          bucket = 100000, epoch = 25, lr = 0.5, thread = 2)
print(model)

section("Predicting labels and probabilities")
speeches <- c(
  tax = "we must cut taxes and reduce the size of the federal government",
  deal = "the new deal brought relief to millions of unemployed workers",
  union = "the union must be preserved and slavery ended"
)
print(predict(model, speeches))
print(predict(model, speeches, k = 2))
print(round(predict(model, speeches, type = "prob"), 3))

section("Evaluating on held-out passages")
print(evaluate_model(model, test$text, test$label))

section("Saving and loading")
path <- file.path(tempdir(), "sotu.bin")
save_model(model, path)
again <- load_model(path)
cat("Same predictions after loading:", identical(predict(again, speeches),
                                               predict(model, speeches)), "\n")

section("Training word vectors on Jane Austen")
austen <- train_word_vectors(file = velmorar_example("austen"), dim = 50, epoch = 15,
                             bucket = 100000, thread = 2, verbose = 1)
print(austen)

section("Nearest neighbours (the misspelt word finds its neighbours through its n-grams)")
print(nearest_neighbors(austen, c("sister", "letter", "sistr"), k = 4))

section("Analogies: words nearest to a - b + c")
print(analogies(austen, a = c("she", "herself"), b = c("he", "himself"), c = c("his", "him"),
                k = 2))

section("Sentence vectors")
s <- sentence_vectors(austen, c(a = "she wrote a long letter to her sister",
                                b = "her brother sent a note",
                                c = "the weather was fine and warm"))
cosine <- function(x, y) sum(x * y) / sqrt(sum(x^2) * sum(y^2))
print(c(a_b = cosine(s["a", ], s["b", ]), a_c = cosine(s["a", ], s["c", ])))

section("Compressing the classifier")
small <- quantize_model(model, cutoff = 20000, retrain = TRUE, texts = train$text,
                        labels = train$label, thread = 2, verbose = 0)
print(small)
print(c(dense = model$size, quantized = small$size))
cat("Precision of the compressed model:",
    format(evaluate_model(small, test$text, test$label)$precision, digits = 3), "\n")

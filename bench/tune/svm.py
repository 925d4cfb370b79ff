# The linear SVM peer of the tuning benchmark: tf-idf of word 1- and 2-grams over whitespace
# tokens, C chosen on the validation split the R part wrote, then refitted on all training
# texts and scored on the test texts. Prints one line per set: P@1, the chosen C, wall time;
# writes the predicted label of every test text to SPLIT_DIR/SET.svm.pred, for paired.R.
#
# Usage: python3 bench/tune/svm.py SPLIT_DIR SET...
import sys
import time

from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.svm import LinearSVC


def read(path):
    labels, texts = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            tokens = line.split()
            label = [t[9:] for t in tokens if t.startswith("__label__")]
            labels.append(label[0] if label else "")
            texts.append(" ".join(t for t in tokens if not t.startswith("__label__")))
    return labels, texts


def fit(c, train_texts, train_labels):
    vectorizer = TfidfVectorizer(token_pattern=r"\S+", ngram_range=(1, 2), lowercase=False,
                                 sublinear_tf=True)
    features = vectorizer.fit_transform(train_texts)
    model = LinearSVC(C=c).fit(features, train_labels)
    return vectorizer, model


def accuracy(vectorizer, model, texts, labels):
    return score(model.predict(vectorizer.transform(texts)), labels)


def score(predicted, labels):
    return sum(p == t for p, t in zip(predicted, labels)) / len(labels)


split_dir = sys.argv[1]
for name in sys.argv[2:]:
    start = time.time()
    part_labels, part_texts = read(f"{split_dir}/{name}.part.txt")
    valid_labels, valid_texts = read(f"{split_dir}/{name}.valid.txt")
    train_labels, train_texts = read(f"{split_dir}/{name}.train.txt")
    test_labels, test_texts = read(f"{split_dir}/{name}.test.txt")
    scores = {}
    for c in (0.03, 0.1, 0.3, 1.0, 3.0):
        vectorizer, model = fit(c, part_texts, part_labels)
        scores[c] = accuracy(vectorizer, model, valid_texts, valid_labels)
    best = max(scores, key=lambda c: (scores[c], -c))
    vectorizer, model = fit(best, train_texts, train_labels)
    predicted = model.predict(vectorizer.transform(test_texts))
    test = score(predicted, test_labels)
    with open(f"{split_dir}/{name}.svm.pred", "w", encoding="utf-8") as out:
        out.writelines(f"{p}\n" for p in predicted)
    print(f"{name} svm P@1 {test:.4f} C {best} validation {scores[best]:.4f} "
          f"wall_s {time.time() - start:.1f}", flush=True)

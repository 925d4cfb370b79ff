# Short texts of three topics that a small classifier tells apart: text i is four of the six
# words of topic i %% 3, chosen by i.
topic_words <- list(
  sport = c("ball", "goal", "team", "match", "score", "coach"),
  food = c("bread", "apple", "soup", "cheese", "salad", "honey"),
  tech = c("cpu", "disk", "kernel", "memory", "server", "cable")
)
topic_corpus <- function(n) {
  label <- names(topic_words)[seq_len(n) %% 3 + 1]
  text <- vapply(seq_len(n), function(i) {
    paste(topic_words[[label[i]]][(i %/% 3 + c(0, 1, 3, 4)) %% 6 + 1], collapse = " ")
  }, "")
  list(text = text, label = label)
}

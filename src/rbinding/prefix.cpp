/*
 * Puts a prefix before each token of a text; add_prefix picks the prefix for each element and
 * leaves the scanning to add_pr.
 */
#include "prefix.h"

std::string add_pr(const std::string& text, const std::string& prefix) {
  if (text.size() % 10 == 0) {
    Rcpp::checkUserInterrupt();
  }
  std::string result;
  result.reserve(text.size() + text.size() / 2);
  // Starts true so that a token opening the text is prefixed too: with prefix "_", "a  bc" becomes
  // "_a  _bc".
  bool afterSeparator = true;
  for (const char c : text) {
    const bool separator = c == ' ' || c == '\t';
    if (!separator && afterSeparator) {
      result += prefix;
    }
    result += c;
    afterSeparator = separator;
  }
  return result;
}

Rcpp::CharacterVector add_prefix(const Rcpp::CharacterVector& texts, Rcpp::CharacterVector prefix) {
  // A single prefix is converted once and reused; otherwise three texts need exactly three
  // prefixes.
  const bool shared = prefix.size() == 1;
  if (!shared && prefix.size() != texts.size()) {
    Rcpp::stop("prefix should be a single string or the same size than text");
  }
  std::string current;
  if (shared) {
    current = Rcpp::as<std::string>(prefix[0]);
  }
  Rcpp::CharacterVector result(texts.size());
  for (R_xlen_t i = 0; i < texts.size(); i++) {
    if (!shared) {
      current = Rcpp::as<std::string>(prefix[i]);
    }
    const std::string text = Rcpp::as<std::string>(texts[i]);
    result[i] = add_pr(text, current);
  }
  return result;
}

#pragma once

#include <Rcpp.h>

#include <memory>
#include <string>

namespace velmora {
class Velmora;
}  // namespace velmora

// The model object R users hold: runs command vectors and answers queries on a loaded model.
// It owns exactly one engine at a time; every load replaces it.
class velmorar {
 public:
  velmorar();
  ~velmorar();
  velmorar(const velmorar&) = delete;
  velmorar& operator=(const velmorar&) = delete;

  void load(std::string path);
  Rcpp::List predict(Rcpp::CharacterVector texts, int k, float threshold);
  void execute(Rcpp::CharacterVector commands);
  Rcpp::NumericVector get_word_ids(Rcpp::CharacterVector words);
  Rcpp::NumericVector get_vector(std::string word);
  Rcpp::NumericMatrix get_vectors(Rcpp::CharacterVector words);
  Rcpp::List get_parameters();
  Rcpp::CharacterVector get_dictionary();
  Rcpp::CharacterVector get_labels();
  Rcpp::NumericVector get_nn_by_word(std::string word, int k);
  Rcpp::CharacterVector tokenize(std::string text);
  Rcpp::NumericMatrix get_sentence_embeddings(Rcpp::CharacterVector texts);
  void print_help();

 private:
  void requireLoaded() const;

  std::unique_ptr<velmora::Velmora> engine;
  bool model_loaded;
};

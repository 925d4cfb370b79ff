#pragma once

#include <Rcpp.h>

// The model object R users hold: runs command vectors and answers queries on a loaded model.
class velmorar {
 public:
  velmorar();

  void execute(Rcpp::CharacterVector commands);
  void print_help();
};

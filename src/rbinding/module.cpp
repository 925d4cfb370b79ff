// Exposes the model class to R.
#include <Rcpp.h>

#include "velmorar.h"

namespace {

// Each method accepts exactly the number of arguments it is declared with.
template <int N>
bool takesArgs(SEXP*, int nargs) {
  return nargs == N;
}

}  // namespace

RCPP_MODULE(VELMORAR_MODULE) {
  Rcpp::class_<velmorar>("velmorar", "")
      .constructor("Managed velmora model")
      .method("execute", &velmorar::execute, "Execute commands", &takesArgs<1>)
      .method("print_help", &velmorar::print_help, "Print command helps", &takesArgs<0>);
}

// The routines R calls by name: the label-prefix helper, which other packages' compiled code
// may call too, the module of the model class, and what runs when the library is loaded.
// Rcpp::compileAttributes() (see tools/compile-attributes.sh) writes their glue and the
// routine registration from the marked declarations here and in rfunctions.cpp into
// RcppExports.cpp and R/RcppExports.R; run it after changing a marked declaration.
#include <Rcpp.h>

#include <string>

// The published signatures are spelled with the bare type names.
using Rcpp::CharacterVector;

// [[Rcpp::interfaces(r, cpp)]]

//' Prefix every token of each text
//'
//' Every run of characters other than spaces and tabs gets `prefix` once, at its start;
//' spaces and tabs are kept as they are. Use it to turn plain labels into the labelled form that
//' supervised training reads.
//'
//' @param texts A character vector.
//' @param prefix A single string, or one string per text.
//' @return A character vector of the same length as `texts`.
//' @export
//' @examples
//' add_prefix(c("sports", "news politics"), "__label__")
// [[Rcpp::export]]
CharacterVector add_prefix(const CharacterVector& texts, CharacterVector prefix);

// [[Rcpp::export]]
std::string add_pr(const std::string& text, const std::string& prefix);

// The model class and its methods, listed by job in rbinding/module.cpp.
void exposeModelClass();

RCPP_MODULE(VELMORAR_MODULE) { exposeModelClass(); }

// Registers the R class of model values and its serialization hooks.
// [[Rcpp::init]]
void registerModelValueClass(DllInfo* dll);

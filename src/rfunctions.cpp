// The R layer's plumbing, as functions of the package namespace that need no model object
// (their contracts are in the headers of rbinding/). Rcpp::compileAttributes() writes their
// glue from the marked declarations (see init.cpp).
#include <Rcpp.h>

#include <string>

// Texts or words packed into one block of UTF-8 bytes for the batch queries.
// [[Rcpp::export(pack_texts, rng = false)]]
Rcpp::List packTexts(Rcpp::CharacterVector texts, bool lines, bool nativeUtf8, double from,
                     double to);

// The identity of model objects, and their engine held across serialization.
// [[Rcpp::export(unique_token, rng = false)]]
std::string uniqueToken();

// [[Rcpp::export(hold_for_key, rng = false)]]
SEXP holdForKey(SEXP key, SEXP value);

// [[Rcpp::export(held_value, rng = false)]]
SEXP heldValue(SEXP reference);

// Files checked before long work.
// [[Rcpp::export(special_file_problem, rng = false)]]
std::string specialFileProblem(std::string path);

// [[Rcpp::export(probe_writable, rng = false)]]
void probeSaveTarget(std::string filename);

// Interrupts that come once a save has finished, told from those that stopped it.
// [[Rcpp::export(completed_calls, rng = false)]]
double completedCalls();

// [[Rcpp::export(take_interrupt, rng = false)]]
bool takeInterrupt();

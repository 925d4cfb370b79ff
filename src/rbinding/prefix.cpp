#include "prefix.h"

#include <set>

std::string add_pr(const std::string& text, const std::string& prefix) {
  if (text.size() % 10 == 0) {
    Rcpp::checkUserInterrupt();
  }
  std::string result;
  result.reserve(text.size() + text.size() / 2);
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

// The .Call entry points and the routines published to other packages. Each error-returning
// form reports a failure as an R object instead of raising it, so that no R error jumps across
// C++ frames; the entry points raise it once those frames are gone.

static SEXP _velmorar_add_pr_try(SEXP textSEXP, SEXP prefixSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const std::string&>::type text(textSEXP);
  Rcpp::traits::input_parameter<const std::string&>::type prefix(prefixSEXP);
  rcpp_result_gen = Rcpp::wrap(add_pr(text, prefix));
  return rcpp_result_gen;
  END_RCPP_RETURN_ERROR
}

static SEXP _velmorar_add_prefix_try(SEXP textsSEXP, SEXP prefixSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const Rcpp::CharacterVector&>::type texts(textsSEXP);
  Rcpp::traits::input_parameter<Rcpp::CharacterVector>::type prefix(prefixSEXP);
  rcpp_result_gen = Rcpp::wrap(add_prefix(texts, prefix));
  return rcpp_result_gen;
  END_RCPP_RETURN_ERROR
}

namespace {

// Takes a result protected once by the caller and releases that protection.
SEXP raiseDescribedFailure(SEXP result) {
  if (Rf_inherits(result, "interrupted-error")) {
    UNPROTECT(1);
    Rf_onintr();
  }
  if (Rcpp::internal::isLongjumpSentinel(result)) {
    Rcpp::internal::resumeJump(result);
  }
  if (Rf_inherits(result, "try-error")) {
    SEXP message = Rf_asChar(result);
    UNPROTECT(1);
    Rf_error("%s", CHAR(message));
  }
  UNPROTECT(1);
  return result;
}

}  // namespace

RcppExport SEXP _velmorar_add_pr(SEXP textSEXP, SEXP prefixSEXP) {
  SEXP result;
  {
    Rcpp::RNGScope rngScope;
    result = PROTECT(_velmorar_add_pr_try(textSEXP, prefixSEXP));
  }
  return raiseDescribedFailure(result);
}

RcppExport SEXP _velmorar_add_prefix(SEXP textsSEXP, SEXP prefixSEXP) {
  SEXP result;
  {
    Rcpp::RNGScope rngScope;
    result = PROTECT(_velmorar_add_prefix_try(textsSEXP, prefixSEXP));
  }
  return raiseDescribedFailure(result);
}

static int _velmorar_RcppExport_validate(const char* sig) {
  static std::set<std::string> signatures;
  if (signatures.empty()) {
    signatures.insert("CharacterVector(*add_prefix)(const CharacterVector&,CharacterVector)");
    signatures.insert("std::string(*add_pr)(const std::string&,const std::string&)");
  }
  return signatures.find(sig) != signatures.end();
}

RcppExport SEXP _velmorar_RcppExport_registerCCallable() {
  R_RegisterCCallable("velmorar", "_velmorar_add_prefix", (DL_FUNC)_velmorar_add_prefix_try);
  R_RegisterCCallable("velmorar", "_velmorar_add_pr", (DL_FUNC)_velmorar_add_pr_try);
  R_RegisterCCallable("velmorar", "_velmorar_RcppExport_validate",
                      (DL_FUNC)_velmorar_RcppExport_validate);
  return R_NilValue;
}

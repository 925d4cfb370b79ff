// Routine registration: only the routines listed here can be called from R.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

extern "C" {
SEXP _velmorar_add_prefix(SEXP, SEXP);
SEXP _velmorar_add_pr(SEXP, SEXP);
SEXP _rcpp_module_boot_VELMORAR_MODULE();
SEXP _velmorar_RcppExport_registerCCallable();
}

void registerModelValueClass(DllInfo* dll);

static const R_CallMethodDef CallEntries[] = {
    {"_velmorar_add_prefix", (DL_FUNC)&_velmorar_add_prefix, 2},
    {"_velmorar_add_pr", (DL_FUNC)&_velmorar_add_pr, 2},
    {"_rcpp_module_boot_VELMORAR_MODULE", (DL_FUNC)&_rcpp_module_boot_VELMORAR_MODULE, 0},
    {"_velmorar_RcppExport_registerCCallable", (DL_FUNC)&_velmorar_RcppExport_registerCCallable, 0},
    {NULL, NULL, 0}};

extern "C" attribute_visible void R_init_velmorar(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  registerModelValueClass(dll);
}

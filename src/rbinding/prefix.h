#pragma once

#include <Rcpp.h>

#include <string>

// Turns plain tokens into labels: every maximal run of bytes other than spaces and tabs gets
// the prefix once, at its start.
std::string add_pr(const std::string& text, const std::string& prefix);
Rcpp::CharacterVector add_prefix(const Rcpp::CharacterVector& texts, Rcpp::CharacterVector prefix);

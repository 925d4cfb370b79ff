#include "velmorar.h"

#include <string>
#include <vector>

#include "args.h"
#include "console.h"
#include "dispatcher.h"

namespace {

// An interrupt found by the engine's polls is handed to R as R's own interrupt condition.
template <typename F>
auto translateInterrupt(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (velmora::UserInterrupt&) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace

velmorar::velmorar() {}

void velmorar::execute(Rcpp::CharacterVector commands) {
  const R_xlen_t n = commands.size();
  if (n < 2) {
    Rcpp::stop("Not enough parameters");
  }
  // The copies live in containers that release them when a command raises.
  std::vector<std::string> copies;
  copies.reserve(static_cast<size_t>(n));
  for (R_xlen_t i = 0; i < n; i++) {
    copies.emplace_back(Rcpp::as<std::string>(commands[i]));
  }
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& copy : copies) {
    argv.push_back(&copy[0]);
  }
  argv.push_back(nullptr);
  translateInterrupt([&] { return velmora::main_velmorar(static_cast<int>(n), argv.data()); });
  velmora::Rcout << std::endl;
}

void velmorar::print_help() {
  velmora::Args args;
  args.printHelp();
  velmora::Rcout.flush();
}

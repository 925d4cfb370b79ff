#include "commands.h"

#include <stdexcept>

#include "args.h"

namespace velmora {

namespace {

// Commands whose engine support is not part of this build yet say so plainly instead of
// pretending to succeed.
[[noreturn]] void notBuilt(const std::vector<std::string>& args) {
  throw std::runtime_error("The command " + args.at(1) + " is not available in this build yet.");
}

}  // namespace

void train(const std::vector<std::string>& args) {
  Args a;
  a.parseArgs(args);
  notBuilt(args);
}
void test(const std::vector<std::string>& args) { notBuilt(args); }
void quantize(const std::vector<std::string>& args) { notBuilt(args); }
void printWordVectors(const std::vector<std::string>& args) { notBuilt(args); }
void printSentenceVectors(const std::vector<std::string>& args) { notBuilt(args); }
void printNgrams(const std::vector<std::string>& args) { notBuilt(args); }
void nn(const std::vector<std::string>& args) { notBuilt(args); }
void analogies(const std::vector<std::string>& args) { notBuilt(args); }
void predict(const std::vector<std::string>& args) { notBuilt(args); }
void dump(const std::vector<std::string>& args) { notBuilt(args); }

}  // namespace velmora

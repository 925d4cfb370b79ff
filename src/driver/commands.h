#pragma once

#include <string>
#include <vector>

// The command functions of the dispatcher. Each takes the whole argument vector: element 0 the
// program name, element 1 the command word, the command's arguments from element 2. The
// dispatcher has checked the number of elements against its command table before it calls one.
namespace velmora {

void train(const std::vector<std::string>& args);
void test(const std::vector<std::string>& args);
void quantize(const std::vector<std::string>& args);
void printWordVectors(const std::vector<std::string>& args);
void printSentenceVectors(const std::vector<std::string>& args);
void printNgrams(const std::vector<std::string>& args);
void nn(const std::vector<std::string>& args);
void analogies(const std::vector<std::string>& args);
void predict(const std::vector<std::string>& args);
void dump(const std::vector<std::string>& args);

}  // namespace velmora

#pragma once

#include <memory>
#include <string>
#include <vector>

// The command functions of the dispatcher. Each takes the whole argument vector: element 0 the
// program name, element 1 the command word, the command's arguments from element 2. The
// dispatcher has checked the number of elements against its command table before it calls one.
namespace velmora {

struct TrainingOptions;
class Velmora;

void train(const std::vector<std::string>& args);
// The training command with what `options` adds (an initial model, validation); returns the
// engine that trained, whose history tells how the run went. With default options it is the
// command itself.
std::shared_ptr<Velmora> trainWith(const std::vector<std::string>& args,
                                   const TrainingOptions& options);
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

#include "dispatcher.h"

#include <string>
#include <vector>

#include "commands.h"
#include "console.h"

namespace velmora {

void printUsage() {
  Rcout << "usage: velmora <command> <args>\n\n"
        << "The commands supported by velmora are:\n\n"
        << "  supervised              train a supervised classifier\n"
        << "  quantize                quantize a model to reduce the memory usage\n"
        << "  test                    evaluate a supervised classifier\n"
        << "  test-label              print labels with precision and recall scores\n"
        << "  predict                 predict most likely labels\n"
        << "  predict-prob            predict most likely labels with probabilities\n"
        << "  skipgram                train a skipgram model\n"
        << "  cbow                    train a cbow model\n"
        << "  print-word-vectors      print word vectors given a trained model\n"
        << "  print-sentence-vectors  print sentence vectors given a trained model\n"
        << "  print-ngrams            print ngrams given a trained model and word\n"
        << "  nn                      query for nearest neighbors\n"
        << "  analogies               query for analogies\n"
        << "  dump                    dump arguments,dictionary,input/output vectors\n"
        << std::endl;
}

void printQuantizeUsage() { Rcout << "usage: velmora quantize <args>" << std::endl; }

void printTestUsage() {
  Rcout << "usage: velmora test <model> <test-data> [<k>] [<th>]\n\n"
        << "  <model>      model filename\n"
        << "  <test-data>  test data filename (if -, read from stdin)\n"
        << "  <k>          (optional; 1 by default) predict top k labels\n"
        << "  <th>         (optional; 0.0 by default) probability threshold\n"
        << std::endl;
}

void printPredictUsage() {
  Rcout << "usage: velmora predict[-prob] <model> <test-data> [<k>] [<th>]\n\n"
        << "  <model>      model filename\n"
        << "  <test-data>  test data filename (if -, read from stdin)\n"
        << "  <k>          (optional; 1 by default) predict top k labels\n"
        << "  <th>         (optional; 0.0 by default) probability threshold\n"
        << std::endl;
}

void printTestLabelUsage() {
  Rcout << "usage: velmora test-label <model> <test-data> [<k>] [<th>]\n\n"
        << "  <model>      model filename\n"
        << "  <test-data>  test data filename\n"
        << "  <k>          (optional; 1 by default) predict top k labels\n"
        << "  <th>         (optional; 0.0 by default) probability threshold\n"
        << std::endl;
}

void printPrintWordVectorsUsage() {
  Rcout << "usage: velmora print-word-vectors <model>\n\n"
        << "  <model>      model filename\n"
        << std::endl;
}

void printPrintSentenceVectorsUsage() {
  Rcout << "usage: velmora print-sentence-vectors <model>\n\n"
        << "  <model>      model filename\n"
        << std::endl;
}

void printPrintNgramsUsage() {
  Rcout << "usage: velmora print-ngrams <model> <word>\n\n"
        << "  <model>      model filename\n"
        << "  <word>       word to print\n"
        << std::endl;
}

void printNNUsage() {
  Rcout << "usage: velmora nn <model> <k>\n\n"
        << "  <model>      model filename\n"
        << "  <k>          (optional; 10 by default) predict top k labels\n"
        << std::endl;
}

void printAnalogiesUsage() {
  Rcout << "usage: velmora analogies <model> <k>\n\n"
        << "  <model>      model filename\n"
        << "  <k>          (optional; 10 by default) predict top k labels\n"
        << std::endl;
}

void printDumpUsage() {
  Rcout << "usage: velmora dump <model> <option>\n\n"
        << "  <model>      model filename\n"
        << "  <option>     option from args,dict,input,output" << std::endl;
}

int main_velmorar(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2) {
    printUsage();
    exit_velmora(1);
    return 0;
  }
  const std::string& command = args[1];
  if (command == "skipgram" || command == "cbow" || command == "supervised") {
    train(args);
  } else if (command == "test" || command == "test-label") {
    test(args);
  } else if (command == "quantize") {
    quantize(args);
  } else if (command == "print-word-vectors") {
    printWordVectors(args);
  } else if (command == "print-sentence-vectors") {
    printSentenceVectors(args);
  } else if (command == "print-ngrams") {
    printNgrams(args);
  } else if (command == "nn") {
    nn(args);
  } else if (command == "analogies") {
    analogies(args);
  } else if (command == "predict" || command == "predict-prob") {
    predict(args);
  } else if (command == "dump") {
    dump(args);
  } else {
    printUsage();
    exit_velmora(1);
  }
  return 0;
}

}  // namespace velmora

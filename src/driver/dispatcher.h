#pragma once

namespace velmora {

// Runs one command of the command vector (element 0 the program name, element 1 the command
// word). Returns 0 when the command returns; every failure leaves through the exit hook or as an
// exception.
int main_velmorar(int argc, char** argv);

void printUsage();
void printQuantizeUsage();
void printTestUsage();
void printPredictUsage();
void printTestLabelUsage();
void printPrintWordVectorsUsage();
void printPrintSentenceVectorsUsage();
void printPrintNgramsUsage();
void printNNUsage();
void printAnalogiesUsage();
void printDumpUsage();

}  // namespace velmora

// Command-line front end: runs one command of the engine's dispatcher.
#include "dispatcher.h"

int main(int argc, char** argv) { return velmora::main_velmorar(argc, argv); }

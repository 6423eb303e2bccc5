// velmorctl: drives the Velmor agent from a terminal.
#include <iostream>
#include <string>
#include <vector>

#include "velmorctl/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return velmor::velmorctl::Run(args, std::cout, std::cerr);
}

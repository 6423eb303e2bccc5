// velmorctl: drives the Velmor agent from a terminal.
#include <iostream>
#include <string>
#include <vector>

#include "velmorctl/cli.h"
#include "velmorctl/terminal.h"

int main(int argc, char** argv) {
  const velmor::velmorctl::Utf8ConsoleOutput console;
  const std::vector<std::string> args = velmor::velmorctl::CommandLineWords(argc, argv);
  return velmor::velmorctl::Run(args, std::cout, std::cerr);
}

// Running a program to its end from a Windows test, with its standard output and standard error
// collected together, as a person at a console would see them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velmor::testing {

struct ProgramRun {
  bool started = false;        // false: it could not be started, or did not end in time
  unsigned long exitCode = 0;  // its exit status
  std::string output;          // standard output and standard error, in the order written
};

// Runs program with args (quoted as the C runtime reads them back), without a window, and waits
// at most limit for it; a program still running then is ended and counts as not started.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// The command line of program and args, each quoted as the C runtime reads it back.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args);

// The command line form of one argument, as CommandLineToArgvW and the C runtime split it.
std::string QuoteArgument(const std::string& arg);

// The path of the running program's own executable.
std::string OwnExecutablePath();

// cmd/<name>/<name>.exe of the build that holds the running test program (which the build puts
// in tests/<module>/).
std::string BuiltProgram(const std::string& name);

}  // namespace velmor::testing

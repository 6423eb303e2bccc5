// Running velmorctl as a person would: its own process in a new session (no controlling
// terminal unless a test gives it one), a clean locale, standard input from a text, and its
// output captured.
#pragma once

#include <string>
#include <vector>

namespace velmor::velmorctl::testing {

struct ProgramRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

// The velmorctl binary of this build.
std::string VelmorctlPath();

// Runs program with args. env holds "NAME=value" entries set on top of the test's environment,
// from which every locale variable has been removed; scratch is a directory for the captures.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& input,
                      const std::string& scratch);

// Runs program on a new pseudo-terminal: replies are written to it once the output so far ends
// with each prompt in turn. Returns everything the terminal showed.
ProgramRun RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env,
                         const std::vector<std::pair<std::string, std::string>>& promptReplies);

}  // namespace velmor::velmorctl::testing

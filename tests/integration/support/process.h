// Real programs started by the end-to-end tests: short runs captured whole, and long-running
// servers with their output in files. Every child dies with the test process (parent-death
// signal), so a test killed by its runner leaves no program behind. That signal follows the
// thread that started the child: start children from the test's own thread, never from a helper
// thread that ends first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace velmor::integration {

using namespace std::chrono_literals;

// How long a short run may take before it counts as hung and is killed. A guard, not a timing
// assertion: it only keeps a broken build from stalling the suite.
inline constexpr auto kRunGuard = 90s;

struct ProgramResult {
  std::vector<std::string> argv;
  int status = -1;       // exit status; -1 when it did not exit normally
  bool hung = false;     // killed by the guard
  std::string out, err;  // everything it wrote

  bool ok() const { return status == 0; }
  // The command, its outcome and its output, for a failure message.
  std::string describe() const;
};

// The environment children get: the test's own without locale settings (so texts come in
// English) and without ProgramData (each agent names its own data root).
const std::vector<std::string>& childEnvironment();

// Runs argv[0] (a path) to its end with input on its standard input.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input = {},
                         std::chrono::seconds guard = kRunGuard);

// A program that runs until stopped: standard input from /dev/null, standard output and standard
// error appended to their files. Not copyable; the destructor kills what is still running.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  core::Error start(const std::vector<std::string>& argv, const std::string& outPath,
                    const std::string& errPath);
  // Sends sig and waits up to guard for the end, then kills. Returns the exit status: -1 when
  // it ended by a signal, had to be killed or never ran.
  int stop(int sig, std::chrono::seconds guard = 20s);
  // Has it ended? Reaps it when it has; exitStatus() then tells how.
  bool running();
  int exitStatus() const { return exitStatus_; }
  // How it ended, in words ("exit status 1", "killed by signal 11 (Segmentation fault)").
  const std::string& howItEnded() const { return ended_; }
  pid_t pid() const { return pid_; }

 private:
  void reaped(int waitStatus);

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string ended_ = "not started";
};

std::string readText(const std::string& path);
// The last lines of a text, for failure messages that must stay readable.
std::string tail(const std::string& text, std::size_t lines = 40);

}  // namespace velmor::integration

// Asking the person at the terminal: secrets without echo and yes/no confirmations go through the
// controlling terminal (/dev/tty), so they work while standard input carries something else.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace velmor::velmorctl {

// "no terminal": there is no controlling terminal to ask on.
const core::Error& ErrNoTerminal();
// "cancelled": the person pressed Ctrl-C, or Ctrl-D on an empty answer.
const core::Error& ErrPromptCancelled();

// Shows prompt and reads one line without echo. Backspace removes the last character, Ctrl-U
// the whole line; the terminal's settings are restored on every way out.
core::Result<std::string> ReadSecret(std::string_view prompt);

// Reads all of standard input (a secret piped in), without one final line break.
core::Result<std::string> ReadSecretFromStdin();

// Asks question with "[y/N]"; true only for a yes ("y", "yes", "д", "да", "այո").
core::Result<bool> Confirm(std::string_view question);

// The words of the command line after the program's name, in UTF-8 (on Windows read from the
// system's UTF-16 command line, since argv is in the console's code page).
std::vector<std::string> CommandLineWords(int argc, char** argv);

// While it lives, what the program writes in UTF-8 to std::cout and std::cerr shows as text on a
// console. On Windows a stream that is a console writes through the console's UTF-16 calls,
// since the C runtime hands bytes to the console through a code page of its own; a stream
// redirected to a file or a pipe, and every stream on Linux, keeps its bytes as they are.
class Utf8ConsoleOutput {
 public:
  Utf8ConsoleOutput();
  ~Utf8ConsoleOutput();
  Utf8ConsoleOutput(const Utf8ConsoleOutput&) = delete;
  Utf8ConsoleOutput& operator=(const Utf8ConsoleOutput&) = delete;

 private:
  struct Streams;  // what was replaced, to put back
  std::unique_ptr<Streams> streams_;
};

// Whether an answer to Confirm means yes.
bool isYes(std::string_view answer);

}  // namespace velmor::velmorctl

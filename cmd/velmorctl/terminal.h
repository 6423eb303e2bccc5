// Asking the person at the terminal: secrets without echo and yes/no confirmations go through the
// controlling terminal (/dev/tty), so they work while standard input carries something else.
#pragma once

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

// While it lives, the console shows the program's UTF-8 output as text: on Windows it sets the
// console's output code page and puts the previous one back at the end; on Linux, whose
// terminals take UTF-8 as it is, it does nothing.
class Utf8ConsoleOutput {
 public:
  Utf8ConsoleOutput();
  ~Utf8ConsoleOutput();
  Utf8ConsoleOutput(const Utf8ConsoleOutput&) = delete;
  Utf8ConsoleOutput& operator=(const Utf8ConsoleOutput&) = delete;

 private:
  unsigned saved_ = 0;  // the code page to put back, 0 for none
};

// Whether an answer to Confirm means yes.
bool isYes(std::string_view answer);

}  // namespace velmor::velmorctl
